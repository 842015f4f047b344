"""Fuzzes the image loader: truncated, bit-flipped and word-smashed copies of every seed
image are loaded in a child process with a time limit. Each must either load (and walk
its heap without fault) or end with a message and a non-zero status: never a signal,
never a hang. TOLVAN_FUZZ_COUNT sets the number of mutants per seed, TOLVAN_FUZZ_SEED
the random seed."""
import concurrent.futures
import os
import random
import struct
import subprocess
import sys

from seeds import seed_images

driver, work, source_dir = sys.argv[1], sys.argv[2], sys.argv[3]
count = int(os.environ.get("TOLVAN_FUZZ_COUNT", "250"))
rng = random.Random(int(os.environ.get("TOLVAN_FUZZ_SEED", "6505")))
INTERESTING = [0, 1, 2, 3, 4, 0xFC, 0x100, 0xFFFFFFFF, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFC, 0x40000000]


def header_start(data):
    for start in (0, 512):
        if len(data) >= start + 4:
            (v,) = struct.unpack_from("<I", data, start)
            if v in (6504, 6505, 0x68190000, 0x69190000):
                return start
    return 0


def mutate(data):
    data = bytearray(data)
    start = header_start(data)
    kind = rng.randrange(5)
    if kind == 0:  # truncated anywhere, often inside the header
        cut = rng.randrange(len(data)) if rng.random() < 0.7 else rng.randrange(start + 80)
        return bytes(data[:cut]), "truncated at %d" % cut
    if kind == 1:  # bit flips anywhere
        flips = rng.randint(1, 8)
        for _ in range(flips):
            i = rng.randrange(len(data))
            data[i] ^= 1 << rng.randrange(8)
        return bytes(data), "%d bit flips" % flips
    if kind == 2:  # a header field smashed
        at = start + 4 * rng.randrange(16)
        data[at:at + 4] = struct.pack("<I", rng.choice(INTERESTING + [rng.getrandbits(32)]))
        return bytes(data), "header word %d smashed" % ((at - start) // 4)
    if kind == 3:  # a heap word smashed with an interesting value
        words = (len(data) - start - 64) // 4
        at = start + 64 + 4 * rng.randrange(max(words, 1))
        value = rng.choice(INTERESTING + [rng.getrandbits(32), struct.unpack_from("<I", data, at)[0] ^ 0x80])
        data[at:at + 4] = struct.pack("<I", value & 0xFFFFFFFF)
        return bytes(data), "heap word at %d set to %#x" % (at, value)
    # a heap word replaced by another word of the heap (a plausible pointer or header)
    words = (len(data) - start - 64) // 4
    a = start + 64 + 4 * rng.randrange(max(words, 1))
    b = start + 64 + 4 * rng.randrange(max(words, 1))
    data[a:a + 4] = data[b:b + 4]
    return bytes(data), "heap word at %d copied from %d" % (a, b)


# The children run a few at a time: each is short, and their start-up dominates (most of all
# in the sanitizer build), so one after another would spend minutes waiting.
WORKERS = 4


def load(path):
    try:
        return subprocess.run([driver, path, "32"], stdin=subprocess.DEVNULL, capture_output=True, timeout=20)
    except subprocess.TimeoutExpired:
        return None


failures = 0
runs = 0
outcomes = {"loaded": 0, "refused": 0}
with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
    for seed in seed_images(driver, work, source_dir):
        with open(seed, "rb") as f:
            original = f.read()
        # The mutants are drawn in the same order as ever, so that a seed names the same ones.
        mutants = [mutate(original) for _ in range(count)]
        paths = [os.path.join(work, "mutant-%d.image" % i) for i in range(count)]
        for path, (mutant, _) in zip(paths, mutants):
            with open(path, "wb") as f:
                f.write(mutant)
        for path, (_, what), r in zip(paths, mutants, pool.map(load, paths)):
            runs += 1
            if r is None:
                failures += 1
                kept = os.path.join(work, "hang-%d.image" % failures)
                os.replace(path, kept)
                print("HANG: %s, %s (kept as %s)" % (os.path.basename(seed), what, kept))
                continue
            if r.returncode < 0:
                failures += 1
                kept = os.path.join(work, "crash-%d.image" % failures)
                os.replace(path, kept)
                print("SIGNAL %d: %s, %s (kept as %s)\n%s" % (-r.returncode,
                      os.path.basename(seed), what, kept, r.stderr.decode(errors="replace")[-500:]))
                continue
            os.remove(path)
            if r.returncode == 0:
                outcomes["loaded"] += 1
            else:
                outcomes["refused"] += 1
                if not r.stderr.strip():
                    failures += 1
                    print("SILENT FAILURE: %s, %s" % (os.path.basename(seed), what))

print("%d mutants: %d loaded, %d refused with a message, %d faults" % (runs, outcomes["loaded"], outcomes["refused"], failures))
sys.exit(1 if failures else 0)
