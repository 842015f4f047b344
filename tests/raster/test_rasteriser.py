"""The rasteriser module (B2DPlugin) end to end: images built by tools/tolvan-image draw pictures
with the kernel's RasterEngine into Forms, and the printed bits are compared pixel by pixel
with the Python rendering of reference.py."""

import importlib.util
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import reference as ref  # noqa: E402
from imagetest import ImageTest  # noqa: E402

# The bit-block transfer's reference, for destinations other than 32-bit Forms under rule 3.
_spec = importlib.util.spec_from_file_location("bitblt_reference", os.path.join(HERE, "..", "bitblt", "reference.py"))
bref = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(bref)

W, H = 24, 20
RED, GREEN, BLUE, GREY = 0xFFFF0000, 0xFF00C000, 0xFF2040FF, 0xFF808080
HALF = 0x80402010  # translucent

# Made by RasterTest wideForm and bigRamp.
WIDE = (40000, 2, 1, [(i * 2654435761) & 0xFFFFFFFF for i in range(1, 2501)])
BIG_RAMP = [0xFF000000 + ((k * 0x10101) & 0xFFFFFF) for k in range(1, 2001)]
RAMP = [0xFF000000 + (i * 0x1F) * 0x10000 + (255 - i * 0x1F) for i in range(8)]
TILE = (3, 2, 32, [0xFFFF0000, 0xFF00FF00, 0x000000FF, 0xFF101010, 0xFF202020, 0xFF303030])
INDEXED = (5, 3, 8, [0x00010203, 0x04000000, 0x01020304, 0x00000000, 0x02020202, 0x03000000])
CMAP = [0] + [0xFF000000 + ((k * 0x102030) & 0xFFFFFF) for k in range(1, 256)]  # RasterTest colourMap
# Forms of 2, 4 and 16 bits per pixel, with colour maps for the first two, and a 32-bit Form whose
# alpha bytes range from 0 (made opaque) through faint to opaque.
DEPTH2 = (5, 3, 2, [0x1B6C0000, 0xE4930000, 0x5AA50000])
CMAP4 = [0, 0xFFE02010, 0xFF10C040, 0xFF3030F0]
DEPTH4 = (6, 2, 4, [0x0123AB00, 0xFEDC5400])
CMAP16 = [0] + [0xFF000000 + ((k * 0x0F1D2B) & 0xFFFFFF) for k in range(1, 16)]
DEPTH16 = (3, 2, 16, [0x7FFF001F, 0x03E00000, 0x7C004210, 0x00015294])
ALPHA32 = (2, 2, 32, [0x00FF0000, 0x10FF8040, 0xFF102030, 0x40C0C0C0])
ADJUST = [0.5, 20, 1.0, -10, 1.25, 3, 0.8, 0]

# Each picture is a list of operations; fills are colours or the names of fills defined earlier.
PICTURES = {
    "rectangle": [("rect", (-3, 2), (10, 25), RED, 0, 0), ("rect", (8, 5), (30, 9), BLUE, 2, GREEN)],
    "triangle": [("poly", [(2, 1), (20, 8), (6, 18), (2, 1)], GREEN, 0, 0)],
    "bowtie": [("poly", [(1, 1), (22, 18), (22, 1), (1, 18), (1, 1)], BLUE, 0, 0)],
    "star": [("poly", [(12, 0), (19, 19), (1, 7), (23, 7), (5, 19), (12, 0)], RED, 1, GREY)],
    "oval": [("oval", (3, 2), (21, 17), GREEN, 0, 0), ("oval", (-6, 10), (8, 26), RED, 2, BLUE)],
    "bezier": [("bshape", [(2, 2), (20, 0), (21, 18), (21, 18), (4, 22), (2, 2)], 0, 1, RED),
               ("bezier", (1, 19), (23, 12), (5, -4), BLUE, 0), ("bezier", (23, 19), (23, 12), (40, 15), 0, BLUE)],
    "lines": [("poly", [(1, 2), (22, 4)], 0, 1, RED), ("poly", [(1, 7), (22, 12)], 0, 2, GREEN),
              ("poly", [(2, 19), (20, 10)], 0, 3, BLUE), ("poly", [(12, -2), (14, 25)], 0, 4, GREY),
              ("line", (3, 13), (7, 19), GREEN, 0), ("line", (9, 13), (13, 19), 0, GREEN)],
    "linear": [("grad", "g", RAMP, (2, 0), (20, 0), (0, 20), False), ("rect", (-2, 2), (26, 18), "g", 0, 0)],
    "radial": [("grad", "g", RAMP, (12, 10), (8, 0), (0, 8), True), ("oval", (1, 0), (23, 20), "g", 0, 0)],
    "tiled": [("bitmap", "b", TILE, None, True, (1, 1), (3, 0), (0, 2)), ("rect", (0, 0), (24, 20), "b", 0, 0),
              ("bitmap", "c", INDEXED, CMAP, False, (14, 4), (10, 0), (0, 9)), ("oval", (12, 3), (26, 16), "c", 0, 0)],
    # A closed outline of lines and curves, its left fills switching between two colours and a
    # stroke on some segments, given as packed coordinates and runs.
    "compressed": [("compressed", [(2, 2), (2, 2), (20, 3), (20, 3), (26, 10), (18, 17), (18, 17), (18, 17), (3, 18),
                                   (3, 18), (-4, 10), (2, 2)],
                    [(1, 0, 0, 0), (1, 0, 1, 3), (2, 0, 1, 3), (2, 0, 0, 0)], [RED, BLUE, GREY])],
    # An offset, then an edge transform (rotation and scale) that the later offset does not move.
    "transformed": [("offset", (3, -2)), ("transform", [0.8, -0.35, 4.5, 0.3, 0.9, 1.25]), ("offset", (40, 40)),
                    ("grad", "g", RAMP, (0, 0), (16, 0), (0, 16), False),
                    ("poly", [(2, 2), (22, 4), (14, 19), (2, 2)], "g", 1, RED), ("rect", (15, 0), (26, 8), BLUE, 2, GREY)],
    "far": [("poly", [(12, -1000000000), (2, 19), (22, 19), (12, -1000000000)], BLUE, 0, 0),
            ("rect", (5, -1000000000), (9, 10), RED, 0, 0)],
    "widetile": [("bitmap", "w", "wide", [0, 0xFFC08040], True, (5, 1), (40000, 0), (0, 2)),
                 ("rect", (0, 0), (24, 20), "w", 0, 0)],
    "bigradial": [("grad", "g", "big", (0, 0), (1, 0), (0, 1), True), ("rect", (0, 0), (24, 20), "g", 0, 0)],
    "external": [("extfill", "x", 7), ("extedge", 1, 5, 3, 0, 0, "x", 12), ("extedge", 2, 15, 2, 0, 0, "x", 14),
                 ("rect", (10, 6), (22, 17), GREEN, 0, 0)],
    # External fills inside strokes and as the strokes' own line fill.
    "strokedexternal": [("extfill", "x", 7), ("rect", (3, 3), (20, 16), "x", 2, RED),
                        ("poly", [(1, 18), (12, 2), (22, 18)], 0, 3, "x"), ("oval", (6, 6), (16, 14), GREEN, 1, "x")],
    "packed": [("bitmap", "p", DEPTH2, CMAP4, True, (1, 2), (5, 0), (0, 3)),
               ("bitmap", "q", DEPTH4, CMAP16, False, (13, 1), (9, 2), (-1, 6)),
               ("bitmap", "r", DEPTH16, None, True, (0, 0), (4, 1), (0, 3)),
               ("rect", (0, 0), (12, 20), "p", 0, 0), ("oval", (10, 0), (24, 12), "q", 0, 0),
               ("poly", [(11, 11), (23, 13), (15, 20), (11, 11)], "r", 0, 0)],
    # A colour transform: colours, ramps and colour maps pass it when added, bitmap pixels again
    # when painted (faint ones become transparent). Only the first shape may have a colour of its
    # own: the transform makes colours translucent, which a later shape may not add.
    "colourbitmap": [("colour", ADJUST), ("bitmap", "p", DEPTH2, CMAP4, True, (1, 2), (5, 0), (0, 3)),
                     ("bitmap", "r", DEPTH16, None, False, (12, 1), (3, 0), (0, 2)),
                     ("bitmap", "t", ALPHA32, None, True, (0, 0), (2, 0), (0, 2)),
                     ("grad", "g", RAMP, (2, 0), (20, 0), (0, 20), False),
                     ("rect", (0, 0), (24, 20), RED, 1, BLUE), ("oval", (2, 2), (14, 12), "p", 0, 0),
                     ("rect", (12, 1), (23, 10), "r", 0, 0), ("poly", [(2, 12), (22, 11), (12, 19), (2, 12)], "t", 0, 0),
                     ("rect", (15, 13), (23, 19), "g", 0, 0)],
}


def st_runs(values):
    """Run entries (length << 16 | value) for per-segment values, equal neighbours in one run."""
    runs = []
    for v in values:
        if runs and runs[-1][1] == v:
            runs[-1][0] += 1
        else:
            runs.append([1, v])
    return st_bitmap([(n << 16) | v for n, v in runs])


def st_point(p):
    return "(%d @ %d)" % p


def st_fill(f):
    return f if isinstance(f, str) else "16r%X" % f


def st_bitmap(words):
    if words == "big":
        return "RasterTest bigRamp"
    return "((Bitmap new: %d) %s yourself)" % (len(words), " ".join(
        "at: %d put: 16r%X;" % (i + 1, w) for i, w in enumerate(words)))


def st_form(form):
    if form == "wide":
        return "RasterTest wideForm"
    w, h, d, words = form
    return "((Form width: %d height: %d depth: %d) bits: %s; yourself)" % (w, h, d, st_bitmap(words))


def destination_words(depth):
    """The bits a destination Form starts with when it is not blank."""
    return [(i * 2654435761) & 0xFFFFFFFF for i in range(1, bref.Form(W, H, depth).wpr * H + 1)]


def smalltalk(name, ops, aa, engine="engineOn:", depth=32, rule=3, blank=True):
    """A statement drawing the picture at anti-aliasing level aa into a Form of that depth with
    that combination rule and printing it."""
    names = sorted({op[1] for op in ops if op[0] in ("grad", "bitmap", "extfill")})
    lines = ["| f e exts %s |" % " ".join(names), "f := Form width: %d height: %d depth: %d." % (W, H, depth),
             "e := RasterTest %s f aa: %d." % (engine, aa), "exts := Array new: 4."]
    if rule != 3:
        lines.append("e combinationRule: %d." % rule)
    if not blank:
        lines.append("1 to: f bits size do: [:i | f bits at: i put: i * 2654435761 \\\\ 4294967296].")
    for op in ops:
        kind = op[0]
        if kind == "colour":
            lines.append("e colorTransform: #(%s)." % " ".join(repr(v) for v in op[1]))
        elif kind == "offset":
            lines.append("e offset: %s." % st_point(op[1]))
        elif kind == "transform":
            lines.append("e edgeTransform: #(%s)." % " ".join(repr(v) for v in op[1]))
        elif kind == "rect":
            lines.append("e rectFrom: %s to: %s fill: %s borderWidth: %d borderFill: %s." % (
                st_point(op[1]), st_point(op[2]), st_fill(op[3]), op[4], st_fill(op[5])))
        elif kind == "oval":
            lines.append("e ovalFrom: %s to: %s fill: %s borderWidth: %d borderFill: %s." % (
                st_point(op[1]), st_point(op[2]), st_fill(op[3]), op[4], st_fill(op[5])))
        elif kind == "poly":
            lines.append("e polygon: {%s} fill: %s borderWidth: %d borderFill: %s." % (
                ". ".join(st_point(p) for p in op[1]), st_fill(op[2]), op[3], st_fill(op[4])))
        elif kind == "line":
            lines.append("e lineFrom: %s to: %s leftFill: %s rightFill: %s." % (
                st_point(op[1]), st_point(op[2]), st_fill(op[3]), st_fill(op[4])))
        elif kind == "bezier":
            lines.append("e bezierFrom: %s to: %s via: %s leftFill: %s rightFill: %s." % (
                st_point(op[1]), st_point(op[2]), st_point(op[3]), st_fill(op[4]), st_fill(op[5])))
        elif kind == "bshape":
            lines.append("e bezierShape: {%s} segments: %d fill: %s lineWidth: %d lineFill: %s." % (
                ". ".join(st_point(p) for p in op[1]), len(op[1]) // 3, st_fill(op[2]), op[3], st_fill(op[4])))
        elif kind == "compressed":
            points, segments, fill_list = op[1], op[2], op[3]
            lines.append("e compressedShape: %s segments: %d leftFills: %s rightFills: %s lineWidths: %s "
                         "lineFills: %s fillIndexList: %s." % (
                             st_bitmap([(x & 0xFFFF) | ((y & 0xFFFF) << 16) for x, y in points]), len(segments),
                             st_runs([g[0] for g in segments]), st_runs([g[1] for g in segments]),
                             st_runs([g[2] for g in segments]), st_runs([g[3] for g in segments]),
                             st_bitmap(fill_list)))
        elif kind == "grad":
            lines.append("%s := e gradientRamp: %s from: %s along: %s normal: %s radial: %s." % (
                op[1], st_bitmap(op[2]), st_point(op[3]), st_point(op[4]), st_point(op[5]),
                "true" if op[6] else "false"))
        elif kind == "bitmap":
            lines.append("%s := e bitmapFill: %s colorMap: %s tile: %s from: %s along: %s normal: %s." % (
                op[1], st_form(op[2]), ("RasterTest colourMap" if len(op[3]) == 256 else st_bitmap(op[3])) if op[3] else "nil", "true" if op[4] else "false",
                st_point(op[5]), st_point(op[6]), st_point(op[7])))
        elif kind == "extfill":
            lines.append("%s := e externalFill: %d." % (op[1], op[2]))
        elif kind == "extedge":
            _, index, x, y, z, left, right, y1 = op
            lines.append("exts at: %d put: {%d. %d}." % (index, x * aa, y1 * aa))
            lines.append("e externalEdge: %d x: %d y: %d z: %d leftFill: %s rightFill: %s." % (
                index, x * aa, y * aa, z, st_fill(left), st_fill(right)))
    lines.append("e edgeBlock: [:s :isNew | | d | d := exts at: (s at: 1). isNew "
                 "ifTrue: [s at: 2 put: (d at: 1). (d at: 2) - (s at: 3)] ifFalse: [s at: 5]].")
    lines.append("e fillBlock: [:s | | l r y b | l := s at: 2. r := s at: 3. y := s at: 4. b := Bitmap new: r - l. "
                 "1 to: r - l do: [:i | b at: i put: 16rFF000000 + (((l + i - 1) * 8 bitAnd: 255) * 256) "
                 "+ (y * 4 bitAnd: 255)]. b].")
    lines.append("e render.")
    lines.append("RasterTest print: f named: '%s-%d'" % (name, aa))
    return "\n\t".join(lines)


def external_colours(x0, x1, y):
    return [0xFF000000 + (((x * 8) & 255) << 8) + ((y * 4) & 255) for x in range(x0, x1)]


def reference(ops, aa, engine=None):
    e = engine or ref.Engine(W, H, aa)
    fills = {}
    fill = lambda f: fills[f] if isinstance(f, str) else e.colour(f)  # noqa: E731
    for op in ops:
        kind = op[0]
        if kind == "colour":
            e.set_colour_transform(op[1])
        elif kind == "offset":
            e.offset = op[1]
        elif kind == "transform":
            e.set_transform(op[1])
        elif kind == "rect":
            e.rect(op[1], op[2], fill(op[3]), op[4], fill(op[5]))
        elif kind == "oval":
            e.oval(op[1], op[2], fill(op[3]), op[4], fill(op[5]))
        elif kind == "poly":
            e.polygon(op[1], fill(op[2]), op[3], fill(op[4]))
        elif kind == "line":
            e.line(op[1], op[2], fill(op[3]), fill(op[4]))
        elif kind == "bezier":
            e.bezier(op[1], op[2], op[3], fill(op[4]), fill(op[5]))
        elif kind == "bshape":
            e.bezier_shape(op[1], fill(op[2]), op[3], fill(op[4]))
        elif kind == "compressed":
            e.compressed(op[1], op[2], [e.colour(c) for c in op[3]])
        elif kind == "grad":
            fills[op[1]] = e.gradient(BIG_RAMP if op[2] == "big" else op[2], op[3], op[4], op[5], op[6])
        elif kind == "bitmap":
            fills[op[1]] = e.bitmap_fill(WIDE if op[2] == "wide" else op[2], op[3], op[4], op[5], op[6], op[7])
        elif kind == "extfill":
            fills[op[1]] = e.external_fill(external_colours)
        elif kind == "extedge":
            _, index, x, y, z, left, right, y1 = op
            e.external_edge(index, x * aa, y * aa, z, fill(left), fill(right),
                            lambda yy, x=x * aa, y1=y1 * aa: (x, y1 - yy))
    return e.render()


class Pictures(ImageTest):
    SUPPORT = os.path.join(HERE, "support.st")
    ENGINE = "engineOn:"
    NAMES = list(PICTURES)
    LEVELS = (1, 2, 4)

    def test_pictures_against_reference(self):
        cases = [(name, aa) for name in self.NAMES for aa in self.LEVELS]
        lines, _ = self.run_statements([smalltalk(name, PICTURES[name], aa, self.ENGINE) for name, aa in cases],
                                       timeout=120)
        printed = {}
        for line in lines:
            fields = line.split()
            if fields and "-" in fields[0]:
                printed[fields[0]] = [int(w, 16) for w in fields[1:]]
        for name, aa in cases:
            with self.subTest(picture=name, aa=aa):
                got = printed.get("%s-%d" % (name, aa))
                self.assertIsNotNone(got, "no output for %s at level %d" % (name, aa))
                expected = reference(PICTURES[name], aa)
                self.assertTrue(any(expected), "the reference drew nothing")
                bad = [(i % W, i // W, "%08x" % expected[i], "%08x" % got[i])
                       for i in range(W * H) if expected[i] != got[i]]
                self.assertEqual(bad, [], "%d pixels differ (x, y, expected, got), first: %s" % (len(bad), bad[:8]))


class SteppedPictures(Pictures):
    """The same pictures driven through the step primitives instead of primitiveRenderImage."""
    ENGINE = "stepperOn:"
    NAMES = ["triangle", "star", "oval", "lines", "compressed", "radial", "tiled", "external", "strokedexternal"]
    LEVELS = (1, 4)


def shown_on(e, depth, rule, words):
    """The rows the reference engine showed, transferred onto a Form of that depth and those bits
    with the bit-block transfer's reference, as the engine's BitBlt does it."""
    dest = bref.Form(W, H, depth, words)
    for left, right, y, span in e.shown:
        bref.transfer(rule, dest, bref.Form(W + 1, 1, 32, span), dx=left, dy=y, w=right - left, h=1, sx=left, sy=0)
    return dest.words


class Destinations(ImageTest):
    """Pictures drawn into Forms of 2, 4 and 16 bits under rule 3, and blended with rule 34 over
    the bits a Form already has, against the rasteriser's and the bit-block transfer's references."""
    SUPPORT = os.path.join(HERE, "support.st")
    CASES = [(name, aa, depth, rule, depth != 32 and rule == 3)
             for name in ("oval", "linear", "packed", "strokedexternal") for aa in (1, 4)
             for depth, rule in ((2, 3), (4, 3), (16, 3), (16, 34), (32, 34))]

    def test_destination_depths_and_blending(self):
        statements = [smalltalk("%s-%d-%d-%d" % (name, aa, depth, rule), PICTURES[name], aa, depth=depth, rule=rule,
                                blank=blank) for name, aa, depth, rule, blank in self.CASES]
        lines, _ = self.run_statements(statements, timeout=120)
        printed = {f[0]: [int(w, 16) for w in f[1:]] for f in (line.split() for line in lines) if f and "-" in f[0]}
        for name, aa, depth, rule, blank in self.CASES:
            with self.subTest(picture=name, aa=aa, depth=depth, rule=rule):
                e = ref.Engine(W, H, aa)
                reference(PICTURES[name], aa, e)
                expected = shown_on(e, depth, rule, None if blank else destination_words(depth))
                got = printed.get("%s-%d-%d-%d-%d" % (name, aa, depth, rule, aa))
                self.assertIsNotNone(got, "no output")
                bad = [(i, "%08x" % expected[i], "%08x" % got[i]) for i in range(len(expected)) if expected[i] != got[i]]
                self.assertEqual(len(got), len(expected))
                self.assertEqual(bad, [], "%d words differ (index, expected, got), first: %s" % (len(bad), bad[:8]))


# A picture that needs the object area, the global and active edge tables and the fill stack,
# rendered in buffers from just large enough for its objects to large enough for everything: the
# engine runs out of room in each step of rendering, the image grows the buffer and rendering
# resumes where it stopped.
ROOM_PICTURE = PICTURES["star"] + PICTURES["rectangle"] + [
    ("rect", (1 + k, 1 + k), (23 - k, 19 - k), 0xFF000000 + 0x302010 * (k + 1), 0, 0) for k in range(4)]
ROOM_EXTRA = 80


class OutOfRoom(ImageTest):
    SUPPORT = os.path.join(HERE, "support.st")

    def test_rendering_resumes_after_running_out_of_room(self):
        statements = []
        for aa in (1, 4):
            body = [line for line in smalltalk("x", ROOM_PICTURE, aa).split("\n\t")
                    if line.startswith("e ") and not line.startswith(("e :=", "e edgeBlock", "e fillBlock"))
                    and line != "e render."]
            statements.append("\n\t".join([
                "| f e big used |",
                "f := Form width: %d height: %d depth: 32." % (W, H),
                "e := RasterTest engineOn: f aa: %d." % aa] + body + [
                "used := e workBuffer at: 10.",
                "0 to: %d do: [:extra |" % ROOM_EXTRA,
                "\tf := Form width: %d height: %d depth: 32." % (W, H),
                "\te := (GrowingEngine on: f bufferWords: 128 + used + extra) combinationRule: 3; aaLevel: %d; yourself."
                % aa,
                "\t(RasterTest try: [%s. #added]) = #added ifTrue: [" % ". ".join(l.rstrip(".") for l in body),
                "\t\te render.",
                "\t\tTranscript show: 'stops-%d-', extra printString, ' ', e stops printString; cr." % aa,
                "\t\tRasterTest print: f named: 'room-%d-', extra printString]]" % aa]))
        lines, _ = self.run_statements(statements, timeout=120)
        pictures, stops = {}, {}
        for line in lines:
            fields = line.split(" ", 1)
            if fields[0].startswith("room-"):
                pictures[fields[0]] = [int(w, 16) for w in fields[1].split()]
            elif fields[0].startswith("stops-"):
                stops[fields[0]] = fields[1]
        for aa in (1, 4):
            expected = reference(ROOM_PICTURE, aa)
            drawn = [extra for extra in range(ROOM_EXTRA + 1) if "room-%d-%d" % (aa, extra) in pictures]
            with self.subTest(aa=aa):
                self.assertIn(0, drawn, "the shapes did not fit a buffer of exactly their size")
                for extra in drawn:
                    self.assertEqual(pictures["room-%d-%d" % (aa, extra)], expected, "extra room %d" % extra)
                seen = {stops["stops-%d-%d" % (aa, extra)] for extra in drawn}
                # Out of room building the global edge table (state 0), moving edges into the
                # active edge table (1) and pushing fills (3); and at last not at all.
                self.assertTrue({"#(0)", "#(1)", "#(3)", "#()"} <= seen, seen)


def adversarial_order(n):
    """Keys 0 .. n - 1 in an order that drives the edge sort's median-of-three quicksort to n / 2
    levels of parts (the adversary decides each comparison so that the pivot is near an end),
    with the number of comparisons the sort makes on them."""
    gas, solid, candidate = n, [0], [0]
    value = [gas] * n

    def less(a, b):
        if a is b:
            return True
        x, y = a[0], b[0]
        if value[x] == gas and value[y] == gas:
            value[x if x == candidate[0] else y] = solid[0]
            solid[0] += 1
        if value[x] == gas:
            candidate[0] = x
        elif value[y] == gas:
            candidate[0] = y
        return value[x] < value[y]
    ref.quick_sort([[i] for i in range(n)], 0, n - 1, less)
    for i in range(n):
        if value[i] == gas:
            value[i] = solid[0]
            solid[0] += 1
    count = [0]

    def counting(a, b):
        count[0] += a is not b
        return a is b or a[0] < b[0]
    ref.quick_sort([[v] for v in value], 0, n - 1, counting)
    return value, count[0]


class AdversarialSort(ImageTest):
    """Edges added in the order that is worst for the global edge table's sort: it must neither
    recurse that deep nor lose its order."""
    SUPPORT = os.path.join(HERE, "support.st")
    EDGES = 3000
    PER_ROW = 150

    def test_adversarial_edge_order(self):
        keys, comparisons = adversarial_order(self.EDGES)
        self.assertGreater(comparisons, self.EDGES ** 2 // 5, "the order is not adversarial")
        # Key k is the top of a short line: its row and, left of the Form where edges still
        # switch fills, its x. Rows hold PER_ROW lines each; the fills alternate.
        points = [((k % self.PER_ROW) - self.PER_ROW - 10, k // self.PER_ROW) for k in keys]
        fills = [(RED, BLUE, GREEN)[i % 3] for i in range(len(points))]
        statement = "\n\t".join([
            "| f e data fills |",
            "f := Form width: %d height: %d depth: 32." % (W, H),
            "e := (RasterEngine on: f bufferWords: %d) combinationRule: 3; yourself." % (20 * self.EDGES),
            "data := #(%s)." % " ".join("%d %d" % p for p in points),
            "fills := #(%s)." % " ".join("16r%X" % c for c in fills),
            "1 to: fills size do: [:i | | x y | x := data at: 2 * i - 1. y := data at: 2 * i.",
            "\te lineFrom: x @ y to: (x + 1) @ (y + 1) leftFill: (fills at: i) rightFill: 0].",
            "e render.",
            "RasterTest print: f named: 'adversarial'"])
        lines, _ = self.run_statements([statement], timeout=120)
        got = [[int(w, 16) for w in line.split()[1:]] for line in lines if line.startswith("adversarial ")]
        e = ref.Engine(W, H, 1)
        for (x, y), c in zip(points, fills):
            e.line((x, y), (x + 1, y + 1), c, 0)
        expected = e.render()
        self.assertTrue(any(expected), "the reference drew nothing")
        self.assertEqual(got, [expected])


# Engine settings and states: (name, Smalltalk expression answering a value, its printString).
# e is a fresh engine (level 1) on a 24x20 Form with one rectangle added; s its stepper twin.
ENGINE_CASES = [
    ("buffer255", "RasterTest try: [e primInitializeBuffer: (Bitmap new: 255)]", "#generic failure"),
    ("buffer256", "(e primInitializeBuffer: (Bitmap new: 256)) at: 10", "4"),
    ("aaLevels", "#(3 0 -5 100 2 4 1) collect: [:n | e aaLevel: n. e aaLevel]", "#(2 1 1 4 2 4 1)"),
    ("colorTransformNil", "RasterTest try: [e colorTransform: nil. #ok]", "#ok"),
    ("colorTransformSeven", "RasterTest try: [e colorTransform: #(1 0 1 0 1 0 1)]", "119"),
    ("edgeTransformBad", "RasterTest try: [e edgeTransform: #(1 0 0 0 1)]", "#bad argument"),
    ("depthWhileProcessing", "e renderScanline. {RasterTest try: [e depth: 3]. e failureReason. e failureReason}", "#(116 2 2)"),
    ("reasonCleared", "RasterTest try: [e depth: 3]. e aaLevel. e failureReason", "0"),
    ("timesTooShort", "RasterTest try: [s primGetTimes: (Bitmap new: 8)]", "#bad argument"),
    ("sameBitBltPlugin", "RasterTest try: [s primSetBitBltPlugin: 'BitBltPlugin'. #ok]", "#ok"),
    ("longBitBltPlugin", "RasterTest try: [s primSetBitBltPlugin: (String new: 256 withAll: $a)]", "#generic failure"),
    ("missingBitBltPlugin", "{RasterTest try: [s primSetBitBltPlugin: 'NoSuchPlugin']. RasterTest try: [e render]. "
     "RasterTest try: [s render]. s primSetBitBltPlugin: 'BitBltPlugin'. RasterTest try: [e render]}",
     "#(#generic failure 122 122 a SteppingEngine true)"),
    ("translucentWhileFlush", "s primNeedsFlushPut: true. {RasterTest try: [s lineFrom: 0 @ 0 to: 5 @ 5 "
     "leftFill: 16r80FF0000 rightFill: 0]. s failureReason}", "#(104 3)"),
    ("transparentIsNoFill", "RasterTest try: [s primNeedsFlushPut: true. s colorTransform: #(1 0 1 0 1 0 0 0). "
     "s lineFrom: 0 @ 0 to: 5 @ 5 leftFill: 16r80FF0000 rightFill: 0. #ok]", "#ok"),
    ("alphaZeroIsAnIndex", "RasterTest try: [s lineFrom: 0 @ 0 to: 5 @ 5 leftFill: 16r00FF0000 rightFill: 0]", "117"),
    ("finishedStaysFinished", "e render. {e primFinishedProcessing. RasterTest try: [e depth: 1]. e render}",
     "#(true 116 true)"),
    ("clipRect", "| r | r := s primGetClipRect: (0 @ 0 corner: 0 @ 0). {r origin x. r origin y. r corner x. r corner y}", "#(0 0 24 20)"),
    # The driver counts its steps per scan line (lines 2 to 9 of the rectangle; no edge update
    # after the last; render asks once whether it finished), the step primitives each call;
    # counts and times are added to the argument's elements, not stored.
    ("profileCounts", "| c p | p := e primDoProfileStats: true. e render. e primDoProfileStats: false. "
     "c := Bitmap new: 9. e primGetCounts: c. {p. c asArray}", "#(false #(0 1 8 0 8 0 8 7 0))"),
    ("profileStepCounts", "| c | s primDoProfileStats: true. s render. s primDoProfileStats: false. "
     "c := Bitmap new: 9. s primGetCounts: c; primGetCounts: c. c asArray", "#(2 18 16 0 16 0 16 16 0)"),
    ("profileOff", "| c t | e render. c := Bitmap new: 9. t := Bitmap new: 9. e primGetCounts: c; primGetTimes: t. "
     "{c asArray. t asArray}", "#(#(0 0 0 0 0 0 0 0 0) #(0 0 0 0 0 0 0 0 0))"),
    ("outOfSpace", "| small k | small := RasterEngine on: f bufferWords: 300. k := 0. "
     "[(RasterTest try: [small rectFrom: 0 @ 0 to: 4 @ 4 fill: 16rFFFF0000 borderWidth: 0 borderFill: 0]) "
     "isInteger] whileFalse: [k := k + 1]. {k. RasterTest try: [small rectFrom: 0 @ 0 to: 4 @ 4 fill: 16rFFFF0000 "
     "borderWidth: 0 borderFill: 0]. small failureReason. (small growBuffer; rectFrom: 0 @ 0 to: 4 @ 4 "
     "fill: 16rFFFF0000 borderWidth: 0 borderFill: 0; render)}", "#(2 111 1 true)"),
]


class Engine(ImageTest):
    SUPPORT = os.path.join(HERE, "support.st")

    def test_settings_states_and_failures(self):
        statements = []
        for name, expression, _ in ENGINE_CASES:
            statements.append("\n\t".join([
                "| f e s value |",
                "f := Form width: 24 height: 20 depth: 32.",
                "e := RasterTest engineOn: f aa: 1. s := RasterTest stepperOn: f aa: 1.",
                "e rectFrom: 2 @ 2 to: 9 @ 9 fill: 16rFFFF0000 borderWidth: 0 borderFill: 0.",
                "s rectFrom: 2 @ 2 to: 9 @ 9 fill: 16rFFFF0000 borderWidth: 0 borderFill: 0.",
                "value := [%s] value." % expression,
                "Transcript show: 'case-%s ', value printString; cr" % name]))
        lines, _ = self.run_statements(statements, timeout=120)
        got = {}
        for line in lines:
            head, _, rest = line.partition(" ")
            got[head] = rest
        for name, _, expected in ENGINE_CASES:
            with self.subTest(case=name):
                self.assertEqual(got.get("case-" + name), expected)


# Damaged work buffers: (name, when, damage, expected answer). The damage is Smalltalk run with
# wb (the work buffer), obj (objectWordsUsed), get and aet (the 1-based index of the first GET
# and AET entry); "building" damages before rendering starts, "rendering" after one scan line.
# Header word k is wb at: k + 1. Word 33 (the span buffer's size) is set by every rendering
# primitive from the span buffer before anything is checked, so it is not compared.
DAMAGES = [
    ("magic", "rendering", "wb at: 1 put: 0", 108),
    ("bufferWords", "rendering", "wb at: 2 put: 300", 109),
    ("objectsPastEnd", "rendering", "wb at: 10 put: 100000", 111),
    ("objectsNegative", "rendering", "wb at: 10 put: 16rFFFFFFF8", 111),
    ("getCountPastEnd", "rendering", "wb at: 13 put: 100000", 111),
    ("aetCountNegative", "rendering", "wb at: 15 put: 16rFFFFFFFF", 111),
    ("aetCountPastEnd", "rendering", "wb at: 15 put: 5000", 111),
    ("stackBelowTables", "rendering", "wb at: 11 put: 130", 111),
    ("stackPastEnd", "rendering", "wb at: 11 put: 100000", 111),
    ("getCursorPastCount", "rendering", "wb at: 12 put: 9999", 111),
    ("aetCursorNegative", "rendering", "wb at: 14 put: 16rFFFFFFFE", 111),
    ("subpixelShift", "rendering", "wb at: 50 put: 31", 111),
    ("aaLevel", "rendering", "wb at: 49 put: 16", 111),
    ("getEntryInsideRecord", "rendering", "wb at: get put: 2", 111),
    ("aetEntryPastObjects", "rendering", "wb at: aet put: 99999", 111),
    ("aetEntryIsFill", "rendering", "wb at: aet put: fill", 111),
    ("edgeLengthChanged", "rendering", "wb at: 129 + (wb at: aet) + 1 put: 3", 111),
    ("objectOfLengthZero", "building", "wb at: 130 put: 0", 111),
    ("objectPastArea", "building", "wb at: 130 put: 100000", 111),
    ("rampSizeDamaged", "rendering", "wb at: 129 + fill + 10 put: 100000", "ok"),
    ("bezierThatNeverEnds", "rendering", "wb at: 129 + bez + 13 put: 0. wb at: 129 + bez + 15 put: 0", "ok"),
    ("edgeFillInsideRecord", "rendering", "wb at: 129 + (wb at: aet) + 8 put: fill + 3", "ok"),
]

# Fill values refused when shapes are added: (name, fill expression, expected code).
BAD_FILLS = [
    ("insideGradient", "fill + 1", 117),
    ("edgeRecord", "fill + 14", 117),
    ("insideDummy", "3", 117),
    ("pastObjects", "(e workBuffer at: 10) + 4", 117),
]


def damage_statement(name, when, damage):
    return "\n\t".join([
        "| f e wb obj get aet fill bez before answer |",
        "f := Form width: 24 height: 20 depth: 32.",
        "e := RasterTest engineOn: f aa: 2.",
        "bez := (e workBuffer at: 10).",
        "e bezierFrom: 1 @ 1 to: 20 @ 19 via: 30 @ 2 leftFill: 16rFF0000FF rightFill: 0.",
        "fill := e gradientRamp: ((Bitmap new: 2) at: 1 put: 16rFF00FF00; at: 2 put: 16rFF0000FF; yourself) "
        "from: 0 @ 0 along: 20 @ 0 normal: 0 @ 20 radial: false.",
        "e rectFrom: 2 @ 2 to: 22 @ 18 fill: fill borderWidth: 1 borderFill: 16rFFFF0000.",
        "wb := e workBuffer.",
        "e fillBlock: [:s | Bitmap new: (s at: 3) - (s at: 2)].",
        "%s" % ("e renderScanline." if when == "rendering" else ""),
        "obj := wb at: 10. get := 129 + obj. aet := get + (wb at: 13).",
        "%s." % damage,
        "before := wb copy.",
        "answer := [e render. 'ok'] on: RasterEngineError do: [:x | x code].",
        "Transcript show: 'damage-%s ', answer printString, ' ', "
        "(answer = 'ok' or: [(1 to: wb size) allSatisfy: [:i | i = 34 or: [(wb at: i) = (before at: i)]]]) printString; cr" % name])


def bad_fill_statement(name, expression):
    return "\n\t".join([
        "| f e fill answer |",
        "f := Form width: 24 height: 20 depth: 32.",
        "e := RasterTest engineOn: f aa: 1.",
        "fill := e gradientRamp: ((Bitmap new: 2) at: 1 put: 16rFF00FF00; at: 2 put: 16rFF0000FF; yourself) "
        "from: 0 @ 0 along: 20 @ 0 normal: 0 @ 20 radial: false.",
        "e rectFrom: 2 @ 2 to: 22 @ 18 fill: 16rFFFF0000 borderWidth: 0 borderFill: 0.",
        "answer := [e rectFrom: 1 @ 1 to: 5 @ 5 fill: %s borderWidth: 0 borderFill: 0. 'ok'] "
        "on: RasterEngineError do: [:x | x code]." % expression,
        "Transcript show: 'fill-%s ', answer printString; cr" % name])


class Damaged(ImageTest):
    SUPPORT = os.path.join(HERE, "support.st")

    def test_damaged_buffers_fail_and_keep_their_state(self):
        statements = [damage_statement(n, w, d) for n, w, d, _ in DAMAGES]
        statements += [bad_fill_statement(n, x) for n, x, _ in BAD_FILLS]
        statements.append("Transcript show: 'emptyRamp ', ([(RasterTest engineOn: (Form width: 4 height: 4 depth: 32) "
                          "aa: 1) gradientRamp: (Bitmap new: 0) from: 0 @ 0 along: 1 @ 0 normal: 0 @ 1 radial: true. "
                          "'ok'] on: RasterEngineError do: [:x | x code]) printString; cr")
        lines, _ = self.run_statements(statements, timeout=120)
        got = {line.split()[0]: line.split()[1:] for line in lines if line.split()}
        for name, _, _, expected in DAMAGES:
            with self.subTest(damage=name):
                answer = got.get("damage-" + name)
                self.assertIsNotNone(answer, "no output")
                self.assertEqual(answer[0], repr(expected) if expected == "ok" else str(expected))
                self.assertEqual(answer[1], "true", "the failed primitive changed the work buffer")
        for name, _, expected in BAD_FILLS:
            with self.subTest(fill=name):
                self.assertEqual(got.get("fill-" + name), [str(expected)])
        self.assertEqual(got.get("emptyRamp"), ["119"])


if __name__ == "__main__":
    unittest.main()
