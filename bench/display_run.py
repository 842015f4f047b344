#!/usr/bin/env python3
"""The display benchmark: frames per second of full-window updates of a 1024 x 768 display Form
(primitive 127 on the whole Form) in the VM, beside a plain X client's XPutImage of the same
number of bytes, each waited for, on an Xvfb of its own. The two take turns; the figures are the
best of each.
Usage: bench/display_run.py [build-dir]   (default: build)"""
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..")
sys.path.insert(0, os.path.join(ROOT, "tests", "desktop"))
from test_desktop import Xvfb  # noqa: E402

FRAMES = 300
RUNS = 5


def seconds(out):
    m = re.search(r"frames \d+ in ([0-9.]+) (m?s)", out)
    return float(m.group(1)) / (1000 if m.group(2) == "ms" else 1)


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    with tempfile.TemporaryDirectory() as directory, Xvfb() as x:
        image = os.path.join(directory, "display.image")
        subprocess.run([sys.executable, os.path.join(ROOT, "tools", "tolvan-image"), "build",
                        os.path.join(HERE, "display.st"), "-o", image, "--window-size", "1024x768"], check=True)
        env = dict(os.environ, DISPLAY=x.display)
        vm = raw = None
        for _ in range(RUNS):
            out = subprocess.run([os.path.join(build, "tolvan"), image, str(FRAMES)], env=env, check=True,
                                 capture_output=True, text=True, timeout=120).stdout
            vm = min(vm or 1e9, seconds(out))
            out = subprocess.run([os.path.join(build, "bench_rawputimage"), str(FRAMES)], env=env, check=True,
                                 capture_output=True, text=True, timeout=120).stdout
            raw = min(raw or 1e9, seconds(out))
    print("1024x768 full-window updates: VM %.0f frames/s, raw XPutImage %.0f frames/s; "
          "VM time / raw time %.2f" % (FRAMES / vm, FRAMES / raw, vm / raw))


if __name__ == "__main__":
    main()
