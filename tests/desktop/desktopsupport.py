"""What the desktop tests share: an X server of their own, images built from a test program, a
running VM read line by line, and a test case with a fresh Xvfb and the X utilities at hand."""

import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

TOLVAN = os.environ.get("TOLVAN_EXECUTABLE", "tolvan")
XPROBE = os.environ.get("TOLVAN_XPROBE", "xprobe")
SOURCE_DIR = os.environ.get("TOLVAN_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
IMAGE_BUILDER = os.path.join(SOURCE_DIR, "tools", "tolvan-image")
SCREEN = (1280, 1024)


class Xvfb:
    """An X server of our own on a display number nobody uses, ended by its process id."""

    def __init__(self, *options):
        self.options = list(options)

    def __enter__(self):
        for number in range(40 + os.getpid() % 300, 1000):
            if os.path.exists("/tmp/.X11-unix/X%d" % number) or os.path.exists("/tmp/.X%d-lock" % number):
                continue
            process = subprocess.Popen(
                ["Xvfb", ":%d" % number, "-noreset", "-nolisten", "tcp",
                 "-screen", "0", "%dx%dx24" % SCREEN] + self.options,
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            deadline = time.time() + 10
            while time.time() < deadline and process.poll() is None:
                if os.path.exists("/tmp/.X11-unix/X%d" % number) and self._answers(number):
                    self.process, self.display = process, ":%d" % number
                    return self
                time.sleep(0.05)
            # Another server took the number first: try the next one.
            if process.poll() is None:
                process.kill()
            process.wait()
        raise RuntimeError("no free X display number")

    @staticmethod
    def _answers(number):
        return subprocess.run(["xdpyinfo", "-display", ":%d" % number], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL).returncode == 0

    def __exit__(self, *exc):
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def build(program, directory, entry, window_size="320x200", *options):
    path = os.path.join(directory, entry + ".image")
    subprocess.run([sys.executable, IMAGE_BUILDER, "build", program, "-o", path, "--eval", "Main " + entry,
                    "--window-size", window_size] + list(options), check=True, timeout=120)
    return path


class VM:
    """A running VM whose standard output is read line by line."""

    def __init__(self, image, display, *options):
        environment = {k: v for k, v in os.environ.items() if not k.startswith("TOLVAN_") and k != "DISPLAY"}
        if display:
            environment["DISPLAY"] = display
        self.process = subprocess.Popen([TOLVAN] + list(options) + [image], env=environment,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def line(self, timeout=30):
        try:
            line = self.lines.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError("the VM said nothing for %d s" % timeout)
        if line is None:
            raise AssertionError("the VM ended: status %s, %s" % (self.process.wait(), self.process.stderr.read()))
        return line

    def finish(self, timeout=30):
        status = self.process.wait(timeout=timeout)
        return status, self.process.stderr.read()

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


class Desktop(unittest.TestCase):
    """A test with an Xvfb of its own; program is the Smalltalk file its images are built from."""
    program = None

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tolvan-desktop-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.x = Xvfb().__enter__()
        self.addCleanup(self.x.__exit__)

    def run_x(self, *command, check=True):
        environment = dict(os.environ, DISPLAY=self.x.display)
        p = subprocess.run(list(command), env=environment, capture_output=True, text=True, timeout=30)
        if check and p.returncode != 0:
            raise AssertionError("%s failed: %s" % (" ".join(command), p.stderr))
        return p.stdout

    def start(self, entry, *options, window_size="320x200", build_options=()):
        vm = VM(build(self.program, self.dir, entry, window_size, *build_options), self.x.display, *options)
        self.addCleanup(vm.kill)
        if entry != "pixels":  # which says what it showed instead
            self.assertEqual(vm.line(), "ready")
        return vm

    def window(self):
        """The VM's window once it is on the screen, with the keyboard focus: the VM takes the
        focus when it sees the window mapped, which may come after the window shows."""
        window = self.run_x("xdotool", "search", "--sync", "--onlyvisible", "--class", "tolvan").split()[0]
        self.run_x("xdotool", "windowfocus", "--sync", window)
        return window

    def key(self, *keys):
        self.run_x("xdotool", "key", "--delay", "20", *keys)

    def pixels(self, window, x, y, w, h):
        out = self.run_x(XPROBE, "pixels", window, str(x), str(y), str(w), str(h))
        return [[int(v, 16) for v in row.split()] for row in out.splitlines()]

    def geometry(self, window):
        out = self.run_x("xwininfo", "-id", window)
        fields = dict(line.strip().split(":", 1) for line in out.splitlines() if ":" in line)
        return int(fields["Width"]), int(fields["Height"])

    def close(self, vm, window):
        self.run_x(XPROBE, "close", window)
        status, err = vm.finish()
        self.assertEqual(status, 0, err)


def color_map():
    """The 256 colours of the OpenGL view's colour map, which shallow Forms index: entry i as (red, green, blue) 16-bit components, then as bytes r, g, b, 255."""
    greys = [0x2000, 0x4000, 0x6000, 0x9FFF, 0xBFFF, 0xDFFF, 0x0800, 0x1000, 0x1800, 0x2800, 0x3000, 0x3800,
             0x4800, 0x5000, 0x5800, 0x6800, 0x7000, 0x7800, 0x87FF, 0x8FFF, 0x97FF, 0xA7FF, 0xAFFF, 0xB7FF,
             0xC7FF, 0xCFFF, 0xD7FF, 0xE7FF, 0xEFFF, 0xF7FF]
    F = 0xFFFF
    colors = [(F, F, F), (0, 0, 0), (F, F, F), (0x8000,) * 3,
              (F, 0, 0), (0, F, 0), (0, 0, F), (0, F, F), (F, F, 0), (F, 0, F)] + [(g, g, g) for g in greys]
    cube = {}
    for r in range(6):
        for g in range(6):
            for b in range(6):
                cube[40 + 36 * r + 6 * b + g] = (r * 13107, g * 13107, b * 13107)
    colors += [cube[i] for i in range(40, 256)]
    return [bytes([r >> 8, g >> 8, b >> 8, 255]) for r, g, b in colors]
