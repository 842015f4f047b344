"""A small reference evaluator for the builder's tests: runs a built image's bytecodes in Python,
with heap contexts and a handful of primitives, until the image quits. It checks the compiler and
the kernel together (closures, jumps, returns, large-integer fallbacks, exceptions) before the
real VM can run images. It is deliberately simple: no stack pages, no method cache; the
arithmetic primitives on large integers always fail so that the kernel's Smalltalk code runs."""
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'tools'))
from imagebuilder import reader  # noqa: E402
from imagebuilder.reader import RObj  # noqa: E402
from imagebuilder.bytecodes import SPECIAL_SELECTORS  # noqa: E402

FAIL = object()


class Quit(Exception):
    def __init__(self, status):
        self.status = status


class SimError(Exception):
    pass


def si(v):
    return ((v << 1) | 1) & 0xFFFFFFFF


def is_si(w):
    return w & 1 == 1


def val(w):
    return reader.smallint(w)


def fits(v):
    return -(1 << 30) <= v < (1 << 30)


class Sim:
    def __init__(self, img):
        self.img = img
        self.mem = img.objects
        self.next = img.base + img.data_size + 64
        self.nil, self.true, self.false = img.nil, img.true, img.false
        self.steps = 0
        self.specials = self.mem[img.special_objects_oop].slots
        self.trace = []
        self.stdio = True     # stand in for the file plugin's standard streams
        self.missing = set()  # primitives to fail, as on a VM that lacks them
        self.stdout = b''

    # ---- objects ---------------------------------------------------------------------------
    def obj(self, oop):
        return self.mem[oop]

    def class_of(self, oop):
        if is_si(oop):
            return self.specials[5]
        o = self.mem[oop]
        if o.compact:
            return self.mem[self.specials[28]].slots[o.compact - 1]
        return o.class_oop

    def new(self, cls, n=0):
        c = self.mem[cls]
        w = c.slots[2] - 1
        fmt = (w >> 8) & 0xF
        fixed = ((w >> 11) & 0xC0) + ((w & 0xFF) >> 2) - 1
        o = RObj()
        o.addr = self.next
        self.next += 16
        o.fmt, o.compact, o.hash = fmt, (w >> 12) & 0x1F, (o.addr >> 2) & 0xFFF
        o.class_oop = cls
        o.header = None
        o.htype = 1
        o.size = 0
        if fmt <= 4:
            o.slots = [self.nil] * (fixed + (n if fmt >= 2 else 0))
            o.data = None
        elif fmt == 6:
            o.slots = [0] * n
            o.data = None
        else:
            o.slots = []
            o.data = bytearray(n)
        self.mem[o.addr] = o
        return o

    def float_of(self, oop):
        if is_si(oop):
            return float(val(oop))
        o = self.mem[oop]
        if o.compact != 6:
            return None
        return struct.unpack('<d', struct.pack('<II', o.slots[0] & 0xFFFFFFFF,
                                               o.slots[1] & 0xFFFFFFFF))[0]

    def new_float(self, f):
        o = self.new(self.specials[9], 2)
        o.slots = list(struct.unpack('<II', struct.pack('<d', f)))
        return o.addr

    def boolean(self, b):
        return self.true if b else self.false

    def string_of(self, oop):
        return bytes(self.mem[oop].data).decode('latin-1')

    # ---- lookup ----------------------------------------------------------------------------
    def lookup(self, cls, sel):
        while cls != self.nil:
            c = self.mem[cls]
            md = c.slots[1]
            if md == self.nil:
                return ('cannotInterpret', cls)
            if md != self.nil:
                d = self.mem[md]
                n = len(d.slots) - 2
                h = val(sel) if is_si(sel) else self.mem[sel].hash
                i = (h & (n - 1)) + 2
                wrapped = False
                while True:
                    k = d.slots[i]
                    if k == self.nil:
                        break
                    if k == sel:
                        return self.mem[d.slots[1]].slots[i - 2]
                    i += 1
                    if i == n + 2:
                        if wrapped:
                            break
                        i, wrapped = 2, True
            cls = c.slots[0]
        return None

    # ---- execution ---------------------------------------------------------------------------
    def run(self, max_steps=20_000_000):
        sched = self.mem[self.mem[self.specials[3]].slots[1]]
        proc = self.mem[sched.slots[1]]
        self.load(proc.slots[1])
        try:
            while True:
                self.step()
                self.steps += 1
                if self.steps > max_steps:
                    raise SimError('step limit reached')
        except Quit as q:
            return q.status

    def load(self, ctx_oop):
        self.ctx = self.mem[ctx_oop]
        c = self.ctx
        self.method = self.mem[c.slots[3]]
        self.lits = self.method.slots
        self.code = self.method.data
        self.first = 4 * (len(self.lits) + 1) + 1
        self.pc = val(c.slots[1]) - self.first
        self.sp = 5 + val(c.slots[2])     # index of the top slot
        self.rcvr = c.slots[5]

    def save(self):
        c = self.ctx
        c.slots[1] = si(self.pc + self.first)
        c.slots[2] = si(self.sp - 5)

    def push(self, v):
        self.sp += 1
        s = self.ctx.slots
        if self.sp >= len(s):
            s.extend([self.nil] * (self.sp - len(s) + 1))
        s[self.sp] = v

    def pop(self):
        v = self.ctx.slots[self.sp]
        self.sp -= 1
        return v

    def top(self, d=0):
        return self.ctx.slots[self.sp - d]

    def header(self, m):
        return m.header

    def step(self):
        b = self.code[self.pc]
        self.pc += 1
        c = self.ctx.slots
        if b < 16:
            return self.push(self.mem[self.rcvr].slots[b])
        if b < 32:
            return self.push(c[6 + b - 16])
        if b < 64:
            return self.push(self.lits[b - 32])
        if b < 96:
            return self.push(self.mem[self.lits[b - 64]].slots[1])
        if b < 104:
            self.mem[self.rcvr].slots[b - 96] = self.pop()
            return
        if b < 112:
            c[6 + b - 104] = self.pop()
            return
        if b == 112:
            return self.push(self.rcvr)
        if b in (113, 114, 115):
            return self.push({113: self.true, 114: self.false, 115: self.nil}[b])
        if b < 120:
            return self.push(si(b - 117))
        if b < 125:
            v = {120: self.rcvr, 121: self.true, 122: self.false, 123: self.nil}.get(b)
            if b == 124:
                v = self.pop()
            return self.method_return(v)
        if b == 125:
            return self.return_to(self.ctx.slots[0], self.pop())
        if b == 128:
            x = self.code[self.pc]
            self.pc += 1
            k, j = x >> 6, x & 63
            return self.push([lambda: self.mem[self.rcvr].slots[j], lambda: c[6 + j],
                              lambda: self.lits[j], lambda: self.mem[self.lits[j]].slots[1]][k]())
        if b in (129, 130):
            x = self.code[self.pc]
            self.pc += 1
            k, j = x >> 6, x & 63
            v = self.top()
            if k == 0:
                self.mem[self.rcvr].slots[j] = v
            elif k == 1:
                c[6 + j] = v
            elif k == 3:
                self.mem[self.lits[j]].slots[1] = v
            else:
                raise SimError('illegal store')
            if b == 130:
                self.pop()
            return
        if b in (131, 133, 134):
            x = self.code[self.pc]
            self.pc += 1
            if b == 134:
                return self.send(self.lits[x & 63], x >> 6)
            return self.send(self.lits[x & 31], x >> 5, super_send=b == 133)
        if b == 132:
            x, y = self.code[self.pc], self.code[self.pc + 1]
            self.pc += 2
            op, a = x >> 5, x & 31
            if op == 0:
                return self.send(self.lits[y], a)
            if op == 1:
                return self.send(self.lits[y], a, super_send=True)
            if op == 2:
                return self.push(self.mem[self.rcvr].slots[y])
            if op == 3:
                return self.push(self.lits[y])
            if op == 4:
                return self.push(self.mem[self.lits[y]].slots[1])
            if op in (5, 6):
                self.mem[self.rcvr].slots[y] = self.top()
                if op == 6:
                    self.pop()
                return
            self.mem[self.lits[y]].slots[1] = self.top()
            return
        if b == 135:
            self.pop()
            return
        if b == 136:
            return self.push(self.top())
        if b == 137:
            self.save()
            return self.push(self.ctx.addr)
        if b == 138:
            x = self.code[self.pc]
            self.pc += 1
            n = x & 127
            a = self.new(self.specials[7], n)
            if x & 128:
                a.slots = [self.ctx.slots[self.sp - n + 1 + i] for i in range(n)]
                self.sp -= n
            return self.push(a.addr)
        if b in (140, 141, 142):
            i, t = self.code[self.pc], self.code[self.pc + 1]
            self.pc += 2
            vec = self.mem[c[6 + t]]
            if b == 140:
                return self.push(vec.slots[i])
            vec.slots[i] = self.top()
            if b == 142:
                self.pop()
            return
        if b == 143:
            x = self.code[self.pc]
            size = (self.code[self.pc + 1] << 8) | self.code[self.pc + 2]
            self.pc += 3
            nc, na = x >> 4, x & 15
            blk = self.new(self.specials[36], nc)
            self.save()
            blk.slots[0] = self.ctx.addr
            blk.slots[1] = si(self.pc + self.first)
            blk.slots[2] = si(na)
            copied = [self.ctx.slots[self.sp - nc + 1 + i] for i in range(nc)]
            self.sp -= nc
            blk.slots[3:] = copied
            self.push(blk.addr)
            self.pc += size
            return
        if 144 <= b <= 151:
            self.pc += b - 143
            return
        if 152 <= b <= 159:
            return self.cond_jump(False, b - 151, 1)
        if 160 <= b <= 167:
            x = self.code[self.pc]
            self.pc += 1
            self.pc += (b - 164) * 256 + x
            return
        if 168 <= b <= 175:
            x = self.code[self.pc]
            self.pc += 1
            if b < 172:
                return self.cond_jump(True, (b - 168) * 256 + x, 2)
            return self.cond_jump(False, (b - 172) * 256 + x, 2)
        if 176 <= b <= 207:
            sel, n = SPECIAL_SELECTORS[b - 176]
            if b == 198:
                y = self.pop()
                x = self.pop()
                return self.push(self.boolean(x == y))
            if b == 199:
                return self.push(self.class_of(self.pop()))
            return self.send(self.mem[self.specials[23]].slots[2 * (b - 176)], n)
        if b >= 208:
            return self.send(self.lits[(b - 208) & 15], (b - 208) >> 4)
        raise SimError('unknown bytecode %d' % b)

    def cond_jump(self, on, dist, length):
        v = self.top()
        if v == self.boolean(on):
            self.pop()
            self.pc += dist
        elif v == self.boolean(not on):
            self.pop()
        else:
            self.send(self.specials[25], 0)

    # ---- sends and returns ------------------------------------------------------------------------
    def send(self, sel, n, super_send=False):
        rcvr = self.top(n)
        if super_send:
            cls = self.mem[self.mem[self.lits[-1]].slots[1]].slots[0]
        else:
            cls = self.class_of(rcvr)
        m = self.lookup(cls, sel)
        while isinstance(m, tuple):
            # a class without a method dictionary: cannotInterpret: from its superclass
            args = [self.pop() for _ in range(n)][::-1]
            msg = self.new(self.specials[15])
            arr = self.new(self.specials[7], n)
            arr.slots = args
            msg.slots[0:3] = [sel, arr.addr, cls]
            self.push(msg.addr)
            sel, n = self.specials[34], 1
            cls = self.mem[m[1]].slots[0]
            m = self.lookup(cls, sel)
        if m is None:
            args = [self.pop() for _ in range(n)][::-1]
            msg = self.new(self.specials[15])
            arr = self.new(self.specials[7], n)
            arr.slots = args
            msg.slots[0:3] = [sel, arr.addr, cls]
            self.push(msg.addr)
            if sel == self.specials[20]:
                raise SimError('recursive doesNotUnderstand: %s' % self.string_of(
                    self.mem[msg.addr].slots[0]))
            m = self.lookup(cls, self.specials[20])
            sel, n = self.specials[20], 1
            if m is None:
                raise SimError('no doesNotUnderstand:')
        self.execute(m, sel, n)

    def execute(self, m, sel, n):
        meth = self.mem[m]
        h = meth.header
        prim = ((h >> 20) & 0x200) | ((h >> 1) & 0x1FF)
        code = 0
        if prim:
            if 256 <= prim <= 519:
                rcvr = self.top(n)
                self.sp -= n + 1
                if prim == 256:
                    v = rcvr
                elif prim < 260:
                    v = [self.true, self.false, self.nil][prim - 257]
                elif prim < 264:
                    v = si(prim - 261)
                else:
                    v = self.mem[rcvr].slots[prim - 264]
                return self.push(v)
            self.save()
            r = self.primitive(prim, n, meth)
            if r is None:
                return   # the primitive switched context itself
            if r is not FAIL and not isinstance(r, tuple):
                self.sp -= n + 1
                return self.push(r)
            code = r[1] if isinstance(r, tuple) else 1
        self.activate(meth, n, code)

    def activate(self, meth, n, code=0):
        h = meth.header
        ntemps = (h >> 19) & 0x3F
        self.save()
        args = [self.ctx.slots[self.sp - n + 1 + i] for i in range(n)]
        rcvr = self.top(n)
        self.sp -= n + 1
        self.save()
        large = (h >> 18) & 1
        ctx = self.new(self.specials[10], 56 if large else 16)
        lits = (h >> 10) & 0xFF
        ctx.slots[0:6] = [self.ctx.addr, si(4 * (lits + 1) + 1), si(ntemps), meth.addr, self.nil, rcvr]
        ctx.slots[6:6 + n] = args
        if code and meth.data and meth.data[0] == 129:
            table = self.mem[self.specials[51]].slots
            ctx.slots[6 + ntemps - 1] = table[code - 1] if 1 <= code <= len(table) else si(code)
        self.load(ctx.addr)

    def method_return(self, v):
        ctx = self.ctx
        if ctx.slots[4] == self.nil:
            return self.return_to(ctx.slots[0], v)
        home = ctx
        while home.slots[4] != self.nil:
            home = self.mem[self.mem[home.slots[4]].slots[0]]
        target = home.slots[0]
        if target == self.nil or home.slots[1] == self.nil:
            return self.cannot_return(v)
        c = ctx.slots[0]
        while c != home.addr:
            if c == self.nil:
                return self.cannot_return(v)
            co = self.mem[c]
            m = self.mem[co.slots[3]]
            h = m.header
            prim = ((h >> 20) & 0x200) | ((h >> 1) & 0x1FF)
            if prim == 198 and co.slots[4] == self.nil:
                self.push(ctx.addr)
                self.push(v)
                self.push(c)
                return self.send(self.specials[48], 2) if False else \
                    self.send_to(ctx.addr, self.specials[48], [v, c])
            c = co.slots[0]
        # mark the contexts between dead
        c = ctx.addr
        while c != target:
            co = self.mem[c]
            nxt = co.slots[0]
            co.slots[0] = co.slots[1] = self.nil
            c = nxt
        self.resume(target, v)

    def send_to(self, rcvr, sel, args):
        self.push(rcvr)
        for a in args:
            self.push(a)
        self.send(sel, len(args))

    def cannot_return(self, v):
        self.send_to(self.ctx.addr, self.specials[21], [v])

    def return_to(self, target, v):
        if target == self.nil or self.mem[target].slots[1] == self.nil:
            return self.cannot_return(v)
        ctx = self.ctx
        ctx.slots[0] = ctx.slots[1] = self.nil
        self.resume(target, v)

    def resume(self, target, v):
        self.load(target)
        self.push(v)

    # ---- primitives ------------------------------------------------------------------------------
    def arg(self, i, n):
        return self.ctx.slots[self.sp - n + 1 + i]

    def primitive(self, p, n, meth):
        if p in self.missing:
            return FAIL
        rcvr = self.top(n)
        a0 = self.arg(0, n) if n else None
        if 1 <= p <= 17:
            if not (is_si(rcvr) and is_si(a0)):
                return FAIL
            x, y = val(rcvr), val(a0)
            if p == 1:
                r = x + y
            elif p == 2:
                r = x - y
            elif 3 <= p <= 8:
                return self.boolean([x < y, x > y, x <= y, x >= y, x == y, x != y][p - 3])
            elif p == 9:
                r = x * y
            elif p == 10:
                if y == 0 or x % y:
                    return FAIL
                r = x // y
            elif p == 11:
                if y == 0:
                    return FAIL
                r = x % y
            elif p == 12:
                if y == 0:
                    return FAIL
                r = x // y
            elif p == 13:
                if y == 0:
                    return FAIL
                r = abs(x) // abs(y) * (1 if (x < 0) == (y < 0) else -1)
            elif p == 14:
                r = x & y
            elif p == 15:
                r = x | y
            elif p == 16:
                r = x ^ y
            else:
                if y >= 0:
                    if y > 31:
                        return FAIL
                    r = x << y
                else:
                    r = x >> -y
            return si(r) if fits(r) else FAIL
        if 21 <= p <= 37:
            return FAIL    # the kernel's Smalltalk code computes large integers
        if p == 38:
            x = self.float_of(rcvr)
            if x is None or not is_si(a0) or val(a0) not in (1, 2):
                return FAIL
            high, low = struct.unpack('<II', struct.pack('<d', x))[::-1]
            w = high if val(a0) == 1 else low
            if fits(w):
                return si(w)
            o = self.new(self.specials[13], 4)   # a LargePositiveInteger of 4 bytes
            o.data = bytearray(w.to_bytes(4, 'little'))
            return o.addr
        if p == 40:
            return self.new_float(float(val(rcvr))) if is_si(rcvr) else FAIL
        if 41 <= p <= 50:
            x, y = self.float_of(rcvr), self.float_of(a0)
            if x is None or y is None:
                return FAIL
            if 43 <= p <= 48:
                return self.boolean([x < y, x > y, x <= y, x >= y, x == y, x != y][p - 43])
            if p == 50 and y == 0.0:
                return FAIL
            return self.new_float({41: x + y, 42: x - y, 49: x * y, 50: x / y if y else 0}[p])
        if p == 51:
            x = self.float_of(rcvr)
            if x is None or x != x or abs(x) > 1e18:
                return FAIL
            r = int(x)
            return si(r) if fits(r) else FAIL
        if 52 <= p <= 59:
            import math
            x = self.float_of(rcvr)
            if x is None:
                return FAIL
            try:
                if p == 52:
                    return self.new_float(math.modf(x)[0])
                if p == 53:
                    return si(math.frexp(x)[1] - 1) if x else si(0)
                if p == 54:
                    return self.new_float(math.ldexp(x, val(a0))) if is_si(a0) else FAIL
                f = {55: math.sqrt, 56: math.sin, 57: math.atan, 58: math.log, 59: math.exp}[p]
                return self.new_float(f(x))
            except (ValueError, OverflowError):
                return FAIL
        if p in (60, 61, 63, 64):
            return self.prim_at(rcvr, n, p)
        if p == 62:
            o = self.mem[rcvr] if not is_si(rcvr) else None
            if o is None:
                return FAIL
            return si(self.indexable_size(o))
        if p == 68:
            o = self.mem[rcvr]
            i = val(a0)
            if i == 1:
                return si(o.header >> 1)
            return o.slots[i - 2]
        if p in (70, 71):
            if p == 71 and not (is_si(a0) and val(a0) >= 0):
                return FAIL
            return self.new(rcvr, val(a0) if p == 71 else 0).addr
        if p in (73, 74):
            o = self.mem[rcvr]
            i = val(a0)
            if not 1 <= i <= len(o.slots):
                return FAIL
            if p == 73:
                return o.slots[i - 1]
            o.slots[i - 1] = self.arg(1, n)
            return self.arg(1, n)
        if p == 75:
            return si(val(rcvr)) if is_si(rcvr) else si(self.mem[rcvr].hash)
        if p == 83:
            sel = a0
            args = [self.arg(i, n) for i in range(1, n)]
            self.sp -= n + 1
            self.send_to(rcvr, sel, args)
            return None
        if p == 84:
            args = self.mem[self.arg(1, n)].slots
            self.sp -= n + 1
            self.send_to(rcvr, a0, list(args))
            return None
        if p in (85, 86):
            o = self.mem[rcvr]
            if p == 85:
                o.slots[2] = si(val(o.slots[2]) + 1)
            elif val(o.slots[2]) > 0:
                o.slots[2] = si(val(o.slots[2]) - 1)
            else:
                raise SimError('deadlock: wait on a semaphore without signals')
            return rcvr
        if p == 110:
            return self.boolean(rcvr == a0)
        if p == 111:
            return self.class_of(rcvr)
        if p == 113:
            raise Quit(val(a0) if n and is_si(a0) else 0)
        if p == 129:
            return self.img.special_objects_oop
        if p == 148:
            o = self.mem[rcvr]
            c = self.new(self.class_of(rcvr), 0)
            c.slots = list(o.slots)
            c.data = bytearray(o.data) if o.data is not None else None
            c.fmt, c.compact = o.fmt, o.compact
            return c.addr
        if p == 196:
            c = self.mem[rcvr].slots[0]
            while c != self.nil and c != a0:
                co = self.mem[c]
                nxt = co.slots[0]
                co.slots[0] = co.slots[1] = self.nil
                c = nxt
            self.mem[rcvr].slots[0] = a0
            if rcvr == self.ctx.addr:
                pass
            return rcvr
        if p in (201, 202, 203, 204, 205, 206, 221, 222):
            blk = self.mem[rcvr]
            if p == 206:
                args = list(self.mem[a0].slots)
            else:
                args = [self.arg(i, n) for i in range(n)]
            if val(blk.slots[2]) != len(args):
                return FAIL
            self.sp -= n + 1
            self.save()
            outer = self.mem[blk.slots[0]]
            home_method = self.mem[outer.slots[3]]
            large = (home_method.header >> 18) & 1
            ctx = self.new(self.specials[10], 56 if large else 16)
            copied = blk.slots[3:]
            ctx.slots[0:6] = [self.ctx.addr, blk.slots[1], si(len(args) + len(copied)),
                              outer.slots[3], rcvr, outer.slots[5]]
            ctx.slots[6:6 + len(args) + len(copied)] = args + copied
            self.load(ctx.addr)
            return None
        if p in (210, 211):
            o = self.mem[rcvr]
            i = val(a0)
            if p == 210:
                return o.slots[5 + i]
            o.slots[5 + i] = self.arg(1, n)
            return self.arg(1, n)
        if p == 117:
            lit = self.mem[meth.slots[0]]
            mod = self.string_of(lit.slots[0]) if lit.slots[0] != self.nil else ''
            fn = self.string_of(lit.slots[1])
            if mod == 'FilePlugin' and fn == 'primitiveFileStdioHandles' and self.stdio:
                arr = self.new(self.specials[7], 3)
                arr.slots = [self.new(self.specials[26], 20).addr for _ in range(3)]
                return arr.addr
            if mod == 'FilePlugin' and fn == 'primitiveFileWrite' and self.stdio:
                buf = self.mem[self.arg(1, n)]
                start, count = val(self.arg(2, n)), val(self.arg(3, n))
                self.stdout += bytes(buf.data[start - 1:start - 1 + count])
                return si(count)
            return FAIL
        if p in (167, 230, 122):
            return rcvr
        return FAIL

    def indexable_size(self, o):
        if o.fmt >= 8:
            return len(o.data)
        if o.fmt == 6:
            return len(o.slots)
        if o.fmt in (2, 3, 4):
            w = self.mem[self.class_of(o.addr)].slots[2] - 1
            fixed = ((w >> 11) & 0xC0) + ((w & 0xFF) >> 2) - 1
            return len(o.slots) - (fixed if o.fmt != 2 else 0)
        return 0

    def prim_at(self, rcvr, n, p):
        if is_si(rcvr):
            return FAIL
        o = self.mem[rcvr]
        idx = self.arg(0, n)
        if not is_si(idx):
            return FAIL
        i = val(idx)
        size = self.indexable_size(o)
        if not 1 <= i <= size:
            return (FAIL, 4)
        put = p in (61, 64)
        v = self.arg(1, n) if put else None
        if o.fmt >= 8:
            if not isinstance(o.data, bytearray):
                o.data = bytearray(o.data)
            chars = p in (63, 64)
            if put:
                if chars:
                    if is_si(v) or self.class_of(v) != self.specials[19]:
                        return FAIL
                    b = val(self.mem[v].slots[0])
                else:
                    if not is_si(v):
                        return FAIL
                    b = val(v)
                if not 0 <= b <= 255:
                    return FAIL
                o.data[i - 1] = b
                return v
            b = o.data[i - 1]
            return self.mem[self.specials[24]].slots[b] if chars else si(b)
        if o.fmt == 6:
            if put:
                if not is_si(v):
                    return FAIL
                o.slots[i - 1] = val(v) & 0xFFFFFFFF
                return v
            w = o.slots[i - 1]
            return si(w) if fits(w) else FAIL
        off = len(o.slots) - size
        if put:
            o.slots[off + i - 1] = v
            return v
        return o.slots[off + i - 1]


def run_image_bytes(data, max_steps=20_000_000, with_output=False, missing=()):
    sim = Sim(reader.Image(data))
    sim.missing = set(missing)
    status = sim.run(max_steps)
    return (status, sim.stdout.decode('latin-1')) if with_output else status
