"""Operating-system processes against real programs (/bin/echo, /bin/cat, python3 scripts):
images built with tools/tolvan-image run the built tolvan, print one result per line, and Python
checks the answers, the programs' effects and the processes left behind. Every VM runs in a
session of its own, so a signal it sends to a group can reach nothing but itself."""

import ctypes
import fcntl
import json
import os
import plistlib
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

TOLVAN = os.environ.get("TOLVAN_EXECUTABLE", "tolvan")
SOURCE_DIR = os.environ.get("TOLVAN_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
IMAGE_BUILDER = os.path.join(SOURCE_DIR, "tools", "tolvan-image")
SUPPORT = os.path.join(SOURCE_DIR, "tests", "osprocess", "support.st")
PYTHON = os.path.realpath(sys.executable)


def st(text):
    """A Smalltalk string literal."""
    return "'" + text.replace("'", "''") + "'"


def shown(text):
    """What T show: prints for a String."""
    return st(text).replace("\n", "\\n")


def st_array(items):
    """A Smalltalk expression for an Array of Strings."""
    if not items:
        return "#()"
    return "((Array new: %d) %s; yourself)" % (len(items), "; ".join("at: %d put: %s" % (i + 1, st(x))
                                                                     for i, x in enumerate(items)))


def py_script(source):
    """python3 -c arguments for ExternalProcess."""
    return st_array(["-c", source])


class VMTest(unittest.TestCase):
    def setUp(self):
        self.dir = os.path.realpath(tempfile.mkdtemp(prefix="tolvan-osprocess-"))
        os.chmod(self.dir, 0o777)
        self.image = os.path.join(self.dir, "test.image")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def build(self, statements):
        subprocess.run([sys.executable, IMAGE_BUILDER, "build", SUPPORT, "--eval", statements + ". 0",
                        "-o", self.image], check=True)

    def start(self, statements, vm=TOLVAN, env=None, stdin=subprocess.DEVNULL):
        self.build(statements)
        environment = dict(os.environ)
        environment.update(env or {})
        return subprocess.Popen([vm, "-headless", self.image], stdin=stdin, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=environment, start_new_session=True)

    def lines(self, statements, vm=TOLVAN, env=None, timeout=60, stdin=subprocess.DEVNULL):
        p = self.start(statements, vm=vm, env=env, stdin=stdin)
        try:
            out, err = p.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)  # the VM and anything it started or forked
            out, err = p.communicate()
            self.fail("hung\nstdout: %s\nstderr: %s" % (out, err))
        finally:
            try:
                os.killpg(p.pid, signal.SIGKILL)  # a forked copy that outlived its test
            except ProcessLookupError:
                pass
        out = out.decode("latin-1").splitlines()
        if p.returncode != 0 or not out or out[-1] != "0":
            self.fail("status %d\nstdout: %s\nstderr: %s" % (p.returncode, out, err.decode("latin-1")))
        return out[:-1]

    def bundle(self):
        """A copy of the executable beside a settings file that names the sandbox."""
        os.mkdir(self.path("bundle"))
        vm = self.path("bundle", "tolvan")
        shutil.copy(TOLVAN, vm)
        with open(self.path("bundle", "Info.plist"), "wb") as f:
            plistlib.dump({"TolvanUnTrustedDirectory": self.path("sandbox")}, f)
        return vm


ODD_ARGUMENTS = ["a b", "it's", '"quoted"', "semi;colon", "$(touch pwned)", "`touch pwned`", "*", "",
                 "back\\slash", "new\nline", "tab\there", "|", "&&", ">out", "caf\u00e9"]


class Programs(VMTest):
    def test_arguments_arrive_verbatim(self):
        args = ODD_ARGUMENTS
        python = ["-c", "import sys, json; print(json.dumps(sys.argv[1:]))"] + args
        out = self.lines("""T show: (T bytes: (ExternalProcess outputOf: '/bin/echo' arguments: %s)).
            T show: (T bytes: (ExternalProcess outputOf: %s arguments: %s))"""
                         % (st_array(args), st(PYTHON), st_array(python)), env={"PYTHONIOENCODING": "latin-1"})
        echoed, printed = (bytes(int(x) for x in line[2:-1].split()).decode("latin-1") for line in out)
        self.assertEqual(echoed, " ".join(args) + "\n")
        self.assertEqual([a.encode("utf-8", "surrogateescape") for a in json.loads(printed)],
                         [a.encode("latin-1") for a in args])
        self.assertFalse(os.path.exists(self.path("pwned")))
        self.assertFalse(os.path.exists("pwned"))

    def test_exit_status_and_the_child_exit_semaphore(self):
        out = self.lines("""| p sem |
            #(0 7 255) do: [:code | p := (ExternalProcess program: %s arguments: (Array with: '-c' with: 'import sys; sys.exit(' , code printString , ')')) start.
                p wait. T show: {p exitCode. p terminationSignal}].
            sem := (System specialObjectsArray at: 39) at: ExternalProcess childExitIndex.
            [sem isSignaled] whileTrue: [sem wait].
            p := (ExternalProcess program: '/bin/true' arguments: #()) start.
            T show: (T waitUntil: [sem isSignaled]).
            T show: ((OSProcess reap: p pid) collect: [:x | x = p pid or: [x = 0]]).
            T show: (OSProcess reap: -1)""" % st(PYTHON))
        self.assertEqual(out, ["#(0 nil)", "#(7 nil)", "#(255 nil)", "true", "#(true true)", "nil"])

    def test_a_child_ended_by_a_signal(self):
        out = self.lines("""| p |
            p := (ExternalProcess program: '/bin/cat' arguments: #()) pipeInput; pipeOutput; start.
            T show: (OSProcess canSignal: p pid).
            T show: p terminate. p wait. T show: {p exitCode. p terminationSignal}.
            T show: (OSProcess canSignal: p pid).
            p := (ExternalProcess program: '/bin/cat' arguments: #()) pipeInput; start.
            OSProcess kill: p pid. p wait. T show: p terminationSignal""")
        self.assertEqual(out, ["true", "0", "#(nil 15)", "false", "9"])

    def test_a_program_that_cannot_start_ends_with_255_and_says_why(self):
        out = self.lines("""| p |
            p := T run: %s arguments: #(). p wait. T show: p exitCode. T show: p stderr upToEnd.
            p := (ExternalProcess program: '/bin/echo' arguments: #()) workingDirectory: %s; pipeError; start.
            p wait. T show: p exitCode. T show: p stderr upToEnd"""
                         % (st(self.path("missing")), st(self.path("nowhere"))))
        self.assertEqual(out, ["255", shown(self.path("missing") + ": No such file or directory\n"),
                               "255", shown("chdir: No such file or directory\n")])

    def test_working_directory_given_and_inherited(self):
        os.mkdir(self.path("sub"))
        out = self.lines("""T show: ((ExternalProcess program: '/bin/pwd' arguments: #()) workingDirectory: %s; pipeOutput; start) output.
            T show: (OSProcess chdir: %s). T show: OSProcess workingDirectory.
            T show: (ExternalProcess outputOf: '/bin/pwd' arguments: #()).
            T show: (OSProcess chdir: %s). T show: OSProcess workingDirectory"""
                         % (st(self.path("sub")), st(self.dir), st(self.path("none"))))
        self.assertEqual(out, [shown(self.path("sub") + "\n"), "nil", st(self.dir), shown(self.dir + "\n"), "2", st(self.dir)])

    def test_a_child_has_default_signals_and_only_its_three_streams(self):
        script = ("import os\n"
                  "fds = []\n"
                  "for fd in range(3, 1024):\n"
                  "    try: os.fstat(fd); fds.append(fd)\n"
                  "    except OSError: pass\n"
                  "print(fds)")
        out = self.lines("""| f |
            f := FileStream fileNamed: %s. OSProcess makePipe.
            OSProcess forward: OSProcess sigusr1 to: Semaphore new.
            T show: (ExternalProcess outputOf: %s arguments: %s).
            T show: (ExternalProcess outputOf: '/bin/cat' arguments: #('/proc/self/status')). f close"""
                         % (st(self.path("open.txt")), st(PYTHON), py_script(script)))
        self.assertEqual(out[0], shown("[]\n"))
        status = dict(line.split(":\t", 1) for line in out[1][1:-1].split("\\n") if ":\t" in line)
        # The VM ignores SIGPIPE and handles SIGUSR1 and SIGCHLD; the child has none of it. (The
        # C library keeps its two internal signals, 32 and 33, ignored in every spawned child.)
        masks = [int(status[k], 16) & 0x7FFFFFFF for k in ("SigIgn", "SigBlk", "SigCgt")]
        self.assertEqual(masks, [0, 0, 0])


class Pipes(VMTest):
    def test_starting_a_child_leaves_the_vm_s_standard_input_alone(self):
        with open(self.path("input"), "wb") as f:
            f.write(b"hello world, and more")
        with open(self.path("input"), "rb") as stdin:
            out = self.lines("""| p | T show: (FileStream stdin next: 5).
                p := (ExternalProcess program: '/bin/cat' arguments: #()) pipeInput; pipeOutput; start.
                p stdin nextPutAll: 'to cat'. p closeInput. T show: p output.
                T show: (FileStream stdin next: 100)""", stdin=stdin)
        self.assertEqual(out, ["'hello'", "'to cat'", "' world, and more'"])

    def test_megabytes_to_and_from_cat(self):
        # 4 MiB through cat in 16 KiB rounds: each round is written, then read back whole.
        out = self.lines("""| p chunk back bad total |
            p := (ExternalProcess program: '/bin/cat' arguments: #()) pipeInput; pipeOutput; start.
            chunk := T string: 16384. bad := 0. total := 0.
            256 timesRepeat: [p stdin nextPutAll: chunk; flush.
                back := p stdout next: 16384. total := total + back size. back = chunk ifFalse: [bad := bad + 1]].
            p closeInput. T show: p stdout upToEnd size. p wait.
            T show: {total. bad. p exitCode}""")
        self.assertEqual(out, ["0", "#(4194304 0 0)"])

    def test_megabytes_from_a_program_in_one_read(self):
        with open(self.path("big"), "wb") as f:
            f.write(bytes(range(256)) * 12288)
        out = self.lines("""| s | s := ExternalProcess outputOf: '/bin/cat' arguments: (Array with: %s).
            T show: s size. T show: (T bytes: (s copyFrom: 255 to: 258))""" % st(self.path("big")))
        self.assertEqual(out, ["3145728", "#(254 255 0 1)"])

    def test_pipe_records(self):
        out = self.lines("""| pair r w session other |
            pair := OSProcess primMakePipe. r := pair at: 1. w := pair at: 2.
            session := OSProcess session.
            T show: {r size. (r at: 17). (w at: 17). (r copyFrom: 1 to: 4) = session. (w copyFrom: 1 to: 4) = session}.
            (FileStream basicNew setFile: w name: 'w') nextPutAll: 'through'.
            T show: (T flush: w). T show: ((FileStream basicNew setFile: r name: 'r') next: 7).
            T show: (T atEnd: r).
            (FileStream basicNew setFile: r name: 'r') close.
            (FileStream basicNew setFile: w name: 'w') nextPutAll: 'nobody reads'.
            T show: (T flush: w).
            other := T pipeWithSession: #[1 0 0 0].
            T show: ((other at: 1) copyFrom: 1 to: 4) asArray.
            T show: (T fileNumber: (other at: 1)). T show: (T nonBlocking: (other at: 2)).
            T show: (T nonBlocking: (ByteArray new: 20)).
            T show: (T nonBlocking: w session: session). T show: (T nonBlocking: w session: #[9 9 9 9]).
            T show: (T stdoutWithSession: session) asArray.
            T show: (T pipeWithSession: 3)""")
        self.assertEqual(out[:9], ["#(20 0 1 true true)", "0", "'through'", "false", "-1", "#(1 0 0 0)",
                                   "nil", "nil", "nil"])
        self.assertEqual(out[9:11], ["0", "nil"])
        record = eval(out[11].replace("#(", "[").replace(")", "]").replace(" ", ","))
        self.assertEqual(record[8:], [0] * 8 + [1, 0, 0, 0])
        self.assertEqual(out[12], "nil")


class Signals(VMTest):
    def await_line(self, p, want):
        line = p.stdout.readline().decode("latin-1").strip()
        self.assertEqual(line, want, p.stderr.read().decode("latin-1") if not line else "")

    def test_sigusr1_reaches_a_semaphore_waiting_busy_and_through_another_thread(self):
        p = self.start("""| sem got n |
            sem := Semaphore new.
            T show: (OSProcess forward: OSProcess sigusr1 to: sem) size.
            T show: #waiting. sem wait. T show: #woken.
            got := false.
            [sem wait. got := true] forkAt: Processor activePriority + 1.
            T show: #busy. n := 0.
            [got or: [n > 200000000]] whileFalse: [n := n + 1].
            T show: got.
            T show: #thread. sem wait. (Delay forMilliseconds: 200) wait. T show: sem excessSignals.
            T show: (OSProcess stopForwarding: OSProcess sigusr1) size""")
        try:
            self.await_line(p, "4")
            for phase, after in (("#waiting", "#woken"), ("#busy", "true")):
                self.await_line(p, phase)
                time.sleep(0.1)
                os.kill(p.pid, signal.SIGUSR1)
                self.await_line(p, after)
            self.await_line(p, "#thread")
            # To a thread other than the interpreter's: handled again on the interpreter's thread,
            # and the semaphore is signalled once.
            others = [int(t) for t in os.listdir("/proc/%d/task" % p.pid) if int(t) != p.pid]
            self.assertTrue(others)
            libc = ctypes.CDLL(None, use_errno=True)
            tgkill = 234 if ctypes.sizeof(ctypes.c_void_p) == 8 else 270
            self.assertEqual(libc.syscall(tgkill, p.pid, others[0], signal.SIGUSR1), 0)
            self.await_line(p, "0")
            self.await_line(p, "4")
            self.assertEqual(p.wait(timeout=30), 0)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()

    def test_a_flood_of_signals_while_the_vm_signals_its_own_semaphores(self):
        # The handler only enqueues on the VM's lock-free ring: signals that land in the middle of
        # the VM's own enqueues and drains (a timer and a child exit each round) never stop it.
        p = self.start("""| sem count end |
            sem := Semaphore new. count := 0.
            OSProcess forward: OSProcess sigusr1 to: sem.
            [[sem wait. count := count + 1] repeat] forkAt: Processor activePriority + 1.
            T show: #ready. end := System millisecondClock + 1500.
            [System millisecondClock < end] whileTrue:
                [(ExternalProcess program: '/bin/true' arguments: #()) start wait. (Delay forMilliseconds: 1) wait].
            T show: count > 0""")
        try:
            self.assertEqual(p.stdout.readline().strip(), b"#ready")
            sent, deadline = 0, time.time() + 1.0
            while time.time() < deadline:
                os.kill(p.pid, signal.SIGUSR1)
                sent += 1
            out, err = p.communicate(timeout=60)
            self.assertEqual(out.decode().split(), ["true", "0"], err)
            self.assertEqual(p.returncode, 0)
            self.assertGreater(sent, 1000)
        finally:
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()

    def test_forwarded_signals_leave_the_frames_of_machine_code_alone(self):
        # Machine code runs with the native stack pointer on a stack page: a handler running
        # there would write over the page below, which a deep recursion keeps full of frames.
        p = self.start("""| sem count end f bad rounds |
            sem := Semaphore new. count := 0. bad := 0. rounds := 0.
            OSProcess forward: OSProcess sigusr1 to: sem.
            [[sem wait. count := count + 1] repeat] forkAt: Processor activePriority + 1.
            f := nil.
            f := [:n | n = 0 ifTrue: [0] ifFalse: [n + (f value: n - 1)]].
            T show: #ready. end := System millisecondClock + 1500.
            [System millisecondClock < end] whileTrue:
                [(f value: 3000) = 4501500 ifFalse: [bad := bad + 1]. rounds := rounds + 1].
            T show: bad. T show: rounds > 10. T show: count > 0""", env={"TOLVAN_JIT": "on"})
        try:
            self.assertEqual(p.stdout.readline().strip(), b"#ready")
            deadline = time.time() + 1.0
            while time.time() < deadline and p.poll() is None:
                os.kill(p.pid, signal.SIGUSR1)
            out, err = p.communicate(timeout=60)
            self.assertEqual(out.decode().split(), ["0", "true", "true", "0"], err)
            self.assertEqual(p.returncode, 0)
        finally:
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()

    def test_forwarding_is_refused_for_the_vm_s_own_and_out_of_range_signals(self):
        cases = [(11, 1), (7, 1), (8, 1), (29, 1), (27, 1), (17, 1), (0, 1), (32, 1), (34, 1), (9, 1),
                 (10, 256), (10, -1), (10, "'x'")]
        body = ". ".join("T show: (OSProcess primForward: %d toIndex: %s)" % (s, k) for s, k in cases)
        out = self.lines("""| sem first second |
            %s.
            sem := Semaphore new.
            T show: (OSProcess stopForwarding: 12).
            first := OSProcess forward: 12 to: sem. T show: (T semaIndexFor: 12) > 0.
            T show: (OSProcess forward: 12 to: sem).
            second := OSProcess stopForwarding: 12.
            T show: (T semaIndexFor: 12). T show: (T semaIndexFor: 40).
            first := OSProcess forward: 12 to: sem. T show: (OSProcess stopForwarding: 12) = second.
            T show: (OSProcess forward: 12 to: sem) = first.
            T show: (OSProcess primForward: 12 toIndex: 0) = second""" % body)
        self.assertEqual(out, ["nil"] * len(cases) + ["nil", "true", "nil", "0", "nil", "true", "true", "true"])

    def test_signal_numbers_are_the_host_s(self):
        out = self.lines("""T show: {T sigHup. OSProcess sigint. T sigQuit. OSProcess sigkill. T sigPipe.
            OSProcess sigterm. OSProcess sigchld. OSProcess sigusr1. OSProcess sigusr2}""")
        self.assertEqual(out, ["#(1 2 3 9 13 15 17 10 12)"])

    def test_no_signal_goes_to_a_group_or_to_every_process(self):
        out = self.lines("""| group |
            group := T processGroup.
            T show: {T sendSigterm: 0. T sendSigterm: group negated. T sendSigterm: -1. T sendSigusr2: 0.
                T sendSigterm: 'x'. OSProcess canSignal: 0. OSProcess canSignal: -1. OSProcess canSignal: OSProcess pid}.
            T show: (OSProcess killOnExit: #(0) signal: nil). T show: (OSProcess killOnExit: #(-1) signal: nil).
            T show: (OSProcess killOnExit: #(12 'x') signal: nil). T show: (OSProcess killOnExit: #() signal: 'x')""")
        self.assertEqual(out, ["#(-1 -1 -1 -1 -1 false false true)", "nil", "nil", "nil", "nil"])

    def test_registered_children_are_signalled_at_exit(self):
        p = self.start("""| a b c |
            a := (ExternalProcess program: '/bin/sleep' arguments: #('30')) start.
            b := (ExternalProcess program: '/bin/sleep' arguments: #('30')) start.
            c := (ExternalProcess program: '/bin/sleep' arguments: #('30')) start.
            T show: (OSProcess killOnExit: {a pid. b pid} signal: nil) notNil.
            T show: {a pid. b pid. c pid}""")
        # The children hold the VM's standard output: its end is not waited for.
        lines = [p.stdout.readline().decode().strip() for _ in range(2)]
        self.assertEqual(p.wait(timeout=30), 0)
        p.stdout.close()
        p.stderr.close()
        self.assertEqual(lines[0], "true")
        a, b, c = (int(x) for x in lines[1][2:-1].split())
        try:
            def state(pid):
                try:
                    with open("/proc/%d/stat" % pid) as f:
                        return f.read().rsplit(")", 1)[1].split()[0]
                except FileNotFoundError:
                    return "gone"
            deadline = time.time() + 10
            while time.time() < deadline and not all(state(x) in ("Z", "gone") for x in (a, b)):
                time.sleep(0.05)
            self.assertIn(state(a), ("Z", "gone"))
            self.assertIn(state(b), ("Z", "gone"))
            self.assertNotIn(state(c), ("Z", "gone"))
        finally:
            for x in (a, b, c):
                try:
                    os.kill(x, signal.SIGKILL)
                except ProcessLookupError:
                    pass


class Environment(VMTest):
    def test_environment_and_command_line(self):
        out = self.lines("""| n |
            n := 0. [(OSProcess primEnvironmentAt: n + 1) notNil] whileTrue: [n := n + 1].
            T show: {OSProcess primEnvironmentAt: 0. OSProcess primEnvironmentAt: n + 1. n > 0}.
            T show: (OSProcess environment at: 'TOLVAN_TEST_GIVEN').
            T show: {OSProcess argumentAt: 0. OSProcess argumentAt: 2. OSProcess argumentAt: 4}.
            T show: (OSProcess argumentAt: 3) = (%s).
            T show: (OSProcess environmentAt: 'TOLVAN_TEST_SET').
            T show: (OSProcess environmentAt: 'TOLVAN_TEST_SET' put: '1').
            T show: (OSProcess environmentAt: 'TOLVAN_TEST_SET').
            T show: (OSProcess removeEnvironmentKey: 'TOLVAN_TEST_SET').
            T show: (OSProcess environmentAt: 'TOLVAN_TEST_SET').
            T show: (OSProcess primPutEnv: 'A=1' , T nul , 'B=2')""" % st(self.image),
                         env={"TOLVAN_TEST_GIVEN": "given value"})
        self.assertEqual(out, ["#(nil nil true)", "'given value'", "#(nil '-headless' nil)", "true", "nil",
                               "'1'", "'1'", "'TOLVAN_TEST_SET'", "nil", "nil"])

    def test_identities_are_the_vm_process_s_own(self):
        # The VM is this test's child, so its parent is this process.
        p = self.start("T show: {OSProcess pid. OSProcess ppid. OSProcess uid. OSProcess gid}")
        out, err = p.communicate(timeout=60)
        self.assertEqual(out.decode("latin-1").splitlines(),
                         ["#(%d %d %d %d)" % (p.pid, os.getpid(), os.getuid(), os.getgid()), "0"], err)

    def test_a_child_sees_environment_changes(self):
        out = self.lines("""| d |
            OSProcess environmentAt: 'TOLVAN_CHILD' put: 'seen by child'.
            T show: (ExternalProcess outputOf: '/usr/bin/env' arguments: #()).
            d := Dictionary new. d at: 'ONLY' put: 'this'; at: 'AND' put: 'that=too'.
            T show: ((ExternalProcess program: '/usr/bin/env' arguments: #()) environment: d; pipeOutput; start) output.
            d at: 'BAD' put: 'x' , T nul , 'y'.
            T show: ((ExternalProcess program: '/usr/bin/env' arguments: #()) environment: d; pipeOutput; start)""",
                         env={"TOLVAN_GIVEN": "1"})
        inherited, own = (line[1:-1].replace("''", "'").split("\\n") for line in out[:2])
        self.assertIn("TOLVAN_CHILD=seen by child", inherited)
        self.assertIn("TOLVAN_GIVEN=1", inherited)
        self.assertEqual(sorted(own), ["", "AND=that=too", "ONLY=this"])
        self.assertEqual(out[2], "nil")


class Files(VMTest):
    def test_working_directory_paths_and_modes(self):
        long_dir = self.path("d" * 150)
        os.mkdir(long_dir)
        deep = self.dir
        while len(deep) < 1500:
            deep = os.path.join(deep, "x" * 200)
            os.mkdir(deep)
        with open(self.path("suid"), "wb"):
            pass
        os.chmod(self.path("suid"), 0o4755)
        out = self.lines("""T show: (OSProcess chdir: %s). T show: OSProcess workingDirectory size.
            T show: (OSProcess realpath: %s) size.
            T show: (OSProcess realpath: %s). T show: (OSProcess realpath: %s).
            T show: (OSProcess protectionMask: %s). T show: (OSProcess stat: %s).
            T show: ((OSProcess stat: %s) at: 1) = OSProcess uid.
            T show: (OSProcess protectionMask: %s , T nul). T show: (OSProcess errorMessage: 2)"""
                         % (st(long_dir), st(deep + "/./"), st(self.dir + "/sub/.."), st(self.path("nothing")),
                            st(self.path("suid")), st(self.path("nothing")), st(self.path("suid")), st(self.path("suid"))))
        self.assertEqual(out, ["nil", str(len(long_dir)), str(len(deep)), "nil", "nil", "#(4 7 5 5)", "2",
                               "true", "#failed", "'No such file or directory'"])


class Locks(VMTest):
    def test_locks_between_processes(self):
        target = self.path("locked")
        with open(target, "wb") as f:
            f.write(b"0123456789")
        probe = ("import fcntl, sys\n"
                 "f = open(sys.argv[1], 'r+b')\n"
                 "try:\n"
                 "    fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB, 4, 0)\n"
                 "    print('free')\n"
                 "except OSError:\n"
                 "    print('busy')\n")
        holder = subprocess.Popen([PYTHON, "-c",
                                   "import fcntl, sys, time\n"
                                   "f = open(sys.argv[1], 'r+b')\n"
                                   "fcntl.lockf(f, fcntl.LOCK_EX, 2, 6)\n"
                                   "print('held', flush=True)\n"
                                   "sys.stdin.read()\n", target],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            self.assertEqual(holder.stdout.readline(), b"held\n")
            out = self.lines("""| f args |
                f := FileStream fileNamed: %s. args := (Array with: '-c' with: %s with: %s).
                T show: (ExternalProcess outputOf: %s arguments: args).
                T show: (OSProcess lock: f from: 0 length: 4 exclusive: true).
                T show: (ExternalProcess outputOf: %s arguments: args).
                T show: (OSProcess testLock: f from: 0 length: 4 exclusive: true) first.
                T show: (OSProcess testLock: f from: 6 length: 2 exclusive: false).
                T show: (OSProcess lock: f from: 6 length: 1 exclusive: false).
                T show: (OSProcess unlock: f from: 0 length: 4).
                T show: (ExternalProcess outputOf: %s arguments: args). f close"""
                             % (st(target), st(probe), st(target), st(PYTHON), st(PYTHON), st(PYTHON)))
        finally:
            holder.stdin.close()
            holder.wait(timeout=10)
        self.assertEqual(out[:4], ["'free\\n'", "0", "'busy\\n'", "true"])
        self.assertEqual(out[4], "#(false %d %d 0 6 2)" % (holder.pid, fcntl.F_WRLCK))
        self.assertEqual(out[5:], ["-1", "0", "'free\\n'"])


class Sandbox(VMTest):
    def test_process_creation_and_signals_refused_once_sandboxed(self):
        out = self.lines("""| p |
            T disableFileAccess.
            T show: (ExternalProcess program: '/bin/echo' arguments: #()) start.
            T show: (T sendSigterm: OSProcess pid). T show: OSProcess fork""")
        self.assertEqual(out, ["nil", "-1", "-1"])

    def test_the_first_decision_stands(self):
        out = self.lines("""T show: (ExternalProcess outputOf: '/bin/echo' arguments: #('free')).
            T disableFileAccess.
            T show: (ExternalProcess outputOf: '/bin/echo' arguments: #('still'))""")
        self.assertEqual(out, ["'free\\n'", "'still\\n'"])

    def test_paths_and_the_environment_follow_the_file_rules(self):
        os.mkdir(self.path("sandbox"))
        os.mkdir(self.path("sandbox", "in"))
        os.mkdir(self.path("outside"))
        sb = self.path("sandbox")
        out = self.lines("""T disableFileAccess.
            T show: {OSProcess chdir: %s. OSProcess chdir: %s. OSProcess chdir: %s}.
            T show: OSProcess workingDirectory.
            T show: {OSProcess realpath: %s. OSProcess realpath: %s}.
            T show: {(OSProcess stat: %s) class == Array. OSProcess stat: %s. OSProcess protectionMask: %s}.
            T show: {OSProcess primPutEnv: 'X=1'. OSProcess primUnsetEnv: 'HOME'}"""
                         % (st(self.path("outside")), st(sb + "/in"), st(sb + "/in/../../outside"),
                            st(sb + "/in/.."), st(self.path("outside")),
                            st(sb + "/in"), st(self.path("outside")), st(sb + "/../outside")),
                         vm=self.bundle())
        self.assertEqual(out, ["#(13 nil 13)", st(sb + "/in"), "#(%s nil)" % st(sb), "#(true 13 13)", "#(nil nil)"])


class Faults(VMTest):
    def test_bad_requests_are_refused_before_anything_starts(self):
        # Each case changes one argument of a good request for /bin/echo.
        good = {"path": "'/bin/echo' , T nul", "in": "nil", "out": "nil", "err": "nil",
                "args": "(v at: 1)", "offsets": "(v at: 2)", "env": "nil", "envOffsets": "nil", "dir": "nil"}
        cases = [
            ("path", "'/bin/echo'"), ("path", "'/bin/echo' , T nul , 'x' , T nul"), ("path", "T nul"),
            ("path", "3"), ("in", "3"), ("out", "#(1 2)"), ("dir", "'/tmp'"), ("dir", "''"), ("dir", "4"),
            ("args", "(ByteArray new: 4)"), ("args", "3"), ("args", "nil"), ("offsets", "#(8 100)"),
            ("offsets", "#(4 8)"), ("offsets", "#(8 ''x'')"), ("offsets", "nil"), ("offsets", "#(8 -1)"),
            ("args", "(v at: 1) copy at: 17 put: 0; yourself"),
            ("args", "(v at: 1) copy at: 9 put: 1; yourself"),
            ("args", "(v at: 1) copyFrom: 1 to: 16"),
            ("env", "(v at: 1)"), ("env", "(w at: 1)"), ("env", "7"),
        ]
        calls = []
        for key, value in cases:
            a = dict(good)
            a[key] = value
            if key == "env" and value != "7":
                a["envOffsets"] = "(w at: 2)" if "w" in value else "#(12 100)"
            calls.append("T show: (T forkExec: (%(path)s) stdin: (%(in)s) stdout: (%(out)s) stderr: (%(err)s) "
                         "arguments: (%(args)s) offsets: (%(offsets)s) environment: (%(env)s) offsets: (%(envOffsets)s) "
                         "directory: (%(dir)s))" % a)
        out = self.lines("""| v w b |
            v := ExternalProcess new vectorOf: #('/bin/echo' 'ok').
            w := ExternalProcess new vectorOf: (Array with: 'A=' , T nul , 'B').
            %s.
            T show: (OSProcess reap: -1).
            b := (v at: 1) copy. T show: (T fixPointers: b offsets: (v at: 2) count: 3).
            T show: (T fixPointers: b offsets: (v at: 2) count: 1000000).
            T show: (T fixPointers: b offsets: (v at: 2) count: -1).
            T show: (T fixPointers: 5 offsets: (v at: 2) count: 1).
            T show: (T fixPointers: b offsets: #(8 99) count: 2).
            T show: (T fixPointers: b offsets: (v at: 2) count: 2) == b""" % ".\n".join(calls))
        self.assertEqual(out, ["nil"] * (len(cases) + 1 + 5) + ["true"])

    def test_records_and_the_vm_s_own_descriptors(self):
        out = self.lines("""| f pair forged fd |
            f := FileStream fileNamed: %s. pair := OSProcess primMakePipe.
            forged := (pair at: 1) copy. forged at: 5 put: 99.
            T show: {T fileNumber: forged. T fileNumber: (ByteArray new: 20). T fileNumber: 3. T fileNumber: (ByteArray new: 19)}.
            fd := T fileNumber: (pair at: 2).
            T show: {T close: 0. T close: 1. T close: 2. T close: fd. T close: (OSProcess descriptorOf: f). T close: -1}.
            T show: {T dup: fd to: 1. T dup: fd to: (OSProcess descriptorOf: f). T dup: -1 to: 300}.
            T show: {T dup: fd to: 300. T close: 300. T close: 300}.
            f nextPutAll: 'still mine'. f close. T show: #done""" % st(self.path("mine")))
        self.assertEqual(out, ["#(nil nil nil nil)", "#(nil nil nil nil nil nil)", "#(nil nil nil)",
                               "#(300 0 -1)", "#done"])
        with open(self.path("mine"), "rb") as f:
            self.assertEqual(f.read(), b"still mine")

    def test_a_forked_vm_has_a_heartbeat_and_its_own_output(self):
        out = self.lines("""| pid reaped done |
            FileStream stdout nextPutAll: 'before '.
            pid := OSProcess fork.
            pid = 0 ifTrue:
                [done := false.
                [(Delay forMilliseconds: 20) wait. done := true] forkAt: Processor activePriority + 1.
                [done] whileFalse.
                T show: #child. System quit: 3].
            T show: pid > 0.
            T waitUntil: [(reaped := OSProcess reap: pid) notNil].
            T show: ((reaped at: 2) bitShift: -8).
            pid := T forkWithoutHandler. pid = 0 ifTrue: [System quit: 4].
            T waitUntil: [(reaped := OSProcess reap: pid) notNil].
            T show: ((reaped at: 2) bitShift: -8)""", timeout=30)
        # What was buffered before the fork comes out once, not once per process.
        self.assertEqual("\n".join(out).count("before "), 1)
        self.assertEqual(sorted(line.replace("before ", "") for line in out), ["#child", "3", "4", "true"])


class ManyRuns(VMTest):
    def test_a_thousand_runs_leave_no_zombie_and_no_descriptor(self):
        out = self.lines("""| before bad |
            before := (FileDirectory entriesIn: '/proc/self/fd') size.
            bad := 0.
            1 to: 1000 do: [:i | (ExternalProcess outputOf: '/bin/echo' arguments: (Array with: i printString)) = (i printString , (String with: (Character value: 10))) ifFalse: [bad := bad + 1]].
            T show: bad. T show: (OSProcess reap: -1). T show: ExternalProcess running size.
            T show: (FileDirectory entriesIn: '/proc/self/fd') size - before""", timeout=120)
        self.assertEqual(out, ["0", "nil", "0", "0"])


if __name__ == "__main__":
    unittest.main()
