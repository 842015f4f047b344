"""Sweeps the primitives with odd receivers and arguments: every numbered primitive (at arities 0
to 2) and every named primitive of the linked-in modules (found in their export tables under
plugins/), called through methods of their own from a real image on the built tolvan, with and
without machine code. Each run must end by itself; a death by a signal other than the VM's own
fatal stop (SIGABRT with a message), or a run past the time limit, is a fault and its program is
kept for replay. Calls whose purpose is to stop, block or save the VM are left out.

Two modes:
  one   each call in a run of its own: a fault here is the call's alone.
  runs  long runs of random calls in one VM: a fault here that no single call of the run shows
        alone comes from state one call leaves for the next; the tool then replays the run's
        calls one at a time, and a prefix search gives the shortest run that still faults.

Usage: fuzz_primitives.py TOLVAN SOURCE_DIR WORK_DIR [one|runs]
Environment: TOLVAN_FUZZ_SEED (default 41), TOLVAN_FUZZ_COUNT (calls in mode one, default all;
runs in mode runs, default 20), TOLVAN_FUZZ_LENGTH (calls per run, default 400),
TOLVAN_FUZZ_TIMEOUT (seconds per run, default 20), TOLVAN_FUZZ_MODES (on,off), TOLVAN_FUZZ_ONLY
(numbered or named: one kind of primitive only)."""
import glob
import os
import random
import re
import signal
import subprocess
import sys

tolvan, source_dir, work = sys.argv[1], sys.argv[2], sys.argv[3]
mode = sys.argv[4] if len(sys.argv) > 4 else "one"
seed = int(os.environ.get("TOLVAN_FUZZ_SEED", "41"))
timeout = float(os.environ.get("TOLVAN_FUZZ_TIMEOUT", "20"))
length = int(os.environ.get("TOLVAN_FUZZ_LENGTH", "400"))
jit_modes = os.environ.get("TOLVAN_FUZZ_MODES", "on,off").split(",")
rng = random.Random(seed)
os.makedirs(work, exist_ok=True)

# Quit, snapshot, debugger, blocking waits and suspends, the scheduler's own loop, process
# termination and the relinquish that would idle the run away.
EXCLUDED = {86, 88, 97, 113, 114, 115, 117, 167, 185, 186, 230, 247, 248, 249}
# Named primitives that block, quit, fork or touch the host beyond the run.
NAMED_EXCLUDED = re.compile(r"Fork|Exec|Quit|Exit|Kill|Sleep|Wait|Snapshot|Delete|Rename|CreateDirectory"
                            r"|primitiveSignal|SetCurrent|Chdir|Chmod|primitiveFileOpen|Putenv|Setenv|Detach"
                            r"|Sig|PGid|PGrp|SetSid|Nice|Reap|Dup")
VALUES = ["nil", "true", "3", "-5", "0", "16r3FFFFFFF", "-16r40000000", "1.5", "$a", "'abc'", "#sym",
          "(Array new: 3)", "(ByteArray new: 4)", "(Array new: 100)", "Object", "ByteArray", "Array",
          "Object new", "(2 raisedTo: 70)", "(3 @ 4)", "[:x | x]", "[3]", "Semaphore new", "Processor",
          "(String new: 20)", "(Bitmap new: 8)", "thisContext", "Smalltalk", "(1 to: 3)", "Mutex new"]


def named_primitives():
    found = set()
    for path in glob.glob(os.path.join(source_dir, "plugins", "**", "*.cpp"), recursive=True):
        text = open(path, encoding="latin-1").read()
        module = re.search(r'#define MODULE_NAME "(\w+)"', text)
        if not module:
            continue
        # The export rows of the module frame, by the function's name or by a name of their own.
        names = re.findall(r"\bEXPORT_PRIMITIVE(?:_TAKING)?\((prim\w*)", text)
        names += re.findall(r'\{MODULE_NAME, "(prim\w*)"', text)
        # Rows written by a macro of the module's own over a list of its primitives kept in one of
        # its headers.
        for macro in re.findall(r"#define (\w+)\(name[\w, ]*\)[\s\\]*\{MODULE_NAME, #name", text):
            if re.search(r"\w+\(%s\)" % macro, text):
                for header in glob.glob(os.path.join(os.path.dirname(path), "*.h")):
                    names += re.findall(r"\bX\((prim\w*)", open(header, encoding="latin-1").read())
        found.update((module.group(1), name) for name in names)
    return sorted(p for p in found if not NAMED_EXCLUDED.search(p[1]))


def calls():
    """Every call: (method source, selector, arity)."""
    only = os.environ.get("TOLVAN_FUZZ_ONLY", "")
    out = []
    for n in range(1, 576 if only != "named" else 1):
        if n in EXCLUDED:
            continue
        for arity in range(3):
            out.append(("<primitive: %d error: ec>" % n, "n%d" % n, arity))
    for module, name in named_primitives() if only != "numbered" else []:
        for arity in range(3):
            out.append(("<primitive: '%s' module: '%s' error: ec>" % (name, module), name, arity))
    return out


def selector(name, arity):
    return name + "".join("a%d: " % i if i == 0 else "w%d: " % i for i in range(arity)).replace(" ", "")


def method(pragma, name, arity):
    header = name if arity == 0 else " ".join("%s x%d" % (("a%d:" % i) if i == 0 else ("w%d:" % i), i)
                                            for i in range(arity))
    if arity:
        header = name + header
    return "%s\n\t%s\n\t^ec\n!\n" % (header, pragma)


def expression(call):
    pragma, name, arity = call
    receiver, *args = [rng.choice(VALUES) for _ in range(arity + 1)]
    if arity == 0:
        return "(%s) %s" % (receiver, name)
    return "(%s) %s" % (receiver, " ".join("%s(%s)" % (("%sa%d:" % (name, i)) if i == 0 else ("w%d:" % i), a)
                                        for i, a in enumerate(args)))


def program(methods, statements):
    """Main run sends the calls in order, a few to a method (a method's literals are limited)."""
    text = ("Object subclass: #Main\n\tinstanceVariableNames: ''\n\tclassVariableNames: ''\n\tpackage: 'Sweep'!\n\n"
            "!Object methodsFor: 'sweep'!\n" + "".join(methods) + "! !\n\n!Main class methodsFor: 'running'!\n")
    groups = [statements[k:k + 8] for k in range(0, len(statements), 8)]
    for g, group in enumerate(groups):
        text += "step%d\n" % g + "".join("\t[%s] on: Error do: [:e | nil].\n" % s for s in group) + "!\n"
    text += "run\n" + "".join("\tself step%d.\n" % g for g in range(len(groups)))
    return text + "\t^0\n! !\n"


def run(name, methods, statements):
    """Answers None, or what went wrong in a mode."""
    source = os.path.join(work, name + ".st")
    image = os.path.join(work, name + ".image")
    with open(source, "w") as f:
        f.write(program(methods, statements))
    subprocess.run([sys.executable, os.path.join(source_dir, "tools", "tolvan-image"), "build", "-o", image, source],
                   check=True, capture_output=True, timeout=300)
    for jit in jit_modes:
        env = {k: v for k, v in os.environ.items() if not k.startswith("TOLVAN_")}
        env["TOLVAN_JIT"] = jit
        try:
            p = subprocess.run([tolvan, "-headless", image], capture_output=True, timeout=timeout, env=env,
                               stdin=subprocess.DEVNULL)
        except subprocess.TimeoutExpired:
            return "hang (JIT %s)" % jit
        err = p.stderr.decode("latin-1")
        fatal_stop = p.returncode == -signal.SIGABRT and "Segmentation fault" not in err and "Bus error" not in err
        if p.returncode < 0 and not fatal_stop:
            return "signal %d (JIT %s): %s" % (-p.returncode, jit, err.strip().splitlines()[:1])
    return None


def main():
    every = calls()
    faults = 0
    if mode == "one":
        count = int(os.environ.get("TOLVAN_FUZZ_COUNT", str(len(every))))
        for k, call in enumerate(every[:count]):
            statement = expression(call)
            problem = run("one", [method(*call)], [statement])
            if problem:
                faults += 1
                kept = os.path.join(work, "fault-one-%d.st" % k)
                os.replace(os.path.join(work, "one.st"), kept)
                print("%s: %s (kept as %s)" % (statement, problem, kept), flush=True)
        print("%d calls, %d faults" % (count, faults))
    else:
        count = int(os.environ.get("TOLVAN_FUZZ_COUNT", "20"))
        for r in range(count):
            chosen = [rng.choice(every) for _ in range(length)]
            methods = sorted({method(*c) for c in chosen})
            statements = [expression(c) for c in chosen]
            problem = run("run", methods, statements)
            if not problem:
                continue
            faults += 1
            kept = os.path.join(work, "fault-run-%d.st" % r)
            os.replace(os.path.join(work, "run.st"), kept)
            alone = [s for s in statements if run("alone", methods, [s])]
            # The shortest prefix that still faults, by bisection.
            lo, hi = 1, len(statements)
            while lo < hi:
                mid = (lo + hi) // 2
                if run("prefix", methods, statements[:mid]):
                    hi = mid
                else:
                    lo = mid + 1
            print("run %d: %s (kept as %s); alone faulting: %s; shortest faulting prefix ends with: %s"
                  % (r, problem, kept, alone or "none", statements[lo - 3:lo]), flush=True)
        print("%d runs of %d calls, %d faults" % (count, length, faults))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
