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
import shutil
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


def _build(path, settings, image, name, out):
    try:
        b = builder.build_image([path], settings['eval'])
        b.write(image, image_options(settings['builder-args']))
        return True
    except Exception as e:
        out.write('FAIL %s: the image could not be built: %s\n' % (name, e))
        return False


def _run(vm, settings, image, env=None):
    """(status, stdout, stderr) of one headless run, or None when it outlived its time limit;
    env adds to the inherited environment."""
    cmd = [vm, '-headless'] + settings['args'] + [image]
    full_env = dict(os.environ, **env) if env else None
    try:
        p = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=settings['timeout'], env=full_env)
    except subprocess.TimeoutExpired as e:
        return None, (e.stdout or b'').decode('latin-1')
    return (p.returncode, p.stdout.decode('latin-1'), p.stderr.decode('latin-1')), None


class _Scratch:
    """A temporary directory for test.image and what runs leave beside it, removed afterwards
    unless kept."""

    def __init__(self, keep):
        self.keep = keep

    def __enter__(self):
        self.dir = tempfile.mkdtemp(prefix='tolvan-e2e-')
        return os.path.join(self.dir, 'test.image')

    def __exit__(self, *exc):
        if not self.keep:
            shutil.rmtree(self.dir, ignore_errors=True)


def run_test(path, vm, name=None, keep=False, out=sys.stdout):
    """Answers True when the test passes; prints the name, expected and actual on failure."""
    name = name or os.path.basename(path)
    with open(path, encoding='latin-1') as f:
        settings = parse_settings(f.read())
    with _Scratch(keep) as image:
        if not _build(path, settings, image, name, out):
            return False
        result, partial = _run(vm, settings, image)
        if result is None:
            out.write('FAIL %s: no exit within %g s\n' % (name, settings['timeout']))
            if partial:
                out.write('  stdout so far:\n%s\n' % partial)
            return False
        status, stdout, stderr = result
        ok = True
        if status != settings['status']:
            out.write('FAIL %s: exit status\n  expected: %d\n  actual:   %d\n' %
                      (name, settings['status'], status))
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
        if not ok and stderr:
            out.write('  stderr:\n%s\n' % stderr[-4000:])
        if ok:
            out.write('PASS %s\n' % name)
        return ok


# The modes a differential run can compare: each is the environment the run adds and the code
# zone its image asks for (None: the file's own). The first mode of a run is its reference.
# The smallest zone fills and compacts all the time; constant verified collection moves objects
# under machine code at every 4 KiB of allocation, every eighth collection a full one.
SMALLEST_CODE_KIB = 16
STRESS = '4096,8,1'
MODE_SETTINGS = {
    'interpreted': ({'TOLVAN_JIT': 'off'}, None),
    'jit': ({'TOLVAN_JIT': 'on'}, None),
    'jit-small': ({'TOLVAN_JIT': 'on'}, SMALLEST_CODE_KIB),
    'jit-stress': ({'TOLVAN_JIT': 'on', 'TOLVAN_GC_STRESS': STRESS}, None),
    'jit-small-stress': ({'TOLVAN_JIT': 'on', 'TOLVAN_GC_STRESS': STRESS}, SMALLEST_CODE_KIB),
}
DEFAULT_MODES = ('interpreted', 'jit')


def _build_for_modes(path, settings, image, modes, name, out):
    """Builds the program once and writes its image for every code zone the modes ask for;
    answers {code KiB or None: image path}, or None when the image could not be built."""
    try:
        b = builder.build_image([path], settings['eval'])
        images = {}
        for mode in modes:
            kib = MODE_SETTINGS[mode][1]
            if kib in images:
                continue
            opts = image_options(settings['builder-args'])
            target = image
            if kib is not None:
                opts.code_kib = kib
                target = os.path.join(os.path.dirname(image), 'zone%d.image' % kib)
            b.write(target, opts)
            images[kib] = target
        return images
    except Exception as e:
        out.write('FAIL %s: the image could not be built: %s\n' % (name, e))
        return None


def parse_modes(text):
    """The modes of a comma-separated list, checked against the known ones."""
    modes = tuple(m.strip() for m in text.split(',') if m.strip())
    unknown = [m for m in modes if m not in MODE_SETTINGS]
    if unknown or len(modes) < 2:
        raise ValueError('modes must be two or more of %s, not %r' % (', '.join(MODE_SETTINGS), text))
    return modes


def run_differential(path, vm, name=None, eval_text=None, keep=False, out=sys.stdout, status=None,
                     modes=DEFAULT_MODES):
    """Runs one program (a test file, or any source file with eval_text as its entry) once in
    each mode and answers True when exit status, standard output and standard error agree
    with the first mode's run; a run that hangs disagrees. The test's own expectations are not
    checked here (the plain test does that), except status: when given, the reference run
    must end with it, so that a program that fails early is not taken for agreement."""
    name = name or os.path.basename(path)
    with open(path, encoding='latin-1') as f:
        settings = parse_settings(f.read())
    if eval_text is not None:
        settings['eval'] = eval_text
    with _Scratch(keep) as image:
        images = _build_for_modes(path, settings, image, modes, name, out)
        if images is None:
            return False
        runs = []
        # Every run sees the image at one path in a directory of its own, so that a program
        # that prints its image's name or writes files beside it does the same in each.
        run_dir = os.path.join(os.path.dirname(image), 'run')
        for mode in modes:
            env, kib = MODE_SETTINGS[mode]
            shutil.rmtree(run_dir, ignore_errors=True)
            os.mkdir(run_dir)
            copy = os.path.join(run_dir, 'test.image')
            shutil.copyfile(images[kib], copy)
            try:
                result, partial = _run(vm, settings, copy, env)
            finally:
                if not keep:
                    shutil.rmtree(run_dir, ignore_errors=True)
            if result is None:
                out.write('FAIL %s: the %s run made no exit within %g s\n' % (name, mode, settings['timeout']))
                if partial:
                    out.write('  stdout so far:\n%s\n' % partial)
                return False
            runs.append((mode, result))
        (ref_mode, ref) = runs[0]
        if status is not None and ref[0] != status:
            out.write('FAIL %s: the %s run ended with status %d, not %d\n  stdout:\n%s\n  stderr:\n%s\n' %
                      (name, ref_mode, ref[0], status, _shown(ref[1]), _shown(ref[2])))
            return False
        ok = True
        for other_mode, other in runs[1:]:
            for label, index in (('exit status', 0), ('standard output', 1), ('standard error', 2)):
                if ref[index] != other[index]:
                    out.write('FAIL %s: %s differs\n  %s:\n%s\n  %s:\n%s\n' %
                              (name, label, ref_mode, _shown(ref[index]), other_mode, _shown(other[index])))
                    ok = False
        if ok:
            which = 'both modes' if len(runs) == 2 else 'all %d modes (%s)' % (len(runs), ', '.join(modes))
            out.write('PASS %s (status %d in %s)\n' % (name, ref[0], which))
        return ok


def _shown(value):
    text = value if isinstance(value, str) else str(value)
    return text[-4000:] if len(text) > 4000 else text
