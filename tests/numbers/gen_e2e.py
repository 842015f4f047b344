#!/usr/bin/env python3
"""Writes the end-to-end number tests (tests/e2e/numbers/*.st) with the answers Python gives.

Each test is a class Main whose run method checks expressions one after another with
expect:equals:, which reports the first check that fails with its line and both values, and
answers 200 when all pass. Integers are compared through their decimal printString, which the kernel
computes with the primitives (up to 64 bits) and its own large-integer code beyond.

Run from anywhere:  python3 tests/numbers/gen_e2e.py
"""
import math
import os

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, '..', 'e2e', 'numbers')
ALL_PASSED = 200

# (Smalltalk expression, Python expression); integers are compared as decimal strings, Booleans
# as they are.
FACTORIAL = [
    ('100 factorial', 'math.factorial(100)'),
    ('(100 factorial // 98 factorial)', '100 * 99'),
    ('(30 factorial) negated', '-math.factorial(30)'),
    ('(25 factorial \\\\ 1000000007)', 'math.factorial(25) % 1000000007'),
]

POWERS = [
    ('(2 raisedTo: 200)', '2**200'),
    ('(1 bitShift: 200)', '2**200'),
    ('((2 raisedTo: 200) bitShift: -137)', '2**63'),
    ('((3 raisedTo: 50) * (3 raisedTo: 50))', '3**100'),
    ('((2 raisedTo: 100) + 1 \\\\ 7)', '(2**100 + 1) % 7'),
    ('((10 raisedTo: 30) // (10 raisedTo: 12) negated)', '10**30 // -(10**12)'),
    ('((2 raisedTo: 64) // -3)', '2**64 // -3'),
    ('((2 raisedTo: 64) - 1 bitAnd: 255)', '(2**64 - 1) & 255'),
]

BOUNDARIES = [
    ('(1073741823 + 1)', '2**30'),
    ('(-1073741824 - 1)', '-2**30 - 1'),
    ('(16384 * 65536)', '2**30'),
    ('(65536 * 65536)', '2**32'),
    ('(-32768 * 32768)', '-2**30'),
    ('(-1073741824 // -1)', '2**30'),
    ('(-1073741824 quo: -1)', '2**30'),
    ('(-1073741824 \\\\ -1)', '0'),
    ('(1 bitShift: 31)', '2**31'),
    ('(1 bitShift: 32)', '2**32'),
    ('(-1 bitShift: 63)', '-2**63'),
    ('(-7 \\\\ 2)', '-7 % 2'),
    ('(7 \\\\ -2)', '7 % -2'),
    ('(-7 // 2)', '-7 // 2'),
    ('(-7 quo: 2)', '-3'),
    ('(-7 rem: 2)', '-1'),
    ('((1 bitShift: 62) + (1 bitShift: 62))', '2**63'),
    ('((1 bitShift: 62) + (1 bitShift: 62) negated)', '0'),
    ('(2 raisedTo: 63) negated', '-2**63'),
    ('((2 raisedTo: 63) negated - 1)', '-2**63 - 1'),
    ('(0 - (2 raisedTo: 63) negated)', '2**63'),
    ('(-1 - (2 raisedTo: 63) negated)', '2**63 - 1'),
    ('((2 raisedTo: 32) * (2 raisedTo: 31))', '2**63'),
    ('((2 raisedTo: 31) * (2 raisedTo: 31))', '2**62'),
    ('((2 raisedTo: 63) negated * -1)', '2**63'),
    ('((2 raisedTo: 63) negated // -1)', '2**63'),
    ('((2 raisedTo: 63) negated // 2)', '-2**62'),
    ('((2 raisedTo: 63) negated // -2)', '2**62'),
    ('((2 raisedTo: 63) negated \\\\ -1)', '0'),
    ('((2 raisedTo: 63) negated quo: -1)', '2**63'),
    ('((2 raisedTo: 40) / (2 raisedTo: 8))', '2**32'),
    ('((2 raisedTo: 62) * 3 // 5)', '(2**62 * 3) // 5'),
    ('((2 raisedTo: 64) - 1 // 255)', '(2**64 - 1) // 255'),
    ('(1000000007 * 1000000009)', '1000000007 * 1000000009'),
    ('((2 raisedTo: 62) - (2 raisedTo: 63) negated)', '2**62 + 2**63'),
    ('((1 bitShift: 100) bitShift: -98)', '4'),
    ('((2 raisedTo: 62) > (2 raisedTo: 61))', 'True'),
    ('((2 raisedTo: 63) negated < (2 raisedTo: 62) negated)', 'True'),
    ('((2 raisedTo: 64) = (2 raisedTo: 64))', 'True'),
    ('((2 raisedTo: 32) = 4294967296)', 'True'),
    ('(4294967296 = ((2 raisedTo: 32) + 1))', 'False'),
]

# Large operands are built from primitive answers only (a shift of 1 by 31 is the primitive's
# 4-byte LargePositiveInteger, products and differences of large receivers are primitives 21-33),
# so these checks run on the primitives without the kernel's large-integer code.
SIXTYFOUR_SETUP = [('a', '1 bitShift: 31', 2**31), ('b', 'a * a', 2**62), ('c', 'a - (a + a)', -2**31),
                   ('d', 'c * a', -2**62), ('m', 'b - 1 + b', 2**63 - 1), ('n', 'd + d', -2**63)]
SIXTYFOUR = [
    ('a + a', '2**32'),
    ('b // a', 'a'),
    ('b / a', 'a'),
    ('b \\\\ (a - 1)', 'b % (a - 1)'),
    ('b + 12345 \\\\ 1000', '(b + 12345) % 1000'),
    ('m // (a - 1)', 'm // (a - 1)'),
    ('m \\\\ 7', 'm % 7'),
    ('n \\\\ 7', 'n % 7'),
    ('n \\\\ -1', '0'),
    ('d \\\\ -7', 'd % -7'),
    ('d // 3', 'd // 3'),
    ('d // -3', 'd // -3'),
    ('d quo: 3', '-((-d) // 3)'),
    ('n // -2', 'b'),
    ('n quo: 2', 'd'),
    ('n quo: -2', 'b'),
    ('n + m', '-1'),
    ('m - b', 'm - b'),
    ('c - a', '-2**32'),
    ('c * c', '2**62'),
    ('a * c', '-2**62'),
    ('b - 1 * 2 + 1', 'm'),
    ('(m > b)', 'True'),
    ('(n < d)', 'True'),
    ('(n <= n)', 'True'),
    ('(d >= b)', 'False'),
    ('(m ~= m)', 'False'),
    ('(a + a = 4294967296)', 'True'),
]

FLOATS = [
    ('((0.1 + 0.2) = 0.30000000000000004)', 'True'),
    ('((0.1 + 0.2) = 0.3)', 'False'),
    ('((2.0 sqrt * 2.0 sqrt) = 2.0000000000000004)', 'True'),
    ('((3 + 0.5) = 3.5)', 'True'),
    ('((0.5 + 3) = 3.5)', 'True'),
    ('((1.0e308 * 10.0) > 1.0e308)', 'True'),
    ('(((1.0e308 * 10.0) - (1.0e308 * 10.0)) isNaN)', 'True'),
    ('1073741823.9 truncated', '1073741823'),
    ('(2.5 negated fractionPart = 0.5 negated)', 'True'),
    ('1024.0 exponent', '10'),
    ('((1.0 timesTwoPower: 10) = 1024.0)', 'True'),
    ('(7 asFloat / 2 = 3.5)', 'True'),
]


def method_for(checks, printed, setup=()):
    """Integers are compared with their decimal printString when printed is set (which needs the
    kernel's own arithmetic and instantiation), else with an integer literal by =."""
    env = {'math': math}
    lines = ['run']
    if setup:
        lines.append('\t| %s |' % ' '.join(name for name, _, _ in setup))
        for name, st, value in setup:
            lines.append('\t%s := %s.' % (name, st))
            env[name] = value
    for st, py in checks:
        v = eval(py, env)
        if isinstance(v, bool):
            lines.append('\tself expect: %s equals: %s.' % (st, 'true' if v else 'false'))
        elif printed:
            lines.append("\tself expect: (%s) printString equals: '%d'." % (st, v))
        else:
            lines.append('\tself expect: (%s) equals: %d.' % (st, v))
    lines.append('\t^%d' % ALL_PASSED)
    return '\n'.join(lines)


def write_test(name, what, checks, printed=False, setup=(), folder=OUT):
    text = ('"status: %d"!\n'
            '"%s Generated by tests/numbers/gen_e2e.py; the expected values come from Python."!\n\n'
            'Object subclass: #Main\n'
            "\tinstanceVariableNames: ''\n"
            "\tclassVariableNames: ''\n"
            "\tpackage: 'Tests-Numbers'!\n\n"
            "!Main class methodsFor: 'checks'!\n"
            '%s\n! !\n') % (ALL_PASSED, what, method_for(checks, printed, setup))
    path = os.path.join(folder, name + '.st')
    with open(path, 'w') as f:
        f.write(text)
    print('%s: %d checks' % (path, len(checks)))


# Tests that need instantiation primitives the VM does not have yet wait under pending/ (the
# runner skips that folder); set PENDING to the empty list once they run.
PENDING = []

if __name__ == '__main__':
    def folder(name):
        return os.path.join(OUT, '..', 'pending', 'numbers') if name in PENDING else OUT
    for d in (OUT, folder(PENDING[0]) if PENDING else OUT):
        os.makedirs(d, exist_ok=True)
    write_test('factorial', 'Factorials far beyond 64 bits, printed in decimal.', FACTORIAL, printed=True,
               folder=folder('factorial'))
    write_test('powers', 'Powers of two and three far beyond 64 bits, printed in decimal.', POWERS, printed=True,
               folder=folder('powers'))
    write_test('boundaries', 'Integer arithmetic at the SmallInteger and 64-bit boundaries, where a primitive '
               'answers or fails and the kernel\'s code takes over.', BOUNDARIES, folder=folder('boundaries'))
    write_test('sixtyfour', 'Large-integer primitives on 64-bit operands made by primitives.', SIXTYFOUR,
               setup=SIXTYFOUR_SETUP, folder=folder('sixtyfour'))
    write_test('floats', 'Float arithmetic and functions, mixed with SmallIntegers.', FLOATS,
               folder=folder('floats'))
