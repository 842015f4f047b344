#!/usr/bin/env python3
"""Runs the interpreter benchmarks and the same algorithms in python3, and
prints each time ratio (python3 time / VM time; higher is better for the VM).
Usage: bench/run.py [build-dir]   (default: build)"""
import os
import re
import subprocess
import sys
import time

FIB_N = 32
LOOP_N = 1000


def fib(n):
    if n < 2:
        return n
    return fib(n - 1) + fib(n - 2)


def loop(arr, n):
    k = n
    total = 0
    while k > 0:
        i = 1
        while i <= 1000:
            arr[i - 1] = i * 2
            i += 1
        total = 0
        i = 1
        while i <= 1000:
            total = total + arr[i - 1]
            i += 1
        k -= 1
    return total


RUNS = 5  # best of: the figures are minima, which a busy machine disturbs least


def vm_seconds(binary, args):
    out = subprocess.run([binary] + [str(a) for a in args], check=True, capture_output=True, text=True).stdout
    return out.strip(), float(re.search(r'in ([0-9.]+) s', out).group(1))


def paired(binary, vm_args, f, *args):
    """Best VM run and best python3 run, taking turns so that a change in the machine's load
    falls on both figures alike."""
    vm = py = None
    result = None
    for _ in range(RUNS):
        line, seconds = vm_seconds(binary, vm_args)
        if vm is None or seconds < vm[1]:
            vm = (line, seconds)
        start = time.perf_counter()
        result = f(*args)
        elapsed = time.perf_counter() - start
        py = elapsed if py is None else min(py, elapsed)
    return vm, result, py


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else 'build'
    binary = os.path.join(build, 'bench_interpreter')
    print('python3', sys.version.split()[0])
    (line, vm), result, py = paired(binary, ['fib', FIB_N], fib, FIB_N)
    print(line)
    print('python3 fib %d = %d in %.3f s; ratio %.2fx' % (FIB_N, result, py, py / vm))
    (line, vm), result, py = paired(binary, ['loop', LOOP_N], loop, [None] * 1000, LOOP_N)
    print(line)
    print('python3 loop %d = %d in %.3f s; ratio %.2fx' % (LOOP_N, result, py, py / vm))

if __name__ == '__main__':
    main()
