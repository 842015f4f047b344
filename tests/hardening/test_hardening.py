"""What a program or a damaged image can still try against the VM: each case must fail its
primitive, have the image refused with a message, or stop with the VM's own fatal message;
never a death by signal (a caught segmentation fault is reported as one, too) nor a hang."""

import os
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "common"))
from imagetest import ImageTest, TOLVAN  # noqa: E402

F = "#generic failure"  # the answer of a probe whose primitive failed with code 1
SUPPORT = os.path.join(os.path.dirname(__file__), "support.st")


class HardeningTest(ImageTest):
    SUPPORT = SUPPORT

    def run_program(self, statements, timeout=30):
        """Builds an image whose Main run executes the statements and answers the finished
        process (stdout and stderr decoded)."""
        source = os.path.join(self.dir, "main.st")
        with open(source, "w") as f:
            f.write("Object subclass: #Main\n\tinstanceVariableNames: ''\n\tclassVariableNames: ''\n"
                    "\tpackage: 'Tests'!\n\n!Main class methodsFor: 'running'!\nrun\n\t%s.\n\t^0\n! !\n"
                    % statements)
        image = os.path.join(self.dir, "test.image")
        self.build(image, source)
        p = subprocess.run([TOLVAN, "-headless", image], stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=timeout)
        return p.returncode, p.stdout.decode("latin-1"), p.stderr.decode("latin-1")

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


if __name__ == "__main__":
    unittest.main()
