#!/usr/bin/env python3
"""Rasteriser benchmarks beside a plain memory fill of the same pixels, in one run, taking turns:
- 10,000 small anti-aliased triangles (level 4) into a 32-bit 1024x1024 Form;
- a few large gradient-filled shapes (linear and radial, at levels 1 and 4) into the same Form,
  each later shape at a greater depth so that it shows over the earlier ones.
Pixels per second count the pixels the rasteriser writes: the area of the small triangles, and
for the large shapes the frame they cover together (only the topmost fill is painted where
shapes overlap). The memory fill writes that many 32-bit pixels with one memset (ctypes), the
bound the rasteriser is measured against.
Usage: bench/raster_run.py [build-dir]   (default: build)"""
import ctypes
import math
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
VM = os.path.join(BUILD, "tolvan")
ROUNDS = 5
SIZE = 1024
TRIANGLES = 10000


def build(path, body):
    source = path + ".st"
    with open(source, "w") as f:
        f.write("Object subclass: #Main\n\tinstanceVariableNames: ''\n\tclassVariableNames: ''\n\tpackage: 'Bench'!\n\n"
                "!Main class methodsFor: 'running'!\nrun\n%s\n! !\n" % body)
    subprocess.run([sys.executable, os.path.join(ROOT, "tools", "tolvan-image"), "build", "-o", path, source],
                   check=True)


def vm_run(image):
    out = subprocess.run([VM, "-headless", image], check=True, capture_output=True, text=True).stdout.split()
    return int(out[0]) / 1000.0


def memory_fill(pixels):
    buffer = ctypes.create_string_buffer(pixels * 4)

    def run():
        start = time.perf_counter()
        ctypes.memset(buffer, 0x7F, pixels * 4)
        return time.perf_counter() - start
    return run


def triangles():
    rng = random.Random(7)
    shapes, area = [], 0
    for _ in range(TRIANGLES):
        x, y = rng.randrange(SIZE - 12), rng.randrange(SIZE - 12)
        p = [(x + rng.randrange(12), y + rng.randrange(12)) for _ in range(3)]
        area += abs((p[1][0] - p[0][0]) * (p[2][1] - p[0][1]) - (p[2][0] - p[0][0]) * (p[1][1] - p[0][1])) / 2
        shapes.append(p)
    return shapes, int(area)


def main():
    work = tempfile.mkdtemp(prefix="tolvan-raster-bench-")
    shapes, area = triangles()
    packed = " ".join("%d %d %d %d %d %d" % (a[0], a[1], b[0], b[1], c[0], c[1]) for a, b, c in shapes)
    small = os.path.join(work, "small.image")
    build(small, """	| f e data points colours start |
	f := Form width: %d height: %d depth: 32.
	e := (RasterEngine on: f bufferWords: 600000) aaLevel: 4; yourself.
	data := #(%s).
	points := (1 to: data size by: 6) collect: [:i |
		{(data at: i) @ (data at: i + 1). (data at: i + 2) @ (data at: i + 3). (data at: i + 4) @ (data at: i + 5).
		 (data at: i) @ (data at: i + 1)}].
	colours := (1 to: points size) collect: [:k | 16rFF000000 + (k * 16r010305 bitAnd: 16rFFFFFF)].
	start := System millisecondClock.
	points with: colours do: [:p :c | e polygon: p fill: c borderWidth: 0 borderFill: 0].
	e render.
	System writeLine: [(System millisecondClock - start) printString].
	^0""" % (SIZE, SIZE, packed))
    large = {}
    # Large shapes: a full-size rectangle with a linear gradient, over it an oval with a radial
    # one and over both a solid triangle; together they cover the frame once.
    large_area = SIZE * SIZE
    for level in (1, 4):
        path = os.path.join(work, "large%d.image" % level)
        build(path, """	| f e ramp lin rad start |
	f := Form width: %d height: %d depth: 32.
	e := (RasterEngine on: f) aaLevel: %d; yourself.
	ramp := Bitmap new: 256.
	1 to: 256 do: [:i | ramp at: i put: 16rFF000000 + ((i - 1) * 16r10000) + (256 - i)].
	start := System millisecondClock.
	10 timesRepeat: [
		e := (RasterEngine on: f) aaLevel: %d; yourself.
		lin := e gradientRamp: ramp from: 0 @ 0 along: %d @ 0 normal: 0 @ %d radial: false.
		rad := e gradientRamp: ramp from: 512 @ 512 along: 500 @ 0 normal: 0 @ 500 radial: true.
		e rectFrom: 0 @ 0 to: %d @ %d fill: lin borderWidth: 0 borderFill: 0.
		e depth: 1.
		e ovalFrom: 12 @ 12 to: 1012 @ 1012 fill: rad borderWidth: 0 borderFill: 0.
		e depth: 2.
		e polygon: {0 @ 0. %d @ 0. 0 @ %d. 0 @ 0} fill: 16rFF20A040 borderWidth: 0 borderFill: 0.
		e render].
	System writeLine: [(System millisecondClock - start) printString].
	^0""" % (SIZE, SIZE, level, level, SIZE, SIZE, SIZE, SIZE, SIZE, SIZE))
        large[level] = path

    def report(name, image, pixels, repeats):
        fill = memory_fill(pixels * repeats)
        vm_t = fill_t = math.inf
        for _ in range(ROUNDS):
            vm_t = min(vm_t, vm_run(image))
            fill_t = min(fill_t, fill())
        mp = pixels * repeats / 1e6
        print("%s: rasteriser %.1f Mpixel/s, memory fill %.0f Mpixel/s (rasteriser/fill time %.1f)"
              % (name, mp / vm_t, mp / fill_t, vm_t / fill_t))

    report("%d small triangles, level 4" % TRIANGLES, small, area, 1)
    for level, path in large.items():
        report("large gradient shapes, level %d" % level, path, large_area, 10)
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
