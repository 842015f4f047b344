"""Runs Smalltalk statements in an image built from the kernel plus support.st and answers the
lines they print. Shared by the codec tests."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

TOLVAN = os.environ.get("TOLVAN_EXECUTABLE", "tolvan")
SOURCE_DIR = os.environ.get("TOLVAN_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
IMAGE_BUILDER = os.path.join(SOURCE_DIR, "tools", "tolvan-image")
SUPPORT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "support.st")


def st_string(text):
    return "'" + text.replace("'", "''") + "'"


class VMTest(unittest.TestCase):
    timeout = 120

    def setUp(self):
        self.dir = os.path.realpath(tempfile.mkdtemp(prefix="tolvan-codecs-"))
        os.chmod(self.dir, 0o777)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def lines(self, statements, extra_sources=()):
        """Builds an image whose entry runs statements, then answers the printed lines."""
        image = self.path("test.image")
        source = self.path("statements.st")
        with open(source, "w") as f:
            f.write('!T class methodsFor: \'test\'!\nrunTest\n' + statements + '\n! !\n')
        subprocess.run([sys.executable, IMAGE_BUILDER, "build", SUPPORT, *extra_sources, source,
                        "--eval", "T runTest. 0", "-o", image], check=True)
        p = subprocess.run([TOLVAN, "-headless", image], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           timeout=self.timeout)
        out = p.stdout.decode("latin-1").splitlines()
        if p.returncode != 0 or not out or out[-1] != "0":
            self.fail("status %d\nstdout tail: %s\nstderr: %s" % (p.returncode, out[-5:], p.stderr.decode("latin-1")))
        return out[:-1]


def primitive_methods(path, category_header, module, methods):
    """Writes a chunk file of methods that call a module's primitives directly and answer #failed
    when the primitive fails: methods maps each selector pattern to its primitive's name."""
    with open(path, "w") as f:
        f.write(category_header + "\n")
        for pattern, name in methods.items():
            f.write("%s\n\t<primitive: '%s' module: '%s'>\n\t^#failed\n!\n" % (pattern, name, module))
        f.write("! !\n")
    return path
