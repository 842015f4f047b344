"""tools/tolvan-dev run on a fresh build folder: it builds the VM alone (no test or benchmark
program), runs the demo image to its end, and a second run rebuilds nothing."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = os.environ.get("TOLVAN_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
DEV = os.path.join(SOURCE_DIR, "tools", "tolvan-dev")


class Run(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tolvan-dev-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.build = os.path.join(self.dir, "build")

    def run_dev(self):
        environment = {k: v for k, v in os.environ.items() if not k.startswith("TOLVAN_")}
        environment.update(BUILD_DIR=self.build, JOBS="4", TOLVAN_IMAGE_CACHE=os.path.join(self.dir, "cache"))
        p = subprocess.run([DEV, "run"], env=environment, stdin=subprocess.DEVNULL, capture_output=True,
                           text=True, timeout=600)
        self.assertEqual(p.returncode, 0, p.stdout[-3000:] + p.stderr[-3000:])
        return p.stdout

    def test_builds_only_the_vm_and_runs_the_demo(self):
        out = self.run_dev()
        self.assertIn("demo checks passed.", out)
        programs = sorted(name for name in os.listdir(self.build)
                          if os.path.isfile(os.path.join(self.build, name))
                          and os.access(os.path.join(self.build, name), os.X_OK))
        self.assertEqual(programs, ["tolvan"])
        vm = os.path.join(self.build, "tolvan")
        built = os.stat(vm).st_mtime_ns
        self.assertIn("demo checks passed.", self.run_dev())
        self.assertEqual(os.stat(vm).st_mtime_ns, built, "the second run rebuilt the VM")


if __name__ == "__main__":
    unittest.main()
