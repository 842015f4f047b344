"""The byte-string and Bitmap run-length methods of the kernel, run through MiscPrimitivePlugin and
again through their Smalltalk code (module loading switched off), against the same computations
in Python; and the primitives' own failures."""

import os
import random
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vmrun import VMTest, primitive_methods  # noqa: E402


def st_array(values):
    return "#(" + " ".join(str(v) for v in values) + ")"


def st_bytes(data):
    return "(T bytes: %s)" % st_array(data)


def st_print(value):
    """The printString the image gives for a Python result."""
    if isinstance(value, (bytes, list, tuple)):
        return st_array(value)
    return str(value)


def string_hash(data, initial):
    h = initial & 0x0FFFFFFF
    for b in data:
        h = ((h + b) * 1664525) & 0x0FFFFFFF
    return h


def find_substring(key, body, start, table):
    if not key:
        return 0
    for i in range(start, len(body) - len(key) + 2):
        if all(table[body[i - 1 + j]] == table[key[j]] for j in range(len(key))):
            return i
    return 0


def compare(a, b, order):
    for x, y in zip(a, b):
        if order[x] != order[y]:
            return 1 if order[x] < order[y] else 3
    return 2 if len(a) == len(b) else 1 if len(a) < len(b) else 3


def encode_int(v):
    if v <= 223:
        return bytes([v])
    if v <= 7935:
        return bytes([(v >> 8) + 224, v & 0xFF])
    return bytes([255]) + struct.pack(">I", v)


def compress_bitmap(words):
    out = bytearray(encode_int(len(words)))
    equal = lambda w: w == (w & 0xFF) * 0x01010101  # noqa: E731
    j, n = 0, len(words)
    while j < n:
        w = words[j]
        if j + 1 < n and words[j + 1] == w:
            k = 2
            while j + k < n and words[j + k] == w:
                k += 1
            out += encode_int(k * 4 + 1) + bytes([w & 0xFF]) if equal(w) else encode_int(k * 4 + 2) + struct.pack(">I", w)
            j += k
        elif equal(w):
            out += encode_int(5) + bytes([w & 0xFF])
            j += 1
        else:
            e = j + 1
            while e < n and not (e + 1 < n and words[e] == words[e + 1]):
                e += 1
            out += encode_int((e - j) * 4 + 3) + b"".join(struct.pack(">I", x) for x in words[j:e])
            j = e
    return bytes(out)


def string_cases():
    rnd = random.Random(115)
    identity = list(range(256))
    folding = [c + 32 if 65 <= c <= 90 else c for c in range(256)]
    reverse = [255 - c for c in range(256)]
    text = b"The quick brown Fox jumps over the lazy dog; THE QUICK BROWN FOX"
    upper = bytes(c - 32 if 97 <= c <= 122 else c for c in text[4:20])
    cases = [
        ("String stringHash: 'abc' initialHash: 0", 135459374),
        ("String stringHash: '' initialHash: 16r7FFFFFFF", 0x3FFFFFFF & 0x0FFFFFFF),
        ("String stringHash: %s initialHash: 12345" % st_bytes(text), string_hash(text, 12345)),
        ("String compare: 'abc' with: 'abd' collated: %s" % st_bytes(identity), 1),
        ("String compare: 'abc' with: 'abc' collated: %s" % st_bytes(identity), 2),
        ("String compare: 'abcd' with: 'abc' collated: %s" % st_bytes(identity), 3),
        ("String compare: 'ABC' with: 'abc' collated: %s" % st_bytes(folding), 2),
        ("String compare: 'abc' with: 'abd' collated: %s" % st_bytes(reverse), 3),
        ("String compare: %s with: %s collated: %s" % (st_bytes(text[:30]), st_bytes(text[:29] + b"a"), st_bytes(folding)),
         compare(text[:30], text[:29] + b"a", folding)),
        ("String indexOfAscii: 111 inString: %s startingAt: 1" % st_bytes(text), text.index(b"o") + 1),
        ("String indexOfAscii: 111 inString: %s startingAt: 14" % st_bytes(text), text.index(b"o", 13) + 1),
        ("String indexOfAscii: 999 inString: %s startingAt: 1" % st_bytes(text), 0),
        ("String indexOfAscii: 111 inString: 'abc' startingAt: 9", 0),
        ("String findFirstInString: %s inSet: %s startingAt: 3" % (st_bytes(text), st_bytes([1 if c in b"xyz" else 0 for c in range(256)])),
         min(i + 1 for i, c in enumerate(text) if c in b"xyz" and i >= 2)),
        ("String findFirstInString: %s inSet: (ByteArray new: 255) startingAt: 1" % st_bytes(text), 0),
        ("String findSubstring: 'fox' in: %s startingAt: 1 matchTable: %s" % (st_bytes(text), st_bytes(folding)),
         find_substring(b"fox", text, 1, folding)),
        ("String findSubstring: 'fox' in: %s startingAt: 20 matchTable: %s" % (st_bytes(text), st_bytes(folding)),
         find_substring(b"fox", text, 20, folding)),
        ("String findSubstring: 'fox' in: %s startingAt: 1 matchTable: %s" % (st_bytes(text), st_bytes(identity)), 0),
        ("String findSubstring: '' in: 'abc' startingAt: 1 matchTable: %s" % st_bytes(identity), 0),
        ("String findSubstring: 'abcd' in: 'abc' startingAt: 1 matchTable: %s" % st_bytes(identity), 0),
        ("| s | s := %s. String translate: s from: 5 to: 20 table: %s. s asArray" % (
            st_bytes(text), st_bytes([c - 32 if 97 <= c <= 122 else c for c in range(256)])), text[:4] + upper + text[20:]),
        ("| s | s := 'abc' copy. String translate: s from: 3 to: 2 table: %s. s" % st_bytes(reverse), "'abc'"),
        ("(T bytes: #(0 1 127 128 255)) asSigned16BitSamples asArray",
         b"".join(struct.pack("<h", (b - 256 if b > 127 else b) * 256) for b in [0, 1, 127, 128, 255])),
    ]
    for _ in range(10):
        data = bytes(rnd.getrandbits(8) for _ in range(rnd.randint(0, 40)))
        h = rnd.getrandbits(30)
        cases.append(("String stringHash: %s initialHash: %d" % (st_bytes(data), h), string_hash(data, h)))
    return cases


def bitmap_cases():
    rnd = random.Random(1150)
    fixed = [
        [0, 0, 0x12345678, 0xABABABAB],
        [5, 0xABABABAB, 7, 7, 9],
        [0x01020304] * 300,
        [],
        [0x7F7F7F7F],
        [0xFFFFFFFF] * 9000,
    ]
    for _ in range(12):
        words, n = [], rnd.randint(1, 400)
        while len(words) < n:
            kind = rnd.randrange(4)
            if kind == 0:
                words += [rnd.getrandbits(32)] * rnd.randint(1, 20)
            elif kind == 1:
                words += [rnd.getrandbits(8) * 0x01010101] * rnd.randint(1, 10)
            else:
                words.append(rnd.getrandbits(32))
        fixed.append(words[:n])
    cases = []
    for words in fixed:
        data = compress_bitmap(words)
        cases.append(("(T bitmap: %s) compressToByteArray asArray" % st_array(words), data))
        cases.append(("(Bitmap decompressFromByteArray: %s) asArray" % st_bytes(data), words))
    return cases


class Cases(VMTest):
    def check(self, cases, fallbacks=False):
        probe = primitive_methods(self.path("probe.st"), "!T class methodsFor: 'probing'!", "MiscPrimitivePlugin", {
            "probe: s hash: h": "primitiveStringHash"})
        # Standard output is the file module's, loaded by the first line; the probe shows that the
        # module under test never loads once loading is switched off.
        prologue = "T line: 'start'.\n" + ("T disableModuleLoading. T show: (T probe: 'a' hash: 0).\n" if fallbacks else "")
        out = self.lines(prologue + ".\n".join("T line: (T outcome: [%s])" % expr for expr, _ in cases), [probe])
        self.assertEqual(out[0], "start")
        if fallbacks:
            self.assertEqual(out.pop(1), "#failed")
        for (expr, expected), line in zip(cases, out[1:]):
            self.assertEqual(line, st_print(expected), expr[:200])
        self.assertEqual(len(out) - 1, len(cases))


class Strings(Cases):
    def test_against_python(self):
        self.check(string_cases())

    def test_primitive_failures(self):
        prims = self.path("prims.st")
        primitive_methods(prims, "!T class methodsFor: 'primitives'!", "MiscPrimitivePlugin", {
            "translate: s from: a to: b table: t": "primitiveTranslateStringWithTable",
            "indexOf: v in: s from: a": "primitiveIndexOfAsciiInString",
            "find: k in: b from: a table: t": "primitiveFindSubstring",
            "compare: a with: b order: o": "primitiveCompareString",
            "convert: a into: b": "primitiveConvert8BitSigned",
            "hash: s initial: h": "primitiveStringHash",
        })
        out = self.lines("""| t |
            t := ByteArray new: 256.
            T show: (T translate: 'abc' copy from: 0 to: 2 table: t).
            T show: (T translate: 'abc' copy from: 2 to: 4 table: t).
            T show: (T translate: 'abc' copy from: 1 to: 3 table: (ByteArray new: 255)).
            T show: (T translate: 'abc' copy from: 4 to: 3 table: t) == T.
            T show: (T indexOf: 97 in: 'abc' from: 0).
            T show: (T indexOf: 97 in: #(97) from: 1).
            T show: (T find: 'a' in: 'abc' from: 0 table: t).
            T show: (T find: 'a' in: 'abc' from: 1 table: (ByteArray new: 10)).
            T show: (T compare: 'a' with: 'b' order: (ByteArray new: 255)).
            T show: (T compare: 'a' with: 3 order: t).
            T show: (T convert: (ByteArray new: 3) into: (ByteArray new: 5)).
            T show: (T convert: (ByteArray new: 3) into: (ByteArray new: 6)) == T.
            T show: (T convert: (ByteArray new: 4) into: (Bitmap new: 2)) == T.
            T show: (T hash: 'abc' initial: nil)""", [prims])
        self.assertEqual(out, ["#failed", "#failed", "#failed", "true", "#failed", "#failed", "#failed", "#failed",
                               "#failed", "#failed", "#failed", "true", "true", "#failed"])


class Bitmaps(Cases):
    def test_against_python(self):
        self.check(bitmap_cases())

    def test_primitive_failures(self):
        prims = self.path("prims.st")
        primitive_methods(prims, "!T class methodsFor: 'primitives'!", "MiscPrimitivePlugin", {
            "compress: bm into: ba": "primitiveCompressToByteArray",
            "decompress: bm from: ba at: i": "primitiveDecompressFromByteArray",
        })
        words = [0x12345678, 0x9ABCDEF0, 5]
        data = compress_bitmap(words)
        out = self.lines("""| bm ba |
            bm := T bitmap: %s. ba := %s.
            T show: (T compress: bm into: (ByteArray new: %d)).
            T show: (T compress: bm into: (ByteArray new: %d)).
            T show: (T compress: (ByteArray new: 4) into: (ByteArray new: 40)).
            T show: (T decompress: (Bitmap new: 2) from: ba at: 2).
            T show: (T decompress: (Bitmap new: 3) from: (ba copyFrom: 1 to: ba size - 1) at: 2).
            T show: (T decompress: (Bitmap new: 3) from: ba at: 0).
            T show: (T decompress: (ByteArray new: 12) from: ba at: 2).
            bm := Bitmap new: 3.
            T show: (T decompress: bm from: ba at: 2) == T.
            T show: bm asArray.
            T show: (T decompress: bm from: (T bytes: #(0 0 0)) at: 1) == T""" % (
            st_array(words), st_bytes(data), len(data), len(data) - 1), [prims])
        self.assertEqual(out, [str(len(data)), "#failed", "#failed", "#failed", "#failed", "#failed", "#failed",
                               "true", st_array(words), "true"])


class Fallbacks(Cases):
    def test_smalltalk_code_gives_the_same_answers(self):
        self.check(string_cases() + bitmap_cases(), fallbacks=True)


if __name__ == "__main__":
    unittest.main()
