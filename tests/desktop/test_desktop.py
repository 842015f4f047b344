"""The desktop, end to end under a real X server: each test starts its own Xvfb, runs a built
image (tests/desktop/desktop.st) in a window, sends input with xdotool and reads the window's
pixels, cursor, title and size back. The image tells the test what it did on standard output and
takes its next step when the test types a key."""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from desktopsupport import SCREEN, VM, XPROBE, Desktop as DesktopBase, build, color_map

PROGRAM = os.path.join(os.path.dirname(os.path.abspath(__file__)), "desktop.st")


class Desktop(DesktopBase):
    program = PROGRAM


def pattern(x, y):
    return ((x * 3 % 256) << 16) | ((y * 5 % 256) << 8) | ((x + y) % 256)


def pattern2(x, y):
    return ((y * 7 % 256) << 16) | ((x * 2 % 256) << 8) | 0x80


class Pixels(Desktop):
    """Primitive 127 shows the named rectangle of the display Form and nothing else, clipped to
    the Form; the window holds exactly the Form's pixels."""

    def expect(self, window, expected, what):
        # The window is drawn at the flush and again when it is first exposed: allow it a moment.
        deadline = time.time() + 5
        while True:
            got = self.pixels(window, 0, 0, 320, 200)
            if got == expected or time.time() > deadline:
                break
            time.sleep(0.1)
        for y in range(200):
            for x in range(320):
                if got[y][x] != expected[y][x]:
                    self.fail("%s: pixel (%d, %d) is %06x, expected %06x" % (what, x, y, got[y][x], expected[y][x]))

    def test_pattern_and_rectangles(self):
        vm = self.start("pixels")
        self.assertEqual(vm.line(), "shown 320 200")
        window = self.window()
        self.assertEqual(self.geometry(window), (320, 200))
        expected = [[pattern(x, y) for x in range(320)] for y in range(200)]
        self.expect(window, expected, "whole Form")
        self.key("n")
        self.assertEqual(vm.line(), "updated")
        for y in range(10, 40):
            for x in range(20, 60):
                expected[y][x] = pattern2(x, y)
        self.expect(window, expected, "rectangle (20, 10)-(60, 40)")
        self.key("n")
        self.assertEqual(vm.line(), "edges")
        for y in range(195, 200):
            for x in range(310, 320):
                expected[y][x] = pattern2(x, y)
        self.expect(window, expected, "rectangle past the edges")
        self.close(vm, window)


class ShallowPixels(Desktop):
    """Forms of 8 and 16 bits are shown through the OpenGL view's conversions: colour-map
    indices and 5-5-5 pixels become the window's 24-bit colours."""

    expect = Pixels.expect

    def test_depths_8_and_16(self):
        cmap = color_map()
        vm = self.start("shallow")
        window = self.window()
        expected = [[int.from_bytes(cmap[(x + 2 * y) % 256][:3], "big") for x in range(320)] for y in range(200)]
        self.expect(window, expected, "8-bit Form")
        self.key("n")
        self.assertEqual(vm.line(), "sixteen")
        expected = [[((x * 3 % 32) << 3) << 16 | ((y % 32) << 3) << 8 | ((x + y) % 32) << 3 for x in range(320)]
                    for y in range(200)]
        self.expect(window, expected, "16-bit Form")
        self.close(vm, window)


MODIFIER_KEYS = {"shift": 1, "ctrl": 2, "super": 4, "alt": 8}


class Input(Desktop):
    maxDiff = None
    """Mouse, wheel, keys and the close request arrive as the eight-word records the image
    reads (printed without their time stamp): type, then words 2 to 7."""

    def test_records(self):
        vm = self.start("input")
        window = self.window()
        x = lambda *args: self.run_x("xdotool", *args)
        x("mousemove", "--window", window, "10", "20")
        expected = ["1 10 20 0 0 0 1"]
        # Left: VM button 1 (bit 4); right: button 2 at the host, VM button 3 (bit 1); middle
        # with Alt (command): VM button 2 (bit 2) by the mouse mappings' command row.
        x("mousedown", "1", "mouseup", "1")
        expected += ["1 10 20 4 0 0 1", "1 10 20 0 0 0 1"]
        x("keydown", "shift", "mousedown", "3", "mouseup", "3", "keyup", "shift")
        expected += ["1 10 20 1 1 0 1", "1 10 20 0 1 0 1"]
        x("keydown", "alt", "mousedown", "2", "mouseup", "2", "keyup", "alt")
        expected += ["1 10 20 2 8 0 1", "1 10 20 0 8 0 1"]
        # A drag keeps the button's bit.
        x("mousedown", "1", "mousemove", "--window", window, "12", "22", "mouseup", "1")
        expected += ["1 10 20 4 0 0 1", "1 12 22 4 0 0 1", "1 12 22 0 0 0 1"]
        # Wheel steps: a mouse record, then an arrow key's down, character and up with control.
        x("click", "4", "click", "7")
        expected += ["1 12 22 0 0 0 1", "2 126 1 2 0 0 1", "2 30 0 2 30 0 1", "2 126 2 2 0 0 1",
                     "1 12 22 0 0 0 1", "2 124 1 2 0 0 1", "2 29 0 2 29 0 1", "2 124 2 2 0 0 1"]

        def typed(keycode, char, unicode, modifiers=0):
            return ["2 %d 1 %d 0 0 1" % (keycode, modifiers), "2 %d 0 %d %d 0 1" % (char, modifiers, unicode),
                    "2 %d 2 %d 0 0 1" % (keycode, modifiers)]

        self.key("a")
        expected += typed(0, 97, 97)
        self.key("shift+b")
        expected += typed(11, 66, 66, 1)
        self.key("super+x")
        expected += typed(7, 120, 120, 4)
        # xdotool lets a key combination's modifiers go before the key: its real release has none.
        expected[-4] = "2 11 2 0 0 0 1"
        expected[-1] = "2 7 2 0 0 0 1"
        # Command keys: the key up comes at once and again with the real release.
        for keys, keycode, char, unicode in [("alt+shift+c", 8, 67, 67), ("alt+a", 0, 97, 97),
                                             ("alt+Prior", 116, 0, 0x21DE), ("alt+Delete", 117, 0, 0x2326),
                                             ("alt+F1", 122, 0, 0), ("alt+Up", 126, 30, 30)]:
            modifiers = 8 + (1 if "shift" in keys else 0)
            self.key(keys)
            expected += typed(keycode, char, unicode, modifiers) + ["2 %d 2 0 0 0 1" % keycode]
        # Special keys: their commands' characters and key codes; the release has the key's own code.
        for keysym, char, keycode, release in [
                ("BackSpace", 8, 51, 51), ("Delete", 127, 51, 117), ("Return", 13, 36, 36),
                ("KP_Enter", 3, 76, 76), ("Tab", 9, 48, 48), ("Left", 28, 123, 123), ("Right", 29, 124, 124),
                ("Up", 30, 126, 126), ("Down", 31, 125, 125), ("Prior", 11, 116, 116),
                ("Next", 12, 121, 121), ("Home", 1, 115, 115), ("End", 4, 119, 119), ("Escape", 27, 53, 53)]:
            self.key(keysym)
            expected += ["2 %d 1 0 0 0 1" % keycode, "2 %d 0 0 %d 0 1" % (char, char), "2 %d 2 0 0 0 1" % release]
        # Beyond ASCII: é is MacRoman 0x8E; ł has no MacRoman byte (0); a character beyond the
        # Basic Multilingual Plane comes as two records, one per UTF-16 unit.
        for code, keysym in [(250, "eacute"), (251, "lstroke"), (252, "U1F600")]:
            self.run_x(XPROBE, "keymap", str(code), keysym)
        self.key("eacute", "lstroke", "U1F600")
        expected += typed(0, 0x8E, 0xE9) + typed(0, 0, 0x142)
        expected += ["2 0 1 0 0 0 1", "2 0 0 0 55357 0 1", "2 0 1 0 0 0 1", "2 0 0 0 56832 0 1", "2 0 2 0 0 0 1"]
        self.run_x(XPROBE, "close", window)
        expected += ["5 2 0 0 0 0 1"]
        got = []
        while len(got) < len(expected):
            got.append(vm.line())
            if got[-1].startswith("5 "):
                break
        self.assertEqual(got, expected)
        status, err = vm.finish()
        self.assertEqual(status, 0, err)

    def test_input_semaphore(self):
        vm = self.start("semaphore")
        self.window()
        self.key("q")
        self.assertEqual(vm.line(), "2 113 0 0 113 0 1")
        status, err = vm.finish()
        self.assertEqual(status, 0, err)


class Window(Desktop):
    """The title and size set through HostWindowPlugin, and full screen (with no window manager
    on this server, the window covers the screen and comes back)."""

    def test_title_size_full_screen(self):
        vm = self.start("window")
        window = self.window()
        self.key("n")
        self.assertEqual(vm.line(), "titled")
        name = self.run_x("xprop", "-id", window, "-notype", "_NET_WM_NAME")
        self.assertIn('"Tolvan caf\u00e9"', name)
        self.key("n")
        self.assertEqual(vm.line(), "0@0")
        self.assertEqual(vm.line(), "400@300")
        self.assertEqual(self.geometry(window), (400, 300))
        self.key("n")
        self.assertEqual(vm.line(), "full %d@%d" % SCREEN)
        self.assertEqual(self.geometry(window), SCREEN)
        self.key("n")
        self.assertEqual(vm.line(), "windowed 400@300")
        self.assertEqual(self.geometry(window), (400, 300))
        self.close(vm, window)

    def test_beep_rings_the_bell(self):
        vm = self.start("beep")
        window = self.window()
        probe = subprocess.Popen([XPROBE, "bell", "20"], env=dict(os.environ, DISPLAY=self.x.display),
                                 stdout=subprocess.PIPE, text=True)
        self.addCleanup(probe.stdout.close)
        self.addCleanup(probe.wait)
        self.addCleanup(probe.kill)
        self.assertEqual(probe.stdout.readline().strip(), "listening")
        self.key("n")
        self.assertEqual(vm.line(), "Main")
        self.assertEqual(probe.stdout.readline().strip(), "bell")
        self.close(vm, window)

    def test_full_screen_from_the_image_header(self):
        vm = self.start("input", build_options=["--full-screen"])
        window = self.window()
        self.assertEqual(self.geometry(window), SCREEN)
        self.close(vm, window)
        self.assertEqual(vm.line(), "5 2 0 0 0 0 1")


class Cursor(Desktop):
    """A one-bit cursor with a mask and a 32-bit cursor, read back through XFixes while the
    pointer is in the window; with -headless both are ignored and the 32-bit one fails."""

    def cursor(self):
        lines = self.run_x(XPROBE, "cursor").splitlines()
        return tuple(int(v) for v in lines[0].split()), [[int(v, 16) for v in row.split()] for row in lines[1:]]

    def test_cursors(self):
        vm = self.start("cursor")
        window = self.window()
        self.run_x("xdotool", "mousemove", "--window", window, "50", "50")
        self.key("n")
        self.assertEqual(vm.line(), "masked")
        expected = [[0] * 16] + [[0xFF000000 if c == r or c >= 8 else 0xFFFFFFFF for c in range(16)]
                                 for r in range(1, 16)]
        self.assertEqual(self.cursor(), ((16, 16, 3, 5), expected))
        self.key("n")
        self.assertEqual(vm.line(), "argb")
        # The hot spot (20, 20) lies on the edge and is taken as the last pixel.
        expected = [[0xFF112233 if (x + y) % 2 == 0 else 0 for x in range(20)] for y in range(20)]
        self.assertEqual(self.cursor(), ((20, 20, 19, 19), expected))
        self.close(vm, window)

    def test_headless_ignores_cursors(self):
        vm = self.start("cursor", "-headless")
        window = self.window()
        self.run_x("xdotool", "mousemove", "--window", window, "50", "50")
        before = self.cursor()
        self.key("n")
        self.assertEqual(vm.line(), "masked")
        self.key("n")
        self.assertEqual(vm.line(), "argb failed")
        self.assertEqual(self.cursor(), before)
        self.close(vm, window)


class NoDisplay(unittest.TestCase):
    """Without a display (none named, or one that is not there) the image sees a screen of its
    saved size, the width rounded to a multiple of 8, shows its display and gets no events."""

    def test_null_window(self):
        directory = tempfile.mkdtemp(prefix="tolvan-desktop-")
        self.addCleanup(shutil.rmtree, directory, True)
        image = build(PROGRAM, directory, "nodisplay", "333x200")
        missing = next(":%d" % n for n in range(1999, 3000) if not os.path.exists("/tmp/.X11-unix/X%d" % n))
        for display, message in [(None, ""), (missing, "cannot open the X display")]:
            vm = VM(image, display)
            try:
                # The beep rings nothing without a window, and answers the receiver.
                self.assertEqual([vm.line() for _ in range(4)], ["336@200", "shown", "nil", "Main"])
                status, err = vm.finish()
            finally:
                vm.kill()
            self.assertEqual(status, 0, err)
            self.assertIn(message, err)


if __name__ == "__main__":
    group = sys.argv.pop(1) if len(sys.argv) > 1 else None
    unittest.main(defaultTest=group)
