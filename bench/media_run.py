#!/usr/bin/env python3
"""Media benchmarks beside their peers, in one run, taking turns:
- JPEG decoding of a 1024x768 picture into a 32-bit Form through the codec module, in megapixels
  per second, beside djpeg decoding the same file (the same library, in a process of its own);
- the 4096-point FFT of the FFT module, transforms per second, beside numpy's when it is
  installed, else beside a direct DFT in python3.
Usage: bench/media_run.py [build-dir]   (default: build)"""
import cmath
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
SUPPORT = os.path.join(ROOT, "tests", "media", "support.st")
ROUNDS = 5
W, H, DECODES = 1024, 768, 10
FFT_NU, FFT_RUNS = 12, 200


def picture():
    rng = random.Random(1)
    rows = []
    for y in range(H):
        row = bytearray()
        for x in range(W):
            row += bytes(((x * 3 + y) & 255, int(127 + 120 * math.sin(x / 37.0 + y / 53.0)), rng.randrange(64)))
        rows.append(bytes(row))
    return b"P6\n%d %d\n255\n" % (W, H) + b"".join(rows)


def vm_run(image):
    out = subprocess.run([VM, "-headless", image], check=True, capture_output=True, text=True).stdout.split()
    return int(out[0]) / 1000.0


def build(path, body):
    source = path + ".st"
    with open(source, "w") as f:
        f.write("Object subclass: #Main\n\tinstanceVariableNames: ''\n\tclassVariableNames: ''\n\tpackage: 'Bench'!\n\n"
                "!Main class methodsFor: 'running'!\nrun\n%s\n! !\n" % body)
    subprocess.run([sys.executable, os.path.join(ROOT, "tools", "tolvan-image"), "build", "-o", path, SUPPORT, source],
                   check=True)


def best(f):
    return min(f() for _ in range(ROUNDS))


def main():
    work = tempfile.mkdtemp(prefix="tolvan-media-bench-")
    jpeg_path = os.path.join(work, "picture.jpg")
    jpeg = subprocess.run(["cjpeg", "-quality", "90"], input=picture(), capture_output=True, check=True).stdout
    with open(jpeg_path, "wb") as f:
        f.write(jpeg)
    image = os.path.join(work, "jpeg.image")
    build(image, """	| text data start |
	text := (FileStream readOnlyFileNamed: '%s') upToEnd.
	data := ByteArray new: text size.
	1 to: text size do: [:i | data at: i put: (text at: i) value].
	start := System millisecondClock.
	1 to: %d do: [:i | T decodeJpeg: data depth: 32 dither: false].
	System writeLine: [(System millisecondClock - start) printString].
	^0""" % (jpeg_path, DECODES))

    def djpeg():
        start = time.perf_counter()
        for _ in range(DECODES):
            subprocess.run(["djpeg", "-bmp", "-outfile", os.devnull, jpeg_path], check=True)
        return time.perf_counter() - start

    vm_t = djpeg_t = math.inf
    for _ in range(ROUNDS):
        vm_t = min(vm_t, vm_run(image))
        djpeg_t = min(djpeg_t, djpeg())
    mp = W * H * DECODES / 1e6
    print("jpeg decode %dx%d: VM %.1f Mpixel/s, djpeg %.1f Mpixel/s (VM/djpeg time %.2f)"
          % (W, H, mp / vm_t, mp / djpeg_t, vm_t / djpeg_t))

    n = 1 << FFT_NU
    fft_image = os.path.join(work, "fft.image")
    build(fft_image, """	| f sines perm real imag start |
	sines := FloatArray new: %d / 4 + 1.
	0 to: %d / 4 do: [:k | sines fAt: k + 1 put: (Float pi * 2 * k / %d) sin].
	perm := OrderedCollection new.
	0 to: %d - 1 do: [:i | | j b |
		j := 0. b := i.
		%d timesRepeat: [j := (j bitShift: 1) + (b bitAnd: 1). b := b bitShift: -1].
		i < j ifTrue: [perm add: i + 1; add: j + 1]].
	perm := T words: perm asArray into: WordArray.
	real := FloatArray new: %d. imag := FloatArray new: %d.
	1 to: %d do: [:i | real fAt: i put: (i * 7 \\\\ 13) - 6].
	f := FFT new setNu: %d sines: sines perm: perm real: real imag: imag.
	start := System millisecondClock.
	%d timesRepeat: [f transform: true].
	System writeLine: [(System millisecondClock - start) printString].
	^0""" % (n, n, n, n, FFT_NU, n, n, n, FFT_NU, FFT_RUNS))
    try:
        import numpy
        data = numpy.array([(i * 7 % 13) - 6 for i in range(1, n + 1)], dtype=numpy.complex64)

        def peer():
            start = time.perf_counter()
            for _ in range(FFT_RUNS):
                numpy.fft.fft(data)
            return (time.perf_counter() - start) / FFT_RUNS
        peer_name = "numpy"
    except ImportError:
        x = [complex((i * 7 % 13) - 6) for i in range(1, n + 1)]
        w = [cmath.exp(2j * math.pi * k / n) for k in range(n)]

        def peer():
            start = time.perf_counter()
            for j in range(0, n, 64):  # 64 of the n outputs, scaled up: the whole DFT takes minutes
                sum(x[m] * w[(j * m) % n] for m in range(n))
            return (time.perf_counter() - start) * 64
        peer_name = "python3 direct DFT"
    vm_fft = peer_fft = math.inf
    for _ in range(ROUNDS):
        vm_fft = min(vm_fft, vm_run(fft_image) / FFT_RUNS)
        peer_fft = min(peer_fft, peer())
    print("fft %d points: VM %.0f transforms/s, %s %.1f transforms/s" % (n, 1 / vm_fft, peer_name, 1 / peer_fft))
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
