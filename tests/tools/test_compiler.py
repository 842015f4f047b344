"""Compiled bytes of source snippets against bytes derived by hand from the bytecode table."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'tools'))

from imagebuilder.compiler import Compiler, ClassEnv  # noqa: E402
from imagebuilder.parser import CompileError  # noqa: E402

ENV = ClassEnv('Foo', inst_vars=['a', 'b'])


def compile_(src, env=ENV):
    return Compiler(env, {'Transcript', 'Foo'}, 'snippet.st').compile_source(src)


# (source, expected bytecodes, expected primitive)
CASES = [
    # returns and quick methods
    ('foo ^self', [120], 256),
    ('foo ^true', [121], 257),
    ('foo ^nil', [123], 259),
    ('foo ^1', [118, 124], 262),
    ('foo ^a', [0, 124], 264),
    ('foo ^b', [1, 124], 265),
    ('foo', [120], 0),
    ('foo: x ^x', [16, 124], 0),
    ('foo ^thisContext', [137, 124], 0),
    # pushes, literals and special selectors
    ('foo ^3 + 4', [32, 33, 176, 124], 0),
    ('foo ^1 - 2', [118, 119, 177, 124], 0),
    ('foo ^-1 < 0', [116, 117, 178, 124], 0),
    ('foo ^a == b', [0, 1, 198, 124], 0),
    ('foo ^a class', [0, 199, 124], 0),
    ('foo ^a at: 1 put: b', [0, 118, 1, 193, 124], 0),
    ('foo ^{1. 2}', [118, 119, 138, 130, 124], 0),
    ('foo ^Transcript', [64, 124], 0),
    # sends
    ('foo self bar', [112, 208, 135, 120], 0),
    ('foo ^self bar: 1', [112, 118, 224, 124], 0),
    ('foo ^self a: 1 b: 2', [112, 118, 119, 240, 124], 0),
    ('foo ^self a: 1 b: 2 c: 3', [112, 118, 119, 32, 131, 97, 124], 0),
    ('foo ^super foo', [112, 133, 0, 124], 0),
    ('foo ^super a: 1 b: 2', [112, 118, 119, 133, 64, 124], 0),
    ('foo ^self a; b', [112, 136, 208, 135, 209, 124], 0),
    # stores
    ('foo a := 3', [32, 96, 120], 0),
    ('foo ^a := 3', [32, 129, 0, 124], 0),
    ('foo | t | t := a. ^t', [0, 104, 16, 124], 0),
    ('foo ^Transcript := 1', [118, 129, 192, 124], 0),
    # open-coded control messages
    ('foo ^a ifTrue: [1] ifFalse: [2]', [0, 153, 118, 144, 119, 124], 0),
    ('foo ^a ifFalse: [1] ifTrue: [2]', [0, 153, 119, 144, 118, 124], 0),
    ('foo ^a ifTrue: [1]', [0, 153, 118, 144, 115, 124], 0),
    ('foo a ifTrue: [self b]. ^1', [0, 154, 112, 208, 135, 118, 124], 0),
    ('foo a ifFalse: [self b]', [0, 168, 3, 112, 208, 135, 120], 0),
    ('foo ^a and: [b]', [0, 153, 1, 144, 114, 124], 0),
    ('foo ^a or: [b]', [0, 168, 2, 1, 144, 113, 124], 0),
    ('foo ^a ifNil: [1]', [0, 136, 115, 198, 153, 135, 118, 124], 0),
    ('foo ^a ifNotNil: [:x | x]', [0, 136, 115, 198, 168, 4, 129, 64, 135, 16, 124], 0),
    ('foo [a] whileTrue: [a := false]', [0, 155, 114, 96, 163, 250, 120], 0),
    ('foo [a] whileFalse', [0, 168, 2, 163, 251, 120], 0),
    ('foo 1 to: 10 do: [:i | self bar: i]',
     [118, 104, 16, 32, 180, 172, 10, 112, 16, 225, 135, 16, 118, 176, 104, 163, 241, 120], 0),
    ('foo 5 to: 1 by: -1 do: [:i | a := i]',
     [32, 104, 16, 118, 181, 159, 16, 96, 16, 116, 176, 104, 163, 244, 120], 0),
    ('foo: n n timesRepeat: [a := 0]',
     [16, 106, 118, 105, 17, 18, 180, 159, 117, 96, 17, 118, 176, 105, 163, 244, 120], 0),
    # closures, copied values, temp vectors and non-local return
    ('foo ^[]', [143, 0, 0, 2, 115, 125, 124], 0),
    ('foo: x ^[x]', [16, 143, 16, 0, 2, 16, 125, 124], 0),
    ('foo ^[:x :y | x]', [143, 2, 0, 2, 16, 125, 124], 0),
    ('foo ^[:x | | t | t := x. t]', [143, 1, 0, 5, 115, 16, 105, 17, 125, 124], 0),
    ('foo | t | [t := 1] value. ^t',
     [138, 1, 104, 16, 143, 16, 0, 5, 118, 141, 0, 0, 125, 201, 135, 140, 0, 0, 124], 0),
    ('foo ^[:x | ^x] value: 3', [143, 1, 0, 2, 16, 124, 32, 202, 124], 0),
    ('foo: x ^[[x]]', [16, 143, 16, 0, 8, 16, 143, 16, 0, 2, 16, 125, 125, 124], 0),
    # primitives
    ('foo <primitive: 60> ^nil', [123], 60),
    ('foo <primitive: 60 error: ec> ^ec', [129, 64, 16, 124], 60),
    ('foo: x <primitive: 61 error: code> ^code', [129, 65, 17, 124], 61),
    ('foo <primitive: 600> ^nil', [123], 600),
]


class CompilerBytes(unittest.TestCase):
    def test_snippets(self):
        for src, code, prim in CASES:
            with self.subTest(src=src):
                m = compile_(src)
                self.assertEqual(list(m.code), code)
                self.assertEqual(m.primitive, prim)

    def test_last_literals_are_selector_and_class_binding(self):
        m = compile_('foo: x ^x bar')
        self.assertEqual(m.literals, [('symbol', 'bar'), ('symbol', 'foo:'), ('binding', 'Foo', False)])

    def test_header_fields(self):
        m = compile_('foo: x bar: y | t u | <primitive: 600> ^x')
        raw = (m.header() << 1) | 1
        self.assertEqual(raw & 1, 1)
        prim = ((raw >> 20) & 0x200) | ((raw >> 1) & 0x1FF)
        self.assertEqual(prim, 600)
        self.assertEqual((raw >> 25) & 0xF, 2)       # arguments
        self.assertEqual((raw >> 19) & 0x3F, 4)      # temporaries, arguments included
        self.assertEqual((raw >> 10) & 0xFF, len(m.literals))
        self.assertEqual((raw >> 18) & 1, 0)

    def test_large_frame_when_the_stack_outgrows_a_small_context(self):
        temps = ' '.join('t%d' % i for i in range(14))
        small = compile_('foo | %s | ^t0' % temps)
        self.assertFalse(small.large)
        big = compile_('foo | %s | ^self a: 1 b: 2 c: 3' % temps)
        self.assertTrue(big.large)

    def test_extended_forms(self):
        temps = ' '.join('t%d' % i for i in range(17))
        m = compile_('foo | %s | t16 := 1. ^t16' % temps)
        self.assertEqual(list(m.code), [118, 130, 64 | 16, 128, 64 | 16, 124])
        env = ClassEnv('Big', inst_vars=['v%d' % i for i in range(70)])
        m = Compiler(env, set()).compile_source('foo v20 := v65. ^v20')
        self.assertEqual(list(m.code), [132, 64, 65, 130, 20, 128, 20, 124])
        sels = ' '.join('self s%d.' % i for i in range(17))
        m = compile_('foo ' + sels)
        # the 17th selector needs the two-byte send
        self.assertEqual(list(m.code[-4:]), [131, 16, 135, 120])

    def test_context_fields_use_the_checked_bytecode(self):
        env = ClassEnv('MethodContext', inst_vars=['sender', 'pc', 'stackp', 'method',
                                                   'closureOrNil', 'receiver'], is_context=True)
        m = Compiler(env, set()).compile_source('sender ^sender')
        self.assertEqual(m.primitive, 0)
        self.assertEqual(list(m.code), [132, 64, 0, 124])
        m = Compiler(env, set()).compile_source('pc: x pc := x')
        self.assertEqual(list(m.code), [16, 132, 192, 1, 120])

    def test_literal_kinds(self):
        m = compile_("foo ^#(1 $a foo bar: #baz 'x' 2.5 (3) #[4 5] true nil)")
        self.assertEqual(m.literals[0], ('array', (
            ('int', 1), ('char', 97), ('symbol', 'foo'), ('symbol', 'bar:'), ('symbol', 'baz'),
            ('string', 'x'), ('float', 2.5), ('array', (('int', 3),)), ('bytes', b'\x04\x05'),
            ('true', None), ('nil', None))))
        for src, lit in [('foo ^16r1F', ('int', 31)), ('foo ^-5', ('int', -5)),
                         ('foo ^1e3', ('int', 1000)), ('foo ^2r101', ('int', 5)),
                         ('foo ^1.5e-3', ('float', 0.0015)), ('foo ^1073741824', ('int', 1 << 30)),
                         ('foo ^#+', ('symbol', '+')), ('foo ^#at:put:', ('symbol', 'at:put:')),
                         ("foo ^'it''s'", ('string', "it's")), ('foo ^$ ', ('char', 32))]:
            with self.subTest(src=src):
                self.assertEqual(compile_(src).literals[0], lit)

    def test_a_statement_may_start_with_a_negative_number(self):
        # After a method's pattern the lexer has just read an identifier, so '-' reads as a
        # selector there; where an expression starts it is the number's sign.
        for src, same in [('run -2 abs. ^3', 'run (-2) abs. ^3'),
                          ('run: x -2.5 abs. ^x', 'run: x (-2.5) abs. ^x'),
                          ('run | t | -7 printString. ^t', 'run | t | (-7) printString. ^t'),
                          ('run ^a -1', 'run ^a - 1'),          # between operands: a selector
                          ('run ^#(1 -2) , {a. -3}', 'run ^#(1 -2) , {a. (-3)}')]:
            with self.subTest(src=src):
                m, n = compile_(src), compile_(same)
                self.assertEqual((list(m.code), m.literals), (list(n.code), n.literals))

    def test_named_primitive_literal_comes_first(self):
        m = compile_("foo <primitive: 'primitiveFoo' module: 'FooPlugin'> ^self bar")
        self.assertEqual(m.primitive, 117)
        self.assertEqual(m.literals[0], ('extcall', 'FooPlugin', 'primitiveFoo'))
        m = compile_("foo <primitive: 'primitiveFoo'> ^nil")
        self.assertEqual(m.literals[0], ('extcall', None, 'primitiveFoo'))

    def test_shared_variable_written_in_a_loop_block(self):
        m = compile_('foo | sum | sum := 0. #(1 2) do: [:e | sum := sum + e]. ^sum')
        self.assertEqual(list(m.code[:2]), [138, 1])        # sum lives in a temp vector
        self.assertIn(bytes([140, 0, 1]), m.code)           # read through the copied vector
        self.assertIn(bytes([141, 0, 1]), m.code)           # written through it

    def test_a_block_beyond_the_jump_range_is_a_compile_error(self):
        body = ' '.join('self s: %d.' % i for i in range(400))
        with self.assertRaises(CompileError) as cm:
            compile_('foo a ifTrue: [%s]' % body)
        self.assertIn('too large', cm.exception.reason)

    def test_compile_errors_name_file_line_and_reason(self):
        for src, reason, line in [
                ('foo\n  ^zork', 'undeclared variable zork', 2),
                ('foo: x\n x := 3', 'cannot store into argument x', 2),
                ('foo\n ^self bar:', 'unexpected end of source', 2),
                ('foo | a | ^1', 'a is declared twice', None),
                # A bracket never closed is reported where it was opened, not at the end.
                ('foo\n\n ^(1\n\n', 'this ( is never closed (no ) before the end of the method)', 3),
                ('foo\n #(1 2) do: [:e |\n  e printString.\n ^1', 'this [ is never closed (no ] before the end of the method)', 2),
                ('foo\n ^{1. [2\n\n', 'this [ is never closed (no ] before the end of the method)', 2),
                ('foo\n ^{1. 2\n\n', 'this { is never closed (no } before the end of the method)', 2),
                ('foo\n ^[1\n ) ]', 'expected ] to close the [ of line 2', 3),
                ("foo ^'abc", 'unterminated string', 1),
                ('foo self := 1', 'cannot store into self', 1)]:
            with self.subTest(src=src):
                env = ClassEnv('Foo', inst_vars=[])
                c = Compiler(env, set(), 'snippet.st')
                if 'declared twice' in reason:
                    src = 'foo | a a | ^1'
                with self.assertRaises(CompileError) as cm:
                    c.compile_source(src)
                self.assertEqual(cm.exception.reason, reason)
                if line:
                    self.assertEqual(cm.exception.line, line)
                self.assertTrue(str(cm.exception).startswith('snippet.st:'))


if __name__ == '__main__':
    unittest.main()


def frame_need(m):
    """The largest frame (arguments, temporaries, copied values and operand stack) that the
    method's code and its blocks reach, found by following every path through the bytecodes."""
    code = m.code
    worst = [0]

    def walk(start, end, base):
        # base: the slots in the frame below the operand stack (method temps, block args + copied)
        seen = {}
        work = [(start, 0)]
        while work:
            pc, depth = work.pop()
            while pc < end:
                if seen.get(pc, -1) >= depth:
                    break
                seen[pc] = depth
                worst[0] = max(worst[0], base + depth)
                b = code[pc]
                n = 1
                nxt = None
                if b < 96 or 112 <= b <= 119 or b in (136, 137):
                    depth += 1
                elif b < 112 or b == 135:
                    depth -= 1
                elif 120 <= b <= 125:
                    break
                elif b == 128:
                    n, depth = 2, depth + 1
                elif b == 129:
                    n = 2
                elif b == 130:
                    n, depth = 2, depth - 1
                elif b in (131, 133):
                    n, depth = 2, depth - (code[pc + 1] >> 5)
                elif b == 134:
                    n, depth = 2, depth - (code[pc + 1] >> 6)
                elif b == 132:
                    op, a = code[pc + 1] >> 5, code[pc + 1] & 31
                    n = 3
                    depth += {0: -a, 1: -a, 2: 1, 3: 1, 4: 1, 5: 0, 6: -1, 7: 0}[op]
                elif b == 138:
                    x = code[pc + 1]
                    n, depth = 2, depth + 1 - ((x & 127) if x & 128 else 0)
                elif b == 140:
                    n, depth = 3, depth + 1
                elif b == 141:
                    n = 3
                elif b == 142:
                    n, depth = 3, depth - 1
                elif b == 143:
                    c, a = code[pc + 1] >> 4, code[pc + 1] & 15
                    size = (code[pc + 2] << 8) | code[pc + 3]
                    walk(pc + 4, pc + 4 + size, a + c)
                    depth += 1 - c
                    n = 4 + size
                elif 144 <= b <= 151:
                    pc += 1 + b - 143
                    continue
                elif 152 <= b <= 159:
                    depth -= 1
                    nxt = pc + 1 + b - 151
                elif 160 <= b <= 167:
                    pc += 2 + (b - 164) * 256 + code[pc + 1]
                    continue
                elif 168 <= b <= 175:
                    depth -= 1
                    nxt = pc + 2 + (b & 3) * 256 + code[pc + 1]
                    n = 2
                elif 176 <= b <= 207:
                    from imagebuilder.bytecodes import SPECIAL_SELECTORS
                    depth -= SPECIAL_SELECTORS[b - 176][1]
                else:
                    depth -= (b - 208) >> 4
                if nxt is not None:
                    work.append((nxt, depth))
                pc += n
    walk(0, len(code), m.ntemps)
    return worst[0]


class FrameSizes(unittest.TestCase):
    """The large-frame bit must be set whenever a frame can outgrow a small context."""

    def test_every_kernel_method_and_deep_snippets(self):
        from imagebuilder import builder
        b = builder.Builder()
        builder.load_kernel(b, use_cache=False)
        temps = ' '.join('t%d' % i for i in range(12))
        deep = ['foo | %s | ^self a: 1 b: 2 c: (3 + (4 * (5 - 6)))' % temps,
                'foo ^[:a :b :c | | x y z | {a. b. c. x. y. z. 1. 2. 3. 4. 5. 6. 7. 8. 9}] value: 1 value: 2 value: 3',
                'foo: a ^[:b | [:c | a + b + c + (a * (b * (c * (a + (b + (c + (a - b)))))))]]']
        methods = b.methods + [compile_(s) for s in deep]
        for m in methods:
            with self.subTest(method='%s>>%s' % (m.class_name, m.selector)):
                need = frame_need(m)
                if need > 16:
                    self.assertTrue(m.large, 'frame of %d slots in a small context' % need)
