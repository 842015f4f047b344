"""Kernel and compiler together: images built with --eval, run by the VM, answer the expected exit
status and print the expected output. A check answers 200 when its expression is true. The
checks run twice: with the VM's large-integer primitives, and with them failing
(TOLVAN_FAIL_PRIMITIVES) so that the kernel's own large-integer code runs."""
import os
import subprocess
import sys
import tempfile
import threading
import unittest
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', '..', 'tools'))

from imagebuilder import builder, writer  # noqa: E402

VM = os.environ.get('TOLVAN_EXECUTABLE') or os.path.join(HERE, '..', '..', 'build', 'tolvan')
# The numbered large-integer primitives and the module of digit arithmetic.
LARGE_INTEGER_PRIMITIVES = ('21-37', 'LargeIntegers')
BUILDING = threading.Lock()   # the builder is not made for threads; the runs are


def run(expr, files=(), failing=(), with_output=False):
    """The exit status of the image (and its standard output and standard error with
    with_output), run with the primitives and modules in failing made to fail."""
    with tempfile.TemporaryDirectory(prefix='tolvan-kernel-') as d:
        image = os.path.join(d, 'test.image')
        with BUILDING:
            builder.build_image(list(files), expr).write(image, writer.ImageOptions())
        env = dict(os.environ, TOLVAN_FAIL_PRIMITIVES=','.join(str(f) for f in failing))
        p = subprocess.run([VM, '-headless', image], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, env=env, timeout=60)
    if with_output:
        return p.returncode, p.stdout.decode('latin-1'), p.stderr.decode('latin-1')
    return p.returncode


def run_without(primitives, expr):
    return run(expr, failing=primitives)


def check(expr):
    return '[%s] value == true ifTrue: [200] ifFalse: [201]' % expr


TRUE_CHECKS = [
    # SmallInteger and large integer arithmetic through the Smalltalk fallbacks
    '1073741823 + 1 = 1073741824',
    '(1073741823 + 1) class == LargePositiveInteger',
    '-1073741824 - 1 = -1073741825',
    '(-1073741824 - 1) class == LargeNegativeInteger',
    '(1073741824 - 1) class == SmallInteger',
    '(2 raisedTo: 100) printString = \'1267650600228229401496703205376\'',
    '((2 raisedTo: 100) // (2 raisedTo: 98)) = 4',
    '((2 raisedTo: 100) \\\\ 7) = 2',
    '(100 factorial / 98 factorial) = 9900',
    '(2 raisedTo: 64) negated printString = \'-18446744073709551616\'',
    '((2 raisedTo: 70) - (2 raisedTo: 70)) = 0',
    '(2 raisedTo: 40) > (2 raisedTo: 39)',
    '(2 raisedTo: 40) negated < 5',
    '(12345678901234567890 * 98765432109876543210) printString = \'1219326311370217952237463801111263526900\'',
    '(-7 \\\\ 2) = 1 and: [(7 \\\\ -2) = -1 and: [(-7 // 2) = -4 and: [(-7 rem: 2) = -1]]]',
    '(-1073741824 // -1) = 1073741824',
    '1073741823 * 2 = 2147483646',
    '(1 bitShift: 40) = (2 raisedTo: 40)',
    '1073741823 printString = \'1073741823\' and: [-1073741824 printString = \'-1073741824\']',
    '(3/4) + (1/4) = 1 and: [((1/3) * 3) = 1 and: [(1/2) < (2/3)]]',
    '(6/4) printString = \'3/2\'',
    '(30 gcd: 12) = 6',
    # Floats
    '0.1 + 0.2 > 0.3',
    '(3 + 0.5) = 3.5',
    '2.5 printString = \'2.5\'',
    '(7 / 2.0) = 3.5',
    '3.7 truncated = 3 and: [-3.7 truncated = -3]',
    '1.0e20 truncated = 100000000000000000000 and: [-1.0e20 truncated = -100000000000000000000]',
    '(2 raisedTo: 80) asFloat truncated = (2 raisedTo: 80)',
    '2.5 rounded = 3 and: [-2.5 rounded = -3 and: [2.4 floor = 2 and: [2.4 ceiling = 3]]]',
    '| s | s := ReadStream on: #(1 2 3). s next + s next + s next = 6 and: [s atEnd]',
    '((ReadStream on: \'hello world\') upTo: $ ; upToEnd) = \'world\'',
    'Float infinity isInfinite and: [Float nan isNaN and: [1.5 isInfinite not]]',
    # blocks, closures and non-local return
    '([:a :b :c :d | a + b + c + d] value: 1 value: 2 value: 3 value: 4) = 10',
    '| acc | acc := OrderedCollection new. 1 to: 3 do: [:i | acc add: [i * 10]]. (acc collect: [:b | b value]) asArray = #(10 20 30) or: [(acc collect: [:b | b value]) asArray = #(40 40 40)]',
    '| x blk | x := 1. blk := [x := x + 1]. blk value. blk value. x = 3',
    '| f | f := nil. f := [:n | n < 2 ifTrue: [n] ifFalse: [(f value: n - 1) + (f value: n - 2)]]. (f value: 15) = 610',
    '(#(1 2 3 4) detect: [:e | e > 2]) = 3',
    '([:n | | acc | acc := 0. #(1 2 3) do: [:e | acc := acc + e * n]. acc] value: 2) = 22',
    '| i s | i := 0. s := 0. [i < 10 and: [s < 20]] whileTrue: [i := i + 1. s := s + i]. s = 21',
    '| b | b := [:x | x > 3 ifTrue: [#big] ifFalse: [x = 3 ifTrue: [#three] ifFalse: [#small]]]. (b value: 5) == #big and: [(b value: 3) == #three and: [(b value: 1) == #small]]',
    '| x | x := nil. (x ifNil: [3]) + (4 ifNil: [0] ifNotNil: [:v | v * 2]) = 11',
    '| c | c := 0. 10 timesRepeat: [c := c + 2]. c = 20',
    '| c | c := 0. 10 to: 1 by: -2 do: [:i | c := c + i]. c = 30',
    '| a | a := 1. [:x | a := a + x. [:y | a := a * y] value: 3] value: 2. a = 9',
    '| blocks | blocks := (1 to: 3) collect: [:i | [i]]. ((blocks collect: [:b | b value]) inject: 0 into: [:a :b | a * 10 + b]) = 123',
    '(#(1 2 3) inject: 0 into: [:a :b | a + b]) = 6',
    '((1 to: 5) collect: [:i | i * i]) = #(1 4 9 16 25)',
    '(#(3 4) , #(5)) = #(3 4 5)',
    # exceptions and unwinding
    '([nil foo] on: MessageNotUnderstood do: [:e | e message selector]) == #foo',
    '([nil foo: 1 bar: 2] on: MessageNotUnderstood do: [:e | e message arguments]) = #(1 2)',
    '([1/0] on: ZeroDivide do: [:e | e return: 5]) = 5',
    '([Error signal: \'x\'. 3] on: Error do: [:e | e messageText]) = \'x\'',
    '([(Notification new) signal + 1] on: Notification do: [:e | e resume: 41]) = 42',
    '| r | r := 0. [r := 1] ensure: [r := r + 10]. r = 11',
    '| r | r := 0. [[Error signal] ensure: [r := 5]] on: Error do: [:e | nil]. r = 5',
    '| r | r := 0. [[1/0] ifCurtailed: [r := 7]] on: ZeroDivide do: [:e | nil]. r = 7',
    '([[1/0] on: MessageNotUnderstood do: [:e | 1]] on: ZeroDivide do: [:e | 2]) = 2',
    '| n | n := 0. ([n := n + 1. n < 3 ifTrue: [Error signal]. n] on: Error do: [:e | e retry]) = 3',
    '([ZeroDivide new signal] on: Error, ZeroDivide do: [:e | 4]) = 4',
    '([3 zork] on: MessageNotUnderstood do: [:e | e receiver]) = 3',
    # strings, symbols, collections
    '(\'ab\' , \'cd\') asSymbol == (\'abc\' , \'d\') asSymbol',
    '#foo == \'foo\' asSymbol',
    '#(1 $a #sym \'str\' 2.5) printString = \'#(1 $a #sym \'\'str\'\' 2.5)\'',
    '| d | d := Dictionary new. d at: #a put: 1; at: #b put: 2. (d at: #a) + (d at: #b) = 3',
    '| d | d := Dictionary new. 1 to: 50 do: [:i | d at: i put: i * i]. (d at: 7) = 49 and: [d size = 50]',
    '| s | s := Set new. s add: 3; add: 3; add: 4. s size = 2',
    '(Smalltalk at: #Object) == Object',
    'Smalltalk at: #Answer put: 41. (Smalltalk at: #Answer) + 1 = 42',
    'Object printString = \'Object\' and: [Object class printString = \'Object class\']',
    '(Array comment: \'Arrays\'; comment) = \'Arrays\'',
    '(3 @ 4) x = 3 and: [(1 @ 2) + (3 @ 4) = (4 @ 6)]',
    '(Character value: 65) == $A',
    'nil printString = \'nil\' and: [true printString = \'true\']',
    'Object new printString = \'an Object\'',
    '3 class == SmallInteger and: [3 class class class == Metaclass]',
    '(3 respondsTo: #printString) and: [(3 respondsTo: #zork) not]',
    '| x b c | x := 5. b := [x + 1]. c := b asContext. c sender isNil and: [c closure == b and: [(c tempAt: 1) == (b basicAt: 1) and: [c pc = b startpc and: [c method == thisContext method]]]]',
]


class Kernel(unittest.TestCase):
    def test_results_become_the_exit_status(self):
        for expr, status in [('3 + 4', 7), ('255', 255), ('256', 0), ('-1', 0), ('true', 0),
                             ('false', 1), ('nil', 0), ("'text'", 0), ('nil foo', 1),
                             ('1/0', 1), ('Error signal', 1), ('3 zork: 4', 1)]:
            with self.subTest(expr=expr):
                self.assertEqual(run(expr), status)

    def test_results_and_errors_are_printed(self):
        # The result goes to standard output; an error that nothing handles, its description
        # and its stack, to standard error.
        for expr, status, out, err in [
                ('3 + 4', 7, '7\n', ''), ("'it''s'", 0, "'it''s'\n", ''), ('#(1 $a #b)', 0, '#(1 $a #b)\n', ''),
                ('1/2', 0, '1/2\n', ''), ('100 factorial printString size', 158, '158\n', ''),
                ('nil', 0, 'nil\n', ''), ('Object new', 0, 'an Object\n', ''), ('3 @ 4', 0, '3@4\n', ''),
                ('nil foo', 1, '', 'MessageNotUnderstood: UndefinedObject>>foo\nObject>>doesNotUnderstand:\n'
                 'UndefinedObject>>doIt\nSystem class>>start\n'),
                ('1/0', 1, '', 'ZeroDivide\nInteger>>/\nSmallInteger>>/\nUndefinedObject>>doIt\nSystem class>>start\n'),
                ("Error signal: 'boom'", 1, '', 'Error: boom\nException>>signal:\nException class>>signal:\n'
                 'UndefinedObject>>doIt\nSystem class>>start\n'),
                ('[:x | x foo] value: 3', 1, '', 'MessageNotUnderstood: SmallInteger>>foo\nObject>>doesNotUnderstand:\n'
                 '[] in UndefinedObject>>doIt\nUndefinedObject>>doIt\nSystem class>>start\n'),
                ('2 raisedTo: 64', 0, '18446744073709551616\n', ''), ('-5', 0, '-5\n', ''),
                ('2 raisedTo: 1/2', 0, '1.4142135623730951\n', ''),
                ("Transcript show: 'hi'; cr; show: 'there'. 5", 5, 'hi\nthere\n5\n', ''),
                ("Transcript print: 42; cr. nil foo", 1, '42\n',
                 'MessageNotUnderstood: UndefinedObject>>foo\nObject>>doesNotUnderstand:\n'
                 'UndefinedObject>>doIt\nSystem class>>start\n')]:
            with self.subTest(expr=expr):
                self.assertEqual(run(expr, with_output=True), (status, out, err))
                self.assertEqual(run(expr, failing=LARGE_INTEGER_PRIMITIVES, with_output=True),
                                 (status, out, err))

    def test_a_file_of_do_its_only_prints_what_it_prints(self):
        # No entry: no result to print, and status 0 unless a do-it fails.
        with tempfile.TemporaryDirectory() as d:
            for text, status, out, err in [
                    ("Transcript show: 'hello'; cr!\n", 0, 'hello\n', ''),
                    ("Transcript show: 'one'; cr!\nTranscript show: 'two'!\n", 0, 'one\ntwo\n', ''),
                    ("Transcript show: 'hello'; cr. nil foo!\n", 1, 'hello\n',
                     'MessageNotUnderstood: UndefinedObject>>foo\n')]:
                with self.subTest(text=text):
                    src = os.path.join(d, 'doits.st')
                    with open(src, 'w') as f:
                        f.write(text)
                    result = run(None, files=[src], with_output=True)
                    self.assertEqual(result[:2], (status, out))
                    self.assertTrue(result[2].startswith(err), result[2])

    def test_kernel_copes_with_missing_primitives(self):
        # without identity hashes, hashed collections and method lookups search linearly
        for expr in ['(Smalltalk at: #Object) == Object',
                     '(3 respondsTo: #printString) and: [(3 respondsTo: #zork) not]',
                     '| d | d := IdentityDictionary new. 1 to: 20 do: [:i | d at: i put: i]. (d at: 7) = 7 and: [d size = 20]',
                     '| s | s := Set new. s add: Object; add: Object; add: Array. s size = 2']:
            with self.subTest(expr=expr):
                self.assertEqual(run_without({75}, check(expr)), 200)
        # without allocation an error cannot even be made: the image quits with status 1
        self.assertEqual(run_without({70, 71}, 'nil foo'), 1)
        self.assertEqual(run_without({70, 71}, '3 + 4'), 7)
        # without the context primitives a handler cannot be found: unhandled, status 1
        self.assertEqual(run_without({197, 210}, '[nil foo] on: Error do: [:e | 3]'), 1)
        # the searches for handlers and unwind blocks need no method-header primitive
        self.assertEqual(run_without({68, 195, 197}, check(
            '| r | r := 0. ([[nil foo] ensure: [r := 2]] on: MessageNotUnderstood do: [:e | 3]) + r = 5')), 200)

    def test_the_setting_makes_primitives_fail(self):
        src = """!LargePositiveInteger methodsFor: 'probes'!
probeAdd: n
	<primitive: 21>
	^#failed
!
probeDigitAdd: n
	<primitive: 'primDigitAdd' module: 'LargeIntegers'>
	^#failed
! !
"""
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, 'probes.st')
            with open(path, 'w') as f:
                f.write(src)
            for probe in ['probeAdd:', 'probeDigitAdd:']:
                expr = check('((2 raisedTo: 40) %s (2 raisedTo: 40)) = (2 raisedTo: 41)' % probe)
                with self.subTest(probe=probe):
                    self.assertEqual(run(expr, [path]), 200)
                    self.assertEqual(run(check('((2 raisedTo: 40) %s 1) == #failed' % probe), [path],
                                         failing=LARGE_INTEGER_PRIMITIVES), 200)

    def test_non_local_return_from_an_enumeration(self):
        self.assertEqual(run('#(5 6 7) inject: 0 into: [:a :e | e = 6 ifTrue: [^a + 100]. a + e]'), 105)

    def test_kernel_checks(self):
        cases = [(expr, failing) for expr in TRUE_CHECKS for failing in ((), LARGE_INTEGER_PRIMITIVES)]
        with ThreadPoolExecutor(max_workers=4) as pool:
            statuses = list(pool.map(lambda case: run(check(case[0]), failing=case[1]), cases))
        for (expr, failing), status in zip(cases, statuses):
            with self.subTest(expr=expr, failing=failing):
                self.assertEqual(status, 200)

    def test_deep_recursion_and_cannot_return(self):
        src = '''Object subclass: #Deep
	instanceVariableNames: ''
	classVariableNames: 'Log'
	package: 'Test'!
!Deep class methodsFor: 'x'!
down: n
	n = 0 ifTrue: [^0].
	^(self down: n - 1) + 1
!
escaper
	^[:x | ^x]
!
earlyExit
	^[^3] ensure: [Log := 7]
!
log
	^Log
! !
'''
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, 'deep.st')
            with open(path, 'w') as f:
                f.write(src)
            self.assertEqual(run(check('(Deep down: 3000) = 3000'), [path]), 200)
            # a block whose home method has returned cannot return from it
            self.assertEqual(run('Deep escaper value: 3', [path]), 1)
            self.assertEqual(run(check('([Deep escaper value: 3] on: BlockCannotReturn do: [:e | e result]) = 3'), [path]), 200)
            # a method return from a block runs the ensure: blocks it passes
            self.assertEqual(run('Deep earlyExit + Deep log', [path]), 10)
            # a class without a method dictionary: the send arrives as cannotInterpret:
            self.assertEqual(run(check('Deep methodDictionary: nil. [Deep new zork] on: Error do: [:e | e messageText = \'cannot interpret zork\']'), [path]), 200)

    def test_globals_declared_by_startup_statements(self):
        src = '''Smalltalk at: #Limit put: 10!
Object subclass: #Uses
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'Test'!
!Uses class methodsFor: 'x'!
twice
	^Limit * 2
! !
Smalltalk at: #Limit put: Limit + 1!
'''
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, 'globals.st')
            with open(path, 'w') as f:
                f.write(src)
            self.assertEqual(run('Uses twice', [path]), 22)

    def test_demo_program(self):
        demo = os.path.join(HERE, '..', '..', 'image', 'demo', 'demo.st')
        self.assertEqual(run(None, [demo]), 0)


if __name__ == '__main__':
    unittest.main()
