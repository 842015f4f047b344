"""Large integers against Python's integers: a generated table of operands (1 to a few hundred
bytes, both signs, around the SmallInteger and 32/64-bit limits) through the kernel's arithmetic,
division, bit operations, shifts and modular powers, with the LargeIntegers module and again with
the kernel's Smalltalk code alone; and the module's primitives called directly on operands the
kernel never makes (not normalised, zero in large form)."""

import os
import random
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vmrun import VMTest, primitive_methods  # noqa: E402


def quo(a, b):
    q = abs(a) // abs(b)
    return q if (a < 0) == (b < 0) else -q


def operands(rnd, max_bytes):
    limits = [0, 1, -1, 255, 256, 2**30 - 1, 2**30, -2**30, -2**30 - 1, 2**31 - 1, 2**31, 2**32 - 1, 2**32,
              -2**32, 2**63 - 1, 2**63, -2**63, 2**64 - 1, 2**64, -2**64 - 1, 256**8 + 1, -(256**9)]
    values = list(limits)
    for _ in range(40):
        n = rnd.randint(1, max_bytes)
        v = rnd.getrandbits(8 * n) | (1 << (8 * n - 1))
        values.append(v if rnd.random() < 0.5 else -v)
    return values


def table(seed, max_bytes, pairs):
    rnd = random.Random(seed)
    values = operands(rnd, max_bytes)
    cases = []
    for _ in range(pairs):
        a, b = rnd.choice(values), rnd.choice(values)
        cases += [("%d + %d" % (a, b), a + b), ("%d - %d" % (a, b), a - b), ("%d * %d" % (a, b), a * b),
                  ("(%d bitAnd: %d)" % (a, b), a & b), ("(%d bitOr: %d)" % (a, b), a | b),
                  ("(%d bitXor: %d)" % (a, b), a ^ b), ("%d < %d" % (a, b), a < b), ("%d = %d" % (a, b), a == b)]
        if b != 0:
            q, r = quo(a, b), a - quo(a, b) * b
            cases += [("%d // %d" % (a, b), a // b), ("%d \\\\ %d" % (a, b), a % b),
                      ("(%d quo: %d)" % (a, b), q), ("(%d rem: %d)" % (a, b), r)]
        k = rnd.choice([0, 1, 7, 8, 9, 31, 32, 33, 64, 100, 333])
        cases += [("(%d bitShift: %d)" % (a, k), a << k), ("(%d bitShift: %d)" % (a, -k), a >> k)]
    for v in values:
        cases.append(("%d printString size" % v, len(str(v))))
        cases.append(("%d negated" % v, -v))
    for _ in range(6):
        m = rnd.getrandbits(8 * rnd.randint(5, max_bytes)) | 1
        m_even = m + 1
        a, e = rnd.getrandbits(m.bit_length() + 9), rnd.getrandbits(rnd.randint(1, 300))
        cases += [("(%d raisedTo: %d modulo: %d)" % (a, e, m), pow(a, e, m)),
                  ("(%d raisedTo: %d modulo: %d)" % (a, e, m_even), pow(a, e, m_even))]
    return cases


def as_source(cases, prefix):
    """Methods of at most 20 statements each (a method has room for a limited number of
    literals), and the statement that runs them in order."""
    chunks = [cases[i:i + 20] for i in range(0, len(cases), 20)]
    source = "!T class methodsFor: 'cases'!\n"
    for n, chunk in enumerate(chunks):
        source += "%s%d\n" % (prefix, n) + ".\n".join("\tT line: (T outcome: [%s])" % e for e, _ in chunk) + "\n!\n"
    return source + "! !\n", ".\n".join("T %s%d" % (prefix, n) for n in range(len(chunks)))


def expected_line(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    return str(value)


class Table(VMTest):
    timeout = 300

    def check(self, cases, fallbacks=False):
        source, run = as_source(cases, "case")
        path = self.path("cases.st")
        with open(path, "w") as f:
            f.write(source)
        probe = primitive_methods(self.path("probe.st"), "!T class methodsFor: 'probing'!", "LargeIntegers", {
            "probe: a with: b": "primDigitAddWith"})
        # Standard output is the file module's, loaded by the first line; the probe shows that the
        # large-integer module never loads once loading is switched off.
        prologue = "T line: 'start'.\n" + ("T disableModuleLoading. T show: (T probe: 1 with: 2).\n" if fallbacks else "")
        out = self.lines(prologue + run, [path, probe])
        self.assertEqual(out[0], "start")
        if fallbacks:
            self.assertEqual(out.pop(1), "#failed")
        self.assertEqual(len(out) - 1, len(cases))
        for (expr, value), line in zip(cases, out[1:]):
            self.assertEqual(line, expected_line(value), expr[:300])


class Arithmetic(Table):
    def test_against_python(self):
        self.check(table(113, 300, 120))

    def test_printing_and_powers(self):
        cases = [("%d factorial printString size" % n, len(str(__import__("math").factorial(n)))) for n in (20, 100, 700)]
        cases += [("(%d factorial \\\\ %d)" % (n, m), __import__("math").factorial(n) % m) for n, m in ((300, 10**40 + 7), (1000, 2**521 - 1))]
        cases += [("(10 raisedTo: %d) printString size" % k, k + 1) for k in (9, 18, 19, 36, 37, 72, 200)]
        cases += [("((10 raisedTo: %d) - 1) printString size" % k, k) for k in (9, 18, 36, 1000)]
        cases += [("(10 raisedTo: 500) + 12345 - (10 raisedTo: 500)", 12345), ("((2 raisedTo: 4000) - 1) printString size", len(str(2**4000 - 1)))]
        self.check(cases)


class Fallbacks(Table):
    def test_smalltalk_code_gives_the_same_answers(self):
        self.check(table(1130, 16, 30), fallbacks=True)


def describe(v):
    """What T describe: prints for a normalised integer."""
    if -2**30 <= v < 2**30:
        return str(v)
    digits = abs(v).to_bytes((abs(v).bit_length() + 7) // 8, "little")
    return " ".join(["LargeNegativeInteger" if v < 0 else "LargePositiveInteger"] + [str(d) for d in digits])


class Primitives(VMTest):
    def test_module_primitives(self):
        # Primitives with the operands as arguments, called on T; receiver primitives called on the
        # first operand through Integer, and T's forwarders to them.
        prims = primitive_methods(self.path("prims.st"), "!T class methodsFor: 'primitives'!", "LargeIntegers", {
            "addWith: a with: b": "primDigitAddWith", "subWith: a with: b": "primDigitSubtractWith",
            "divWith: a by: b neg: n": "primDigitDivWithNegative", "logic: a with: b op: o": "primDigitBitLogicWithOp",
            "norm: a": "primNormalize", "large: a": "primAsLargeInteger", "shiftWith: a by: n": "_primDigitBitShift",
            "moduleName": "primGetModuleName", "hasModule": "primCheckIfCModuleExists",
        })
        receiver_prims = primitive_methods(self.path("receiver.st"), "!Integer methodsFor: 'primitives'!", "LargeIntegers", {
            "primAdd: b": "primDigitAdd", "primSub: b": "primDigitSubtract", "mul: b neg: n": "primDigitMultiplyNegative",
            "div: b neg: n": "primDigitDivNegative", "cmp: b": "primDigitCompare", "and: b": "primDigitBitAnd",
            "shift: n": "primDigitBitShift", "any: f to: t": "primAnyBitFromTo", "mont: b mod: m inv: i": "primMontgomeryTimesModulo",
            "primNormPos": "primNormalizePositive", "primNormNeg": "primNormalizeNegative",
        })
        forwarders = self.path("forwarders.st")
        with open(forwarders, "w") as f:
            f.write("!T class methodsFor: 'forwarding'!\n")
            for pattern, body in {"add: a to: b": "a primAdd: b", "sub: a from: b": "a primSub: b",
                                  "mul: a by: b neg: n": "a mul: b neg: n", "div: a by: b neg: n": "a div: b neg: n",
                                  "cmp: a with: b": "a cmp: b", "and: a with: b": "a and: b", "shift: a by: n": "a shift: n",
                                  "any: a from: f to: t": "a any: f to: t", "mont: a times: b mod: m inv: i": "a mont: b mod: m inv: i",
                                  "normPos: a": "a primNormPos", "normNeg: a": "a primNormNeg"}.items():
                f.write("%s\n\t^%s\n!\n" % (pattern, body))
            f.write("! !\n")
        P, N = "LargePositiveInteger", "LargeNegativeInteger"

        def big(cls, *digits):
            return "(T large: %s digits: #(%s))" % (cls, " ".join(map(str, digits)))

        rnd = random.Random(1137)
        cases = [
            # The edge cases as stated.
            ("T normPos: %s" % big(P, 255, 255, 255, 63, 0), "1073741823"),
            ("| x | x := %s. (T normPos: x) == x" % big(P, 0, 0, 0, 64), "true"),
            ("T normNeg: %s" % big(N, 0, 0, 0, 64), "-1073741824"),
            ("| x | x := %s. (T normNeg: x) == x" % big(N, 1, 0, 0, 64), "true"),
            ("T norm: %s" % big(P), "0"),
            ("T norm: %s" % big(N, 7, 0, 0, 0, 0), "-7"),
            # Here LargeNegativeInteger is a kind of LargePositiveInteger: its sign must stay.
            ("T normPos: %s" % big(N, 7, 0, 0, 0, 0), "-7"),
            ("T normPos: -5", "#failed"),
            ("T add: 200 to: 100", "LargePositiveInteger 44 1"),
            ("T add: 255 to: 1", "LargePositiveInteger 0 1"),
            ("T addWith: -200 with: 100", "LargeNegativeInteger 44 1"),
            ("T sub: 5 from: 7", "-2"),
            # The one primitive whose name does not begin with "prim" binds like the others.
            ("T shiftWith: 1 by: 40", "LargePositiveInteger 0 0 0 0 0 1"),
            ("T shiftWith: %s by: -40" % big(P, 0, 0, 0, 0, 0, 3), "3"),
            ("T sub: %s from: %s" % (big(P, 1, 2, 3, 4, 5), big(P, 1, 2, 3, 4, 5)), "0"),
            ("T mul: 256 by: 256 neg: false", "65536"),
            ("T mul: 256 by: 256 neg: true", "-65536"),
            ("T mul: 256 by: 256 neg: nil", "#failed"),
            ("T div: 1000 by: 7 neg: false", "LargePositiveInteger 142 0|LargePositiveInteger 6"),
            ("T div: 5 by: 300 neg: false", "0|LargePositiveInteger 5"),
            ("T div: -1000 by: 7 neg: true", "LargeNegativeInteger 142 0|LargeNegativeInteger 6"),
            ("T div: 1000 by: 0 neg: false", "#failed"),
            ("T shift: 1 by: 3", "LargePositiveInteger 8"),
            ("T shift: 256 by: -8", "1"),
            ("T shift: 1 by: -1", "0"),
            ("T and: %s with: 255" % big(P, 86, 52, 18), "86"),
            ("T and: -1 with: 255", "#failed"),
            ("T logic: 12 with: 10 op: 2", "6"),
            ("T logic: 12 with: 10 op: 3", "#failed"),
            ("T any: 16 from: 5 to: 5", "true"),
            ("T any: 16 from: 1 to: 100", "true"),
            ("T any: 16 from: 1 to: 4", "false"),
            ("T any: 16 from: 6 to: 100", "false"),
            ("T any: 16 from: 0 to: 4", "#failed"),
            ("T any: (1 bitShift: 200) from: 190 to: 201", "true"),
            ("T cmp: %s with: -5" % big(P, 1, 2, 3, 4, 5), "1"),
            ("T cmp: -5 with: -3", "-1"),
            ("T mont: 2 times: 3 mod: 251 inv: 205", "202"),
            ("T large: 5", "LargePositiveInteger 5"),
            ("T large: -300", "LargeNegativeInteger 44 1"),
            ("T large: 0", "LargePositiveInteger 0"),
            ("T moduleName", "'LargeIntegers v1.5 tolvan-1 (i)'"),
            ("T hasModule", "true"),
            # Operands that are not normalised: high zero bytes never change the answer.
            ("T sub: %s from: 7" % big(P, 5, 0, 0, 0, 0, 0), "-2"),
            ("T subWith: %s with: %s" % (big(P, 9, 0, 0, 0, 0, 0), big(P, 7, 1)), "-254"),
            ("T cmp: %s with: %s" % (big(P, 5, 0, 0, 0, 0, 0), big(P, 7, 1)), "-1"),
            ("T cmp: %s with: 7" % big(P, 5, 0, 0, 0, 0), "-1"),
            ("T cmp: %s with: %s" % (big(P, 1, 2, 3, 4, 5, 0, 0), big(P, 1, 2, 3, 4, 5)), "0"),
            ("T divWith: 1000 by: %s neg: false" % big(P, 7, 0, 0, 0, 0, 0), "LargePositiveInteger 142 0|LargePositiveInteger 6"),
            ("T divWith: %s by: 7 neg: false" % big(P, 0, 0, 0, 0, 0), "0|LargePositiveInteger 0 0 0 0 0"),
            ("T divWith: 1000 by: %s neg: false" % big(P, 0, 0), "#failed"),
            ("T div: 1000 by: %s neg: false" % big(P, 7, 0, 0, 0, 0, 0), "#failed"),
            ("T shift: %s by: 5" % big(P, 0, 0), "0"),
            # Montgomery operands must be below the modulus, mInv right and the modulus odd.
            ("T mont: 251 times: 3 mod: 251 inv: 205", "#failed"),
            ("T mont: 2 times: 3 mod: 251 inv: 204", "#failed"),
            ("T mont: 2 times: 3 mod: 250 inv: 205", "#failed"),
            ("T mont: 2 times: 3 mod: 251 inv: 461", "#failed"),
        ]
        for nbytes in (1, 2, 3, 4, 5, 7, 8, 13, 16, 33, 64, 65):
            m = rnd.getrandbits(8 * nbytes) | 1 | (1 << (8 * nbytes - 1))
            a, b = rnd.randrange(m), rnd.randrange(m)
            minv = (-pow(m, -1, 256)) % 256
            r = a * b * pow(256, -nbytes, m) % m
            cases.append(("T mont: %d times: %d mod: %d inv: %d" % (a, b, m, minv), describe(r)))
        out = self.lines(".\n".join(
            "T line: (T result: [%s])" % e
            for e, _ in cases), [prims, receiver_prims, forwarders])
        for (expr, expected), line in zip(cases, out):
            self.assertEqual(line, expected, expr)
        self.assertEqual(len(out), len(cases))


if __name__ == "__main__":
    unittest.main()
