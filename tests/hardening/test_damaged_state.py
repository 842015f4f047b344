"""Damaged state a running program can make: sender chains that come round to themselves,
process primitives sent to what is no list or process, named primitives called with fewer
arguments than they read, special objects replaced or exchanged, and settings or counts far out
of the common range. Every case runs with machine code and with the interpreter alone
(TOLVAN_JIT=off), and must end by itself within seconds: with its answers, with the image's
report of an unhandled error, or with the VM's own fatal message; never by another signal."""

import os
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from imagetest import ImageTest, TOLVAN  # noqa: E402

SUPPORT = os.path.join(os.path.dirname(__file__), "damaged_state.st")
F = "#generic failure"
B = "#bad number of arguments"
MODES = {"jit": "on", "interpreter": "off"}
TIMEOUT = 20


def lines(*expected):
    """The run ends normally and prints these lines."""
    return (0, "out", list(expected))


def unhandled(first_line):
    """The image reports an unhandled error on standard error (its description first) and quits with
    status 1."""
    return (1, "first", first_line)


def fatal(message):
    """The VM stops with its own fatal message."""
    return (-signal.SIGABRT, "err", message)


class DamagedStateTest(ImageTest):
    SUPPORT = SUPPORT

    def check(self, cases):
        """cases: (statements, expectation). Each builds an image of its own, run in both modes."""
        for statements, (status, kind, expected) in cases:
            image = self.build_program(statements)
            for mode, value in MODES.items():
                with self.subTest(statements=statements, mode=mode):
                    env = dict(os.environ, TOLVAN_JIT=value)
                    p = subprocess.run([TOLVAN, "-headless", image], stdin=subprocess.DEVNULL, capture_output=True,
                                       timeout=TIMEOUT, env=env)
                    out, err = p.stdout.decode("latin-1"), p.stderr.decode("latin-1")
                    got = {"out": out.splitlines()[:-1], "first": (err.splitlines() or [""])[0],
                           "err": err.strip()}[kind]
                    self.assertEqual((p.returncode, got), (status, expected),
                                     "stdout: %s\nstderr: %s" % (out[-2000:], err[-2000:]))


class SenderCycles(DamagedStateTest):
    def test_every_walk_of_a_cyclic_sender_chain_ends(self):
        self.check([
            # Handler searches from the signal, through a context that is its own sender, a
            # block context that is, and a ring of a method and its block.
            ("D ownSender", unhandled("MessageNotUnderstood: SmallInteger>>foo")),
            ("D blockOwnSender", unhandled("ZeroDivide")),
            ("D twoContexts", unhandled("ZeroDivide")),
            ("D ensureInCycle", unhandled("ZeroDivide")),
            # The unwind search of a non-local return, and a home never found among outer contexts.
            ("D nonLocalReturnInCycle", unhandled("BlockCannotReturn: cannot return")),
            ("D outerContextRing", unhandled("BlockCannotReturn: cannot return")),
            # The context primitives on a ring of single contexts.
            ("D show: D handlerInRing. D show: D unwindInRing. D show: D terminateInRing",
             lines("nil", "nil", "true")),
        ])


class SchedulerReceivers(DamagedStateTest):
    def test_process_primitives_refuse_what_is_no_list_or_process(self):
        self.check([
            # A class has slots enough for a list, a critical section or a process: none may link
            # the active process into it, nor count a signal in its format.
            ("| s f | s := Object instVarAt: 1. f := Object instVarAt: 3."
             " D show: Object q186. D show: Object q187. D show: Object q185. D show: Object q85."
             " D show: Object q86. D show: Object q87. D show: Object q88."
             " D show: (Object instVarAt: 1) == s. D show: (Object instVarAt: 3) == f",
             lines(F, F, F, F, F, F, F, "true", "true")),
            # The process argument of 186 and 187.
            ("D show: (Mutex new q186: Object). D show: (Mutex new q187: 3 @ 4)", lines("#bad argument", "#bad argument")),
            # An owner that is no process; a list with a last link but no first; a suspended
            # context that is no context.
            ("| m | m := Mutex new. m instVarAt: 3 put: Object. D show: m q186. D show: m q185", lines(F, F)),
            ("| s | s := Semaphore new. s instVarAt: 2 put: Processor activeProcess. D show: s q85. D show: s q86",
             lines(F, F)),
            ("| p | p := [3] newProcess. p instVarAt: 2 put: Object. D show: p q87", lines(F)),
            # What is a list and a process still works.
            ("| m | m := Mutex new. D show: m q186. D show: m q186. D show: m q187. D show: m q185 == m", lines("false", "true", "true", "true")),
        ])


class NamedPrimitiveArguments(DamagedStateTest):
    def test_named_primitives_called_with_too_few_arguments_fail(self):
        self.check([
            ("D show: (3 showHostWindowRect: 4). D show: (3 jpegWrite: 4). D show: (3 resolverGetAddressInfo: 4)."
             " D show: (3 sendUDP: 4). D show: (3 tessaryMap: 4). D show: (3 gsmEncode: 4)", lines(*[F] * 5, B)),
            ("D show: Object drawLoop. D show: Object anyBit. D show: (Object montgomery: Object)", lines(F, F, B)),
            # The primitive that runs a named primitive for another method reads three
            # arguments, and called with none reads below the frame.
            ("D show: (Array new: 3) q218", lines(B)),
            # Numbered primitives that read their arguments below the receiver, or pop them,
            # called with none: sent often enough to run from machine code too.
            (". ".join("D show: ((1 to: 200) inject: nil into: [:r :i | (ByteArray new: 4) q%d])" % n
                       for n in (72, 76, 115, 127, 128, 136, 149, 160, 195, 196, 232, 242, 249)), lines(*[B] * 13)),
            # One argument too many is refused as well.
            ("D show: (3 gsmDecode: 1 with: 2 with: 3 with: 4 with: 5 with: 6 with: 7)", lines(B)),
            # A primitive standing for two others takes only their two counts.
            ("D show: (3 listenEither: 4)", lines(F)),
        ])

    def test_a_primitive_whose_row_declares_its_arguments_fails_other_counts_before_it_runs(self):
        # One probe a module; each is sent often enough to run from machine code in that mode.
        probes = ["bigDivide", "fileRead", "compareString", "floatAtPut", "composeMatrix", "socketSend",
                  "colorConvert", "klattSynthesize", "tessaryDiffuse", "dupTo"]
        self.check([(". ".join("D show: ((1 to: 200) inject: nil into: [:r :i | 3 %s: 4])" % p for p in probes),
                     lines(*[B] * len(probes)))])


class SpecialObjectStores(DamagedStateTest):
    def test_special_objects_replaced_at_run_time_stop_the_vm_with_a_message(self):
        put = "System specialObjectsArray at: %d put: %s. D show: D work"
        self.check([
            (put % (24, "3"), fatal("special object 23 is not an Array of 32 selector pairs")),
            (put % (24, "(Array new: 64)"), fatal("special object 23 is not an Array of 32 selector pairs")),
            (put % (25, "Object new"), fatal("special object 24 is not an Array of 256 characters")),
            (put % (29, "3"), fatal("special object 28 is not an Array of compact classes")),
            (put % (29, "(Array new: 2)"), fatal("special object 28 is not an Array of compact classes")),
            (put % (37, "3"), fatal("class BlockClosure is not of the format the VM needs")),
            (put % (8, "3"), fatal("class Array is not of the format the VM needs")),
            ("System specialObjectsArray at: 19 put: Object. (Delay forMilliseconds: 10) wait",
             fatal("class Semaphore is not of the format the VM needs")),
        ])

    def test_the_tables_read_by_index_are_never_read_when_replaced_or_changed(self):
        table = "System specialObjectsArray at: 29"
        compact = fatal("special object 28 is not an Array of compact classes")
        self.check([
            # The table, or one of its classes (a context's, a String's), replaced: the sends
            # and size reads that follow read the classes the VM last found sound until a
            # check (here a collection) stops the VM.
            ("%s put: 3. D show: #(1 2) yourself. D show: thisContext basicSize. Object q130" % table, compact),
            ("(%s) at: 14 put: 3. D show: thisContext basicSize. D show: #(1 2) yourself. Object q130" % table, compact),
            ("(%s) at: 11 put: Object new. D show: 'abc' yourself size. Object q130" % table, compact),
            # A class stored into the table where it is already: nothing changes.
            ("(%s) at: 9 put: Point. D show: (3 @ 4) class. Object q130. D show: (3 @ 4) x" % table,
             lines("Point", "3")),
            # A character table replaced by another sound one is read, from its next check on
            # (here a collection), by machine code compiled before the replacement as well.
            ("| t | D show: (D secondOf: 'a~c' times: 500) == $~. t := (System specialObjectsArray at: 25) copy."
             " t at: 127 put: #x. System specialObjectsArray at: 25 put: t. Object q130."
             " D show: (D secondOf: 'a~c' times: 500) == #x", lines("true", "true")),
        ])

    def test_the_special_objects_array_is_exchanged_only_with_one_that_can_stand_for_it(self):
        exchange = "D show: ((Array with: System specialObjectsArray) %s (Array with: %s)) class. D show: D work"
        work = "%d" % 0  # placeholder, replaced below by the answer of D work
        cases = []
        for primitive in ("q128:", "q72:"):
            for other in ("(Array new: 60)", "(Array new: 10)",
                          "((Array new: 60) at: 1 put: nil; at: 2 put: false; at: 3 put: true; yourself)"):
                cases.append((exchange % (primitive, other), lines("Symbol", work)))
            cases.append((exchange % (primitive, "System specialObjectsArray copy"), lines("Array", work)))
        answer = self.work_answer()
        self.check([(s, (status, kind, [answer if x == work else x for x in expected]))
                    for s, (status, kind, expected) in cases])

    def work_answer(self):
        """What D work answers in an image left alone."""
        source = os.path.join(self.dir, "plain.st")
        with open(source, "w") as f:
            f.write("Object subclass: #Main\n\tinstanceVariableNames: ''\n\tclassVariableNames: ''\n"
                    "\tpackage: 'Tests'!\n\n!Main class methodsFor: 'running'!\nrun\n\tD show: D work.\n\t^0\n! !\n")
        image = os.path.join(self.dir, "plain.image")
        self.build(image, source)
        p = subprocess.run([TOLVAN, "-headless", image], capture_output=True, timeout=TIMEOUT)
        return p.stdout.decode("latin-1").splitlines()[0]


class FarOutSettings(DamagedStateTest):
    def test_a_huge_line_count_and_heartbeat_period_end_at_once(self):
        self.check([
            # A line of 2^30 steps on a 10x10 Form: only its visible part is stepped, with the
            # pixels of the short line that covers the same cells.
            ("D show: (D drawLoopX: 16r3FFFFFFF Y: 5) = (D drawLoopX: 20 Y: 0)", lines("true")),
            # A low-space threshold the heap cannot keep is signalled and disarmed at the next
            # allocation, which then succeeds, and a negative one is refused: every allocation
            # after either failed, the image's report of it too.
            ("D show: (Object new q125: 16r3FFFFFFF) class. D show: (Array new: 1000) size. D show: (3 @ 4) copy x."
             " D show: (Object q125: -16r40000000). D show: (Array new: 1000) size", lines("Object", "1000", "3", F, "1000")),
            # The idle sleep still wakes at the timer's wake-up time.
            ("System vmParameterAt: 26 put: 16r3FFFFFFF. (Delay forMilliseconds: 50) wait. D show: 7", lines("7")),
        ])


if __name__ == "__main__":
    unittest.main()
