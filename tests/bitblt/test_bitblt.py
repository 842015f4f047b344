"""BitBltPlugin through the module loader and the interpreter proxy, on a hand-built heap
(bitblt_driver), against the Python reference of reference.py."""

import os
import random
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import reference as ref  # noqa: E402

DRIVER = os.environ.get("BITBLT_DRIVER", "bitblt_driver")
M32 = ref.M32
DEPTHS = [1, 2, 4, 8, 16, 32, -1, -2, -4, -8, -16, -32]
RULES = [r for r in range(42) if r not in (16, 17)]


class Session:
    """A batch of driver commands; run() answers one line per command."""

    def __init__(self):
        self.lines = []
        self.objects = 0

    def add(self, line):
        self.lines.append(line)
        return len(self.lines) - 1

    def let(self, expr):
        self.add("let " + expr)
        self.objects += 1
        return "@%d" % (self.objects - 1)

    def run(self):
        out = subprocess.run([DRIVER], input="\n".join(self.lines) + "\n", capture_output=True, text=True,
                             timeout=300)
        if out.returncode != 0:
            raise AssertionError("driver failed: %s" % out.stderr)
        answers = out.stdout.split("\n")
        assert len(answers) >= len(self.lines), (len(answers), len(self.lines))
        return answers


def words_expr(words):
    return "W %d %s" % (len(words), " ".join("%x" % w for w in words))


def form_expr(form, bits=None):
    return "P 4 %s i%d i%d i%d" % (bits or words_expr(form.words), form.width, form.height, form.depth)


def number(v):
    return "nil" if v is None else ("f%r" % v if isinstance(v, float) else "i%d" % v)


def bitblt_expr(dest, source="nil", halftone="nil", rule=3, dx=None, dy=None, w=None, h=None, sx=None, sy=None,
                cx=None, cy=None, cw=None, ch=None, cmap="nil", extra=None):
    slots = [dest, source, halftone, "i%d" % rule] + [number(v) for v in (dx, dy, w, h, sx, sy, cx, cy, cw, ch)]
    slots.append(cmap)
    slots += extra or []
    return "P %d %s" % (len(slots), " ".join(slots))


def random_form(rng, width, height, depth):
    f = ref.Form(width, height, depth)
    f.words = [rng.getrandbits(32) for _ in f.words]
    if abs(depth) == 16:  # bit 15 of each pixel is unused; keep it clear like real pixels
        f.words = [w & 0x7FFF7FFF for w in f.words]
    return f


def parse_ok(answer):
    parts = answer.split()
    assert parts[0] == "ok", answer
    return parts[1], tuple(int(v) for v in parts[-4:])


def edge_words():
    return [0, M32] + [1 << k for k in (0, 1, 7, 8, 15, 16, 23, 24, 31)] + [0x80FF8000, 0x7FFF7FFF, 0xFF000000]


# Worked examples of the rules, which check the reference as much as the module:
# (rule, depth, source, destination, expected, extra arguments).
EXAMPLES = [
    (20, 32, 0x80FF8000, 0x80018080, 0xFFFFFF80, ""),
    (21, 8, 0x01020304, 0x04030201, 0x03010103, ""),
    (24, 32, 0x80FF0000, 0xFF0000FF, 0xFF80007F, ""),
    (25, 8, 0x0000FF00, 0x11223344, 0x1122FF44, ""),
    (25, 32, 0, 0x11223344, 0x11223344, ""),
    (34, 32, 0x80402010, 0xFFFFFFFF, 0xFEBE9E8E, ""),
    (34, 32, 0x00000000, 0x80808080, 0x80808080, ""),   # a transparent source leaves d exactly
    (34, 16, 0x00000000, 0x12345678, 0x12345678, ""),
    (37, 32, 0xFFFFFFFF, 0x12345678, 0x12345678, ""),
    (37, 32, 0, 0x12345678, 0, ""),
    (37, 1, 0xF0F0F0F0, 0xFF00FF00, 0xF000F000, ""),
    (38, 8, 0, 0x11223344, 0x44332211, ""),
    (38, 32, 0, 0x11223344, 0x11223344, ""),
    (40, 32, 0x80000000, 0x00123456, 0x80123456, ""),
    (40, 32, 0x80000000, 0, 0, ""),
    (41, 32, 0xFF000000, 0x11223344, 0x11223344, " i16777215"),  # alpha alone covers nothing
    (30, 4, 0x12345678, 0x9ABCDEF0, 0x9ABCDEF0, " i128"),
]


class RulesOnOneWord(unittest.TestCase):
    """Every rule at every depth and pixel order on one word, over seeded random word pairs
    and edge words, each with a random part of the word inside the rectangle."""

    PAIRS = 2000

    def test_every_rule_at_every_depth(self):
        rng = random.Random(26)
        session = Session()
        gamma = [rng.randrange(256) for _ in range(256)]
        ungamma = [rng.randrange(256) for _ in range(256)]
        g = session.let("B 256 " + " ".join(map(str, gamma)))
        u = session.let("B 256 " + " ".join(map(str, ungamma)))
        expected = []
        for depth in DEPTHS:
            d = abs(depth)
            ppw = 32 // d
            session.add("pairs %d" % depth)
            session.objects += 1
            for rule_no in RULES:
                edges = edge_words()
                pairs = [(a, b) for a in edges for b in edges[::3]]
                pairs += [(rng.getrandbits(32), rng.getrandbits(32)) for _ in range(self.PAIRS)]
                for s, dw in pairs:
                    if d == 16:
                        s, dw = s & 0x7FFF7FFF, dw & 0x7FFF7FFF
                    x = rng.randrange(ppw)
                    w = rng.randint(1, ppw - x) if rng.random() < 0.5 else ppw - x
                    if rng.random() < 0.3:
                        x, w = 0, ppw
                    st = ref.RuleState(d)
                    args = ""
                    if rule_no in (30, 31):
                        st.source_alpha = rng.randrange(256)
                        args = " i%d" % st.source_alpha
                    elif rule_no == 41:
                        st.color = rng.getrandbits(24)
                        choice = rng.randrange(3)
                        args = " i%d" % st.color
                        if choice >= 1:
                            st.alpha = rng.randrange(256)
                            args += " i%d" % st.alpha
                        if choice == 2:
                            st.gamma, st.ungamma = gamma, ungamma
                            args += " %s %s" % (g, u)
                    mask = 0
                    for k in range(x, x + w):
                        sh = 32 - d - k * d if depth > 0 else k * d
                        mask |= ref.pmask(d) << sh
                    st.dest_mask = mask & M32
                    out = ref.rule(rule_no, s, dw, st)
                    result = (out & mask) | (dw & ~mask & M32)
                    count = str(st.bit_count) if rule_no in (22, 32) else "self"
                    line = session.add("pair %d %x %x %d %d%s" % (rule_no, s, dw, x, w, args))
                    expected.append((line, "depth %d rule %d s %08x d %08x x %d w %d%s" % (depth, rule_no, s, dw, x, w, args),
                                     "%x %s" % (result, count)))
        answers = session.run()
        bad = [(what, want, answers[line]) for line, what, want in expected if want != answers[line]]
        self.assertEqual(bad[:10], [], "%d of %d pairs differ" % (len(bad), len(expected)))

    def test_worked_examples(self):
        session = Session()
        lines = []
        for rule_no, depth, s, d, want, args in EXAMPLES:
            session.add("pairs %d" % depth)
            session.objects += 1
            lines.append(session.add("pair %d %x %x 0 %d%s" % (rule_no, s, d, 32 // depth, args)))
            st = ref.RuleState(depth)
            if args:
                st.source_alpha = st.color = int(args.split()[0][1:])
            self.assertEqual(ref.rule(rule_no, s, d, st), want, "reference, rule %d" % rule_no)
        answers = session.run()
        for (rule_no, depth, s, d, want, args), line in zip(EXAMPLES, lines):
            self.assertEqual(answers[line], "%x self" % want, "rule %d at depth %d" % (rule_no, depth))

    def test_tallies_count_destination_pixels_into_the_colour_map(self):
        rng = random.Random(33)
        session = Session()
        expected = []
        for depth in DEPTHS:
            d = abs(depth)
            ppw = 32 // d
            pairs = session.add("pairs %d" % depth)
            session.objects += 1
            blt = "@%d" % (session.objects - 1)
            size = 4096 if d >= 16 else 1 << d
            for rule_no in (23, 33):
                for _ in range(60):
                    s, dw = rng.getrandbits(32), rng.getrandbits(32)
                    x = rng.randrange(ppw)
                    w = rng.randint(1, ppw - x)
                    table = session.let("W %d %s" % (size, " ".join(["0"] * size)))
                    session.add("slot %s 14 %s" % (blt, table))
                    cm = ref.ColorMap(d, d, table=[0] * size)
                    mask = 0
                    for k in range(x, x + w):
                        mask |= ref.pmask(d) << (32 - d - k * d if depth > 0 else k * d)
                    mask &= M32
                    st = ref.RuleState(d, dest_mask=mask, cmap=cm)
                    ref.rule(rule_no, 0, dw if mask == M32 else dw & mask, st)
                    session.add("pair %d %x %x %d %d" % (rule_no, s, dw, x, w))
                    expected.append((len(session.lines), "depth %d rule %d d %08x x %d w %d" % (depth, rule_no, dw, x, w),
                                     " ".join("%x" % c for c in cm.table), "%x self" % dw))
                    session.add("get %s" % table)
        answers = session.run()
        for line, what, counts, word in expected:
            self.assertEqual(answers[line - 1], word, what)
            self.assertEqual(answers[line], counts, what)


if __name__ == "__main__":
    unittest.main()
