"""End-to-end test runner: builds an image from the kernel plus one test file, runs the VM on it
headless with a time limit and compares exit status, standard output and standard error.

A test file starts with a comment chunk of settings, one per line:
    "eval: 3 + 4
     status: 7
     stdout: 7
     timeout: 20"!
`eval:` is the entry expression (without it the image runs `Main run`), `status:` the expected
exit status (default 0), `stdout:` an expected line of output (repeat for several lines; without
any, output is not compared), `stderr:` the same for standard error, `args:` extra VM arguments,
`build:` layout options of `tolvan-image build` (for example `--swapped --stack-pages 2`),
`timeout:` seconds (default 60), `stack-pages:` the number of stack pages the image header asks
for (the same as `build: --stack-pages N`). A first comment that holds a known setting, or whose
every line has the form `word: ...` (a word in lower case), is a settings comment: a line in it
of that form whose word is no setting is refused, so that a misspelt setting is not silently ignored.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

from . import builder, layoutoptions

SETTINGS = ('args', 'build', 'eval', 'stack-pages', 'status', 'stderr', 'stdout', 'timeout')

# A line that reads as a setting: one word (letters, digits, hyphens) and a colon.
_SETTING_LINE = re.compile(r'^([A-Za-z][A-Za-z0-9-]*)\s*:(.*)$')


class SettingsError(ValueError):
    """A settings comment that names an unknown setting or gives a value of the wrong kind."""


def parse_settings(text):
    settings = {'eval': None, 'status': 0, 'stdout': None, 'stderr': None, 'timeout': 60, 'args': [],
                'builder-args': []}
    t = text.lstrip()
    if not t.startswith('"'):
        return settings
    end = t.find('"', 1)
    if end < 0:
        return settings
    first_line = text[:len(text) - len(t)].count('\n') + 1
    lines = t[1:end].splitlines()
    # A known setting in any case, or a word in lower case (the settings' own case).
    matches = [_SETTING_LINE.match(line.strip()) for line in lines]
    matches = [m if m and (m.group(1).lower() in SETTINGS or m.group(1).islower()) else None for m in matches]
    filled = [m for line, m in zip(lines, matches) if line.strip()]
    is_settings = (bool(filled) and all(filled)) or any(m and m.group(1).lower() in SETTINGS for m in matches)
    if not is_settings:
        return settings
    for number, m in enumerate(matches, first_line):
        if not m:
            continue
        key, value = m.group(1).lower(), m.group(2).strip()
        if key not in SETTINGS:
            raise SettingsError('line %d: unknown setting %r (the settings are %s)' %
                                (number, m.group(1), ', '.join(SETTINGS)))
        try:
            if key == 'eval':
                settings['eval'] = value.replace('""', '"')
            elif key == 'status':
                settings['status'] = int(value)
            elif key == 'stdout' or key == 'stderr':
                settings[key] = (settings[key] or []) + [value]
            elif key == 'timeout':
                settings['timeout'] = float(value)
            elif key == 'args':
                settings['args'] += value.split()
            elif key == 'build':
                settings['builder-args'] += value.split()
            elif key == 'stack-pages':
                settings['builder-args'] += ['--stack-pages', str(int(value))]
        except ValueError:
            raise SettingsError('line %d: %s: expected a number, not %r' % (number, key, value)) from None
    return settings


def _settings_of(path, name, out):
    """The settings of the test file, or None after printing why they cannot be read."""
    with open(path, encoding='latin-1') as f:
        text = f.read()
    try:
        return parse_settings(text)
    except SettingsError as e:
        out.write('FAIL %s: %s: %s\n' % (name, path, e))
        return None


def image_options(args):
    """ImageOptions from `build` command-line layout options."""
    return layoutoptions.parse(args)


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
    settings = _settings_of(path, name, out)
    if settings is None:
        return False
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
        for key, label, got in (('stdout', 'standard output', stdout), ('stderr', 'standard error', stderr)):
            if settings[key] is not None:
                want = '\n'.join(settings[key])
                got = got.rstrip('\n')
                if got != want:
                    out.write('FAIL %s: %s\n  expected:\n%s\n  actual:\n%s\n' % (name, label, want, got))
                    ok = False
        if not ok and settings['stdout'] is None and stdout:
            out.write('  stdout:\n%s\n' % stdout[-4000:].rstrip('\n'))
        if not ok and settings['stderr'] is None and stderr:
            # A failed check of the test (expect:equals:) reports itself here.
            out.write('  stderr:\n%s\n' % stderr[-4000:].rstrip('\n'))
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
    settings = _settings_of(path, name, out)
    if settings is None:
        return False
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
