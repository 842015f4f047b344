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

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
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


# ---- the formant synthesiser ----------------------------------------------------------------

def f32(x):
    try:
        return struct.unpack("<f", struct.pack("<f", x))[0]
    except OverflowError:
        return math.copysign(math.inf, x)


def f32_bits(x):
    return struct.unpack("<I", struct.pack("<f", f32(x)))[0]


def bounded(v, lo, hi):
    if v != v:
        return lo if lo > 0 else hi if hi < 0 else 0
    return lo if v <= lo else hi if v >= hi else int(v)


def cexp(x):
    """exp, sin and cos as C has them: infinities and NaNs instead of exceptions."""
    try:
        return math.exp(x)
    except OverflowError:
        return math.inf


def csin(x):
    return math.sin(x) if math.isfinite(x) else math.nan


def ccos(x):
    return math.cos(x) if math.isfinite(x) else math.nan


class KlattReference:
    """The synthesiser's formulas, in doubles, with the resonators' coefficients and memories in
    single precision as the module keeps them."""

    def __init__(self, rate, per_frame, cascade):
        self.res = [[0.0] * 5 for _ in range(25)]  # records 1..24
        self.pitch = self.a1 = self.a2 = self.x1 = self.x2 = self.b1 = self.c1 = 0.0
        self.glast = self.vlast = self.nlast = 0.0
        self.t0 = 1  # the image starts the source: a period begins at the second sample
        self.nper = self.nopen = self.nmod = self.period_count = self.samples_count = self.seed = 0
        self.cascade, self.per_frame, self.sr = cascade, per_frame, rate

    def set(self, n, f, w, g=1.0, anti=False):
        r = cexp(-math.pi * w / self.sr)
        c, b = -(r * r), 2.0 * r * ccos(2.0 * math.pi * f / self.sr)
        rec = self.res[n]
        if anti:
            a = 1.0 / (1.0 - b - c)
            rec[0], rec[1], rec[2] = f32(a), f32(-b * a), f32(-c * a)
        else:
            rec[0], rec[1], rec[2] = f32((1.0 - b - c) * g), f32(b), f32(c)

    def filt(self, n, x, anti=False):
        rec = self.res[n]
        y = f32(rec[0] * x + rec[1] * rec[3] + rec[2] * rec[4])
        rec[4], rec[3] = rec[3], (f32(x) if anti else y)
        return y

    def rand(self):
        self.seed = (self.seed * 1309 + 13849) & 0xFFFF
        return self.seed

    @staticmethod
    def lin(d):
        return 2.0 ** ((d - 87.0) / 6.0) * 32.767

    def qa(self, theta, k):
        f = lambda a: cexp(a * theta) * (((a * a + 1.0) * k + a) * csin(theta) - ccos(theta)) + 1.0
        steps = 0
        if f(0) > 0:
            lo, hi = 0.0, 1.0
            while f(hi) > 0 and steps < 200:
                steps += 1
                lo, hi = hi, hi * 2
        else:
            hi, lo = 0.0, -1.0
            while f(lo) < 0 and steps < 200:
                steps += 1
                hi, lo = lo, lo * 2
        i = 0
        while True:
            mid = (lo + hi) * 0.5
            if hi - lo <= 0.0001 or i >= 200:
                return mid
            if f(mid) > 0:
                lo = mid
            else:
                hi = mid
            i += 1

    def reset(self, x0, fr):
        f0 = fr[0]
        if f0 <= 0:
            self.nper, self.x1, self.t0, self.nmod = 0, x0, 1, 1
            return
        t = self.samples_count / self.sr
        flutter, jitter, shimmer, diplo, oq, rq = fr[1], fr[2], fr[3], fr[4], fr[6], fr[7]
        p = f0 + 2.0 * flutter * f0 / 100.0 * (csin(2 * math.pi * 12.7 * t) + csin(2 * math.pi * 7.1 * t)
                                                + csin(2 * math.pi * 4.7 * t))
        p += (self.rand() - 32767) * jitter / 32768.0 * f0
        d = f0 * diplo * (1.0 - oq)
        p = p - d if self.period_count & 1 else p + d
        self.pitch = p if p > 0 else 0.0
        period = f32(self.sr / self.pitch) if self.pitch > 0 else math.inf
        n = bounded(period, 1, self.sr)
        self.nmod = n >> 1 if fr[5] > 0 else n
        self.nopen = bounded(oq * n, 1, n)
        q = self.nopen / n
        s = 1.0
        if rq > 0:
            x = (1.0 - q) / rq
            s = 0.0 if x == 0 else 1.0 - x / (cexp(x) - 1.0)
        theta = (fr[8] + 1.0) * math.pi
        k = (rq / q) * theta * s
        alpha = self.qa(theta, k)
        omega = theta / self.nopen
        r = cexp(alpha * omega)
        self.a1, self.a2 = 2.0 * r * ccos(omega), -(r * r)
        self.b1 = cexp(-1.0 / (n * rq)) if rq != 0 else 0.0
        e = self.b1 ** (n - self.nopen)
        self.c1 = 0.0 if e == 1.0 else (1.0 - self.b1) * e / (1.0 - e)
        v = r * csin(omega)
        s_prev, s_now = 0.0, v
        for _ in range(self.nopen):
            s_prev, s_now = s_now, self.a1 * s_now + self.a2 * s_prev
        if s_now != 0:
            v = v / s_now * 10000.0
        v += (self.rand() - 32767) * shimmer / 32768.0 * v
        self.x1 = v if v < 0 else 0.0
        if self.period_count & 1:
            self.x1 *= 1.0 - diplo
            if not self.x1 < 0:
                self.x1 = 0.0
        self.nper, self.period_count, self.t0, self.x2 = 0, (self.period_count + 1) % 65535, n, 0.0

    def glottal(self, fr):
        if self.t0 == 0:
            return 0.0
        if self.nper < self.nopen:
            x0 = self.a1 * self.x1 + self.a2 * self.x2
            self.x2 = self.x1
        else:
            x0 = self.b1 * self.x1 - self.c1
        if self.nper < self.t0:
            self.x1 = x0
        else:
            self.reset(x0, fr)
        self.nper += 1
        return x0

    def frame(self, fr):
        fr = [f32(v) for v in fr]
        lin, sr = self.lin, self.sr
        casc = 6 if self.cascade >= 7 and sr < 16000 else self.cascade
        if casc >= 8:
            self.set(19, 7500, 600)
        if casc >= 7:
            self.set(18, 6500, 500)
        if casc >= 6:
            self.set(17, fr[24], fr[25])
        if casc >= 5:
            self.set(16, fr[22], fr[23])
        for n, (f, w) in zip((15, 14, 13, 12), ((20, 21), (18, 19), (16, 17), (12, 13))):
            self.set(n, fr[f], fr[w])
        self.set(20, fr[26], fr[27])
        self.set(22, fr[30], fr[31])
        self.set(21, fr[28], fr[29], anti=True)
        self.set(23, fr[32], fr[33], anti=True)
        for n, f, w, a, g in ((1, 26, 27, 45, 0.6), (2, 30, 31, 50, 0.6), (3, 12, 13, 46, 0.4), (4, 16, 17, 47, 0.15),
                              (5, 18, 19, 48, 0.06), (6, 20, 21, 49, 0.04), (7, 16, 40, 34, 0.15),
                              (8, 18, 41, 35, 0.06), (9, 20, 42, 36, 0.04), (10, 22, 43, 37, 0.022),
                              (11, 24, 44, 38, 0.03)):
            self.set(n, fr[f], fr[w], lin(fr[a]) * g)
        cv = pv = tg = 0.0
        if self.pitch > 0:
            cv, pv, tg = lin(fr[5] - 7.0), lin(fr[5]), lin(fr[11]) * 0.1
        fg, ag, bg = lin(fr[10]) * 0.25, lin(fr[9]) * 0.05, lin(fr[39]) * 0.05
        gdb = fr[51] - 3.0
        if not gdb > 0:
            gdb = 57.0
        gain = lin(gdb)
        self.set(24, 0, sr, gain)
        out = []
        for _ in range(self.per_frame):
            noise = (self.rand() - 32768) * 0.25 + 0.75 * self.nlast
            self.nlast = noise
            if self.nper > self.nmod:
                noise *= 0.5
            voice = self.glottal(fr)
            self.vlast = voice
            if self.nper < self.nopen:
                voice += tg * (self.rand() - 32768) * 0.25
            asp = ag * noise
            cs, ps = cv * voice + asp, pv * voice + asp
            co = 0.0
            if casc > 0:
                v = self.filt(21, cs, True)
                v = self.filt(20, v)
                v = self.filt(23, v, True)
                v = self.filt(22, v)
                for n, need in ((19, 7), (18, 6), (17, 5), (16, 4), (15, 3), (14, 2), (13, 1)):
                    if casc > need:
                        v = self.filt(n, v)
                co = self.filt(12, v)
            voiced = self.filt(3, ps)
            for n in (4, 5, 6, 1, 2):
                voiced += self.filt(n, ps)
            fs = fg * noise + (ps - self.glast)
            self.glast = ps
            r7, r8, r9, r10, r11 = (self.filt(n, fs) for n in (7, 8, 9, 10, 11))
            mixed = bg * fs - (r7 - r8 + r9 - r10 + r11 - (voiced + co))
            y = self.filt(24, mixed)
            out.append(bounded(y * gain, -32768, 32767))
            self.samples_count += 1
        return out

    def state(self):
        return [self.t0, self.nper, self.nopen, self.nmod, self.period_count, self.samples_count, self.seed]


def vowel(f0, formants, av=60.0, gain=60.0, **more):
    """A frame of 52 parameters: a voiced vowel with the given formant frequencies."""
    fr = [0.0] * 52
    fr[0], fr[5], fr[6], fr[7], fr[8] = f0, av, 0.6, 0.1, 0.3
    fr[1] = 0.25
    widths = [60, 90, 150, 200, 250, 1000]
    for i, (f, w) in enumerate(zip(formants, widths)):
        at = 12 if i == 0 else 16 + 2 * (i - 1)
        fr[at], fr[at + 1] = f, w
    fr[26], fr[27], fr[28], fr[29] = 270, 100, 270, 100
    fr[30], fr[31], fr[32], fr[33] = 2150, 200, 2150, 200
    for k in range(40, 45):
        fr[k] = 300
    fr[51] = gain
    for k, v in more.items():
        fr[int(k[1:])] = v
    return fr


def st_frame(fr):
    return "(T floats: %s)" % st_array(f32_bits(v) for v in fr)


def energy(samples):
    return sum(s * s for s in samples)


class Klatt(ImageTest):
    UTTERANCE = [vowel(0, [700, 1220, 2600, 3300, 3750, 4900], av=0, e10=55.0, e9=40.0),  # a fricative onset
                 vowel(120, [700, 1220, 2600, 3300, 3750, 4900]),
                 vowel(118, [650, 1300, 2500, 3300, 3750, 4900], e2=0.02, e3=0.05, e4=0.1),
                 vowel(112, [400, 2000, 2550, 3300, 3750, 4900], e11=30.0, e46=50.0, e47=45.0),
                 vowel(105, [300, 2300, 3000, 3300, 3750, 4900], av=50.0, e39=40.0)]

    def render(self, rate, per_frame, cascade, frames, setup=""):
        return ("| k | k := KlattSynthesizer rate: %d samplesPerFrame: %d cascade: %d. %s. "
                "T show: (k render: (Array new: 0) , %s). T show: k integerState. T show: k floatState"
                % (rate, per_frame, cascade, setup or "k", "(Array new: 0)" if not frames else
                   " , ".join("(Array with: %s)" % st_frame(f) for f in frames)))

    def check(self, lines, reference, frames, label):
        got = parse(lines[0])
        want = []
        for fr in frames:
            want += reference.frame(fr)
        self.assertEqual(len(got), len(want), label)
        peak_got, peak_want = max(abs(v) for v in got), max(abs(v) for v in want)
        self.assertGreater(peak_want, 100, label)
        self.assertAlmostEqual(peak_got / peak_want, 1.0, delta=0.01, msg=label)
        self.assertAlmostEqual(energy(got) / energy(want), 1.0, delta=0.01, msg=label)
        self.assertLess(max(abs(a - b) for a, b in zip(got, want)), max(16, peak_want // 200), label)
        self.assertEqual(parse(lines[1]), reference.state(), label)

    def test_an_utterance_matches_the_formulas(self):
        setups = [(16000, 160, 6), (10000, 100, 8), (22050, 220, 8)]  # cascade 8 below 16 kHz renders with 6
        out, _ = self.run_statements([self.render(r, n, c, self.UTTERANCE) for r, n, c in setups])
        for k, (r, n, c) in enumerate(setups):
            self.check(out[3 * k:3 * k + 3], KlattReference(r, n, c), self.UTTERANCE, "%d Hz" % r)
        # The receiver keeps its cascade of 8 while the frame renders with 6.
        out2, _ = self.run_statements(["| k | k := KlattSynthesizer rate: 10000 samplesPerFrame: 10 cascade: 8. "
                                       "k render: (Array with: %s). T show: (k instVarAt: 20)" % st_frame(self.UTTERANCE[1])])
        self.assertEqual(out2, ["8"])

    def test_bounds_and_degenerate_frames(self):
        good = st_frame(self.UTTERANCE[1])
        call = ("| k b r before | k := KlattSynthesizer rate: 8000 samplesPerFrame: 40 cascade: 5. %s. "
                "before := (k integerState -> k floatState -> k resonatorWords) printString. "
                "r := k synthesize: %s into: %s startingAt: %s. "
                "T show: r == #failed. T show: (k integerState -> k floatState -> k resonatorWords) printString = before")
        cases = [
            ("k", st_frame([0.0] * 51), "(SoundBuffer new: 20)", 1),      # a frame of 51 floats
            ("k instVarNamed: #resonators put: (FloatArray new: 119)", good, "(SoundBuffer new: 20)", 1),
            ("k", good, "(SoundBuffer new: 20)", 0),                      # indices start at 1
            ("k", good, "(SoundBuffer new: 20)", 2),                      # one sample beyond the buffer
            ("k", good, "(SoundBuffer new: 19)", 1),
            ("k", good, "(Array new: 20)", 1),
            ("k instVarNamed: #pitch put: 0", good, "(SoundBuffer new: 20)", 1),
            ("k instVarNamed: #samplingRate put: 0", good, "(SoundBuffer new: 20)", 1),
            ("k instVarNamed: #samplesPerFrame put: -1", good, "(SoundBuffer new: 20)", 1),
        ]
        statements = [call % c for c in cases]
        statements.append("| k | k := KlattSynthesizer rate: 8000 samplesPerFrame: 40 cascade: 5. "
                          "T show: (k synthesize: %s into: (SoundBuffer new: 21) startingAt: 3) == k" % good)
        # Frames whose glottal pulse has no sane shape, a pitch pulled to 0, an open phase of no
        # length, and a NaN formant: each renders, ends, and keeps the period within a second.
        degenerate = [
            vowel(120, [700, 1220, 2600, 3300, 3750, 4900], e8=-1.0),
            vowel(120, [700, 1220, 2600, 3300, 3750, 4900], e8=-3.0),
            vowel(120, [700, 1220, 2600, 3300, 3750, 4900], e8=0.0),
            vowel(100, [700, 1220, 2600, 3300, 3750, 4900], e4=1.0, e6=0.0),
            vowel(100, [700, 1220, 2600, 3300, 3750, 4900], e6=0.0, e7=0.0),
            vowel(100, [700, 1220, 2600, 3300, 3750, 4900], e6=1.0),
            vowel(20000, [700, 1220, 2600, 3300, 3750, 4900]),
            vowel(120, [math.nan, 1220, 2600, 3300, 3750, 4900]),
        ]
        for fr in degenerate:
            statements.append(
                "| k s | k := KlattSynthesizer rate: 8000 samplesPerFrame: 400 cascade: 5. "
                "s := k render: (Array with: %s with: %s). T show: s size. T show: k integerState. "
                "T show: (s inject: 0 into: [:m :v | m max: v abs])" % (st_frame(fr), st_frame(fr)))
        # periodCount wraps from 65534 to 0 at the next period.
        statements.append("| k | k := KlattSynthesizer rate: 8000 samplesPerFrame: 100 cascade: 5. "
                          "k instVarNamed: #periodCount put: 65534. k render: (Array with: %s). "
                          "T show: k integerState" % st_frame(self.UTTERANCE[1]))
        out, _ = self.run_statements(statements, timeout=60)
        for k, c in enumerate(cases):
            self.assertEqual(out[2 * k:2 * k + 2], ["true", "true"], str(c))
        at = 2 * len(cases)
        self.assertEqual(out[at], "true")
        at += 1
        for k, fr in enumerate(degenerate):
            size, state, peak = int(out[at]), parse(out[at + 1]), int(out[at + 2])
            self.assertEqual(size, 800, "frame %d" % k)
            t0, nopen = state[0], state[2]
            self.assertTrue(1 <= t0 <= 8000 and 1 <= nopen <= t0, "frame %d: %s" % (k, state))
            self.assertLessEqual(peak, 32768)
            reference = KlattReference(8000, 400, 5)
            want = reference.frame(fr) + reference.frame(fr)
            self.assertEqual(state, reference.state(), "frame %d" % k)
            self.assertAlmostEqual(peak, max(abs(v) for v in want), delta=max(16, peak // 100), msg="frame %d" % k)
            at += 3
        reference = KlattReference(8000, 100, 5)
        reference.period_count = 65534
        reference.frame(self.UTTERANCE[1])
        self.assertEqual(parse(out[at]), reference.state())
        self.assertEqual(parse(out[at])[4], 1)  # 65534 -> 0 at the first period, 1 at the second


# ---- the sound driver -----------------------------------------------------------------------

def tone(freq, rate, seconds, amplitude=10000):
    """Half a sample off the zero crossings, so that no frame of it is silent."""
    return [int(amplitude * math.sin(2 * math.pi * freq * (k + 0.5) / rate)) for k in range(int(rate * seconds))]


def interleave(left, right):
    out = []
    for a, b in zip(left, right):
        out += [a, b]
    return out


def read_wav(path):
    with wave.open(path, "rb") as w:
        frames = w.readframes(w.getnframes())
        return w.getframerate(), w.getnchannels(), w.getsampwidth(), list(
            struct.unpack("<%dh" % (len(frames) // 2), frames))


def write_wav(path, rate, channels, samples):
    with wave.open(path, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(struct.pack("<%dh" % len(samples), *samples))


def without_silences(samples, channels, shortest=64):
    """The samples with every run of at least shortest silent frames taken out: the silence the
    driver plays while nothing is pending."""
    frames = [tuple(samples[k:k + channels]) for k in range(0, len(samples), channels)]
    out, run = [], []
    for f in frames:
        if not any(f):
            run.append(f)
            continue
        if len(run) < shortest:
            out += run
        run = []
        out.append(f)
    if len(run) < shortest:
        out += run
    return [v for f in out for v in f]


def crossings(samples):
    return sum(1 for a, b in zip(samples, samples[1:]) if (a < 0) != (b < 0))


class Driver(ImageTest):
    def test_tones_play_into_a_wav_file_at_the_stream_pace(self):
        for rate, stereo in ((16000, True), (11025, False)):
            channels = 2 if stereo else 1
            first, second = tone(441, rate, 0.4), tone(882, rate, 0.3, 6000)
            if stereo:
                first, second = interleave(first, [-v // 2 for v in first]), interleave(second, second)
            path = os.path.join(self.dir, "out-%d.wav" % rate)
            buffer_ms = 1000.0 * (512 * 8 * channels // 16) / (2 * channels) / rate
            out, _ = self.run_statements([
                "| sema idx b1 b2 t | sema := Semaphore new. idx := System registerExternalObject: sema. "
                "b1 := T samples: %s. b2 := T samples: %s. "
                "T show: (Player start: 512 rate: %d stereo: %s semaphore: idx). "
                "T show: Player availableSpace. t := System millisecondClock. "
                "T show: (Player play: b1 frames: b1 basicSize chunk: 512 semaphore: sema). "
                "T show: (Player drain: sema for: 300). Player stop. "
                "T show: (Player drain: sema for: 100). "
                "T show: (Player play: b2 frames: b2 basicSize chunk: 512 semaphore: sema). "
                "Player drain: sema for: 300. Player stop. T show: System millisecondClock - t"
                % (st_array(first), st_array(second), rate, "true" if stereo else "false")],
                env={"TOLVAN_SOUND_OUTPUT": "wav:" + path})
            label = "%d Hz, %d channels" % (rate, channels)
            self.assertEqual(out[0], "Player", label)
            self.assertEqual(out[1], str(512 * 8 * channels), label)
            words = len(first) // 2
            self.assertEqual(int(out[2]), (words + 511) // 512, label)
            # While nothing is pending the driver plays silence, a buffer at a time, and signals
            # after every buffer; once stopped it signals no more.
            signals = int(out[3])
            self.assertGreater(signals, 300 / buffer_ms * 0.3, label)
            self.assertLess(signals, 300 / buffer_ms * 1.5 + 8, label)
            self.assertEqual(out[4], "0", label)
            elapsed = int(out[6]) / 1000.0
            wav_rate, wav_channels, width, samples = read_wav(path)
            self.assertEqual((wav_rate, wav_channels, width), (rate, channels, 2), label)
            played = without_silences(samples, channels)
            self.assertEqual(played, first + second, label)
            # Real time: the file holds no more sound than the time it was playing.
            seconds = len(samples) / channels / rate
            self.assertGreaterEqual(seconds, (len(first) + len(second)) / channels / rate, label)
            self.assertLessEqual(seconds, elapsed + 0.1, label)
            left = first[::channels]
            self.assertAlmostEqual(crossings(left) / 2 / 0.4, 441, delta=3, msg=label)

    def test_with_nothing_pending_each_buffer_plays_at_most_2644_bytes_of_silence(self):
        # Buffers of frames x 8 x channels / 16 bytes: 256 in mono at 512 frames, 4096 at 8192.
        # The output runs once something is played: 100 samples, then silence.
        sound = [1000 + i for i in range(100)]
        for frames, silence in ((512, 256), (8192, 2644)):
            path = os.path.join(self.dir, "silence-%d.wav" % frames)
            out, _ = self.run_statements([
                "| sema idx b | sema := Semaphore new. idx := System registerExternalObject: sema. "
                "b := T samples: %s. T show: (Player start: %d rate: 22050 stereo: false semaphore: idx). "
                "T show: (Player play: b frames: b basicSize chunk: 512 semaphore: sema). "
                "T show: (Player drain: sema for: 400). Player stop. T show: (Player drain: sema for: 100)"
                % (st_array(sound), frames)],
                env={"TOLVAN_SOUND_OUTPUT": "wav:" + path})
            signals = int(out[2])
            self.assertEqual(out[3], "0", frames)
            _, _, _, samples = read_wav(path)
            self.assertEqual(samples[:100], sound, frames)
            quiet = samples[100:]
            self.assertEqual(quiet, [0] * len(quiet), frames)
            # Each callback after the sound's played one buffer of silence and was signalled,
            # those after the count too, before the stop.
            self.assertGreater(signals, 2, frames)
            self.assertEqual(len(quiet) * 2 % silence, 0, (frames, len(quiet)))
            self.assertIn(len(quiet) * 2 // silence - signals, range(-1, 4), (frames, len(quiet), signals))

    @unittest.skipUnless(os.path.exists("/usr/lib/i386-linux-gnu/libasound.so.2"), "no 32-bit ALSA library")
    def test_alsa_is_loaded_and_a_device_that_never_blocks_is_paced(self):
        # ALSA's null device takes every buffer at once: the clock keeps the output in time.
        conf = os.path.join(self.dir, "null.conf")
        with open(conf, "w") as f:
            f.write("pcm.!default {\n  type null\n}\n")
        samples = tone(441, 16000, 0.5)
        out, err = self.run_statements([
            "| sema idx b | sema := Semaphore new. idx := System registerExternalObject: sema. b := T samples: %s. "
            "T show: (Player start: 512 rate: 16000 stereo: false semaphore: idx). "
            "T show: (Player play: b frames: b basicSize chunk: 512 semaphore: sema). "
            "T show: (Player drain: sema for: 400). Player stop" % st_array(samples)],
            env={"TOLVAN_SOUND_OUTPUT": "alsa", "ALSA_CONFIG_PATH": conf})
        self.assertEqual(out[:2], ["Player", str((len(samples) // 2 + 511) // 512)])
        buffer_ms = 1000.0 * 256 / 2 / 16000
        self.assertGreater(int(out[2]), 400 / buffer_ms * 0.3)
        self.assertLess(int(out[2]), (400 + 200) / buffer_ms * 1.3 + 8)
        self.assertEqual(err, "")

    def test_recording_from_a_wav_file_gives_its_samples(self):
        rng = random.Random(4)
        cases = [(22050, 1, [rng.randrange(-30000, 30000) for _ in range(6000)]),
                 (44100, 2, interleave(tone(300, 44100, 0.1), tone(500, 44100, 0.1)))]
        for rate, channels, samples in cases:
            path = os.path.join(self.dir, "in.wav")
            write_wav(path, rate, channels, samples)
            n = len(samples)
            out, _ = self.run_statements([
                "| sema idx buf got total n most deadline | sema := Semaphore new. "
                "idx := System registerExternalObject: sema. "
                "T show: (Player startRecording: %d stereo: %s semaphore: idx). T show: Player recordingRate. "
                "buf := SoundBuffer new: 250. got := SoundBuffer new: %d. total := 0. most := 0. "
                "deadline := System millisecondClock + 10000. "
                "[total < %d and: [System millisecondClock < deadline]] whileTrue: ["
                "  n := (Player record: buf startingAt: 1) * %d. most := most max: n. "
                "  n = 0 ifTrue: [sema waitTimeoutMSecs: 50] ifFalse: ["
                "    1 to: (n min: %d - total) do: [:i | got sampleAt: total + i put: (buf sampleAt: i)]. "
                "    total := total + n]]. "
                "T show: Player stopRecording. T show: most. T show: (T samplesOf: got)"
                % (rate, "true" if channels == 2 else "false", (n + 1) // 2, n, channels, n)],
                env={"TOLVAN_SOUND_INPUT": "wav:" + path})
            label = "%d Hz, %d channels" % (rate, channels)
            self.assertEqual(out[0:2], ["Player", "%d.0" % rate], label)
            self.assertEqual(out[2], "Player", label)
            # A recorded buffer of 5288 frames at 44100 Hz, scaled, comes out 500 samples at a time.
            self.assertEqual(out[3], "500", label)
            self.assertEqual(parse(out[4])[:n], samples, label)

    def test_arguments_and_missing_devices(self):
        tone_buffer = "(T samples: %s)" % st_array(tone(441, 8000, 0.05))  # 400 samples: 200 words
        statements = [
            "T show: (Player start: 100 rate: 8000 stereo: 1). T show: (Player start: 0 rate: 8000 stereo: false)",
            # The warm-up's queue (2644 frames, 22050 Hz, stereo) outlives the module's start: the same
            # format keeps it and its buffers, another one replaces it.
            "T show: (Player start: 512 rate: 22050 stereo: true). T show: Player availableSpace. "
            "T show: (Player start: 512 rate: 44100 stereo: true). T show: Player availableSpace",
            "T show: (Player start: 100 rate: 0 stereo: false). T show: (Player start: 100 rate: 8000 stereo: false)",
            "T show: (Player play: 200 from: %s startingAt: 1)" % tone_buffer,
            "T show: (Player play: 200 from: %s startingAt: 2)" % tone_buffer,
            "T show: (Player play: 1 from: %s startingAt: 0)" % tone_buffer,
            "T show: (Player play: 1 from: (Array new: 4) startingAt: 1)",
            "T show: (Player insert: 10 from: %s leadTime: 100)" % tone_buffer,
            "T show: (Player insert: 10 from: %s leadTime: -1)" % tone_buffer,
            "T show: (Player insert: 201 from: %s leadTime: 0)" % tone_buffer,
            "T show: Player playSilence. T show: Player volume",
            "T show: (Player setVolumeLeft: 0.5 right: 0.25). T show: (Player setVolumeLeft: 1 right: 1)",
            "T show: (Player setRecordLevel: 3). T show: Player stop. T show: Player stopRecording",
            "T show: Player recordingRate. T show: (Player record: (SoundBuffer new: 4) startingAt: 1)",
            "T show: (Player startRecording: 8000 stereo: false semaphore: 0). "
            "T show: (Player record: (SoundBuffer new: 4) startingAt: 8). "
            "T show: (Player record: (SoundBuffer new: 4) startingAt: 9). "
            "T show: (Player record: (SoundBuffer new: 4) startingAt: 0). T show: Player stopRecording",
        ]
        out, err = self.run_statements(statements, env={"TOLVAN_SOUND_OUTPUT": "none",
                                                        "TOLVAN_SOUND_INPUT": "silence"})
        self.assertEqual(out, [
            "#failed", "#failed", "Player", "42304", "Player", "8192", "#failed", "Player",
            "1",                    # a start index of 1 with the buffer's word count is accepted
            "#failed", "#failed", "#failed",
            "0", "#failed", "#failed",
            "#failed", "#(0.0 0.0)",
            "Player", "#failed",
            "Player", "Player", "Player",
            "#failed", "#failed",   # not recording
            "Player", "0", "#failed", "#failed", "Player",
        ])
        self.assertEqual(err, "")
        # No device: a sink that cannot be opened, an ALSA without a configuration, a source
        # that is no WAV file. The start succeeds (it opens nothing), the first sound fails. (A
        # value that names no endpoint at all is refused when the VM starts.)
        bad = os.path.join(self.dir, "no-such-folder", "out.wav")
        junk = os.path.join(self.dir, "junk.wav")
        with open(junk, "wb") as f:
            f.write(b"RIFF....WAVEjunk")
        for env in ({"TOLVAN_SOUND_OUTPUT": "wav:" + bad},
                    {"TOLVAN_SOUND_OUTPUT": "alsa", "ALSA_CONFIG_PATH": os.path.join(self.dir, "none.conf")}):
            out, err = self.run_statements([
                "T show: (Player start: 100 rate: 8000 stereo: false). "
                "T show: (Player play: 200 from: %s startingAt: 1). T show: Player availableSpace" % tone_buffer],
                env=env)
            self.assertEqual(out, ["Player", "#failed", "800"], env)
            self.assertNotIn("ALSA", err)
        # Silence first opens nothing; the sound after it finds no device, and the next play says so.
        out, _ = self.run_statements([
            "T show: (Player start: 100 rate: 8000 stereo: false). "
            "T show: (Player play: 200 from: (SoundBuffer new: 200) startingAt: 1). "
            "T show: (Player play: 200 from: %s startingAt: 1). (Delay forMilliseconds: 300) wait. "
            "T show: (Player play: 200 from: %s startingAt: 1)" % (tone_buffer, tone_buffer)],
            env={"TOLVAN_SOUND_OUTPUT": "wav:" + bad})
        self.assertEqual(out, ["Player", "1", "1", "#failed"])
        for env in ({"TOLVAN_SOUND_INPUT": "wav:" + junk}, {"TOLVAN_SOUND_INPUT": "wav:" + bad}):
            out, _ = self.run_statements(["T show: (Player startRecording: 8000 stereo: false semaphore: 0)"], env=env)
            self.assertEqual(out, ["#failed"], env)

    def test_start_up_opens_nothing_and_quitting_stops_the_threads(self):
        path = os.path.join(self.dir, "out.wav")
        start = time.monotonic()
        out, _ = self.run_statements(["T show: 1"], env={"TOLVAN_SOUND_OUTPUT": "wav:" + path})
        self.assertEqual(out, ["1"])
        self.assertFalse(os.path.exists(path), "the warm-up opened the sink")
        # Quitting while a long sound plays and a recording runs: the module's shutdown joins
        # both threads, and the file holds what was played until then.
        out, _ = self.run_statements([
            "| b | b := T samples: %s. Player start: 2000 rate: 8000 stereo: false. "
            "Player startRecording: 8000 stereo: false semaphore: 0. "
            "Player play: b basicSize from: b startingAt: 1. (Delay forMilliseconds: 100) wait. T show: 2"
            % st_array(tone(400, 8000, 2.0))],
            env={"TOLVAN_SOUND_OUTPUT": "wav:" + path, "TOLVAN_SOUND_INPUT": "silence"})
        self.assertEqual(out, ["2"])
        self.assertLess(time.monotonic() - start, 30)
        _, _, _, samples = read_wav(path)
        self.assertGreater(len(samples), 0)
        self.assertLess(len(samples), 8000)

if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:])
