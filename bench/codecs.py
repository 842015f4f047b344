#!/usr/bin/env python3
"""Times deflate, inflate, printing 3000 factorial and a 4096-bit modular power in the VM
(bench/codecs.st, timed inside the image) beside the same work in python3 (zlib and integers),
taking turns, and prints each ratio (python3 time / VM time; higher is better for the VM).
Usage: bench/codecs.py [build-dir]   (default: build)"""
import math
import os
import random
import subprocess
import sys
import tempfile
import time
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RUNS = 3


def corpus(size):
    """Text with the repetitions of real sources (the kernel), some bytes of noise in it."""
    kernel = os.path.join(ROOT, 'image', 'kernel')
    text = b''
    for name in sorted(os.listdir(kernel)):
        with open(os.path.join(kernel, name), 'rb') as f:
            text += f.read()
    rnd = random.Random(1)
    out = bytearray()
    while len(out) < size:
        out += text[rnd.randrange(len(text) // 2):][:rnd.randint(1000, 50000)]
        out += bytes(rnd.getrandbits(8) for _ in range(rnd.randint(0, 200)))
    return bytes(out[:size])


def best(f, *args):
    times, result = [], None
    for _ in range(RUNS):
        start = time.perf_counter()
        result = f(*args)
        times.append(time.perf_counter() - start)
    return min(times), result


def deflate(data):
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def run_image(vm, tool, tmp, source, expr):
    image = os.path.join(tmp, 'bench.image')
    subprocess.run([sys.executable, tool, 'build', '-o', image, '--eval', expr, source], check=True)
    out = subprocess.run([vm, '-headless', image], check=True, capture_output=True, text=True).stdout.split('\n')
    return {line.split()[0]: int(line.split()[1]) / (1 if line.startswith('deflated') else 1e6)
            for line in out if len(line.split()) == 2}


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else 'build'
    vm = os.path.join(build, 'tolvan')
    tool = os.path.join(ROOT, 'tools', 'tolvan-image')
    source = os.path.join(ROOT, 'bench', 'codecs.st')
    sys.set_int_max_str_digits(0)
    data = corpus(8 << 20)
    compressed = deflate(data)
    rnd = random.Random(4096)
    m = rnd.getrandbits(4096) | (1 << 4095) | 1
    a, e = rnd.randrange(m), rnd.getrandbits(4096)
    print('python3', sys.version.split()[0], '; input %d bytes, zlib level 6 gives %d' % (len(data), len(compressed)))
    vm_t, py_t = {}, {}
    with tempfile.TemporaryDirectory() as tmp:
        with open(os.path.join(tmp, 'in'), 'wb') as f:
            f.write(data)
        with open(os.path.join(tmp, 'in.z'), 'wb') as f:
            f.write(compressed)
        for _ in range(2):  # taking turns: the VM's rounds, then python3's
            got = run_image(vm, tool, tmp, source, "CodecBench run: '%s' compressed: '%s'" % (
                os.path.join(tmp, 'in'), os.path.join(tmp, 'in.z')))
            got.update(run_image(vm, tool, tmp, source, 'CodecBench modexp: %d to: %d modulo: %d' % (a, e, m)))
            for k, v in got.items():
                vm_t[k] = min(v, vm_t.get(k, v))
            fact = math.factorial(3000)
            for name, f, args in [('deflate', deflate, (data,)), ('inflate', zlib.decompress, (compressed, -15)),
                                  ('factorial', math.factorial, (3000,)), ('print', str, (fact,)),
                                  ('modexp', pow, (a, e, m))]:
                t, _ = best(f, *args)
                py_t[name] = min(t, py_t.get(name, t))
    mb = len(data) / 1e6
    print('deflated  VM %d bytes, zlib level 6 %d bytes' % (vm_t['deflated'], len(compressed)))
    for name in ('deflate', 'inflate'):
        print('%-9s VM %7.1f MB/s   python3 zlib %7.1f MB/s   ratio %.2fx' % (name, mb / vm_t[name], mb / py_t[name], py_t[name] / vm_t[name]))
    for name, what in (('factorial', '3000 factorial'), ('print', '3000 factorial printString'), ('modexp', '4096-bit modular power')):
        print('%-9s VM %8.2f ms   python3 %8.2f ms   ratio %.2fx   (%s)' % (name, vm_t[name] * 1e3, py_t[name] * 1e3, py_t[name] / vm_t[name], what))


if __name__ == '__main__':
    main()
