"""Files, folders, standard streams and access security against the real file system: images
built with tools/tolvan-image run the built tolvan, print their results one per line, and
Python checks both the printed answers and the files themselves."""

import os
import plistlib
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest

TOLVAN = os.environ.get("TOLVAN_EXECUTABLE", "tolvan")
SOURCE_DIR = os.environ.get("TOLVAN_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
IMAGE_BUILDER = os.path.join(SOURCE_DIR, "tools", "tolvan-image")
SUPPORT = os.path.join(SOURCE_DIR, "tests", "files", "support.st")


def st(text):
    """A Smalltalk string literal."""
    return "'" + text.replace("'", "''") + "'"


class VMTest(unittest.TestCase):
    def setUp(self):
        self.dir = os.path.realpath(tempfile.mkdtemp(prefix="tolvan-files-"))
        os.chmod(self.dir, 0o777)
        self.image = os.path.join(self.dir, "test.image")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def run_image(self, statements, stdin=b"", vm=TOLVAN, demote=False, stdout=subprocess.PIPE, env=None):
        """Builds an image whose entry runs statements (ending in 0) and answers (status, stdout
        lines, stderr bytes)."""
        subprocess.run([sys.executable, IMAGE_BUILDER, "build", SUPPORT, "--eval", statements + ". 0",
                        "-o", self.image], check=True)
        os.chmod(self.image, 0o644)
        preexec = None
        if demote and os.geteuid() == 0:
            def preexec():
                os.setgid(65534)
                os.setuid(65534)
        environment = dict(os.environ)
        environment.update(env or {})
        p = subprocess.run([vm, "-headless", self.image], input=stdin, stdout=stdout,
                           stderr=subprocess.PIPE, timeout=60, preexec_fn=preexec, env=environment)
        out = p.stdout.decode("latin-1").splitlines() if p.stdout is not None else None
        if p.returncode != 0:
            self.fail("status %d\nstdout: %s\nstderr: %s" % (p.returncode, out, p.stderr.decode("latin-1")))
        return out

    def lines(self, statements, **kw):
        out = self.run_image(statements, **kw)
        self.assertEqual(out[-1], "0")
        return out[:-1]


class FileOperations(VMTest):
    def test_create_write_read_position_truncate_close(self):
        a, b = self.path("a.txt"), self.path("b.txt")
        out = self.lines("""| f |
            f := FileStream fileNamed: %s.
            T show: (f nextPutAll: 'hello world').
            T show: f size. T show: f position. T show: f atEnd.
            f position: 0. T show: (f next: 5). T show: f atEnd.
            f setToEnd. f nextPutAll: '!'. T show: f size.
            f position: 6. T show: f upToEnd.
            f position: 100. T show: f atEnd. T show: f position.
            f truncate: 5. T show: f size.
            T show: (f close) notNil. T show: f position. T show: (f nextPutAll: 'x'). T show: f close.
            T show: (FileStream rename: %s to: %s).
            f := FileStream readOnlyFileNamed: %s.
            T show: f upToEnd. T show: (f nextPutAll: 'x'). f close.
            T show: (FileStream delete: %s). T show: (FileStream delete: %s).
            T show: ([FileStream readOnlyFileNamed: %s] on: Error do: [:e | e messageText])"""
                         % (st(a), st(a), st(b), st(b), st(b), st(b), st(a)))
        self.assertEqual(out, ["'hello world'", "11", "11", "true", "'hello'", "false", "12", "'world!'",
                               "true", "100", "5", "true", "nil", "nil", "nil", "true", "'hello'", "nil",
                               "true", "false", "'cannot open the file %s for reading'" % st(a).replace("'", "''")])
        self.assertFalse(os.path.exists(a))
        self.assertFalse(os.path.exists(b))

    def test_open_keeps_contents_and_appends(self):
        a = self.path("keep.txt")
        with open(a, "wb") as f:
            f.write(b"abc")
        out = self.lines("""| f | f := FileStream fileNamed: %s. T show: f position. T show: f size.
            f setToEnd. f nextPutAll: 'def'. f position: 1. T show: (f next: 2). f nextPutAll: 'X'. f close"""
                         % st(a))
        self.assertEqual(out, ["0", "3", "'bc'"])
        with open(a, "rb") as f:
            self.assertEqual(f.read(), b"abcXef")

    def test_an_existing_file_that_cannot_be_opened_for_writing_is_never_emptied(self):
        ro = self.path("readonly.txt")
        with open(ro, "wb") as f:
            f.write(b"keep me")
        os.chmod(ro, 0o444)
        folder = self.path("folder")
        os.mkdir(folder)
        out = self.lines("T show: (FileStream fileNamed: %s). T show: (FileStream fileNamed: %s). "
                         "T show: ([FileStream readOnlyFileNamed: %s] on: Error do: [:e | #refused])"
                         % (st(ro), st(folder), st(folder)), demote=True)
        self.assertEqual(out, ["nil", "nil", "#refused"])
        with open(ro, "rb") as f:
            self.assertEqual(f.read(), b"keep me")
        self.assertTrue(os.path.isdir(folder))

    def test_truncate_flushes_buffered_output_first(self):
        a = self.path("t.txt")
        out = self.lines("| f | f := FileStream fileNamed: %s. f nextPutAll: 'abcdefgh'. "
                         "T show: (f truncate: 3) notNil. T show: f size. f close" % st(a))
        self.assertEqual(out, ["true", "3"])
        with open(a, "rb") as f:
            self.assertEqual(f.read(), b"abc")

    def test_fifos_are_refused_at_once_and_delete_removes_files_only(self):
        os.mkfifo(self.path("fifo"))
        os.mkdir(self.path("empty"))
        start = time.monotonic()
        out = self.lines("""T show: ([FileStream readOnlyFileNamed: %s] on: Error do: [:e | #refused]).
            T show: (FileStream fileNamed: %s). T show: (FileStream delete: %s)"""
                         % (st(self.path("fifo")), st(self.path("fifo")), st(self.path("empty"))))
        self.assertEqual(out, ["#refused", "nil", "false"])
        self.assertLess(time.monotonic() - start, 20)  # an open that blocked would hang until the timeout
        self.assertTrue(os.path.isdir(self.path("empty")))

    def test_names_that_name_no_path_are_refused(self):
        out = self.lines("""T show: (FileStream fileNamed: %s , (String with: (Character value: 0)) , 'b').
            T show: (FileStream fileNamed: %s , (T nameOf: 1000 - %d)).
            T show: (FileStream fileNamed: (String with: (Character value: 255))).
            T show: (FileStream fileNamed: '')""" % (st(self.path("a")), st(self.dir + "/"), len(self.dir) + 1))
        self.assertEqual(out, ["nil", "nil", "nil", "nil"])
        self.assertEqual(os.listdir(self.dir), ["test.image"])

    def test_read_and_write_ranges_are_checked_without_wrapping(self):
        a = self.path("r.txt")
        with open(a, "wb") as f:
            f.write(b"0123456789")
        out = self.lines("""| f b | f := FileStream fileNamed: %s. b := String new: 4.
            T show: (f primRead: f file into: b startingAt: 2 count: 16rFFFFFFFF).
            T show: (f primRead: f file into: b startingAt: 16rFFFFFFFF count: 2).
            T show: (f primRead: f file into: b startingAt: 0 count: 1).
            T show: (f primRead: f file into: b startingAt: 4 count: 2).
            T show: (f primWrite: f file from: b startingAt: 2 count: 16rFFFFFFFF).
            T show: (f primRead: f file into: b startingAt: 1 count: 0).
            T show: (f primRead: f file into: b startingAt: 2 count: 3). T show: b.
            T show: (f primRead: f file into: 3 startingAt: 1 count: 1).
            T show: (f primRead: f file into: (WordArray new: 2) startingAt: 1 count: 2).
            f close""" % st(a))
        # Every range that wraps round in 32 bits or lies outside the buffer fails; the last
        # read answers 1: a partly filled second word is not counted.
        self.assertEqual(out[:7] + out[8:], ["nil", "nil", "nil", "nil", "nil", "0", "3", "nil", "1"])
        self.assertEqual(out[7][2:5], "012")

    def test_records_of_another_session_or_forged_fail_every_operation(self):
        a = self.path("s.txt")
        with open(a, "wb") as f:
            f.write(b"abc")
        ops = "T show: g size. T show: g position. T show: (g position: 0). T show: (g next: 1). " \
              "T show: (g nextPutAll: 'x'). T show: g atEnd. T show: (g truncate: 0). T show: g flush. T show: g close"
        out = self.lines("""| f g | f := FileStream fileNamed: %s.
            g := T forged: f byte: 1 value: ((f file at: 1) + 1) \\\\ 256. %s.
            g := T forged: f byte: 5 value: 77. %s.
            g := T forged: f byte: 8 value: 200. %s.
            T show: f size. f close.
            g := FileStream basicNew setFile: (ByteArray new: 20) name: 'closed'. %s""" % (st(a), ops, ops, ops, ops))
        self.assertEqual(out, ["nil"] * 27 + ["3"] + ["nil"] * 9)
        with open(a, "rb") as f:
            self.assertEqual(f.read(), b"abc")


class CollectingOften(VMTest):
    """The names are copied out of the heap before the record is allocated, and the parts of a
    directory entry survive each other's allocation: with a full, compacting collection after
    every 256 bytes allocated, a stale name or entry would open the wrong file or answer garbage."""

    def test_open_list_and_standard_streams_while_objects_move(self):
        os.mkdir(self.path("d"))
        with open(self.path("d", "listed.txt"), "wb") as f:
            f.write(b"1234567")
        name = self.path("d", "fresh.txt")
        half = len(name) // 2
        out = self.lines("""| f n | n := %s , %s.
            f := FileStream fileNamed: n. f nextPutAll: 'moved'. f close.
            f := FileStream readOnlyFileNamed: (n copyFrom: 1 to: n size). T show: f upToEnd. f close.
            (FileDirectory entriesIn: %s) do: [:e | T show: (e at: 1). T show: (e at: 5). T show: (e at: 4)].
            T show: (FileStream primStdioHandles collect: [:r | r size])"""
                         % (st(name[:half]), st(name[half:]), st(self.path("d"))),
                         env={"TOLVAN_GC_STRESS": "256,1,1"})
        with open(name, "rb") as f:
            self.assertEqual(f.read(), b"moved")
        self.assertEqual(out[0], "'moved'")
        entries = dict(zip(out[1:-1:3], zip(out[2:-1:3], out[3:-1:3])))
        self.assertEqual(entries, {"'listed.txt'": ("7", "false"), "'fresh.txt'": ("5", "false")})
        self.assertEqual(out[-1], "#(20 20 20)")


class LargeFiles(VMTest):
    def test_positions_past_2_and_4_GiB(self):
        big = self.path("big.bin")
        with open(big, "wb") as f:
            f.truncate(3 * 2 ** 30)
            f.seek(2 ** 31 + 10)
            f.write(b"MARKER")
        far = self.path("far.bin")
        out = self.lines("""| f | f := FileStream readOnlyFileNamed: %s.
            T show: f size. f position: 2147483658. T show: (f next: 6). T show: f position. f close.
            f := FileStream fileNamed: %s. f position: 4294967301. f nextPutAll: 'far'.
            T show: f size. T show: f position. f close.
            T show: (((FileDirectory entriesIn: %s) detect: [:e | (e at: 1) = 'big.bin']) at: 5)"""
                         % (st(big), st(far), st(self.dir)))
        self.assertEqual(out, [str(3 * 2 ** 30), "'MARKER'", str(2 ** 31 + 16), str(2 ** 32 + 8), str(2 ** 32 + 8),
                               str(3 * 2 ** 30)])
        self.assertEqual(os.path.getsize(far), 2 ** 32 + 8)
        with open(far, "rb") as f:
            f.seek(2 ** 32 + 5)
            self.assertEqual(f.read(), b"far")


def tolvan_time(t):
    t = int(t)
    return (t + time.localtime(t).tm_gmtoff + 2177452800) % 2 ** 32


class Directories(VMTest):
    def test_listing_matches_lstat(self):
        os.mkdir(self.path("d"))
        with open(self.path("d", "one.txt"), "wb") as f:
            f.write(b"x" * 123)
        os.mkdir(self.path("d", "sub"))
        os.symlink(self.path("d", "sub"), self.path("d", "link"))
        os.utime(self.path("d", "one.txt"), (946684800, 946684800))
        out = self.lines("""(FileDirectory entriesIn: %s) do: [:e |
            System writeLine: [(e at: 1) , ' ' , (e at: 3) printString , ' ' , (e at: 4) printString , ' ' ,
                (e at: 5) printString , ' ' , (e at: 6) printString , ' ' , (e at: 7) printString]]"""
                         % st(self.path("d")))
        expected = []
        for name in os.listdir(self.path("d")):
            s = os.lstat(self.path("d", name))
            is_dir = os.path.isdir(self.path("d", name))
            expected.append("%s %d %s %d %d %s" % (name, tolvan_time(s.st_mtime), str(is_dir).lower(), s.st_size,
                                                  stat.S_IMODE(s.st_mode), str(stat.S_ISLNK(s.st_mode)).lower()))
        self.assertEqual(sorted(out), sorted(expected))
        self.assertIn("link", " ".join(out))

    def test_create_delete_lookup_and_entries(self):
        d = self.path("new")
        with open(self.path("file.txt"), "wb") as f:
            f.write(b"12345")
        out = self.lines("""T show: (FileDirectory create: %s). T show: (FileDirectory create: %s).
            T show: (FileDirectory create: %s).
            T show: (FileStream fileNamed: %s) notNil.
            T show: (FileDirectory delete: %s). T show: (FileStream delete: %s).
            T show: (FileDirectory delete: %s). T show: (FileDirectory delete: %s).
            T show: (FileDirectory entriesIn: %s).
            T show: ((FileDirectory entry: 'file.txt' in: %s) at: 5).
            T show: (FileDirectory entry: 'none' in: %s).
            T show: (FileDirectory entry: 'file.txt' in: %s).
            T show: FileDirectory delimiter"""
                         % (st(d), st(d), st(self.path("no", "parent")), st(self.path("new", "f")), st(d),
                            st(self.path("new", "f")), st(d), st(self.path("file.txt")), st(self.path("missing")),
                            st(self.dir), st(self.dir), st(self.path("missing"))))
        self.assertEqual(out, ["true", "false", "false", "true", "false", "true", "true", "false", "nil", "5",
                               "nil", "#failed", "$/"])
        self.assertFalse(os.path.exists(d))
        self.assertTrue(os.path.exists(self.path("file.txt")))


class StandardStreams(VMTest):
    def test_standard_input_through_a_pipe_with_FF_and_the_one_byte_peek(self):
        out = self.lines("""| i | i := FileStream stdin.
            T show: i position. T show: (T bytesOf: (i next: 1)). T show: i position.
            T show: (i position: 0) notNil. T show: i position. T show: (i position: 0).
            T show: (T bytesOf: (i next: 1)). T show: (T bytesOf: (i next: 1)). T show: i position.
            T show: (i position: 1) notNil. T show: (i position: 0) notNil. T show: (T bytesOf: (i next: 1)).
            T show: (i position: 2). T show: i size. T show: (i nextPutAll: 'x').
            T show: (T bytesOf: (i next: 10)). T show: (T bytesOf: (i next: 10)). T show: i atEnd""",
                         stdin=b"A\xffBC")
        self.assertEqual(out, ["0", "#(65)", "1", "true", "0", "nil", "#(65)", "#(255)", "1", "true", "true",
                               "#(255)", "nil", "nil", "nil", "#(66 67)", "#()", "true"])

    def test_standard_output_and_error_to_pipes_and_files(self):
        statements = """| o e | o := FileStream stdout. e := FileStream stderr.
            o nextPutAll: 'out1'; newLine. e nextPutAll: 'err1'. T show: (o next: 1). T show: (e position: 0).
            T show: o size. T show: o position.
            T show: o close notNil. T show: (o nextPutAll: 'lost').
            FileStream stdout nextPutAll: 'after close'; newLine. e close. FileStream stderr nextPutAll: 'err2'"""
        out = self.lines(statements)
        self.assertEqual(out, ["out1", "nil", "nil", "nil", "nil", "true", "nil", "after close"])
        # Standard output to a file: its position is known.
        target = self.path("out.txt")
        with open(target, "wb") as f:
            subprocess.run([sys.executable, IMAGE_BUILDER, "build", SUPPORT, "--eval", statements + ". 0",
                            "-o", self.image], check=True)
            p = subprocess.run([TOLVAN, "-headless", self.image], stdout=f, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(p.returncode, 0)
        self.assertEqual(p.stderr, b"err1err2")
        with open(target, "rb") as f:
            lines = f.read().decode().splitlines()
        self.assertEqual(lines, ["out1", "nil", "nil", "nil", "17", "true", "nil", "after close", "0"])


class Security(VMTest):
    def bundle(self):
        """A copy of the executable beside a settings file that names the sandbox."""
        os.mkdir(self.path("bundle"))
        vm = self.path("bundle", "tolvan")
        shutil.copy(TOLVAN, vm)
        settings = {"TolvanUnTrustedDirectory": self.path("sandbox"), "TolvanTrustedDirectory": self.path("trusted")}
        with open(self.path("bundle", "Info.plist"), "wb") as f:
            plistlib.dump(settings, f)
        return vm

    def test_the_sandbox_after_file_access_is_disabled(self):
        for d in ("sandbox", "sandboxes", "sandbox2", "outside", "trusted"):
            os.mkdir(self.path(d))
        for d in ("sandbox2", "outside"):
            with open(self.path(d, "x.txt"), "wb") as f:
                f.write(b"x")
        os.symlink(self.path("outside"), self.path("sandbox", "out"))
        os.symlink(self.path("sandbox"), self.path("via"))
        sb = self.path("sandbox")
        cases = [
            ("open", sb + "/a.txt", "true"),
            ("open", sb + "//b.txt", "true"),
            ("open", sb + "/../outside/c.txt", "false"),
            ("open", sb + "/out/d.txt", "false"),
            ("open", sb + "/out/../e.txt", "false"),
            ("open", self.path("via", "f.txt"), "true"),
            ("open", sb, "false"),
            ("open", sb + "es/g.txt", "false"),
            ("open", self.dir, "false"),
            ("open", "/tmp", "false"),
            ("list", sb, "true"),
            ("list", sb + "/", "true"),
            ("list", sb + "2", "false"),
            ("list", self.dir, "false"),
            ("list", sb + "/out", "false"),
            ("create", sb + "/made", "true"),
            ("create", sb + "/../made", "false"),
            ("create", sb + "es/made", "false"),
            ("delete", sb + "/a.txt", "true"),
            ("delete", sb + "/../outside/x.txt", "false"),
            ("delete", sb + "/out/x.txt", "false"),
        ]
        ops = {"open": "(FileStream fileNamed: %s) notNil",
               "list": "(FileDirectory entriesIn: %s) size > 0",
               "create": "FileDirectory create: %s",
               "delete": "FileStream delete: %s"}
        with open(self.path("sandbox", "seen.txt"), "wb") as f:
            f.write(b"so that an allowed listing is not empty")
        body = ". ".join("T show: (%s)" % (ops[op] % st(p)) for op, p, _ in cases)
        out = self.lines("""T show: FileStream hasFileAccess. T show: T canWriteImage.
            T show: T untrustedDirectory. T show: T secureDirectory.
            FileStream disableFileAccess. T disableImageWrite.
            T show: FileStream hasFileAccess. T show: T canWriteImage. T show: FileStream primStdioHandles. """ + body,
                         vm=self.bundle())
        self.assertEqual(out[:7], ["true", "true", st(sb + "/"), st(self.path("trusted") + "/"), "false", "false",
                                   "nil"])
        for (op, p, want), got in zip(cases, out[7:]):
            self.assertEqual(got, want, "%s %s" % (op, p))
        self.assertEqual(len(out), 7 + len(cases))
        self.assertTrue(os.path.exists(self.path("outside", "x.txt")))
        self.assertFalse(os.path.exists(self.path("outside", "c.txt")))
        self.assertFalse(os.path.exists(self.path("made")))
        self.assertTrue(os.path.isdir(self.path("sandbox", "made")))

    def test_entries_named_out_of_the_sandbox_answer_nil_whether_they_exist_or_not(self):
        for d in ("sandbox", "outside"):
            os.mkdir(self.path(d))
        os.mkdir(self.path("sandbox", "sub"))
        for f in (("sandbox", "in.txt"), ("sandbox", "sub", "deep.txt"), ("outside", "secret.txt")):
            with open(self.path(*f), "wb") as out:
                out.write(b"12345")
        sb = self.path("sandbox")
        cases = [
            ("in.txt", "5"),
            ("sub/deep.txt", "5"),              # a path below the folder stays inside it
            ("../outside/secret.txt", "nil"),   # exists, but outside
            ("../outside/missing.txt", "nil"),  # missing, outside: the same answer
            ("../../../../../../etc/passwd", "nil"),
            ("/etc/passwd", "nil"),
            ("..", "nil"),
            ("missing.txt", "nil"),
        ]
        body = ". ".join("T show: ([:e | e isNil ifTrue: [nil] ifFalse: [e at: 5]] value: (FileDirectory entry: %s in: %s))"
                         % (st(name), st(sb)) for name, _ in cases)
        # Standard output is opened before file access goes off.
        out = self.lines("T show: 0. FileStream disableFileAccess. " + body, vm=self.bundle())[1:]
        for (name, want), got in zip(cases, out):
            self.assertEqual(got, want, name)
        self.assertEqual(len(out), len(cases))

    def test_unloading_the_security_module_does_not_switch_checks_off(self):
        os.mkdir(self.path("sandbox"))
        outside, inside = self.path("o.txt"), self.path("sandbox", "i.txt")
        out = self.lines("""FileStream stdout. FileStream disableFileAccess.
            T show: (FileStream fileNamed: %s) notNil.
            T show: (T unload: 'SecurityPlugin') notNil.
            T show: (FileStream fileNamed: %s) notNil. T show: FileStream hasFileAccess.
            T show: (FileStream fileNamed: %s) notNil.
            T show: (T unload: 'SecurityPlugin') notNil. T disableModuleLoading.
            T show: (FileStream fileNamed: %s) notNil.
            T show: FileStream hasFileAccess""" % (st(outside), st(outside), st(inside), st(inside)),
                         vm=self.bundle())
        self.assertEqual(out, ["false", "true", "false", "false", "true", "true", "false", "false"])
        self.assertFalse(os.path.exists(outside))


if __name__ == "__main__":
    unittest.main()
