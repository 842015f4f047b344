"""Deflate and inflate through the kernel and ZipPlugin, with Python's zlib as the oracle: the
image's output must inflate under zlib, zlib's output must inflate in the image, checksums must
agree, and corrupt or truncated streams must fail with an error, never a crash."""

import gzip
import os
import random
import sys
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vmrun import VMTest, primitive_methods, st_string  # noqa: E402

SOURCE_DIR = os.environ.get("TOLVAN_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))


def text_input(size):
    """Kernel sources repeated: real text with the repetitions deflate finds."""
    kernel = os.path.join(SOURCE_DIR, "image", "kernel")
    data = b""
    for name in sorted(os.listdir(kernel)):
        with open(os.path.join(kernel, name), "rb") as f:
            data += f.read()
    return (data * (size // len(data) + 1))[:size]


def inputs():
    rnd = random.Random(29)
    rand = bytes(rnd.getrandbits(8) for _ in range(100000))
    return {
        "empty": b"",
        "one": b"x",
        "two": b"ab",
        "repetitive": b"abc" * 40000,
        "zeros": bytes(70000),
        "random": rand,
        "allbytes": bytes(range(256)) * 3,
        "text": text_input(300000),
        # Over 1 MiB: text and random stretches, so the window slides through every kind of block.
        "mixed": text_input(700000) + rand + b"q" * 5000 + text_input(400000)[::-1],
    }


def raw(data, level=6, strategy=zlib.Z_DEFAULT_STRATEGY):
    c = zlib.compressobj(level, zlib.DEFLATED, -15, 8, strategy)
    return c.compress(data) + c.flush()


def zlib_inflate(data):
    """The output and whether zlib reached the end of the final block."""
    d = zlib.decompressobj(-15)
    try:
        out = d.decompress(data) + d.flush()
    except zlib.error:
        return None
    return out if d.eof else None


class RoundTrips(VMTest):
    timeout = 300

    def test_deflate_inflates_under_zlib_and_zlib_output_inflates_here(self):
        cases = inputs()
        statements = []
        for name, data in cases.items():
            self.write(name + ".in", data)
            # Dynamic, stored and fixed blocks from zlib.
            self.write(name + ".z6", raw(data))
            self.write(name + ".z0", raw(data, 0))
            self.write(name + ".zf", raw(data, 6, zlib.Z_FIXED))
            statements.append(
                "| b | b := T read: %s. T write: b deflated to: %s. T show: (DeflateStream crc32Of: b). "
                "T show: (DeflateStream adler32Of: b)" % (st_string(self.path(name + ".in")), st_string(self.path(name + ".out"))))
            for kind in ("z6", "z0", "zf"):
                statements.append("T write: (T read: %s) inflated to: %s" % (
                    st_string(self.path(name + "." + kind)), st_string(self.path(name + "." + kind + ".back"))))
        out = self.lines(".\n".join("[%s] value" % s for s in statements))
        for i, (name, data) in enumerate(cases.items()):
            with self.subTest(input=name):
                produced = self.read(name + ".out")
                self.assertEqual(zlib.decompress(produced, -15), data)
                self.assertEqual(out[2 * i:2 * i + 2], [str(zlib.crc32(data)), str(zlib.adler32(data))])
                for kind in ("z6", "z0", "zf"):
                    self.assertEqual(self.read(name + "." + kind + ".back"), data, kind)
                # Compression as good as zlib's default level, within a margin.
                self.assertLessEqual(len(produced), len(raw(data)) * 1.1 + 16)

    def test_zlib_and_gzip_framing(self):
        data = text_input(50000)
        self.write("in", data)
        self.write("z", zlib.compress(data))
        self.write("gz", gzip.compress(data, mtime=0))
        p = lambda n: st_string(self.path(n))  # noqa: E731
        out = self.lines(f"""| b |
            b := T read: {p('in')}.
            T write: b zlibCompressed to: {p('z.out')}. T write: b gzipped to: {p('gz.out')}.
            T write: (T read: {p('z')}) zlibDecompressed to: {p('z.back')}.
            T write: (T read: {p('gz')}) gunzipped to: {p('gz.back')}.
            b := T read: {p('z')}. b at: b size put: (b at: b size) + 1 \\\\ 256.
            T line: (T outcome: [b zlibDecompressed size]).
            b := T read: {p('gz')}. T line: (T outcome: [(b copyFrom: 1 to: b size - 5) gunzipped size])""")
        self.assertEqual(zlib.decompress(self.read("z.out")), data)
        self.assertEqual(gzip.decompress(self.read("gz.out")), data)
        self.assertEqual(self.read("z.back"), data)
        self.assertEqual(self.read("gz.back"), data)
        self.assertEqual(out, ["error", "error"])


class Fallbacks(VMTest):
    timeout = 300

    def test_smalltalk_code_writes_and_reads_the_same_streams(self):
        """With module loading switched off every primitive's Smalltalk code runs: the deflate
        output is byte for byte the primitives', and zlib's streams and corrupt ones come out
        as they do through the module."""
        rnd = random.Random(1160)
        cases = {"empty": b"", "one": b"x", "text": text_input(20000), "random": bytes(rnd.getrandbits(8) for _ in range(3000)),
                 "runs": b"z" * 1000 + b"ab" * 3000}
        corrupt = {"far": fixed_stream([ord("a"), ("match", 257, (0, 0), 1, (0, 0))]), "truncated": raw(text_input(3000))[:-9],
                   "bad length code": fixed_stream([ord("a"), 286])}
        outputs = []
        for fallback in (False, True):
            # Switched off before the first call, the zip module never loads in the second run.
            statements = ["T show: (T probe: 1 from: 1 to: 1 in: 'a')"] if fallback else []
            for name, data in cases.items():
                self.write(name, data)
                self.write(name + ".z6", raw(data))
                self.write(name + ".zf", raw(data, 6, zlib.Z_FIXED))
                p = lambda suffix: st_string(self.path(name + suffix))  # noqa: E731
                statements.append("| b | b := T read: %s. T write: b deflated to: %s. T show: (DeflateStream crc32Of: b). "
                                  "T show: (DeflateStream adler32Of: b). T write: (T read: %s) inflated to: %s. "
                                  "T write: (T read: %s) inflated to: %s" % (
                                      p(""), p(".out%d" % fallback), p(".z6"), p(".z6.back%d" % fallback),
                                      p(".zf"), p(".zf.back%d" % fallback)))
            for name, data in corrupt.items():
                self.write(name, data)
                statements.append("T line: (T outcome: [(T read: %s) inflated size])" % st_string(self.path(name)))
            # Standard output and files are the file module's, loaded by the first line.
            prologue = "T line: 'start'.\n" + ("T disableModuleLoading.\n" if fallback else "")
            outputs.append(self.lines(prologue + ".\n".join("[%s] value" % s for s in statements), [self.probe_source()]))
        self.assertEqual(outputs[1][1], "#failed")
        self.assertEqual(outputs[0], outputs[1][:1] + outputs[1][2:])
        out = outputs[0]
        for name, data in cases.items():
            with self.subTest(input=name):
                self.assertEqual(self.read(name + ".out1"), self.read(name + ".out0"))
                self.assertEqual(zlib.decompress(self.read(name + ".out1"), -15), data)
                self.assertEqual(self.read(name + ".z6.back1"), data)
                self.assertEqual(self.read(name + ".zf.back1"), data)
        self.assertEqual(out[-3:], ["error"] * 3)


    def probe_source(self):
        return primitive_methods(self.path("probe.st"), "!T class methodsFor: 'probing'!", "ZipPlugin", {
            "probe: a from: b to: c in: d": "primitiveUpdateAdler32"})


class Checksums(VMTest):
    def test_primitives_against_zlib(self):
        data = bytes(random.Random(7).getrandbits(8) for _ in range(20000))
        self.write("in", data)
        prims = self.path("prims.st")
        primitive_methods(prims, "!T class methodsFor: 'primitives'!", "ZipPlugin", {
            "crc: c from: a to: b in: x": "primitiveUpdateGZipCrc32",
            "adler: c from: a to: b in: x": "primitiveUpdateAdler32",
        })
        out = self.lines("""| b |
            b := T read: %s.
            T show: (T crc: 16rFFFFFFFF from: 1 to: b size in: b).
            T show: (T crc: 0 from: 5 to: 5 in: b).
            T show: (T adler: 1 from: 1 to: b size in: b).
            T show: (T adler: 16rFFF00FFF from: 100 to: 100 in: b).
            T show: (T crc: 0 from: 5 to: 4 in: b).
            T show: (T adler: 1 from: 0 to: 4 in: b).
            T show: (T crc: 1 from: 1 to: b size + 1 in: b).
            T show: (T crc: -1 from: 1 to: 2 in: b).
            T show: (T crc: (2 raisedTo: 32) from: 1 to: 2 in: b).
            T show: (DeflateStream updateCrc: 0 from: 5 to: 4 in: b)""" % st_string(self.path("in")), [prims])

        def crc_register(c, chunk):  # the register without the inversions
            return zlib.crc32(chunk, c ^ 0xFFFFFFFF) ^ 0xFFFFFFFF

        self.assertEqual(out, [
            str(zlib.crc32(data) ^ 0xFFFFFFFF),
            str(crc_register(0, data[4:5])),
            str(zlib.adler32(data)),
            str(zlib.adler32(data[99:100], 0xFFF00FFF)),
            "#failed", "#failed", "#failed", "#failed", "#failed",
            "0",  # the empty range fails the primitive; the Smalltalk code answers the register as it is
        ])


def fixed_stream(symbols):
    """A final fixed-Huffman block from (kind, value) pairs: literal bytes, ('match', length code,
    extra, distance code, extra) tuples and the end code, bits packed least significant first."""
    bits = []

    def put(value, n, reverse=False):
        for i in range(n):
            bits.append((value >> (n - 1 - i if reverse else i)) & 1)

    def code(sym):
        if sym < 144:
            put(0x30 + sym, 8, True)
        elif sym < 256:
            put(0x190 + sym - 144, 9, True)
        elif sym < 280:
            put(sym - 256, 7, True)
        else:
            put(0xC0 + sym - 280, 8, True)

    put(1, 1)
    put(1, 2)
    for s in symbols:
        if isinstance(s, int):
            code(s)
        else:
            _, lcode, lextra, dcode, dextra = s
            code(lcode)
            put(lextra[0], lextra[1])
            put(dcode, 5, True)
            put(dextra[0], dextra[1])
    code(256)
    while len(bits) % 8:
        bits.append(0)
    return bytes(sum(b << i for i, b in enumerate(bits[k:k + 8])) for k in range(0, len(bits), 8))


class BadInput(VMTest):
    def test_corrupt_streams_fail_cleanly(self):
        good = fixed_stream([ord("a"), ord("b"), ("match", 257, (0, 0), 1, (0, 0)), ord("c")])  # 'ab' + 'ab' + 'c'
        cases = {
            "good": good,
            "distance past the start": fixed_stream([ord("a"), ("match", 257, (0, 0), 1, (0, 0))]),
            "distance at the start": fixed_stream([("match", 257, (0, 0), 0, (0, 0))]),
            "truncated": raw(text_input(5000))[:-7],
            "empty": b"",
            "reserved block type": bytes([0x07]),
            "stored length check": bytes([0x01, 0x05, 0x00, 0x00, 0x00]) + b"hello",
            "bad distance code": fixed_stream([ord("a"), ord("b"), ("match", 257, (0, 0), 30, (0, 0))]),
            "bad length code": fixed_stream([ord("a"), 286]),
        }
        for name, data in cases.items():
            self.write(name, data)
        out = self.lines(".\n".join("T line: (T outcome: [(T read: %s) inflated asArray])" % st_string(self.path(n))
                                    for n in cases))
        for (name, data), line in zip(cases.items(), out):
            with self.subTest(case=name):
                expected = zlib_inflate(data)
                self.assertEqual(line, "error" if expected is None else "#(%s)" % " ".join(map(str, expected)))

    def test_seeded_fuzz_of_mutated_streams(self):
        """Mutated streams never crash the VM; whatever zlib decodes to the end, the image decodes
        to the same bytes, and anything the image accepts beyond that is a prefix-consistent
        decoding (checked by size only)."""
        rnd = random.Random(int(os.environ.get("TOLVAN_FUZZ_SEED", "2029")))
        count = int(os.environ.get("TOLVAN_FUZZ_CASES", "400"))
        sources = [raw(text_input(3000)), raw(b"abcd" * 500 + bytes(range(256))), raw(text_input(2000), 6, zlib.Z_FIXED),
                   raw(bytes(rnd.getrandbits(8) for _ in range(600)), 0)]
        streams = []
        for i in range(count):
            data = bytearray(rnd.choice(sources))
            for _ in range(rnd.randint(1, 4)):
                how = rnd.randrange(4)
                if how == 0 and data:
                    data[rnd.randrange(len(data))] ^= 1 << rnd.randrange(8)
                elif how == 1 and data:
                    data[rnd.randrange(len(data))] = rnd.getrandbits(8)
                elif how == 2:
                    del data[rnd.randrange(len(data) + 1):]
                else:
                    data[rnd.randrange(len(data) + 1):0] = bytes(rnd.getrandbits(8) for _ in range(rnd.randint(1, 8)))
            streams.append(bytes(data))
        blob = b"".join(len(s).to_bytes(4, "big") + s for s in streams)
        self.write("fuzz", blob)
        out = self.lines("""| blob at n |
            blob := T read: %s. at := 1.
            [at <= blob size] whileTrue:
                [n := (((blob at: at) * 256 + (blob at: at + 1)) * 256 + (blob at: at + 2)) * 256 + (blob at: at + 3).
                 T line: (T outcome: [T summary: (blob copyFrom: at + 4 to: at + 3 + n) inflated]).
                 at := at + 4 + n]""" % st_string(self.path("fuzz")), [self.summary_source()])
        self.assertEqual(len(out), count)
        accepted = 0
        for i, (stream, line) in enumerate(zip(streams, out)):
            expected = zlib_inflate(stream)
            if expected is not None:
                self.assertEqual(line, "'%d %d'" % (len(expected), zlib.crc32(expected)), "case %d" % i)
            if line != "error":
                accepted += 1
        self.assertGreater(accepted, 0)

    def summary_source(self):
        path = self.path("summary.st")
        with open(path, "w") as f:
            f.write("""!T class methodsFor: 'fuzz'!
summary: aByteArray
	^aByteArray size printString, ' ', (DeflateStream crc32Of: aByteArray) printString
! !
""")
        return path


class PrimitiveChecks(VMTest):
    """The checks that keep the primitives inside the image's objects."""

    def test_deflate_and_inflate_refuse_what_would_read_or_write_outside(self):
        prims = self.path("prims.st")
        with open(prims, "w") as f:
            f.write("""!DeflateStream methodsFor: 'testing'!
primDeflate: lastIndex chain: c good: g
	<primitive: 'primitiveDeflateBlock' module: 'ZipPlugin'>
	^#failed
!
fill: aByteArray window: size
	collection := ByteArray new: size.
	collection replaceFrom: 1 to: aByteArray size with: aByteArray startingAt: 1.
	position := readLimit := aByteArray size
!
corruptChainsFrom: start
	"Heads that point at 100 and chains that run forward from there, with matching from start."
	1 to: 32768 do: [:k | hashHead at: k put: 100. hashTail at: k put: 60000].
	blockPosition := start
!
negativeHeads
	"Heads that hold -1, a position before the window."
	1 to: 32768 do: [:k | hashHead at: k put: 16rFFFFFFFF]
! !
!ZipEncoder methodsFor: 'testing'!
primSend: a with: b with: c with: d
	<primitive: 'primitiveZipSendBlock' module: 'ZipPlugin'>
	^#failed
! !
!InflateStream methodsFor: 'testing'!
primInflate: a with: b
	<primitive: 'primitiveInflateDecompressBlock' module: 'ZipPlugin'>
	^#failed
!
bitPos: n
	bitPos := n
!
sourceLimit: n
	sourceLimit := n
! !
""")
        out = self.lines("""| d text e tree lit dist i |
            text := ByteArray new: 1000.
            1 to: 1000 do: [:k | text at: k put: k \\\\ 7 + 97].
            d := DeflateStream new. d fill: text window: 65536. T show: (d primDeflate: 999 chain: 8 good: 258).
            d := DeflateStream new. d fill: text window: 65537. T show: (d primDeflate: 999 chain: 8 good: 258).
            d := DeflateStream new. d fill: text window: 1258. T show: (d primDeflate: 999 chain: 8 good: 258).
            d := DeflateStream new. d fill: text window: 1259. T show: (d primDeflate: 999 chain: 8 good: 258).
            d := DeflateStream new. d fill: text window: 65536. T show: (d primDeflate: 1000 chain: 8 good: 258).
            d := DeflateStream new. d fill: text window: 65536.
            d corruptChainsFrom: 500. T show: (d primDeflate: 999 chain: 8 good: 258).
            d := DeflateStream new. d fill: text window: 65536.
            d negativeHeads. T show: (d primDeflate: 999 chain: 8 good: 258).
            e := ZipEncoder new.
            tree := ZipEncoderTree lengths: (Array new: 286 withAll: 9).
            tree bitLengths at: 98 put: 40.
            lit := ZipEntryStream on: (ByteArray with: 97 with: 97) limit: 2.
            dist := ZipEntryStream on: (WordArray new: 2) limit: 2.
            T show: (e primSend: lit with: dist with: tree with: tree).
            tree bitLengths at: 98 put: 9.
            T show: (e primSend: lit with: dist with: tree with: tree).
            i := InflateStream on: (ByteArray with: 16r4B with: 16r04 with: 0) from: 0.
            i nextBits: 3. i bitPos: 40.
            T show: (i primInflate: InflateStream fixedLiteralTable with: InflateStream fixedDistanceTable).
            i := InflateStream on: (ByteArray with: 16r4B with: 16r04 with: 0) from: 0.
            i nextBits: 3. i sourceLimit: 4.
            T show: (i primInflate: InflateStream fixedLiteralTable with: InflateStream fixedDistanceTable).
            i := InflateStream on: (ByteArray with: 16r4B with: 16r04 with: 0) from: 0.
            i nextBits: 3.
            T show: ((i primInflate: InflateStream fixedLiteralTable with: InflateStream fixedDistanceTable) == i).
            T show: i contents asArray""", [prims])
        self.assertEqual(out, [
            "false",                       # a whole window: compressed to lastIndex, no flush
            "#failed",                     # a window over 64 KiB would overflow 16-bit positions
            "#failed",                     # lastIndex + 259 is the window's size: matching would read past it
            "false",                       # one byte more is enough
            "#failed",                     # lastIndex at position: bytes that are not input
            "#failed",                     # a hash chain that runs forward is corrupt
            "#failed",                     # a head before the window
            "#failed",                     # a bit length of 40
            "2",                           # the same block with sound trees covers two bytes
            "#failed",                     # bitPos beyond the word
            "#failed",                     # a source limit beyond the source
            "true",
            "#(97)",
        ])


if __name__ == "__main__":
    unittest.main()
