#!/usr/bin/env python3
"""Random methods run interpreted and with the JIT, their results compared.

Each program is generated from a seed: classes with random methods (SmallInteger arithmetic
near the tag limits, Floats, comparisons, conditional and looping jumps, blocks with
non-local returns, sends to several classes from one site), compiled by the image builder
into bytecoded methods, and a Main that calls every method on a table of arguments and
answers the printStrings of the results. The differential runner runs the program in both
modes; any difference in status or output is a failure, and the failing program's source is
kept for a rerun.

    random_methods.py --vm build/tolvan [--seed N] [--programs K] [--methods M] [--code-size KIB]
                      [--keep DIR]

CI runs a few programs from a fixed seed, also with the smallest code zone under collector
stress (TOLVAN_GC_STRESS in the environment reaches both runs); a long run is the same command
with more programs (--programs 500) and any seed."""
import argparse
import os
import random
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, 'tools'))
from imagebuilder import runner  # noqa: E402

SMALL_MAX = (1 << 30) - 1
SMALL_MIN = -(1 << 30)
# Integers where the tagged fast paths overflow or just do not.
EDGE_INTEGERS = [0, 1, -1, 2, -2, 3, 7, 100, 32767, 32768, -32768, 65535,
                 SMALL_MAX, SMALL_MAX - 1, SMALL_MIN, SMALL_MIN + 1, SMALL_MAX // 2, SMALL_MIN // 2]
FLOATS = ['0.5', '-1.25', '3.0e10', '1.0e-3', '2.0', '-0.0']
# The receivers of the polymorphic sites: more classes than a closed PIC holds.
POLY_CLASSES = ['RandA', 'RandB', 'RandC', 'RandD', 'RandE', 'RandF', 'RandG', 'RandH']


class Gen:
    def __init__(self, rnd, names):
        self.rnd = rnd
        self.names = names  # the variables in scope: arguments and temporaries

    def literal(self):
        r = self.rnd.random()
        if r < 0.6:
            return str(self.rnd.choice(EDGE_INTEGERS))
        if r < 0.8:
            return str(self.rnd.randint(-50, 50))
        return self.rnd.choice(FLOATS)

    def leaf(self):
        if self.rnd.random() < 0.6:
            return '%s num' % self.rnd.choice(self.names)
        return self.literal()

    def integer(self, depth):
        """An expression answering an integer when its variables hold integers."""
        if depth <= 0:
            if self.rnd.random() < 0.6:
                return '%s int' % self.rnd.choice(self.names)
            return str(self.rnd.choice(EDGE_INTEGERS))
        a, b = self.integer(depth - 1), self.integer(depth - 1)
        op = self.rnd.choice(['+', '-', '*', '//', '\\\\', 'bitAnd:', 'bitOr:', 'bitXor:', 'max:',
                              'min:', 'shift', 'quo', 'abs'])
        if op in ('//', '\\\\'):
            return '(%s %s (%s) nonZero)' % (a, op, b)
        if op == 'shift':
            return '(%s bitShift: %d)' % (a, self.rnd.randint(-4, 4))
        if op == 'quo':
            return '(%s quo: (%s) nonZero)' % (a, b)
        if op == 'abs':
            return '(%s) abs' % a
        return '(%s %s %s)' % (a, op, b)

    def number(self, depth):
        """An expression answering a number, Floats and integers mixed."""
        r = self.rnd.random()
        if depth <= 0 or r < 0.2:
            return self.leaf()
        if r < 0.45:
            return self.integer(depth - 1)
        if r < 0.55:
            return '(%s) asFloat' % self.integer(depth - 1)
        a, b = self.number(depth - 1), self.number(depth - 1)
        return '(%s %s %s)' % (a, self.rnd.choice(['+', '-', '*', '+', 'max:', 'min:']), b)

    def condition(self, depth):
        a, b = self.number(depth - 1), self.number(depth - 1)
        op = self.rnd.choice(['<', '>', '<=', '>=', '=', '~='])
        if depth > 1 and self.rnd.random() < 0.2:
            other = self.condition(depth - 1)
            return '((%s %s %s) %s [%s])' % (a, op, b, self.rnd.choice(['and:', 'or:']), other)
        return '(%s %s %s)' % (a, op, b)

    def value(self, depth):
        """Any expression; its result is printed."""
        r = self.rnd.random()
        if depth <= 0:
            return self.leaf()
        if r < 0.3:
            return self.number(depth)
        if r < 0.45:
            return '(%s ifTrue: [%s] ifFalse: [%s])' % (
                self.condition(depth), self.value(depth - 1), self.value(depth - 1))
        if r < 0.55:
            return self.condition(depth)
        if r < 0.7:
            # A polymorphic send: the receiver's class depends on the value.
            return '((self pick: %s) poly: %s with: %s)' % (
                self.integer(depth - 1), self.value(depth - 1), self.value(depth - 1))
        if r < 0.75:
            receiver = '(self pick: %s)' % self.integer(depth - 1)
            if self.rnd.random() < 0.5:
                return '%s tag' % receiver
            return '(%s mix: %s with: %s with: %s)' % (
                receiver, self.value(depth - 1), self.number(depth - 1), self.value(depth - 1))
        if r < 0.85:
            v = 'x%d' % depth
            inner = Gen(self.rnd, self.names + [v])
            return '([:%s | %s] value: %s)' % (v, inner.value(depth - 1), self.value(depth - 1))
        if r < 0.93:
            return '(self twice: %s)' % self.value(depth - 1)
        return self.number(depth)

    def statements(self, depth, temps):
        """A method body over the temporaries temps: stores, loops, a non-local return from a
        block, and a final return."""
        out = []
        for t in temps:
            out.append('%s := %s.' % (t, self.value(depth)))
            self.names = self.names + [t]
        for _ in range(self.rnd.randint(1, 3)):
            r = self.rnd.random()
            t = self.rnd.choice(temps)
            if r < 0.25:
                # Up to a few dozen rounds: enough backward jumps to count as a hot loop.
                out.append('1 to: %d do: [:i | %s := %s].' % (
                    self.rnd.choice([0, 1, 2, 5, 12, 30]), t, Gen(self.rnd, self.names + ['i']).value(depth - 1)))
            elif r < 0.45:
                out.append('k := 0. [k < %d] whileTrue: [k := k + 1. %s := %s].' % (
                    self.rnd.randint(0, 5), t, Gen(self.rnd, self.names + ['k']).number(depth - 1)))
            elif r < 0.65:
                # A non-local return out of a block that another method evaluates.
                out.append('self valueOf: [%s ifTrue: [^%s]. %s].' % (
                    self.condition(depth), self.value(depth - 1), self.value(depth - 1)))
            elif r < 0.72:
                # A non-local return through two block activations.
                out.append('self valueOf: [self valueOf: [%s ifTrue: [^%s]. 0]].' % (
                    self.condition(depth), self.value(depth - 1)))
            elif r < 0.78:
                # One send site that meets every receiver class in turn: more than a closed
                # PIC's cases.
                out.append('1 to: %d do: [:i | %s := (self pick: i + %s) poly: %s with: i].' % (
                    len(POLY_CLASSES) + 3, t, Gen(self.rnd, self.names).integer(depth - 1), t))
            elif r < 0.85:
                out.append('#(3 1 2) do: [:e | (%s) ifTrue: [^%s]].' % (
                    Gen(self.rnd, self.names + ['e']).condition(depth - 1), self.value(depth - 1)))
            else:
                out.append('%s := %s.' % (t, self.value(depth)))
        out.append('^%s' % self.value(depth))
        return out


def program(seed, methods, code_kib=0):
    rnd = random.Random(seed)
    build = '\n build: --code-size %d' % code_kib if code_kib else ''
    lines = ['"eval: Main run%s"!' % build, '',
             'Object subclass: #Main', "\tinstanceVariableNames: ''", "\tclassVariableNames: ''",
             "\tpackage: 'Random'!", '']
    # The second half of the classes inherit from the first and send to super.
    half = len(POLY_CLASSES) // 2
    for k, name in enumerate(POLY_CLASSES):
        superclass = 'Object' if k < half else POLY_CLASSES[k - half]
        lines += ['%s subclass: #%s' % (superclass, name), "\tinstanceVariableNames: ''",
                  "\tclassVariableNames: ''", "\tpackage: 'Random'!", '']
    # A variable may hold any result, a Boolean too: num and int make a number of it.
    lines += ['!Object methodsFor: \'random\'!', 'num', '\t^1', '!', 'int', '\t^2', '!',
              '!Number methodsFor: \'random\'!', 'num', '\t^self', '!']
    lines += ['!Integer methodsFor: \'random\'!', 'nonZero', '\t^self = 0 ifTrue: [1] ifFalse: [self]', '!',
              'int', '\t^self', '!',
              '!Float methodsFor: \'random\'!', 'nonZero', '\t^self int nonZero', '!',
              'int', '\t^(self between: -1.0e9 and: 1.0e9) ifTrue: [self truncated] ifFalse: [7]', '!', '']
    for k, name in enumerate(POLY_CLASSES):
        g = Gen(rnd, ['a', 'b'])
        body = g.number(2)
        if k >= half:
            body = '(super poly: %s with: b) num + %s' % (g.number(1), body)
        lines += ['!%s methodsFor: \'random\'!' % name, 'poly: a with: b', '\t^%s' % body, '!',
                  'tag', '\t^%d' % (k + 1), '!',
                  'mix: a with: b with: c', '\t^%s' % Gen(rnd, ['a', 'b', 'c']).number(2), '!', '']
    # Integers and Floats take part in the polymorphic sites as well.
    lines += ['!Number methodsFor: \'random\'!', 'poly: a with: b', '\t^a', '!', 'tag', '\t^0', '!',
              'mix: a with: b with: c', '\t^self + b num', '!', '']
    lines += ['!Main class methodsFor: \'helpers\'!',
              'pick: n', '\t| i |', '\ti := (n \\\\ %d) abs + 1.' % (len(POLY_CLASSES) + 2),
              '\ti > %d ifTrue: [^i = %d ifTrue: [n] ifFalse: [n asFloat]].' % (len(POLY_CLASSES), len(POLY_CLASSES) + 1),
              ] + ['\ti = %d ifTrue: [^%s new].' % (k + 1, c) for k, c in enumerate(POLY_CLASSES)] + [
              '\t^nil',
              '!', 'twice: x', '\t^(x isKindOf: Number) ifTrue: [x + x] ifFalse: [x]', '!',
              'valueOf: aBlock', '\t^aBlock value', '!', '']
    lines += ['!Main class methodsFor: \'generated\'!']
    for m in range(methods):
        g = Gen(rnd, ['a', 'b'])
        body = g.statements(rnd.randint(1, 3), ['t1', 't2'])
        lines += ['m%d: a with: b' % m, '\t| t1 t2 k |'] + ['\t' + s for s in body] + ['!']
    args = [(rnd.choice(EDGE_INTEGERS), rnd.choice(EDGE_INTEGERS)) for _ in range(4)] + [(3, 4), ('1.5', -2)]
    lines += ['!', '', '!Main class methodsFor: \'running\'!', 'run', '\t| out |',
              '\tout := WriteStream on: (String new: 1000).']
    for m in range(methods):
        for a, b in args:
            lines.append("\tout nextPutAll: 'm%d: %s with: %s = '; print: (self m%d: %s with: %s); cr." % (
                m, a, b, m, a, b))
    lines += ['\t^out contents', '!', '']
    return '\n'.join(lines)


def main():
    p = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    p.add_argument('--vm', required=True)
    p.add_argument('--seed', type=int, default=1)
    p.add_argument('--programs', type=int, default=3)
    p.add_argument('--methods', type=int, default=12)
    p.add_argument('--code-size', type=int, default=0, metavar='KIB',
                   help="the machine-code zone's size in the image header (default: the VM's)")
    p.add_argument('--keep', help='directory for the sources of failing programs (default: a temporary one)')
    args = p.parse_args()
    keep = args.keep or tempfile.mkdtemp(prefix='tolvan-random-')
    failed = 0
    for k in range(args.programs):
        seed = args.seed + k
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, 'random%d.st' % seed)
            source = program(seed, args.methods, args.code_size)
            with open(path, 'w') as f:
                f.write(source)
            if not runner.run_differential(path, args.vm, 'random seed %d' % seed, status=0):
                failed += 1
                os.makedirs(keep, exist_ok=True)
                kept = os.path.join(keep, 'random%d.st' % seed)
                with open(kept, 'w') as f:
                    f.write(source)
                print('  program kept in %s (rerun: tools/tolvan-image diff %s --vm %s)' % (kept, kept, args.vm))
    print('%d of %d programs agree' % (args.programs - failed, args.programs))
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
