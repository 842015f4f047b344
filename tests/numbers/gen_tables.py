#!/usr/bin/env python3
"""Writes the expected-value tables of the number primitives' unit tests.

The answers come from Python's arbitrary-precision integers and IEEE doubles;
each primitive's rule for when it fails is modelled here on the exact result
(does it fit what the primitive may answer?), independently of the VM's code.

The build runs it:  python3 tests/numbers/gen_tables.py OUT-DIR
and it writes OUT-DIR/{smallinteger,largeinteger,float}_table.inc, which the unit tests of
tests/unit/numbers include; the tables are never kept in the source tree, so a libm that
rounds one result differently only changes the expectation along with the answer.
"""
import math
import os
import struct
import sys


SMALL_MIN, SMALL_MAX = -2**30, 2**30 - 1
S64_MIN, S64_MAX = -2**63, 2**63 - 1


def fits_small(v):
    return SMALL_MIN <= v <= SMALL_MAX


def min_bytes(mag):
    """Bytes a maker uses for a magnitude: the fewest that hold it, at least 4."""
    n = 4
    while mag >= 256**n:
        n += 1
    return n


# ---- Operands --------------------------------------------------------------------
# An operand is a tuple: ('I', v) SmallInteger, ('L', v, nbytes) large integer
# whose class gives v's sign (nbytes may exceed the normal length), ('F', x)
# Float, ('O',) nil.

def op_int(v, nbytes=None):
    """The normal object for v; a large integer of nbytes when given."""
    if nbytes is None and fits_small(v):
        return ('I', v)
    return ('L', v, nbytes if nbytes is not None else min_bytes(abs(v)))


def op_neg_zero_large(nbytes):
    """A LargeNegativeInteger of magnitude 0 (not normalised)."""
    return ('LN0', 0, nbytes)


def cpp_operand(o):
    k = o[0]
    if k == 'I':
        return 'I(%d)' % o[1]
    if k == 'L':
        v, n = o[1], o[2]
        return ('N' if v < 0 else 'P') + '(0x%xull, %d)' % (abs(v), n)
    if k == 'LN0':
        return 'N(0x0ull, %d)' % o[2]
    if k == 'F':
        return 'F(0x%016xull)' % float_bits(o[1])
    return 'O'


# ---- Expected results --------------------------------------------------------------

def r_int(v):
    """An integer answered as a maker answers it (SmallInteger or fewest bytes, >= 4)."""
    if fits_small(v):
        return 'RI(%d)' % v
    return ('RN' if v < 0 else 'RP') + '(0x%xull, %d)' % (abs(v), min_bytes(abs(v)))


def r_bool(b):
    return 'RT' if b else 'RFALSE'


FAIL = 'FAIL'


class Fail(Exception):
    pass


def must(cond):
    if not cond:
        raise Fail()


# ---- SmallInteger primitives 1-17 ---------------------------------------------------------

def small_operand(o):
    must(o[0] == 'I')
    return o[1]


def u32_operand(o):
    """A non-negative SmallInteger or a LargePositiveInteger of exactly 4 bytes."""
    if o[0] == 'I':
        must(o[1] >= 0)
        return o[1]
    must(o[0] == 'L' and o[1] >= 0 and o[2] == 4)
    return o[1]


def u32_result(v):
    assert 0 <= v < 2**32
    return r_int(v)


def small_result(v):
    must(fits_small(v))
    return r_int(v)


def quo(r, a):
    q = abs(r) // abs(a)
    return -q if (r < 0) != (a < 0) else q


def prim_small(p, rcv, arg):
    if p in (1, 2, 9, 10, 11, 12, 13, 3, 4, 5, 6):
        r, a = small_operand(rcv), small_operand(arg)
        if p == 1: return small_result(r + a)
        if p == 2: return small_result(r - a)
        if p == 9: return small_result(r * a)
        if p == 3: return r_bool(r < a)
        if p == 4: return r_bool(r > a)
        if p == 5: return r_bool(r <= a)
        if p == 6: return r_bool(r >= a)
        must(a != 0)
        if p == 10:
            must(r % a == 0)
            return small_result(r // a)
        if p == 11: return small_result(r % a)
        if p == 12: return small_result(r // a)
        if p == 13: return small_result(quo(r, a))
    if p in (7, 8):
        if rcv[0] == 'I' and arg[0] == 'I':
            eq = rcv[1] == arg[1]
        else:
            eq = u32_operand(rcv) == u32_operand(arg)
        return r_bool(eq if p == 7 else not eq)
    if p in (14, 15, 16):
        r, a = u32_operand(rcv), u32_operand(arg)
        return u32_result({14: r & a, 15: r | a, 16: r ^ a}[p])
    if p == 17:
        v = u32_operand(rcv)
        n = small_operand(arg)
        if n >= 0:
            must(n < 32 and (v << n) < 2**32)
            return u32_result(v << n)
        must(n > -32)
        return u32_result(v >> -n)
    raise AssertionError(p)


# ---- LargeInteger primitives 21-37 ------------------------------------------------------------

def s64_operand(o):
    if o[0] == 'I':
        return o[1]
    must(o[0] in ('L', 'LN0') and o[2] <= 8)
    v = o[1]
    must(S64_MIN <= v <= S64_MAX)
    return v


def u64_operand(o):
    if o[0] == 'I':
        must(o[1] >= 0)
        return o[1]
    must(o[0] == 'L' and o[1] >= 0 and o[2] <= 8)
    return o[1]


def s64_result(v):
    must(S64_MIN <= v <= S64_MAX)
    return r_int(v)


def prim_large(p, rcv, arg):
    if p in (34, 35, 36):
        a = u64_operand(arg)
        r = u64_operand(rcv)
        return r_int({34: r & a, 35: r | a, 36: r ^ a}[p])
    if p == 37:
        n = small_operand(arg)
        v = s64_operand(rcv)
        if n >= 0:
            must(n <= 63)
            return s64_result(v << n)
        must(n > -64)
        return s64_result(v >> -n)
    a = s64_operand(arg)
    r = s64_operand(rcv)
    if p == 21: return s64_result(r + a)
    if p == 22:
        must(a != S64_MIN)  # computed as r + (-a): -a must exist
        return s64_result(r - a)
    if p == 23: return r_bool(r < a)
    if p == 24: return r_bool(r > a)
    if p == 25: return r_bool(r <= a)
    if p == 26: return r_bool(r >= a)
    if p == 27: return r_bool(r == a)
    if p == 28: return r_bool(r != a)
    if p == 29: return s64_result(r * a)
    must(a != 0)
    if p == 30:
        must(r % a == 0)
        return s64_result(r // a)
    if p == 31: return s64_result(r % a)
    if p == 32:
        if (r <= 0 and a > 0) or (r > 0 and a < 0):
            # Signs differ: -ceiling(|r| / |a|) is formed from |r| + |a| - 1, which must fit.
            must(abs(r) + abs(a) - 1 <= S64_MAX)
        return s64_result(r // a)
    if p == 33: return s64_result(quo(r, a))
    raise AssertionError(p)


# ---- Float primitives 40-59 ----------------------------------------------------------------------

def float_bits(x):
    return struct.unpack('<Q', struct.pack('<d', x))[0]


def r_float(x):
    if math.isnan(x):
        return 'RNAN'
    return 'RF(0x%016xull)' % float_bits(x)


def r_float_approx(x):
    """Results of the maths library's sin/atan/log/exp: the 32-bit library may
    round differently in the last place from the one this table came from."""
    if math.isnan(x):
        return 'RNAN'
    if math.isinf(x) or x == 0.0:
        return r_float(x)
    return 'RA(0x%016xull)' % float_bits(x)


def numeric_operand(o):
    if o[0] == 'I':
        return float(o[1])
    must(o[0] == 'F')
    return o[1]


def float_receiver(o):
    must(o[0] == 'F')
    return o[1]


def ieee_div(x, y):
    if y == 0.0:
        raise Fail()
    try:
        return x / y
    except ZeroDivisionError:
        raise Fail()


def ieee_mul(x, y):
    return x * y


def checked_fn(fn, x):
    """The maths library's answer with C's conventions where Python raises."""
    try:
        return fn(x)
    except (ValueError, OverflowError):
        if fn is math.log:
            return -math.inf if x == 0.0 else math.nan
        if fn is math.exp:
            return math.inf
        return math.nan


def ldexp(x, n):
    try:
        return math.ldexp(x, n)
    except OverflowError:
        return math.copysign(math.inf, x)


FLOAT_BINARY = {41: lambda x, y: x + y, 42: lambda x, y: x - y, 49: ieee_mul, 50: ieee_div}
FLOAT_COMPARE = {43: lambda x, y: x < y, 44: lambda x, y: x > y, 45: lambda x, y: x <= y,
                 46: lambda x, y: x >= y, 47: lambda x, y: x == y, 48: lambda x, y: x != y}


def prim_float(p, rcv, arg=None):
    if p == 40:
        must(rcv[0] == 'I')
        return r_float(float(rcv[1]))
    if p in FLOAT_BINARY:
        x, y = numeric_operand(rcv), numeric_operand(arg)
        return r_float(FLOAT_BINARY[p](x, y))
    if p in FLOAT_COMPARE:
        x, y = numeric_operand(rcv), numeric_operand(arg)
        return r_bool(FLOAT_COMPARE[p](x, y))
    x = float_receiver(rcv)
    if p == 51:
        must(not math.isnan(x) and not math.isinf(x))
        t = math.modf(x)[1]
        must(-1073741824.0 <= t <= 1073741823.0)
        return r_int(int(t))
    if p == 52:
        if math.isnan(x):
            return 'RNAN'
        return r_float(math.modf(x)[0])
    if p == 53:
        if math.isnan(x) or math.isinf(x):
            e = 0  # frexp leaves no exponent for these; the primitive answers -1
        else:
            e = math.frexp(x)[1]
        return r_int(e - 1)
    if p == 54:
        n = small_operand(arg)
        return r_float(ldexp(x, n))
    if p == 55:
        must(not math.isnan(x) and x >= 0.0)
        return r_float(x if x == 0.0 else math.sqrt(x))
    fn = {56: math.sin, 57: math.atan, 58: math.log, 59: math.exp}[p]
    return r_float_approx(checked_fn(fn, x))


# ---- Case lists ---------------------------------------------------------------------------------------

def neighbours(vs):
    out = []
    for v in vs:
        for d in (-1, 0, 1):
            if v + d not in out:
                out.append(v + d)
    return out


# The boundaries of SmallIntegers, 32-bit and 64-bit values and their neighbours.
CORE_BOUNDARIES = neighbours([0, -2**30, 2**30 - 1, 2**31, -2**31, 2**32, -2**32, 2**63, -2**63])
SMALL_EXTRAS = [2, -2, 3, -3, 7, -7, 255, -(5**12)]
# Where a 64-bit magnitude needs 5, 6, 7 or 8 bytes.
BYTE_LENGTH_BOUNDARIES = [2**40 - 1, 2**40, -(2**48 - 1), 2**48, 2**56 - 1, -(2**56), 2**62, -2**62, 2**64 - 1,
                          3**30, -(5**20)]


def run(model, cases):
    out = []
    for p, r, a in cases:
        try:
            e = model(p, r, a)
        except Fail:
            e = FAIL
        out.append((p, r, a, e))
    return out


def small_cases():
    values = [op_int(v) for v in neighbours([0, -2**30, 2**30 - 1, 2**31, 2**32]) +
              [-2**31, -2**32, 2**63, -2**63] + SMALL_EXTRAS]
    # 4-byte LargePositiveIntegers (the bit operations and equality take them),
    # and large integers of other lengths, which they refuse.
    values += [op_int(3, 4), op_int(2**30 - 1, 4), op_int(5, 8), op_int(2**31, 8), op_int(1, 3)]
    cases = [(p, r, a) for p in range(1, 17) for r in values for a in values]
    for r in [op_int(v) for v in (0, 1, 3, -1, -4, 2**30 - 1, 2**31, 2**32 - 1)] + [op_int(5, 4)]:
        cases += [(17, r, op_int(n)) for n in range(-100, 101)]
    for r in (op_int(1), op_int(2**31)):
        cases += [(17, r, op_int(2**40)), (17, r, ('O',))]
    return run(prim_small, cases)


def large_cases():
    values = [op_int(v) for v in CORE_BOUNDARIES + SMALL_EXTRAS[:3] + BYTE_LENGTH_BOUNDARIES]
    cases = [(p, r, a) for p in range(21, 37) for r in values for a in values]
    # Non-normalised and odd-length operands (leading zero bytes, small values held
    # as large integers, 0-byte and 9-byte objects, other classes) on either side.
    odd = [op_int(5, 8), op_int(-5, 8), op_int(0, 0), op_neg_zero_large(4), op_int(1, 1), op_int(-300, 2),
           op_int(2**31, 8), op_int(2**32, 6), op_int(2**40, 9), op_int(7, 9), op_int(2**63 - 1, 8),
           op_int(-2**63, 8), ('O',), ('F', 1.0)]
    partners = [op_int(v) for v in (0, 1, -1, 7, 2**31, -2**32, 2**63 - 1, -2**63)]
    for p in range(21, 37):
        for o in odd:
            for q in partners:
                cases += [(p, o, q), (p, q, o)]
    for r in [op_int(v) for v in (0, 1, -1, 5, -5, 2**31, -2**31, 2**32 - 1, 2**62, -2**62, 2**63 - 1, -2**63,
                                  3**30)] + [op_int(5, 8), op_int(2**40, 9)]:
        cases += [(37, r, op_int(n)) for n in range(-100, 101)]
    cases += [(37, op_int(1), op_int(2**31)), (37, op_int(1), ('O',))]
    return run(prim_large, cases)


def float_values():
    inf, nan = math.inf, math.nan
    return [0.0, -0.0, 1.0, -1.0, 0.5, -2.5, 2.5, 3.0, 0.1, 1.0 / 3.0, 1e308, -1e308, 1.7976931348623157e308,
            2.2250738585072014e-308, 2.225073858507201e-308, 5e-324, -5e-324, inf, -inf, nan,
            1073741823.9, 1073741824.0, -1073741824.5, -1073741825.0, 1073741823.0, -1073741824.0,
            2.0**52 + 0.5, 2.0**53, 2.0**53 + 2, 4503599627370497.5, 1e16, 123456.789, -0.75, 1e-310,
            math.pi, math.e, 710.0, -745.5, 1e22]


def float_cases():
    fvals = [('F', x) for x in float_values()]
    ivals = [op_int(v) for v in (0, 1, -1, 3, 2**30 - 1, -2**30, 7)]
    others = [('O',), op_int(2**31)]
    cases = [(40, r, None) for r in ivals + others + fvals[:3]]
    # Arithmetic and comparison: the IEEE special values, the extremes and a few ordinary values.
    binary = [('F', x) for x in (0.0, -0.0, 1.0, -1.0, 0.5, -2.5, 0.1, 1.0 / 3.0, 1e308, -1.7976931348623157e308,
                                 2.2250738585072014e-308, 5e-324, -5e-324, math.inf, -math.inf, math.nan,
                                 1073741823.9, 2.0**53, 1e22)]
    operands = binary + ivals[:4] + others[:1]
    for p in list(FLOAT_BINARY) + list(FLOAT_COMPARE):
        cases += [(p, r, a) for r in operands for a in operands + others[1:]]
    # Exact rounding: sums and products whose exact value lies between two doubles.
    for x, y in [(1.0, 2.0**-53), (1.0, 2.0**-53 + 2.0**-105), (1.0 + 2.0**-52, 2.0**-53), (0.1, 0.2),
                 (1.0 + 2.0**-52, 1.0 + 2.0**-52), (3.0, 1.0 / 3.0), (1e308, 10.0), (5e-324, 0.5),
                 (2.0**-1022, 2.0**-1), (2.0**-1022 * 3, 0.5)]:
        cases += [(p, ('F', x), ('F', y)) for p in (41, 42, 49, 50)]
    for p in (51, 52, 53, 55, 56, 57, 58, 59):
        cases += [(p, r, None) for r in fvals + ivals[:2] + others[:1]]
    for r in fvals + ivals[:1]:
        for n in (0, 1, -1, 10, -10, 1023, 1024, -1022, -1074, -1075, 2098, -2098, 2**30 - 1, -2**30):
            cases.append((54, r, op_int(n)))
        cases.append((54, r, ('F', 1.5)))
    return run(prim_float, cases)


def table_text(cases):
    lines = ['// Generated by tests/numbers/gen_tables.py from Python\'s integers and IEEE doubles.',
             '// {primitive, receiver, argument, expected}']
    for p, r, a, e in cases:
        arg = 'NONE' if a is None else cpp_operand(a)
        lines.append(('{%d,%s,%s,%s},' % (p, cpp_operand(r), arg, e)).replace(', ', ','))
    return '\n'.join(lines) + '\n'


def write_table(out, name, cases):
    """Writes the table unless the file already holds exactly that text."""
    path = os.path.join(out, name + '_table.inc')
    text = table_text(cases)
    try:
        with open(path) as f:
            if f.read() == text:
                return
    except OSError:
        pass
    with open(path, 'w') as f:
        f.write(text)


if __name__ == '__main__':
    if len(sys.argv) != 2:
        sys.exit('usage: gen_tables.py OUT-DIR')
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    write_table(out, 'smallinteger', small_cases())
    write_table(out, 'largeinteger', large_cases())
    write_table(out, 'float', float_cases())
