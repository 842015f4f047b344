"""The include paths of the build's targets refuse what a layer may not use: a file compiled with
a plugin's paths cannot include a header of the VM's own folders or of the host's, one compiled
with the host's paths cannot include a header of the interpreter or the other subsystems, while
the shared headers each may use compile with the same paths. No plugin or host file reaches past
its paths with a relative include.

Usage: test_includes.py COMPILER SOURCE_DIR PLUGIN_INCLUDES HOST_INCLUDES (the include folders
of a plugin's and of the host's target, joined with ':')."""
import os
import re
import subprocess
import sys
import tempfile
import unittest

COMPILER, SOURCE_DIR, PLUGIN_PATHS, HOST_PATHS = sys.argv[1:5]

# (target, header, whether it compiles)
CASES = [
    ("plugin", "moduleframe.h", True),
    ("plugin", "trailercode.h", True),
    ("plugin", "sounddriver.h", True),
    ("plugin", "interpreter/registers.h", False),
    ("plugin", "memory/allocation.h", False),
    ("plugin", "plugininterface/moduleloader.h", False),
    ("plugin", "mac/tolvanapplication.h", False),
    ("plugin", "x11/hostwindow.h", False),
    # A shared header that itself includes a subsystem's header is refused along with it.
    ("plugin", "collector.h", False),
    ("host", "interpreterproxy.h", True),
    ("host", "x11/hostwindow.h", True),
    ("host", "interpreter/registers.h", False),
    ("host", "interpreter/interrupts.h", False),
    ("host", "jit/jitcompiler.h", False),
    ("host", "memory/rememberedset.h", False),
]


def compile_probe(paths, header):
    with tempfile.TemporaryDirectory() as folder:
        probe = os.path.join(folder, "probe.cpp")
        with open(probe, "w") as f:
            f.write('#include "%s"\n' % header)
        flags = ["-I" + p for p in paths.split(":") if p]
        return subprocess.run([COMPILER, "-m32", "-std=c++20", "-fsyntax-only", *flags, probe],
                              capture_output=True, text=True, cwd=folder)


class Includes(unittest.TestCase):
    def test_each_target_compiles_only_the_headers_it_may_use(self):
        paths = {"plugin": PLUGIN_PATHS, "host": HOST_PATHS}
        for target, header, allowed in CASES:
            with self.subTest(target=target, header=header):
                run = compile_probe(paths[target], header)
                if allowed:
                    self.assertEqual(run.returncode, 0, run.stderr)
                else:
                    # The header is there to be refused: it was not renamed or moved away.
                    self.assertTrue(any(os.path.exists(os.path.join(SOURCE_DIR, top, header))
                                        for top in ("vm", "vm/include", "platform")), header)
                    self.assertNotEqual(run.returncode, 0, "%s compiled for the %s" % (header, target))
                    # Refused for a header it cannot find, not for another fault of the probe.
                    self.assertRegex(run.stderr, r"fatal error: [\w/]+\.h: No such file or directory")

    def test_no_plugin_or_host_file_includes_by_a_relative_path(self):
        relative = re.compile(r'^\s*#\s*include\s*"[^"]*\.\./', re.M)
        found = []
        for top in ("plugins", "platform"):
            for folder, _, files in os.walk(os.path.join(SOURCE_DIR, top)):
                for name in files:
                    if name.endswith((".cpp", ".h")):
                        path = os.path.join(folder, name)
                        with open(path, encoding="latin-1") as f:
                            if relative.search(f.read()):
                                found.append(os.path.relpath(path, SOURCE_DIR))
        self.assertEqual(found, [])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
