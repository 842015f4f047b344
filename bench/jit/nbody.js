// The n-body simulation of five bodies (the Sun and the four giant planets), steps of 0.01:
// node's twin of nbody.st. The energy is printed to nine decimals at the start, after 1000
// steps (both checked against the published figures) and after all steps.
// Usage: node nbody.js STEPS (at least 1000)
const PI = 3.141592653589793;
const SOLAR_MASS = 4 * PI * PI;
const DAYS_PER_YEAR = 365.24;

class Body {
  constructor(x, y, z, vx, vy, vz, mass) {
    this.x = x; this.y = y; this.z = z;
    this.vx = vx * DAYS_PER_YEAR; this.vy = vy * DAYS_PER_YEAR; this.vz = vz * DAYS_PER_YEAR;
    this.mass = mass * SOLAR_MASS;
  }
}

function bodies() {
  return [
    new Body(0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 1.0),
    new Body(4.84143144246472090e+00, -1.16032004402742839e+00, -1.03622044471123109e-01,
      1.66007664274403694e-03, 7.69901118419740425e-03, -6.90460016972063023e-05,
      9.54791938424326609e-04),
    new Body(8.34336671824457987e+00, 4.12479856412430479e+00, -4.03523417114321381e-01,
      -2.76742510726862411e-03, 4.99852801234917238e-03, 2.30417297573763929e-05,
      2.85885980666130812e-04),
    new Body(1.28943695621391310e+01, -1.51111514016986312e+01, -2.23307578892655734e-01,
      2.96460137564761618e-03, 2.37847173959480950e-03, -2.96589568540237556e-05,
      4.36624404335156298e-05),
    new Body(1.53796971148509165e+01, -2.59193146099879641e+01, 1.79258772950371181e-01,
      2.68067772490389322e-03, 1.62824170038242295e-03, -9.51592254519715870e-05,
      5.15138902046611451e-05)];
}

function offsetMomentum(bs) {
  let px = 0.0, py = 0.0, pz = 0.0;
  for (const b of bs) {
    px += b.vx * b.mass;
    py += b.vy * b.mass;
    pz += b.vz * b.mass;
  }
  bs[0].vx = 0.0 - px / SOLAR_MASS;
  bs[0].vy = 0.0 - py / SOLAR_MASS;
  bs[0].vz = 0.0 - pz / SOLAR_MASS;
}

function energy(bs) {
  let e = 0.0;
  for (let i = 0; i < bs.length; i++) {
    const b = bs[i];
    e += 0.5 * b.mass * (b.vx * b.vx + b.vy * b.vy + b.vz * b.vz);
    for (let j = i + 1; j < bs.length; j++) {
      const c = bs[j];
      const dx = b.x - c.x, dy = b.y - c.y, dz = b.z - c.z;
      e -= b.mass * c.mass / Math.sqrt(dx * dx + dy * dy + dz * dz);
    }
  }
  return e;
}

function advance(bs, dt) {
  for (let i = 0; i < bs.length; i++) {
    const b = bs[i];
    for (let j = i + 1; j < bs.length; j++) {
      const c = bs[j];
      const dx = b.x - c.x, dy = b.y - c.y, dz = b.z - c.z;
      const d2 = dx * dx + dy * dy + dz * dz;
      const mag = dt / (d2 * Math.sqrt(d2));
      const bm = b.mass * mag, cm = c.mass * mag;
      b.vx -= dx * cm; b.vy -= dy * cm; b.vz -= dz * cm;
      c.vx += dx * bm; c.vy += dy * bm; c.vz += dz * bm;
    }
  }
  for (const b of bs) {
    b.x += dt * b.vx;
    b.y += dt * b.vy;
    b.z += dt * b.vz;
  }
}

// The energy in units of 1e-9, rounded half away from zero as the other programs do.
function nine(e) {
  const v = e * 1e9;
  return v < 0 ? Math.trunc(v - 0.5) : Math.trunc(v + 0.5);
}

const steps = Number(process.argv[2]);
const start = process.hrtime.bigint();
const bs = bodies();
offsetMomentum(bs);
const e0 = nine(energy(bs));
for (let s = 0; s < 1000; s++) advance(bs, 0.01);
const e1 = nine(energy(bs));
for (let s = 1000; s < steps; s++) advance(bs, 0.01);
const e2 = nine(energy(bs));
const micros = Number((process.hrtime.bigint() - start) / 1000n);
console.log(`nbody energies (1e-9) ${e0}, after 1000 steps ${e1}, after ${steps} steps ${e2}`);
console.log(`micros ${micros}`);
process.exitCode = e0 === -169075164 && e1 === -169087605 ? 0 : 1;
