"""End-to-end test runner: builds an image from the kernel plus one test file, runs the VM on it
headless with a time limit and compares exit status and standard output.

A test file starts with a comment chunk of settings, one per line:
    "eval: 3 + 4
     status: 7
     stdout: 7
     timeout: 20"!
`eval:` is the entry expression (without it the image runs `Main run`), `status:` the expected
exit status (default 0), `stdout:` an expected line of output (repeat for several lines; without
any, output is not compared), `args:` extra VM arguments, `build:` layout options of
`tolvan-image build` (for example `--swapped --stack-pages 2`), `timeout:` seconds (default 60). `stack-pages:` the
number of stack pages the image header asks for (the same as `build: --stack-pages N`).
"""
import os
import subprocess
import sys
import tempfile

from . import builder


def parse_settings(text):
    settings = {'eval': None, 'status': 0, 'stdout': None, 'timeout': 60, 'args': [],
                'builder-args': []}
    t = text.lstrip()
    if not t.startswith('"'):
        return settings
    end = t.find('"', 1)
    if end < 0:
        return settings
    for line in t[1:end].splitlines():
        line = line.strip()
        if ':' not in line:
            continue
        key, value = line.split(':', 1)
        key, value = key.strip().lower(), value.strip()
        if key == 'eval':
            settings['eval'] = value.replace('""', '"')
        elif key == 'status':
            settings['status'] = int(value)
        elif key == 'stdout':
            settings['stdout'] = (settings['stdout'] or []) + [value]
        elif key == 'timeout':
            settings['timeout'] = float(value)
        elif key == 'args':
            settings['args'] += value.split()
        elif key == 'build':
            settings['builder-args'] += value.split()
        elif key == 'stack-pages':
            settings['builder-args'] += ['--stack-pages', value]
    return settings


def image_options(args):
    """ImageOptions from `build` command-line layout options."""
    from . import cli
    ns = cli.make_parser().parse_args(['build', '-o', 'unused.image'] + list(args))
    return cli.options_from(ns)


def run_test(path, vm, name=None, keep=False, out=sys.stdout):
    """Answers True when the test passes; prints the name, expected and actual on failure."""
    name = name or os.path.basename(path)
    with open(path, encoding='latin-1') as f:
        settings = parse_settings(f.read())
    tmpdir = tempfile.mkdtemp(prefix='tolvan-e2e-')
    image = os.path.join(tmpdir, 'test.image')
    try:
        try:
            b = builder.build_image([path], settings['eval'])
            b.write(image, image_options(settings['builder-args']))
        except Exception as e:
            out.write('FAIL %s: the image could not be built: %s\n' % (name, e))
            return False
        cmd = [vm, '-headless'] + settings['args'] + [image]
        try:
            p = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, timeout=settings['timeout'])
        except subprocess.TimeoutExpired as e:
            out.write('FAIL %s: no exit within %g s\n' % (name, settings['timeout']))
            if e.stdout:
                out.write('  stdout so far:\n%s\n' % e.stdout.decode('latin-1'))
            return False
        stdout = p.stdout.decode('latin-1')
        ok = True
        if p.returncode != settings['status']:
            out.write('FAIL %s: exit status\n  expected: %d\n  actual:   %d\n' %
                      (name, settings['status'], p.returncode))
            ok = False
        if settings['stdout'] is not None:
            want = '\n'.join(settings['stdout'])
            got = stdout.rstrip('\n')
            if got != want:
                out.write('FAIL %s: standard output\n  expected:\n%s\n  actual:\n%s\n' %
                          (name, want, got))
                ok = False
        if not ok and settings['stdout'] is None and stdout:
            # A failed check of the test (expect:equals:) reports itself here.
            out.write('  stdout:\n%s\n' % stdout[-4000:].rstrip('\n'))
        if not ok and p.stderr:
            out.write('  stderr:\n%s\n' % p.stderr.decode('latin-1')[-4000:])
        if ok:
            out.write('PASS %s\n' % name)
        return ok
    finally:
        if not keep:
            try:
                os.remove(image)
                os.rmdir(tmpdir)
            except OSError:
                pass
