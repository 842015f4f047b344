"""Fuzzes whole runs of the VM: a small valid image (built by tools/tolvan-image from a program
that sends, loops, makes objects and switches processes) is mutated in one place that the VM
reads as structure (a header field, a special-object slot, a class format word, a method
header or a single bytecode) and run by the real tolvan with a time limit. Each run must end
by itself: normally, refused with a message, or with the VM's own fatal message; a caught
segmentation fault, any other death by signal, or a hang is a fault, and its image is kept.

A mutant may also make the program itself run on (a loop that no longer ends, a process that
starves behind the idle process, a recursion through the error handlers); a watchdog process
at the timing priority then quits the VM with WATCHDOG_STATUS after WATCHDOG_MS. A run that
recurses before the watchdog starts is run again in a fixed heap, where it ends with "out of
memory". Neither is a fault: the VM still switches processes, serves its timer and runs out of
memory cleanly. A hang is a run that does not end even so: the VM stuck outside Smalltalk.

Usage: fuzz_images.py TOLVAN SOURCE_DIR WORK_DIR
Environment: TOLVAN_FUZZ_COUNT (mutants, default 60), TOLVAN_FUZZ_SEED (default 18),
TOLVAN_FUZZ_TIMEOUT (seconds per run, default 10). A long run: TOLVAN_FUZZ_COUNT=20000."""
import os
import random
import signal
import struct
import subprocess
import sys

tolvan, source_dir, work = sys.argv[1], sys.argv[2], sys.argv[3]
sys.path.insert(0, os.path.join(source_dir, "tools"))
from imagebuilder import reader  # noqa: E402

count = int(os.environ.get("TOLVAN_FUZZ_COUNT", "60"))
seed = int(os.environ.get("TOLVAN_FUZZ_SEED", "18"))
timeout = float(os.environ.get("TOLVAN_FUZZ_TIMEOUT", "10"))
rng = random.Random(seed)
WATCHDOG_MS = 4000
WATCHDOG_STATUS = 99
FIXED_HEAP = "64m"
INTERESTING = [0, 1, 3, 0xFFFFFFFF, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFC, 0x100, 0xFC]

PROGRAM = """Object subclass: #Main
	instanceVariableNames: 'count'
	classVariableNames: ''
	package: 'Fuzz'!

!Main class methodsFor: 'running'!
fib: n
	^n < 2 ifTrue: [n] ifFalse: [(self fib: n - 1) + (self fib: n - 2)]
!
run
	| a s p total |
	[(Delay forMilliseconds: %d) wait. self stop: %d] forkAt: Processor timingPriority.
	a := Array new: 20.
	1 to: 20 do: [:i | a at: i put: i * i].
	total := a inject: 0 into: [:x :y | x + y].
	s := Semaphore new.
	p := [total := total + (self fib: 12). s signal] fork.
	s wait.
	total := total + ('abc' , 'def') size + (3 @ 4) x + (2 raisedTo: 40) highBit.
	^[total \\\\ 256] on: ZeroDivide do: [:e | 0]
!
stop: status
	"The watchdog's own way out, in case a mutant breaks System quit:."
	<primitive: 113>
	^nil
! !
""" % (WATCHDOG_MS, WATCHDOG_STATUS)

os.makedirs(work, exist_ok=True)
program = os.path.join(work, "fuzz.st")
with open(program, "w") as f:
    f.write(PROGRAM)
original_path = os.path.join(work, "fuzz-seed.image")
subprocess.run([sys.executable, os.path.join(source_dir, "tools", "tolvan-image"), "build", "-o", original_path,
                program], check=True, timeout=120)
with open(original_path, "rb") as f:
    original = f.read()
image = reader.Image(original)
environment = {k: v for k, v in os.environ.items() if not k.startswith("TOLVAN_")}


def heap_offset(addr):
    return image.offset + image.header_size + addr - image.base


def word(value=None):
    return rng.choice(INTERESTING + [rng.getrandbits(32)]) if value is None else value


def put_word(data, at, value):
    struct.pack_into(image.e + "I", data, at, value & 0xFFFFFFFF)


classes = [o for o in image.order if o.is_pointers() and len(o.slots) >= 3 and o.slots[2] & 1
           and image.is_metaclass(image.class_of(o.addr)) is False]
methods = [o for o in image.order if o.is_method() and o.data]
specials = image.obj(image.special_objects_oop)


def mutate(data):
    kind = rng.randrange(5)
    if kind == 0:  # a header field
        at = image.offset + 4 * rng.randrange(16)
        put_word(data, at, word())
        return "header word %d" % ((at - image.offset) // 4)
    if kind == 1:  # a special-object slot: another object of the heap, a SmallInteger or nil
        k = rng.randrange(len(specials.slots))
        value = rng.choice([rng.choice(image.order).addr, image.nil, word() | 1])
        put_word(data, heap_offset(specials.addr + 4 + 4 * k), value)
        return "special object %d set to %#x" % (k, value)
    if kind == 2:  # a class format word: another format, size or compact index
        c = rng.choice(classes)
        value = c.slots[2] ^ (1 << rng.randrange(1, 19))
        put_word(data, heap_offset(c.addr + 12), value)
        return "format word of the class at %#x set to %#x" % (c.addr, value)
    m = rng.choice(methods)
    if kind == 3:  # a method header: one bit or a SmallInteger of any value
        value = m.header ^ (1 << rng.randrange(1, 32)) if rng.random() < 0.7 else word() | 1
        put_word(data, heap_offset(m.addr + 4), value)
        return "header of a method at %#x set to %#x" % (m.addr, value)
    # a single bytecode
    i = rng.randrange(len(m.data))
    at = heap_offset(m.addr + 8 + 4 * len(m.slots) + i)
    value = rng.randrange(256)
    data[at] = value
    return "bytecode %d of a method at %#x set to %d" % (i, m.addr, value)




def run(image, options=()):
    """The finished run of the VM on image, or None when it did not end within the time limit."""
    try:
        return subprocess.run([tolvan, "-headless"] + list(options) + [image], stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=timeout, env=environment)
    except subprocess.TimeoutExpired:
        return None


faults = 0
outcomes = {"ran": 0, "ran on": 0, "refused": 0, "fatal": 0}
path = os.path.join(work, "mutant.image")
for n in range(count):
    data = bytearray(original)
    what = mutate(data)
    with open(path, "wb") as f:
        f.write(data)
    r = run(path)
    if r is None:
        # A recursion from the start (before the watchdog runs) ends only when the heap is full;
        # a growing heap takes long to fill, a fixed one does not.
        r = run(path, ["-memory", FIXED_HEAP])
        if r is not None and r.returncode == -signal.SIGABRT and r.stderr.strip() == b"out of memory":
            outcomes["ran on"] += 1
            continue
    if r is None:
        faults += 1
        kept = os.path.join(work, "hang-%d.image" % n)
        os.replace(path, kept)
        print("HANG: %s (kept as %s)" % (what, kept))
        continue
    err = r.stderr.decode("latin-1").strip()
    if (r.returncode < 0 and r.returncode != -signal.SIGABRT) or "Segmentation fault" in err or "Bus error" in err \
            or (r.returncode == -signal.SIGABRT and not err):
        faults += 1
        kept = os.path.join(work, "crash-%d.image" % n)
        os.replace(path, kept)
        print("SIGNAL %d: %s (kept as %s)\n  %s" % (-r.returncode, what, kept, err[-300:]))
    elif r.returncode == -signal.SIGABRT:
        outcomes["fatal"] += 1
    elif r.returncode == WATCHDOG_STATUS and not err:
        outcomes["ran on"] += 1
    elif r.returncode == 0 or not err:
        outcomes["ran"] += 1
    else:
        outcomes["refused"] += 1
print("%d mutants (seed %d): %d ran, %d ran on (until the watchdog or out of memory), %d refused with a message, %d stopped with the "
      "VM's fatal message, %d faults"
      % (count, seed, outcomes["ran"], outcomes["ran on"], outcomes["refused"], outcomes["fatal"], faults))
sys.exit(1 if faults else 0)
