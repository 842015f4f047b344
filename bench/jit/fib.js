// fib(n) by plain recursion: node's twin of fib.st. Usage: node fib.js N
function fib(n) {
  if (n < 2) return n;
  return fib(n - 1) + fib(n - 2);
}

const n = Number(process.argv[2]);
const start = process.hrtime.bigint();
const result = fib(n);
const micros = Number((process.hrtime.bigint() - start) / 1000n);
let a = 0, b = 1;
for (let i = 0; i < n; i++) [a, b] = [b, a + b];
console.log(`fib ${n} = ${result}`);
console.log(`micros ${micros}`);
process.exitCode = result === a ? 0 : 1;
