"""Command line of tools/tolvan-image."""
import argparse
import os
import sys

from . import builder, layoutoptions, reader, disasm, runner
from .parser import CompileError


class _Once(argparse.Action):
    """Stores an option that may be given once: a second one would silently replace the first."""

    def __call__(self, parser, namespace, values, option_string=None):
        if getattr(namespace, self.dest, None) is not None:
            parser.error('%s given twice: give one (its statements separated by periods)' % option_string)
        setattr(namespace, self.dest, values)


def make_parser():
    p = argparse.ArgumentParser(
        prog='tolvan-image',
        description='Builds, inspects and tests Tolvan Smalltalk images.')
    sub = p.add_subparsers(dest='command', required=True)

    b = sub.add_parser('build', help='build an image from the kernel plus source files',
                       description='Builds OUT from the kernel (image/kernel/*.st) plus the '
                       'given chunk-format files. The image runs the start-up statements of '
                       'the files, then the entry: EXPR with --eval, else "Main run" when a '
                       'class Main exists, else nothing. The result is reported by the exit '
                       'status: a SmallInteger from 0 to 255 is the status, false 1, true and '
                       'anything else 0; an error that nothing handles quits with status 1. Once the file plugin '
                       'gives standard output, the printString of the result is printed first; an error '
                       'prints its description and stack on standard error. Without an entry nothing is '
                       'printed and the status is 0.')
    b.add_argument('files', nargs='*', metavar='FILE.st')
    b.add_argument('-o', '--output', required=True, metavar='OUT.image')
    b.add_argument('--eval', metavar='EXPR', action=_Once, help='statements whose last value is reported')
    layoutoptions.add_arguments(b)
    b.add_argument('--no-cache', action='store_true', help='compile the kernel afresh')

    d = sub.add_parser('dump', help='print a summary of an image')
    d.add_argument('image')
    d.add_argument('--globals', action='store_true', help='list the globals')
    d.add_argument('--counts', action='store_true', help='count the objects of every class')

    a = sub.add_parser('disasm', help="print a method's bytecodes")
    a.add_argument('image')
    a.add_argument('method', metavar='Class>>selector', help='or "Class class>>selector"')

    t = sub.add_parser('test', help='run end-to-end test files on a VM')
    t.add_argument('files', nargs='+', metavar='FILE.st')
    t.add_argument('--vm', required=True, help='path of the tolvan executable')
    t.add_argument('--name', help='test name to print')

    f = sub.add_parser('diff', help='run a program interpreted and with the JIT and compare the runs')
    f.add_argument('files', nargs='+', metavar='FILE.st')
    f.add_argument('--vm', required=True, help='path of the tolvan executable')
    f.add_argument('--name', help='test name to print')
    f.add_argument('--eval', metavar='EXPR', action=_Once, help="the entry, in place of the file's eval: setting")
    f.add_argument('--modes', default=','.join(runner.DEFAULT_MODES), metavar='M1,M2,...',
                   help='the runs to compare, the first the reference: two or more of %s (default %s)'
                        % (', '.join(runner.MODE_SETTINGS), ','.join(runner.DEFAULT_MODES)))
    return p


def joined_eval(argv):
    """argv with each "--eval EXPR" as "--eval=EXPR": an expression may start with '-'
    ("-1/2"), which argparse would otherwise take for an option."""
    out = []
    i = 0
    while i < len(argv):
        if argv[i] == '--eval' and i + 1 < len(argv):
            out.append('--eval=' + argv[i + 1])
            i += 2
        else:
            out.append(argv[i])
            i += 1
    return out


def main(argv=None):
    args = make_parser().parse_args(joined_eval(sys.argv[1:] if argv is None else argv))
    try:
        if args.command == 'build':
            opts = layoutoptions.options_from(args)
            b = builder.build_image(args.files, args.eval, use_cache=not args.no_cache)
            b.write(args.output, opts)
            return 0
        if args.command == 'dump':
            img = reader.Image.load(args.image)
            print(img.summary())
            if args.globals:
                for name, oop in sorted(img.globals().items()):
                    print('%-30s %s' % (name, disasm.literal_text(img, oop)))
            if args.counts:
                for name, n in sorted(img.count_by_class().items()):
                    print('%6d %s' % (n, name))
            sys.stdout.flush()  # a closed pipe is reported here, not at exit
            return 0
        if args.command == 'disasm':
            img = reader.Image.load(args.image)
            print(disasm.disassemble_method(img, disasm.find_method(img, args.method)))
            sys.stdout.flush()
            return 0
        if args.command == 'test':
            ok = True
            for f in args.files:
                ok = runner.run_test(f, args.vm, args.name if len(args.files) == 1 else None) and ok
            return 0 if ok else 1
        if args.command == 'diff':
            try:
                modes = runner.parse_modes(args.modes)
            except ValueError as e:
                sys.stderr.write('tolvan-image: %s\n' % e)
                return 2
            ok = True
            for f in args.files:
                ok = runner.run_differential(f, args.vm, args.name if len(args.files) == 1 else None,
                                             args.eval, modes=modes) and ok
            return 0 if ok else 1
    except CompileError as e:
        sys.stderr.write('tolvan-image: %s\n' % e)
        return 2
    except BrokenPipeError:
        # Whoever read the output has gone (dump IMAGE | head): nothing more to say, and the
        # interpreter's last flush must not fail on the closed pipe either.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    except (reader.ImageError, OSError, ValueError) as e:
        sys.stderr.write('tolvan-image: %s\n' % e)
        return 2
