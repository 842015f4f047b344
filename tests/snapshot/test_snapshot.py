"""The snapshot primitives, end to end: a built image snapshots itself (the running image goes on
with false), the saved file is inspected with the image builder's reader, and a second run of the
saved file resumes with true and sees what the first run stored. A snapshot that cannot be written
fails the primitive and leaves the old image file as it was.

The program is resume.st: Main run answers 3 (the primitive answered false), 42 (it answered true
and the class variable kept its value), 7 (it failed) or 9 (anything else)."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

TOLVAN = os.environ.get("TOLVAN_EXECUTABLE", "tolvan")
SOURCE_DIR = os.environ.get("TOLVAN_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
IMAGE_BUILDER = os.path.join(SOURCE_DIR, "tools", "tolvan-image")
PROGRAM = os.path.join(os.path.dirname(os.path.abspath(__file__)), "resume.st")

sys.path.insert(0, os.path.join(SOURCE_DIR, "tools"))
from imagebuilder import reader  # noqa: E402

RUNNING, RESUMED, FAILED = 3, 42, 7
METHOD_CONTEXT = 14


def build(path, *options, entry="Main run"):
    subprocess.run([sys.executable, IMAGE_BUILDER, "build", PROGRAM, "-o", path, "--eval", entry]
                   + list(options), check=True, timeout=120)


def run(image, preexec=None, timeout=60, env=None):
    environment = {k: v for k, v in os.environ.items() if not k.startswith("TOLVAN_")}
    environment.update(env or {})
    p = subprocess.run([TOLVAN, "-headless", image], env=environment, stdin=subprocess.DEVNULL,
                       capture_output=True, text=True, timeout=timeout, preexec_fn=preexec)
    return p.returncode, p.stdout + p.stderr


def read(path):
    with open(path, "rb") as f:
        return f.read()


class Scratch(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tolvan-snapshot-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def path(self, name):
        return os.path.join(self.dir, name)


class SavedImage(Scratch):
    """Each variant: the first run answers false and rewrites the file, the saved file is clean,
    and the second run resumes with true."""

    VARIANTS = [
        ("plain", "Main run", []),
        ("embedded, from a 6504 file", "Main runEmbedded", ["--version", "6504"]),
        ("from a byte-swapped file with a prefix", "Main run", ["--swapped", "--prefix"]),
        ("from 3000 sends down, frames on every stack page", "Main runDeep", ["--stack-pages", "4"]),
        ("from a block", "Main runInBlock", []),
        ("from a file based elsewhere with exchanged Float words", "Main run",
         ["--base", "0x4000000", "--float-words-swapped"]),
    ]

    def check_saved(self, img):
        self.assertFalse(img.swapped)
        self.assertEqual(img.offset, 0)
        self.assertEqual(img.version, 6505)
        self.assertEqual(img.header_size, 64)
        self.assertTrue(img.flags & 2, "Float words in this system's order")
        self.assertEqual(img.end_div4, (img.base + img.data_size) >> 2)
        nil = img.nil
        contexts = [o for o in img.order if o.fmt == 3 and o.compact == METHOD_CONTEXT]
        self.assertTrue(contexts)
        for c in contexts:
            sender, pc, sp = c.slots[0], c.slots[1], c.slots[2]
            self.assertFalse(sender & 1, "a context of the saved image keeps a frame pointer")
            if pc & 1:
                self.assertGreaterEqual(reader.smallint(pc), 0, "machine-code pc")
            n = reader.smallint(sp) if sp & 1 else 0
            self.assertEqual(c.slots[6 + n:], [nil] * len(c.slots[6 + n:]),
                             "a slot above the stack pointer holds something other than nil")
        # The active process resumes in the snapshot's caller with true as the answer.
        scheduler = img.obj(img.special(3)).slots[1]
        process = img.obj(scheduler).slots[1]
        context = img.obj(img.obj(process).slots[1])
        self.assertEqual(context.compact, METHOD_CONTEXT)
        n = reader.smallint(context.slots[2])
        self.assertEqual(context.slots[5 + n], img.true)

    def snapshot_and_resume(self, name, entry, options, env=None, resume_env=None):
        image = self.path(name.replace(" ", "_").replace(",", "") + ".image")
        build(image, *options, entry=entry)
        before = read(image)
        status, output = run(image, env=env)
        self.assertEqual(status, RUNNING, output)
        self.assertNotEqual(read(image), before)
        saved = reader.Image.load(image)
        self.check_saved(saved)
        # The same globals, each the same object with the same hash (they may have moved).
        built = reader.Image(before)
        globals_before, globals_after = built.globals(), saved.globals()
        self.assertEqual(sorted(globals_before), sorted(globals_after))
        for name, oop in globals_before.items():
            if not oop & 1:
                self.assertEqual(built.obj(oop).hash, saved.obj(globals_after[name]).hash, name)
                self.assertEqual(built.class_name_of(oop), saved.class_name_of(globals_after[name]))
        status, output = run(image, env=resume_env if resume_env is not None else env)
        self.assertEqual(status, RESUMED, output)

    def test_variants(self):
        for name, entry, options in self.VARIANTS:
            with self.subTest(name):
                self.snapshot_and_resume(name, entry, options)
        self.assertEqual(len(os.listdir(self.dir)), len(self.VARIANTS), "temporary files left")

    def test_under_collection_stress(self):
        """Collections every few objects, the heap verified after each: the divorced contexts,
        the snapshot's own collections and the rebuilt frame leave a sound heap."""
        for name, entry, options in self.VARIANTS[:3]:
            with self.subTest(name):
                self.snapshot_and_resume("stress " + name, entry, options,
                                         env={"TOLVAN_GC_STRESS": "4096,8,1"})

    def test_from_machine_code(self):
        """The JIT on: the methods below the snapshot run as machine code when it is taken (deep:
        from its second send), the saved contexts hold bytecode pcs all the same, and the saved
        image resumes with the JIT on and off."""
        for name, entry, options in (self.VARIANTS[3], self.VARIANTS[4]):
            for mode in ("on", "off"):
                with self.subTest(name, resumed_with_jit=mode):
                    self.snapshot_and_resume("jit %s %s" % (mode, name), entry, options,
                                             env={"TOLVAN_JIT": "on"}, resume_env={"TOLVAN_JIT": mode})

    def test_saved_file_keeps_the_old_permissions(self):
        image = self.path("kept.image")
        build(image)
        os.chmod(image, 0o640)
        self.assertEqual(run(image)[0], RUNNING)
        self.assertEqual(os.stat(image).st_mode & 0o777, 0o640)
        self.assertEqual(os.listdir(self.dir), ["kept.image"])


def drop_privileges():
    """Runs the child as nobody, for whom a folder owned by root with mode 0755 is unwritable
    (root itself may write anywhere)."""
    if os.geteuid() == 0:
        os.setgid(65534)
        os.setuid(65534)


def refuse_large_files():
    """Ignores SIGXFSZ, so that a write past the file size limit fails instead of killing."""
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    import resource
    resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))


class FailedSnapshot(Scratch):
    """A snapshot that cannot be written runs the primitive's fallback code and leaves the old
    file byte for byte as it was, with no temporary file beside it."""

    def check_untouched(self, image, preexec, make_writable=None):
        before = read(image)
        status, output = run(image, preexec=preexec)
        self.assertEqual(status, FAILED, output)
        self.assertEqual(read(image), before)
        self.assertEqual(sorted(os.listdir(os.path.dirname(image))), [os.path.basename(image)])
        # The image itself is still whole: it snapshots once the folder can be written.
        if make_writable:
            make_writable()
        self.assertEqual(run(image)[0], RUNNING)

    def test_unwritable_folder(self):
        folder = self.path("readonly")
        os.mkdir(folder)
        image = os.path.join(folder, "t.image")
        build(image)
        os.chmod(image, 0o644)
        os.chmod(folder, 0o555 if os.geteuid() != 0 else 0o755)
        if os.geteuid() != 0:
            self.addCleanup(os.chmod, folder, 0o755)
        os.chmod(self.dir, 0o755)  # nobody must reach the image to read it
        self.check_untouched(image, drop_privileges if os.geteuid() == 0 else None,
                             make_writable=lambda: os.chmod(folder, 0o755))

    def test_method_with_an_argument(self):
        image = self.path("t.image")
        build(image, entry="Main runWithArgument")
        before = read(image)
        status, output = run(image)
        self.assertEqual(status, FAILED, output)
        self.assertEqual(read(image), before)

    def test_short_write(self):
        image = self.path("t.image")
        build(image)
        self.check_untouched(image, refuse_large_files)


if __name__ == "__main__":
    groups = {"SavedImage": SavedImage, "FailedSnapshot": FailedSnapshot}
    selected = [groups[name] for name in sys.argv[1:]] or list(groups.values())
    suite = unittest.TestSuite(unittest.defaultTestLoader.loadTestsFromTestCase(g) for g in selected)
    sys.exit(0 if unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful() else 1)
