"""What a program or a damaged image can still try against the VM: each case must fail its
primitive, have the image refused with a message, or stop with the VM's own fatal message;
never a death by signal (a caught segmentation fault is reported as one, too) nor a hang."""

import os
import signal
import struct
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools"))
from imagetest import ImageTest, TOLVAN  # noqa: E402
from imagebuilder import reader  # noqa: E402

F = "#generic failure"  # the answer of a probe whose primitive failed with code 1
SUPPORT = os.path.join(os.path.dirname(__file__), "support.st")


class HardeningTest(ImageTest):
    SUPPORT = SUPPORT

    def run_image(self, image, timeout=30):
        p = subprocess.run([TOLVAN, "-headless", image], stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=timeout)
        return p.returncode, p.stdout.decode("latin-1"), p.stderr.decode("latin-1")

    def run_program(self, statements, timeout=30):
        """Runs the statements as Main run and answers (status, stdout, stderr)."""
        return self.run_image(self.build_program(statements), timeout)

    def expect_lines(self, cases):
        """cases: (statements, expected lines). Each runs in an image of its own."""
        for statements, expected in cases:
            with self.subTest(statements=statements):
                status, out, err = self.run_program(statements)
                self.assertEqual((status, out.splitlines()[:-1]), (0, expected),
                                 "stdout: %s\nstderr: %s" % (out[-3000:], err[-2000:]))

    def expect_fatal(self, cases):
        """cases: (statements, the VM's fatal message on standard error)."""
        for statements, message in cases:
            with self.subTest(statements=statements):
                status, out, err = self.run_program(statements)
                self.assertEqual((status, err.strip()), (-signal.SIGABRT, message), out[-3000:])


class Instantiation(HardeningTest):
    def test_classes_whose_instances_new_cannot_make(self):
        self.expect_lines([
            ("T show: (CompiledMethod p71: 20). T show: (CompiledMethod p70)",
             [F, F]),
            ("T show: SmallInteger p70. T show: (SmallInteger p71: 0)", [F, F]),
            ("T show: (Float p71: 1). T show: Float p70. T show: (Float p71: 3). T show: ((Float p71: 2) + 1.0)",
             [F, F, F, "1.0"]),
            # The new-method primitive still makes methods, with their header.
            ("T show: (CompiledMethod p79: 3 header: 512) numLiterals",
             ["1"]),
        ])



class SpecialClasses(HardeningTest):
    def test_a_special_class_of_the_wrong_shape_fails_what_would_write_into_it(self):
        self.expect_lines([
            # A plugin's ByteArray (the stdio handles), the VM's own String and Point.
            ("T show: (T with: 27 as: Object do: [FileStream primStdioHandles])", ["nil"]),
            ("T show: (T with: 7 as: Object do: [3 p142])", ["#insufficient object memory"]),
            ("T show: (T with: 7 as: Symbol do: [3 p142]) class", ["Symbol"]),
            ("T show: (T with: 13 as: Object do: [3 p18: 4])", [F]),
            ("T show: (T with: 13 as: Object do: [3 @ 4]) y", ["4"]),
        ])
        self.expect_fatal([
            ("System specialObjectsArray at: 16 put: Object. 3 foo",
             "class Message is not of the format the VM needs"),
            # Not a class, though its third slot is a SmallInteger (0: an instance of no words).
            ("System specialObjectsArray at: 16 put: ((Array new: 4) at: 3 put: 0; yourself). 3 foo",
             "class Message is not of the format the VM needs"),
        ])


class Lookup(HardeningTest):
    def test_a_cycle_of_superclasses_is_not_found_rather_than_walked_forever(self):
        self.expect_fatal([
            ("| r | r := Ring1 new. Ring1 instVarAt: 1 put: Ring2. Ring2 instVarAt: 1 put: Ring1. r foo",
             "Recursive not understood error encountered"),
        ])


class Scheduler(HardeningTest):
    def test_semaphores_processes_and_a_scheduler_of_the_wrong_shape_fail_the_primitives(self):
        self.expect_lines([
            ("| s | s := Semaphore new. s instVarAt: 1 put: 3. T show: s p85. T show: s p86", [F, F]),
            ("| s | s := Semaphore new. s instVarAt: 1 put: 3 @ 4. s instVarAt: 2 put: 3 @ 4. T show: s p85", [F]),
            ("| m | m := Mutex new. m instVarAt: 1 put: 3. T show: m p185", [F]),
            ("T show: (3 @ 4) p88. T show: (3 @ 4) p87. T show: 3 p88", [F, F, F]),
            ("| saved r | saved := Processor instVarAt: 1. Processor instVarAt: 1 put: 3."
             " r := Processor p167. Processor instVarAt: 1 put: saved. T show: r", [F]),
            ("| saved r | saved := Processor instVarAt: 2. Processor instVarAt: 2 put: 3."
             " r := Semaphore new p86. Processor instVarAt: 2 put: saved. T show: r", [F]),
        ])


class Contexts(HardeningTest):
    def test_stores_that_would_stop_the_vm_when_the_context_runs_are_refused(self):
        bad = "#bad argument"
        self.expect_lines([
            ("| c | c := T aContext. T show: (c p74: 2 put: 100000). T show: (c p74: 2 put: 0)."
             " T show: (c p74: 4 put: 3). T show: (c p74: 4 put: Object new)", [bad] * 4),
            # What a debugger stores still goes in: a pc of the method, a stack pointer, nil as
            # the pc, a method holding the pc.
            ("| c | c := T aContext. T show: (c p74: 2 put: (c instVarAt: 2)) = (c instVarAt: 2)."
             " T show: (c p74: 3 put: 0). T show: (c p74: 2 put: nil). T show: (c p74: 4 put: c method) == c method",
             ["true", "0", "nil", "true"]),
        ])


class StackDepth(HardeningTest):
    def test_a_method_whose_bytes_pop_past_its_frame_stops_the_vm(self):
        # victim: x is push x, push 1, +, return top. Its first byte becomes a pop (135, then +
        # would read the frame), a two-argument send (244) or a comparison (178), each of which
        # finds only the receiver on the stack.
        self.expect_fatal([
            ("| m | m := T class compiledMethodAt: #victim:. m at: (m numLiterals + 1) * 4 + 1 put: %d."
             " T show: (T victim: 3)" % byte, "operand stack underflow")
            for byte in (135, 244, 178)
        ])


def poke(data, image, addr, word):
    """data (a bytearray of the image file) with the heap word at addr set to word."""
    at = image.offset + image.header_size + addr - image.base
    struct.pack_into(image.e + "I", data, at, word)


class DamagedImages(HardeningTest):
    def test_special_objects_the_vm_cannot_use_are_named_when_the_image_is_refused(self):
        path = self.build_program("T show: 3")
        with open(path, "rb") as f:
            original = f.read()
        im = reader.Image(original)
        specials = im.obj(im.special_objects_oop)
        slot = lambda oop, k: oop + 4 + 4 * k  # noqa: E731
        method_format = im.obj(im.find_class("CompiledMethod")).slots[2]
        scheduler = im.obj(im.special(3)).slots[1]
        cases = [
            # (what, heap address, new word, the message)
            ("Array with a method format", slot(im.special(7), 2), method_format,
             "Bad image file: special object 7 (Array) is not a class of the format the VM needs"),
            ("Point replaced by Object", slot(specials.addr, 12), im.find_class("Object"),
             "Bad image file: special object 12 (Point) is not a class of the format the VM needs"),
            ("ByteArray replaced by Object", slot(specials.addr, 26), im.find_class("Object"),
             "Bad image file: special object 26 (ByteArray) is not a class of the format the VM needs"),
            ("scheduler association a SmallInteger", slot(specials.addr, 3), 7,
             "Bad image file: special object 3 is not an association"),
            ("active process nil", slot(scheduler, 1), im.nil,
             "Bad image file: special object 3 is not a scheduler whose active process has a context"),
            ("special selectors nil", slot(specials.addr, 23), im.nil,
             "Bad image file: special object 23 is not an Array of 32 selector pairs"),
            ("an argument count not a SmallInteger", slot(im.special(23), 1), im.nil,
             "Bad image file: special object 23 is not an Array of selectors and argument counts"),
            ("character table an Array of SmallIntegers", slot(specials.addr, 24), im.special(23),
             "Bad image file: special object 24 is not an Array of 256 characters"),
            ("SmallInteger class a SmallInteger", slot(specials.addr, 5), 1,
             "Bad image file: special object 5 is not a class"),
        ]
        for what, addr, word, message in cases:
            with self.subTest(what):
                data = bytearray(original)
                poke(data, im, addr, word)
                with open(path, "wb") as f:
                    f.write(data)
                status, out, err = self.run_image(path)
                self.assertEqual((status, err.strip()), (1, message), out[-2000:])


if __name__ == "__main__":
    unittest.main()
