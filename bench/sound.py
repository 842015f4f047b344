#!/usr/bin/env python3
"""Times 4-bit ADPCM and GSM 06.10 coding of 320000 samples in the VM (bench/sound.st, timed
inside the image) beside python3 doing the same: audioop's IMA coder, and libgsm called through
ctypes frame by frame. Prints each ratio (python3 time / VM time; higher is better for the VM).
python3 calls the 64-bit build of libgsm and the VM the 32-bit one of the same version, which
encodes about eight times slower on its own (a C loop over it built with -m32 runs at the VM's pace).
Usage: bench/sound.py [build-dir]   (default: build)"""
import ctypes
import ctypes.util
import os
import struct
import subprocess
import sys
import tempfile
import time
import warnings

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import audioop

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, 'tests', 'sound'))
from test_sound import STEPS, INDICES  # noqa: E402

N = 320000
RUNS = 5


def signal(n):
    out, seed = [], 1
    for k in range(1, n + 1):
        seed = (seed * 1103 + 12345) % 65536
        out.append((k * 37 % 2000 - 1000) * 20 + seed // 128 - 256)
    return out


def best(f, *args):
    times = []
    for _ in range(RUNS):
        start = time.perf_counter()
        f(*args)
        times.append(time.perf_counter() - start)
    return min(times)


def gsm_coder():
    lib = ctypes.CDLL(ctypes.util.find_library('gsm') or 'libgsm.so.1')
    lib.gsm_create.restype = ctypes.c_void_p
    for name in ('gsm_encode', 'gsm_decode'):
        getattr(lib, name).argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
    lib.gsm_destroy.argtypes = [ctypes.c_void_p]
    return lib


def gsm_encode(lib, samples, out):
    g = lib.gsm_create()
    for k in range(len(samples) // 160):
        lib.gsm_encode(g, ctypes.byref(samples, 320 * k), ctypes.byref(out, 33 * k))
    lib.gsm_destroy(g)


def gsm_decode(lib, data, out):
    g = lib.gsm_create()
    for k in range(len(data) // 33):
        lib.gsm_decode(g, ctypes.byref(data, 33 * k), ctypes.byref(out, 320 * k))
    lib.gsm_destroy(g)


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else 'build'
    vm, tool = os.path.join(build, 'tolvan'), os.path.join(ROOT, 'tools', 'tolvan-image')
    samples = signal(N)
    pcm = struct.pack('<%dh' % N, *samples)
    expr = 'SoundBench run: %d steps: #(%s) indices: #(%s)' % (
        N, ' '.join(map(str, STEPS)), ' '.join(map(str, INDICES[4])))
    vm_t, py_t = {}, {}
    lib = gsm_coder()
    frames = N // 160
    c_samples, c_code, c_out = (ctypes.c_short * N)(*samples), (ctypes.c_ubyte * (33 * frames))(), (ctypes.c_short * N)()
    with tempfile.TemporaryDirectory() as tmp:
        image = os.path.join(tmp, 'bench.image')
        subprocess.run([sys.executable, tool, 'build', '-o', image, '--eval', expr,
                        os.path.join(ROOT, 'tests', 'sound', 'support.st'), os.path.join(ROOT, 'bench', 'sound.st')],
                       check=True)
        for _ in range(2):  # taking turns: the VM's rounds, then python3's
            out = subprocess.run([vm, '-headless', image], check=True, capture_output=True, text=True).stdout
            for line in out.split('\n'):
                parts = line.split()
                if len(parts) == 2 and parts[0] != 'adpcm-check':
                    vm_t[parts[0]] = min(int(parts[1]) / 1e6, vm_t.get(parts[0], 1e9))
            encoded, _ = audioop.lin2adpcm(pcm, 2, None)
            for name, f, args in (('adpcm-encode', audioop.lin2adpcm, (pcm, 2, None)),
                                  ('adpcm-decode', audioop.adpcm2lin, (encoded, 2, None)),
                                  ('gsm-encode', gsm_encode, (lib, c_samples, c_code)),
                                  ('gsm-decode', gsm_decode, (lib, c_code, c_out))):
                t = best(f, *args)
                py_t[name] = min(t, py_t.get(name, t))
    print('python3', sys.version.split()[0], '; %d samples (%.1f s at 8 kHz)' % (N, N / 8000))
    for name, peer in (('adpcm-encode', 'audioop'), ('adpcm-decode', 'audioop'), ('gsm-encode', 'libgsm via ctypes'),
                       ('gsm-decode', 'libgsm via ctypes')):
        print('%-12s VM %7.2f Msamples/s   python3 %s %7.2f Msamples/s   ratio %.2fx' % (
            name, N / vm_t[name] / 1e6, peer, N / py_t[name] / 1e6, py_t[name] / vm_t[name]))


if __name__ == '__main__':
    main()
