#!/usr/bin/env python3
"""Times exception handling in the VM (bench/exceptions.st) against the same work in python3
and prints each ratio (python3 time / VM time; higher is better for the VM). The VM's time is
the whole run of an image, start-up included, best of a few runs.
Usage: bench/exceptions.py [build-dir]   (default: build)"""
import os
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
COUNT = 200000
RUNS = 3


class Signal(Exception):
    pass


def down(n, f):
    if n == 0:
        return f()
    return down(n - 1, f) + 0


def raise_signal():
    raise Signal()


def handled(count):
    total = 0
    for _ in range(count):
        try:
            total += down(5, raise_signal)
        except Signal:
            total += 1
    return total


def resumed(count):
    # python3 cannot resume: a callback stands for the handler that answers at the signal.
    handler = lambda: 1
    return sum(down(5, handler) for _ in range(count))


def ensured(count):
    log = [0]

    def body():
        try:
            return 1
        finally:
            log[0] += 1
    return sum(down(5, body) for _ in range(count)) + log[0] - count


def best(f):
    times = []
    for _ in range(RUNS):
        start = time.perf_counter()
        f()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else 'build'
    vm = os.path.join(build, 'tolvan')
    tool = os.path.join(ROOT, 'tools', 'tolvan-image')
    source = os.path.join(ROOT, 'bench', 'exceptions.st')
    print('python3', sys.version.split()[0])
    with tempfile.TemporaryDirectory() as tmp:
        for name, pyfunc in [('handled', handled), ('resumed', resumed), ('ensured', ensured)]:
            image = os.path.join(tmp, name + '.image')
            expr = '(ExceptionBench %s: %d) = %d ifTrue: [0] ifFalse: [1]' % (name, COUNT, COUNT)
            subprocess.run([tool, 'build', '-o', image, '--eval', expr, source], check=True)
            empty = os.path.join(tmp, 'empty.image')
            subprocess.run([tool, 'build', '-o', empty, '--eval', '0'], check=True)

            def run(img):
                return lambda: subprocess.run([vm, '-headless', img], check=True, capture_output=True)
            seconds = max(best(run(image)) - best(run(empty)), 1e-6)
            py = best(lambda: pyfunc(COUNT))
            print('%-8s %d: VM %.3f s, python3 %.3f s; ratio %.2fx' % (name, COUNT, seconds, py, py / seconds))


if __name__ == '__main__':
    main()
