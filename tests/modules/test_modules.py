"""The regular-expression, DSA and stroke-distance modules, run by images built with
tools/tolvan-image on the built tolvan: each group builds one image whose entry prints one line per
case, and Python checks every line against its own computation (the re module on bytes, Python's
integers and hashlib, and a rendering of the stroke-distance algorithm)."""

import hashlib
import os
import random
import re
import struct
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from imagetest import IMAGE_BUILDER, TOLVAN, ImageTest as BaseImageTest, st_array, st_string  # noqa: E402

SOURCE_DIR = os.environ.get("TOLVAN_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))


class ImageTest(BaseImageTest):
    SUPPORT = os.path.join(SOURCE_DIR, "tests", "modules", "support.st")


# ---- regular expressions --------------------------------------------------------------------

CASELESS, MULTILINE, DOTALL, UTF8 = 0x1, 0x2, 0x4, 0x800
PY_FLAGS = {CASELESS: re.I, MULTILINE: re.M, DOTALL: re.S}

REGEX_CASES = [
    # (pattern, options, subjects)
    (b"abc", 0, [b"xxabcxx", b"ab", b""]),
    (b"a(b)c", 0, [b"xabcx", b"abcabc"]),
    (b"[a-c]+", 0, [b"zzcabz", b"zzz"]),
    (b"[^0-9]+(\\d+)", 0, [b"abc123def", b"123"]),
    (b"^foo", 0, [b"foo bar", b"bar foo"]),
    (b"bar$", 0, [b"foo bar", b"bar foo"]),
    (b"^b", MULTILINE, [b"a\nb", b"ab"]),
    (b"a$", MULTILINE, [b"a\nb", b"ba"]),
    (b"cat|dog|bird", 0, [b"hotdog", b"birdcat", b"cow"]),
    (b"(a)|(b)", 0, [b"b", b"a", b"c"]),
    (b"(\\w+)@(\\w+)\\.com", 0, [b"mail bob@example.com now"]),
    (b"((a)(b(c)))", 0, [b"zabcz"]),
    (b"(a*)*b", 0, [b"aaab", b"b"]),
    (b"HeLLo", CASELESS, [b"say hello", b"HELLO", b"help"]),
    (b"a.c", 0, [b"a\nc", b"abc"]),
    (b"a.c", DOTALL, [b"a\nc"]),
    (b"x(?=y)", 0, [b"xz xy"]),
    (b"(?<=a)b", 0, [b"cb ab"]),
    (b"\\bword\\b", 0, [b"a word here", b"swordfish"]),
    (b"(\\d{2,3})-(\\d+)", 0, [b"tel 12-345 or 9999-1"]),
    (b"\xc3\xa9t\xc3\xa9", UTF8, ["un \u00e9t\u00e9 chaud".encode()]),
    (b"(.)", UTF8, ["\u00e9a".encode()]),
    (b"caf\xc3\xa9", 0, ["le caf\u00e9".encode()]),
]


def python_search(pattern, options, subject):
    """What PCRE answers, computed with Python's re on bytes: the result and the offsets."""
    flags = 0
    for bit, f in PY_FLAGS.items():
        if options & bit:
            flags |= f
    if options & UTF8:
        m = re.search(pattern.decode(), subject.decode(), flags)
        if not m:
            return "-1->#()"
        # PCRE's offsets are byte offsets: convert from character offsets.
        def byte_offset(i):
            return -1 if i < 0 else len(subject.decode()[:i].encode())
        spans = [(byte_offset(m.start(g)), byte_offset(m.end(g))) for g in range(m.re.groups + 1)]
    else:
        m = re.search(pattern, subject, flags)
        if not m:
            return "-1->#()"
        spans = [m.span(g) for g in range(m.re.groups + 1)]
    highest = max(g for g in range(len(spans)) if spans[g][0] >= 0)
    offsets = [v for span in spans[:highest + 1] for v in span]
    return "%d->#(%s)" % (highest + 1, " ".join(str(v) for v in offsets))


class Regex(ImageTest):
    def test_matches_agree_with_python(self):
        statements, expected = [], []
        for pattern, options, subjects in REGEX_CASES:
            for subject in subjects:
                statements.append("T regex: %s options: %d subject: %s" % (st_string(pattern), options,
                                                                         st_string(subject)))
                expected.append(python_search(pattern, options, subject))
        out, _ = self.run_statements(statements)
        for (pattern, options, subject), got, want in zip(
                [(p, o, s) for p, o, ss in REGEX_CASES for s in ss], out, expected):
            self.assertEqual(got, want, "pattern %r options %d subject %r" % (pattern, options, subject))
        self.assertEqual(len(out), len(expected))

    def test_the_module_protocol(self):
        out, _ = self.run_statements([
            # A compiled pattern keeps a token and a study copy or nil; one captured group.
            "| p | p := RePattern on: 'a(b)c'. T show: p numSubPatterns",
            # A compile error answers the text and stores it with its offset.
            "T show: ((RePattern on: 'a(') errorText -> (RePattern on: 'a(') errorOffset)",
            "T show: ((RePattern on: '[z-a]') errorOffset)",
            # The ranged match counts offsets from its start; an empty range is allowed.
            "| p | p := RePattern on: 'a(b)c'. T show: (p search: 'xabcx' from: 2 to: 4) -> (p offsets: 2)",
            "| p | p := RePattern on: 'x*'. T show: (p search: 'xabcx' from: 3 to: 2)",
            "| p | p := RePattern on: 'a'. T show: ([p search: 'xabcx' from: 0 to: 2] on: Error do: [:e | #refused])",
            "| p | p := RePattern on: 'a'. T show: ([p search: 'xabcx' from: 1 to: 6] on: Error do: [:e | #refused])",
            # Every compile allocates and frees through the module's counters; net memory is 0.
            "| a f | a := RePattern numAllocs. f := RePattern numFrees. RePattern on: 'q+'. "
            "T show: (RePattern numAllocs > a) & (RePattern numFrees > f) & (RePattern netMemory = 0)",
        ])
        self.assertEqual(out[0], "1")
        self.assertEqual(out[1], "'missing )'->2")
        self.assertEqual(out[2], "3")
        self.assertEqual(out[3], "2->#(0 3 1 2)")
        self.assertEqual(out[4], "1")
        self.assertEqual(out[5:7], ["#refused", "#refused"])
        self.assertEqual(out[7], "true")

    def test_forged_stale_and_changed_compiled_forms_never_reach_the_library(self):
        out, _ = self.run_statements([
            # A forged compiled block in slot 2 is ignored: the source is compiled again.
            "| p | p := RePattern on: 'b+'. p instVarAt: 3 put: (ByteArray new: 200 withAll: 255). "
            "T show: (p search: 'abbbc') -> (p offsets: 1)",
            # A token of the right shape but of another session or entry is refused the same way.
            "| p t | p := RePattern on: 'c'. t := (p instVarAt: 3) copy. t at: 5 put: ((t at: 5) + 1 \\\\ 256). "
            "p instVarAt: 3 put: t. T show: (p search: 'abc')",
            # A source changed after compiling is what the next match uses.
            "| p | p := RePattern on: 'a'. p instVarAt: 1 put: 'z', (String with: (Character value: 0)). "
            "T show: (p search: 'xyz') -> (p offsets: 1)",
            # Garbage study data in slot 4 is never handed to the library.
            "| p | p := RePattern on: '[xy]z'. p instVarAt: 4 put: (ByteArray new: 64 withAll: 255). "
            "T show: (p search: 'aaxz')",
            # A pattern with a zero byte inside is refused, not cut.
            "T show: ([RePattern on: 'a', (String with: (Character value: 0)), 'b'] on: Error do: [:e | #refused])",
            # Wrong kinds of slots fail the primitive.
            "| p | p := RePattern on: 'a'. p instVarAt: 8 put: nil. T show: ([p search: 'a'] on: Error do: [:e | #refused])",
        ])
        self.assertEqual(out, ["1->#(1 4)", "1", "1->#(2 3)", "1", "#refused", "#refused"])

    def test_catastrophic_and_deep_patterns_stop_within_the_limits(self):
        out, _ = self.run_statements([
            "T show: ((RePattern on: '(a+)+b') search: (String new: 40 withAll: $a), '-b')",
            "T show: ((RePattern on: '(x|y)*z') search: (String new: 200000 withAll: $x), 'z')",
        ], timeout=30)
        self.assertEqual(out[0], "-8")  # the match limit
        self.assertIn(out[1], ("-21", "2"))  # the recursion limit, or a match PCRE made without recursing

    def test_a_pattern_saved_in_an_image_is_compiled_again_in_the_next_run(self):
        image = os.path.join(self.dir, "saved.image")
        source = os.path.join(self.dir, "save.st")
        with open(source, "w") as f:
            f.write("""Object subclass: #Main
	instanceVariableNames: ''
	classVariableNames: 'Pattern'
	package: 'Tests'!

!Main class methodsFor: 'running'!
snapshot
	<primitive: 97>
	^#failed
!
run
	Pattern := RePattern on: 'l+'.
	T show: (Pattern search: 'hello').
	self snapshot == true ifTrue: [T show: (Pattern search: 'hello') -> (Pattern offsets: 1)].
	^0
! !
""")
        self.build(image, source)
        first = subprocess.run([TOLVAN, "-headless", image], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        second = subprocess.run([TOLVAN, "-headless", image], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(first.stdout.decode().splitlines(), ["1", "0"], first.stderr)
        self.assertEqual(second.stdout.decode().splitlines(), ["1->#(2 4)", "0"], second.stderr)


# ---- DSA digit arithmetic and SHA-1 blocks -----------------------------------------------------

def digits(n, size):
    return list(n.to_bytes(size, "little"))


class DSA(ImageTest):
    def test_division_and_multiplication_agree_with_python(self):
        rng = random.Random(1)
        statements, expected = [], []
        cases = [(1000, 3, 200, 1), (0x00012345, 4, 0x8001, 2)]
        for _ in range(60):
            n = rng.randint(1, 12)
            div = rng.getrandbits(8 * n) | (1 << (8 * n - 1))
            extra = rng.randint(1, 12)
            rem = rng.getrandbits(8 * (n + extra))
            # The top n bytes must be below the divisor: clear the top byte, or pick a smaller top.
            if rem >> (8 * extra) >= div:
                rem %= div << (8 * extra)
            cases.append((rem, n + extra, div, n))
        # Quotient digits of 255 and the add-back correction: dividends just under a multiple.
        for n in (1, 2, 5):
            div = (1 << (8 * n - 1)) + 1
            cases.append(((div << 8) - 1, n + 1, div, n))
            cases.append((div * 255 + div - 1, n + 1, div, n))
        for rem, r, div, n in cases:
            statements.append("| r q | r := T large: %s. q := T large: %s. T bigDivide: r by: (T large: %s) into: q. "
                              "T show: (T bytesOf: r) -> (T bytesOf: q)"
                              % (st_array(digits(rem, r)), st_array([0] * (r - n)), st_array(digits(div, n))))
            quotient, remainder = divmod(rem, div)
            expected.append("%s->%s" % (st_array(digits(remainder, r)), st_array(digits(quotient, r - n))))
        mult = [(255, 1, 255, 1)]
        for _ in range(40):
            la, lb = rng.randint(1, 20), rng.randint(1, 20)
            mult.append((rng.getrandbits(8 * la), la, rng.getrandbits(8 * lb), lb))
        mult.append(((1 << 160) - 1, 20, (1 << 160) - 1, 20))  # carries through every byte
        for a, la, b, lb in mult:
            statements.append("| p | p := T large: %s. T bigMultiply: (T large: %s) by: (T large: %s) into: p. "
                              "T show: (T bytesOf: p)" % (st_array([0] * (la + lb)), st_array(digits(a, la)),
                                                          st_array(digits(b, lb))))
            expected.append(st_array(digits(a * b, la + lb)))
        out, _ = self.run_statements(statements)
        self.assertEqual(out, expected)

    def test_broken_preconditions_fail_and_change_nothing(self):
        cases = [
            # (statement, expected) for the divide: a divisor without its top bit, a zero top byte
            # in the divisor, a dividend no longer than the divisor, top bytes not below the divisor,
            # a quotient too short, a SmallInteger or a LargeNegativeInteger operand.
            ("T bigDivide: (T large: #(1 2 3)) by: (T large: #(127)) into: (T large: #(0 0))", "#failed"),
            ("T bigDivide: (T large: #(1 2 3)) by: (T large: #(5 0)) into: (T large: #(0))", "#failed"),
            ("T bigDivide: (T large: #(1 2)) by: (T large: #(1 128)) into: (T large: #(0))", "#failed"),
            ("T bigDivide: (T large: #(0 1 128)) by: (T large: #(1 128)) into: (T large: #(0))", "#failed"),
            ("T bigDivide: (T large: #(0 0 1 0)) by: (T large: #(200)) into: (T large: #(0 0))", "#failed"),
            ("T bigDivide: 1000 by: (T large: #(200)) into: (T large: #(0 0))", "#failed"),
            ("T bigDivide: (T large: #(232 3 0)) by: (T large: #(200)) negated into: (T large: #(0 0))", "#failed"),
            # the multiply: a product that is not zero, or of the wrong size
            ("T bigMultiply: (T large: #(255)) by: (T large: #(255)) into: (T large: #(0 1))", "#failed"),
            ("T bigMultiply: (T large: #(255)) by: (T large: #(255)) into: (T large: #(0 0 0))", "#failed"),
            ("T bigMultiply: 3 by: (T large: #(255)) into: (T large: #(0 0))", "#failed"),
            ("T expandBlock: (ByteArray new: 63) into: (WordArray new: 80)", "#failed"),
            ("T hashBlock: (WordArray new: 80) into: (WordArray new: 4)", "#failed"),
        ]
        statements = ["T show: (%s)" % c for c, _ in cases]
        # Operands keep their bytes after a refused call.
        statements.append("| r q | r := T large: #(0 1 128). q := T large: #(7). "
                          "T bigDivide: r by: (T large: #(1 128)) into: q. T show: (T bytesOf: r) -> (T bytesOf: q)")
        statements.append("| p | p := T large: #(0 1). T bigMultiply: (T large: #(255)) by: (T large: #(255)) into: p. "
                          "T show: (T bytesOf: p)")
        statements.append("T show: (T highestNonZeroDigitIndexOf: (T large: #(1 0 7 0))) -> "
                          "(T highestNonZeroDigitIndexOf: (T large: #(0 0)))")
        out, _ = self.run_statements(statements)
        self.assertEqual(out[:len(cases)], [e for _, e in cases])
        self.assertEqual(out[len(cases):], ["#(0 1 128)->#(7)", "#(0 1)", "3->1"])

    def test_sha1_blocks_give_hashlib_digests(self):
        messages = [b"", b"abc", b"a" * 55, b"a" * 56, b"b" * 64, bytes(range(256)) * 3]
        statements, expected = [], []
        for m in messages:
            padded = m + b"\x80" + b"\x00" * ((55 - len(m)) % 64) + struct.pack(">Q", 8 * len(m))
            blocks = [list(padded[i:i + 64]) for i in range(0, len(padded), 64)]
            statements.append("T show: (T sha1: {%s})" % ". ".join(st_array(b) for b in blocks))
            digest = hashlib.sha1(m).digest()
            expected.append(st_array(struct.unpack(">5I", digest)))
        out, _ = self.run_statements(statements)
        self.assertEqual(out, expected)


# ---- stroke distances --------------------------------------------------------------------------

CAP = 0x20000000


def stroke_distance(P, Q, V, W, SL, TL, A, B, flag, size):
    """The distance and the three rows, rendered from the algorithm's definition in exact
    integers, with every stored cell capped."""
    c, n = len(V) // 2, len(W) // 2
    reference = flag & 1
    s = flag >> 1
    E = 0 if reference else (s * s) >> 10
    def pt(X, k):
        return X[2 * k], X[2 * k + 1]
    def sq(a, b):
        return (a[0] - b[0]) ** 2 + (a[1] - b[1]) ** 2
    def rem(i, j):
        return (sq(pt(Q, j), pt(P, i - 1)) + (SL[i - 1] & 0xFFFFFFFF)) >> 7
    def ins(i, j):
        return (sq(pt(P, i), pt(Q, j - 1)) + (TL[j - 1] & 0xFFFFFFFF)) >> 7
    def sub(i, j):
        a = abs(A[i - 1] - B[j - 1])
        if a > 180:
            a = 360 - a
        return ((((a * a) >> 6) + 16) * (sq(pt(P, i - 1), pt(Q, j - 1)) + sq(pt(V, i - 1), pt(W, j - 1)))) >> 11
    cap = lambda x: min(x, CAP)
    o, t, u = [0] * size, [0] * size, [0] * size
    D = -E
    o[0], t[0], u[0] = 0, 0, 2
    for j in range(1, n + 1):
        D = D + E + ins(0, j)
        t[j], o[j], u[j] = cap(D), cap(j * D), j + 1
    answer = n * D if n else 0
    for i in range(1, c + 1):
        diag = o[0]
        H = -E if i == 1 else t[0]
        t0 = H + E + rem(i, 0)
        t[0], o[0], u[0] = cap(t0), cap(i * t0), i + 1
        answer = i * t0
        for j in range(1, n + 1):
            oldO, oldT, oldU = o[j], t[j], u[j]
            leftO, leftT, leftU = o[j - 1], t[j - 1], u[j - 1]
            r = rem(i, j)
            above, aboveRun = (oldO + r, r) if oldT == 0 else (oldO + oldT + r * oldU, r + oldT)
            si = ins(i, j)
            left, leftRun = (leftO + si, si) if leftT == 0 else (leftO + leftT + si * leftU, si + leftT)
            viaSub = CAP if reference else diag + sub(i, j)
            if above < viaSub or left < viaSub:
                if left < above:
                    best, t[j], u[j] = left, cap(leftRun + E), leftU + 1
                else:
                    best, t[j], u[j] = above, cap(aboveRun + E), oldU + 1
            else:
                best, t[j], u[j] = viaSub, 0, 1
            o[j] = cap(best)
            diag = oldO
            answer = best
    return answer, o, t, u


def random_stroke(rng, segments, spread=200):
    points = [rng.randint(-spread, spread) for _ in range(2 * (segments + 1))]
    vectors, lengths, angles = [], [], []
    for k in range(1, segments + 1):
        dx, dy = points[2 * k] - points[2 * k - 2], points[2 * k + 1] - points[2 * k - 1]
        vectors += [dx, dy]
        lengths.append(dx * dx + dy * dy)
        angles.append(rng.randint(-180, 359))
    return points, vectors, lengths, angles


def st_stroke_call(me, other, flag, size):
    return "T strokeDistance: %s to: %s vectors: %s and: %s lengths: %s and: %s angles: %s and: %s flag: %s rows: %d" % (
        st_array(me[0]), st_array(other[0]), st_array(me[1]), st_array(other[1]), st_array(me[2]),
        st_array(other[2]), st_array(me[3]), st_array(other[3]), flag, size)


def st_answer(answer, o, t, u):
    return "#(%d %s %s %s)" % (answer, st_array(o), st_array(t), st_array(u))


class Strokes(ImageTest):
    def test_distances_agree_with_the_reference(self):
        rng = random.Random(7)
        cases = []
        for k in range(50):
            me, other = random_stroke(rng, rng.randint(1, 9)), random_stroke(rng, rng.randint(1, 9))
            flag = rng.randint(0, 600) * 2 + (1 if k % 5 == 0 else 0)
            cases.append((me, other, flag, len(other[1]) // 2 + 1 + rng.randint(0, 2)))
        same = random_stroke(rng, 6)
        cases.append((same, same, 100, 7))  # an identical stroke: distance 0
        far = random_stroke(rng, 4, spread=20000)
        cases.append((far, random_stroke(rng, 5, spread=20000), 3000, 6))  # capped cells
        # No segments on either side: the first row's last cell, the last row's first cell, 0.
        cases.append((random_stroke(rng, 0), random_stroke(rng, 3), 40, 4))
        cases.append((random_stroke(rng, 3), random_stroke(rng, 0), 40, 1))
        cases.append((random_stroke(rng, 0), random_stroke(rng, 0), 40, 1))
        statements, expected = [], []
        for me, other, flag, size in cases:
            statements.append(st_stroke_call(me, other, flag, size))
            expected.append(st_answer(*stroke_distance(me[0], other[0], me[1], other[1], me[2], other[2], me[3],
                                                       other[3], flag, size)))
        out, _ = self.run_statements(statements)
        self.assertEqual(len(out), len(expected))
        for k, (got, want) in enumerate(zip(out, expected)):
            self.assertEqual(got, want, "case %d" % k)
        self.assertTrue(out[50].startswith("#(0 "), out[50])

    def test_an_angle_of_350_degrees_counts_as_10(self):
        me = ([0, 0, 10, 0], [10, 0], [100], [350])
        other = ([0, 0, 10, 0], [10, 0], [100], [0])
        ten = ([0, 0, 10, 0], [10, 0], [100], [10])
        out, _ = self.run_statements([st_stroke_call(me, other, 0, 2), st_stroke_call(ten, other, 0, 2)])
        self.assertEqual(out[0], out[1])

    def test_bad_arguments_fail_with_the_stage_message(self):
        me = random_stroke(random.Random(3), 3)
        other = random_stroke(random.Random(4), 2)
        short_points = (me[0][:-2],) + me[1:]  # one point short: the loops would read past it
        short_lengths = (me[0], me[1], me[2][:-1], me[3])
        short_angles = (other[0], other[1], other[2], other[3][:-1])
        out, err = self.run_statements([
            st_stroke_call(me, other, 10, 2),  # rows of size n
            st_stroke_call(me, other, 10, 3),  # rows of size n + 1 succeed
            st_stroke_call(short_points, other, 10, 3),
            st_stroke_call(short_lengths, other, 10, 3),
            st_stroke_call(me, short_angles, 10, 3),
            st_stroke_call(me, other, 10, 3).replace("flag: 10", "flag: nil"),
            # otherPoints as a plain WordArray
            "T show: (T distance: (T words: %s into: PointArray) with: (T words: %s into: WordArray) "
            "vectors: (T words: %s into: WordArray) and: (T words: %s into: WordArray) "
            "lengths: (T words: %s into: WordArray) and: (T words: %s into: WordArray) "
            "angles: (T words: %s into: WordArray) and: (T words: %s into: WordArray) flag: 10 "
            "rows: (WordArray new: 3) and: (WordArray new: 3) and: (WordArray new: 3))" % tuple(
                st_array(x) for pair in zip(me, other) for x in pair),
        ])
        self.assertEqual(out[0], "#failed")
        self.assertTrue(out[1].startswith("#("), out[1])
        self.assertEqual(out[2:], ["#failed"] * 5)
        name = "KurvoPlugin v2.0 27 November 2012"
        self.assertEqual(err.count("\n%s" % name), 5, err)
        for stage, count in (("failed 4", 1), ("failed 5", 3), ("failed 3", 1)):
            self.assertEqual(err.count(stage), count, err)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:])
