"""Running Smalltalk statements in an image built by tools/tolvan-image on the built tolvan, for
the Python-driven module tests: each statement becomes a method of its own (so it may declare
temporaries and be as large as a method may be), and the printed lines come back for checking."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

TOLVAN = os.environ.get("TOLVAN_EXECUTABLE", "tolvan")
SOURCE_DIR = os.environ.get("TOLVAN_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
IMAGE_BUILDER = os.path.join(SOURCE_DIR, "tools", "tolvan-image")


def st_array(values):
    """A Smalltalk literal array of integers."""
    return "#(%s)" % " ".join(str(v) for v in values)


def st_string(data):
    """A Smalltalk expression for a String of the given bytes."""
    if all(32 <= b < 127 and b != 33 for b in data):  # "!" would end the chunk
        return "'" + data.decode("ascii").replace("'", "''") + "'"
    return "(T bytes: #(%s))" % " ".join(str(b) for b in data)


class ImageTest(unittest.TestCase):
    SUPPORT = None  # the test group's Smalltalk helpers

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tolvan-test-")
        os.chmod(self.dir, 0o755)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def build(self, image, *sources):
        subprocess.run([sys.executable, IMAGE_BUILDER, "build", "-o", image, self.SUPPORT, *sources], check=True)

    def build_program(self, statements):
        """Builds an image whose Main run executes the statements and answers 0; answers its path."""
        source = os.path.join(self.dir, "main.st")
        with open(source, "w") as f:
            f.write("Object subclass: #Main\n\tinstanceVariableNames: ''\n\tclassVariableNames: ''\n"
                    "\tpackage: 'Tests'!\n\n!Main class methodsFor: 'running'!\nrun\n\t%s.\n\t^0\n! !\n"
                    % statements)
        image = os.path.join(self.dir, "test.image")
        self.build(image, source)
        return image

    def run_statements(self, statements, timeout=60, env=None):
        """Builds an image running the statements in order (each prints its lines) and answers
        (lines, stderr)."""
        source = os.path.join(self.dir, "main.st")
        with open(source, "w") as f:
            f.write("Object subclass: #Main\n\tinstanceVariableNames: ''\n\tclassVariableNames: ''\n"
                    "\tpackage: 'Tests'!\n\n!Main class methodsFor: 'running'!\n")
            for k, statement in enumerate(statements):
                f.write("case%d\n\t%s\n!\n" % (k, statement))
            f.write("run\n" + "".join("\tself case%d.\n" % k for k in range(len(statements))) + "\t^0\n! !\n")
        image = os.path.join(self.dir, "test.image")
        self.build(image, source)
        environment = dict(os.environ)
        environment.update(env or {})
        p = subprocess.run([TOLVAN, "-headless", image], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           timeout=timeout, env=environment)
        out = p.stdout.decode("latin-1").splitlines()
        self.assertEqual(p.returncode, 0, "status %d\nstdout: %s\nstderr: %s" % (
            p.returncode, out[-20:], p.stderr.decode("latin-1")))
        self.assertEqual(out[-1], "0")
        return out[:-1], p.stderr.decode("latin-1")
