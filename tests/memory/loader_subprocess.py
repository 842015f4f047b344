"""The loader in a child process: every variant of a good image loads and re-saves to an
image that loads the same; a bad version gets the exact message and status 1 without
waiting for a key when standard input is not a terminal."""
import os
import struct
import subprocess
import sys

from seeds import seed_images

driver, work, source_dir = sys.argv[1], sys.argv[2], sys.argv[3]
failures = []
signatures = {}


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what)


def run(args, **kw):
    return subprocess.run([driver] + args, capture_output=True, text=True, timeout=30, **kw)


for seed in seed_images(driver, work, source_dir):
    name = os.path.basename(seed)
    first = run([seed])
    check(first.returncode == 0, "%s loads (status %d: %s)" % (name, first.returncode, first.stderr.strip()))
    resaved = os.path.join(work, name + ".resaved")
    r = run(["--resave", seed, resaved])
    check(r.returncode == 0, "%s re-saves: %s" % (name, r.stderr.strip()))
    again = run([resaved])
    walk = [l for l in first.stdout.splitlines() if l.startswith(("walked", "signature"))]
    walk_again = [l for l in again.stdout.splitlines() if l.startswith(("walked", "signature"))]
    check(again.returncode == 0 and walk == walk_again, "%s re-saved loads the same objects word for word" % name)
    family = name.split("-")[0]  # every variant of one heap loads to the same objects
    if family in signatures:
        check(walk == signatures[family], "%s loads the same heap as the other %s variants" % (name, family))
    else:
        signatures[family] = walk
    with open(resaved, "rb") as f:
        version, header_size = struct.unpack("<II", f.read(8))
    check((version, header_size) == (6505, 64), "%s re-saved as version 6505 with a 64-byte header" % name)

# An unknown version: the exact message, status 1, and no wait on a pipe that stays open.
bad = os.path.join(work, "version-1234.image")
with open(os.path.join(work, "test-native.image"), "rb") as f:
    data = bytearray(f.read())
data[0:4] = struct.pack("<I", 1234)
with open(bad, "wb") as f:
    f.write(data)
child = subprocess.Popen([driver, bad], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
try:
    child.wait(timeout=10)
    err = child.stderr.read()
    out = child.stdout.read()
    check(child.returncode == 1, "unknown version exits with status 1 (got %s)" % child.returncode)
    check("This interpreter (vers. 6505) cannot read image file (vers. 1234).\n" in err,
          "unknown version message: %r" % err)
    check("Press CR to quit..." in err, "unknown version prompt: %r" % err)
except subprocess.TimeoutExpired:
    child.kill()
    check(False, "unknown version waits for a key although standard input is a pipe")
finally:
    child.stdin.close()

missing = run([os.path.join(work, "no-such.image")])
check(missing.returncode != 0, "a missing file is an error")

if failures:
    sys.exit(1)
print("loader subprocess tests passed")
