"""The OpenGL view, driven directly by glprobe: its colour map and depth conversions against a
reference computed here, and its drawing under Xvfb, through GLX (Mesa's software renderer)
and, on a server without GLX, through the plain window path."""

import os
import random
import subprocess
import sys
import unittest

from desktopsupport import XPROBE, Xvfb, color_map

GLPROBE = os.environ.get("TOLVAN_GLPROBE", "glprobe")


def convert(words, depth, width, left, right, top, bottom):
    pitch = (width * depth + 31) // 32
    cmap = color_map()
    rows = []
    for y in range(top, bottom):
        row = []
        for x in range(left, right):
            if depth == 16:
                p = (words[y * pitch + x // 2] >> (0 if x % 2 else 16)) & 0xFFFF
                row.append(bytes([((p >> 10) & 31) << 3, ((p >> 5) & 31) << 3, (p & 31) << 3, 0]).hex())
            else:
                per = 32 // depth
                index = (words[y * pitch + x // per] >> (32 - depth * (x % per + 1))) & ((1 << depth) - 1)
                row.append(cmap[index].hex())
        rows.append(" ".join(row))
    return rows


def probe(*args, stdin=""):
    p = subprocess.run([GLPROBE] + [str(a) for a in args], input=stdin, capture_output=True, text=True, timeout=30)
    if p.returncode != 0:
        raise AssertionError("glprobe %s failed: %s" % (" ".join(map(str, args)), p.stderr))
    return p


class Conversions(unittest.TestCase):
    def test_color_map(self):
        got = probe("colormap").stdout.split()
        self.assertEqual(got, [c.hex() for c in color_map()])
        for index, rgb in [(0, "ffffff"), (1, "000000"), (2, "ffffff"), (40, "000000"), (41, "003300"),
                           (46, "000033"), (255, "ffffff")]:
            self.assertEqual(got[index][:6], rgb, "entry %d" % index)

    def test_each_depth(self):
        rng = random.Random(7)
        width, height = 13, 5
        for depth in (1, 2, 4, 8, 16):
            words = [rng.getrandbits(32) for _ in range(((width * depth + 31) // 32) * height)]
            for rect in [(0, width, 0, height), (3, 11, 1, 4), (12, 13, 4, 5)]:
                got = probe("convert", depth, width, height, *rect,
                            stdin=" ".join("%x" % w for w in words)).stdout.splitlines()
                self.assertEqual(got, convert(words, depth, width, *rect), "depth %d rect %s" % (depth, rect))
        # A 16-bit 0x7FFF is 248, 248, 248, 0.
        self.assertEqual(probe("convert", 16, 2, 1, 0, 2, 0, 1, stdin="7fff0000").stdout.split(),
                         ["f8f8f800", "00000000"])

    def test_what_cannot_be_converted(self):
        p = probe("convert", 24, 4, 4, 0, 4, 0, 4, stdin="0 " * 16)
        self.assertEqual(p.stdout, "none\n")
        self.assertIn("doesn't support image depth of 24", p.stderr)
        p = probe("convert", 8, 4, 4, 2, 2, 0, 4, stdin="0 " * 4)
        self.assertEqual(p.stdout, "none\n")


def pattern(x, y):
    return ((x * 7) & 255) << 16 | ((y * 11) & 255) << 8 | ((x + y) & 255)


class Drawing(unittest.TestCase):
    """A Form wider and taller than the view, and one smaller: the view shows the Form's own
    pixels at its top left, whatever its width, and nothing past the Form."""

    def draw(self, server_options, expected_kind):
        with Xvfb(*server_options) as x:
            environment = dict(os.environ, DISPLAY=x.display)
            for view, form in [((64, 48), (80, 60)), ((64, 48), (40, 30))]:
                p = subprocess.Popen([GLPROBE, "draw", *map(str, view + form)], env=environment,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                try:
                    self.assertEqual(p.stdout.readline().strip(), expected_kind)
                    self.assertEqual(p.stdout.readline().strip(), "drawn")
                    window = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--class", "tolvan"],
                                            env=environment, capture_output=True, text=True,
                                            timeout=30).stdout.split()[0]
                    out = subprocess.run([XPROBE, "pixels", window, "0", "0", str(view[0]), str(view[1])],
                                         env=environment, capture_output=True, text=True, timeout=30).stdout
                    got = [[int(v, 16) for v in row.split()] for row in out.splitlines()]
                    for y in range(view[1]):
                        for x in range(view[0]):
                            want = pattern(x, y) if x < form[0] and y < form[1] else 0
                            if got[y][x] != want:
                                self.fail("%s, view %s, Form %s: pixel (%d, %d) is %06x, expected %06x"
                                          % (expected_kind, view, form, x, y, got[y][x], want))
                finally:
                    p.stdin.close()
                    p.wait(timeout=30)
                    p.stdout.close()
                    p.stderr.close()

    def test_with_glx(self):
        self.draw([], "glx")

    def test_without_glx(self):
        self.draw(["-extension", "GLX"], "fallback")


if __name__ == "__main__":
    group = sys.argv.pop(1) if len(sys.argv) > 1 else None
    unittest.main(defaultTest=group)
