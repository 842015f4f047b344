"""A Python rendering of the scan-line rasteriser, the oracle of the module tests: shapes become
edge records (lines, wide lines, subdivided quadratic curves), edges are stepped scan line by
scan line (Bresenham terms, forward differences), a fill stack decides the visible fill
between edges, and runs are painted into a span buffer with sub-sample anti-aliasing. Only
the arithmetic is followed, not the buffer layout: records are Python objects."""

import math
import struct

M32 = 0xFFFFFFFF
NO_RIGHT = 999999999


def s32(v):
    v &= M32
    return v - (1 << 32) if v & 0x80000000 else v


def trunc(v):
    return int(v)  # toward zero


def f32(v):
    """v rounded to single precision (each operation of the module's float code rounds so)."""
    return struct.unpack("f", struct.pack("f", v))[0]


def channel(v):
    return min(max(trunc(v), 0), 255)


def sorts_before(a, b):
    return a is b or a.y < b.y or (a.y == b.y and a.x < b.x)


def quick_sort(t, i, j, less=sorts_before):
    """The global edge table's median-of-three quicksort; equal edges end where it leaves them.
    The left part is sorted before the right one, from a list of pending parts rather than by
    recursion, so that an adversarial order (n / 2 parts deep) needs no deep Python stack."""
    pending = [(i, j)]
    while pending:
        i, j = pending.pop()
        n = j - i + 1
        if n <= 1:
            continue
        if not less(t[i], t[j]):
            t[i], t[j] = t[j], t[i]
        if n == 2:
            continue
        m = (i + j) >> 1
        if less(t[i], t[m]):
            if not less(t[m], t[j]):
                t[m], t[j] = t[j], t[m]
        else:
            t[i], t[m] = t[m], t[i]
        if n == 3:
            continue
        pivot = t[m]
        k, l = i, j
        while True:
            l -= 1
            while k <= l and less(pivot, t[l]):
                l -= 1
            k += 1
            while k <= l and less(t[k], pivot):
                k += 1
            if k <= l:
                t[k], t[l] = t[l], t[k]
            else:
                break
        pending.append((k, j))
        pending.append((i, l))


class Edge:
    def __init__(self, kind, **kw):
        self.kind = kind  # 'line', 'wline', 'bez', 'wbez', 'ext'
        self.suspended = 0
        self.lines = 0
        self.__dict__.update(kw)

    @property
    def wide(self):
        return self.kind in ("wline", "wbez")


class Fill:
    def __init__(self, kind, **kw):
        self.kind = kind  # 'linear', 'radial', 'bitmap', 'ext'
        self.__dict__.update(kw)


class Engine:
    def __init__(self, width, height, aa=1, clip=None):
        self.width, self.height = width, height
        self.span_pixels = width  # span buffer of width + 1 words
        self.aa = 4 if aa >= 4 else 2 if aa >= 2 else 1
        self.shift = {1: 0, 2: 1, 4: 2}[self.aa]
        self.sample_mask = {0: 0xFFFFFFFF, 1: 0xFCFCFCFC, 2: 0xF0F0F0F0}[self.shift]
        self.sample_shift = 2 * self.shift
        self.clip = clip or (0, 0, width, height)
        self.offset = (0, 0)
        self.depth = 0
        self.objects = []  # edges and fills in the order added
        self.fills = {}  # fill id -> Fill
        self.next_fill = 1000
        self.dest = [0] * (width * height)
        self.shown = []
        self.forms = []

    # ---- shapes -------------------------------------------------------------------------
    def set_transform(self, m):
        """The edge matrix as single floats, the offset set so far added to its translation."""
        m = [f32(v) for v in m]
        m[2], m[5] = f32(m[2] + self.offset[0]), f32(m[5] + self.offset[1])
        self.matrix = m

    matrix = None
    adjust = None  # the colour transform: four (scale, offset x 256) pairs, red green blue alpha

    def set_colour_transform(self, values):
        a = [f32(v) for v in values]
        for k in (1, 3, 5, 7):
            a[k] = f32(a[k] * 256.0)
        self.adjust = a

    def colour(self, v):
        """A fill value as the shape and fill primitives store it: colours pass the transform."""
        if v != 0 and v <= 0xFFFFFF:
            return v
        a, r, g, b = v >> 24, (v >> 16) & 255, (v >> 8) & 255, v & 255
        if self.adjust:
            if a == 0:
                return 0
            ad = self.adjust
            s = f32(f32(f32(a * ad[6]) + ad[7]) / a)
            r, g, b = (channel(f32(f32(c * ad[k]) + ad[k + 1]) * s) for c, k in ((r, 0), (g, 2), (b, 4)))
            a = channel(a * s)
        return 0 if a == 0 else (a << 24) + (r << 16) + (g << 8) + b

    def adjust_pixel(self, p):
        """A bitmap fill's pixel through the colour transform at paint time."""
        ad = self.adjust
        a = channel(f32(f32((p >> 24) * ad[6]) + ad[7]))
        if a < 16:
            return 0
        r, g, b = (channel(f32(f32(((p >> sh) & 255) * ad[k]) + ad[k + 1])) for sh, k in ((16, 0), (8, 2), (0, 4)))
        return (a << 24) + (r << 16) + (g << 8) + b

    def tp(self, x, y):
        limit = 1 << 29  # the module keeps coordinates within +-2^29 sub-pixels
        clamp = lambda v: int(max(-limit, min(limit, v)))  # noqa: E731
        if self.matrix:
            a11, a12, a13, a21, a22, a23 = self.matrix
            return (clamp((a11 * x + a12 * y + a13) * self.aa), clamp((a21 * x + a22 * y + a23) * self.aa))
        return (clamp((x + self.offset[0]) * self.aa), clamp((y + self.offset[1]) * self.aa))

    def width_of(self, w):
        if not w:
            return 0
        if not self.matrix:
            return abs(w) * self.aa
        p0, px, py = self.tp(0, 0), self.tp(w * 256, 0), self.tp(0, w * 256)
        d = [(int(math.sqrt((q[0] - p0[0]) ** 2 + (q[1] - p0[1]) ** 2)) + 128) >> 8 for q in (px, py)]
        return min(d) or 1

    def add_line_edge(self, w, a, b, line_fill, left, right):
        wide = w != 0 and line_fill != 0
        h = w >> 1 if wide else 0
        if b[1] < a[1]:
            a, b = b, a
        e = Edge("wline" if wide else "line", x=a[0], y=a[1] - h, z=self.depth, left=left, right=right,
                 ex=b[0], ey=b[1] - h)
        if wide:
            e.line_fill, e.line_width, e.extent = line_fill, w, w
        self.objects.append(e)

    def line(self, p1, p2, left, right):
        self.add_line_edge(0, self.tp(*p1), self.tp(*p2), 0, left, right)

    def rect(self, origin, corner, fill, bw, bfill):
        if fill == 0 and (bfill == 0 or bw == 0):
            return
        w = self.width_of(bw) if bw > 0 and bfill != 0 else 0
        (ox, oy), (cx, cy) = origin, corner
        pts = [self.tp(ox, oy), self.tp(cx, oy), self.tp(cx, cy), self.tp(ox, cy)]
        for k in range(4):
            self.add_line_edge(w, pts[k], pts[(k + 1) % 4], bfill, 0, fill)

    def polygon(self, points, fill, bw, bfill):
        if not (bw != 0 and bfill != 0) and fill == 0:
            return
        w = self.width_of(bw)
        tps = [self.tp(*p) for p in points]
        for i in range(1, len(tps)):
            self.add_line_edge(w, tps[i - 1], tps[i], bfill, fill, 0)

    # curves on a stack: a list of [x0, y0, x1, y1, x2, y2]
    def subdivide(self, p0, p1, p2, wide):
        stack = [list(p0) + list(p1) + list(p2)]

        def split_at(i, t):
            x0, y0, x1, y1, x2, y2 = stack[i]
            ly = y0 + trunc((y1 - y0) * t)
            ry = y1 + trunc((y2 - y1) * t)
            sy = ly + trunc((ry - ly) * t)
            ly = min(max(ly, min(y0, sy)), max(y0, sy))
            ry = min(max(ry, min(sy, y2)), max(sy, y2))
            lx = x0 + trunc((x1 - x0) * t)
            rx = x1 + trunc((x2 - x1) * t)
            sx = lx + trunc((rx - lx) * t)
            stack[i] = [x0, y0, lx, ly, sx, sy]
            stack.append([sx, sy, rx, ry, x2, y2])
            return len(stack) - 1

        def split_half(i):
            c = stack[i]
            new = [0] * 6
            for k in (0, 1):
                p0_, p1_, p2_ = c[k], c[2 + k], c[4 + k]
                q0 = p0_ + ((p1_ - p0_) >> 1)
                q1 = p1_ + ((p2_ - p1_) >> 1)
                m = q1 + ((q0 - q1) >> 1)
                c[2 + k], c[4 + k] = q0, m
                new[k], new[2 + k], new[4 + k] = m, q1, p2_
            stack.append(new)
            return len(stack) - 1

        def extremum(i, axis):
            c = stack[i]
            d1, d2 = c[2 + axis] - c[axis], c[4 + axis] - c[2 + axis]
            if d1 * d2 < 0:
                return split_at(i, abs(d1) / abs(d2 - d1))
            return i

        def sub(i):
            c = stack[i]
            if c[1] == c[5]:
                return i
            dy = abs(c[5] - c[1])
            if dy >= 256:
                return split_half(i)
            if abs(c[4] - c[0]) > 32 * dy:
                return split_half(i)
            return i

        def sub_from(i):
            n = sub(i)
            if n == i:
                return i
            return max(sub_from(i), sub_from(n))

        second = extremum(0, 1)
        highest = second
        if wide:
            highest = max(highest, extremum(0, 0))
            if second != 0:
                highest = max(highest, extremum(second, 0))
        for i in range(0, highest + 1):
            n = sub(i)
            if n != i:
                sub_from(i)
                sub_from(n)
        return stack

    def add_curves(self, stack, w, line_fill, left, right):
        wide = w != 0 and line_fill != 0
        h = w >> 1 if wide else 0
        for c in reversed(stack):  # the highest stack index first
            x0, y0, vx, vy, x2, y2 = c
            if y2 < y0:
                x0, y0, x2, y2 = x2, y2, x0, y0
            e = Edge("wbez" if wide else "bez", x=x0, y=y0 - h, z=self.depth, left=left, right=right,
                     vx=vx, vy=vy - h, ex=x2, ey=y2 - h)
            if wide:
                e.line_fill, e.line_width, e.extent = line_fill, w, w
            self.objects.append(e)

    def bezier(self, p1, p2, via, left, right):
        stack = self.subdivide(self.tp(*p1), self.tp(*via), self.tp(*p2), False)
        self.add_curves(stack, 0, 0, left, right)

    def oval(self, origin, corner, fill, bw, bfill):
        if fill == 0 and (bfill == 0 or bw <= 0):
            return
        w = self.width_of(bw) if bw > 0 and bfill != 0 else 0
        cx, rx = (corner[0] + origin[0]) >> 1, (corner[0] - origin[0]) >> 1
        cy, ry = (corner[1] + origin[1]) >> 1, (corner[1] - origin[1]) >> 1

        def cs(k):
            exact = {0: (1.0, 0.0), 8: (0.0, 1.0), 16: (-1.0, 0.0), 24: (0.0, -1.0), 32: (1.0, 0.0)}
            return exact.get(k, (math.cos(k * math.pi / 16), math.sin(k * math.pi / 16)))

        for k in range(0, 32, 2):
            a = (trunc(rx * cs(k)[0] + cx), trunc(ry * cs(k)[1] + cy))
            b = (trunc(rx * cs(k + 2)[0] + cx), trunc(ry * cs(k + 2)[1] + cy))
            v = (2 * trunc(rx * cs(k + 1)[0] + cx) - ((a[0] + b[0]) >> 1),
                 2 * trunc(ry * cs(k + 1)[1] + cy) - ((a[1] + b[1]) >> 1))
            stack = self.subdivide(self.tp(*a), self.tp(*v), self.tp(*b), w != 0 and bfill != 0)
            self.add_curves(stack, w, bfill, 0, fill)

    def bezier_shape(self, points, fill, lw, lfill):
        stroked = lw != 0 and lfill != 0
        if not stroked and fill == 0:
            return
        w = max(1, self.width_of(lw)) if lw else 0
        for k in range(0, len(points), 3):
            a, v, b = (self.tp(*p) for p in points[k:k + 3])
            if v == a or v == b:
                self.add_line_edge(w, a, b, lfill, fill, 0)
            else:
                self.add_curves(self.subdivide(a, v, b, stroked), w, lfill, fill, 0)

    def compressed(self, points, segments, fill_list):
        """segments: (left, right, width, line) per segment, fills as 1-based positions in fill_list."""
        pick = lambda k: fill_list[k - 1] if k else 0  # noqa: E731
        for k, (left, right, width, line) in enumerate(segments):
            lf, rf, lnf = pick(left), pick(right), pick(line)
            w = self.width_of(width) if width else 0
            if lf == rf and (w == 0 or lnf == 0):
                continue
            a, v, b = points[3 * k:3 * k + 3]
            if v == a or v == b:
                if a != b:
                    self.add_line_edge(w, self.tp(*a), self.tp(*b), lnf, lf, rf)
            else:
                stack = self.subdivide(self.tp(*a), self.tp(*v), self.tp(*b), w != 0 and lnf != 0)
                self.add_curves(stack, w, lnf, lf, rf)

    def external_edge(self, index, x, y, z, left, right, lines_at):
        """lines_at(y) answers (x, lines left) for the scan line y when the edge becomes active."""
        self.objects.append(Edge("ext", x=x, y=y, z=z, left=left, right=right, index=index, lines_at=lines_at))

    def _orientation(self, fill, origin, direction, normal, w, h):
        o = self.tp(*origin)
        d = self.tp(direction[0] + origin[0], direction[1] + origin[1])
        n = self.tp(normal[0] + origin[0], normal[1] + origin[1])
        fill.ox, fill.oy = o
        dx, dy = d[0] - o[0], d[1] - o[1]
        ln = dx * dx + dy * dy
        fill.ux, fill.uy = (trunc(dx * w * 65536.0 / ln), trunc(dy * w * 65536.0 / ln)) if ln > 0 else (0, 0)
        nx, ny = n[0] - o[0], n[1] - o[1]
        ln = nx * nx + ny * ny
        fill.vx, fill.vy = (trunc(nx * h * 65536.0 / ln), trunc(ny * h * 65536.0 / ln)) if ln > 0 else (0, 0)

    def _new_fill(self, fill):
        self.next_fill += 20
        self.fills[self.next_fill] = fill
        return self.next_fill

    def gradient(self, ramp, origin, direction, normal, radial):
        f = Fill("radial" if radial else "linear", ramp=[self.colour(c) for c in ramp])
        self._orientation(f, origin, direction, normal, len(ramp), len(ramp))
        return self._new_fill(f)

    def bitmap_fill(self, form, cmap, tile, origin, direction, normal):
        """form: (width, height, depth, words)."""
        w, h, d, words = form
        f = Fill("bitmap", width=w, height=h, depth=d, words=list(words), cmap=[self.colour(c) for c in cmap or []], tile=tile,
                 row_words=(w + 32 // d - 1) // (32 // d))
        self._orientation(f, origin, direction, normal, w, h)
        return self._new_fill(f)

    def external_fill(self, run_colour):
        """run_colour(left, right, y) answers the sample words of an external fill's run."""
        return self._new_fill(Fill("ext", colours=run_colour))

    # ---- rendering ----------------------------------------------------------------------
    def render(self):
        cl, ct, cr, cb = self.clip
        cl = max(cl, 0)
        cr = min(cr, self.span_pixels)
        self.clipr = (cl, ct, cr, cb)
        S = self.shift
        self.scan_left, self.scan_right = cl << S, cr << S
        scan_top, scan_bottom = ct << S, cb << S
        get = []
        for e in self.objects:
            if e.y >= scan_bottom:
                continue
            if e.kind != "ext":
                hw = e.extent if e.wide else 0
                if e.ey + hw < scan_top:
                    continue
                if e.x - hw >= self.scan_right and e.ex - hw >= self.scan_right:
                    continue
            get.append(e)
        span = [0] * (self.span_pixels + 1)
        self.span = span
        if not get:
            y = scan_bottom
        else:
            quick_sort(get, 0, len(get) - 1)
            y = max(get[0].y, scan_top)
        self.dirty_left, self.dirty_right = self.span_pixels, 0
        aet = []
        gi = 0
        mask = self.aa - 1
        while True:
            # the GET step
            while gi < len(get) and get[gi].y <= y:
                e = get[gi]
                gi += 1
                if e.kind == "ext":
                    e.x, e.lines = e.lines_at(y)
                    e.y = y
                elif e.kind == "line":
                    self.first_line(e, y)
                elif e.kind == "wline":
                    self.prepare_wide_line(e, y)
                elif e.kind == "bez":
                    self.first_bezier(e, y)
                else:
                    self.prepare_wide_bezier(e, y)
                self.insert(aet, e)
            # the fill scan
            if (y & mask) == 0:
                lo = max(self.dirty_left >> S, 0)
                hi = min((self.dirty_right >> S) + 1, self.span_pixels)
                for i in range(lo, hi):
                    span[i] = 0
                self.dirty_left, self.dirty_right = self.span_pixels, 0
            self.y = y
            self.covered = 0
            self.fill_scan(aet)
            # the display
            if (y & mask) == mask:
                py = y >> S
                if ct <= py < cb:
                    left = max(self.dirty_left >> S, cl)
                    right = min((self.dirty_right + self.aa - 1) >> S, cr)
                    if right >= cl and left < cr:
                        self.show(left, right, py)
                if (gi >= len(get) and not aet) or y >= scan_bottom:
                    return self.dest
            y += 1
            # the AET update
            i = 0
            while i < len(aet):
                e = aet[i]
                if e.lines == 1:
                    del aet[i]
                    continue
                e.lines -= 1
                if e.kind == "ext":
                    pass
                elif e.kind == "line":
                    self.step_line(e)
                elif e.kind == "wline":
                    self.step_wide_line(e)
                elif e.kind == "bez":
                    self.step_bez(e.f, y)
                    e.x = e.f[0] >> 8
                else:
                    self.step_wide_bez(e, y)
                j = i
                while j > 0 and aet[j - 1].x > aet[j].x:
                    aet[j - 1], aet[j] = aet[j], aet[j - 1]
                    j -= 1
                i += 1

    def show(self, left, right, y):
        """The span buffer's words [left, right) are copied into row y of the destination (rule 3).
        Every row shown is kept in shown, for destinations of other depths and rules."""
        self.shown.append((left, right, y, list(self.span)))
        for x in range(max(left, 0), min(right, self.width)):
            if 0 <= y < self.height:
                self.dest[y * self.width + x] = self.span[x]

    def insert(self, aet, e):
        if e.lines <= 0:
            return
        p = 0
        while p < len(aet) and aet[p].x < e.x:
            p += 1
        while p < len(aet) and aet[p].x == e.x and (aet[p] is e or aet[p].y < e.y):
            p += 1
        aet.insert(p, e)

    # lines
    def first_line(self, e, y, wide=False):
        if not wide and e.ey <= y:
            e.lines = 0
            return
        dx, dy = e.ex - e.x, e.ey - e.y
        if dy:
            w = abs(dx)
            e.error = 1 - dy if dx < 0 else 0
            e.xstep = 0
            if w >= dy:
                e.xstep = (-1 if dx < 0 else 1) * (w // dy)
                w = w % dy
        else:
            e.xstep, e.error, w = dx, 0, 0
        e.lines, e.xsign, e.estep, e.eadj = dy, -1 if dx < 0 else 1, w, dy
        if y != e.y:
            k = y - e.y
            if k > 100000:
                # k steps at once: the error stays in (-dy, 0], one carry each time it passes 0
                error = e.error + k * e.estep
                carries = -(-error // dy) if error > 0 else 0
                e.x += k * e.xstep + carries * e.xsign
                e.error = error - carries * dy
            else:
                for _ in range(k):
                    self.step_line(e)
            e.lines = e.y + dy - y

    def step_line(self, e):
        e.error += e.estep
        e.x += e.xstep
        if e.error > 0:
            e.x += e.xsign
            e.error -= e.eadj

    def prepare_wide_line(self, e, y):
        ext = e.extent
        start = e.y
        self.first_line(e, start, wide=True)
        n = e.lines
        e.x -= ext >> 1
        e.lines = n + ext
        if e.xsign == -1:
            e.line_width = ext - e.xstep
            e.x += e.xstep
        else:
            e.line_width = ext + e.xstep
        e.entry, e.exit = 0, -n - (ext >> 1)
        e.suspended = 0 if (ext < 2 and e.exit < 0) else 1
        for _ in range(start, y):
            self.step_wide_line(e)
        e.lines -= max(y - start, 0)

    def step_wide_line(self, e):
        ext, half = e.extent, e.extent >> 1
        e.entry += 1
        e.exit += 1
        if e.entry >= half:
            e.suspended = 0
        if e.exit >= 0:
            e.suspended = 1
        old = e.x
        self.step_line(e)
        d = e.x - old
        if e.entry > ext and e.exit + half < 0:
            return
        if e.entry < ext:
            if e.xsign < 0:
                e.line_width -= d
            else:
                e.x = old
                e.line_width += d
        if half == -e.exit:
            if e.xsign <= 0:
                e.x = old
                e.line_width += e.xstep
            else:
                e.line_width -= e.xstep
        elif e.exit + half > 0:
            if e.xsign < 0:
                e.x = old
                e.line_width += d
            else:
                e.line_width -= d

    # curves: f = [fx, fy, fdx, fdy, fddx, fddy]
    def first_bezier(self, e, y, wide=False):
        if not wide and e.ey <= y:
            e.lines = 0
            return
        x0, y0, vx, vy, x2, y2 = e.x, e.y, e.vx, e.vy, e.ex, e.ey
        if 2 * (y2 - y0) > 0:
            s = 0x1000000 // (2 * (y2 - y0))
            h, l = (s >> 16) & 0xFF, s & 0xFFFF
            s2 = ((h * h << 16) + 2 * h * l + (l * l >> 16)) >> 8
        else:
            s, s2 = 0x800000, 0x400000
        fddx = s32(2 * (x0 + x2 - 2 * vx) * s2)
        fdx = s32(2 * (vx - x0) * s + (fddx >> 1))
        fddy = s32(2 * (y0 + y2 - 2 * vy) * s2)
        fdy = s32(2 * (vy - y0) * s + (fddy >> 1))
        e.lines = y2 - y0
        e.f = [x0 << 8, y0 << 8, fdx, fdy, fddx, fddy]
        if y != y0:
            self.step_bez(e.f, y)
            e.x = e.f[0] >> 8
            e.lines = y2 - y

    @staticmethod
    def step_bez(f, y):
        while f[1] < (y << 8) and f[3] >= 0:
            f[0] = s32(f[0] + ((f[2] + 0x8000) >> 16))
            f[1] = s32(f[1] + ((f[3] + 0x8000) >> 16))
            f[2] = s32(f[2] + f[4])
            f[3] = s32(f[3] + f[5])

    def prepare_wide_bezier(self, e, y):
        ext, hw, ex, start = e.extent, e.extent >> 1, e.ex, e.y
        self.first_bezier(e, start, wide=True)
        n = e.lines
        e.f2 = list(e.f)
        left = e.f[2] < 0
        fx1 = e.f[0] - hw * 256 if left else e.f[0] + hw * 256
        e.f2[0] = fx1 + ext * 256 if left else fx1 - ext * 256
        e.f2[1] = e.f[1] + ext * 256
        e.lead = ex - hw + (0 if left else ext)
        if n == 0:
            fx1 = e.lead << 8
        e.f[0] = fx1
        e.lines = n + ext
        e.entry, e.exit = 0, -n - hw
        e.suspended = 0 if (ext < 2 and e.exit < 0) else 1
        self._wide_bez_x(e)
        for yy in range(start, y):
            self.step_wide_bez(e, yy)
        e.lines -= max(y - start, 0)

    def _wide_bez_x(self, e):
        x1, x2 = e.f[0] >> 8, e.f2[0] >> 8
        e.x = min(x1, x2)
        e.line_width = max(e.extent, abs(x1 - x2))

    def step_wide_bez(self, e, y):
        half = e.extent >> 1
        e.entry += 1
        e.exit += 1
        if e.entry >= half:
            e.suspended = 0
        if e.exit >= 0:
            e.suspended = 1
        if e.exit + half < 0:
            self.step_bez(e.f, y)
        else:
            e.f[0] = e.lead << 8
        self.step_bez(e.f2, y)
        self._wide_bez_x(e)

    # ---- fills ----------------------------------------------------------------------------
    def fill_scan(self, aet):
        self.stack = []  # entries [fill, depth, rightX]; index 0 is the bottom (top fill)
        right_x = self.scan_right
        i = 0
        while i < len(aet):
            e = aet[i]
            left_x = right_x = e.x
            if left_x >= self.scan_right:
                return
            self.drop(left_x)
            if e.wide and e.line_fill:
                depth, stroke_right = e.z * 2 + 1, left_x + e.line_width
                for entry in self.stack:
                    if entry[0] == e.line_fill and entry[1] == depth:
                        entry[2] = max(entry[2], stroke_right)
                        break
                else:
                    self.show_fill(e.line_fill, depth, stroke_right)
                self.drop(left_x)
            if not e.suspended:
                for f in (e.left, e.right):
                    if f:
                        self.toggle(f, e.z * 2, NO_RIGHT)
                self.drop(left_x)
            i += 1
            if i < len(aet):
                right_x = aet[i].x
                if right_x >= self.scan_left:
                    self.paint_run(left_x, right_x)
        if right_x < self.scan_right:
            self.paint_run(right_x, self.scan_right)

    # the stack as the module keeps it: new entries on top (end of the list), the best at 0
    @staticmethod
    def beats(a, b):
        return a[1] > b[1] or (a[1] == b[1] and (a[0] & M32) < (b[0] & M32))

    def show_fill(self, fill, depth, right):
        self.stack.append([fill, depth, right])
        if len(self.stack) > 1 and self.beats(self.stack[-1], self.stack[0]):
            self.stack[-1], self.stack[0] = self.stack[0], self.stack[-1]

    def hide(self, fill, depth):
        # search from the top of the stack (the newest) towards the bottom
        for k in range(len(self.stack) - 1, -1, -1):
            if self.stack[k][0] == fill and self.stack[k][1] == depth:
                break
        else:
            return False
        top = len(self.stack) - 1
        if k == top:
            self.stack.pop()
            return True
        self.stack[k] = self.stack[top]
        self.stack.pop()
        if len(self.stack) > 1:
            best = len(self.stack) - 1
            for p in range(len(self.stack) - 2, -1, -1):
                if self.beats(self.stack[p], self.stack[best]):
                    best = p
            if best != 0:
                self.stack[best], self.stack[0] = self.stack[0], self.stack[best]
        return True

    def toggle(self, fill, depth, right):
        if not self.stack or not self.hide(fill, depth):
            self.show_fill(fill, depth, right)

    def top_fill(self):
        return self.stack[0][0] if self.stack else 0

    def top_right(self):
        return self.stack[0][2] if self.stack else NO_RIGHT

    def drop(self, x):
        while self.stack and self.top_right() <= x:
            self.hide(self.stack[0][0], self.stack[0][1])

    def paint_run(self, left, right):
        start, stop = left, self.top_right()
        while right > stop:
            if self.top_fill():
                self.fill_span(self.top_fill(), start, stop)
            self.drop(stop)
            start, stop = stop, self.top_right()
        if self.stack and self.top_fill():
            self.fill_span(self.top_fill(), start, right)

    def fill_span(self, fill, left, right):
        S = self.shift
        x0 = max(left, self.covered, self.scan_left)
        x1 = min(right, self.span_pixels << S, self.scan_right)
        self.dirty_left = min(self.dirty_left, x0)
        self.dirty_right = max(self.dirty_right, x1)
        self.covered = max(self.covered, x1)
        if x1 <= x0:
            return
        if fill & 0xFF000000:
            self.colour_run(fill, x0, x1)
            return
        f = self.fills[fill]
        if f.kind == "ext":
            for x, b in zip(range(x0, x1), f.colours(x0, x1, self.y)):
                if self.aa == 1:
                    self.span[x] = b
                else:
                    self.span[x >> S] += (b & self.sample_mask) >> self.sample_shift
        elif f.kind == "linear":
            self.linear(f, x0, x1)
        elif f.kind == "radial":
            self.radial(f, x0, x1)
        else:
            self.bitmap(f, x0, x1)

    # painting one colour per position: colour_at(x) answers the colour at sample x or None to stop
    def phases(self, x, x1, colour_at):
        A, S = self.aa, self.shift
        if A == 1:
            while x < x1:
                c = colour_at(x, 1)
                if c is None:
                    return x
                self.span[x] = c
                x += 1
            return x
        partial = lambda c: (c & self.sample_mask) >> self.sample_shift  # noqa: E731
        full = lambda c: (c & ((self.sample_mask >> S) | 0xF0F0F0F0)) >> S  # noqa: E731
        first_full = min((x + A - 1) & ~(A - 1), x1)
        last_full = (x1 - 1) & ~(A - 1)
        while x < first_full:
            c = colour_at(x, 1)
            if c is None:
                return x
            self.span[x >> S] += partial(c)
            x += 1
        while x < last_full:
            c = colour_at(x, A)
            if c is None:
                return x
            self.span[x >> S] += full(c)
            x += A
        while x < x1:
            c = colour_at(x, 1)
            if c is None:
                return x
            self.span[x >> S] += partial(c)
            x += 1
        return x

    def colour_run(self, c, x0, x1):
        if x0 < x1:
            self.phases(x0, x1, lambda x, k: c)

    def coords(self, f, x):
        dy, dx = self.y - f.oy, x - f.ox
        return s32(dy * f.uy + dx * f.ux), s32(dy * f.vy + dx * f.vx)

    def linear(self, f, x0, x1):
        ramp, n = f.ramp, len(f.ramp)
        idx = lambda x: self.coords(f, x)[0] >> 16  # noqa: E731
        clamp = lambda i: ramp[0 if i < 0 else n - 1 if i >= n else i]  # noqa: E731
        x = x0
        while not (0 <= idx(x) < n) and x < x1:
            x += 1
        if x > x0:
            self.colour_run(clamp(idx(x)), x0, x)

        def at(xx, k):
            i = idx(xx)
            return ramp[i] if 0 <= i < n else None

        x = self.phases(x, x1, at)
        if x < x1:
            self.colour_run(clamp(idx(x)), x, x1)

    def radial(self, f, x0, x1):
        ramp, n = f.ramp, len(f.ramp)
        limit = (n - 1) ** 2

        def r2(x):
            s, t = self.coords(f, x)
            return (s >> 16) ** 2 + (t >> 16) ** 2

        def start(x):
            s, t = self.coords(f, x)
            a, b = s >> 16, t >> 16
            if a == 0:
                return abs(b)
            if b == 0:
                return abs(a)
            return int(math.sqrt(a * a + b * b) + 0.5)

        x = x0
        while r2(x) >= limit and x < x1:
            x += 1
        if x > x0:
            self.colour_run(ramp[n - 1], x0, x)
        state = {}
        if x < f.ox:
            end = min(f.ox, x1)
            state["i"] = start(x)

            def falling(xx, k):
                r = r2(xx)
                while state["i"] > 0 and (state["i"] - 1) ** 2 > r:
                    state["i"] -= 1
                return ramp[state["i"]]

            x = self.phases(x, end, falling)
        if x < x1:
            state["i"] = start(x)
            if r2(x) < limit:
                def rising(xx, k):
                    r = r2(xx)
                    if (state["i"] + 1) ** 2 < r:
                        while (state["i"] + 1) ** 2 < r and state["i"] < n - 1:
                            state["i"] += 1
                        if r >= limit:
                            return None
                    return ramp[state["i"]]

                x = self.phases(x, x1, rising)
        if x < x1:
            self.colour_run(ramp[n - 1], x, x1)

    def bitmap(self, f, x0, x1):
        W, H, D, RW = f.width, f.height, f.depth, f.row_words
        if W == 0 or H == 0:
            return

        def at(x, k):
            u, v = self.coords(f, x)
            if f.tile:
                u %= W * 65536
                v %= H * 65536
                col, row = u >> 16, v >> 16
            else:
                col = min(max(u >> 16, 0), W - 1)
                row = min(max(v >> 16, 0), H - 1)
            if D == 32:
                p = f.words[row * RW + col]
                if p and not p & 0xFF000000:
                    p |= 0xFF000000
                return p
            k_ = {16: 1, 8: 2, 4: 3, 2: 4, 1: 5}[D]
            w = f.words[(col >> k_) + row * RW]
            value = (w >> (32 - D - (col % (1 << k_)) * D)) & ((1 << D) - 1)
            if D == 16:
                if value == 0:
                    return 0
                r5, g5, b5 = (value >> 10) & 31, (value >> 5) & 31, value & 31
                e = lambda c: (c << 3) + (c >> 2)  # noqa: E731
                return 0xFF000000 + (e(r5) << 16) + (e(g5) << 8) + e(b5)
            return f.cmap[value] if f.cmap else 0

        if self.adjust:
            plain = at
            at = lambda x, k: self.adjust_pixel(plain(x, k))  # noqa: E731

        # u and v advance by whole steps from the run's start; coordinates are recomputed per
        # position, which is the same as adding the x-steps
        self.phases(x0, x1, at)
