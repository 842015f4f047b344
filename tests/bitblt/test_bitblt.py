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
    # Indexed pixels have their palette colours: white (2) covers fully, black (1) hardly at all,
    # 0 not at all; the blend goes back to the nearest opaque entry.
    (41, 8, 0x00000002, 0x01010101, 0x01010104, " i16711680"),   # red over black: entry 4
    (41, 8, 0x00020002, 0x02030303, 0x02060306, " i255 i255"),   # blue over grey: entry 6
    (41, 4, 0x00000022, 0x00000031, 0x00000066, " i255"),
    (41, 2, 0x0000000A, 0x00000001, 0x0000000A, " i16777215"),  # white over black and transparent
    (41, 1, 0x00000001, 0x00000000, 0x00000001, " i16777215"),  # a covered transparent pixel is opaque
    (41, 8, 0x00000001, 0x00000003, 0x00000003, " i16711680"),   # black covers too little to change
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


def cmap_expr(described):
    """The driver expression of a colour map described as: ('old', table) or ('new', shifts, masks, table)."""
    if described is None:
        return "nil"
    if described[0] == "old":
        return words_expr(described[1])
    _, shifts, masks, table = described
    part = lambda v: "nil" if v is None else words_expr([x & M32 for x in v])
    return "P 3 %s %s %s" % (part(shifts), part(masks), part(table))


def cmap_ref(described, source, dest):
    if described is None:
        return None
    if described[0] == "old":
        return ref.ColorMap(source.d, dest.d, table=described[1])
    _, shifts, masks, table = described
    return ref.ColorMap(source.d, dest.d, table=table, shifts=shifts, masks=masks, new_style=True)


class Transfer:
    """One primitiveCopyBits on fresh objects and its reference result."""

    def __init__(self, rule, dest, source=None, halftone=None, cmap=None, args="", **rect):
        self.rule, self.dest, self.source, self.halftone, self.cmap = rule, dest, source, halftone, cmap
        self.args, self.rect = args, rect

    def add(self, session):
        bits = session.let(words_expr(self.dest.words))
        dest_form = session.let(form_expr(self.dest, bits))
        if self.source == "same":
            source_form = dest_form
        elif self.source is None:
            source_form = "nil"
        else:
            source_form = session.let(form_expr(self.source))
        halftone = "nil"
        if self.halftone is not None:
            halftone = words_expr(self.halftone)
        names = ("dx", "dy", "w", "h", "sx", "sy", "cx", "cy", "cw", "ch")
        blt = session.let(bitblt_expr(dest_form, source_form, halftone, self.rule, cmap=cmap_expr(self.cmap),
                                      **{n: self.rect.get(n) for n in names}))
        self.call = session.add("call primitiveCopyBits %s%s" % (blt, self.args))
        self.get = session.add("get %s" % bits)

    def expected(self):
        dest = self.dest.copy()
        source = dest if self.source == "same" else self.source
        st = ref.RuleState(dest.d)
        parts = self.args.split()
        if self.rule in (30, 31) and parts:
            st.source_alpha = int(parts[0][1:])
        if self.rule == 41 and parts:
            st.color = int(parts[0][1:])
            if len(parts) > 1:
                st.alpha = int(parts[1][1:])
        cm = cmap_ref(self.cmap, source, dest) if source is not None else None
        affected, count = ref.transfer(self.rule, dest, source, self.halftone, cm, state=st,
                                       **{k: v for k, v in self.rect.items()})
        return dest, affected, count

    def check(self, test, answers, what=""):
        dest, affected, count = self.expected()
        status, got_affected = parse_ok(answers[self.call])
        what = "%s rule %d %r" % (what, self.rule, self.rect)
        got = [int(v, 16) for v in answers[self.get].split()]
        diff = [i for i, (g, e) in enumerate(zip(got, dest.words)) if g != e]
        if diff:
            i = diff[0]
            test.fail("%s: %d words differ, first word %d: %08x, expected %08x, was %08x (depths %s)" % (
                what, len(diff), i, got[i], dest.words[i], self.dest.words[i],
                (self.source if self.source in (None, "same") else self.source.depth, self.dest.depth)))
        test.assertEqual(got_affected, affected, what)
        if self.rule in (22, 32):
            test.assertEqual(status, str(count), what)


# Rectangles (dx, dy, w, h, sx, sy, cx, cy, cw, ch) over a 37 x 11 destination and a 29 x 13
# source: inside, clipped at every edge of the clipping rectangle, the destination and the
# source, and empty.
RECTS = [
    dict(dx=3, dy=2, w=20, h=5, sx=1, sy=3),
    dict(dx=-4, dy=1, w=15, h=6, sx=2, sy=0),
    dict(dx=30, dy=-3, w=15, h=9, sx=0, sy=1),
    dict(dx=5, dy=8, w=10, h=10, sx=4, sy=2),
    dict(dx=0, dy=0, w=40, h=20, sx=-3, sy=-2),
    dict(dx=2, dy=1, w=30, h=9, sx=20, sy=9),
    dict(dx=1, dy=1, w=33, h=9, sx=0, sy=0, cx=4, cy=2, cw=13, ch=5),
    dict(dx=6, dy=3, w=9, h=4, sx=7, sy=1, cx=-5, cy=-5, cw=100, ch=100),
    dict(dx=13, dy=0, w=1, h=11, sx=28, sy=12),
    dict(dx=3, dy=2, w=-5, h=5),
    dict(dx=3, dy=2, w=5, h=5, cx=20, cy=0, cw=3, ch=11),
    dict(dx=3, dy=2, w=5, h=5, sx=29, sy=0),
]

# Source and destination depths, with and without colour maps.
def depth_cases(rng):
    table8 = [rng.getrandbits(32) for _ in range(256)]
    table4 = [rng.getrandbits(4) for _ in range(16)]
    table4096 = [rng.getrandbits(8) for _ in range(4096)]
    return [
        (8, 8, None), (1, 1, None), (4, -4, None), (-8, 8, None), (2, 2, None), (16, 16, None), (32, 32, None),
        (1, 8, None), (8, 32, ("old", table8)), (4, 4, ("old", table4)), (32, 16, None), (16, 32, None),
        (32, 8, None), (16, -16, None), (32, 8, ("old", table4096)), (-2, 16, ("old", [rng.getrandbits(15) for _ in range(4)])),
        (32, 32, ("new", [-8, 8, 0, 0], [0xFF00, 0xFF, 0xFF0000, 0xFF000000], None)),
        (32, 32, ("new", [0, 0, 0, 0], [0xFF0000, 0xFF00, 0xFF, 0xFF000000], None)),
        (16, 8, ("new", None, None, [rng.getrandbits(8) for _ in range(32768)])),
    ]


class Transfers(unittest.TestCase):
    """Whole transfers against the pixel model of the reference."""

    def run_all(self, transfers):
        session = Session()
        for t in transfers:
            t.add(session)
        answers = session.run()
        for t in transfers:
            t.check(self, answers)

    def test_rectangles_depths_and_colour_maps(self):
        rng = random.Random(101)
        transfers = []
        for sd, dd, cm in depth_cases(rng):
            for rect in RECTS:
                for rule_no in (3, 7, 25, rng.choice(ref.PIXEL_RULES)):
                    dest = random_form(rng, 37, 11, dd)
                    source = random_form(rng, 29, 13, sd)
                    transfers.append(Transfer(rule_no, dest, source, cmap=cm, **rect))
        self.run_all(transfers)

    def test_every_pixel_rule_with_halftones(self):
        rng = random.Random(102)
        transfers = []
        for depth in (1, -2, 4, 8, -16, 32):
            rules = ref.PIXEL_RULES + (ref.PIXEL_RULES_32 if abs(depth) == 32 else [30, 31])
            for rule_no in rules:
                args = {30: " i77", 31: " i200", 41: " i%d i180" % rng.getrandbits(24)}.get(rule_no, "")
                for halftone in (None, [rng.getrandbits(32) for _ in range(3)]):
                    rect = rng.choice(RECTS[:9])
                    transfers.append(Transfer(rule_no, random_form(rng, 37, 11, depth), random_form(rng, 29, 13, depth),
                                              halftone, args=args, **rect))
                    transfers.append(Transfer(rule_no, random_form(rng, 37, 11, depth), None, halftone, args=args, **rect))
        self.run_all(transfers)

    def test_a_form_onto_itself_in_every_direction(self):
        rng = random.Random(103)
        transfers = []
        moves = [(1, 0), (-1, 0), (0, 1), (0, -1), (5, 3), (-7, -2), (9, -1), (-3, 4), (33, 0)]
        for depth, cm in ((1, None), (8, None), (-4, None), (16, None), (32, None), (8, ("old", list(range(255, -1, -1))))):
            for mx, my in moves:
                for rule_no in (3, 6):
                    dest = random_form(rng, 37, 11, depth)
                    rect = dict(sx=4, sy=3, dx=4 + mx, dy=3 + my, w=25, h=6)
                    transfers.append(Transfer(rule_no, dest, "same", cmap=cm, **rect))
        self.run_all(transfers)

    def test_alpha_fast_paths_and_their_general_twins(self):
        rng = random.Random(104)
        transfers = []
        for dd, cm in ((32, None), (16, None), (-16, None), (8, ("old", [rng.getrandbits(8) for _ in range(4096)])),
                       (-8, ("old", [rng.getrandbits(32) for _ in range(4096)])), (8, None), (4, None)):
            # Rule 34 off the fast paths blends whole words, which only the one-word test models.
            for rule_no in (34, 41) if cm is not None or abs(dd) >= 16 else (41,):
                for rect in RECTS[:9]:
                    source = random_form(rng, 29, 13, 32)
                    # Runs of transparent, opaque and mid pixels.
                    source.words = [rng.choice([0, w | 0xFF000000, w, w & 0x00FFFFFF]) for w in source.words]
                    args = " i%d" % rng.getrandbits(24) if rule_no == 41 else ""
                    if rule_no == 41 and rng.random() < 0.5:
                        args += " i%d" % rng.randrange(256)
                    transfers.append(Transfer(rule_no, random_form(rng, 37, 11, dd), source, cmap=cm, args=args, **rect))
        self.run_all(transfers)

    def test_rule_41_at_the_indexed_depths(self):
        # The general loops: indexed sources of the destination's depth, and 16- and 32-bit sources
        # whose colour map translates the blends too (no fast path below 8 bits, nor at 8 from 16).
        rng = random.Random(108)
        transfers = []
        for sd, dd, cm in ((8, 8, None), (-8, 8, None), (4, 4, None), (2, -2, None), (1, 1, None),
                           (16, 8, ("old", [rng.getrandbits(8) for _ in range(4096)])),
                           (32, 4, ("old", [rng.getrandbits(4) for _ in range(4096)])),
                           (16, 2, ("old", [rng.getrandbits(2) for _ in range(4096)])), (32, 1, None)):
            for rect in RECTS[:6]:
                source = random_form(rng, 29, 13, sd)
                source.words = [rng.choice([0, w, w]) for w in source.words]
                args = " i%d" % rng.getrandbits(24)
                if rng.random() < 0.5:
                    args += " i%d" % rng.randrange(256)
                transfers.append(Transfer(41, random_form(rng, 37, 11, dd), source, cmap=cm, args=args, **rect))
        self.run_all(transfers)

    def test_float_coordinates_are_truncated_toward_zero(self):
        rng = random.Random(107)
        transfers = []
        for rect, truncated in ((dict(dx=10.9, dy=1.5, w=12.99, h=4.2, sx=-10.9, sy=2.7),
                                 dict(dx=10, dy=1, w=12, h=4, sx=-10, sy=2)),
                                (dict(dx=-3.7, dy=0.0, w=20.5, h=30.0, cx=2.9, cy=-1.9, cw=20.1, ch=8.8),
                                 dict(dx=-3, dy=0, w=20, h=30, cx=2, cy=-1, cw=20, ch=8))):
            dest, src = random_form(rng, 37, 11, 8), random_form(rng, 29, 13, 8)
            t = Transfer(3, dest, src, **rect)
            t.expected = lambda t=t, truncated=truncated: Transfer(3, t.dest, t.source, **truncated).expected()
            transfers.append(t)
        self.run_all(transfers)

    def test_exports_for_other_modules_run_spans_of_the_loaded_transfer(self):
        rng = random.Random(106)
        dest, src = random_form(rng, 37, 11, 8), random_form(rng, 29, 13, 8)
        session = Session()
        bits = session.let(words_expr(dest.words))
        blt = session.let(bitblt_expr(session.let(form_expr(dest, bits)), session.let(form_expr(src)), rule=6,
                                      dy=2, h=1, sy=4))
        load = session.add("export loadBitBltFrom %s" % blt)
        spans = [session.add("export copyBitsFromtoat 3 10 2"), session.add("export copyBitsFromtoat 10 10 5"),
                 session.add("export copyBitsFromtoat 20 31 6")]
        whole = session.add("export copyBits")
        get = session.add("get %s" % bits)
        answers = session.run()
        expected = dest.copy()
        ref.transfer(6, expected, src, dx=3, dy=2, w=7, h=1, sx=3, sy=4)
        ref.transfer(6, expected, src, dx=20, dy=6, w=11, h=1, sx=20, sy=4)
        ref.transfer(6, expected, src, dx=20, dy=6, w=11, h=1, sx=20, sy=4)
        self.assertEqual(answers[load].split()[:2], ["1", "0"])
        self.assertEqual([answers[i].split()[1:] for i in spans],
                         [["0", "3", "2", "10", "3"], ["0", "0", "0", "0", "0"], ["0", "20", "6", "29", "7"]])
        self.assertEqual(answers[whole].split()[1:], ["0", "20", "6", "29", "7"])
        self.assertEqual(answers[get], " ".join("%x" % w for w in expected.words))

    def test_difference_counts_answer_positive_integers(self):
        rng = random.Random(105)
        transfers = []
        for depth in (1, 8, 16, 32):
            for rule_no in (32,):
                transfers.append(Transfer(rule_no, random_form(rng, 37, 11, depth), random_form(rng, 29, 13, depth),
                                          **RECTS[0]))
        # A count beyond 2^30: 32-bit pixels all differing by 255 in each colour.
        big = ref.Form(1200, 1200, 32, [0xFFFFFFFF] * 1440000)
        session = Session()
        for t in transfers:
            t.add(session)
        bits = session.let("W 1440000 " + " ".join(["0"] * 1440000))
        src = session.let(form_expr(big))
        dst = session.let("P 4 %s i1200 i1200 i32" % bits)
        call = session.add("call primitiveCopyBits %s" % session.let(bitblt_expr(dst, src, rule=32)))
        answers = session.run()
        for t in transfers:
            t.check(self, answers)
        self.assertEqual(answers[call].split()[1], "L%d" % (1440000 * 765))


class Properties(unittest.TestCase):
    def test_rules_0_to_15_are_the_boolean_functions_of_their_number(self):
        # Each bit of the answer is bit (3 - 2s - d) of the rule number; rule 15 answers d.
        session = Session()
        session.add("pairs 1")
        lines = [session.add("pair %d cccccccc aaaaaaaa 0 32" % n) for n in range(16)]
        answers = session.run()
        for n, line in enumerate(lines):
            want = 0
            for bit in range(32):
                sb, db = (0xCCCCCCCC >> bit) & 1, (0xAAAAAAAA >> bit) & 1
                want |= (((n >> (3 - 2 * sb - db)) & 1) if n != 15 else db) << bit
            self.assertEqual(answers[line], "%x self" % want, "rule %d" % n)

    def test_rules_6_and_10_undo_themselves_and_halves_make_the_whole(self):
        rng = random.Random(7)
        session = Session()
        checks = []
        for depth in (1, 4, -8, 16, 32):
            for rule_no in (6, 10):
                dest = random_form(rng, 37, 11, depth)
                bits = session.let(words_expr(dest.words))
                blt = session.let(bitblt_expr(session.let(form_expr(dest, bits)), session.let(form_expr(
                    random_form(rng, 29, 13, depth))), rule=rule_no, dx=3, dy=1, w=23, h=8, sx=2, sy=4))
                session.add("call primitiveCopyBits %s" % blt)
                session.add("call primitiveCopyBits %s" % blt)
                checks.append((session.add("get %s" % bits), " ".join("%x" % w for w in dest.words), (depth, rule_no)))
            for rule_no in (3, 7, 20, 25):
                dest = random_form(rng, 37, 11, depth)
                source = session.let(form_expr(random_form(rng, 29, 13, depth)))
                whole, halves = session.let(words_expr(dest.words)), session.let(words_expr(dest.words))
                session.add("call primitiveCopyBits %s" % session.let(bitblt_expr(
                    session.let(form_expr(dest, whole)), source, rule=rule_no, dx=2, dy=1, w=30, h=9, sx=-1, sy=3)))
                halves_form = session.let(form_expr(dest, halves))
                for dx, w, sx in ((2, 13, -1), (15, 17, 12)):
                    session.add("call primitiveCopyBits %s" % session.let(bitblt_expr(
                        halves_form, source, rule=rule_no, dx=dx, dy=1, w=w, h=9, sx=sx, sy=3)))
                checks.append((session.add("get %s" % whole), session.add("get %s" % halves), (depth, rule_no)))
        answers = session.run()
        for line, want, what in checks:
            self.assertEqual(answers[line], answers[want] if isinstance(want, int) else want, what)

    def test_16_to_32_to_16_bits_keeps_every_15_bit_colour(self):
        colours = ref.Form(256, 128, 16)
        for c in range(32768):
            colours.put(c % 256, c // 256, c)
        session = Session()
        bits16 = session.let(words_expr(colours.words))
        form16 = session.let(form_expr(colours, bits16))
        form32 = session.let("P 4 W %d %s i256 i128 i32" % (256 * 128, " ".join(["0"] * 32768)))
        session.add("call primitiveCopyBits %s" % session.let(bitblt_expr(form32, form16)))
        back = session.let("W 16384 " + " ".join(["0"] * 16384))
        session.add("call primitiveCopyBits %s" % session.let(bitblt_expr(
            session.let("P 4 %s i256 i128 i16" % back), form32)))
        line = session.add("get %s" % back)
        answers = session.run()
        self.assertEqual(answers[line], " ".join("%x" % w for w in colours.words))


class Faults(unittest.TestCase):
    """Bad BitBlts, Forms and arguments fail the primitive and write nothing outside the
    destination Form's bits (words just before and after them are checked)."""

    SENTINEL = "W 4 deadbeef deadbeef deadbeef deadbeef"

    def guarded_form(self, session, form, bits=None):
        before = session.let(self.SENTINEL)
        bits = session.let(bits or words_expr(form.words))
        after = session.let(self.SENTINEL)
        return bits, before, after

    def check_untouched(self, answers, lines, what):
        for line in lines:
            self.assertEqual(answers[line], "deadbeef deadbeef deadbeef deadbeef", what)

    def test_bad_objects_fail_before_drawing(self):
        rng = random.Random(11)
        dest = random_form(rng, 37, 11, 8)
        src = random_form(rng, 29, 13, 8)
        w = words_expr
        cases = {
            # what: (dest form expression with {bits}, source expression, halftone, rule, extra slots, arguments)
            "rule 16": ("P 4 {bits} i37 i11 i8", form_expr(src), "nil", 16, None, ""),
            "rule 42": ("P 4 {bits} i37 i11 i8", form_expr(src), "nil", 42, None, ""),
            "rule -1": ("P 4 {bits} i37 i11 i8", form_expr(src), "nil", -1, None, ""),
            "depth 0": ("P 4 {bits} i37 i11 i0", form_expr(src), "nil", 3, None, ""),
            "depth 3": ("P 4 {bits} i37 i11 i3", form_expr(src), "nil", 3, None, ""),
            "depth 64": ("P 4 {bits} i37 i11 i64", form_expr(src), "nil", 3, None, ""),
            "source depth 5": ("P 4 {bits} i37 i11 i8", "P 4 %s i29 i13 i5" % w(src.words), "nil", 3, None, ""),
            "3-slot form": ("P 3 {bits} i37 i11", form_expr(src), "nil", 3, None, ""),
            "bits a word short": ("P 4 %s i37 i11 i8" % w(dest.words[:-1]), form_expr(src), "nil", 3, None, ""),
            "source bits short": ("P 4 {bits} i37 i11 i8", "P 4 %s i29 i13 i8" % w(src.words[:-1]), "nil", 3, None, ""),
            "wrapping pitch times height": ("P 4 W 0 i268435456 i4 i32", form_expr(src), "nil", 3, None, ""),
            "negative width": ("P 4 {bits} i-37 i11 i8", form_expr(src), "nil", 3, None, ""),
            "halftone height 0": ("P 4 {bits} i37 i11 i8", form_expr(src), "P 4 W 1 ffffffff i1 i0 i1", 3, None, ""),
            "halftone height -2": ("P 4 {bits} i37 i11 i8", form_expr(src), "P 4 W 1 ffffffff i1 i-2 i1", 3, None, ""),
            "halftone taller than its bits": ("P 4 {bits} i37 i11 i8", form_expr(src), "P 4 W 2 ff ff i1 i5 i1", 3, None, ""),
            "empty halftone": ("P 4 {bits} i37 i11 i8", form_expr(src), "W 0", 3, None, ""),
            "colour map of 100": ("P 4 {bits} i37 i11 i8", form_expr(src), "nil", 3, w([0] * 100), ""),
            "rule 30 without alpha": ("P 4 {bits} i37 i11 i8", form_expr(src), "nil", 30, None, ""),
            "rule 30 alpha 256": ("P 4 {bits} i37 i11 i16", form_expr(src), "nil", 30, None, " i256"),
            "rule 41 without colour": ("P 4 {bits} i37 i11 i32", form_expr(src), "nil", 41, None, ""),
            "rule 41 short gamma": ("P 4 {bits} i37 i11 i32", form_expr(src), "nil", 41, None,
                                    " i255 i128 B 100 %s nil" % " ".join(["1"] * 100)),
            "rule 41 integer gamma": ("P 4 {bits} i37 i11 i32", form_expr(src), "nil", 41, None, " i255 i128 nil i3"),
            "coordinate 2^31": ("P 4 {bits} i37 i11 i8", form_expr(src), "nil", 3, None, "", ),
        }
        session = Session()
        lines = {}
        for what, (dexpr, sexpr, halftone, rule_no, cmap, args) in cases.items():
            bits, before, after = self.guarded_form(session, dest)
            slots = [dexpr.format(bits=bits), sexpr, halftone, "i%d" % rule_no, "nil", "nil", "nil", "nil", "nil",
                     "nil", "nil", "nil", "nil", "nil", cmap or "nil"]
            if what == "coordinate 2^31":
                slots[4] = "f2147483648.0"
            blt = session.let("P 15 " + " ".join(slots))
            lines[what] = (session.add("call primitiveCopyBits %s%s" % (blt, args)), session.add("get %s" % bits),
                           session.add("get %s" % before), session.add("get %s" % after))
        # A BitBlt of 14 slots.
        bits, before, after = self.guarded_form(session, dest)
        blt = session.let("P 14 P 4 %s i37 i11 i8 %s nil i3 %s" % (bits, form_expr(src), " ".join(["nil"] * 10)))
        lines["14-slot BitBlt"] = (session.add("call primitiveCopyBits %s" % blt), session.add("get %s" % bits),
                                   session.add("get %s" % before), session.add("get %s" % after))
        answers = session.run()
        original = " ".join("%x" % x for x in dest.words)
        for what, (call, get, before, after) in lines.items():
            self.assertEqual(answers[call], "fail 1", what)
            if not what.startswith("bits a word short") and not what.startswith("wrapping"):
                self.assertEqual(answers[get], original, what)
            self.check_untouched(answers, (before, after), what)

    def test_huge_rectangles_are_clipped_in_64_bits(self):
        rng = random.Random(12)
        session = Session()
        checks = []
        for rect in (dict(dx=10, w=2147483647.0), dict(dx=-2147483648.0, w=2147483647.0, sx=5),
                     dict(dx=3, w=20, cx=10, cw=2147483647.0), dict(dx=3, w=20, cx=-2147483648.0, cw=2147483647.0),
                     dict(dx=2147483000.0, w=2147483000.0), dict(dx=1, w=1073741823, sx=-1073741824)):
            dest, src = random_form(rng, 37, 11, 8), random_form(rng, 29, 13, 8)
            bits, before, after = self.guarded_form(session, dest)
            blt = session.let(bitblt_expr(session.let(form_expr(dest, bits)), session.let(form_expr(src)), rule=3,
                                          dy=1, h=5, sy=2, **rect))
            expected = dest.copy()
            r = {k: int(v) for k, v in rect.items()}
            affected, _ = ref.transfer(3, expected, src, dy=1, h=5, sy=2, **r)
            checks.append((session.add("call primitiveCopyBits %s" % blt), session.add("get %s" % bits),
                           session.add("get %s" % before), session.add("get %s" % after), expected, affected, rect))
        answers = session.run()
        for call, get, before, after, expected, affected, rect in checks:
            self.assertEqual(parse_ok(answers[call])[1], affected, rect)
            self.assertEqual(answers[get], " ".join("%x" % x for x in expected.words), rect)
            self.check_untouched(answers, (before, after), rect)

    def test_extra_arguments_are_not_taken_from_other_primitives(self):
        rng = random.Random(13)
        dest, brush = random_form(rng, 37, 11, 32), random_form(rng, 3, 3, 32)
        session = Session()
        lines = []
        for rule_no in (30, 31, 41):
            bits = session.let(words_expr(dest.words))
            blt = session.let(bitblt_expr(session.let(form_expr(dest, bits)), session.let(form_expr(brush)),
                                          rule=rule_no, dx=5, dy=5, w=3, h=3))
            lines.append((session.add("call primitiveDrawLoop %s i5 i1" % blt), session.add("get %s" % bits)))
            session.add("export loadBitBltFrom %s" % blt)
            lines.append((session.add("export copyBits"), None))
        answers = session.run()
        for call, get in lines:
            if get is None:
                self.assertEqual(answers[call].split()[:2], ["0", "1"])
            else:
                self.assertEqual(answers[call], "fail 1")
                self.assertEqual(answers[get], " ".join("%x" % x for x in dest.words))

    def test_rule_41_on_the_general_path_agrees_with_the_fast_path(self):
        # The same Form on both sides never takes a fast path.
        form = ref.Form(4, 1, 32, [0xFF000000, 0x11223344, 0, 0xFF000000])
        session = Session()
        bits = session.let(words_expr(form.words))
        f = session.let(form_expr(form, bits))
        call = session.add("call primitiveCopyBits %s i255" % session.let(
            bitblt_expr(f, f, rule=41, dx=1, w=1, sx=0)))
        get = session.add("get %s" % bits)
        answers = session.run()
        self.assertEqual(answers[call].split()[0], "ok")
        self.assertEqual(answers[get], "ff000000 11223344 0 ff000000")
        # A transparent premultiplied source leaves the destination exactly.
        session = Session()
        bits = session.let(words_expr([0, 0x80808080]))
        f = session.let("P 4 %s i2 i1 i32" % bits)
        session.add("call primitiveCopyBits %s" % session.let(bitblt_expr(f, f, rule=34, dx=1, w=1, sx=0)))
        get = session.add("get %s" % bits)
        self.assertEqual(session.run()[get], "0 80808080")


class Surfaces(unittest.TestCase):
    def test_registry_ids_growth_versions_and_shutdown(self):
        session = Session()
        name = session.add("name")
        first = [session.add("register 1 0") for _ in range(11)]
        refused = session.add("register 2 1")
        accepted = [session.add("register 2 0"), session.add("register 1 7")]
        unregistered = session.add("unregister 3")
        again = session.add("unregister 3")
        reused = session.add("register 1 0")
        finds = [session.add("find 4 same"), session.add("find 4 other"), session.add("find 4 null"),
                 session.add("find 99 null")]
        locks = [session.add("lock -1"), session.add("lock 30"), session.add("lock 29")]
        shutdown = session.add("shutdown 0")
        answers = session.run()
        self.assertEqual(answers[name], "SurfacePlugin Nov 27 2012 (i)")
        self.assertEqual([answers[i] for i in first], ["1 %d" % i for i in range(11)])
        self.assertEqual(answers[refused], "0 -1")
        self.assertEqual([answers[i] for i in accepted], ["1 11", "1 12"])
        self.assertEqual((answers[unregistered], answers[again]), ("1 0", "0 0"))
        self.assertEqual(answers[reused], "1 3")
        self.assertEqual([answers[i] for i in finds], ["1 0", "0 0", "1 0", "0 0"])
        self.assertEqual([answers[i] for i in locks], ["0 1", "0 1", "0 1"])  # 29: a free entry of the 30
        self.assertEqual(answers[shutdown], "0 0")

    def surfaces(self, session, src):
        session.add("surface 37 11 32 1")
        session.add("surface 29 13 32 1 " + " ".join("%x" % w for w in src.words))
        session.objects += 2
        return "@%d" % (session.objects - 2), "@%d" % (session.objects - 1)

    def test_surface_forms_lock_draw_and_unlock_on_every_path(self):
        rng = random.Random(21)
        src = random_form(rng, 29, 13, 32)
        session = Session()
        dest_id, source_id = self.surfaces(session, src)
        dest_form = session.let("P 4 %s i1 i1 i1" % dest_id)  # the surface's own format wins
        blt = session.let(bitblt_expr(dest_form, session.let(form_expr(src)), rule=3, dx=2, dy=3, w=5, h=4, sx=1, sy=1))
        ok = session.add("call primitiveCopyBits %s" % blt)
        log_ok = session.add("surfacelog")
        bad = session.let(bitblt_expr(dest_form, session.let(form_expr(src)), rule=41, dx=2, dy=3, w=5, h=4))
        failed = session.add("call primitiveCopyBits %s" % bad)
        log_failed = session.add("surfacelog")
        both = session.let(bitblt_expr(dest_form, session.let("P 4 %s i0 i0 i0" % source_id), rule=3, w=29, h=11))
        copy = session.add("call primitiveCopyBits %s" % both)
        log_copy = session.add("surfacelog")
        bits = session.add("surfacebits 0")
        session.add("refuselocks 0 1")
        refused_dest = session.add("call primitiveCopyBits %s" % both)
        log_refused_dest = session.add("surfacelog")
        session.add("refuselocks 1 1")
        refused_source = session.add("call primitiveCopyBits %s" % both)
        log_refused_source = session.add("surfacelog")
        answers = session.run()
        self.assertEqual(parse_ok(answers[ok])[1], (2, 3, 7, 7))
        self.assertEqual(answers[log_ok], " lock0(2,3,5,4) unlock0(2,3,5,4)")
        self.assertEqual(answers[failed], "fail 1")
        self.assertEqual(answers[log_failed], " lock0(2,3,5,4) unlock0(0,0,0,0)")
        self.assertEqual(parse_ok(answers[copy])[1], (0, 0, 29, 11))
        self.assertEqual(answers[log_copy], " lock0(0,0,29,11) lock1(0,0,29,11) unlock0(0,0,29,11) unlock1(0,0,0,0)")
        expected = ref.Form(37, 11, 32)
        ref.transfer(3, expected, src, dx=1, dy=3, w=5, h=4, sx=1, sy=1)
        ref.transfer(3, expected, src, w=29, h=11)
        self.assertEqual(answers[bits], " ".join("%x" % w for w in expected.words))
        self.assertEqual(answers[refused_dest], "fail 1")
        self.assertEqual(answers[log_refused_dest], " lock0(0,0,29,11)refused")
        self.assertEqual(answers[refused_source], "fail 1")
        self.assertEqual(answers[log_refused_source], " lock0(0,0,29,11) lock1(0,0,29,11)refused unlock0(0,0,0,0)")

    def test_one_surface_on_both_sides_is_locked_once(self):
        rng = random.Random(22)
        src = random_form(rng, 37, 11, 32)
        session = Session()
        session.add("surface 37 11 32 1 " + " ".join("%x" % w for w in src.words))
        session.objects += 1
        form = session.let("P 4 @0 i0 i0 i0")
        call = session.add("call primitiveCopyBits %s" % session.let(bitblt_expr(form, form, rule=3, dx=3, dy=2, w=20, h=5)))
        log = session.add("surfacelog")
        bits = session.add("surfacebits 0")
        answers = session.run()
        self.assertEqual(parse_ok(answers[call])[1], (3, 2, 23, 7))
        self.assertEqual(answers[log], " lock0(0,0,37,11) unlock0(3,2,20,5)")
        expected = src.copy()
        ref.transfer(3, expected, expected, dx=3, dy=2, w=20, h=5)
        self.assertEqual(answers[bits], " ".join("%x" % w for w in expected.words))

    def test_reads_never_pass_the_end_of_a_source(self):
        # Surface bits end at an inaccessible page: an aligned copy of the last rows (which
        # preloads) and an unaligned one at every depth must not read past them.
        session = Session()
        checks = []
        rng = random.Random(23)
        for depth in (1, 2, 4, 8, 16, 32):
            src = random_form(rng, 64, 3, depth)
            sid = session.add("surface 64 3 %d 1 %s" % (depth, " ".join("%x" % w for w in src.words)))
            session.objects += 1
            ref_id = "@%d" % (session.objects - 1)
            for dx, sx, w in ((0, 0, 64), (1, 0, 63), (0, 1, 63), (5, 3, 61), (63, 63, 1), (0, 63, 1), (7, 60, 4)):
                dest = random_form(rng, 70, 3, depth)
                bits = session.let(words_expr(dest.words))
                blt = session.let(bitblt_expr(session.let(form_expr(dest, bits)), "P 4 %s i0 i0 i0" % ref_id, rule=3,
                                              dx=dx, dy=1, w=w, h=2, sx=sx, sy=1))
                expected = dest.copy()
                ref.transfer(3, expected, src, dx=dx, dy=1, w=w, h=2, sx=sx, sy=1)
                checks.append((session.add("call primitiveCopyBits %s" % blt), session.add("get %s" % bits), expected,
                               (depth, dx, sx, w)))
        answers = session.run()
        for call, get, expected, what in checks:
            self.assertEqual(answers[call].split()[0], "ok", what)
            self.assertEqual(answers[get], " ".join("%x" % x for x in expected.words), what)


def warp_expr(dest, source, corners, rule=3, cmap="nil", slots=27, **rect):
    extra = []
    for x, y in corners:
        extra += [number(x), number(y), "nil"]
    return bitblt_expr(dest, source, rule=rule, cmap=cmap, extra=extra[:slots - 15], **rect)


class WarpLinesStrings(unittest.TestCase):
    def test_warps_against_the_reference(self):
        rng = random.Random(31)
        session = Session()
        checks = []
        F = 16384
        cases = [
            # (source depth, dest depth, corners as fractions of the source, rect, smoothing, table)
            (8, 8, "identity", {}, None),
            (32, 32, "identity", {}, None),
            (4, -4, "identity", dict(dx=-3, dy=2, w=40, h=9, cx=1, cy=3, cw=30, ch=5), None),
            (8, 8, "half", {}, None),
            (32, 32, "double", {}, None),
            (16, 32, "rotate", {}, None),
            (32, 16, "shear", dict(dx=4, dy=1, w=20, h=7), None),
            (1, 8, "outside", {}, None),
            (32, 32, "half", {}, 2),
            (32, 16, "half", {}, 2),
            (8, 32, "half", {}, 3),
            (16, 16, "rotate", {}, 2),
            (32, 32, "huge", {}, None),
        ]
        for sd, dd, shape, rect, smoothing in cases:
            src = random_form(rng, 29, 13, sd)
            dest = random_form(rng, 37, 11, dd)
            w, h = 37, 11
            W, H = 29 * F, 13 * F
            corners = {
                "identity": [(0, 0), (0, H), (W, H), (W, 0)],
                "half": [(0, 0), (0, H // 2), (W // 2, H // 2), (W // 2, 0)],
                "double": [(0, 0), (0, H * 2), (W * 2, H * 2), (W * 2, 0)],
                "rotate": [(W, 0), (0, 0), (0, H), (W, H)],
                "shear": [(3 * F, 0), (0, H), (W - 3 * F, H), (W, 0)],
                "outside": [(-W, -H), (-W, 2 * H), (2 * W, 2 * H), (2 * W, -H)],
                "huge": [(-2147483648.0, 0), (-2147483648.0, 2147483647.0), (2147483647.0, 2147483647.0),
                         (2147483647.0, 0)],
            }[shape]
            table = None
            args = ""
            if smoothing:
                if sd < 16:
                    table = [rng.getrandbits(32) for _ in range(1 << sd)]
                    args = " i%d %s" % (smoothing, words_expr(table))
                else:
                    args = " i%d nil" % smoothing
            bits = session.let(words_expr(dest.words))
            blt = session.let(warp_expr(session.let(form_expr(dest, bits)), session.let(form_expr(src)), corners, **rect))
            expected = dest.copy()
            r = {k: v for k, v in rect.items()}
            affected = ref.warp(3, expected, src, [(int(x), int(y)) for x, y in corners], smoothing=smoothing or 1,
                                source_map=table, **r)
            checks.append((session.add("call primitiveWarpBits %s%s" % (blt, args)), session.add("get %s" % bits),
                           expected, affected, (sd, dd, shape, smoothing)))
        answers = session.run()
        for call, get, expected, affected, what in checks:
            self.assertEqual(parse_ok(answers[call])[1], affected, what)
            self.assertEqual(answers[get], " ".join("%x" % x for x in expected.words), what)

    def test_identity_warp_reproduces_the_source(self):
        rng = random.Random(32)
        src = random_form(rng, 29, 13, 8)
        for i in range(7, len(src.words), 8):
            src.words[i] &= 0xFF000000  # the padding pixels of each row stay 0
        session = Session()
        bits = session.let("W %d %s" % (len(src.words), " ".join(["0"] * len(src.words))))
        blt = session.let(warp_expr(session.let("P 4 %s i29 i13 i8" % bits), session.let(form_expr(src)),
                                    [(0, 0), (0, 13 * 16384), (29 * 16384, 13 * 16384), (29 * 16384, 0)]))
        session.add("call primitiveWarpBits %s" % blt)
        get = session.add("get %s" % bits)
        self.assertEqual(session.run()[get], " ".join("%x" % x for x in src.words))

    def test_rule_25_smoothing_keeps_mostly_transparent_pixels(self):
        src = ref.Form(4, 4, 32, [0, 0, 0, 0x00FF00FF, 0, 0, 0, 0] * 2)
        dest = ref.Form(2, 2, 32, [0x11111111] * 4)
        session = Session()
        bits = session.let(words_expr(dest.words))
        blt = session.let(warp_expr(session.let(form_expr(dest, bits)), session.let(form_expr(src)),
                                    [(0, 0), (0, 4 * 16384), (4 * 16384, 4 * 16384), (4 * 16384, 0)], rule=25))
        session.add("call primitiveWarpBits %s i2 nil" % blt)
        get = session.add("get %s" % bits)
        expected = dest.copy()
        ref.warp(25, expected, src, [(0, 0), (0, 4 * 16384), (4 * 16384, 4 * 16384), (4 * 16384, 0)], smoothing=2)
        self.assertEqual(session.run()[get], " ".join("%x" % x for x in expected.words))
        self.assertEqual(expected.words, [0x11111111] * 4)

    def test_bad_warps_fail(self):
        rng = random.Random(33)
        src8, src32 = random_form(rng, 29, 13, 8), random_form(rng, 29, 13, 32)
        corners = [(0, 0), (0, 5), (5, 5), (5, 0)]
        session = Session()
        cases = {
            "26 slots": (src8, dict(slots=26), ""),
            "bad corner": (src8, dict(), "corner"),
            "smoothing 0": (src32, dict(), " i0 nil"),
            "smoothing -3": (src32, dict(), " i-3 nil"),
            "smoothing nil": (src32, dict(), " nil nil"),
            "nil table for 8 bits": (src8, dict(), " i2 nil"),
            "short table": (src8, dict(), " i2 W 255 " + " ".join(["0"] * 255)),
            "rule 30": (src8, dict(rule=30), ""),
            "rule 41": (src32, dict(rule=41), ""),
        }
        lines = {}
        for what, (src, options, args) in cases.items():
            dest = random_form(rng, 37, 11, 8)
            bits = session.let(words_expr(dest.words))
            expr = warp_expr(session.let(form_expr(dest, bits)), session.let(form_expr(src)), corners, **options)
            if args == "corner":
                expr = expr.replace("i5 nil i5 i5", "S five nil i5 i5", 1)
                args = ""
            blt = session.let(expr)
            lines[what] = (session.add("call primitiveWarpBits %s%s" % (blt, args)), session.add("get %s" % bits),
                           " ".join("%x" % x for x in dest.words))
        answers = session.run()
        for what, (call, get, original) in lines.items():
            self.assertEqual(answers[call], "fail 1", what)
            self.assertEqual(answers[get], original, what)

    def test_draw_loop_copies_before_each_point_but_the_last(self):
        rng = random.Random(34)
        session = Session()
        checks = []
        # (start x, start y, x delta, y delta): lines inside the form, and lines that leave it,
        # cross it from outside or pass it by, whose steps outside copy nothing.
        for x, y, x_delta, y_delta in ((4, 4, 5, 0), (4, 4, 0, 0), (4, 4, 7, 3), (4, 4, -4, 9), (4, 4, 3, -8),
                                       (4, 4, -6, -6), (4, 4, 30, 2), (4, 4, 90, 7), (30, 9, -75, -20),
                                       (-40, 2, 95, 6), (50, -30, -20, 60), (6, 40, 3, -70), (-9, 5, -30, 2),
                                       (36, 10, 1, 1), (-2, -1, 2, 1)):
            dest = random_form(rng, 37, 11, 8)
            brush = random_form(rng, 2, 2, 8)
            bits = session.let(words_expr(dest.words))
            # Every other line is clipped to a rectangle inside the form.
            clip = dict(cx=3, cy=2, cw=20, ch=6) if len(checks) % 2 else {}
            blt = session.let(bitblt_expr(session.let(form_expr(dest, bits)), session.let(form_expr(brush)), rule=7,
                                          dx=x, dy=y, w=2, h=2, **clip))
            expected = dest.copy()
            end = ref.draw_loop(7, expected, brush, x, y, x_delta, y_delta, **clip)
            checks.append((session.add("call primitiveDrawLoop %s i%d i%d" % (blt, x_delta, y_delta)),
                           session.add("get %s" % bits), expected, end, blt, (x_delta, y_delta)))
            session.add("slot %s 3 i3" % blt)  # keep the object; read its position
        answers = session.run()
        for call, get, expected, end, blt, what in checks:
            self.assertEqual(answers[call].split()[0], "ok", what)
            self.assertEqual(answers[get], " ".join("%x" % x for x in expected.words), what)
        # The end point is stored back into the receiver.
        session = Session()
        bits = session.let(words_expr([0] * 110))
        blt = session.let(bitblt_expr(session.let("P 4 %s i37 i11 i8" % bits), "nil", rule=0, dx=4, dy=4, w=1, h=1))
        session.add("call primitiveDrawLoop %s i7 i-3" % blt)
        position = session.add("call primitiveDrawLoop %s i0 i0" % blt)
        answers = session.run()
        self.assertEqual(answers[position], "ok %s 9999 9999 -9999 -9999" % blt)

    def test_display_string_draws_glyphs_side_by_side(self):
        rng = random.Random(35)
        font = random_form(rng, 40, 7, 1)
        x_table = [0, 3, 8, 12, 20, 25, 33, 40]
        glyph_map = [rng.randrange(7) for _ in range(256)]
        glyph_map[ord("z")] = -1
        session = Session()
        checks = []
        for dd, kern, text in ((1, 0, "hello"), (8, -1, "world"), (32, 2, "abc"), (-4, 0, "xy")):
            dest = random_form(rng, 37, 11, dd)
            bits = session.let(words_expr(dest.words))
            cm = "nil"
            blt = session.let(bitblt_expr(session.let(form_expr(dest, bits)), session.let(form_expr(font)), rule=7,
                                          dx=2, dy=3, h=7, sy=0, cmap=cm))
            expected = dest.copy()
            ref.display_string(7, expected, font, text, 2, 3, glyph_map, x_table, kern, 7)
            checks.append((session.add("call primitiveDisplayString %s S %s i1 i%d A 256 %s A %d %s i%d" % (
                blt, text, len(text), " ".join("i%d" % g for g in glyph_map), len(x_table),
                " ".join("i%d" % x for x in x_table), kern)), session.add("get %s" % bits), expected, text))
        glyphs = "A 256 %s A %d %s" % (" ".join("i%d" % g for g in glyph_map), len(x_table),
                                      " ".join("i%d" % x for x in x_table))
        dest = random_form(rng, 37, 11, 8)
        bits = session.let(words_expr(dest.words))
        bad = {}
        for what, rule_no, args in (("glyph -1", 7, "S azb i1 i3 %s i0" % glyphs),
                                    ("rule 41", 41, "S ab i1 i2 %s i0" % glyphs),
                                    ("stop beyond the string", 7, "S ab i1 i3 %s i0" % glyphs),
                                    ("start 0", 7, "S ab i0 i2 %s i0" % glyphs),
                                    ("short glyph map", 7, "S ab i1 i2 A 255 %s A 2 i0 i3 i0" % " ".join(["i0"] * 255))):
            blt = session.let(bitblt_expr(session.let(form_expr(dest, bits)), session.let(form_expr(font)),
                                          rule=rule_no, dx=2, dy=3, h=7))
            bad[what] = session.add("call primitiveDisplayString %s %s" % (blt, args))
        answers = session.run()
        for call, get, expected, text in checks:
            self.assertEqual(answers[call].split()[0], "ok", text)
            self.assertEqual(answers[get], " ".join("%x" % x for x in expected.words), text)
        for what, call in bad.items():
            self.assertEqual(answers[call], "fail 1", what)


class Image(unittest.TestCase):
    """A real image draws through the kernel's BitBlt, WarpBlt and StrikeFont; the digest of
    its Form's bits must be the reference's."""

    def test_text_line_and_warp(self):
        tolvan = os.environ.get("TOLVAN_EXECUTABLE")
        source_dir = os.environ.get("TOLVAN_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
        if not tolvan:
            self.skipTest("TOLVAN_EXECUTABLE is not set")
        here = os.path.dirname(os.path.abspath(__file__))
        import tempfile
        with tempfile.TemporaryDirectory() as tmp:
            image = os.path.join(tmp, "drawing.image")
            subprocess.run([sys.executable, os.path.join(source_dir, "tools", "tolvan-image"), "build",
                            os.path.join(here, "drawing.st"), "--eval", "Drawing new run", "-o", image], check=True)
            out = subprocess.run([tolvan, "-headless", image], capture_output=True, text=True, timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr)

        seed = 26

        def nxt():
            nonlocal seed
            seed = (seed * 1103515245 + 12345) % 2147483648
            return seed

        def random_form(w, h, d):
            f = ref.Form(w, h, d)
            f.words = [nxt() for _ in f.words]
            return f

        dest = ref.Form(64, 40, 8)
        font = random_form(48, 8, 1)
        x_table = [0, 8, 16, 24, 32, 40, 48]
        glyph_map = [i % 6 for i in range(256)]
        ref.display_string(25, dest, font, "tolvan", 2, 3, glyph_map, x_table, -1, 8,
                           cmap=ref.ColorMap(1, 8, table=[0, 200]))
        brush = ref.Form(2, 2, 8, [0x63630000, 0x63630000])
        ref.transfer(7, dest, brush, dx=3, dy=30, w=2, h=2)
        ref.draw_loop(7, dest, brush, 3, 30, 57, 7)
        ref.transfer(7, dest, brush, dx=60, dy=37, w=2, h=2)
        source = random_form(16, 16, 8)
        F = 16384
        ref.warp(3, dest, source, [(0, 16 * F), (16 * F, 16 * F), (16 * F, 0), (0, 0)], dx=40, dy=2, w=20, h=20)
        digest = 0
        for w in dest.words:
            digest = (digest * 31 + w) % 4294967296
        self.assertGreater(sum(1 for w in dest.words if w), 40)
        self.assertEqual(out.stdout.split(), [str(digest)])


if __name__ == "__main__":
    unittest.main()
