"""The object model of an image under construction and its encoding into heap words.

Objects are Python records; the writer lays them out at addresses, gives them hashes from those
addresses and encodes their headers. SmallIntegers in slots are plain Python ints.
"""
import struct

# Object formats (header bits 8-11).
FMT_EMPTY, FMT_FIXED, FMT_INDEXABLE, FMT_FIXED_INDEXABLE, FMT_WEAK = 0, 1, 2, 3, 4
FMT_WORDS, FMT_BYTES, FMT_METHOD = 6, 8, 12

MIN_SMALLINT = -(1 << 30)
MAX_SMALLINT = (1 << 30) - 1


def is_smallint_value(v):
    return MIN_SMALLINT <= v <= MAX_SMALLINT


class Obj:
    """One heap object. `cls` is the class object; `fmt` the base format (0-4, 6, 8 or 12).

    Pointer objects keep `slots` (Obj or int), word objects `words` (unsigned 32-bit ints), byte
    objects `data` (bytes), compiled methods `header` (the SmallInteger value of the header word),
    `slots` (the literals) and `data` (the bytecodes).
    """
    __slots__ = ('cls', 'fmt', 'slots', 'words', 'data', 'header', 'addr', 'hash', 'tag', '__weakref__')

    def __init__(self, cls, fmt, slots=None, words=None, data=None, header=None, tag=None):
        self.cls = cls
        self.fmt = fmt
        self.slots = slots
        self.words = words
        self.data = data
        self.header = header
        self.addr = None
        self.hash = None
        self.tag = tag  # builder's note (class name, selector...), never written

    def __repr__(self):
        return '<Obj %s %s>' % (self.tag or '', hex(self.addr) if self.addr is not None else '')

    # ---- sizes -------------------------------------------------------------
    def body_words(self):
        """Number of 32-bit words after the base header."""
        if self.fmt <= FMT_WEAK:
            return len(self.slots)
        if self.fmt == FMT_WORDS:
            return len(self.words)
        if self.fmt == FMT_BYTES:
            return (len(self.data) + 3) // 4
        return 1 + len(self.slots) + (len(self.data) + 3) // 4

    def header_format(self):
        """The format field with the unused-byte count of byte objects and methods."""
        if self.fmt == FMT_BYTES:
            return FMT_BYTES + ((-len(self.data)) & 3)
        if self.fmt == FMT_METHOD:
            return FMT_METHOD + ((-len(self.data)) & 3)
        return self.fmt


def compact_index_of(cls):
    """Compact class index of the instances of a class object (its format word bits 12-16)."""
    w = cls.slots[2] * 2  # the SmallInteger value times two is the format word with the tag removed
    return (w >> 12) & 0x1F


def class_format_word(inst_fmt, fixed, compact=0):
    """The SmallInteger value stored in a class's format slot (raw word = value * 2 + 1)."""
    size = (fixed + 1) * 4
    if fixed > 255:
        raise ValueError('too many instance variables')
    w = (size & 0xFC) | (inst_fmt << 8) | (compact << 12) | (((size >> 8) & 3) << 17)
    return w >> 1


def extra_header_bytes(obj, compact):
    size = 4 + 4 * obj.body_words()
    if size >= 256:
        return 8
    return 0 if compact else 4


def layout(objects, base):
    """Assign addresses and hashes in list order; answers the end address (the old freeStart)."""
    addr = base
    for o in objects:
        compact = compact_index_of(o.cls)
        chunk = addr
        o.addr = chunk + extra_header_bytes(o, compact)
        o.hash = (chunk >> 2) & 0xFFF
        addr = o.addr + 4 + 4 * o.body_words()
    return addr


def oop_of(v):
    if isinstance(v, Obj):
        return v.addr
    if isinstance(v, bool) or not isinstance(v, int):
        raise TypeError('not a slot value: %r' % (v,))
    if not is_smallint_value(v):
        raise ValueError('SmallInteger out of range: %d' % v)
    return ((v << 1) | 1) & 0xFFFFFFFF


def encode(objects, base, swapped=False, float_words_exchanged=False, float_class=None):
    """Encode laid-out objects as heap bytes. Word data is written in the file's byte order; the
    bytes of byte objects and of method bytecodes keep their natural order, which is what the
    loader's second swap of byte data expects."""
    wfmt = '>I' if swapped else '<I'
    out = bytearray()
    pack = struct.pack
    for o in objects:
        compact = compact_index_of(o.cls)
        size = 4 + 4 * o.body_words()
        fmt = o.header_format()
        hdr = (fmt << 8) | (compact << 12) | (o.hash << 17)
        extra = o.addr - (base + len(out))
        if extra == 8:
            out += pack(wfmt, size | 0)
            out += pack(wfmt, o.cls.addr | 0)
            hdr |= 0
        elif extra == 4:
            out += pack(wfmt, o.cls.addr | 1)
            hdr |= size | 1
        else:
            hdr |= size | 3
        out += pack(wfmt, hdr)
        if o.fmt <= FMT_WEAK:
            for s in o.slots:
                out += pack(wfmt, oop_of(s))
        elif o.fmt == FMT_WORDS:
            words = o.words
            if float_words_exchanged and o.cls is float_class and len(words) == 2:
                words = [words[1], words[0]]
            for w in words:
                out += pack(wfmt, w & 0xFFFFFFFF)
        elif o.fmt == FMT_BYTES:
            out += o.data
            out += b'\0' * ((-len(o.data)) & 3)
        else:
            out += pack(wfmt, ((o.header << 1) | 1) & 0xFFFFFFFF)
            for s in o.slots:
                out += pack(wfmt, oop_of(s))
            out += o.data
            out += b'\0' * ((-len(o.data)) & 3)
        assert base + len(out) == o.addr + 4 + 4 * o.body_words()
    return bytes(out)
