"""The end-to-end runner against a stand-in VM: settings, pass, each kind of failure."""
import io
import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', '..', 'tools'))

from imagebuilder import runner  # noqa: E402

FAKE_VM = os.path.join(HERE, 'fake_vm.py')


class Runner(unittest.TestCase):
    def run_file(self, text):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, 'case.st')
            with open(path, 'w') as f:
                f.write(text)
            out = io.StringIO()
            ok = runner.run_test(path, FAKE_VM, 'e2e.case', out=out)
            return ok, out.getvalue()

    def test_settings(self):
        s = runner.parse_settings('"eval: 3 + 4\nstatus: 7\nstdout: 7\nstdout: x\ntimeout: 5\n'
                                  'args: -a -b"!\nrest')
        self.assertEqual(s['eval'], '3 + 4')
        self.assertEqual(s['status'], 7)
        self.assertEqual(s['stdout'], ['7', 'x'])
        self.assertEqual(s['timeout'], 5)
        self.assertEqual(s['args'], ['-a', '-b'])
        self.assertEqual(runner.parse_settings('Object subclass: #Main')['eval'], None)
        # A comment of prose is no settings comment, even with a colon after its first word on a line.
        for prose in ['"Indexed access sent as\nmessages: every index in range."!',
                      '"fib: n by plain recursion,\ntimed by bench/jit_run.py."!', '"Object: identity and printing."!']:
            self.assertEqual(runner.parse_settings(prose)['stdout'], None)
        s = runner.parse_settings('"What the test shows.\nstderr: a\nstderr: b"!')
        self.assertEqual(s['stderr'], ['a', 'b'])
        s = runner.parse_settings('"build: --swapped --stack-pages 2 --base 0x200000"!')
        opts = runner.image_options(s['builder-args'])
        self.assertEqual((opts.swapped, opts.stack_pages, opts.base), (True, 2, 0x200000))

    def test_pass_and_failures(self):
        for text, ok, words in [
                ('"eval: 42\nstatus: 42\nstdout: 42"!', True, ['PASS e2e.case']),
                ('"eval: 42\nstatus: 3"!', False, ['FAIL e2e.case: exit status', 'expected: 3',
                                                   'actual:   42']),
                ('"eval: 5\nstatus: 5\nstdout: 6"!', False, ['FAIL e2e.case: standard output',
                                                             '6', '5']),
                ('"eval: #hang\ntimeout: 1"!', False, ['no exit within 1 s']),
                ('"eval: 3 +"!', False, ['could not be built', 'unexpected end of source']),
                ('"eval: #err\nstderr: oops"!', True, ['PASS e2e.case']),
                ('"eval: #err\nstdout: \nstderr: other"!', False, ['FAIL e2e.case: standard error',
                                                                 'expected:\nother\n', 'actual:\noops']),
                ('"eval: #err\nstatus: 1"!', False, ['  stderr:\noops']),
                # A misspelt setting is named, never ignored.
                ('"eval: 7\nstauts: 7"!', False, ["case.st: line 2: unknown setting 'stauts'"]),
                ('\n\n"What it shows.\nstatus: 7\nstdot: 7"!', False, ["line 5: unknown setting 'stdot'"]),
                ('"eval: 7\nstatus: seven"!', False, ["line 2: status: expected a number, not 'seven'"])]:
            with self.subTest(text=text):
                passed, out = self.run_file(text)
                self.assertEqual(passed, ok, out)
                for w in words:
                    self.assertIn(w, out)

    def test_differential_runs(self):
        # Only a stand-in VM can be told to disagree with itself: its behaviour follows TOLVAN_JIT.
        for text, status, ok, words in [
                ('"eval: 42"!', None, True, ['PASS e2e.case (status 42 in both modes)']),
                ('"eval: #path"!', None, True, ['PASS e2e.case']),
                ('"eval: #modeout"!', None, False, ['FAIL e2e.case: standard output differs',
                                                     'interpreted:\noff\n', 'jit:\non\n']),
                ('"eval: #modestatus"!', None, False, ['FAIL e2e.case: exit status differs',
                                                        'interpreted:\n0', 'jit:\n3']),
                ('"eval: #modehang\ntimeout: 1"!', None, False, ['the jit run made no exit within 1 s']),
                ('"eval: 5"!', 0, False, ['the interpreted run ended with status 5, not 0']),
                ('"eval: 3 +"!', None, False, ['could not be built']),
                ('"eval: 42\ntimeuot: 5"!', None, False, ["unknown setting 'timeuot'"])]:
            with self.subTest(text=text):
                with tempfile.TemporaryDirectory() as d:
                    path = os.path.join(d, 'case.st')
                    with open(path, 'w') as f:
                        f.write(text)
                    out = io.StringIO()
                    passed = runner.run_differential(path, FAKE_VM, 'e2e.case', out=out, status=status)
                self.assertEqual(passed, ok, out.getvalue())
                for w in words:
                    self.assertIn(w, out.getvalue())

    def test_modes_beyond_the_two(self):
        # Each mode's zone and stress reach its run: a program that prints them agrees only
        # across modes that share them; the reference is the first mode.
        for modes, ok, words in [
                (('interpreted', 'jit'), True, ['PASS e2e.case (status 0 in both modes)']),
                (('jit', 'jit-small-stress'), False, ['jit:\n0 -\n', 'jit-small-stress:\n16 4096,8,1\n']),
                (('jit-small', 'jit-stress'), False, ['jit-small:\n16 -\n', 'jit-stress:\n0 4096,8,1\n']),
                (('jit-small-stress', 'jit-small-stress', 'jit-small-stress'), True,
                 ['all 3 modes (jit-small-stress, jit-small-stress, jit-small-stress)'])]:
            with self.subTest(modes=modes):
                with tempfile.TemporaryDirectory() as d:
                    path = os.path.join(d, 'case.st')
                    with open(path, 'w') as f:
                        f.write('"eval: #setting"!')
                    out = io.StringIO()
                    passed = runner.run_differential(path, FAKE_VM, 'e2e.case', out=out, modes=modes)
                self.assertEqual(passed, ok, out.getvalue())
                for w in words:
                    self.assertIn(w, out.getvalue())
        for text in ['jit', 'jit,fast', '']:
            with self.assertRaises(ValueError):
                runner.parse_modes(text)

    def test_main_class_is_the_entry_without_eval(self):
        passed, out = self.run_file('"status: 0"!\nObject subclass: #Main\n'
                                    "\tinstanceVariableNames: ''\n\tclassVariableNames: ''\n"
                                    "\tpackage: 'Test'!\n!Main class methodsFor: 'x'!\nrun\n\t^0\n! !\n")
        self.assertTrue(passed, out)


if __name__ == '__main__':
    unittest.main()
