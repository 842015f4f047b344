// The 8191-flag sieve, rounds times over an Array of Booleans: node's twin of sieve.st.
// Usage: node sieve.js ROUNDS
const SIZE = 8191;

function sieve(flags) {
  let count = 0;
  for (let i = 0; i < SIZE; i++) flags[i] = true;
  for (let i = 0; i < SIZE; i++) {
    if (flags[i]) {
      const prime = i + i + 3;
      for (let k = i + prime; k < SIZE; k += prime) flags[k] = false;
      count++;
    }
  }
  return count;
}

const rounds = Number(process.argv[2]);
const start = process.hrtime.bigint();
const flags = new Array(SIZE);
let count = 0;
for (let r = 0; r < rounds; r++) count = sieve(flags);
const micros = Number((process.hrtime.bigint() - start) / 1000n);
console.log(`sieve ${rounds} rounds: ${count} primes`);
console.log(`micros ${micros}`);
process.exitCode = count === 1899 ? 0 : 1;
