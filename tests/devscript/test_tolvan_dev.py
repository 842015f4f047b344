"""tools/tolvan-dev run on a fresh build folder: it builds the VM alone (no test or benchmark
program), runs the demo image to its end, and a second run rebuilds nothing; with a display the
second run shows the demo in a window, which ends it when it is closed."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = os.environ.get("TOLVAN_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
DEV = os.path.join(SOURCE_DIR, "tools", "tolvan-dev")
XPROBE = os.environ.get("TOLVAN_XPROBE", "xprobe")
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "desktop"))
from desktopsupport import Xvfb  # noqa: E402


class Run(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tolvan-dev-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.build = os.path.join(self.dir, "build")

    def environment(self, display=None):
        environment = {k: v for k, v in os.environ.items() if not k.startswith("TOLVAN_") and k != "DISPLAY"}
        environment.update(BUILD_DIR=self.build, JOBS="4", TOLVAN_IMAGE_CACHE=os.path.join(self.dir, "cache"))
        if display:
            environment["DISPLAY"] = display
        return environment

    def run_dev(self):
        p = subprocess.run([DEV, "run"], env=self.environment(), stdin=subprocess.DEVNULL, capture_output=True,
                           text=True, timeout=600)
        self.assertEqual(p.returncode, 0, p.stdout[-3000:] + p.stderr[-3000:])
        return p.stdout

    def run_dev_in_window(self):
        with Xvfb() as x:
            p = subprocess.Popen([DEV, "run"], env=self.environment(x.display), stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            try:
                tools = dict(os.environ, DISPLAY=x.display)
                window = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--class", "tolvan"],
                                        env=tools, capture_output=True, text=True, timeout=120).stdout.split()[0]
                subprocess.run([XPROBE, "close", window], env=tools, check=True, timeout=30)
                out, err = p.communicate(timeout=60)
            finally:
                if p.poll() is None:
                    p.kill()
                    p.wait()
        self.assertEqual(p.returncode, 0, out[-3000:] + err[-3000:])
        return out

    def test_builds_only_the_vm_and_runs_the_demo(self):
        out = self.run_dev()
        self.assertIn("demo checks passed.", out)
        programs = sorted(name for name in os.listdir(self.build)
                          if os.path.isfile(os.path.join(self.build, name))
                          and os.access(os.path.join(self.build, name), os.X_OK))
        self.assertEqual(programs, ["tolvan"])
        vm = os.path.join(self.build, "tolvan")
        built = os.stat(vm).st_mtime_ns
        out = self.run_dev_in_window()
        self.assertIn("demo checks passed.", out)
        self.assertIn("Close the window to end the demo.", out)
        self.assertEqual(os.stat(vm).st_mtime_ns, built, "the second run rebuilt the VM")


if __name__ == "__main__":
    unittest.main()
