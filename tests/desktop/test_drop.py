"""Files dropped onto the window through XDND: a source written for the tests (xdndsource.py)
drags files over the VM's window; the image gets the drag records, fetches the dropped files by
index and reads them through read-only records; dropped image files start a second VM."""

import os
import shutil
import subprocess
import sys
import time
import unittest

from desktopsupport import XPROBE, Desktop, build

PROGRAM = os.path.join(os.path.dirname(os.path.abspath(__file__)), "drop.st")
SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "xdndsource.py")
# The source runs on the system's Python, which has Debian's python3-xlib.
SOURCE_PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable


class Drop(Desktop):
    program = PROGRAM

    def setUp(self):
        super().setUp()
        self.files = []
        for name, text in [("one.txt", "first"), ("two words.txt", "second")]:
            path = os.path.join(self.dir, name)
            with open(path, "w") as f:
                f.write(text)
            self.files.append(path)
        # An image file by its extension in any letter case; it must be readable to count. Its
        # name would run a command if a shell ever saw it.
        self.image = os.path.join(self.dir, "Second; touch ran #.IMAGE")
        shutil.copy(build(PROGRAM, self.dir, "second"), self.image)

    def drag(self, mode, *paths, x=30, y=40):
        environment = dict(os.environ, DISPLAY=self.x.display)
        p = subprocess.run([SOURCE_PYTHON, SOURCE, self.window_id, mode, str(x), str(y)] + list(paths),
                           env=environment, capture_output=True, text=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr)
        return p.stdout.split("\n")[:-1]

    def start_drop(self):
        vm = self.start("drop")
        self.window_id = self.window()
        return vm

    def lines(self, vm, count):
        return [vm.line() for _ in range(count)]

    def close_vm(self, vm):
        self.run_x(XPROBE, "close", self.window_id)
        status, err = vm.finish()
        self.assertEqual(status, 0, err)

    def records(self, vm, expected, second_vm=False):
        """The VM's next lines, which must be the expected ones, with the second VM's lines (its
        own and its answer, 0) somewhere among them when one was started."""
        second = ["second VM", "0"] if second_vm else []
        got = []
        while len(got) < len(expected) + len(second):
            got.append(vm.line())
        for line in second:
            self.assertIn(line, got)
            got.remove(line)
        self.assertEqual(got, expected)

    def dropped(self, *reports):
        lines = []
        for i, (path, text) in enumerate(reports, 1):
            lines += ["file %d %s" % (i, path), "at 0 %s write nil" % text]
        return lines + ["file %d nil" % (len(reports) + 1)]

    def test_drop_files_and_an_image(self):
        vm = self.start_drop()
        # Nothing dropped yet; no index fails.
        self.assertEqual(vm.line(), "before nil #failed")
        one, two = self.files
        # The image file starts a second VM and is left out of the count and the items.
        self.assertEqual(self.drag("drop", one, self.image, two), ["status 1 copy", "status 1 copy", "finished 1"])
        self.records(vm, ["drag 1 30 40 0 2 1", "drag 2 35 45 0 2 1", "drag 4 35 45 0 2 1"]
                     + self.dropped((one, "first"), (two, "second")), second_vm=True)
        # Image files only: accepted, no records, a second VM.
        self.assertEqual(self.drag("drop", self.image), ["status 1 copy", "status 1 copy", "finished 1"])
        self.records(vm, [], second_vm=True)
        # The VM and so any shell it ran would be in this test's working directory.
        self.assertFalse(os.path.exists("ran"))
        self.close_vm(vm)

    def test_leave_and_a_source_that_goes_away(self):
        vm = self.start_drop()
        self.assertEqual(vm.line(), "before nil #failed")
        one, two = self.files
        self.drag("drop", one)
        self.records(vm, ["drag 1 30 40 0 1 1", "drag 2 35 45 0 1 1", "drag 4 35 45 0 1 1"]
                     + self.dropped((one, "first")))
        # Leaving forgets the files of the last drop.
        self.assertEqual(self.drag("leave", two, x=50, y=60), ["status 1 copy"])
        self.records(vm, ["drag 1 50 60 0 1 1", "drag 3 50 60 0 1 1", "after leave nil"])
        # A source that ends in the middle of its drag leaves no drag in progress: the next one
        # is taken, after a leave for the one that was given up.
        self.assertEqual(self.drag("abandon", one, x=10, y=10), ["status 1 copy"])
        self.records(vm, ["drag 1 10 10 0 1 1"])
        self.assertEqual(self.drag("drop", two), ["status 1 copy", "status 1 copy", "finished 1"])
        self.records(vm, ["drag 3 10 10 0 1 1", "after leave nil", "drag 1 30 40 0 1 1", "drag 2 35 45 0 1 1",
                          "drag 4 35 45 0 1 1"] + self.dropped((two, "second")))
        self.close_vm(vm)


if __name__ == "__main__":
    group = sys.argv.pop(1) if len(sys.argv) > 1 else None
    unittest.main(defaultTest=group)
