"""The open panel that the image search shows when no image was found: it lists the working
directory's folders and files of type "image", is driven with keys and the mouse, and ends the run
with status 142 when it is cancelled, closed, or confirms a file that cannot be read."""

import os
import shutil
import subprocess
import sys
import unittest

from desktopsupport import Desktop, TOLVAN, XPROBE, IMAGE_BUILDER

TITLE = "TolvanSelectImagePanePrompt"
NOT_CONFIRMED = 142
# The panel is 480 x 360 with its buttons in the bottom right corner, 80 x 24, 8 apart.
CANCEL, OPEN = (344, 340), (432, 340)


class OpenPanel(Desktop):
    def setUp(self):
        super().setUp()
        # A VM with no image beside it, started in a folder of images and other files.
        os.mkdir(os.path.join(self.dir, "bin"))
        self.vm = os.path.join(self.dir, "bin", "tolvan")
        shutil.copy(TOLVAN, self.vm)
        self.work = os.path.join(self.dir, "work")
        os.makedirs(os.path.join(self.work, "sub"))
        os.makedirs(os.path.join(self.work, ".hidden"))
        for path, status in (("first.image", 41), ("sub/second.image", 42)):
            subprocess.run([sys.executable, IMAGE_BUILDER, "build", "--eval", str(status), "-o",
                            os.path.join(self.work, path)], check=True, timeout=120)
        for name in ("notes.txt", "other.img"):
            shutil.copy(os.path.join(self.work, "first.image"), os.path.join(self.work, name))

    def panel(self):
        environment = {k: v for k, v in os.environ.items() if not k.startswith("TOLVAN_")}
        environment["DISPLAY"] = self.x.display
        p = subprocess.Popen([self.vm], cwd=self.work, env=environment, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: p.poll() is None and (p.kill(), p.wait()))
        window = self.run_x("xdotool", "search", "--sync", "--onlyvisible", "--name", TITLE).split()[0]
        self.run_x("xdotool", "windowfocus", "--sync", window)
        return p, window

    def ended(self, p):
        out, err = p.communicate(timeout=60)
        return p.returncode, err

    def test_keys_and_buttons_choose_or_cancel(self):
        cases = [
            # (what is done in the panel, the status: 41 and 42 are the two images' own)
            ("a letter selects the file", [("key", "f", "Return")], 41),
            # The selection starts on the first folder; files of other types are not listed, so
            # their letters select nothing.
            ("into the folder and its file", [("key", "n", "o", "Return", "Return")], 42),
            ("back out of the folder", [("key", "Return", "BackSpace", "End", "Return")], 41),
            ("the parent entry", [("key", "Return", "Home", "Return", "End", "Return")], 41),
            ("the Open button", [("key", "End"), ("click",) + OPEN], 41),
            ("the Cancel button", [("click",) + CANCEL], NOT_CONFIRMED),
            ("Escape", [("key", "f", "Escape")], NOT_CONFIRMED),
            ("closing the window", [("close",)], NOT_CONFIRMED),
        ]
        for label, actions, expected in cases:
            with self.subTest(label):
                p, window = self.panel()
                self.assertEqual(self.run_x("xdotool", "getwindowname", window).strip(), TITLE)
                for action in actions:
                    if action[0] == "key":
                        self.run_x("xdotool", "key", "--delay", "30", *action[1:])
                    elif action[0] == "click":
                        self.run_x("xdotool", "mousemove", "--window", window, str(action[1]), str(action[2]),
                                   "click", "1")
                    else:
                        self.run_x(XPROBE, "close", window)
                status, err = self.ended(p)
                self.assertEqual(status, expected, err)
                if expected == NOT_CONFIRMED:
                    self.assertIn("no image was chosen", err)
                    self.assertNotIn("looked for", err)

    def test_a_confirmed_file_that_cannot_be_read_ends_the_run(self):
        p, window = self.panel()
        self.run_x("xdotool", "key", "f")
        os.remove(os.path.join(self.work, "first.image"))
        self.run_x("xdotool", "key", "Return")
        status, err = self.ended(p)
        self.assertEqual(status, NOT_CONFIRMED, err)
        self.assertIn("cannot be read: %s" % os.path.join(self.work, "first.image"), err)


if __name__ == "__main__":
    group = sys.argv.pop(1) if len(sys.argv) > 1 else None
    unittest.main(defaultTest=group)
