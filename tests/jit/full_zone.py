#!/usr/bin/env python3
"""A machine-code zone too small for the methods in use: eight methods call each other, all
active while the innermost, bigger one is sent, so that its compilation finds the zone full
and a compaction finds nothing to free. The program must answer what the interpreter
answers, and the VM must not compact again at every failed compilation.

    full_zone.py --vm build/tolvan"""
import argparse
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ROUNDS = 300
# A zone whose compactions free nothing would otherwise be compacted about once a round.
MAX_COMPACTIONS = 40


def method(name, statements, tail):
    body = '\n'.join('\tx := x + %d.' % (i % 7 + 1) for i in range(statements))
    return '%s: n\n\t| x |\n\tx := n.\n%s\n\t^x + %s\n!\n' % (name, body, tail)


def program():
    chain = ''.join(method('m%d' % k, 50, '(self m%d: n)' % (k + 1) if k < 7 else '(self big: n)')
                    for k in range(8))
    return ('"eval: Main run"!\n\nObject subclass: #Main\n\tinstanceVariableNames: \'\'\n'
            '\tclassVariableNames: \'\'\n\tpackage: \'Tests\'!\n\n!Main class methodsFor: \'tests\'!\n'
            + method('big', 330, '0') + chain +
            'run\n\t| s |\n\ts := 0.\n\t1 to: %d do: [:i | s := s + (self m0: i)].\n'
            '\tTranscript show: (Array with: s with: (System vmParameterAt: 62)) printString; cr.\n'
            '\t^0\n! !\n' % ROUNDS)


def run(vm, image, jit):
    env = dict(os.environ, TOLVAN_JIT=jit)
    p = subprocess.run([vm, '-headless', image], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       env=env, timeout=120)
    lines = [l for l in p.stdout.decode('latin-1').splitlines() if l.startswith('#(')]
    if p.returncode != 0 or not lines:
        sys.exit('FAIL full_zone: the run with TOLVAN_JIT=%s ended with status %d\n%s%s' %
                 (jit, p.returncode, p.stdout.decode('latin-1')[-2000:], p.stderr.decode('latin-1')[-2000:]))
    return [int(v) for v in lines[-1][2:-1].split()]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--vm', required=True)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as d:
        src = os.path.join(d, 'full_zone.st')
        with open(src, 'w') as f:
            f.write(program())
        image = os.path.join(d, 'full_zone.image')
        subprocess.run([sys.executable, os.path.join(ROOT, 'tools', 'tolvan-image'), 'build', '-o', image,
                        '--code-size', '16', src], check=True)
        expected, _ = run(args.vm, image, 'off')
        result, compactions = run(args.vm, image, 'on')
    if result != expected:
        sys.exit('FAIL full_zone: expected %d, actual %d' % (expected, result))
    if compactions > MAX_COMPACTIONS:
        sys.exit('FAIL full_zone: %d compactions in %d rounds, expected at most %d' %
                 (compactions, ROUNDS, MAX_COMPACTIONS))
    print('PASS full_zone (%d compactions in %d rounds)' % (compactions, ROUNDS))


if __name__ == '__main__':
    main()
