#!/usr/bin/env python3
"""Programs started and reaped per second: the VM's ExternalProcess beside python3's subprocess
doing the same in the same run, taking turns (best of RUNS each). Two cases: /bin/true started and
waited for, and /bin/echo with its output read through a pipe.
Usage: bench/processes.py [build-dir]   (default: build)"""
import os
import re
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
COUNT = 1000
RUNS = 3

PROGRAM = """| start n |
n := %d.
start := System millisecondClock.
n timesRepeat: [(ExternalProcess program: '/bin/true' arguments: #()) start wait].
System writeLine: ['true ' , (System millisecondClock - start) printString].
start := System millisecondClock.
n timesRepeat: [ExternalProcess outputOf: '/bin/echo' arguments: #('x')].
System writeLine: ['echo ' , (System millisecondClock - start) printString].
0"""


def vm_run(vm, image):
    out = subprocess.run([vm, "-headless", image], check=True, capture_output=True, text=True).stdout
    return {k: int(v) / 1000.0 for k, v in re.findall(r"^(true|echo) (\d+)$", out, re.M)}


def py_run():
    start = time.perf_counter()
    for _ in range(COUNT):
        subprocess.run(["/bin/true"])
    plain = time.perf_counter() - start
    start = time.perf_counter()
    for _ in range(COUNT):
        subprocess.run(["/bin/echo", "x"], stdout=subprocess.PIPE)
    return {"true": plain, "echo": time.perf_counter() - start}


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    vm = os.path.join(build, "tolvan")
    with tempfile.TemporaryDirectory() as d:
        image = os.path.join(d, "bench.image")
        source = os.path.join(d, "bench.st")
        with open(source, "w") as f:
            f.write('"Process start benchmark"!\n')
        subprocess.run([sys.executable, os.path.join(ROOT, "tools", "tolvan-image"), "build", source,
                        "--eval", PROGRAM % COUNT, "-o", image], check=True)
        best_vm, best_py = {}, {}
        for _ in range(RUNS):
            for key, seconds in vm_run(vm, image).items():
                best_vm[key] = min(seconds, best_vm.get(key, seconds))
            for key, seconds in py_run().items():
                best_py[key] = min(seconds, best_py.get(key, seconds))
    print("python3", sys.version.split()[0])
    for key, what in (("true", "/bin/true started and reaped"), ("echo", "/bin/echo x read through a pipe")):
        v, p = COUNT / best_vm[key], COUNT / best_py[key]
        print("%-34s VM %7.0f/s   python3 subprocess %7.0f/s   ratio %.2fx" % (what, v, p, v / p))


if __name__ == "__main__":
    main()
