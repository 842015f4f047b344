#!/usr/bin/env python3
"""Float>>printString in the real VM against Python's repr: each value's printString carries
the shortest digits that read back as the same Float (repr's digits), in the kernel's notation
(fixed from 1.0e-4 to 1.0e16 with at least one digit after the point, d.ddde-5 beyond); the
printed text, compiled as a literal, has the same 64 bits again.
Usage: float_printing.py TOLVAN SOURCE_DIR WORK_DIR"""
import decimal
import math
import os
import random
import struct
import subprocess
import sys

tolvan, source_dir, work = sys.argv[1], sys.argv[2], sys.argv[3]
IMAGE_BUILDER = os.path.join(source_dir, 'tools', 'tolvan-image')

# Values computed by the VM's arithmetic, so that the literal reader is not what makes them.
COMPUTED = [
    ('0.1 + 0.2', 0.1 + 0.2),
    ('1.0 / 3.0', 1.0 / 3.0),
    ('2.0 sqrt', math.sqrt(2.0)),
    ('0.0 negated', -0.0),
    ('1.0 timesTwoPower: -1074', 5e-324),
    ('1.0 timesTwoPower: -1022', sys.float_info.min),
    ('(1.0 timesTwoPower: 1023) * (2.0 - (1.0 timesTwoPower: -52))', sys.float_info.max),
    ('(1.0 timesTwoPower: -1022) - (1.0 timesTwoPower: -1074)', sys.float_info.min - 5e-324),
    ('3.14159 * 1.0', 3.14159),
    ('(2 raisedTo: 53) asFloat + 1.0', 2.0 ** 53),
]


def literal_values():
    values = [0.0, -0.0, 1.0, -1.0, 100.0, 1.5, 3.14159, math.pi, math.e, 0.1, 0.2, 0.3,
              0.30000000000000004, 5e-324, 1e-323, 2.5e-320, sys.float_info.min,
              sys.float_info.min - 5e-324, sys.float_info.max, -sys.float_info.max,
              9007199254740993.0, 123456789012345680.0, 1.2345678901234567e-200,
              9999999999999998.0, 1e16, 1e15, 1e17, 1e22, 1e23, 0.0001, 0.00009999999999999999,
              1e-5, 2.0 ** 63, 2.0 ** -1000, 1.7976931348623155e308, 4.9406564584124654e-320]
    values += [10.0 ** k for k in range(-323, 309, 9)]
    values += [float('1e%d' % k) for k in range(-10, 24)]
    rng = random.Random(19)
    while len(values) < 400:
        x = struct.unpack('<d', struct.pack('<Q', rng.getrandbits(64)))[0]
        if math.isfinite(x):
            values.append(x)
    return values


def kernel_form(x):
    """The kernel's notation of repr(x)'s digits."""
    if math.isnan(x):
        return 'nan'
    if math.isinf(x):
        return 'inf' if x > 0 else '-inf'
    sign = '-' if math.copysign(1.0, x) < 0 else ''
    if x == 0.0:
        return sign + '0.0'
    t = decimal.Decimal(repr(abs(x))).normalize().as_tuple()
    digits = ''.join(map(str, t.digits))
    k = len(digits) + t.exponent          # the value is 0.digits times 10 ** k
    n = len(digits)
    if k > 16 or k < -3:
        text = digits[0] + '.' + (digits[1:] or '0') + 'e%d' % (k - 1)
    elif k <= 0:
        text = '0.' + '0' * -k + digits
    elif k >= n:
        text = digits + '0' * (k - n) + '.0'
    else:
        text = digits[:k] + '.' + digits[k:]
    return sign + text


def run_lines(name, expressions):
    """Runs a program that prints each expression's printString on a line of its own."""
    source = os.path.join(work, name + '.st')
    image = os.path.join(work, name + '.image')
    with open(source, 'w') as f:
        f.write("Object subclass: #Main\n\tinstanceVariableNames: ''\n\tclassVariableNames: ''\n"
                "\tpackage: 'Tests'!\n\n"
                "!Float methodsFor: 'tests'!\nwordAt: index\n\t<primitive: 38>\n\t^nil\n! !\n\n"
                "!Main class methodsFor: 'printing'!\n")
        # A method holds at most 255 literals: 40 expressions each.
        groups = range(0, len(expressions), 40)
        for g in groups:
            f.write('print%d\n' % g)
            for e in expressions[g:g + 40]:
                f.write('\tTranscript show: (%s) printString; cr.\n' % e)
            f.write('!\n')
        f.write('run\n%s\t^0\n! !\n' % ''.join('\tself print%d.\n' % g for g in groups))
    subprocess.run([sys.executable, IMAGE_BUILDER, 'build', '-o', image, source], check=True, timeout=120)
    environment = {k: v for k, v in os.environ.items() if not k.startswith('TOLVAN_')}
    p = subprocess.run([tolvan, '-headless', image], env=environment, stdin=subprocess.DEVNULL,
                       capture_output=True, text=True, timeout=120)
    lines = p.stdout.splitlines()
    if p.returncode != 0 or len(lines) != len(expressions) + 1:
        sys.exit('FAIL %s: status %d, %d lines for %d expressions\n%s%s'
                 % (name, p.returncode, len(lines), len(expressions), p.stdout[-2000:], p.stderr[-2000:]))
    return lines[:-1]


def main():
    os.makedirs(work, exist_ok=True)
    # The kernel's notation is also a literal the compiler reads: each value is written as one.
    cases = COMPUTED + [(kernel_form(x), x) for x in literal_values()]
    for _, x in cases:
        assert struct.pack('<d', float(kernel_form(x))) == struct.pack('<d', x), kernel_form(x)
    failures = []
    printed = run_lines('printed', [e for e, _ in cases])
    for (e, x), got in zip(cases, printed):
        if got != kernel_form(x):
            failures.append('(%s) printString\n  expected: %s\n  actual:   %s' % (e, kernel_form(x), got))
    # The printed texts read back: compiled as literals, each has the value's bits.
    words = run_lines('read_back', ['((%s) wordAt: 1) printString , \' \' , ((%s) wordAt: 2) '
                                    'printString' % (t, t) for t in printed])
    for (e, x), text, got in zip(cases, printed, words):
        high, low = struct.unpack('<II', struct.pack('<d', x))[::-1]
        if got != "'%d %d'" % (high, low):
            failures.append('the literal %s reads back\n  expected: %d %d\n  actual:   %s' % (text, high, low, got))
    for failure in failures:
        print('FAIL', failure)
    print('%d values, %d failures' % (len(cases), len(failures)))
    sys.exit(1 if failures else 0)


if __name__ == '__main__':
    main()
