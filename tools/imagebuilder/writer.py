"""Writes an image file: the 64-byte header followed by the heap, with the layout options that the
loader must accept (byte order, version, 512-byte prefix, Float word order, header fields)."""
import struct
from . import heap

HEADER_SIZE = 64
DEFAULT_BASE = 0x10000000


class ImageOptions:
    def __init__(self, base=DEFAULT_BASE, swapped=False, version=6505, prefix=False,
                 floats_exchanged=False, window_size=(640, 480), stack_pages=0, code_kib=0,
                 eden_bytes=0, extra_memory=0, full_screen=False, flags=0, max_ext_sem=0):
        self.base = base
        self.swapped = swapped
        self.version = version
        self.prefix = prefix
        self.floats_exchanged = floats_exchanged
        self.window_size = window_size
        self.stack_pages = stack_pages
        self.code_kib = code_kib
        self.eden_bytes = eden_bytes
        self.extra_memory = extra_memory
        self.full_screen = full_screen
        self.flags = flags          # bits 6-31 of the header flags, written unchanged
        self.max_ext_sem = max_ext_sem


def header_flags(opts):
    flags = opts.flags & ~0x3F
    if opts.full_screen:
        flags |= 1
    if not opts.floats_exchanged:
        flags |= 2  # Float words are in this system's order
    return flags


def lay_out(objects, opts):
    """Addresses and hashes for every object; answers the end of the heap."""
    if opts.base & 3:
        raise ValueError('heap base address must be a multiple of 4')
    end = heap.layout(objects, opts.base)
    if end > 0xFFFFFFFF:
        raise ValueError('heap does not fit below 4 GiB at this base address')
    return end


def write_image(path, objects, special_objects, opts, float_class, before_encode=None):
    """Lay out, encode and write. `before_encode` runs after addresses and hashes are known (the
    hashed collections are filled there)."""
    data = build_image(objects, special_objects, opts, float_class, before_encode)
    with open(path, 'wb') as f:
        f.write(data)
    return data


def build_image(objects, special_objects, opts, float_class, before_encode=None):
    end = lay_out(objects, opts)
    if before_encode:
        before_encode()
    body = heap.encode(objects, opts.base, swapped=opts.swapped,
                       float_words_exchanged=opts.floats_exchanged, float_class=float_class)
    e = '>' if opts.swapped else '<'
    w, h = opts.window_size
    hdr = struct.pack(e + 'IIIIIIIII', opts.version, HEADER_SIZE, len(body), opts.base,
                      special_objects.addr, end >> 2, ((w & 0xFFFF) << 16) | (h & 0xFFFF),
                      header_flags(opts), opts.extra_memory)
    hdr += struct.pack(e + 'HH', opts.stack_pages & 0xFFFF, opts.code_kib & 0xFFFF)
    hdr += struct.pack(e + 'I', opts.eden_bytes)
    hdr += struct.pack(e + 'HH', opts.max_ext_sem & 0xFFFF, 0)
    hdr += b'\0' * 16
    assert len(hdr) == HEADER_SIZE
    prefix = b'\0' * 512 if opts.prefix else b''
    return prefix + hdr + body
