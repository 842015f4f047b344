// Binary trees: rounds times, a tree of the given depth built and its nodes counted
// (allocation-bound): node's twin of binarytrees.st. Usage: node binarytrees.js ROUNDS DEPTH
class Node {
  constructor(left, right) {
    this.left = left;
    this.right = right;
  }

  check() {
    if (this.left === null) return 1;
    return 1 + this.left.check() + this.right.check();
  }
}

function make(depth) {
  if (depth === 0) return new Node(null, null);
  return new Node(make(depth - 1), make(depth - 1));
}

const rounds = Number(process.argv[2]), depth = Number(process.argv[3]);
const start = process.hrtime.bigint();
let total = 0;
for (let r = 0; r < rounds; r++) total += make(depth).check();
const micros = Number((process.hrtime.bigint() - start) / 1000n);
console.log(`binarytrees ${rounds} rounds of depth ${depth}: ${total} nodes`);
console.log(`micros ${micros}`);
process.exitCode = total === rounds * (2 ** (depth + 1) - 1) ? 0 : 1;
