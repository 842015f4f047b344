#!/usr/bin/env python3
"""The JIT's benchmarks: fib, Richards, the sieve, binary trees, n-body and closures
(bench/jit/*.st), each run by the VM interpreted (TOLVAN_JIT=off) and with the JIT (TOLVAN_JIT=on), and the same
algorithm in python3 and, when it is installed, node (bench/jit/*.py, *.js), taking turns in one
run. Every program times itself (start-up left out), prints its result and exits with status 0
only when the result is the known one; the runner also checks that every run printed the same
result. Prints the best time of each, and its ratio to python3's (python3 time / its time:
higher is faster).
Usage: bench/jit_run.py [build-dir] [program ...]   (default: build, every program)"""
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
RUNS = 3  # best of: the figures are minima, which a busy machine disturbs least

# name, Smalltalk entry, arguments of the peers (the same counts as the entry's), and the aim
# for the JIT's ratio to python3.
PROGRAMS = [
    ('fib', 'FibBench run: 32', ['32'], 8),
    ('richards', 'RichardsScheduler run: 10', ['10'], 4),
    ('sieve', 'SieveBench run: 300', ['300'], 4),
    ('binarytrees', 'TreeNode run: 40 depth: 16', ['40', '16'], 4),
    ('nbody', 'NBody run: 100000', ['100000'], 3),
    ('closures', 'ClosureBench run: 3000', ['3000'], 4),
]


def fib_sends(n):
    """Activations of fib: for fib(n), 2 fib(n+1) - 1: every one is a send."""
    a, b = 0, 1
    for _ in range(n + 1):
        a, b = b, a + b
    return 2 * a - 1


def run(command, env=None):
    """Answers the result lines and the microseconds a run printed; exits on a failed check."""
    p = subprocess.run(command, capture_output=True, text=True, env=env)
    lines = p.stdout.splitlines()
    micros = [int(line.split()[1]) for line in lines if line.startswith('micros ')]
    if p.returncode != 0 or not micros:
        sys.exit('%s failed (status %d):\n%s%s' % (' '.join(command), p.returncode, p.stdout, p.stderr))
    results = [line for line in lines if not line.startswith('micros ')]
    if command[0].endswith('tolvan'):
        results = results[:-1]  # the image's answer, its exit status, printed last
    return results, max(micros[0], 1)


def runners(vm, folder, name, entry, args):
    """The commands that run one program: the VM both ways on one image, then each peer."""
    image = os.path.join(folder, name + '.image')
    timed = ("| t r | t := System utcMicrosecondClock. r := %s. "
             "System writeLine: ['micros ', (System utcMicrosecondClock - t) printString]. r" % entry)
    subprocess.run([sys.executable, os.path.join(ROOT, 'tools', 'tolvan-image'), 'build', '-o', image,
                    '--eval', timed, os.path.join(HERE, 'jit', name + '.st')], check=True)
    out = []
    for label, mode in (('tolvan', 'off'), ('tolvan JIT', 'on')):
        out.append((label, [vm, '-headless', image], dict(os.environ, TOLVAN_JIT=mode)))
    out.append(('python3', [sys.executable, os.path.join(HERE, 'jit', name + '.py')] + args, None))
    node = shutil.which('node')
    if node:
        out.append(('node', [node, os.path.join(HERE, 'jit', name + '.js')] + args, None))
    return out


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else 'build'
    wanted = sys.argv[2:]
    vm = os.path.abspath(os.path.join(build, 'tolvan'))
    print('python3', sys.version.split()[0])
    failed = False
    with tempfile.TemporaryDirectory(prefix='tolvan-bench-') as folder:
        for name, entry, args, aim in PROGRAMS:
            if wanted and name not in wanted:
                continue
            commands = runners(vm, folder, name, entry, args)
            best, results = {}, {}
            for _ in range(RUNS):  # taking turns, so that a change of load falls on every column
                for label, command, env in commands:
                    lines, micros = run(command, env)
                    best[label] = min(best.get(label, micros), micros)
                    results[label] = lines
            reference = results['python3']
            print('%s (%s):' % (name, ' '.join(args)))
            for label, _, _ in commands:
                seconds = best[label] / 1e6
                line = '  %-11s %8.3f s  %6.2fx python3' % (label, seconds, best['python3'] / best[label])
                if name == 'fib':
                    line += '  %7.1f Msends/s' % (fib_sends(int(args[0])) / seconds / 1e6)
                if label == 'tolvan JIT':
                    line += '  (aim: %dx)' % aim
                if results[label] != reference:
                    line += '  DIFFERENT RESULT: %s' % ' | '.join(results[label])
                    failed = True
                print(line)
            print('  result: %s' % ' | '.join(reference))
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
