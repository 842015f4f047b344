"""Fuzzes whole runs of the VM: a small valid image (built by tools/tolvan-image from a program
that sends, loops, makes objects and switches processes) is mutated in one place that the VM
reads as structure (a header field, a special-object slot, a class format word, a method
header or a single bytecode) and run by the real tolvan with a time limit, interpreted
(TOLVAN_JIT=off) and with the JIT. Each run must end by itself: normally, refused with a
message, or with the VM's own fatal message; a caught segmentation fault, any other death by
signal, or a hang is a fault, and its image is kept. Machine code must refuse what the
interpreter refuses: a mutant the interpreter ends cleanly that dies in machine code is a
fault of its own kind.

A mutant may also make the program itself run on (a loop that no longer ends, a process that
starves behind the idle process, a recursion through the error handlers); a watchdog process
at the timing priority then quits the VM with WATCHDOG_STATUS after WATCHDOG_MS. A run that
recurses before the watchdog starts is run again in a fixed heap, where it ends with "out of
memory". Neither is a fault: the VM still switches processes, serves its timer and runs out of
memory cleanly. A hang is a run that does not end even so: the VM stuck outside Smalltalk.

Before the random mutants, a table of damaged shapes (SHAPES) runs in a second image: each
damages one kernel method (or builds a hostile object) that a method already running as
machine code then reaches, and must end exactly as it ends interpreted: the same exit status,
the same message and the same output before it (some rows also with the smallest zone and a
collection at every turn).

Usage: fuzz_images.py TOLVAN SOURCE_DIR WORK_DIR
Environment: TOLVAN_FUZZ_COUNT (mutants, default 500), TOLVAN_FUZZ_SEED (default 18),
TOLVAN_FUZZ_TIMEOUT (seconds per run, default 10), TOLVAN_FUZZ_JOBS (runs at once, default 4).
A long run, enough to meet a fault that shows in one mutant of 2,500 several times over:
  TOLVAN_FUZZ_COUNT=30000 TOLVAN_FUZZ_JOBS=12 python3 tests/hardening/fuzz_images.py \
      build/tolvan . /tmp/fuzz
(about half an hour on 12 cores)."""
import concurrent.futures
import os
import random
import signal
import struct
import subprocess
import sys

tolvan, source_dir, work = sys.argv[1], sys.argv[2], sys.argv[3]
sys.path.insert(0, os.path.join(source_dir, "tools"))
from imagebuilder import reader  # noqa: E402

count = int(os.environ.get("TOLVAN_FUZZ_COUNT", "500"))
seed = int(os.environ.get("TOLVAN_FUZZ_SEED", "18"))
timeout = float(os.environ.get("TOLVAN_FUZZ_TIMEOUT", "10"))
jobs = max(1, int(os.environ.get("TOLVAN_FUZZ_JOBS", "4")))
rng = random.Random(seed)
WATCHDOG_MS = 4000
WATCHDOG_STATUS = 99
FIXED_HEAP = "64m"
INTERESTING = [0, 1, 3, 0xFFFFFFFF, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFC, 0x100, 0xFC]
MODES = ("off", "on")  # TOLVAN_JIT: the interpreter first, the reference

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
	total := total + ('abc' , 'def') size + (3 @ 4) x + (2 raisedTo: 40) printString size.
	^[total \\\\ 256] on: ZeroDivide do: [:e | 0]
!
stop: status
	"The watchdog's own way out, in case a mutant breaks System quit:."
	<primitive: 113>
	^nil
! !
""" % (WATCHDOG_MS, WATCHDOG_STATUS)

# The damaged shapes: FuzzShapes run runs row (the literal of FuzzShapes class>>row) 40
# times; from its 21st round (when the row's method runs as machine code) it reaches the
# damaged method or the hostile object.
SHAPES_PROGRAM = """Object subclass: #FuzzShapes
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'Fuzz'!

Object subclass: #FuzzPair
	instanceVariableNames: 'a b'
	classVariableNames: ''
	package: 'Fuzz'!

Object subclass: #FuzzOne
	instanceVariableNames: 'only'
	classVariableNames: ''
	package: 'Fuzz'!

!FuzzPair methodsFor: 'fields'!
a
	^a
!
setA: x b: y
	a := x.
	b := y
!
sum
	^a + b
!
sumAfterPrinting
	FileStream stdout nextPutAll: 'summing'; newLine.
	^a + b
!
sumAfter: aBlock
	aBlock value: thisContext.
	^a + b
!
readAfterExchangeWith: other
	"Field a before and after a become: that puts other, when there is one, in the frame's
	receiver slot."
	| t |
	t := a.
	other == nil ifFalse: [(Array with: self) exchangeWith: (Array with: other)].
	^a == t ifTrue: [t] ifFalse: [0]
!
sumLoopAfter: aBlock
	"Field a is read before the loop, and again in it after the loop has gone on as machine code."
	| t |
	t := a.
	aBlock value: thisContext.
	1 to: 30 do: [:i | i = 25 ifTrue: [t := t + a]].
	^t
! !

!Array methodsFor: 'fuzz'!
exchangeWith: other
	<primitive: 128>
	^nil
! !

!FuzzShapes class methodsFor: 'rows'!
row
	^100
!
run
	| selector t |
	selector := ('row', self row printString, ':') asSymbol.
	t := 0.
	1 to: 40 do: [:i | t := t + (self perform: selector with: i) hash].
	^t \\\\ 256
!
pair: i
	^FuzzPair new setA: i b: 1
!
pairCopyShapedLike: aClass
	"A copy of FuzzPair that keeps its methods (as its subclass) but makes instances of
	 aClass's format."
	| c |
	c := FuzzPair shallowCopy.
	c instVarAt: 1 put: FuzzPair.
	c instVarAt: 2 put: (MethodDictionary new: 4).
	c instVarAt: 3 put: (aClass instVarAt: 3).
	^c
!
hostile
	"An instance of a copy of FuzzPair that keeps its methods but holds bytes."
	^(self pairCopyShapedLike: ByteArray) basicNew: 8
!
shortHostile
	"The same with one field of FuzzPair's two."
	^(self pairCopyShapedLike: FuzzOne) basicNew
!
row1: i
	^i > 20 ifTrue: [(Association new key: i value: i) key] ifFalse: [i]
!
row2: i
	^i > 20 ifTrue: [i * 1000000000] ifFalse: [i]
!
row3: i
	^i > 20 ifTrue: [(1 bitShift: 40) < 2.5] ifFalse: [i]
!
row4: i
	^i > 20 ifTrue: [HashedCollection new] ifFalse: [i]
!
row5: i
	^i > 20 ifTrue: [Set new add: i; yourself] ifFalse: [i]
!
row6: i
	^i > 20 ifTrue: [(WriteStream on: String new) nextPutAll: 'abc'; contents] ifFalse: [i]
!
row7: i
	^i > 20 ifTrue: [$a asUppercase] ifFalse: [i]
!
row8: i
	^i > 20 ifTrue: [OrderedCollection new addAll: (1 to: 30); yourself] ifFalse: [i]
!
row9: i
	^i > 20 ifTrue: [(3 @ i) yourself] ifFalse: [i]
!
row10: i
	^i > 20 ifTrue: [System specialObjectsArray at: 6 put: 3. i printString] ifFalse: [i printString]
!
row11: i
	^i > 20 ifTrue: [self hostile sum] ifFalse: [(self pair: i) sum]
!
row12: i
	^i > 20 ifTrue: [self hostile a] ifFalse: [(self pair: i) a]
!
row13: i
	"The frame's receiver replaced by bytes while it waits for the block."
	^(self pair: i) sumAfter: [:c | i > 20 ifTrue: [c instVarAt: 6 put: (ByteArray new: 2)]]
!
row15: i
	"Its setter stores the field it has, then the one it lacks."
	^i > 20 ifTrue: [(self shortHostile setA: i b: 1) a] ifFalse: [(self pair: i) a]
!
row16: i
	^(self pair: i) readAfterExchangeWith: (i > 20 ifTrue: [ByteArray new: 8] ifFalse: [nil])
!
row17: i
	^i > 20 ifTrue: [self hostile sumAfterPrinting] ifFalse: [(self pair: i) sumAfterPrinting]
!
row14: i
	"The same while the method is still interpreted; its loop moves the frame into machine code."
	^i > 20 ifTrue: [(self pair: i) sumLoopAfter: [:c | c instVarAt: 6 put: (ByteArray new: 2)]] ifFalse: [i]
! !
"""

# (what, row, damage): damage is (method, "byte", index from the first bytecode (negative
# from the end), new byte), (method, "header", bits to flip) or None (the row's program
# builds the hostile object itself).
SHAPES = [
    ("falls off its end: the last returnSelf of Association>>key:value: a pop into a field", 1,
     ("Association>>key:value:", "byte", -1, 0x62)),
    ("falls off its end: the returnTop of SmallInteger>>* a send of bitAnd:", 2, ("SmallInteger>>*", "byte", -1, 0xBE)),
    ("falls off its end: the returnTop of LargePositiveInteger>>< a pop", 3, ("LargePositiveInteger>><", "byte", -1, 0x87)),
    ("a receiver variable past the fields in HashedCollection class>>new", 4,
     ("HashedCollection class>>new", "byte", 0, 0x0A)),
    ("a receiver variable past the fields in HashedCollection>>hashOf:", 5, ("HashedCollection>>hashOf:", "byte", 0, 0x05)),
    ("pushThisContext for the returnTop of WriteStream>>contents", 6, ("WriteStream>>contents", "byte", 4, 0x89)),
    ("pushThisContext before the conditional jump of Character>>asUppercase", 7,
     ("Character>>asUppercase", "byte", 3, 0x89)),
    ("a literal variable that is a SmallInteger in OrderedCollection>>grow", 8, ("OrderedCollection>>grow", "byte", 3, 0x41)),
    ("a literal variable that is a SmallInteger in Character>>asUppercase", 7, ("Character>>asUppercase", "byte", 5, 0x40)),
    ("a header of Object>>yourself that says: return field 0", 9, ("Object>>yourself", "header", 1 << 4)),
    ("a header of Object>>yourself that says: return field 8", 9, ("Object>>yourself", "header", 1 << 5)),
    ("a header of LargePositiveInteger>>< that says: return field 15", 3, ("LargePositiveInteger>><", "header", 1 << 9)),
    ("a header of LargePositiveInteger>>< that counts no argument", 3, ("LargePositiveInteger>><", "header", 1 << 25)),
    ("the class of SmallIntegers replaced by a SmallInteger in the special objects", 10, None),
    ("a byte-format class under a class with named variables: a method reads them", 11, None),
    ("a byte-format class under a class with named variables: a quick accessor", 12, None),
    ("a frame whose receiver is replaced by bytes while it waits", 13, None),
    ("the same before a loop that moves the frame into machine code at a backward jump", 14, None),
    ("a pointer class with fewer fields under a class with named variables: a setter of both", 15, None),
    ("a frame whose receiver a become: exchanges for bytes while it waits", 16, None),
    ("a byte-format class under a class with named variables: a method prints, then reads them", 17, None),
]

os.makedirs(work, exist_ok=True)
environment = {k: v for k, v in os.environ.items() if not k.startswith("TOLVAN_")}


def build(name, source, *eval_args):
    path = os.path.join(work, name + ".st")
    with open(path, "w") as f:
        f.write(source)
    image_path = os.path.join(work, name + ".image")
    subprocess.run([sys.executable, os.path.join(source_dir, "tools", "tolvan-image"), "build", "-o", image_path]
                   + list(eval_args) + [path], check=True, timeout=120, capture_output=True)
    with open(image_path, "rb") as f:
        return f.read()


original = build("fuzz-seed", PROGRAM)
image = reader.Image(original)


def heap_offset(im, addr):
    return im.offset + im.header_size + addr - im.base


def word(value=None):
    return rng.choice(INTERESTING + [rng.getrandbits(32)]) if value is None else value


classes = [o for o in image.order if o.is_pointers() and len(o.slots) >= 3 and o.slots[2] & 1
           and image.is_metaclass(image.class_of(o.addr)) is False]
methods = [o for o in image.order if o.is_method() and o.data]
specials = image.obj(image.special_objects_oop)


def mutate():
    """One random mutation: (what, [(file offset, new bytes)])."""
    kind = rng.randrange(5)
    if kind == 0:  # a header field
        at = image.offset + 4 * rng.randrange(16)
        value = word()
        return "header word %d" % ((at - image.offset) // 4), [(at, value)]
    if kind == 1:  # a special-object slot: another object of the heap, a SmallInteger or nil
        k = rng.randrange(len(specials.slots))
        value = rng.choice([rng.choice(image.order).addr, image.nil, word() | 1])
        return "special object %d set to %#x" % (k, value), [(heap_offset(image, specials.addr + 4 + 4 * k), value)]
    if kind == 2:  # a class format word: another format, size or compact index
        c = rng.choice(classes)
        value = c.slots[2] ^ (1 << rng.randrange(1, 19))
        return "format word of the class at %#x set to %#x" % (c.addr, value), [(heap_offset(image, c.addr + 12), value)]
    m = rng.choice(methods)
    if kind == 3:  # a method header: one bit or a SmallInteger of any value
        value = m.header ^ (1 << rng.randrange(1, 32)) if rng.random() < 0.7 else word() | 1
        return "header of a method at %#x set to %#x" % (m.addr, value), [(heap_offset(image, m.addr + 4), value)]
    # a single bytecode
    i = rng.randrange(len(m.data))
    value = rng.randrange(256)
    return ("bytecode %d of a method at %#x set to %d" % (i, m.addr, value),
            [(heap_offset(image, m.addr + 8 + 4 * len(m.slots) + i), bytes([value]))])


def patched(data, im, patches):
    out = bytearray(data)
    for at, value in patches:
        if isinstance(value, bytes):
            out[at:at + len(value)] = value
        else:
            struct.pack_into(im.e + "I", out, at, value & 0xFFFFFFFF)
    return out


def run(path, mode, options=(), env=None):
    """The finished run of the VM on the image, or None when it did not end within the time limit."""
    env = dict(environment, TOLVAN_JIT=mode, **(env or {}))
    try:
        return subprocess.run([tolvan, "-headless"] + list(options) + [path], stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=timeout, env=env)
    except subprocess.TimeoutExpired:
        return None


def outcome(path, mode, env=None):
    """How a run ended: (kind, status, message, output). kind is one of ran, ran on, refused,
    fatal (the clean ends), signal or hang (the faults)."""
    r = run(path, mode, env=env)
    if r is None:
        # A recursion from the start (before the watchdog runs) ends only when the heap is full;
        # a growing heap takes long to fill, a fixed one does not.
        r = run(path, mode, ["-memory", FIXED_HEAP], env)
        if r is not None and r.returncode == -signal.SIGABRT and r.stderr.strip() == b"out of memory":
            return "ran on", r.returncode, "out of memory", ""
    if r is None:
        return "hang", None, "", ""
    err = r.stderr.decode("latin-1").strip()
    # A refused compilation warns and the method runs interpreted: not part of how the run ended.
    message = next((line for line in err.splitlines() if line.strip() and line != "compilation error"), "")
    # A sanitizer's report (in the ASan/UBSan build) is a fault as a signal is.
    if (r.returncode < 0 and r.returncode != -signal.SIGABRT) or "Segmentation fault" in err or "Bus error" in err \
            or (r.returncode == -signal.SIGABRT and not err) or "AddressSanitizer" in err or ": runtime error:" in err:
        return "signal", r.returncode, err[-300:], ""
    # What the program printed before the run ended (not the stack dump after a fatal message).
    out = []
    for line in r.stdout.decode("latin-1").splitlines():
        if message and line == message:
            break
        if line.strip() and line != "compilation error":
            out.append(line)
    out = "\n".join(out)
    if r.returncode == -signal.SIGABRT:
        return "fatal", r.returncode, message, out
    if r.returncode == WATCHDOG_STATUS and not err:
        return "ran on", r.returncode, message, out
    if r.returncode == 0 or not err:
        return "ran", r.returncode, message, out
    return "refused", r.returncode, message, out


FAULTS = ("signal", "hang")


def run_both(path):
    return {mode: outcome(path, mode) for mode in MODES}


def keep(path, name):
    kept = os.path.join(work, name)
    os.replace(path, kept)
    return kept


faults = 0

# ---- The damaged shapes ------------------------------------------------------------------------
shapes_original = build("fuzz-shapes", SHAPES_PROGRAM, "--eval", "FuzzShapes run")
shapes = reader.Image(shapes_original)
# The same image but for the machine-code zone's size in its header.
shapes_small = build("fuzz-shapes-small", SHAPES_PROGRAM, "--code-size", "16", "--eval", "FuzzShapes run")
assert len(shapes_small) == len(shapes_original)
STRESSED_ROWS = (14, 17)
STRESS = {"TOLVAN_GC_STRESS": "4096,8,1"}


def method_of(im, ref):
    class_name, selector = ref.split(">>")
    c = im.find_class(class_name.replace(" class", ""))
    if class_name.endswith(" class"):
        c = im.class_of(c)
    return im.obj(im.lookup(c, selector))


def shape_patches(row, damage):
    row_method = method_of(shapes, "FuzzShapes class>>row")
    patches = [(heap_offset(shapes, row_method.addr + 8), 2 * row + 1)]  # its literal: the row's number
    if damage is not None:
        m = method_of(shapes, damage[0])
        if damage[1] == "header":
            patches.append((heap_offset(shapes, m.addr + 4), m.header ^ damage[2]))
        else:
            i = damage[2] % len(m.data)
            patches.append((heap_offset(shapes, m.addr + 8 + 4 * len(m.slots) + i), bytes([damage[3]])))
    return patches


def check_shape(n, what, row, damage):
    path = os.path.join(work, "shape-%d.image" % n)
    with open(path, "wb") as f:
        f.write(patched(shapes_original, shapes, shape_patches(row, damage)))
    ends = run_both(path)
    interpreted = ends["off"]
    runs = [("machine code", ends["on"], path)]
    if row in STRESSED_ROWS:
        # Also with the smallest zone (code compacted often) and a collection at every turn.
        small = os.path.join(work, "shape-%d-small.image" % n)
        with open(small, "wb") as f:
            f.write(patched(shapes_small, shapes, shape_patches(row, damage)))
        runs.append(("machine code, smallest zone, GC stress", outcome(small, "on", STRESS), small))
    for how, compiled, kept in runs:
        if interpreted[0] in FAULTS or compiled != interpreted:
            return "SHAPE %s: interpreted %s, %s %s (kept as %s)" % (what, interpreted, how, compiled, kept)
    for _, _, kept in runs:
        os.remove(kept)
    return None


# ---- The random mutants ------------------------------------------------------------------------
def check_mutant(n, what, patches):
    path = os.path.join(work, "mutant-%d.image" % n)
    with open(path, "wb") as f:
        f.write(patched(original, image, patches))
    ends = run_both(path)
    interpreted, compiled = ends["off"], ends["on"]
    if interpreted[0] in FAULTS:
        kept = keep(path, "%s-%d.image" % (interpreted[0], n))
        return interpreted[0], "%s interpreted: %s (kept as %s)\n  %s" % (interpreted[0].upper(), what, kept, interpreted[2])
    if compiled[0] in FAULTS:
        kept = keep(path, "jit-%s-%d.image" % (compiled[0], n))
        return interpreted[0], "%s in machine code, %s interpreted: %s (kept as %s)\n  %s" % (
            compiled[0].upper(), interpreted[0], what, kept, compiled[2])
    os.remove(path)
    return interpreted[0], None


with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
    for report in pool.map(lambda args: check_shape(*args), [(n,) + row for n, row in enumerate(SHAPES)]):
        if report:
            faults += 1
            print(report)
    outcomes = {"ran": 0, "ran on": 0, "refused": 0, "fatal": 0, "signal": 0, "hang": 0}
    mutations = [mutate() for _ in range(count)]
    for kind, report in pool.map(lambda args: check_mutant(*args), [(n,) + m for n, m in enumerate(mutations)]):
        outcomes[kind] += 1
        if report:
            faults += 1
            print(report)
print("%d damaged shapes; %d mutants (seed %d), as the interpreter ended them: %d ran, %d ran on (until the watchdog "
      "or out of memory), %d refused with a message, %d stopped with the VM's fatal message, %d signals, %d hangs; "
      "%d faults in all (interpreted or in machine code)" % (len(SHAPES), count, seed, outcomes["ran"], outcomes["ran on"], outcomes["refused"], outcomes["fatal"],
                     outcomes["signal"], outcomes["hang"], faults))
sys.exit(1 if faults else 0)
