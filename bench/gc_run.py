#!/usr/bin/env python3
"""Runs the allocation benchmark (small short-lived objects, with the incremental
collections they cause) and the same allocation pattern in python3, and prints the
throughput ratio (VM objects per second / python3 objects per second; higher is better
for the VM) and the VM's incremental pauses.
Usage: bench/gc_run.py [build-dir]   (default: build)"""
import os
import re
import subprocess
import sys
import time

N = 10000000
RUNS = 7  # best of: the figures are minima, which a busy machine disturbs least


def allocate(n):
    # The loop of the VM's benchmark: a two-element array per round, one store into it.
    i = n
    a = None
    while i > 0:
        a = [None, None]
        a[0] = i
        i -= 1
    return 0


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else 'build'
    binary = os.path.join(build, 'bench_gc')
    print('python3', sys.version.split()[0])
    # The VM's and python3's runs take turns, so that a change in the machine's load
    # falls on both figures alike.
    best = None
    py = None
    for _ in range(RUNS):
        out = subprocess.run([binary, 'alloc', str(N)], check=True, capture_output=True, text=True).stdout
        seconds = float(re.search(r'in ([0-9.]+) s', out).group(1))
        if best is None or seconds < best[1]:
            best = (out.strip(), seconds)
        start = time.perf_counter()
        allocate(N)
        elapsed = time.perf_counter() - start
        py = elapsed if py is None else min(py, elapsed)
    line, vm = best
    print(line)
    print('python3 alloc %d objects in %.3f s: %.2f Mobjects/s; ratio %.2fx' % (N, py, N / py / 1e6, py / vm))
    pause = float(re.search(r'mean pause ([0-9.]+) us', line).group(1))
    print('incremental pause %.2f ms (target below 1 ms for a 4 MiB eden)' % (pause / 1000))


if __name__ == '__main__':
    main()
