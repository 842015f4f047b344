"""The image layout options of `tolvan-image build`, which the end-to-end runner's `build:`
setting takes too: their arguments and the writer's options made from them."""
import argparse

from . import writer


def int_arg(s):
    return int(s, 0)


def size_arg(s):
    w, _, h = s.lower().partition('x')
    return (int(w), int(h))


def add_arguments(parser):
    parser.add_argument('--base', type=int_arg, default=writer.DEFAULT_BASE,
                        help='heap base address written in the header (default 0x%x)' %
                        writer.DEFAULT_BASE)
    parser.add_argument('--swapped', action='store_true',
                        help='write the other byte order (as a big-endian machine would)')
    parser.add_argument('--version', type=int, choices=(6504, 6505), default=6505,
                        help='image format version (default 6505)')
    parser.add_argument('--prefix', action='store_true', help='put a 512-byte prefix before the header')
    parser.add_argument('--float-words-swapped', action='store_true',
                        help='store the two words of every Float exchanged (header flag bit 1 clear)')
    parser.add_argument('--window-size', type=size_arg, default=(640, 480), metavar='WxH',
                        help='saved window size (default 640x480)')
    parser.add_argument('--stack-pages', type=int, default=0, help='header: number of stack pages')
    parser.add_argument('--code-size', type=int, default=0, metavar='KIB',
                        help='header: machine-code zone size in KiB')
    parser.add_argument('--eden-size', type=int, default=0, metavar='BYTES',
                        help='header: eden size in bytes')
    parser.add_argument('--extra-memory', type=int, default=0, metavar='BYTES',
                        help='header: extra memory the image asks for')
    parser.add_argument('--full-screen', action='store_true', help='header flag bit 0')
    parser.add_argument('--header-flags', type=int_arg, default=0, metavar='BITS',
                        help='header flag bits 6-31, written unchanged')


def options_from(args):
    return writer.ImageOptions(
        base=args.base, swapped=args.swapped, version=args.version, prefix=args.prefix,
        floats_exchanged=args.float_words_swapped, window_size=args.window_size,
        stack_pages=args.stack_pages, code_kib=args.code_size, eden_bytes=args.eden_size,
        extra_memory=args.extra_memory, full_screen=args.full_screen, flags=args.header_flags)


def parse(words):
    """ImageOptions from layout options given as command-line words."""
    parser = argparse.ArgumentParser(prog='tolvan-image build', add_help=False)
    add_arguments(parser)
    return options_from(parser.parse_args(list(words)))
