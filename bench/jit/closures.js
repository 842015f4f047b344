// Closures passed around and called: node's twin of closures.st. Usage: node closures.js ROUNDS
const rounds = Number(process.argv[2]);
const start = process.hrtime.bigint();
const array = [];
for (let i = 1; i <= 1000; i++) array.push(i % 10);
const inc = (x) => x + 1;
const dbl = (x) => x * 2;
const compose = (f, g) => (x) => g(f(x));
let total = 0;
for (let r = 0; r < rounds; r++) {
  const h = compose(inc, dbl);
  array.forEach((e) => { total += h(e); });
}
const micros = Number((process.hrtime.bigint() - start) / 1000n);
console.log(`closures ${rounds} rounds: ${total}`);
console.log(`micros ${micros}`);
process.exitCode = total === rounds * 11000 ? 0 : 1;
