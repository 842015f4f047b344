"""The media modules (float arrays, 2-D matrices, BMP scan lines, JPEG through the codec library,
the JPEG decoding primitives, the FFT and the grid simulation) run by images built with
tools/tolvan-image: each group builds one image whose entry prints one line per case, and Python
computes what each line must be (in doubles, or in singles through struct, as the modules do)."""

import cmath
import math
import os
import random
import struct
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from imagetest import ImageTest as BaseImageTest, st_array  # noqa: E402

SOURCE_DIR = os.environ.get("TOLVAN_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))


class ImageTest(BaseImageTest):
    SUPPORT = os.path.join(SOURCE_DIR, "tests", "media", "support.st")


def f32(x):
    """x rounded to single precision (infinities kept)."""
    try:
        return struct.unpack("<f", struct.pack("<f", x))[0]
    except OverflowError:
        return math.copysign(math.inf, x)


def single_bits(x):
    return struct.unpack("<I", struct.pack("<f", f32(x)))[0]


def from_single_bits(w):
    return struct.unpack("<f", struct.pack("<I", w))[0]


def double_bits(x):
    hi, lo = struct.unpack(">II", struct.pack(">d", x))
    return "#(%d %d)" % (hi, lo)


def canonical(line):
    """NaN payloads differ between processors' operations: every NaN word reads as 'nan'."""
    out = []
    for token in line.replace("#(", " ( ").replace(")", " ) ").split():
        if token.isdigit() and 0x7F800000 < int(token) & 0x7FFFFFFF <= 0x7FFFFFFF and int(token) < 2 ** 32:
            out.append("nan")
        else:
            out.append(token)
    return " ".join(out)


SPECIALS = [0.0, -0.0, 1.0, -1.5, 3.25, 1e-40, -1e-45, 3.4e38, math.inf, -math.inf, math.nan, 0.1, 1e20, -7.0]


class FloatArrays(ImageTest):
    def test_elementwise_scalar_and_reductions_agree_with_python(self):
        rng = random.Random(5)
        a = SPECIALS + [rng.uniform(-1e6, 1e6) for _ in range(20)]
        b = list(reversed(SPECIALS)) + [rng.uniform(-10, 10) for _ in range(20)]
        b = [(-0.0 if (isinstance(v, float) and v == 0.0 and not math.copysign(1, v) < 0) else v) for v in b]
        A, B = [single_bits(v) for v in a], [single_bits(v) for v in b]
        fa, fb = [from_single_bits(w) for w in A], [from_single_bits(w) for w in B]
        statements, expected = [], []

        def elementwise(op, selector):
            statements.append("| r | r := T floats: %s. r %s (T floats: %s). T show: (T wordsOf: r)"
                              % (st_array(A), selector, st_array(B)))
            expected.append(st_array([single_bits(op(x, y)) for x, y in zip(fa, fb)]))

        def div(x, y):
            if y == 0:
                return math.copysign(math.inf, x) * math.copysign(1, y) if x != 0 and not math.isnan(x) else math.nan
            return x / y

        def py(op):
            def safe(x, y):
                try:
                    return op(x, y)
                except (OverflowError, ValueError):
                    return math.nan
            return safe

        elementwise(py(lambda x, y: x + y), "addArray:")
        elementwise(py(lambda x, y: x - y), "subArray:")
        elementwise(py(lambda x, y: x * y), "mulArray:")
        elementwise(py(div), "divArray:")
        for scalar in (2.5, -0.1, 1e300, math.nan):
            for selector, op in (("addScalar:", lambda x, s: x + s), ("subScalar:", lambda x, s: x - s),
                                 ("mulScalar:", lambda x, s: x * s), ("divScalar:", lambda x, s: x * (1.0 / s))):
                st_scalar = "(T float: %s)" % double_bits(scalar)[2:-1].replace(" ", " low: ")
                statements.append("| r | r := T floats: %s. r %s %s. T show: (T wordsOf: r)"
                                  % (st_array(A), selector, st_scalar))
                expected.append(st_array([single_bits(py(op)(x, scalar)) for x in fa]))
        finite = [v for v in fa if math.isfinite(v)]
        F = [single_bits(v) for v in finite]
        statements.append("T show: (T bitsOf: (T floats: %s) fSum)" % st_array(F))
        expected.append(double_bits(math.fsum([]) + sum_left(finite)))
        statements.append("T show: (T bitsOf: ((T floats: %s) dot: (T floats: %s)))" % (st_array(F), st_array(F)))
        expected.append(double_bits(sum_left([x * x for x in finite])))
        # Two different vectors with no zero in them: every product counts, the first one too.
        ra, rb = fa[len(SPECIALS):], fb[len(SPECIALS):]
        statements.append("T show: (T bitsOf: ((T floats: %s) dot: (T floats: %s)))"
                          % (st_array(A[len(SPECIALS):]), st_array(B[len(SPECIALS):])))
        expected.append(double_bits(sum_left([x * y for x, y in zip(ra, rb)])))
        statements.append("T show: (T bitsOf: (T floats: %s) fLength)" % st_array(F))
        expected.append(double_bits(math.sqrt(sum_left([x * x for x in finite]))))
        statements.append("| r | r := T floats: %s. r fNormalize. T show: (T wordsOf: r)" % st_array(F))
        length = math.sqrt(sum_left([x * x for x in finite]))
        expected.append(st_array([single_bits(x / length) for x in finite]))
        statements.append("T show: (T floats: %s) fHash" % st_array(A))
        expected.append(str(sum(A) & 0x1FFFFFFF))
        out, _ = self.run_statements(statements)
        self.assertEqual(len(out), len(expected))
        for k, (got, want) in enumerate(zip(out, expected)):
            self.assertEqual(canonical(got), canonical(want), "case %d: %s" % (k, statements[k][:80]))

    def test_access_equality_and_refusals(self):
        zero, neg_zero, one = single_bits(0.0), single_bits(-0.0), single_bits(1.0)
        nan = 0x7FC00000
        out, _ = self.run_statements([
            "| r | r := T floats: #(0 0). T show: (r fAt: 1 put: 3). T show: (r fAt: 2 put: 0.1). T show: (T wordsOf: r)",
            "| r | r := T floats: #(%d). T show: (T bitsOf: (r fAt: 1)). T show: (r fAt: 0). T show: (r fAt: 2)" % one,
            # Division by an array holding +0.0 anywhere fails and changes nothing; -0.0 divides.
            "| r | r := T floats: #(%d %d). T show: (r divArray: (T floats: #(%d %d))). T show: (T wordsOf: r)"
            % (one, one, one, zero),
            "| r | r := T floats: #(%d). r divArray: (T floats: #(%d)). T show: (T wordsOf: r)" % (one, neg_zero),
            "T show: ((T floats: #(1 2)) addArray: (T floats: #(1)))",
            "T show: ((T floats: #(1)) addScalar: 1)",
            "T show: ((T floats: #(1)) divScalar: 0.0). T show: ((T floats: #(1)) divScalar: -0.0)",
            "T show: (T floats: #()) fNormalize. T show: (T floats: #(%d %d)) fNormalize" % (zero, neg_zero),
            # Empty arrays: sums 0.0, equal to each other, hash 0.
            "T show: (T bitsOf: (T floats: #()) fSum) -> (T bitsOf: (T floats: #()) fLength) -> "
            "((T floats: #()) fEqual: (T floats: #())) -> (T floats: #()) fHash",
            # IEEE equality: +0 = -0, a NaN equals nothing, not even itself.
            "T show: ((T floats: #(%d)) fEqual: (T floats: #(%d)))" % (zero, neg_zero),
            "| r | r := T floats: #(%d). T show: (r fEqual: r)" % nan,
            "T show: ((T floats: #(1 2)) fEqual: (T floats: #(1)))",
        ])
        self.assertEqual(out[0:3], ["3", "0.1", st_array([single_bits(3.0), single_bits(0.1)])])
        self.assertEqual(out[3:6], ["#(1072693248 0)", "#failed", "#failed"])
        self.assertEqual(out[6:8], ["#failed", st_array([one, one])])
        self.assertEqual(out[8], st_array([single_bits(-math.inf)]))
        self.assertEqual(out[9:15], ["#failed"] * 6)
        self.assertEqual(out[15], "#(0 0)->#(0 0)->true->0")
        self.assertEqual(out[16:], ["true", "false", "false"])


def sum_left(values):
    total = 0.0
    for v in values:
        total += v
    return total


class Matrices(ImageTest):
    def test_points_rectangles_and_composition(self):
        def m(*values):
            return "(T floats: %s)" % st_array([single_bits(v) for v in values])
        identity = m(1, 0, 0, 0, 1, 0)
        rot = m(0, -1, 5, 1, 0, -3)  # a quarter turn and a translation
        singular = m(1e-30, 1e-30, 0, 1e-30, 1e-30, 0)  # determinant 0 in single precision
        out, _ = self.run_statements([
            "T show: (%s transformPoint: 10@20)" % identity,
            "T show: (%s transformPoint: 1.5 @ -1.5)" % identity,
            "T show: (%s transformPoint: -1.6 @ 0)" % identity,
            "T show: (%s transformPoint: 3@4)" % rot,
            "T show: (%s invertPoint: (%s transformPoint: 3@4))" % (rot, rot),
            "T show: (%s invertPoint: 1@1)" % singular,
            "T show: (%s transformPoint: 1073741822.5 @ 0)" % identity,
            "T show: (%s transformPoint: 1073741823 @ 0)" % identity,
            "T show: (%s transformPoint: 0 @ -1073741825)" % identity,
            "T show: (%s transformPoint: (1 bitShift: 40) @ 0)" % identity,
            "T show: (%s transformPoint: (1/2) @ 0)" % identity,
            "| d | d := Rectangle new. T show: ((%s transformRect: (Rectangle origin: 10@0 corner: 0@10) into: d) "
            "origin -> d corner)" % rot,
            "| d | d := Rectangle new. T show: ((%s invertRect: (Rectangle origin: 5@-3 corner: 6@-1) into: d) "
            "origin -> d corner)" % rot,
            "T show: (%s transformRect: (Rectangle origin: 0@0 corner: 1@1) into: Object new)" % rot,
            "| a | a := %s. a composeWith: a into: a. T show: (T wordsOf: a)" % rot,
            "T show: %s isIdentity -> %s isPureTranslation -> %s isPureTranslation" % (identity, m(1, 0, 7, 0, 1, 9), rot),
            "T show: %s isIdentity" % m(1, -0.0, 0, 0, 1, 0),
            "T show: ((T floats: #(1 2 3)) transformPoint: 1@1)",
        ])
        self.assertEqual(out[0:4], ["10@20", "2@-1", "-1@0", "1@0"])
        self.assertEqual(out[4:6], ["3@4", "#failed"])
        self.assertEqual(out[6:11], ["1073741823@0", "#failed", "#failed", "#failed", "#failed"])
        # Rounding adds 0.5 and truncates toward zero: -5 becomes -4, -0.5 becomes 0.
        self.assertEqual(out[11], "-4@-2->5@7")
        self.assertEqual(out[12], "0@0->2@0")
        self.assertEqual(out[13], "#failed")
        square = [0, 1, -3, -1, 0, 2]  # (rot)^2: a half turn with the translations composed
        self.assertEqual(out[14], st_array([single_bits(v) for v in [-1, -0.0, 8, 0, -1, 2]]))  # 0 * -1 + -1 * 0
        self.assertEqual(out[15:], ["true->true->false", "true", "#failed"])
        del square


class Bmp(ImageTest):
    def test_lines_round_trip_against_python(self):
        rng = random.Random(9)
        statements, expected = [], []
        for width in (0, 1, 3, 5, 17):
            pixels = [rng.randrange(256) for _ in range(3 * width)]
            if width:
                pixels[0:3] = [0, 0, 0]  # pure black reads as blue 1
            words = []
            for i in range(width):
                v = pixels[3 * i] | pixels[3 * i + 1] << 8 | pixels[3 * i + 2] << 16
                words.append(0xFF000001 if v == 0 else 0xFF000000 + v)
            statements.append("| bits | bits := Bitmap new: %d + 3. T readBmpLine: (T bytes: %s) into: bits at: 3 "
                              "width: %d. T show: (T wordsOf: bits)" % (width, st_array(pixels), width))
            expected.append(st_array([0, 0] + words + [0]))
            written = [b for w in words for b in (w & 0xFF, (w >> 8) & 0xFF, (w >> 16) & 0xFF)]
            statements.append("| line | line := ByteArray new: %d. T writeBmpLine: line from: (T words: %s into: Bitmap) "
                              "at: 1 width: %d. T show: (T bytesOf: line)" % (3 * width, st_array(words + [0]), width))
            expected.append(st_array(written))
        statements += [
            "| line | line := ByteArray new: 3. T writeBmpLine: line from: (T words: #(16r80112233 0) into: Bitmap) "
            "at: 1 width: 1. T show: (T bytesOf: line)",
            # The bits must hold one word more than the line touches; an index below 1 is refused.
            "T show: (T readBmpLine: (ByteArray new: 6) into: (Bitmap new: 2) at: 1 width: 2)",
            "T show: (T readBmpLine: (ByteArray new: 6) into: (Bitmap new: 3) at: 1 width: 2) class",
            "T show: (T readBmpLine: (ByteArray new: 6) into: (Bitmap new: 4) at: 0 width: 2)",
            "T show: (T readBmpLine: (ByteArray new: 6) into: (Bitmap new: 4) at: -5 width: 2)",
            "T show: (T readBmpLine: (ByteArray new: 5) into: (Bitmap new: 4) at: 1 width: 2)",
        ]
        expected += ["#(51 34 17)", "#failed", "T class", "#failed", "#failed", "#failed"]
        out, _ = self.run_statements(statements)
        self.assertEqual(out, expected)


def read_ppm(data):
    """Width, height and RGB bytes of a binary PPM (or PGM, widened) as djpeg writes it."""
    parts, pos = [], 0
    while len(parts) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos) + 1
            continue
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        parts.append(data[pos:end])
        pos = end
    pos += 1
    w, h = int(parts[1]), int(parts[2])
    pixels = data[pos:]
    if parts[0] == b"P5":
        pixels = bytes(b for g in pixels for b in (g, g, g))
    return w, h, pixels


def test_picture(w, h, seed):
    """A smooth colour picture (JPEG keeps it well) as 32-bit words."""
    rng = random.Random(seed)
    phase = rng.random() * 6
    words = []
    for y in range(h):
        for x in range(w):
            r = int(127 + 100 * math.sin(x / 9.0 + phase))
            g = int(127 + 100 * math.cos(y / 7.0))
            b = int(60 + 60 * math.sin((x + y) / 11.0))
            words.append(0xFF000000 | r << 16 | g << 8 | b)
    return words


def ppm_of(w, h, words):
    return b"P6\n%d %d\n255\n" % (w, h) + bytes(c for v in words for c in ((v >> 16) & 255, (v >> 8) & 255, v & 255))


class Jpeg(ImageTest):
    SIZES = [(1, 1), (8, 8), (16, 16), (13, 7), (33, 17), (64, 40)]

    def run_tool(self, args, data):
        return subprocess.run(args, input=data, stdout=subprocess.PIPE, check=True).stdout

    def test_written_pictures_decode_with_djpeg(self):
        statements = []
        for k, (w, h) in enumerate(self.SIZES):
            words = test_picture(w, h, k)
            statements.append("| f data | f := Form width: %d height: %d depth: 32. f bits: (T words: %s into: Bitmap). "
                              "data := T encodeJpeg: f quality: 95 progressive: %s size: 200000. T show: (T bytesOf: data)"
                              % (w, h, st_array(words), "true" if k % 2 else "false"))
        out, _ = self.run_statements(statements)
        for k, (w, h) in enumerate(self.SIZES):
            data = bytes(int(v) for v in out[k][2:-1].split())
            dw, dh, pixels = read_ppm(self.run_tool(["djpeg", "-ppm"], data))
            self.assertEqual((dw, dh), (w, h))
            original = ppm_of(w, h, test_picture(w, h, k))[-len(pixels):]
            error = max(abs(a - b) for a, b in zip(pixels, original))
            self.assertLessEqual(error, 40, "size %dx%d" % (w, h))
            mean = sum(abs(a - b) for a, b in zip(pixels, original)) / len(pixels)
            self.assertLess(mean, 4, "size %dx%d" % (w, h))

    def test_written_16_bit_pictures_decode_with_djpeg(self):
        # The picture in 5 bits per component, two pixels a word (the first in the high half); the
        # decoded one is compared with those components widened (c << 3).
        statements, expected = [], []
        for k, (w, h) in enumerate(self.SIZES):
            pixels = [((v >> 19) & 31) << 10 | ((v >> 11) & 31) << 5 | ((v >> 3) & 31) for v in test_picture(w, h, k)]
            per_row = (w + 1) // 2
            words = []
            for y in range(h):
                row = pixels[y * w:(y + 1) * w] + [0]
                words += [row[2 * i] << 16 | row[2 * i + 1] for i in range(per_row)]
            statements.append("| f data | f := Form width: %d height: %d depth: 16. f bits: (T words: %s into: Bitmap). "
                              "data := T encodeJpeg: f quality: 95 progressive: false size: 200000. "
                              "T show: (T bytesOf: data)" % (w, h, st_array(words)))
            expected.append(bytes(c for p in pixels for c in ((p >> 10 & 31) << 3, (p >> 5 & 31) << 3, (p & 31) << 3)))
        out, _ = self.run_statements(statements)
        for k, (w, h) in enumerate(self.SIZES):
            dw, dh, pixels = read_ppm(self.run_tool(["djpeg", "-ppm"], bytes(int(v) for v in out[k][2:-1].split())))
            self.assertEqual((dw, dh), (w, h))
            self.assertLessEqual(max(abs(a - b) for a, b in zip(pixels, expected[k])), 40, "size %dx%d" % (w, h))
            self.assertLess(sum(abs(a - b) for a, b in zip(pixels, expected[k])) / len(pixels), 4, "size %dx%d" % (w, h))

    def test_cjpeg_pictures_read_into_forms_of_depth_32_and_16(self):
        statements, references = [], []
        for k, (w, h) in enumerate(self.SIZES):
            jpeg = self.run_tool(["cjpeg", "-quality", "95"], ppm_of(w, h, test_picture(w, h, k)))
            _, _, decoded = read_ppm(self.run_tool(["djpeg", "-ppm"], jpeg))
            references.append((w, h, decoded))
            for depth in (32, 16):
                statements.append("| f | f := T decodeJpeg: (T bytes: %s) depth: %d dither: false. "
                                  "T show: f width @ f height. T show: (T wordsOf: f bits)" % (st_array(jpeg), depth))
        out, _ = self.run_statements(statements)
        for k, (w, h, decoded) in enumerate(references):
            line = 4 * k
            self.assertEqual(out[line], "%d@%d" % (w, h))
            words = [int(v) for v in out[line + 1][2:-1].split()]
            got = bytes(c for v in words for c in ((v >> 16) & 255, (v >> 8) & 255, v & 255))
            self.assertEqual(got, decoded, "32 bits, %dx%d" % (w, h))  # the same library decodes alike
            self.assertTrue(all(v >> 24 == 0xFF for v in words))
            words16 = [int(v) for v in out[line + 3][2:-1].split()]
            per_row = (w + 1) // 2
            self.assertEqual(len(words16), per_row * h)
            for y in range(h):
                for x in range(w):
                    word = words16[y * per_row + x // 2]
                    pixel = word >> 16 if x % 2 == 0 else word & 0xFFFF
                    r, g, b = decoded[3 * (y * w + x):3 * (y * w + x) + 3]
                    want = (r >> 3) << 10 | (g >> 3) << 5 | (b >> 3)
                    self.assertEqual(pixel, want or 1, "16 bits, %dx%d at %d,%d" % (w, h, x, y))

    def test_records_sizes_and_bad_input(self):
        jpeg = self.run_tool(["cjpeg"], ppm_of(16, 8, test_picture(16, 8, 1)))
        large = self.run_tool(["cjpeg"], ppm_of(64, 48, test_picture(64, 48, 2)))
        truncated = large[:len(large) * 3 // 4]
        rng = random.Random(3)
        out, _ = self.run_statements([
            "T show: T compressSize -> T decompressSize -> T errorSize",
            # An empty source: the header read does nothing, the image read fails.
            "| r e | r := ByteArray new: T decompressSize. e := ByteArray new: T errorSize. "
            "T show: (T readHeader: r from: ByteArray new error: e) class. T show: (T imageWidth: r)",
            # A truncated picture decodes with the library's warning; a corrupt one reports the error.
            "| f | f := T decodeJpeg: (T bytes: %s) depth: 32 dither: false. T show: f width" % st_array(truncated),
            "T show: (T decodeJpeg: (T bytes: #(1 2 3 4 5 6 7 8)) depth: 32 dither: false)",
            # A source of another length at the image call writes no pixels.
            "| r e s f | r := ByteArray new: T decompressSize. e := ByteArray new: T errorSize. s := T bytes: %s. "
            "T readHeader: r from: s error: e. f := Form width: 16 height: 8 depth: 32. "
            "T readImage: r from: (s copyWith: 0) on: f dither: false error: e. T show: (f bits detect: [:w | w ~= 0] ifNone: [#none])"
            % st_array(jpeg),
            # A forged record, or one used twice, names nothing.
            "| r e s f | r := ByteArray new: T decompressSize withAll: 7. e := ByteArray new: T errorSize. "
            "s := T bytes: %s. f := Form width: 16 height: 8 depth: 32. T show: (T readImage: r from: s on: f dither: false error: e)"
            % st_array(jpeg),
            "| r e s f | r := ByteArray new: T decompressSize. e := ByteArray new: T errorSize. s := T bytes: %s. "
            "T readHeader: r from: s error: e. f := Form width: 16 height: 8 depth: 32. "
            "T readImage: r from: s on: f dither: false error: e. T show: (T readImage: r from: s on: f dither: false error: e)"
            % st_array(jpeg),
            # A Form whose bits do not fit the picture, and a Form of depth 0.
            "| r e s f | r := ByteArray new: T decompressSize. e := ByteArray new: T errorSize. s := T bytes: %s. "
            "T readHeader: r from: s error: e. f := Form width: 15 height: 8 depth: 32. "
            "T show: (T readImage: r from: s on: f dither: false error: e)" % st_array(jpeg),
            "| f | f := Form width: 4 height: 4 depth: 32. f instVarAt: 4 put: 0. "
            "T show: (T encodeJpeg: f quality: 50 progressive: false size: 1000)",
            # A destination of size 0 and one that fills up both answer 0.
            "T show: (T encodeJpeg: (Form width: 8 height: 8 depth: 32) quality: 50 progressive: false size: 0)",
            "T show: (T encodeJpeg: (Form width: 64 height: 64 depth: 32) quality: 50 progressive: false size: 100)",
            # Pure black decodes to 1 in a 16-bit Form, and 16-bit Forms of odd width write.
            "| f | f := Form width: 9 height: 3 depth: 16. "
            "f := T decodeJpeg: (T encodeJpeg: f quality: 90 progressive: false size: 5000) depth: 16 dither: false. "
            "T show: (T wordsOf: f bits)",
        ] + ["T show: (T decodeJpeg: (T bytes: %s) depth: 16 dither: true) class" % st_array(
            bytes(b ^ (rng.randrange(256) if rng.random() < 0.02 else 0) for b in jpeg)) for _ in range(25)])
        self.assertEqual(out[0], "16->16->132")
        self.assertEqual(out[1:3], ["T class", "#failed"])
        self.assertEqual(out[3], "64")
        self.assertTrue(out[4].startswith("#noHeader->"), out[4])
        self.assertEqual(out[5:9], ["#none", "#failed", "#failed", "#failed"])
        self.assertEqual(out[9:12], ["#failed", "0", "0"])
        # Five words a row: the last holds pixel 9 alone, its low half (past the width) untouched.
        self.assertEqual(out[12], st_array(([0x00010001] * 4 + [0x00010000]) * 3))
        for line in out[13:]:
            self.assertIn(line, ("Form", "Association", "Symbol"), line)  # never a crash


# ---- the JPEG decoding primitives ----------------------------------------------------------------

ZIGZAG = [0, 1, 8, 16, 9, 2, 3, 10, 17, 24, 32, 25, 18, 11, 4, 5, 12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6, 7,
          14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46,
          53, 60, 61, 54, 47, 55, 62, 63]


def decode_table(codes):
    """A one-level Huffman decode table (most significant bit first) for {value: (code, length)}."""
    n = max(length for _, length in codes.values())
    table = [n << 24] + [0x80000000] * (1 << n)
    for value, (code, length) in codes.items():
        first = code << (n - length)
        for v in range(first, first + (1 << (n - length))):
            table[1 + v] = value
    return table


def idct_reference(block, q):
    """The accurate integer inverse DCT with the descales of the decoder (no rounding)."""
    C = dict(c2=4433, c6=6270, c15=15137, c117=9633, c029=2446, c205=16819, c307=25172, c150=12299, c089=7373,
             c256=20995, c196=16069, c039=3196)

    def idct8(i):
        z1 = (i[2] + i[6]) * C["c2"]
        tmp2, tmp3 = z1 - i[6] * C["c15"], z1 + i[2] * C["c6"]
        tmp0, tmp1 = (i[0] + i[4]) << 13, (i[0] - i[4]) << 13
        t10, t13, t11, t12 = tmp0 + tmp3, tmp0 - tmp3, tmp1 + tmp2, tmp1 - tmp2
        t0, t1, t2, t3 = i[7], i[5], i[3], i[1]
        z1, z2, z3, z4 = t0 + t3, t1 + t2, t0 + t2, t1 + t3
        z5 = (z3 + z4) * C["c117"]
        t0, t1, t2, t3 = t0 * C["c029"], t1 * C["c205"], t2 * C["c307"], t3 * C["c150"]
        z1, z2 = -z1 * C["c089"], -z2 * C["c256"]
        z3, z4 = -z3 * C["c196"] + z5, -z4 * C["c039"] + z5
        t0, t1, t2, t3 = t0 + z1 + z3, t1 + z2 + z4, t2 + z2 + z3, t3 + z1 + z4
        return [t10 + t3, t11 + t2, t12 + t1, t13 + t0, t13 - t0, t12 - t1, t11 - t2, t10 - t3]

    work = [0] * 64
    for c in range(8):
        col = [block[r * 8 + c] * q[r * 8 + c] for r in range(8)]
        if all(v == 0 for v in col[1:]):
            for r in range(8):
                work[r * 8 + c] = col[0] << 2
        else:
            out = idct8(col)
            for r in range(8):
                work[r * 8 + c] = out[r] >> 11
    result = [0] * 64
    for r in range(8):
        out = idct8(work[r * 8:r * 8 + 8])
        for c in range(8):
            result[r * 8 + c] = min(255, max(0, (out[c] >> 18) + 128))
    return result


class BitWriter:
    def __init__(self):
        self.bits = []

    def put(self, value, n):
        self.bits += [(value >> (n - 1 - k)) & 1 for k in range(n)]

    def data(self):
        bits = self.bits + [1] * (-len(self.bits) % 8)
        out = bytearray()
        for k in range(0, len(bits), 8):
            byte = int("".join(map(str, bits[k:k + 8])), 2)
            out.append(byte)
            if byte == 0xFF:
                out.append(0)  # stuffing
        return bytes(out)


def magnitude(v):
    s = abs(v).bit_length()
    return s, (v if v >= 0 else v + (1 << s) - 1)


class JpegReader(ImageTest):
    def test_entropy_decoding_idct_and_colour_conversion_against_python(self):
        rng = random.Random(11)
        # DC categories 0..11 with fixed 4-bit codes; AC run/size values with 8-bit codes.
        dc_codes = {s: (s, 4) for s in range(12)}
        ac_values = [0x00, 0xF0] + [(r << 4) | s for r in range(4) for s in range(1, 11)]
        ac_codes = {v: (k, 8) for k, v in enumerate(ac_values)}
        dc_table, ac_table = decode_table(dc_codes), decode_table(ac_codes)
        statements, expected = [], []
        for case in range(12):
            w, blocks, prior = BitWriter(), [], 0
            for _ in range(3):
                block = [0] * 64
                diff = rng.randint(-1500, 1500)
                s, v = magnitude(diff)
                w.put(*dc_codes[s])
                if s:
                    w.put(v, s)
                prior += diff
                block[0] = prior
                k = 1
                while k < 64:
                    if rng.random() < 0.15 and k < 48:
                        w.put(*ac_codes[0xF0])
                        k += 16
                        continue
                    if rng.random() < 0.1:
                        w.put(*ac_codes[0x00])
                        break
                    r = rng.randint(0, 3)
                    if k + r > 63:
                        w.put(*ac_codes[0x00])
                        break
                    value = rng.choice([1, -1]) * rng.randint(1, 1000)
                    s, v = magnitude(value)
                    k += r
                    w.put(*ac_codes[(r << 4) | s])
                    w.put(v, s)
                    block[ZIGZAG[k]] = value
                    k += 1
                blocks.append(block)
            data = w.data() + b"\xff\xd9"
            statements.append(
                "| s c b | s := JpegStream new setCollection: (T bytes: %s) position: 0 limit: %d. "
                "c := JpegComponent new setBlocks: #() perRow: 1 mcuWidth: 1 hScale: 0 vScale: 0. b := WordArray new: 64. "
                "1 to: 3 do: [:i | T decodeMCU: b component: c dc: (T words: %s into: WordArray) "
                "ac: (T words: %s into: WordArray) stream: s. T show: (T wordsOf: b)]. T show: c priorDC"
                % (st_array(data), len(data), st_array(dc_table), st_array(ac_table)))
            for block in blocks:
                expected.append(st_array([v & 0xFFFFFFFF for v in block]))
            expected.append(str(prior))
        # Inverse DCT of random blocks, and of a DC-only block.
        for case in range(10):
            block = [rng.randint(-60, 60) if rng.random() < 0.3 else 0 for _ in range(64)]
            q = [rng.randint(1, 40) for _ in range(64)]
            if case == 0:
                block = [37] + [0] * 63
            statements.append("| b | b := T words: %s into: WordArray. T idct: b quantization: (T words: %s into: WordArray). "
                              "T show: (T wordsOf: b)" % (st_array(block), st_array(q)))
            expected.append(st_array(idct_reference(block, q)))
        # Colour conversion of one 16x8 MCU with 2x1 subsampled chroma and dithering.
        y = [rng.randrange(256) for _ in range(128)]
        cb = [rng.randrange(256) for _ in range(64)]
        cr = [rng.randrange(256) for _ in range(64)]
        mask = 3
        residual = [0, 0, 0]
        pixels = []
        for i in range(128):
            px, py_ = i % 16, i // 16
            Y = y[(px >> 3) * 64 + py_ * 8 + (px & 7)]
            Cb, Cr = cb[py_ * 8 + (px // 2)], cr[py_ * 8 + (px // 2)]
            red = Y + residual[0] + ((91881 * (Cr - 128)) >> 16)
            green = Y + residual[1] - ((22554 * (Cb - 128)) >> 16) - ((46802 * (Cr - 128)) >> 16)
            blue = Y + residual[2] + ((116130 * (Cb - 128)) >> 16)
            out = []
            for k, v in enumerate((red, green, blue)):
                v = min(255, max(0, v))
                residual[k] = v & mask
                v &= 255 - mask
                out.append(v or 1)
            pixels.append(0xFF000000 + (out[0] << 16) + (out[1] << 8) + out[2])
        statements.append(
            "| yc cbc crc bits r | yc := JpegComponent new setBlocks: {T words: %s into: WordArray. T words: %s into: WordArray} "
            "perRow: 2 mcuWidth: 2 hScale: 1 vScale: 1. "
            "cbc := JpegComponent new setBlocks: {T words: %s into: WordArray} perRow: 1 mcuWidth: 2 hScale: 2 vScale: 1. "
            "crc := JpegComponent new setBlocks: {T words: %s into: WordArray} perRow: 1 mcuWidth: 2 hScale: 2 vScale: 1. "
            "bits := WordArray new: 128. r := WordArray new: 3. "
            "T colorConvert: {yc. cbc. crc} into: bits residuals: r mask: 3. T show: (T wordsOf: bits). T show: (T wordsOf: r)"
            % (st_array(y[:64]), st_array(y[64:]), st_array(cb), st_array(cr)))
        expected.append(st_array(pixels))
        expected.append(st_array(residual))
        out, _ = self.run_statements(statements)
        self.assertEqual(out, expected)

    def test_stream_edges_and_bad_geometry_fail_cleanly(self):
        dc = decode_table({0: (0, 2), 3: (1, 2), 5: (2, 2), 8: (3, 2)})
        ac = decode_table({0x00: (0, 2), 0xF0: (1, 2), 0x01: (2, 2), 0xF1: (3, 2)})

        def call(data, limit=None, prior=0, ac_table=ac):
            return ("| s c b r | s := JpegStream new setCollection: (T bytes: %s) position: 0 limit: %d. "
                    "c := JpegComponent new setBlocks: #() perRow: 1 mcuWidth: 1 hScale: 0 vScale: 0. c priorDC: %d. "
                    "b := WordArray new: 64. r := T decodeMCU: b component: c dc: (T words: %s into: WordArray) "
                    "ac: (T words: %s into: WordArray) stream: s. T show: (r == #failed ifTrue: [r] ifFalse: "
                    "[{s state. c priorDC. (T wordsOf: b) copyFrom: 1 to: 4}])"
                    % (st_array(data), len(data) if limit is None else limit, prior, st_array(dc), st_array(ac_table)))
        statements = [
            # DC category 0 keeps the predictor: bits 00 (DC 0), 00 (end of block).
            call([0x00], prior=42),
            # A stuffed FF 00 is one data byte; the marker after it stays unread. Bits: 11 (DC
            # category 8), 11111111 (255), 00 (end of block).
            call([0xFF, 0x00, 0xC0, 0xFF, 0xD9]),
            # Too few bits for the magnitude: fails (never answers -1 as a value).
            call([0b10110000], limit=1),
            # A coefficient past position 63 fails: three runs of sixteen zeros (01), then run 15
            # with a value (11, one bit).
            call([0b00010101, 0b11100000]),
            # A bad table entry (top bit set) fails.
            call([0x00], ac_table=[2 << 24, 0x80000000, 0x80000000, 0x80000000, 0x80000000]),
            # Colour conversion with blocks too few for the walk, and with one scale zero.
            "T show: (T grayConvert: (JpegComponent new setBlocks: {WordArray new: 64} perRow: 2 mcuWidth: 2 hScale: 0 vScale: 0) "
            "into: (WordArray new: 128) residuals: (WordArray new: 3) mask: 0)",
            "T show: (T grayConvert: (JpegComponent new setBlocks: {WordArray new: 64} perRow: 1 mcuWidth: 1 hScale: 0 vScale: 2) "
            "into: (WordArray new: 64) residuals: (WordArray new: 3) mask: 0)",
            "| b | b := WordArray new: 64. T show: ((T grayConvert: (JpegComponent new setBlocks: {b} perRow: 1 mcuWidth: 1 "
            "hScale: 0 vScale: 0) into: (WordArray new: 64) residuals: (WordArray new: 3) mask: 0) class)",
            "T show: (T idct: (WordArray new: 63) quantization: (WordArray new: 64))",
            "| b | b := WordArray new: 64. T idct: b quantization: (WordArray new: 64). T show: (T wordsOf: b)",
        ]
        out, _ = self.run_statements(statements)
        self.assertEqual(out[0], "#(#(1 0 4) 42 #(42 0 0 0))")
        self.assertEqual(out[1], "#(#(3 0 4) 255 #(255 0 0 0))")
        self.assertEqual(out[2:5], ["#failed"] * 3)
        self.assertEqual(out[5:7], ["#failed", "#failed"])
        self.assertEqual(out[7], "T class")
        self.assertEqual(out[8], "#failed")
        self.assertEqual(out[9], st_array([128] * 64))


def parse_baseline_jpeg(data):
    """The quantisation tables (natural order), the Huffman tables ({(class, id): {value: (code,
    length)}}), the components and the entropy-coded data of a baseline JPEG file."""
    pos, qt, ht, components, scan = 2, {}, {}, [], None
    while pos < len(data):
        marker, length = data[pos + 1], struct.unpack(">H", data[pos + 2:pos + 4])[0]
        body = data[pos + 4:pos + 2 + length]
        if marker == 0xDB:
            k = 0
            while k < len(body):
                table = [0] * 64
                for i in range(64):
                    table[ZIGZAG[i]] = body[k + 1 + i]
                qt[body[k] & 15] = table
                k += 65
        elif marker == 0xC4:
            k = 0
            while k < len(body):
                cls, tid, counts = body[k] >> 4, body[k] & 15, body[k + 1:k + 17]
                values = body[k + 17:k + 17 + sum(counts)]
                codes, code, v = {}, 0, 0
                for bits in range(1, 17):
                    for _ in range(counts[bits - 1]):
                        codes[values[v]] = (code, bits)
                        code += 1
                        v += 1
                    code <<= 1
                ht[(cls, tid)] = codes
                k += 17 + sum(counts)
        elif marker == 0xC0:
            for c in range(body[5]):
                cid, sampling, q = body[6 + 3 * c:9 + 3 * c]
                components.append((cid, sampling, q))
        elif marker == 0xDA:
            n = body[0]
            selectors = [(body[2 + 2 * c] >> 4, body[2 + 2 * c] & 15) for c in range(n)]
            end = data.index(b"\xff\xd9", pos + 2 + length)
            scan = (selectors, data[pos + 2 + length:end + 2])
            break
        pos += 2 + length
    return qt, ht, components, scan


def level_table(codes):
    """A decode table whose every lookup takes exactly the bits up to the next code length: each
    level's width is the shortest remaining code length, and longer codes continue in a level of
    their own below their prefix."""
    table = [0]

    def build(entries, consumed):
        width = min(length for _, _, length in entries) - consumed
        base = len(table) + 1
        table.extend([0x80000000] * (1 << width))
        groups = {}
        for value, code, length in entries:
            prefix = (code >> (length - consumed - width)) & ((1 << width) - 1)
            if length == consumed + width:
                table[base - 1 + prefix] = value
            else:
                groups.setdefault(prefix, []).append((value, code, length))
        for prefix, group in sorted(groups.items()):
            sub_base, sub_width = build(group, consumed + width)
            table[base - 1 + prefix] = (sub_width << 24) | sub_base
        return base, width

    _, width = build([(v, c, l) for v, (c, l) in codes.items()], 0)
    table[0] = width << 24
    return table


def reference_blocks(ht_dc, ht_ac, data, count):
    """Decodes count blocks of a one-component scan by the decoder's rules."""
    bits = []
    k = 0
    while k < len(data):
        b = data[k]
        if b == 0xFF:
            if data[k + 1] != 0:
                break
            k += 1
        bits += [(b >> (7 - i)) & 1 for i in range(8)]
        k += 1
    pos = [0]

    def take(n):
        v = 0
        for _ in range(n):
            v = v << 1 | bits[pos[0]]
            pos[0] += 1
        return v

    def decode(codes):
        lookup = {(c, l): v for v, (c, l) in codes.items()}
        code, length = 0, 0
        while True:
            code, length = code << 1 | take(1), length + 1
            if (code, length) in lookup:
                return lookup[(code, length)]

    def extend(v, s):
        return v - (1 << s) + 1 if v < (1 << (s - 1)) else v

    prior, blocks = 0, []
    for _ in range(count):
        block = [0] * 64
        s = decode(ht_dc)
        prior += extend(take(s), s) if s else 0
        block[0] = prior
        k = 1
        while k < 64:
            value = decode(ht_ac)
            r, s = value >> 4, value & 15
            if s:
                k += r
                block[ZIGZAG[k]] = extend(take(s), s)
            elif r == 15:
                k += 15
            else:
                break
            k += 1
        blocks.append(block)
    return blocks


class JpegReaderOnARealFile(ImageTest):
    def test_the_blocks_of_a_cjpeg_file_decode_transform_and_convert_as_the_reference(self):
        w, h = 32, 16
        grey = bytes(int(127 + 90 * math.sin(x / 5.0) * math.cos(y / 3.0)) for y in range(h) for x in range(w))
        jpeg = subprocess.run(["cjpeg", "-grayscale", "-baseline", "-quality", "85"],
                              input=b"P5\n%d %d\n255\n" % (w, h) + grey, stdout=subprocess.PIPE, check=True).stdout
        qt, ht, components, (selectors, scan) = parse_baseline_jpeg(jpeg)
        self.assertEqual(len(components), 1)
        dc_id, ac_id = selectors[0]
        count = (w // 8) * (h // 8)
        blocks = reference_blocks(ht[(0, dc_id)], ht[(1, ac_id)], scan, count)
        q = qt[components[0][2]]
        pixels = [idct_reference(b, q) for b in blocks]
        statements = ["| s c b g out | s := JpegStream new setCollection: (T bytes: %s) position: 0 limit: %d. "
                      "c := JpegComponent new setBlocks: #() perRow: 1 mcuWidth: 1 hScale: 0 vScale: 0. "
                      "g := WordArray new: 64. out := WordArray new: 3. "
                      "1 to: %d do: [:i | b := WordArray new: 64. T decodeMCU: b component: c dc: (T words: %s into: WordArray) "
                      "ac: (T words: %s into: WordArray) stream: s. T show: (T wordsOf: b). "
                      "T idct: b quantization: (T words: %s into: WordArray). T show: (T wordsOf: b). "
                      "T grayConvert: (JpegComponent new setBlocks: {b} perRow: 1 mcuWidth: 1 hScale: 0 vScale: 0) "
                      "into: g residuals: out mask: 0. T show: (T wordsOf: g)]"
                      % (st_array(scan), len(scan), count, st_array(level_table(ht[(0, dc_id)])),
                         st_array(level_table(ht[(1, ac_id)])), st_array(q))]
        out, _ = self.run_statements(statements)
        self.assertEqual(len(out), 3 * count)
        for k in range(count):
            self.assertEqual(out[3 * k], st_array([v & 0xFFFFFFFF for v in blocks[k]]), "block %d" % k)
            self.assertEqual(out[3 * k + 1], st_array(pixels[k]), "block %d" % k)
            self.assertEqual(out[3 * k + 2], st_array([0xFF000000 + max(1, v) * 0x010101 for v in pixels[k]]))
        # The decoder's integer transform stays within a few levels of the library's own.
        djpeg = subprocess.run(["djpeg", "-pnm"], input=jpeg, stdout=subprocess.PIPE, check=True).stdout
        library = djpeg[-w * h:]
        for k in range(count):
            bx, by = k % (w // 8), k // (w // 8)
            for i in range(64):
                self.assertLessEqual(abs(pixels[k][i] - library[(by * 8 + i // 8) * w + bx * 8 + i % 8]), 3)


class Fft(ImageTest):
    def fft_object(self, nu, real, imag, perm=None):
        n = 1 << nu
        sines = [single_bits(math.sin(2 * math.pi * k / n)) for k in range(n // 4 + 1)]
        if perm is None:
            perm = []
            for i in range(n):
                j = int(format(i, "0%db" % nu)[::-1], 2) if nu else 0
                if i < j:
                    perm += [i + 1, j + 1]
        return ("(FFT new setNu: %d sines: (T floats: %s) perm: (T words: %s into: WordArray) real: (T floats: %s) "
                "imag: (T floats: %s))" % (nu, st_array(sines), st_array(perm), st_array([single_bits(v) for v in real]),
                                          st_array([single_bits(v) for v in imag])))

    def test_transforms_agree_with_a_direct_dft(self):
        rng = random.Random(2)
        statements, cases = [], []
        for nu in (2, 3, 5, 8, 10, 12):
            n = 1 << nu
            real = [f32(rng.uniform(-1, 1)) for _ in range(n)]
            imag = [f32(rng.uniform(-1, 1)) for _ in range(n)]
            statements.append("| f | f := %s. f transform: true. T show: (T wordsOf: f real). T show: (T wordsOf: f imag). "
                              "f transform: false. T show: (T wordsOf: f real)" % self.fft_object(nu, real, imag))
            cases.append((real, imag))
        out, _ = self.run_statements(statements, timeout=120)
        for k, (real, imag) in enumerate(cases):
            n = len(real)
            got_re = [from_single_bits(int(v)) for v in out[3 * k][2:-1].split()]
            got_im = [from_single_bits(int(v)) for v in out[3 * k + 1][2:-1].split()]
            back = [from_single_bits(int(v)) for v in out[3 * k + 2][2:-1].split()]
            x = [complex(a, b) for a, b in zip(real, imag)]
            # The forward transform's twiddles are e^{+2 pi i jk/n} in this formulation.
            for j in range(0, n, max(1, n // 64)):
                want = sum(x[m] * cmath.exp(2j * math.pi * j * m / n) for m in range(n))
                self.assertAlmostEqual(got_re[j], want.real, delta=2e-5 * n, msg="n=%d j=%d" % (n, j))
                self.assertAlmostEqual(got_im[j], want.imag, delta=2e-5 * n, msg="n=%d j=%d" % (n, j))
            for a, b in zip(back, real):
                self.assertAlmostEqual(a, b, delta=1e-4 * math.log2(n))

    def test_bad_tables_fail_and_leave_the_data(self):
        real = [1.0, 2.0, 3.0, 4.0]
        imag = [0.0] * 4
        words = st_array([single_bits(v) for v in real])
        out, _ = self.run_statements([
            "| f | f := %s. T show: (f transform: true). T show: (T wordsOf: f real)" % self.fft_object(2, real, imag, [1, 3, 2, 9]),
            "| f | f := %s. T show: (f permute). T show: (T wordsOf: f real)" % self.fft_object(2, real, imag, [2, 0]),
            "| f | f := %s. T show: (f permute). T show: (T wordsOf: f real)" % self.fft_object(2, real, imag, [2, 3, 4]),
            "| f | f := %s. T show: f permute class. T show: (T wordsOf: f real)" % self.fft_object(2, real, imag, []),
            "| f | f := %s. f transform: true. f transform: false. T show: (T wordsOf: f real)" % self.fft_object(0, [5.0], [0.0]),
            "| f | f := %s. f setN: 8. T show: f scale" % self.fft_object(2, real, imag),
            "| f | f := %s. T show: (f transform: 3)" % self.fft_object(2, real, imag),
        ])
        self.assertEqual(out[0:2], ["#failed", words])
        self.assertEqual(out[2:4], ["#failed", words])
        self.assertEqual(out[4:6], ["#failed", words])
        self.assertEqual(out[6:8], ["FFT", words])
        self.assertEqual(out[8], st_array([single_bits(5.0)]))
        self.assertEqual(out[9:], ["#failed", "#failed"])


class Grid(ImageTest):
    def test_diffusion_evaporation_and_mapping_agree_with_python(self):
        rng = random.Random(4)
        statements, expected = [], []

        def diffuse(src, w, h, d):
            out = []
            for y in range(h):
                for x in range(w):
                    s = sum(src[r * w + c] for r in range(max(0, y - d), min(h - 1, y + d) + 1)
                            for c in range(max(0, x - d), min(w - 1, x + d) + 1))
                    q = abs(s) // (2 * d + 1) ** 2
                    out.append((q if s >= 0 else -q) & 0xFFFFFFFF)
            return out

        for w, h, d in ((3, 3, 1), (7, 5, 0), (9, 6, 2), (4, 11, 3)):
            src = [rng.randint(-1000, 100000) for _ in range(w * h)]
            statements.append("| dst | dst := WordArray new: %d. T diffuse: (T words: %s into: WordArray) into: dst width: %d "
                              "height: %d delta: %d. T show: (T wordsOf: dst)" % (w * h, st_array(src), w, h, d))
            expected.append(st_array(diffuse(src, w, h, d)))
        corner = [9] + [0] * 8
        statements.append("| dst | dst := WordArray new: 9. T diffuse: (T words: %s into: WordArray) into: dst width: 3 "
                          "height: 3 delta: 1. T show: (T wordsOf: dst)" % st_array(corner))
        expected.append(st_array([1, 1, 0, 1, 1, 0, 0, 0, 0]))
        levels = [rng.randrange(2 ** 32) for _ in range(20)] + [7, 1024, 0]
        for rate in (1024, 512, 3, 2 ** 20 + 7):
            statements.append("| g | g := T words: %s into: WordArray. T evaporate: g rate: %d. T show: (T wordsOf: g)"
                              % (st_array(levels), rate))
            expected.append(st_array([((e * rate) % 2 ** 32) >> 10 for e in levels]))
        patches = [0, 1, 300, 128, 5, 1 << 31]
        for flags, shift in ((7, 0), (1, 1), (6, -2), (4, 40), (2, -40)):
            size = 2
            w, h = 3 * size, 2 * size
            bits = [0] * (w * h)
            unit = ((flags >> 2) & 1) << 16 | ((flags >> 1) & 1) << 8 | (flags & 1)
            for k, p in enumerate(patches):
                level = (p << shift if shift < 32 else 0) & 0xFFFFFFFF if shift >= 0 else (p >> -shift if -shift < 32 else 0)
                pixel = unit * 255 if level >= 256 else unit * level if level > 0 else 1
                row, col = divmod(k, 3)
                for y in range(row * size, row * size + size):
                    for x in range(col * size, col * size + size):
                        bits[y * w + x] = pixel
            statements.append("| b | b := WordArray new: %d. T map: (T words: %s into: WordArray) into: b width: %d height: %d "
                              "patchSize: %d flags: %d shift: %d. T show: (T wordsOf: b)"
                              % (w * h, st_array(patches), w, h, size, flags, shift))
            expected.append(st_array(bits))
        statements += [
            "T show: (T map: (WordArray new: 4) into: (WordArray new: 4) width: 2 height: 2 patchSize: 0 flags: 7 shift: 0)",
            "T show: (T map: (WordArray new: 4) into: (WordArray new: 16) width: 4 height: 4 patchSize: 3 flags: 7 shift: 0)",
            "T show: (T diffuse: (WordArray new: 6) into: (WordArray new: 6) width: 4 height: 2 delta: 1)",
            "T show: (T diffuse: (WordArray new: 6) into: (WordArray new: 5) width: 3 height: 2 delta: 1)",
            "T show: (T diffuse: (WordArray new: 4) into: (WordArray new: 4) width: 65536 height: 65536 delta: 1)",
        ]
        expected += ["#failed"] * 5
        out, _ = self.run_statements(statements)
        self.assertEqual(out, expected)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:])
