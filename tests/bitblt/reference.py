"""A reference of the bit-block transfer written from the rules' definitions: the 42
combination rules on one word, colour maps, and whole transfers modelled pixel by pixel
(for the rules that act on each pixel alone), warps, lines and strings."""

M32 = 0xFFFFFFFF


# ---- Fields and pixels ----------------------------------------------------------------

def fields(depth):
    """(shift, bits) of each field of a word at a destination depth."""
    if depth == 32:
        return [(0, 8), (8, 8), (16, 8), (24, 8)]
    if depth == 16:
        return [(0, 5), (5, 5), (10, 5), (16, 5), (21, 5), (26, 5)]
    return [(s, depth) for s in range(0, 32, depth)]


def pixel_shifts(depth):
    return list(range(0, 32, depth))


def pmask(depth):
    return M32 if depth == 32 else (1 << depth) - 1


def per_field(s, d, depth, op):
    r = 0
    for shift, bits in fields(depth):
        mx = (1 << bits) - 1
        r |= (op((s >> shift) & mx, (d >> shift) & mx, mx, bits) & mx) << shift
    return r


def per_pixel(s, d, depth, op):
    if depth == 32:
        return op(s, d) & M32
    mx = pmask(depth)
    r = 0
    for shift in pixel_shifts(depth):
        r |= (op((s >> shift) & mx, (d >> shift) & mx) & mx) << shift
    return r


def byte(w, i):
    return (w >> (8 * i)) & 0xFF


# ---- State a rule may read or change --------------------------------------------------

class RuleState:
    def __init__(self, depth, dest_mask=M32, source_alpha=0, color=0xFFFFFF, alpha=255,
                 gamma=None, ungamma=None, cmap=None):
        self.depth = depth
        self.dest_mask = dest_mask
        self.source_alpha = source_alpha
        self.color = color
        self.alpha = alpha
        self.gamma = gamma
        self.ungamma = ungamma
        self.cmap = cmap          # a ColorMap whose table the tallies count into, or None
        self.translate = None     # the transfer's colour map, which rule 41 narrows through
        self.source_depth = 0
        self.bit_count = 0


def rgb_distance(a, b, bits):
    mx = (1 << bits) - 1
    return sum(abs(((a >> (c * bits)) & mx) - ((b >> (c * bits)) & mx)) for c in range(3))


def rgb_map(p, n_in, n_out):
    """The per-component depth conversion of the tally rules."""
    delta = n_out - n_in
    if delta > 0:
        k = (1 << n_in) - 1
        return (((p << delta) & (k << delta)) + ((p << 2 * delta) & (k << (delta + n_out)))
                + ((p << 3 * delta) & (k << (delta + 2 * n_out)))) & M32
    if delta == 0:
        return p & (0x7FFF if n_in == 5 else 0xFFFFFF)
    if p == 0:
        return 0
    e = n_in - n_out
    k = (1 << n_out) - 1
    q = p >> e
    v = (q & k) + ((q >> e) & (k << n_out)) + ((q >> 2 * e) & (k << 2 * n_out))
    return v or 1


def tally(st, d, inside_only):
    cm = st.cmap
    if cm is None or (cm.flags & 5) != 5:
        return
    mx = pmask(st.depth)
    for shift in pixel_shifts(st.depth):
        if inside_only and (st.dest_mask & (mx << shift)) == 0:
            continue
        p = (d >> shift) & mx
        if st.depth < 16:
            index = p
        else:
            index = rgb_map(p, 5 if st.depth == 16 else 8, cm.bits_per_color)
        cm.table[index & cm.mask] = (cm.table[index & cm.mask] + 1) & M32


def component_alpha32(st, c, d):
    """Rule 41 on one 32-bit pixel; a coverage without colour bytes leaves d."""
    if c & 0xFFFFFF == 0:
        return d
    m = st.color & M32
    a = st.alpha & 255
    cov = [byte(c, i) for i in range(4)]
    if a != 255:
        cov = [(x * a) >> 8 for x in cov]
    r = 0
    for i in range(3):
        x, y = byte(d, i), byte(m, i)
        if st.ungamma is not None:
            x, y = st.ungamma[x], st.ungamma[y]
        v = min(255, ((y * cov[i]) >> 8) + ((x * (255 - cov[i])) >> 8))
        if st.gamma is not None:
            v = st.gamma[v]
        r |= v << (8 * i)
    alpha = min(255, cov[3] + (((255 - cov[3]) * (d >> 24)) >> 8))
    return r | (alpha << 24)


def expand16(p):
    return ((p & 0x7C00) << 9) | ((p & 0x3E0) << 6) | ((p & 0x1F) << 3) | 0xFF000000


def blend_scaled(s, d):
    a = s >> 24
    if a == 0:
        return d
    if a == 255:
        return s
    u = 255 - a
    r = min(255, a + ((byte(d, 3) * u) >> 8)) << 24
    for i in range(3):
        r |= min(255, ((byte(d, i) * u) >> 8) + byte(s, i)) << (8 * i)
    return r


def rule(n, s, d, st):
    """Rule n applied to source word s and destination word d."""
    depth = st.depth
    if n == 0: return 0
    if n == 1: return s & d
    if n == 2: return s & ~d & M32
    if n == 3: return s
    if n == 4: return ~s & d & M32
    if n in (5, 15, 16, 17): return d
    if n == 6: return s ^ d
    if n == 7: return s | d
    if n == 8: return ~(s | d) & M32
    if n == 9: return (~s ^ d) & M32
    if n == 10: return ~d & M32
    if n == 11: return (s | ~d) & M32
    if n == 12: return ~s & M32
    if n == 13: return (~s | d) & M32
    if n == 14: return ~(s & d) & M32
    if n == 18: return (s + d) & M32
    if n == 19: return (s - d) & M32
    if n == 20: return per_field(s, d, depth, lambda a, b, mx, bits: min(a + b, mx))
    if n == 21: return per_field(s, d, depth, lambda a, b, mx, bits: abs(a - b))
    if n == 22:
        if depth < 16:
            if s != d:
                mx = pmask(depth)
                st.bit_count += sum(((s >> sh) & mx) != ((d >> sh) & mx) for sh in pixel_shifts(depth))
        elif depth == 16:
            st.bit_count += rgb_distance(s & 0xFFFF, d & 0xFFFF, 5) + rgb_distance(s >> 16, d >> 16, 5)
        else:
            st.bit_count += rgb_distance(s, d, 8)
        return d
    if n == 23:
        tally(st, d, False)
        return d
    if n == 24:
        a = s >> 24
        if a == 0: return d
        if a == 255: return s
        u = 255 - a
        r = 0
        for i in range(3):
            r |= ((byte(s, i) * a + byte(d, i) * u + 254) // 255) << (8 * i)
        return r | (((255 * a + byte(d, 3) * u + 254) // 255) << 24)
    if n == 25:
        if s == 0: return d
        return per_pixel(s, d, depth, lambda a, b: a if a != 0 else b)
    if n == 26: return per_pixel(s, d, depth, lambda a, b: b if a == 0 else 0)
    if n == 27: return per_field(s, d, depth, lambda a, b, mx, bits: max(a, b))
    if n == 28: return per_field(s, d, depth, lambda a, b, mx, bits: min(a, b))
    if n == 29: return per_field(s, d, depth, lambda a, b, mx, bits: min(mx - a, b))
    if n in (30, 31):
        paint = n == 31
        if paint and s == 0: return d
        if depth < 16: return d
        al, u = st.source_alpha, 255 - st.source_alpha
        if depth == 32:
            return sum((((byte(s, i) * al + byte(d, i) * u + 254) // 255) & 255) << (8 * i) for i in range(4))
        r = d
        for psh in (0, 16):
            pm = 0xFFFF << psh
            sp, dp = (s >> psh) & 0xFFFF, (d >> psh) & 0xFFFF
            if st.dest_mask & pm == 0 or (paint and sp == 0):
                continue
            b = 0
            for csh in (0, 5, 10):
                b |= ((((sp >> csh) & 31) * al + ((dp >> csh) & 31) * u + 254) // 255 & 31) << csh
            r = (r & ~pm & M32) | (b << psh)
        return r
    if n == 32:
        mx = pmask(depth)
        for sh in pixel_shifts(depth):
            if st.dest_mask & ((mx << sh) & M32) == 0:
                continue
            sp, dp = (s >> sh) & mx, (d >> sh) & mx
            if depth < 16:
                st.bit_count += sp != dp
            else:
                st.bit_count += rgb_distance(sp, dp, 5 if depth == 16 else 8)
        return d
    if n == 33:
        tally(st, d, True)
        return d
    if n in (34, 35, 36): return blend_scaled(s, d)
    if n == 37: return per_field(s, d, depth, lambda a, b, mx, bits: ((a + 1) * (b + 1) - 1) >> bits)
    if n == 38:
        if depth == 32: return d
        mx = pmask(depth)
        shifts = pixel_shifts(depth)
        return sum(((d >> lo) & mx) << hi for lo, hi in zip(shifts, reversed(shifts)))
    if n == 39: return per_pixel(s, d, depth, lambda a, b: 0 if a == b else b)
    if n == 40:
        if depth == 32 and d != 0 and d >> 24 == 0:
            return d | (s & 0xFF000000)
        return d
    if n == 41:
        if s == 0: return d
        if depth == 32: return component_alpha32(st, s, d)
        if depth < 16:
            pm, r = pmask(depth), 0
            for sh in pixel_shifts(depth):
                sp, dp = (s >> sh) & pm, (d >> sh) & pm
                if sp:
                    colour = PALETTE[dp]
                    b = component_alpha32(st, PALETTE[sp], colour)
                    if b != colour:
                        dp = indexed_pixel(st, b, depth)
                r |= dp << sh
            return r
        r = 0
        for sh in (0, 16):
            sp, dp = (s >> sh) & 0xFFFF, (d >> sh) & 0xFFFF
            if sp == 0:
                r |= dp << sh
                continue
            b = component_alpha32(st, expand16(sp), expand16(dp))
            q = ((b >> 9) & 0x7C00) | ((b >> 6) & 0x3E0) | ((b >> 3) & 0x1F)
            r |= (q or 1) << sh
        return r
    raise ValueError(n)


def indexed_pixel(st, c, depth):
    """A blended colour back at an indexed depth: through the transfer's colour map when it takes
    16- or 32-bit colours, else the nearest opaque palette entry (the first of equals)."""
    cm = st.translate
    if cm is not None and cm.flags & 1 and st.source_depth >= 16:
        p = ((c >> 9) & 0x7C00) | ((c >> 6) & 0x3E0) | ((c >> 3) & 0x1F) if st.source_depth == 16 else c
        return (cm.map(p) & pmask(depth)) or 1
    def distance(e):
        return sum((byte(c, k) - byte(e, k)) ** 2 for k in range(3))
    return min(range(1, 1 << depth), key=lambda i: (distance(PALETTE[i]), i))


# ---- Colour maps ------------------------------------------------------------------

class ColorMap:
    """The colour-map view the loader makes: flags, lookup table, shifts and masks."""

    def __init__(self, source_depth, dest_depth, table=None, shifts=None, masks=None, new_style=False,
                 present=True):
        self.flags = 0
        self.mask = 0
        self.bits_per_color = 0
        self.table = None
        self.shifts = self.masks = None
        self.source_depth, self.dest_depth = source_depth, dest_depth
        if present:
            self.flags = 1
            size = len(table) if table is not None else 0
            self.table = list(table) if table is not None else None
            if new_style:
                self.shifts, self.masks = shifts, masks
                self.flags |= 8
            assert size & (size - 1) == 0
            self.mask = size - 1
            self.bits_per_color = {512: 3, 4096: 4, 32768: 5}.get(size, 0)
            if size == 0:
                self.table = None
                self.mask = 0
            else:
                self.flags |= 4
            if not new_style:
                self.default_conversion()
            if self.shifts is not None and self.masks is not None:
                if list(self.shifts) == [0, 0, 0, 0] and list(self.masks) == [0xFF0000, 0xFF00, 0xFF, 0xFF000000]:
                    self.shifts = self.masks = None
                else:
                    self.flags |= 2
            else:
                self.shifts = self.masks = None
        if not self.flags & 8:
            self.default_conversion()

    def default_conversion(self):
        if self.source_depth <= 8:
            return
        src_bits = 5 if self.source_depth == 16 else 8
        if self.bits_per_color:
            target = self.bits_per_color
        elif self.dest_depth <= 8:
            return
        else:
            target = 5 if self.dest_depth == 16 else 8
        self.set_conversion(src_bits, target)

    def set_conversion(self, src_bits, target):
        delta = target - src_bits
        if delta == 0:
            return
        if delta > 0:
            m = (1 << src_bits) - 1
            self.masks = [m << 2 * src_bits, m << src_bits, m, 0]
        else:
            m = (1 << target) - 1
            self.masks = [m << (2 * src_bits - delta), m << (src_bits - delta), m << -delta, 0]
        self.shifts = [3 * delta, 2 * delta, delta, 0]
        self.flags |= 3

    def map(self, p, flags=None):
        flags = (self.flags if flags is None else flags) & ~8
        if not flags & 1:
            return p
        v = p
        if flags & 2:
            v = 0
            for sh, m in zip(self.shifts, self.masks):
                part = p & m
                v |= (part << sh) & M32 if sh >= 0 else part >> -sh
            if v == 0 and p != 0:
                v = 1
        if flags & 4:
            return self.table[v & self.mask]
        return v


# ---- Forms --------------------------------------------------------------------------

class Form:
    def __init__(self, width, height, depth, words=None):
        self.width, self.height, self.depth = width, height, depth
        self.d = abs(depth)
        self.msb = depth > 0
        self.ppw = 32 // self.d
        self.wpr = (width + self.ppw - 1) // self.ppw
        self.words = list(words) if words is not None else [0] * (self.wpr * height)

    def shift(self, x):
        pos = x % self.ppw
        return 32 - self.d - pos * self.d if self.msb else pos * self.d

    def get(self, x, y):
        return (self.words[y * self.wpr + x // self.ppw] >> self.shift(x)) & pmask(self.d)

    def put(self, x, y, v):
        i = y * self.wpr + x // self.ppw
        sh = self.shift(x)
        m = pmask(self.d) << sh
        self.words[i] = (self.words[i] & ~m & M32) | ((v << sh) & m)

    def copy(self):
        return Form(self.width, self.height, self.depth, self.words)


def clip(dest, source, dx, dy, w, h, sx, sy, cx, cy, cw, ch, warping=False):
    """The transfer's clipped rectangle (sx, sy, dx, dy, bbW, bbH), or None when empty."""
    if cx < 0: cw += cx; cx = 0
    if cy < 0: ch += cy; cy = 0
    if cx + cw > dest.width: cw = dest.width - cx
    if cy + ch > dest.height: ch = dest.height - cy
    if dx >= cx: bx, bw, bsx = dx, w, sx
    else: bsx, bw, bx = sx + (cx - dx), w - (cx - dx), cx
    if bx + bw > cx + cw: bw = cx + cw - bx
    if dy >= cy: by, bh, bsy = dy, h, sy
    else: bsy, bh, by = sy + (cy - dy), h - (cy - dy), cy
    if by + bh > cy + ch: bh = cy + ch - by
    if source is not None and not warping:
        if bsx < 0: bx -= bsx; bw += bsx; bsx = 0
        if bsx + bw > source.width: bw = source.width - bsx
        if bsy < 0: by -= bsy; bh += bsy; bsy = 0
        if bsy + bh > source.height: bh = source.height - bsy
    if bw <= 0 or bh <= 0:
        return None
    return bsx, bsy, bx, by, bw, bh


# Rules that act on each pixel alone, so a transfer of them can be modelled pixel by pixel,
# at every depth and at depth 32 only.
PIXEL_RULES = [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 20, 21, 25, 26, 27, 28, 29, 32, 37, 39]
PIXEL_RULES_32 = [24, 30, 31, 34, 40, 41]


def transfer(rule_no, dest, source=None, halftone=None, cmap=None, dx=0, dy=0, w=None, h=None, sx=0, sy=0,
             cx=0, cy=0, cw=None, ch=None, state=None):
    """Transfers in place onto dest; answers (affected rectangle, bit count)."""
    w = dest.width if w is None else w
    h = dest.height if h is None else h
    cw = dest.width if cw is None else cw
    ch = dest.height if ch is None else ch
    if rule_no in (0, 5, 10, 15):
        source = None
        halftone = None
    r = clip(dest, source, dx, dy, w, h, sx, sy, cx, cy, cw, ch)
    st = state or RuleState(dest.d)
    st.depth = dest.d
    if r is None:
        return (0, 0, 0, 0), st.bit_count
    bsx, bsy, bx, by, bw, bh = r
    snapshot = source.copy() if source is not None else None
    if cmap is None and source is not None:
        cmap = ColorMap(source.d, dest.d, present=False)
    if (source is not None and rule_no in (34, 41) and source.d == 32 and source is not dest
            and (dest.d in (32, 16) or (dest.d == 8 and cmap.flags & 1))):
        alpha_fast_path(rule_no, dest, source, cmap, r, st)
        return (bx, by, bx + bw, by + bh), 0
    mapping = source is not None and (source.d != dest.d or cmap.flags != 0 or source.msb != dest.msb)
    if source is not None:
        st.translate, st.source_depth = cmap, source.d
    pm = pmask(dest.d)
    for y in range(by, by + bh):
        ht = M32 if halftone is None else halftone[y % len(halftone)]
        for x in range(bx, bx + bw):
            sh = dest.shift(x)
            hp = (ht >> sh) & pm
            if source is None:
                s = hp
            else:
                p = snapshot.get(bsx + x - bx, bsy + y - by)
                q = (cmap.map(p) if mapping else p) & pm
                s = q & hp
            d = dest.get(x, y)
            st.dest_mask = (pm << sh) & M32
            out = rule(rule_no, (s << sh) & M32, (d << sh) & M32, st)
            dest.put(x, y, (out >> sh) & pm)
    return (bx, by, bx + bw, by + bh), st.bit_count


# ---- Warp ---------------------------------------------------------------------------

def warp_delta(a, b, n):
    if b > a: return (b - a + 16384) // (n + 1) + 1
    if b < a: return -((a - b + 16384) // (n + 1) + 1)
    return 0


def warp(rule_no, dest, source, corners, dx=0, dy=0, w=None, h=None, cx=0, cy=0, cw=None, ch=None,
         smoothing=1, source_map=None, cmap=None):
    """The warping copy: corners are p1 (top left), p2 (bottom left), p3 (bottom right) and
    p4 (top right) in 14-bit fixed point."""
    w = dest.width if w is None else w
    h = dest.height if h is None else h
    cw = dest.width if cw is None else cw
    ch = dest.height if ch is None else ch
    r = clip(dest, source, dx, dy, w, h, 0, 0, cx, cy, cw, ch, warping=True)
    if r is None:
        return (0, 0, 0, 0)
    _, _, bx, by, bw, bh = r
    if cmap is None:
        cmap = ColorMap(source.d, dest.d, present=False)
    (p1x, p1y), (p2x, p2y), (p3x, p3y), (p4x, p4y) = corners
    n_steps = max(h - 1, 1)
    d12x, d12y = warp_delta(p1x, p2x, n_steps), warp_delta(p1y, p2y, n_steps)
    d43x, d43y = warp_delta(p4x, p3x, n_steps), warp_delta(p4y, p3y, n_steps)
    pax = p2x - n_steps * d12x if d12x < 0 else p1x
    pay = p2y - n_steps * d12y if d12y < 0 else p1y
    pbx = p3x - n_steps * d43x if d43x < 0 else p4x
    pby = p3y - n_steps * d43y if d43y < 0 else p4y
    n_steps = max(w - 1, 1)
    if dy < cy:
        k = cy - dy
        pax += k * d12x; pay += k * d12y; pbx += k * d43x; pby += k * d43y
    if smoothing > 1 and not cmap.flags & 8:
        if cmap.flags & 4:
            cmap.set_conversion(8, cmap.bits_per_color)
        elif dest.d == 16:
            cmap.set_conversion(8, 5)
    pm = pmask(dest.d)

    def pixel(x, y):
        if x < 0 or y < 0: return 0
        px, py = x >> 14, y >> 14
        if px >= source.width or py >= source.height: return 0
        return source.get(px, py)

    def div(v, n):
        if n == 2: return v >> 1
        q = abs(v) // n
        return q if v >= 0 else -q

    st = RuleState(dest.d)
    st.translate, st.source_depth = cmap, source.d
    for i in range(bh):
        xd, yd = warp_delta(pax, pbx, n_steps), warp_delta(pay, pby, n_steps)
        x = pax if xd >= 0 else pbx - n_steps * xd
        y = pay if yd >= 0 else pby - n_steps * yd
        if dx < cx:
            x += xd * (cx - dx); y += yd * (cx - dx)
        for j in range(bw):
            if smoothing == 1:
                q = cmap.map(pixel(x, y))
            else:
                n = smoothing
                xdh, ydh, xdv, ydv = div(xd, n), div(yd, n), div(d12x, n), div(d12y, n)
                sums = [0, 0, 0, 0]
                count = 0
                vx, vy = x, y
                for _ in range(n):
                    hx, hy = vx, vy
                    for _ in range(n):
                        p = pixel(hx, hy)
                        hx += xdh; hy += ydh
                        if rule_no == 25 and p == 0:
                            continue
                        count += 1
                        if source.d < 16: c = source_map[p]
                        elif source.d == 16: c = expand16(p) & 0xFFFFFF
                        else: c = p
                        for k in range(4):
                            sums[k] += byte(c, k)
                    vx += xdv; vy += ydv
                if count == 0 or (rule_no == 25 and count < (n * n) >> 1):
                    q = 0
                else:
                    b, g, r_, a = [s_ // count for s_ in sums]
                    q = cmap.map((a << 24) + (r_ << 16) + (g << 8) + b)
            q &= pm
            xx, yy = bx + j, by + i
            sh = dest.shift(xx)
            st.dest_mask = (pm << sh) & M32
            d = dest.get(xx, yy)
            out = rule(rule_no, (q << sh) & M32, (d << sh) & M32, st)
            dest.put(xx, yy, (out >> sh) & pm)
            x += xd; y += yd
        pax += d12x; pay += d12y; pbx += d43x; pby += d43y
    return (bx, by, bx + bw, by + bh)


# ---- Lines and strings ----------------------------------------------------------------

def draw_loop(rule_no, dest, brush, x, y, x_delta, y_delta, **kw):
    """The line loop: a copy of brush at each point after the first and before the last;
    answers the end point."""
    dx1 = (x_delta > 0) - (x_delta < 0)
    dy1 = (y_delta > 0) - (y_delta < 0)
    horizontal = abs(x_delta) > abs(y_delta)
    steps, other = (abs(x_delta), abs(y_delta)) if horizontal else (abs(y_delta), abs(x_delta))
    p = steps >> 1
    for i in range(1, steps + 1):
        if horizontal: x += dx1
        else: y += dy1
        p -= other
        if p < 0:
            if horizontal: y += dy1
            else: x += dx1
            p += steps
        if i < steps:
            transfer(rule_no, dest, brush, dx=x, dy=y, w=brush.width, h=brush.height, **kw)
    return x, y


def display_string(rule_no, dest, font, text, x, y, glyph_map, x_table, kern, height, **kw):
    for ch in text:
        g = glyph_map[ord(ch)]
        sx = x_table[g]
        w = x_table[g + 1] - sx
        transfer(rule_no, dest, font, dx=x, dy=y, w=w, h=height, sx=sx, sy=0, **kw)
        x += w + kern
    return x


# ---- Alpha fast paths -----------------------------------------------------------------

DITHER_MATRIX = [0, 8, 2, 10, 12, 4, 14, 6, 3, 11, 1, 9, 15, 7, 13, 5]
DITHER_THRESHOLDS = [0, 2, 4, 6, 8, 12, 14, 16]


def dither_component(b, t):
    v = 0 if b >> 3 == 0 else (b >> 3) - 1
    return v + 1 if t < DITHER_THRESHOLDS[b & 7] else v


def dither16(c, t):
    p = (dither_component(byte(c, 2), t) << 10) + (dither_component(byte(c, 1), t) << 5) + dither_component(byte(c, 0), t)
    return p or 1


def _grey(g):
    return 0xFF000000 + g * 0x010101


PALETTE = [0, 0xFF000001, 0xFFFFFFFF, 0xFF808080, 0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFF00FFFF, 0xFFFFFF00,
           0xFFFF00FF] + [_grey(g) for g in (0x20, 0x40, 0x60, 0x9F, 0xBF, 0xDF)] + [
    _grey(g) for g in (0x08, 0x10, 0x18, 0x28, 0x30, 0x38, 0x48, 0x50, 0x58, 0x68, 0x70, 0x78, 0x87, 0x8F, 0x97,
                       0xA7, 0xAF, 0xB7, 0xC7, 0xCF, 0xD7, 0xE7, 0xEF, 0xF7)] + [0] * 216
for _r in range(6):
    for _b in range(6):
        for _g in range(6):
            PALETTE[40 + 36 * _r + 6 * _b + _g] = 0xFF000000 + ((0x33 * _r) << 16) + ((0x33 * _g) << 8) + 0x33 * _b
PALETTE[40] = 0xFF000001


def alpha_fast_path(rule_no, dest, source, cmap, rect, state):
    """Rules 34 and 41 from a 32-bit source onto a 32-, 16- or 8-bit destination."""
    bsx, bsy, bx, by, bw, bh = rect
    M = 0x1F1F1F1F
    adjust = (M if bx & 1 else 0) ^ (0 if by & 1 else M)
    for y in range(by, by + bh):
        adjust ^= M
        for k in range(bw):
            x = bx + k
            s = source.get(bsx + k, bsy + y - by)
            d = dest.get(x, y)
            t = DITHER_MATRIX[(y & 3) * 4 + ((bsx + k) & 3)]
            if dest.d == 32:
                if rule_no == 34:
                    v = d if s >> 24 == 0 else blend_scaled(s, d)
                else:
                    v = component_alpha32(state, s, d)
            elif dest.d == 16:
                if rule_no == 34:
                    a = s >> 24
                    v = d if a == 0 else dither16(s if a == 255 else blend_scaled(s, expand16(d)), t)
                else:
                    v = d if s & 0xFFFFFF == 0 else dither16(component_alpha32(state, s, expand16(d)), t)
            else:
                wd = ((s & ~adjust & M32) + adjust) & M32
                adjust ^= M
                if rule_no == 34:
                    a = wd >> 24
                    if a <= 31:
                        v = d
                    else:
                        v = cmap.map(wd if a >= 224 else blend_scaled(wd, PALETTE[d])) & 0xFF
                else:
                    g = (byte(wd, 0) + byte(wd, 1) + byte(wd, 2)) // 3
                    if g <= 31:
                        v = d
                    else:
                        c = wd if g < 225 else M32
                        v = cmap.map(component_alpha32(state, c, PALETTE[d])) & 0xFF
            dest.put(x, y, v)
