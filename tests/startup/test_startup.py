"""Start-up of the tolvan executable: options, environment, the image search, the settings file
and the heap size, driven as a subprocess. Every run has a timeout, so a hang fails the test."""

import os
import pty
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

TOLVAN = os.environ.get("TOLVAN_EXECUTABLE", "tolvan")
SOURCE_DIR = os.environ.get("TOLVAN_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
IMAGE_BUILDER = os.path.join(SOURCE_DIR, "tools", "tolvan-image")

USAGE = """Usage: [<option>...] [<imageName> [<argument>...]]
       [<option>...] -- [<argument>...]

Common <option>s:
  -help                 print this help message, then exit
  -memory <size>[mk]    use fixed heap size (added to image size)
  -headless             run in headless (no window) mode (default: false)

Notes:
  <imageName> defaults to `Tolvan.image'.
  If `-memory' is not specified then the heap will grow dynamically.
  <argument>s are ignored, but are processed by the Tolvan image.
  The first <argument> normally names a Tolvan `script' to execute.
  Precede <arguments> by `--' to use default image.
"""

NO_IMAGE = 142  # the status of an image search that found nothing


def run(args, env=None, executable=TOLVAN, cwd=None, timeout=20):
    # No display: an image search that finds nothing would show the open panel on it.
    environment = {k: v for k, v in os.environ.items() if not k.startswith("TOLVAN_") and k != "DISPLAY"}
    environment.update(env or {})
    p = subprocess.run([executable] + args, env=environment, cwd=cwd, stdin=subprocess.DEVNULL,
                       capture_output=True, text=True, timeout=timeout)
    return p.returncode, p.stdout, p.stderr


def image_header(version=6505, data_size=64, header_size=64):
    """A header that passes the reader's first checks, then a body of data_size zero bytes."""
    header = struct.pack("<IIIIII", version, header_size, data_size, 0x10000, 0x10000, 0)
    return header + bytes(header_size - len(header)) + bytes(data_size)


def looked_for(stderr):
    """The paths the image search reports having tried."""
    lines = stderr.splitlines()
    if "tolvan: no image file found; looked for:" not in lines:
        return None
    start = lines.index("tolvan: no image file found; looked for:") + 1
    return [line.strip() for line in lines[start:] if line.startswith("  ")]


class Scratch(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tolvan-startup-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, data):
        path = self.path(name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())
        return path

    def bundle(self, info_plist=None):
        """A copy of the executable in a folder of its own: the folder is its bundle."""
        os.makedirs(self.path("Resources"), exist_ok=True)
        executable = self.path("tolvan")
        shutil.copy(TOLVAN, executable)
        if info_plist is not None:
            self.write("Info.plist", info_plist)
        elif os.path.exists(self.path("Info.plist")):
            os.remove(self.path("Info.plist"))
        return executable


def plist(entries):
    body = "".join("<key>%s</key>%s\n" % (k, v) for k, v in entries.items())
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0">\n<dict>\n%s</dict>\n</plist>\n' % body)


class CommandLine(Scratch):
    def test_help_and_unknown_options(self):
        cases = [
            (["-help"], ""),
            (["-help", "more", "arguments"], ""),
            (["-headless", "-help"], ""),
            (["-x"], "unknown option: -x\n"),
            (["-psn"], "unknown option: -psn\n"),  # four characters: not a process serial number
            (["-memory", "64m", "-nosuch"], "unknown option: -nosuch\n"),
        ]
        for args, stderr in cases:
            with self.subTest(args=args):
                status, out, err = run(args)
                self.assertEqual(status, 1)
                self.assertEqual(out, USAGE)
                self.assertEqual(err, stderr)

    def test_bad_heap_sizes(self):
        cases = [
            (["-memory"], {}, "-memory: ''"),
            (["-memory", "12q"], {}, "-memory: '12q'"),
            (["-memory", "4096m"], {}, "-memory: '4096m'"),
            (["-memory", "-5m"], {}, "-memory: '-5m'"),
            ([], {"TOLVAN_MEMORY": "lots"}, "TOLVAN_MEMORY: 'lots'"),
            ([], {"TOLVAN_MEMORY": ""}, "TOLVAN_MEMORY: ''"),
        ]
        for args, env, expected in cases:
            with self.subTest(args=args, env=env):
                status, out, err = run(args, env)
                self.assertEqual(status, 1)
                self.assertIn("tolvan: bad heap size for " + expected, err)
                self.assertEqual(out, "")

    def test_settings_that_do_not_parse_are_refused_at_start(self):
        # A misspelt value must not be ignored or quietly read as another one.
        cases = [
            ("TOLVAN_JIT", ["", "yes", "ON", "on "], "(expected on or off)"),
            ("TOLVAN_GC_STRESS", ["", "garbage", "4096,", "4096,8,1,2", "-4096", "4096 ", "1,x"],
             "(expected EDEN_BYTES[,FULL_EVERY[,VERIFY]]"),
            ("TOLVAN_FAIL_PRIMITIVES", ["zzz-1", "21-", "37-21", "-5", "21 ", "Large Integers", "100000"],
             "(expected primitive numbers, ranges of them and module names"),
            ("TOLVAN_SOUND_OUTPUT", ["bogus", "wav:", "silence", "ALSA"], "(expected alsa, none or wav:PATH)"),
            ("TOLVAN_SOUND_INPUT", ["bogus", "wav:", "none"], "(expected alsa, silence or wav:PATH)"),
        ]
        for name, values, expected in cases:
            for value in values:
                with self.subTest(name=name, value=value):
                    status, out, err = run([], {name: value})
                    self.assertEqual(status, 1)
                    self.assertIn("tolvan: bad value for %s: '%s' %s" % (name, value, expected), err)
                    self.assertEqual(out, "")
        # Values that parse go on to the image search (a bundle of its own finds no image).
        executable = self.bundle()
        for name, value in [("TOLVAN_JIT", "off"), ("TOLVAN_GC_STRESS", "4096"), ("TOLVAN_GC_STRESS", "4096,8,1"),
                            ("TOLVAN_FAIL_PRIMITIVES", ""), ("TOLVAN_FAIL_PRIMITIVES", "21-37,40,LargeIntegers,"),
                            ("TOLVAN_SOUND_OUTPUT", "none"), ("TOLVAN_SOUND_OUTPUT", "wav:/tmp/x.wav"),
                            ("TOLVAN_SOUND_INPUT", "silence"), ("TOLVAN_SOUND_INPUT", "")]:
            with self.subTest(name=name, value=value):
                status, out, err = run([], {name: value}, executable=executable)
                self.assertEqual(status, NO_IMAGE, err)
                self.assertNotIn("bad value", err)

    def test_image_name_too_long_for_the_name_buffer(self):
        status, out, err = run([], {"TOLVAN_IMAGE": "/tmp/" + "x" * 1019})
        self.assertEqual(status, 1)
        self.assertIn("tolvan: TOLVAN_IMAGE is too long (at most 1023 bytes)", err)

    def test_options_that_go_on_to_the_image_search(self):
        missing = self.path("missing.image")
        cases = [
            [],
            ["-headless"],
            ["-psn_0_1234567"],
            ["-memory", "64m"],
            ["--", "x"],
            [missing, "arg"],
            [self.dir],  # a directory is no image
        ]
        # A bundle of its own, so that no image beside the build's executable is found.
        executable = self.bundle()
        for args in cases:
            with self.subTest(args=args):
                status, out, err = run(args, executable=executable, cwd=self.dir)
                self.assertEqual(status, NO_IMAGE, err)
                self.assertNotIn("unknown option", err)
                tried = looked_for(err)
                self.assertIsNotNone(tried, err)
                if args and not args[0].startswith("-"):
                    self.assertEqual(tried[0], args[0])


class ImageFiles(Scratch):
    """Files that are not loadable images end the run with a message, never a signal or a hang."""

    def test_unloadable_files(self):
        cases = [
            ("garbage", b"this is not an image file at all, not even close" * 4),
            ("empty", b""),
            ("header only", image_header(data_size=0)[:64]),
            ("truncated body", image_header(data_size=4096)[:100]),
            ("zero heap", image_header(data_size=64)),
        ]
        for name, data in cases:
            with self.subTest(name):
                image = self.write(name.replace(" ", "-") + ".image", data)
                status, out, err = run([image])
                self.assertGreater(status, 0, err)
                self.assertTrue(err.strip(), "no message on standard error")

    def test_image_path_too_long_for_the_name_buffer(self):
        # The snapshot writes to the name buffer: a path cut short there would name another file.
        folder = self.path("/".join(["d" * 200] * 5))
        os.makedirs(folder)
        image = self.write(os.path.join(folder, "long.image"), image_header(version=1234))
        status, out, err = run([image])
        self.assertEqual(status, 1, err)
        self.assertIn("tolvan: the image path is too long (at most 1023 bytes)", err)
        self.assertNotIn("cannot read image file", err)

    def test_other_version_does_not_wait_without_a_terminal(self):
        image = self.write("old.image", image_header(version=1234))
        started = time.monotonic()
        status, out, err = run([image], timeout=10)
        self.assertLess(time.monotonic() - started, 5)
        self.assertEqual(status, 1)
        self.assertIn("This interpreter (vers. 6505) cannot read image file (vers. 1234).", err)
        self.assertIn("Press CR to quit...", err)

    def run_on_terminal(self, args, answer_after=None):
        """Runs the VM with a terminal as standard input and answers (status, standard error).
        With answer_after, the VM must still be waiting that many seconds on; a line is typed."""
        master, slave = pty.openpty()
        p = subprocess.Popen([TOLVAN] + args, stdin=slave, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                             text=True)
        os.close(slave)
        try:
            if answer_after is not None:
                time.sleep(answer_after)
                self.assertIsNone(p.poll(), "did not wait for the person at the terminal")
                os.write(master, b"\n")
            status = p.wait(timeout=10)
            return status, p.stderr.read()
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
            p.stderr.close()
            os.close(master)

    def test_a_file_that_is_no_image_is_named_so_and_headless_does_not_wait(self):
        # A text file such as /etc/passwd: the first word reads as a version nobody knows. On a
        # terminal a headless run still ends at once, without asking for a key.
        image = self.write("passwd", b"root:x:0:0:root:/root:/bin/bash\n" * 8)
        status, err = self.run_on_terminal(["-headless", image])
        self.assertEqual(status, 1)
        self.assertIn("This interpreter (vers. 6505) cannot read image file (vers. 1953460082).", err)
        self.assertIn("tolvan: the file is not an image this VM can read: its first header word, "
                      "0x746f6f72, is not the format version 6504 or 6505", err)
        self.assertNotIn("Press CR to quit...", err)

    def test_other_version_waits_for_a_line_on_a_terminal(self):
        image = self.write("old.image", image_header(version=1234))
        status, err = self.run_on_terminal([image], answer_after=0.5)
        self.assertEqual(status, 1)
        self.assertIn("Press CR to quit...", err)


class ImageSearch(Scratch):
    def test_search_order_and_sources(self):
        cases = [
            # (Info.plist entries, environment, expected paths tried; {b} is the bundle folder)
            (None, {}, ["{b}/Resources/Tolvan.image", "{b}/Tolvan.image"]),
            ({"TolvanImageName": "<string>Custom.image</string>"}, {},
             ["{b}/Resources/Custom.image", "{b}/Custom.image"]),
            ({"TolvanImageName": "<string>/nowhere/Abs.image</string>"}, {}, ["/nowhere/Abs.image"]),
            ({"TolvanImageName": "<string>/nowhere//x/../Std.image</string>"}, {}, ["/nowhere/Std.image"]),
            ({"TolvanImageName": "<string>Custom.image</string>"}, {"TOLVAN_IMAGE": "Env.image"},
             ["{b}/Resources/Env.image", "{b}/Env.image"]),
            (None, {"TOLVAN_IMAGE": "/nowhere/Env.image"}, ["/nowhere/Env.image"]),
            (None, {"TOLVAN_IMAGE": ""}, ["{b}/Resources/Tolvan.image", "{b}/Tolvan.image"]),
        ]
        for entries, env, expected in cases:
            with self.subTest(entries=entries, env=env):
                executable = self.bundle(None if entries is None else plist(entries))
                status, out, err = run([], env, executable=executable)
                self.assertEqual(status, NO_IMAGE, err)
                self.assertEqual(looked_for(err), [e.format(b=self.dir) for e in expected])

    def test_found_in_resources_then_beside_the_executable(self):
        for place in ["Resources/Tolvan.image", "Tolvan.image"]:
            with self.subTest(place=place):
                executable = self.bundle()
                for stale in ["Resources/Tolvan.image", "Tolvan.image"]:
                    if os.path.exists(self.path(stale)):
                        os.remove(self.path(stale))
                self.write(place, image_header(version=1234))
                status, out, err = run([], executable=executable)
                # The reader saw it: it reports the version it found.
                self.assertEqual(status, 1, err)
                self.assertIn("cannot read image file (vers. 1234)", err)

    def test_an_unreadable_image_argument_is_reported_with_the_image_that_runs(self):
        executable = self.bundle()
        found = self.write("Resources/Tolvan.image", image_header(version=1234))
        missing = self.path("missing.image")
        cases = [
            ([missing, "arg"], {}, missing, found),
            (["-headless", self.dir], {}, self.dir, found),  # a directory is no image
            (["nosuch.image"], {"TOLVAN_IMAGE": found}, "nosuch.image", found),
        ]
        for args, env, named, runs in cases:
            with self.subTest(args=args, env=env):
                status, out, err = run(args, env, executable=executable)
                self.assertIn("cannot read image file (vers. 1234)", err)  # the fallback was read
                self.assertIn("tolvan: cannot read the image file %s; running %s instead, with %s passed to it "
                              "as its first argument\n" % (named, runs, named), err)
        # A readable image argument, or none at all: nothing to say.
        for args in [[found], []]:
            with self.subTest(args=args):
                status, out, err = run(args, executable=executable)
                self.assertIn("cannot read image file (vers. 1234)", err)
                self.assertNotIn("cannot read the image file", err)

    def test_working_directory_is_not_searched(self):
        executable = self.bundle()
        self.write("work/Tolvan.image", image_header(version=1234))
        status, out, err = run([], executable=executable, cwd=self.path("work"))
        self.assertEqual(status, NO_IMAGE, err)

    def test_malformed_settings_are_reported_and_defaults_used(self):
        executable = self.bundle("<plist><dict><key>TolvanDebug</key><integer>x</integer></dict></plist>")
        status, out, err = run([], executable=executable)
        self.assertIn("tolvan: ignoring the settings in %s/Info.plist: bad <integer>" % self.dir, err)
        self.assertEqual(status, NO_IMAGE)
        self.assertEqual(looked_for(err), ["%s/Resources/Tolvan.image" % self.dir, "%s/Tolvan.image" % self.dir])


class HeapSize(Scratch):
    """The command line wins over the environment, and both over the setting."""

    TOO_SMALL = "The amount of memory specified by the Setting Slider is not enough"

    def test_sources_in_order(self):
        cases = [
            # (TolvanMaxHeapSize setting, command line, environment, expect "too small")
            (None, [], {}, False),
            ("1048576", [], {}, True),
            ("1048576", ["-memory", "512m"], {}, False),
            ("1048576", [], {"TOLVAN_MEMORY": "512m"}, False),
            (None, [], {"TOLVAN_MEMORY": "1m"}, True),
            (None, ["-memory", "1m"], {}, True),
            (None, ["-memory", "512m"], {"TOLVAN_MEMORY": "1m"}, False),
            (None, ["-memory", "1024k"], {"TOLVAN_MEMORY": "512m"}, True),
        ]
        for setting, args, env, too_small in cases:
            with self.subTest(setting=setting, args=args, env=env):
                entries = {} if setting is None else {"TolvanMaxHeapSize": "<integer>%s</integer>" % setting}
                executable = self.bundle(plist(entries))
                image = self.write("heap.image", image_header(data_size=64))
                status, out, err = run(args + [image], env, executable=executable)
                self.assertEqual(status, 1, err)  # the body is no heap, so it never runs
                self.assertEqual(self.TOO_SMALL in err, too_small, err)


class RealImage(Scratch):
    """An image written by the project's image builder, stopped before the interpreter runs it."""

    TOO_SMALL = HeapSize.TOO_SMALL

    def setUp(self):
        super().setUp()
        if not os.path.exists(IMAGE_BUILDER):
            self.skipTest("the image builder is not there")
        self.image = self.path("Kernel.image")
        subprocess.run([sys.executable, IMAGE_BUILDER, "build", "-o", self.image], check=True, timeout=120,
                       capture_output=True)
        with open(self.image, "rb") as f:
            self.bytes = f.read()

    def test_found_by_the_search_and_sized_by_the_options(self):
        executable = self.bundle()
        shutil.copy(self.image, self.path("Resources/Tolvan.image"))
        cases = [
            (["-memory", "1m"], {}, True),
            ([], {"TOLVAN_MEMORY": "1m"}, True),
            (["-memory", "1m", "--", "script.st"], {}, True),
            (["-memory", "1m", self.image], {"TOLVAN_IMAGE": self.path("missing.image")}, True),
        ]
        for args, env, too_small in cases:
            with self.subTest(args=args, env=env):
                status, out, err = run(args, env, executable=executable)
                self.assertEqual(status, 1, err)
                self.assertIn(self.TOO_SMALL, err)

    def test_too_small_a_heap_names_the_size_that_would_do(self):
        status, out, err = run(["-memory", "1m", self.image])
        self.assertEqual(status, 1, err)
        lines = err.splitlines()
        self.assertIn(self.TOO_SMALL, lines[0])
        self.assertRegex(lines[1], r"^This image needs -memory \d+m or more\.$")
        needed = int(lines[1].split()[4][:-1])
        # The size named is the smallest whole number of MiB that works.
        status, out, err = run(["-memory", "%dm" % (needed - 1), self.image])
        self.assertIn(self.TOO_SMALL, err)
        status, out, err = run(["-memory", "%dm" % needed, self.image])
        self.assertEqual((status, out, err), (0, "", ""))

    def test_truncated_copies_end_with_a_message(self):
        for length in [0, 4, 63, 64, 65, len(self.bytes) // 2, len(self.bytes) - 4]:
            with self.subTest(length=length):
                image = self.write("cut.image", self.bytes[:length])
                status, out, err = run([image])
                self.assertGreater(status, 0, err)
                self.assertTrue(err.strip())


class Demo(Scratch):
    """The demo image asked for its window where there is none ends, saying so."""

    def test_window_without_a_display_ends(self):
        if not os.path.exists(IMAGE_BUILDER):
            self.skipTest("the image builder is not there")
        image = self.path("Tolvan.image")
        demo = os.path.join(SOURCE_DIR, "image", "demo")
        subprocess.run([sys.executable, IMAGE_BUILDER, "build", "-o", image] +
                       sorted(os.path.join(demo, f) for f in os.listdir(demo) if f.endswith(".st")),
                       check=True, timeout=120, capture_output=True)
        unreachable = next(":%d" % n for n in range(1999, 3000) if not os.path.exists("/tmp/.X11-unix/X%d" % n))
        for display, message in [(None, ""), ("", ""), (unreachable, "cannot open the X display")]:
            with self.subTest(display=display):
                environment = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
                if display is not None:
                    environment["DISPLAY"] = display
                p = subprocess.run([TOLVAN, image, "window"], env=environment, stdin=subprocess.DEVNULL,
                                   capture_output=True, text=True, timeout=30)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertEqual(p.stdout, "All 8 demo checks passed.\nThere is no window: DISPLAY names no X "
                                 "display that can be reached. The demo ends here.\n0\n")
                self.assertIn(message, p.stderr)


if __name__ == "__main__":
    unittest.main()
