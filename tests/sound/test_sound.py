"""The sound modules run by images built with tools/tolvan-image: ADPCM against Python's audioop
(the IMA 4-bit coder) and a Python rendering of the codec for other widths and frame headers,
GSM against libgsm called directly, the formant synthesiser against a Python rendering of its
formulas, and the sound driver through a WAV file sink and source read and written with wave."""

import warnings

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import audioop  # the IMA coder of Python 3.11, the reference for 4-bit ADPCM
import ctypes
import ctypes.util
import math
import os
import random
import struct
import subprocess
import sys
import time
import unittest
import wave

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from imagetest import ImageTest as BaseImageTest, st_array, TOLVAN  # noqa: E402

SOURCE_DIR = os.environ.get("TOLVAN_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))


class ImageTest(BaseImageTest):
    SUPPORT = os.path.join(SOURCE_DIR, "tests", "sound", "support.st")


def parse(line):
    """A printed Array of integers (nested ones flattened) as a list."""
    return [int(t) for t in line.replace("#(", " ").replace("(", " ").replace(")", " ").split()]


# ---- ADPCM ----------------------------------------------------------------------------------

STEPS = [7, 8, 9, 10, 11, 12, 13, 14, 16, 17, 19, 21, 23, 25, 28, 31, 34, 37, 41, 45, 50, 55, 60, 66, 73, 80,
         88, 97, 107, 118, 130, 143, 157, 173, 190, 209, 230, 253, 279, 307, 337, 371, 408, 449, 494, 544, 598,
         658, 724, 796, 876, 963, 1060, 1166, 1282, 1411, 1552, 1707, 1878, 2066, 2272, 2499, 2749, 3024, 3327,
         3660, 4026, 4428, 4871, 5358, 5894, 6484, 7132, 7845, 8630, 9493, 10442, 11487, 12635, 13899, 15289,
         16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767]
INDICES = {2: [-1, 2], 3: [-1, -1, 2, 4], 4: [-1, -1, -1, -1, 2, 4, 6, 8],
           5: [-1, -1, -1, -1, -1, -1, -1, -1, 1, 2, 4, 6, 8, 10, 13, 16]}


class Bits:
    """The codec's stream, most significant bit first."""

    def __init__(self, data=b""):
        self.data, self.bytes, self.byte, self.pos = bytearray(data), bytearray(), 0, 0

    def get(self, n):
        result = 0
        while True:
            shift = n - self.pos
            result += self.byte << shift if shift >= 0 else self.byte >> -shift
            if shift > 0:
                n -= self.pos
                self.byte, self.pos = self.data[0], 8
                del self.data[0]
            else:
                self.pos -= n
                self.byte &= 255 >> (8 - self.pos)
                return result

    def put(self, n, v):
        for i in reversed(range(n)):
            self.byte |= ((v >> i) & 1) << (7 - self.pos)
            self.pos += 1
            if self.pos == 8:
                self.bytes.append(self.byte)
                self.byte, self.pos = 0, 0

    def flush(self):
        return bytes(self.bytes + (bytearray([self.byte]) if self.pos else b""))


def adpcm_decode(data, count, bits, frame_mask, channels=1):
    s, top, sign, mag = Bits(data), 1 << (bits - 2), 1 << (bits - 1), (1 << (bits - 1)) - 1
    state = [[0, 0] for _ in range(channels)]
    out = [[] for _ in range(channels)]
    for i in range(1, count + 1):
        for c in range(channels):
            st = state[c]
            if i & frame_mask == 1:
                v = s.get(16)
                st[0] = v - 65536 if v > 32767 else v
                st[1] = s.get(6)
            else:
                delta, step, change = s.get(bits), STEPS[st[1]], 0
                bit = top
                while bit > 0:
                    if delta & bit:
                        change += step
                    step >>= 1
                    bit >>= 1
                change += step
                st[0] = max(-32768, min(32767, st[0] - change if delta & sign else st[0] + change))
                st[1] = max(0, min(88, st[1] + INDICES[bits][delta & mag]))
            out[c].append(st[0])
    return out


def adpcm_encode(samples, bits, frame_mask):
    s, top, sign_mask = Bits(), 1 << (bits - 2), 1 << (bits - 1)
    predicted, index, count = 0, 0, len(samples)
    step = STEPS[index]
    for i in range(1, count + 1):
        x = samples[i - 1]
        if i & frame_mask == 1:
            predicted = x
            s.put(16, x + 65536 if x < 0 else x)
            if i < count:
                diff = abs(samples[i] - predicted)
                index = next((j for j in range(1, 63) if STEPS[j - 1] >= diff), 63)
            s.put(6, index)
            step = STEPS[index]
            continue
        diff, sign = x - predicted, 0
        if diff < 0:
            sign, diff = sign_mask, -diff
        delta, change, bit = 0, 0, top
        while bit > 0:
            if diff >= step:
                delta, change, diff = delta + bit, change + step, diff - step
            step >>= 1
            bit >>= 1
        change += step
        predicted = max(-32768, min(32767, predicted - change if sign else predicted + change))
        index = max(0, min(88, index + INDICES[bits][delta]))
        step = STEPS[index]
        s.put(bits, sign | delta)
    return s.flush()


def runs(n, seed=3):
    rng = random.Random(seed)
    return {
        "silence": [0] * n,
        "ramp": [(k * 131) % 65536 - 32768 for k in range(n)],
        "noise": [rng.randrange(-32768, 32768) for _ in range(n)],
        "sine": [int(20000 * math.sin(2 * math.pi * k / 37.0)) for k in range(n)],
    }


def codec(bits, mask):
    return "(ADPCMCodec bits: %d frameMask: %d steps: %s indices: %s)" % (
        bits, mask, st_array(STEPS), st_array(INDICES[bits]))


class Adpcm(ImageTest):
    def test_four_bits_agree_with_audioop(self):
        statements, expected = [], []
        for name, samples in runs(300).items():
            data = struct.pack("<%dh" % len(samples), *samples)
            encoded, _ = audioop.lin2adpcm(data, 2, None)
            decoded = list(struct.unpack("<%dh" % len(samples), audioop.adpcm2lin(encoded, 2, None)[0][:2 * len(samples)]))
            statements.append(
                "| c | c := %s. c resetWith: (T samples: %s) encoded: (ByteArray new: %d). c encodeMono: %d. "
                "T show: (T bytesOf: c encodedBytes). T show: c state. "
                "c resetWith: (SoundBuffer new: %d) encoded: c encodedBytes. c decodeMono: %d. "
                "T show: (T samplesOf: c samples)" % (
                    codec(4, 0), st_array(samples), len(encoded), len(samples), (len(samples) + 1) // 2,
                    len(samples)))
            expected.append((name, list(encoded), decoded))
        out, _ = self.run_statements(statements)
        self.assertEqual(len(out), 3 * len(expected))
        for k, (name, encoded, decoded) in enumerate(expected):
            self.assertEqual(parse(out[3 * k]), encoded, name)
            self.assertEqual(parse(out[3 * k + 1])[4:], [len(encoded), 300], name)
            self.assertEqual(parse(out[3 * k + 2]), decoded, name)
            if name in ("ramp", "sine", "silence"):
                original = runs(300)[name]
                error = max(abs(a - b) for a, b in zip(original[40:], decoded[40:]))
                self.assertLess(error, 4000 if name == "ramp" else 2500, name)

    def test_widths_headers_and_stereo_agree_with_the_python_codec(self):
        statements, expected = [], []
        for bits, mask in ((3, 7), (5, 15), (2, 0), (4, 1)):
            for name, samples in runs(97, seed=bits).items():
                encoded = adpcm_encode(samples, bits, mask)
                statements.append(
                    "| c | c := %s. c resetWith: (T samples: %s) encoded: (ByteArray new: %d). c encodeMono: %d. "
                    "T show: (T bytesOf: c encodedBytes). "
                    "c resetWith: (SoundBuffer new: 49) encoded: c encodedBytes. c decodeMono: 97. "
                    "T show: (T samplesOf: c samples)" % (codec(bits, mask), st_array(samples), len(encoded), 97))
                expected.append((list(encoded), adpcm_decode(encoded, 97, bits, mask)[0]))
        # Stereo: left and right codes interleave, each channel with its own predictor.
        rng = random.Random(11)
        stream = bytes(rng.randrange(256) for _ in range(120))
        left, right = adpcm_decode(stream, 80, 4, 31, channels=2)
        statements.append(
            "| c | c := %s. c stereoWith: (SoundBuffer new: 40) and: (SoundBuffer new: 40) encoded: (T bytes: %s). "
            "c instVarNamed: #frameSizeMask put: 31. c decodeStereo: 80. "
            "T show: (T samplesOf: c samples). T show: (T samplesOf: c rightSamples). T show: c state"
            % (codec(4, 31), st_array(stream)))
        out, _ = self.run_statements(statements)
        for k, (encoded, decoded) in enumerate(expected):
            self.assertEqual(parse(out[2 * k]), encoded, "case %d" % k)
            self.assertEqual(parse(out[2 * k + 1])[:97], decoded, "case %d" % k)
        n = 2 * len(expected)
        self.assertEqual(parse(out[n]), left)
        self.assertEqual(parse(out[n + 1]), right)
        state = parse(out[n + 2])
        self.assertEqual(state[:2], [left[-1], right[-1]])
        self.assertEqual(state[-1], 80)
        # A header sample of 0x8000 is -32768; a frame of one sample is its header.
        out, _ = self.run_statements([
            "| c | c := %s. c resetWith: (SoundBuffer new: 1) encoded: (T bytes: #(128 0 20 0)). "
            "c decodeMono: 1. T show: (T samplesOf: c samples). T show: c state" % codec(4, 1)])
        self.assertEqual(out, ["#(-32768 0)", "#(-32768 5 0 2 3 1)"])

    def test_every_bound_is_checked_before_a_write(self):
        base = "c := %s. c resetWith: (SoundBuffer new: 8) encoded: (ByteArray new: 8)" % codec(4, 0)
        stereo = "c stereoWith: (SoundBuffer new: 8) and: (SoundBuffer new: %d) encoded: (ByteArray new: 8)"
        # (the change to the codec, the call, whether it fails)
        cases = [
            ("", "c decodeMono: 17", True),                   # more samples than the buffer holds
            ("", "c encodeMono: 17", True),
            ("", "c decodeMono: -1", True),
            ("c instVarNamed: #encodedBytes put: (ByteArray new: 7)", "c decodeMono: 16", True),  # 64 bits, 56 there
            ("c instVarNamed: #encodedBytes put: (ByteArray new: 7)", "c encodeMono: 16", True),
            ("c instVarNamed: #encodedBytes put: (ByteArray new: 7)", "c encodeMono: 14", False),
            ("c instVarNamed: #byteIndex put: 9", "c decodeMono: 1", True),
            ("c instVarNamed: #byteIndex put: -1", "c decodeMono: 1", True),
            ("c instVarNamed: #sampleIndex put: 15", "c decodeMono: 2", True),
            ("c instVarNamed: #sampleIndex put: -1", "c decodeMono: 1", True),
            ("c instVarNamed: #bitPosition put: 9", "c decodeMono: 1", True),
            ("c instVarNamed: #index put: 89", "c decodeMono: 1", True),
            ("c instVarNamed: #stepSizeTable put: (T samples: (1 to: 88) asArray)", "c decodeMono: 1", True),
            ("c instVarNamed: #indexTable put: (T samples: #(1 2 3 4 5))", "c decodeMono: 1", True),  # 6 entries
            ("c instVarNamed: #deltaValueHighBit put: 8", "c encodeMono: 1", True),  # deltas up to 15, table of 8
            ("c instVarNamed: #samples put: 3", "c decodeMono: 1", True),
            ("c instVarNamed: #encodedBytes put: (Array new: 8)", "c decodeMono: 1", True),
            ("c instVarNamed: #bitsPerSample put: 17", "c decodeMono: 1", True),
            ("", "c decodeStereo: 1", True),                  # mono state objects
            (stereo % 2, "c decodeStereo: 5", True),          # the right buffer is short
            (stereo % 8, "c decodeStereo: 5", False),
            (stereo % 8, "c encodeStereo: 1", True),          # always fails
            ("", "c decodeMono: 16", False),                  # exactly what fits
            ("", "c encodeMono: 16", False),
        ]
        statements = ["| c before r | %s. %s. before := c state. r := %s. T show: r == #failed. "
                      "T show: c state = before" % (base, setup or "c", call) for setup, call, _ in cases]
        out, _ = self.run_statements(statements)
        for k, (setup, call, fails) in enumerate(cases):
            expected = ["true", "true"] if fails else ["false", "false"]
            self.assertEqual(out[2 * k:2 * k + 2], expected, setup + ". " + call)


# ---- GSM ------------------------------------------------------------------------------------

def libgsm():
    """The installed libgsm itself (the 64-bit build of the same version), called directly."""
    lib = ctypes.CDLL(ctypes.util.find_library("gsm") or "libgsm.so.1")
    lib.gsm_create.restype = ctypes.c_void_p
    lib.gsm_encode.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
    lib.gsm_decode.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
    lib.gsm_decode.restype = ctypes.c_int
    lib.gsm_destroy.argtypes = [ctypes.c_void_p]
    return lib


def gsm_encode(samples):
    lib = libgsm()
    g, out = lib.gsm_create(), b""
    for k in range(0, len(samples) - 159, 160):
        frame, code = (ctypes.c_short * 160)(*samples[k:k + 160]), (ctypes.c_ubyte * 33)()
        lib.gsm_encode(g, frame, code)
        out += bytes(code)
    lib.gsm_destroy(g)
    return out


def gsm_decode(data):
    lib = libgsm()
    g, out = lib.gsm_create(), []
    for k in range(0, len(data) - 32, 33):
        code, frame = (ctypes.c_ubyte * 33)(*data[k:k + 33]), (ctypes.c_short * 160)()
        assert lib.gsm_decode(g, code, frame) == 0
        out += list(frame)
    lib.gsm_destroy(g)
    return out


def speechlike(n, seed=7):
    rng = random.Random(seed)
    return [int(8000 * math.sin(2 * math.pi * 180 * k / 8000) + 3000 * math.sin(2 * math.pi * 1130 * k / 8000)
                + rng.randrange(-500, 500)) for k in range(n)]


class Gsm(ImageTest):
    def test_frames_agree_with_libgsm(self):
        samples = speechlike(480)
        frames = gsm_encode(samples)
        decoded = gsm_decode(frames)
        out, _ = self.run_statements([
            "| s d | s := GSMCodec newState. T show: s size. d := ByteArray new: 99. "
            "T show: (GSMCodec encode: s frames: 3 from: (T samples: %s) at: 1 into: d at: 1). T show: (T bytesOf: d)"
            % st_array(samples),
            "| s d | s := GSMCodec newState. d := SoundBuffer new: 240. "
            "T show: (GSMCodec decode: s frames: 5 from: (T bytes: %s) at: 1 into: d at: 1). T show: (T samplesOf: d)"
            % st_array(frames),
            # Encoding in two calls continues with the state the first left.
            "| s d src | s := GSMCodec newState. d := ByteArray new: 100. src := T samples: %s. "
            "GSMCodec encode: s frames: 1 from: src at: 1 into: d at: 2. "
            "T show: (GSMCodec encode: s frames: 9 from: src at: 161 into: d at: 35). T show: (T bytesOf: d)"
            % st_array(samples),
        ])
        self.assertEqual(out[0], "752")
        self.assertEqual(out[1], "480@99")
        self.assertEqual(parse(out[2]), list(frames))
        self.assertEqual(out[3], "99@480")
        self.assertEqual(parse(out[4]), decoded)
        self.assertEqual(out[5], "320@66")
        self.assertEqual(parse(out[6]), [0] + list(frames))

    def test_short_buffers_bad_frames_and_bad_arguments(self):
        frames = gsm_encode(speechlike(320))
        bad = bytearray(frames)
        bad[33] = 0x00  # the second frame loses the GSM signature
        call = "GSMCodec encode: GSMCodec newState frames: %s from: (SoundBuffer new: %d) at: %s into: (ByteArray new: %d) at: %s"
        dcall = "GSMCodec decode: %s frames: %s from: (T bytes: %s) at: %s into: (SoundBuffer new: %d) at: %s"
        state = "GSMCodec newState"
        cases = [
            (call % (1, 80, 2, 33, 1), "0@0"),          # 159 samples from index 2
            (call % (0, 80, 1, 33, 1), "0@0"),          # no frame asked for
            (call % (2, 160, 1, 65, 1), "160@33"),      # room for one frame
            (call % (2, 160, 1, 66, 2), "160@33"),
            (dcall % (state, 9, st_array(frames), 1, 160, 1), "66@320"),
            (dcall % (state, 9, st_array(bad), 1, 160, 1), "33@160"),   # only what was decoded counts
            (dcall % (state, 9, st_array(bad[33:]), 1, 160, 1), "0@0"),
            (call % (1, 80, 0, 33, 1), "#failed"),      # indices start at 1
            (call % (1, 80, 1, 33, 0), "#failed"),
            (call % (1, 80, -5, 33, 1), "#failed"),
            (call % (1, 80, 400, 33, 1), "#failed"),    # more than a frame beyond the end
            (call % (-1, 80, 1, 33, 1), "#failed"),
            (call % ("nil", 80, 1, 33, 1), "#failed"),
            (dcall % ("(ByteArray new: 751)", 1, st_array(frames), 1, 160, 1), "#failed"),  # a short state
            (dcall % ("(SoundBuffer new: 376)", 1, st_array(frames), 1, 160, 1), "#failed"),
            ("GSMCodec decode: GSMCodec newState frames: 1 from: (SoundBuffer new: 20) at: 1 "
             "into: (SoundBuffer new: 160) at: 1", "#failed"),
            ("GSMCodec encode: GSMCodec newState frames: 1 from: (ByteArray new: 320) at: 1 "
             "into: (ByteArray new: 33) at: 1", "#failed"),
        ]
        out, _ = self.run_statements(["T show: (%s)" % c for c, _ in cases])
        self.assertEqual(out, [want for _, want in cases])

if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:])
