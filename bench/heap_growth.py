#!/usr/bin/env python3
"""Heap growth: builds about 180 MB of live objects (two million 20-slot Arrays held in one
Array) in the VM, and the same structure in python3 and, when it is installed, node, each run
as a whole process, taking turns. Prints the best time of each and the VM's ratio to node's
(lower is better for the VM; the aim is at most 1.5x). Then times a runaway recursion at the
default heap size until the VM's fatal "out of memory" (the aim: a few seconds).
Usage: bench/heap_growth.py [build-dir]   (default: build)"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

COUNT = 2000000
SLOTS = 20
RUNS = 3  # best of: the figures are minima, which a busy machine disturbs least

SMALLTALK = ('| a | a := Array new: %d. 1 to: %d do: [:i | a at: i put: (Array new: %d)]. a size'
             % (COUNT, COUNT, SLOTS))
PYTHON = ('a = [None] * %d\nfor i in range(%d):\n    a[i] = [None] * %d\nprint(len(a))'
          % (COUNT, COUNT, SLOTS))
RECURSION = ("Object subclass: #Main\n\tinstanceVariableNames: ''\n\tclassVariableNames: ''\n"
             "\tpackage: 'Bench'!\n\n!Main class methodsFor: 'recursion'!\n"
             "down: n\n\t^(self down: n + 1) + 1\n!\nrun\n\t^self down: 0\n! !\n")
NODE = ('const a = new Array(%d).fill(null);'
        'for (let i = 0; i < %d; i++) a[i] = new Array(%d).fill(null);'
        'console.log(a.length);' % (COUNT, COUNT, SLOTS))


def timed(command):
    start = time.perf_counter()
    out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    elapsed = time.perf_counter() - start
    if str(COUNT) not in out:
        sys.exit('%s answered %r' % (command[0], out))
    return elapsed


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else 'build'
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..')
    vm = os.path.join(build, 'tolvan')
    node = shutil.which('node')
    with tempfile.TemporaryDirectory(prefix='tolvan-bench-') as folder:
        image = os.path.join(folder, 'growth.image')
        subprocess.run([sys.executable, os.path.join(root, 'tools', 'tolvan-image'), 'build',
                        '-o', image, '--eval', SMALLTALK], check=True)
        peers = [('tolvan', [vm, '-headless', image]), ('python3', [sys.executable, '-c', PYTHON])]
        if node:
            peers.append(('node', [node, '-e', NODE]))
        best = {}
        for _ in range(RUNS):
            for name, command in peers:
                elapsed = timed(command)
                best[name] = min(best.get(name, elapsed), elapsed)
        program = os.path.join(folder, 'runaway.st')
        with open(program, 'w') as f:
            f.write(RECURSION)
        runaway = os.path.join(folder, 'runaway.image')
        subprocess.run([sys.executable, os.path.join(root, 'tools', 'tolvan-image'), 'build',
                        '-o', runaway, program], check=True)
        start = time.perf_counter()
        p = subprocess.run([vm, '-headless', runaway], capture_output=True)
        recursion = time.perf_counter() - start
    print('%d Arrays of %d slots held in one Array (about %d MB live):' %
          (COUNT, SLOTS, COUNT * (SLOTS + 2) * 4 // 1000000))
    for name, _ in peers:
        print('  %-8s %.3f s' % (name, best[name]))
    print('tolvan / python3 %.2fx' % (best['tolvan'] / best['python3']))
    if node:
        print('tolvan / node %.2fx (aim: at most 1.5x)' % (best['tolvan'] / best['node']))
    print('runaway recursion at the default heap size: %.2f s to %r, status %d (aim: a few seconds)'
          % (recursion, p.stderr.decode('latin-1').strip(), p.returncode))


if __name__ == '__main__':
    main()
