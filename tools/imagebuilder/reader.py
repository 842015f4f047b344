"""Reads an image file (one this builder wrote, or a snapshot the VM wrote) and answers questions
about it: header fields, objects, classes, globals, instance variables, object counts.

    img = Image.load(path)
    img.global_value('Foo'); img.inst_vars(obj); img.count_by_class()
"""
import struct

SWAPPED_VERSIONS = {0x68190000: 6504, 0x69190000: 6505}


class ImageError(Exception):
    pass


class RObj:
    __slots__ = ('addr', 'htype', 'fmt', 'compact', 'hash', 'class_oop', 'size', 'slots', 'data',
                 'header')

    def is_pointers(self):
        return self.fmt <= 4

    def is_bytes(self):
        return 8 <= self.fmt <= 11

    def is_method(self):
        return self.fmt >= 12

    def is_words(self):
        return self.fmt == 6

    def __repr__(self):
        return '<RObj 0x%x fmt %d>' % (self.addr, self.fmt)


def smallint(word):
    if word & 1 == 0:
        raise ImageError('not a SmallInteger: 0x%x' % word)
    v = word >> 1
    return v - (1 << 31) if v & (1 << 30) else v


class Image:
    def __init__(self, data):
        self.raw = data
        self.offset = 0
        v = struct.unpack_from('<I', data, 0)[0]
        if v not in (6504, 6505) and v not in SWAPPED_VERSIONS and len(data) >= 516:
            v2 = struct.unpack_from('<I', data, 512)[0]
            if v2 in (6504, 6505) or v2 in SWAPPED_VERSIONS:
                self.offset, v = 512, v2
        if v in (6504, 6505):
            self.swapped = False
        elif v in SWAPPED_VERSIONS:
            self.swapped = True
        else:
            raise ImageError('not an image file (first word %d)' % v)
        e = '>' if self.swapped else '<'
        self.e = e
        o = self.offset
        (self.version, self.header_size, self.data_size, self.base, self.special_objects_oop,
         self.end_div4, self.window_size, self.flags, self.extra_memory) = \
            struct.unpack_from(e + 'IIIIIIIII', data, o)
        self.stack_pages, self.code_kib = struct.unpack_from(e + 'HH', data, o + 36)
        self.eden_bytes = struct.unpack_from(e + 'I', data, o + 40)[0]
        self.max_ext_sem = struct.unpack_from(e + 'H', data, o + 44)[0]
        self.heap = data[o + self.header_size:o + self.header_size + self.data_size]
        if len(self.heap) != self.data_size:
            raise ImageError('premature end of image file')
        self.floats_exchanged = not (self.flags & 2)
        self.objects = {}
        self.order = []
        self._walk()

    @classmethod
    def load(cls, path):
        with open(path, 'rb') as f:
            return cls(f.read())

    # ---- decoding ---------------------------------------------------------------
    def word_at(self, addr):
        return struct.unpack_from(self.e + 'I', self.heap, addr - self.base)[0]

    def _walk(self):
        addr = self.base
        end = self.base + self.data_size
        e = self.e
        while addr < end:
            first = self.word_at(addr)
            t = first & 3
            if t == 2:
                if first & ~3 == 0:
                    raise ImageError('free chunk of size 0 at 0x%x' % addr)
                addr += first & ~3
                continue
            o = RObj()
            if t == 0:
                o.addr = addr + 8
                o.size = first & ~3
                o.class_oop = self.word_at(addr + 4) & ~3
            elif t == 1:
                o.addr = addr + 4
                o.class_oop = first & ~3
            else:
                o.addr = addr
                o.class_oop = None
            h = self.word_at(o.addr)
            o.htype = h & 3
            if o.htype != t:
                raise ImageError('header types disagree at 0x%x' % o.addr)
            if t != 0:
                o.size = h & 0xFC
            o.fmt = (h >> 8) & 0xF
            o.compact = (h >> 12) & 0x1F
            o.hash = (h >> 17) & 0xFFF
            if t == 3 and o.compact == 0:
                raise ImageError('short header without compact class at 0x%x' % o.addr)
            if o.fmt in (5, 7):
                raise ImageError('invalid format %d at 0x%x' % (o.fmt, o.addr))
            nwords = (o.size - 4) // 4
            start = o.addr + 4 - self.base
            o.header = None
            o.data = None
            if o.fmt <= 6:
                o.slots = list(struct.unpack_from(e + '%dI' % nwords, self.heap, start))
            elif o.fmt <= 11:
                o.slots = []
                o.data = bytes(self.heap[start:start + nwords * 4 - (o.fmt & 3)])
            else:
                o.header = struct.unpack_from(e + 'I', self.heap, start)[0]
                nlits = (o.header >> 10) & 0xFF
                o.slots = list(struct.unpack_from(e + '%dI' % nlits, self.heap, start + 4))
                bstart = start + 4 + 4 * nlits
                o.data = bytes(self.heap[bstart:start + nwords * 4 - (o.fmt & 3)])
            self.objects[o.addr] = o
            self.order.append(o)
            addr = o.addr + o.size
        if addr != end:
            raise ImageError('last object overruns the heap')

    # ---- basic access -------------------------------------------------------------
    def obj(self, oop):
        if oop & 1:
            raise ImageError('SmallInteger, not an object: 0x%x' % oop)
        try:
            return self.objects[oop]
        except KeyError:
            raise ImageError('no object at 0x%x' % oop)

    def special(self, i):
        return self.obj(self.special_objects_oop).slots[i]

    @property
    def nil(self):
        return self.special(0)

    @property
    def false(self):
        return self.special(1)

    @property
    def true(self):
        return self.special(2)

    def class_of(self, oop):
        if oop & 1:
            return self.special(5)
        o = self.obj(oop)
        if o.compact:
            return self.obj(self.special(28)).slots[o.compact - 1]
        return o.class_oop

    def is_metaclass(self, cls_oop):
        # a metaclass is an instance of Metaclass, whose class is itself a metaclass
        try:
            return self.class_name(self.class_of(cls_oop), deep=False) == 'Metaclass'
        except ImageError:
            return False

    def class_name(self, cls_oop, deep=True):
        c = self.obj(cls_oop)
        if len(c.slots) > 6:
            n = c.slots[6]
            if n & 1 == 0 and n in self.objects and self.objects[n].is_bytes():
                return self.objects[n].data.decode('latin-1')
        if deep and len(c.slots) > 5 and c.slots[5] & 1 == 0 and c.slots[5] in self.objects:
            return self.class_name(c.slots[5], deep=False) + ' class'
        raise ImageError('not a class: 0x%x' % cls_oop)

    def class_name_of(self, oop):
        return self.class_name(self.class_of(oop))

    def string(self, oop):
        o = self.obj(oop)
        if not o.is_bytes():
            raise ImageError('not a byte object')
        return o.data.decode('latin-1')

    def float_value(self, oop):
        o = self.obj(oop)
        w0, w1 = o.slots[0], o.slots[1]
        if self.floats_exchanged:
            w0, w1 = w1, w0
        return struct.unpack('<d', struct.pack('<II', w0, w1))[0]

    def value(self, oop, depth=3):
        """A Python value for simple objects: ints, None/True/False, str (String and Symbol),
        float, chr for Characters, lists for Arrays; other objects stay as RObj."""
        if oop & 1:
            return smallint(oop)
        if oop == self.nil:
            return None
        if oop == self.true:
            return True
        if oop == self.false:
            return False
        o = self.obj(oop)
        name = self.class_name_of(oop)
        if name in ('String', 'Symbol'):
            return o.data.decode('latin-1')
        if name == 'Float':
            return self.float_value(oop)
        if name == 'LargePositiveInteger':
            return int.from_bytes(o.data, 'little')
        if name == 'LargeNegativeInteger':
            return -int.from_bytes(o.data, 'little')
        if name == 'Character':
            return chr(smallint(o.slots[0]))
        if name == 'ByteArray':
            return bytes(o.data)
        if name == 'Array' and depth > 0:
            return [self.value(s, depth - 1) for s in o.slots]
        return o

    # ---- classes, globals and instances ---------------------------------------------
    def system_dictionary(self):
        return self.special(8)

    def associations(self, dict_oop):
        """Associations held in a hashed dictionary (slot 1 is its array)."""
        d = self.obj(dict_oop)
        arr = self.obj(d.slots[1])
        return [self.obj(a) for a in arr.slots if a != self.nil]

    def globals(self):
        """Map from global name to its value oop."""
        out = {}
        for a in self.associations(self.system_dictionary()):
            out[self.string(a.slots[0])] = a.slots[1]
        return out

    def global_value(self, name):
        g = self.globals()
        if name not in g:
            raise KeyError(name)
        return g[name]

    def find_class(self, name):
        meta = name.endswith(' class')
        base = name[:-6] if meta else name
        cls = self.global_value(base)
        return self.class_of(cls) if meta else cls

    def inst_var_names(self, cls_oop):
        """All instance variable names of a class, inherited ones first."""
        names = []
        chain = []
        c = cls_oop
        while c != self.nil:
            chain.append(c)
            c = self.obj(c).slots[0]
        for c in reversed(chain):
            iv = self.obj(c).slots[3]
            if iv != self.nil:
                names += [self.string(s) for s in self.obj(iv).slots]
        return names

    def inst_vars(self, oop):
        """Map from instance variable name to slot value oop."""
        names = self.inst_var_names(self.class_of(oop))
        o = self.obj(oop)
        return {n: o.slots[i] for i, n in enumerate(names)}

    def count_by_class(self):
        counts = {}
        for o in self.order:
            try:
                n = self.class_name_of(o.addr)
            except ImageError:
                n = '?'
            counts[n] = counts.get(n, 0) + 1
        return counts

    def instances_of(self, class_name):
        cls = self.find_class(class_name)
        return [o for o in self.order if self.class_of(o.addr) == cls]

    def methods(self, cls_oop):
        """Map from selector to method oop for a class's own method dictionary."""
        md = self.obj(cls_oop).slots[1]
        if md == self.nil:
            return {}
        d = self.obj(md)
        arr = self.obj(d.slots[1])
        out = {}
        for i, sel in enumerate(d.slots[2:]):
            if sel != self.nil:
                key = self.string(sel) if sel & 1 == 0 else smallint(sel)
                out[key] = arr.slots[i]
        return out

    def lookup(self, cls_oop, selector):
        c = cls_oop
        while c != self.nil:
            m = self.methods(c)
            if selector in m:
                return m[selector]
            c = self.obj(c).slots[0]
        return None

    def summary(self):
        lines = [
            'version %d%s%s' % (self.version, ', byte-swapped' if self.swapped else '',
                                ', 512-byte prefix' if self.offset else ''),
            'heap %d bytes at base 0x%08x' % (self.data_size, self.base),
            'special objects 0x%08x' % self.special_objects_oop,
            'window %dx%d, flags 0x%x%s' % (self.window_size >> 16, self.window_size & 0xFFFF,
                                             self.flags, ', Float words exchanged'
                                             if self.floats_exchanged else ''),
            'stack pages %d, code %d KiB, eden %d bytes' % (self.stack_pages, self.code_kib,
                                                            self.eden_bytes),
            'objects %d' % len(self.order),
        ]
        counts = self.count_by_class()
        for n in sorted(counts, key=lambda k: (-counts[k], k))[:15]:
            lines.append('  %6d %s' % (counts[n], n))
        try:
            lines.append('globals %d' % len(self.globals()))
        except ImageError:
            pass
        return '\n'.join(lines)
