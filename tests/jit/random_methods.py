#!/usr/bin/env python3
"""Random methods run interpreted and with the JIT, their results compared.

Each program is generated from a seed: classes with random methods (SmallInteger arithmetic
near the tag limits, Floats with their edges (zeros of both signs, infinities, NaN),
comparisons, identity, identityHash and class, at:, at:put: and size on Arrays and Strings,
perform:, methods with primitives and quick-return methods over receivers and arguments of
every kind, conditional and looping jumps, blocks valued in place and from temporaries,
non-local returns, ensure: and ifCurtailed: blocks, handled and resumed signals, deep
recursions, a value computed by another process, blocks whose own temporaries inner blocks
capture, sends from inside blocks to primitive and class-side methods, and sends to several
classes from one site,
up to and beyond the receiver classes a closed PIC holds, not-understood sends among them),
compiled by the image builder into bytecoded methods, and a Main that calls every method on a
table of arguments and answers the printStrings of the results (which print every Float edge
the same way in either mode: nan, inf, -inf, -0.0) and the count of unwind blocks run. The
differential runner runs the program in both modes; any difference in status or output is a
failure, and the failing program's source is kept for a rerun.

    random_methods.py --vm build/tolvan [--seed N] [--programs K] [--methods M] [--code-size KIB]
                      [--mismatched-arguments] [--keep DIR]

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
                 SMALL_MAX, SMALL_MAX - 1, SMALL_MIN, SMALL_MIN + 1, SMALL_MAX // 2, SMALL_MIN // 2,
                 SMALL_MAX + 1, SMALL_MIN - 1]
FLOATS = ['0.5', '-1.25', '3.0e10', '1.0e-3', '2.0', '-0.0', '0.0', '1.0e308', '4.9e-324',
          '1073741823.0', '-1073741824.0',
          '(Float infinity)', '(Float infinity negated)', '(Float nan)']
# The receivers of the polymorphic sites: more classes than a closed PIC holds.
POLY_CLASSES = ['RandA', 'RandB', 'RandC', 'RandD', 'RandE', 'RandF', 'RandG', 'RandH']
# Receiver classes met by one site in turn: one (monomorphic), a closed PIC's six and fewer,
# and more (the site goes open).
SITE_WIDTHS = [1, 2, 5, 6, 7, 8]
STRING = 'tolvan'
# Methods of Object with these primitives (index, argument count), so that every receiver and
# argument meets them: SmallInteger and Float arithmetic, comparisons, asFloat and sqrt, at:,
# at:put:, size, the String at:, identity and identityHash. A failure answers its error code
# and its arguments, which a failing primitive must leave as they were.
PRIMITIVES = [(n, 1) for n in range(1, 18)] + [(n, 1) for n in range(41, 51)] + [
    (40, 0), (55, 0), (60, 1), (61, 2), (62, 0), (63, 1), (110, 1), (169, 1), (75, 0)]
# Argument counts other than the primitive's, with --mismatched-arguments only: the interpreter
# fails a primitive that leaves the stack at the wrong depth but keeps what it wrote there (an
# argument, or with fewer arguments the caller's word under the receiver, which also makes the
# answer depend on the caller's stack).
MISMATCHED = [(1, 0), (110, 0), (41, 2), (60, 2), (62, 1)]
# Quick-return methods: answering self, a constant or an instance variable.
QUICK = ['qSelf', 'qTrue', 'qFalse', 'qNil', 'qMinusOne', 'qZero', 'qOne', 'qTwo']


class Gen:
    def __init__(self, rnd, names, locals_=False, primitives=PRIMITIVES):
        self.rnd = rnd
        self.names = names  # the variables in scope: arguments and temporaries
        self.locals = locals_  # whether arr, str and blk (see statements) are in scope
        self.primitives = primitives  # those of the primitive methods of Object
        self.inBlk = False  # inside the block stored into blk, which must not value itself

    def sub(self, names, inBlk=False):
        """A generator for an inner scope: a block's, with its arguments."""
        g = Gen(self.rnd, names, self.locals, self.primitives)
        g.inBlk = inBlk or self.inBlk
        return g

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
            r = self.rnd.random()
            if r < 0.55:
                return '%s int' % self.rnd.choice(self.names)
            if r < 0.65 and self.locals:
                return self.rnd.choice(['arr size', 'str size', '(arr at: 1) int', '(str at: 2) value'])
            if r < 0.7:
                # Mode-independent: the hash itself may differ from run to run, never from itself.
                v = self.rnd.choice(self.names)
                return '(%s identityHash - %s identityHash)' % (v, v)
            return str(self.rnd.choice(EDGE_INTEGERS))
        r = self.rnd.random() if self.locals else 1.0
        if r < 0.08:
            return '(arr at: %s) int' % self.index(depth - 1, 4)
        if r < 0.14:
            return '(str at: %s) value' % self.index(depth - 1, len(STRING))
        if r < 0.18 and not self.inBlk:
            return '(blk value: %s) int' % self.integer(depth - 1)
        a, b = self.integer(depth - 1), self.integer(depth - 1)
        op = self.rnd.choice(['+', '-', '*', '//', '\\\\', 'bitAnd:', 'bitOr:', 'bitXor:', 'max:',
                              'min:', 'shift', 'quo', 'rem', 'abs'])
        if op == 'rem':
            return '(%s rem: (%s) nonZero)' % (a, b)
        if op in ('//', '\\\\'):
            return '(%s %s (%s) nonZero)' % (a, op, b)
        if op == 'shift':
            return '(%s bitShift: %d)' % (a, self.rnd.randint(-4, 4))
        if op == 'quo':
            return '(%s quo: (%s) nonZero)' % (a, b)
        if op == 'abs':
            return '(%s) abs' % a
        return '(%s %s %s)' % (a, op, b)

    def index(self, depth, size):
        """An index into a collection of size elements, from any integer."""
        return '((%s) \\\\ %d + 1)' % (self.integer(depth), size)

    def number(self, depth):
        """An expression answering a number, Floats and integers mixed."""
        r = self.rnd.random()
        if depth <= 0 or r < 0.2:
            return self.leaf()
        if r < 0.4:
            return self.integer(depth - 1)
        if r < 0.5:
            return '(%s) asFloat' % self.integer(depth - 1)
        if r < 0.55:
            # The Float primitives beyond the special selectors; sqrt fails on NaN and negatives.
            return '(%s) %s' % (self.number(depth - 1),
                                self.rnd.choice(['root', 'abs', 'negated', 'asFloat fractionPart']))
        a, b = self.number(depth - 1), self.number(depth - 1)
        if r < 0.62:
            return '((%s) asFloat / (%s) nonZero)' % (a, b)
        op = self.rnd.choice(['+', '-', '*', '+', 'max:', 'min:'])
        if r < 0.66:
            return '(%s perform: #%s with: %s)' % (a, op, b)
        return '(%s %s %s)' % (a, op, b)

    def condition(self, depth):
        if self.rnd.random() < 0.15:
            # Identity: of a variable with itself, of two variables, of classes.
            v, w = self.rnd.choice(self.names), self.rnd.choice(self.names)
            return self.rnd.choice(['(%s == %s)' % (v, w), '(%s == %s)' % (v, v),
                                    '(%s ~~ %s)' % (v, w), '(%s class == %s class)' % (v, w),
                                    '(%s == nil)' % v])
        a, b = self.number(depth - 1), self.number(depth - 1)
        op = self.rnd.choice(['<', '>', '<=', '>=', '=', '~='])
        if depth > 1 and self.rnd.random() < 0.2:
            other = self.condition(depth - 1)
            return '((%s %s %s) %s [%s])' % (a, op, b, self.rnd.choice(['and:', 'or:']), other)
        return '(%s %s %s)' % (a, op, b)

    def operand(self, depth, receiver):
        """A receiver or an argument of the primitive methods: anything, small indices
        included. arr is no argument, so that it never comes to hold itself (its printString
        would not end)."""
        r = self.rnd.random()
        if r < 0.25 and self.locals:
            return self.rnd.choice(['arr', 'str', 'blk'] if receiver else ['str', 'blk'])
        if r < 0.45:
            return str(self.rnd.randint(-1, 7))
        if r < 0.6:
            return self.rnd.choice(self.names)
        return self.value(depth)

    def primitive_send(self, depth):
        """A send of one of the primitive or quick-return methods of Object."""
        if self.rnd.random() < 0.2:
            if self.locals and self.rnd.random() < 0.3:
                return '((self object: %s) slot: %s; slot)' % (self.integer(depth), self.value(depth))
            receiver, quick = self.operand(depth, True), self.rnd.choice(QUICK)
            if receiver == 'arr' and quick == 'qSelf':
                quick = 'qNil'  # arr itself would come to be stored in arr
            return '(%s) %s' % (receiver, quick)
        index, nargs = self.rnd.choice(self.primitives)
        selector = primitive_selector(index, nargs)
        if index == 75:  # the hash itself may differ from run to run, never from itself
            v = self.rnd.choice(self.names)
            return '((%s %s) = (%s %s))' % (v, selector, v, selector)
        receiver = self.operand(depth, True)
        if nargs == 0:
            return '(%s) %s' % (receiver, selector)
        return '((%s) %s)' % (receiver, ' '.join('%s: (%s)' % (kw, self.operand(depth, False))
                                                 for kw in selector.split(':')[:-1]))

    def value(self, depth):
        """Any expression; its result is printed."""
        r = self.rnd.random()
        if depth <= 0:
            return self.leaf()
        if self.rnd.random() < 0.12:
            return self.primitive_send(depth - 1)
        if self.rnd.random() < 0.08:
            return self.block_idiom(depth - 1)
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
            inner = self.sub(self.names + [v])
            return '([:%s | %s] value: %s)' % (v, inner.value(depth - 1), self.value(depth - 1))
        if r < 0.88:
            return '(self twice: %s)' % self.value(depth - 1)
        if r < 0.9:
            return '(%s) class' % self.value(depth - 1)
        if r < 0.92 and self.locals:
            return '(arr at: %s put: %s)' % (self.index(depth - 1, 4), self.value(depth - 1))
        if r < 0.94 and self.locals:
            return '(str at: %s put: (Character value: %s \\\\ 26 + 97))' % (
                self.index(depth - 1, len(STRING)), self.integer(depth - 1))
        if r < 0.96:
            return '([%s] ensure: [Log := Log + 1])' % self.value(depth - 1)
        if r < 0.97:
            return '[%s] value' % self.value(depth - 1)
        if r < 0.98 and self.locals:
            return self.rnd.choice(['arr copy', 'str copy'])
        return self.number(depth)

    def block_idiom(self, depth):
        """Blocks with temporaries of their own that inner blocks capture (the block makes
        their temp vector), and sends from inside blocks to primitive methods and to
        class-side methods."""
        k = self.rnd.randrange(5)
        w = 'w%d' % depth
        inner = self.sub(self.names + [w])
        if k == 0:
            # Written by the inner block: the temp vector is made in the outer block.
            return '([:%s | | %s | %s := %s. [%s := %s] value. %s] value: %s)' % (
                'y%d' % depth, w, w, self.value(depth), w, inner.value(depth), w, self.value(depth))
        if k == 1:
            # One closure per element, each over its own block temporary, valued afterwards.
            i, a, c = 'i%d' % depth, 'a%d' % depth, 'c%d' % depth
            return '(((1 to: 3) collect: [:%s | | %s | %s := %s + %s num. [%s]]) inject: 0 into: [:%s :%s | %s + %s value])' % (
                i, w, w, i, self.number(depth), w, a, c, a, c)
        if k == 2:
            # A block temporary read in a loop of the inner block.
            e = 'e%d' % depth
            return '[ | %s | %s := 0. #(1 2) do: [:%s | %s := %s + %s]. [%s] value] value' % (w, w, e, w, w, e, w)
        if k == 3:
            return '([:%s | [%s] value] value: %s)' % (w, inner.primitive_send(depth), self.value(depth))
        return '([:%s | [%s] value] value: %s)' % (
            w, self.rnd.choice(['%s cside: %s' % (self.rnd.choice(POLY_CLASSES), w), 'self twice: ' + w]),
            self.value(depth))

    def statements(self, depth, temps):
        """A method body over the temporaries temps: stores, loops, a non-local return from a
        block, and a final return. arr, str and blk are set first: an Array, a String and a
        one-argument block the expressions may use."""
        out = ["arr := Array new: 4 withAll: 0.", "str := '%s' copy." % STRING, 'blk := [:x | x].']
        for t in temps:
            out.append('%s := %s.' % (t, self.value(depth)))
            self.names = self.names + [t]
        for _ in range(self.rnd.randint(1, 3)):
            r = self.rnd.random()
            t = self.rnd.choice(temps)
            if r < 0.2:
                # Up to a few dozen rounds: enough backward jumps to count as a hot loop. The
                # body does not read t, whose square of a square... would outgrow any memory.
                out.append('1 to: %d do: [:i | %s := %s].' % (
                    self.rnd.choice([0, 1, 2, 5, 12, 30]), t,
                    self.sub([n for n in self.names if n != t] + ['i']).value(depth - 1)))
            elif r < 0.34:
                out.append('k := 0. [k < %d] whileTrue: [k := k + 1. %s := %s].' % (
                    self.rnd.randint(0, 5), t, self.sub(self.names + ['k']).number(depth - 1)))
            elif r < 0.48:
                # A non-local return out of a block that another method evaluates.
                out.append('self valueOf: [%s ifTrue: [^%s]. %s].' % (
                    self.condition(depth), self.value(depth - 1), self.value(depth - 1)))
            elif r < 0.54:
                # A non-local return through two block activations.
                out.append('self valueOf: [self valueOf: [%s ifTrue: [^%s]. 0]].' % (
                    self.condition(depth), self.value(depth - 1)))
            elif r < 0.6:
                # One send site that meets every receiver class in turn: more than a closed
                # PIC's cases.
                out.append('1 to: %d do: [:i | %s := (self pick: i + %s) poly: %s with: i].' % (
                    len(POLY_CLASSES) + 3, t, self.sub(self.names).integer(depth - 1), t))
            elif r < 0.64:
                out.append('#(3 1 2) do: [:e | (%s) ifTrue: [^%s]].' % (
                    self.sub(self.names + ['e']).condition(depth - 1), self.value(depth - 1)))
            elif r < 0.69:
                # A non-local return through an ensure: or ifCurtailed: block, which must run.
                out.append('self valueOf: [[%s ifTrue: [^%s]. %s] %s: [Log := Log + 1]].' % (
                    self.condition(depth), self.value(depth - 1), self.value(depth - 1),
                    self.rnd.choice(['ensure', 'ifCurtailed'])))
            elif r < 0.76:
                # One site over width receiver classes in turn, some of which do not understand
                # the selector.
                width = self.rnd.choice(SITE_WIDTHS)
                out.append('1 to: %d do: [:i | %s := (self object: i \\\\ %d) probe: %s].' % (
                    2 * width + 1, t, width, self.sub(self.names + ['i']).value(depth - 1)))
            elif r < 0.8:
                # A block kept in a temporary, valued later (and in value: sends above).
                x = 'x%d' % depth
                out.append('blk := [:%s | %s].' % (x, self.sub(self.names + [x], inBlk=True).number(depth - 1)))
            elif r < 0.87:
                # Signals handled by a return, a signal answered by resume:, a division by zero.
                k = self.rnd.randrange(3)
                if k == 0:
                    out.append("%s := [self valueOf: [%s ifTrue: [Error signal: 'random']. %s]] "
                               "on: Error do: [:e | e return: %s]." % (
                                   t, self.condition(depth), self.value(depth - 1), self.value(depth - 1)))
                elif k == 1:
                    out.append("%s := [(Notification signal: 'random') num + %s] "
                               "on: Notification do: [:e | e resume: %s]." % (
                                   t, self.number(depth - 1), self.number(depth - 1)))
                else:
                    out.append('%s := [(%s) num / 0] on: ZeroDivide do: [:e | e return: %s].' % (
                        t, self.value(depth - 1), self.value(depth - 1)))
            elif r < 0.92:
                # Returns, a non-local one among them, through a deep recursion: many frames,
                # more than one stack page.
                out.append('self down: %d then: [%s ifTrue: [^%s]. 0].' % (
                    self.rnd.choice([10, 100, 400]), self.condition(depth), self.value(depth - 1)))
            elif r < 0.95:
                # A value computed by another process, which the method waits for.
                out.append('%s := self forked: [%s].' % (t, self.value(depth - 1)))
            else:
                out.append('%s := %s.' % (t, self.value(depth)))
        out.append('^%s' % self.value(depth))
        return out


def primitive_selector(index, nargs):
    return 'p%d' % index + ['', 'x:', 'x:with:'][nargs]


def program(seed, methods, code_kib=0, mismatched=False):
    rnd = random.Random(seed)
    primitives = PRIMITIVES + (MISMATCHED if mismatched else [])
    build = '\n build: --code-size %d' % code_kib if code_kib else ''
    lines = ['"eval: Main run%s"!' % build, '',
             'Object subclass: #Main', "\tinstanceVariableNames: ''", "\tclassVariableNames: 'Log'",
             "\tpackage: 'Random'!", '']
    # The second half of the classes inherit from the first and send to super.
    half = len(POLY_CLASSES) // 2
    for k, name in enumerate(POLY_CLASSES):
        superclass = 'Object' if k < half else POLY_CLASSES[k - half]
        lines += ['%s subclass: #%s' % (superclass, name),
                  "\tinstanceVariableNames: '%s'" % ('slot' if k < half else ''),
                  "\tclassVariableNames: ''", "\tpackage: 'Random'!", '']
    # A variable may hold any result, a Boolean too: num and int make a number of it.
    lines += ['!Object methodsFor: \'random\'!', 'num', '\t^1', '!', 'int', '\t^2', '!',
              '!Number methodsFor: \'random\'!', 'num', '\t^self', '!']
    lines += ['!Integer methodsFor: \'random\'!', 'nonZero', '\t^self = 0 ifTrue: [1] ifFalse: [self]', '!',
              'int', '\t^self', '!',
              '!Float methodsFor: \'random\'!', 'nonZero', '\t^self int nonZero', '!',
              'int', '\t^(self between: -1.0e9 and: 1.0e9) ifTrue: [self truncated] ifFalse: [7]', '!', '',
              '!Number methodsFor: \'random\'!', 'root', '\t| f |', '\tf := self asFloat.',
              '\t^f >= 0.0 ifTrue: [f sqrt] ifFalse: [f]', '!', '', '!Object methodsFor: \'random\'!']
    for index, nargs in primitives:
        header = primitive_selector(index, nargs)
        if nargs:
            header = ' '.join('%s: %s' % (kw, arg) for kw, arg in zip(header.split(':')[:-1], 'uv'))
        lines += [header, '\t<primitive: %d error: ec>' % index,
                  '\t^{#failed. ec%s}' % ''.join('. ' + arg for arg in 'uv'[:nargs]), '!']
    for q, v in zip(QUICK, ['self', 'true', 'false', 'nil', '-1', '0', '1', '2']):
        lines += [q, '\t^' + v, '!']
    lines += ['']
    for k, name in enumerate(POLY_CLASSES):
        g = Gen(rnd, ['a', 'b'])
        body = g.number(2)
        if k >= half:
            body = '(super poly: %s with: b) num + %s' % (g.number(1), body)
        lines += ['!%s methodsFor: \'random\'!' % name, 'poly: a with: b', '\t^%s' % body, '!',
                  'tag', '\t^%d' % (k + 1), '!',
                  'mix: a with: b with: c', '\t^%s' % Gen(rnd, ['a', 'b', 'c']).number(2), '!']
        # Class-side methods, those of the second half through super.
        cside = '^(super cside: a) num + %d' % (k + 1) if k >= half else '^a'
        lines += ['!%s class methodsFor: \'random\'!' % name, 'cside: a', '\t' + cside, '!', '',
                  '!%s methodsFor: \'random\'!' % name]
        if k % 2 == 0:  # the others do not understand probe:
            lines += ['probe: a', '\t^%s' % Gen(rnd, ['a']).number(1), '!']
        if k < half:  # the others inherit these
            lines += ['doesNotUnderstand: aMessage', '\t^aMessage selector size * 100 + self tag', '!',
                      'slot', '\t^slot', '!', 'slot: v', '\tslot := v', '!']
        lines += ['']
    # Integers and Floats take part in the polymorphic sites as well.
    lines += ['!Number methodsFor: \'random\'!', 'poly: a with: b', '\t^a', '!', 'tag', '\t^0', '!',
              'mix: a with: b with: c', '\t^self + b num', '!', '']
    lines += ['!Main class methodsFor: \'helpers\'!',
              'pick: n', '\t| i |', '\ti := (n \\\\ %d) abs + 1.' % (len(POLY_CLASSES) + 2),
              '\ti > %d ifTrue: [^i = %d ifTrue: [n] ifFalse: [n asFloat]].' % (len(POLY_CLASSES), len(POLY_CLASSES) + 1),
              ] + ['\ti = %d ifTrue: [^%s new].' % (k + 1, c) for k, c in enumerate(POLY_CLASSES)] + [
              '\t^nil',
              '!', 'object: n', '\t"One of the receiver classes, never a number."',
              '\t^((%s) at: n \\\\ %d + 1) new' % (' '.join(['{'] + ['%s.' % c for c in POLY_CLASSES]) + ' }',
                                          len(POLY_CLASSES)),
              '!', 'twice: x', '\t^(x isKindOf: Number) ifTrue: [x + x] ifFalse: [x]', '!',
              'valueOf: aBlock', '\t^aBlock value', '!',
              'down: n then: aBlock', '\tn = 0 ifTrue: [^aBlock value].', '\t^(self down: n - 1 then: aBlock) yourself', '!',
              'forked: aBlock', '\t| s r |', '\ts := Semaphore new.', '\t[r := aBlock value. s signal] fork.',
              '\ts wait.', '\t^r', '!', '']
    lines += ['!Main class methodsFor: \'generated\'!']
    for m in range(methods):
        g = Gen(rnd, ['a', 'b'], locals_=True, primitives=primitives)
        body = g.statements(rnd.randint(1, 3), ['t1', 't2'])
        lines += ['m%d: a with: b' % m, '\t| t1 t2 k arr str blk |'] + ['\t' + s for s in body] + ['!']
    args = [(rnd.choice(EDGE_INTEGERS), rnd.choice(EDGE_INTEGERS)) for _ in range(4)] + [(3, 4), ('1.5', -2)]
    lines += ['!', '', '!Main class methodsFor: \'running\'!', 'run', '\t| out |',
              '\tout := WriteStream on: (String new: 1000).', '\tLog := 0.']
    for m in range(methods):
        for a, b in args:
            lines.append("\tout nextPutAll: 'm%d: %s with: %s = '; print: (self m%d: %s with: %s); cr." % (
                m, a, b, m, a, b))
        lines.append("\tout nextPutAll: 'unwind blocks run: '; print: Log; cr.")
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
    p.add_argument('--mismatched-arguments', action='store_true',
                   help='also primitive methods whose argument count is not their primitive\'s')
    p.add_argument('--keep', help='directory for the sources of failing programs (default: a temporary one)')
    args = p.parse_args()
    keep = args.keep or tempfile.mkdtemp(prefix='tolvan-random-')
    failed = 0
    for k in range(args.programs):
        seed = args.seed + k
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, 'random%d.st' % seed)
            source = program(seed, args.methods, args.code_size, args.mismatched_arguments)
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
