"""Stores odd objects into the special objects array at run time and runs a little of everything
the VM does with the special classes and tables (sends, Arrays, Floats, large integers,
Characters, closures, contexts, a process switch, a delay): every slot, every value, with and
without machine code. Each run must end by itself, normally, with the image's report of an error
or with the VM's own fatal message; a death by another signal or a hang is a fault, printed with
its slot and value. The found cases are rows of test_damaged_state.py.

Usage: fuzz_specials.py TOLVAN SOURCE_DIR WORK_DIR
Environment: TOLVAN_FUZZ_SLOTS (first:last, 1-based, default 1:56), TOLVAN_FUZZ_TIMEOUT (seconds
per run, default 10), TOLVAN_FUZZ_MODES (on,off)."""
import os
import signal
import subprocess
import sys

tolvan, source_dir, work = sys.argv[1], sys.argv[2], sys.argv[3]
first, last = (int(x) for x in os.environ.get("TOLVAN_FUZZ_SLOTS", "1:56").split(":"))
timeout = float(os.environ.get("TOLVAN_FUZZ_TIMEOUT", "10"))
modes = os.environ.get("TOLVAN_FUZZ_MODES", "on,off").split(",")
VALUES = ["3", "nil", "Object new", "Object", "(Array new: 2)", "(Array new: 64)", "(Array new: 300)", "'abc'",
          "Mutex", "(ByteArray new: 300)"]
PROGRAM = """Object subclass: #Main
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'Fuzz'!

!Main class methodsFor: 'running'!
work
	| s |
	s := Semaphore new.
	[s signal] fork.
	s wait.
	(Delay forMilliseconds: 5) wait.
	^{1. 2} size + 1.5 printString size + (2 raisedTo: 80) printString size + ('abc' at: 2) value
		+ (Character value: 66) value + (3 @ 4) x + [:x | x] numArgs + thisContext printString size
		+ (1 to: 5) asArray size + (1 bitShift: 40) highBit
!
run
	System specialObjectsArray at: %d put: %s.
	System writeLine: [self work printString].
	^0
! !
"""


def main():
    os.makedirs(work, exist_ok=True)
    source, image = os.path.join(work, "specials.st"), os.path.join(work, "specials.image")
    faults = 0
    environment = {k: v for k, v in os.environ.items() if not k.startswith("TOLVAN_")}
    for slot in range(first, last + 1):
        for value in VALUES:
            with open(source, "w") as f:
                f.write(PROGRAM % (slot, value))
            subprocess.run([sys.executable, os.path.join(source_dir, "tools", "tolvan-image"), "build", "-o", image,
                            source], check=True, capture_output=True, timeout=300)
            for mode in modes:
                try:
                    p = subprocess.run([tolvan, "-headless", image], capture_output=True, timeout=timeout,
                                       stdin=subprocess.DEVNULL, env=dict(environment, TOLVAN_JIT=mode))
                except subprocess.TimeoutExpired:
                    faults += 1
                    print("slot %d := %s (JIT %s): hang" % (slot, value, mode), flush=True)
                    continue
                err = p.stderr.decode("latin-1").strip()
                own = p.returncode == -signal.SIGABRT and "Segmentation fault" not in err
                if p.returncode < 0 and not own:
                    faults += 1
                    print("slot %d := %s (JIT %s): signal %d %s" % (slot, value, mode, -p.returncode,
                                                                    err.splitlines()[:1]), flush=True)
    print("%d slots x %d values, %d faults" % (last - first + 1, len(VALUES), faults))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
