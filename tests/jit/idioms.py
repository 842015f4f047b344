#!/usr/bin/env python3
"""Short programs of what Smalltalk programmers write every day, each run interpreted (the
reference), with the JIT, with the JIT in the smallest code zone and with the JIT under constant
verified collection; every run must end alike in status, standard output and standard error.

Each row is a few class-side methods of Main (and, for some, classes of its own) with an entry
`body`; `run` sends it ROUNDS times, so that the row's methods and blocks are compiled and then
run as machine code, prints the last answer and asks Probe whether the row's methods have
machine code: with the JIT on (some method is in the zone) a row method without it prints a
line that the interpreted run does not, so the runs disagree. The smallest zone holds too few
methods for the question, and constant collection empties the method cache at whose hits sends
compile their methods: there Probe does not ask.

    idioms.py --vm build/tolvan [--only NAME ...] [--keep DIR] [--jobs N]
"""
import argparse
import concurrent.futures
import io
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', '..', 'tools'))

from imagebuilder import runner  # noqa: E402

ROUNDS = 40
MODES = ('interpreted', 'jit', 'jit-small', 'jit-stress')

PROBE = '''
Object subclass: #Probe
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'Tests'!

!Probe class methodsFor: 'machine code'!
constituents
	<primitive: 253 error: reason>
	^#()
!
report: selectors of: aClass
	"Prints the selectors of aClass whose methods have no machine code, when any method has.
	 Not asked in the smallest zone, which keeps few methods, nor under constant collection,
	 where every collection empties the method cache at whose hits sends compile."
	| parts methods |
	(System vmParameterAt: 46) <= 16384 ifTrue: [^self].
	(OSProcess environmentAt: 'TOLVAN_GC_STRESS') isNil ifFalse: [^self].
	parts := self constituents.
	methods := OrderedCollection new.
	1 to: parts size by: 2 do: [:i | ((parts at: i) isKindOf: CompiledMethod) ifTrue: [methods add: (parts at: i)]].
	methods isEmpty ifTrue: [^self].
	selectors do: [:s |
		(methods includes: (aClass compiledMethodAt: s))
			ifFalse: [FileStream stdout nextPutAll: 'not compiled: ', s; newLine]]
! !
'''

MAIN = '''
Object subclass: #Main
	instanceVariableNames: ''
	classVariableNames: 'Tries'
	package: 'Tests'!
'''

# name, classes of the row (chunks, may be empty), class-side methods of Main (body first).
ROWS = [
    # A block whose own temporary an inner block captures: its temp vector is made in the block.
    ('block_temp_vector', '', '''
body
	| b o |
	b := [ | a | a := 3. [a] value].
	o := [ | a | a := Object new. [a] value].
	^{b value. b value. o value class. false printString size}
'''),
    ('collect_captured_block_temps', '', '''
body
	| b |
	b := (1 to: 50) collect: [:n | | d | d := n. [d]].
	^{(#(1 2 3) collect: [:n | | d | d := n. [d]]) collect: [:x | x value].
	  (b collect: [:x | x value]) printString size}
'''),
    ('do_block_temp_then_send', '', '''
body
	#(1 2 3 4) do: [:n | | d | d := n. [d] value. FileStream stdout].
	^3
'''),
    # The pc of a block frame's context, and a resumption into it, after other blocks.
    ('block_context_pc', '', '''
body
	^{self pcs. self resumed}
!
pcs
	| a b c |
	a := [thisContext pc] value.
	b := [5] value.
	c := 3 yourself.
	^{a. b. c. 3}
!
resumed
	| a b c |
	a := [Notification new signal] on: Notification do: [:e | e resume: 41].
	b := [5] value.
	c := 3 yourself.
	^{a. b. c. 3}
'''),
    ('closures_in_iterators', '', '''
body
	| total found i acc |
	total := #(1 2 3 4 5) inject: 0 into: [:a :b | | t | t := a + b. [t] value].
	found := #(3 8 12 5) detect: [:x | | y | y := x * 2. [y > 15] value] ifNone: [nil].
	i := 0.
	acc := OrderedCollection new.
	[i < 5] whileTrue: [| k | k := i. acc add: [k * k]. i := i + 1].
	^{total. found. (#(1 2) detect: [:x | x > 5] ifNone: [#none]). (acc collect: [:blk | blk value]) asArray}
'''),
    ('stored_blocks', '', '''
body
	| c |
	c := self counter.
	self twice: c.
	^{c value. (self adders collect: [:blk | blk value: 10]) asArray}
!
counter
	| n |
	n := 0.
	^[n := n + 1]
!
twice: aBlock
	aBlock value.
	^aBlock value
!
adders
	^(1 to: 3) collect: [:i | | j | j := i * 100. [:x | x + j + i]]
'''),
    ('nested_blocks_write_outer_temps', '', '''
body
	| sum |
	sum := 0.
	#(1 2 3) do: [:a | | inner |
		inner := 0.
		#(10 20) do: [:b | inner := inner + b. sum := sum + (a * b)].
		sum := sum + inner].
	^sum
'''),
    ('non_local_returns', '', '''
body
	| log |
	log := OrderedCollection new.
	^{self find: 3 in: #(1 2 3 4). self find: 9 in: #(1). self ensured: log. self curtailed: log. log asArray}
!
find: k in: aCollection
	aCollection do: [:e | e = k ifTrue: [^e * 10]].
	^0
!
ensured: log
	^[#(1 2 3) do: [:e | e = 2 ifTrue: [^e]]. 0] ensure: [log add: #ensured]
!
curtailed: log
	^[#(1 2 3) do: [:e | | f | f := e. [f = 3] value ifTrue: [^f]]. 0] ifCurtailed: [log add: #curtailed]
'''),
    ('exceptions', '', '''
body
	| r1 r2 r3 r4 r5 log |
	r1 := [Error signal: 'x'. 5] on: Error do: [:e | e return: 7].
	Tries := 0.
	r2 := [Tries := Tries + 1. Tries < 3 ifTrue: [Error signal]. Tries] on: Error do: [:e | e retry].
	r3 := [(Notification signal) + 1] on: Notification do: [:e | e resume: 41].
	r4 := [[ZeroDivide new signal. 1] on: ZeroDivide do: [:e | e pass]] on: ZeroDivide do: [:e | e return: 9].
	r5 := [[Notification signal: 'n'] on: Notification do: [:e | e outer + 1]] on: Notification do: [:e | e resume: 4].
	log := OrderedCollection new.
	[[log add: 1] ensure: [[Error signal] on: Error do: [:e | log add: 2]]] value.
	[[Error signal: 'in body'] ensure: [log add: 3]] on: Error do: [:e | log add: e messageText].
	^{r1. r2. r3. r4. r5. log asArray}
'''),
    ('recursion', '', '''
body
	^{self even: 1001. self depth: 3000. self fib: 15}
!
even: n
	^n = 0 ifTrue: [true] ifFalse: [self odd: n - 1]
!
odd: n
	^n = 0 ifTrue: [false] ifFalse: [self even: n - 1]
!
depth: n
	^n = 0 ifTrue: [0] ifFalse: [1 + (self depth: n - 1)]
!
fib: n
	^n < 2 ifTrue: [n] ifFalse: [(self fib: n - 1) + (self fib: n - 2)]
'''),
    # More receiver classes at one send site than a closed PIC holds.
    ('megamorphic_sends', '''
Object subclass: #Shape
	instanceVariableNames: 'n'
	classVariableNames: ''
	package: 'Tests'!
Shape subclass: #S1 instanceVariableNames: '' classVariableNames: '' package: 'Tests'!
Shape subclass: #S2 instanceVariableNames: '' classVariableNames: '' package: 'Tests'!
Shape subclass: #S3 instanceVariableNames: '' classVariableNames: '' package: 'Tests'!
Shape subclass: #S4 instanceVariableNames: '' classVariableNames: '' package: 'Tests'!
Shape subclass: #S5 instanceVariableNames: '' classVariableNames: '' package: 'Tests'!
Shape subclass: #S6 instanceVariableNames: '' classVariableNames: '' package: 'Tests'!
Shape subclass: #S7 instanceVariableNames: '' classVariableNames: '' package: 'Tests'!
Shape subclass: #S8 instanceVariableNames: '' classVariableNames: '' package: 'Tests'!
!Shape methodsFor: 'x'!
tag ^1 ! !
!S2 methodsFor: 'x'!
tag ^2 ! !
!S3 methodsFor: 'x'!
tag ^super tag + 2 ! !
!S5 methodsFor: 'x'!
tag ^5 ! !
!S7 methodsFor: 'x'!
tag ^[:k | k * 7] value: 1 ! !
''', '''
body
	| shapes values |
	shapes := {S1 new. S2 new. S3 new. S4 new. S5 new. S6 new. S7 new. S8 new}.
	values := {3. 'ab'. #sym. 2.5. 1/2. #(1 2). $a. nil. true. 100 factorial. Object new. 3 @ 4}.
	^{shapes inject: 0 into: [:a :s | a + s tag].
	  values inject: 0 into: [:a :v | a + v printString size]}
'''),
    ('super_chains_and_class_side', '''
Object subclass: #Base
	instanceVariableNames: 'x'
	classVariableNames: ''
	package: 'Tests'!
Base subclass: #Mid instanceVariableNames: '' classVariableNames: '' package: 'Tests'!
Mid subclass: #Leaf instanceVariableNames: '' classVariableNames: '' package: 'Tests'!
!Base methodsFor: 'x'!
value ^1 !
setX: n x := n !
x ^x ! !
!Mid methodsFor: 'x'!
value ^super value * 10 + 2 ! !
!Leaf methodsFor: 'x'!
value ^super value * 10 + 3 ! !
!Base class methodsFor: 'x'!
make: n ^self new setX: n; yourself !
label ^#base ! !
!Leaf class methodsFor: 'x'!
make: n ^(super make: n * 2) setX: (super make: n) x + 1; yourself !
label ^super label -> #leaf ! !
''', '''
body
	^{Leaf new value. Mid new value. (Leaf make: 5) x. (Base make: 5) x. Leaf label. Mid label}
'''),
    ('streams', '', '''
body
	| w r words |
	w := WriteStream on: (String new: 4).
	#(1 22 333) do: [:n | w nextPutAll: n printString; nextPut: $,].
	r := ReadStream on: #(1 2 3 4 5).
	words := OrderedCollection new.
	[r atEnd] whileFalse: [| e | e := r next. words add: [e * e] value].
	^{w contents. words asArray}
'''),
    ('large_integers_and_floats', '', '''
body
	| f |
	f := (1 to: 20) inject: 0.0 into: [:a :b | a + (b * 0.5)].
	^{(100 factorial printString size). ((2 raisedTo: 100) // 3 \\\\ 1000). (2 raisedTo: 64) - 1.
	  f. (2.5 * 4) truncated. 3.7 floor. (1/3) + (1/6). 1.0e10 + 1. -7 \\\\ 3. (2 raisedTo: 40) * (2 raisedTo: 40) // (3 raisedTo: 20)}
'''),
    ('perform', '', '''
body
	^{3 perform: #+ with: 4. #(3 1 2) perform: #size. self perform: #twice: with: 21.
	  (#(#abs #negated) collect: [:s | -5 perform: s]) asArray. 3 perform: #between:and: with: 1 with: 5}
!
twice: n
	^n * 2
'''),
    ('files', '', '''
body
	| f text |
	f := FileStream fileNamed: 'idiom.txt'.
	#(1 2 3) do: [:n | | line | line := n printString. f nextPutAll: line; newLine].
	f close.
	f := FileStream readOnlyFileNamed: 'idiom.txt'.
	text := f upToEnd.
	f close.
	FileStream delete: 'idiom.txt'.
	^text size
'''),
    ('regex', '', '''
body
	^#('xxabbbc' 'ac' 'abc abbc') collect: [:s | | p r |
		p := RePattern on: 'a(b+)c'.
		p vectorSize: 30.
		r := p search: s.
		[:k | k -> (p offsets: (r max: 0))] value: r]
'''),
    ('deflate', '', '''
body
	| data |
	data := ByteArray new: 300.
	(1 to: data size) do: [:i | | v | v := i \\\\ 7. data at: i put: [v * 3] value].
	^#(1 2) collect: [:k | | d |
		d := data copyFrom: k to: data size.
		{d deflated inflated = d. [d zlibCompressed zlibDecompressed = d] value. d deflated size < 100}]
'''),
    # Blocks with temporaries of their own inside critical: inside a process's endless loop.
    ('critical_sections', '', '''
body
	| items sem served |
	items := OrderedCollection new. 1 to: 10 do: [:i | items add: i -> [i * i]].
	served := OrderedCollection new.
	sem := Semaphore new.
	[[sem wait. sem critical: [| now due |
		now := items isEmpty ifTrue: [0] ifFalse: [items first key + 2].
		due := items select: [:e | self due: e key at: now].
		items := items reject: [:e | self due: e key at: now].
		due do: [:e | served add: e value]]] repeat] forkAt: Processor activePriority + 1.
	1 to: 5 do: [:i | sem signal. sem signal].
	^{items size. served asArray}
!
due: x at: now
	^x < now
'''),
    # A become: that exchanges a waiting frame's receiver for an object without its fields
    # (a String: the frame goes on interpreted) or for another of its kind, in machine code.
    ('become_receiver', '''
Object subclass: #BecomePair
	instanceVariableNames: 'a b'
	classVariableNames: ''
	package: 'Tests'!

!BecomePair methodsFor: 'idiom'!
setA: x b: y
	a := x. b := y
!
sumAfter: flag exchangeWith: other
	| t |
	t := a + b.
	other == nil ifFalse: [(Array with: self) exchangeWith: (Array with: other)].
	^flag ifTrue: [{t. self size. self first}] ifFalse: [{t. a. b}]
! !

!Array methodsFor: 'idiom'!
exchangeWith: other
	<primitive: 128>
	^nil
! !
''', '''
body
	"The exchanges only once the methods run as machine code: a become: empties the method
	 cache, at whose hits sends compile."
	| late |
	Tries := (Tries ifNil: [0]) + 1.
	late := Tries > 30.
	^(1 to: 4) collect: [:i |
		(BecomePair new setA: i b: 10)
			sumAfter: (late and: [i odd])
			exchangeWith: (late ifTrue: [i odd ifTrue: ['xyz' copy] ifFalse: [BecomePair new setA: i * 100 b: 7]])]
'''),
    # Setters and tests, which machine code runs without a frame: one argument in a register
    # stored twice with a store check between, two and three arguments read from the stack,
    # into receivers made before the loop and in it.
    ('frameless_setters', '''
Object subclass: #SetterBox
	instanceVariableNames: 'a b c'
	classVariableNames: ''
	package: 'Tests'!

!SetterBox methodsFor: 'idiom'!
a: x
	a := x
!
both: x
	a := x. b := x
!
isA: x
	^a == x
!
a: x b: y c: z
	c := z. a := x. b := y
!
pick: x or: y
	^y
!
c
	^c
!
a
	^a
!
b
	^b
! !
''', '''
body
	| boxes |
	boxes := (1 to: 20) collect: [:i | SetterBox new].
	1 to: 300 do: [:i |
		boxes do: [:box |
			box a: i.
			box both: (Array with: i with: box a).
			(box isA: box b) ifFalse: [^#wrong].
			box a: box b b: (box pick: i or: box) c: (box pick: box or: i printString)].
		boxes at: i \\\\ 20 + 1 put: (SetterBox new both: (Array with: i with: 0); yourself)].
	^boxes collect: [:box | {box a first. box b == box. box c. box isA: nil}]
'''),
    ('wide_receiver', '''
Object subclass: #WideReceiver
	instanceVariableNames: 'w0 w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11 w12 w13 w14 w15 w16 w17 w18 w19 w20 w21 w22 w23 w24 w25 w26 w27 w28 w29 w30 w31 w32 w33 w34 w35 w36 w37 w38 w39 w40 w41 w42 w43 w44 w45 w46 w47 w48 w49 w50 w51 w52 w53 w54 w55 w56 w57 w58 w59 w60 w61 w62 w63 w64 w65 w66 w67 w68 w69 w70 w71 w72 w73 w74 w75 w76 w77 w78 w79'
	classVariableNames: ''
	package: 'Tests'!

!WideReceiver methodsFor: 'idiom'!
first: x last: y
	w0 := x. w79 := y
!
sumAfterSend
	"A receiver whose header is too long for machine code's inline test of its fields."
	self yourself.
	^w0 + w79
! !
''', '''
body
	^(1 to: 3) collect: [:i | (WideReceiver new first: i last: 10) sumAfterSend]
'''),
    ('bitblt', '', '''
body
	^#(3 5) collect: [:c | | f g |
		f := Form extent: 16 @ 16 depth: 8.
		f fillPixelValue: c.
		g := Form extent: 4 @ 4 depth: 8.
		g fillPixelValue: 9.
		(BitBlt toForm: f) sourceForm: g; combinationRule: 3; destOrigin: 2 @ 2; sourceOrigin: 0 @ 0;
			destRect: (2 @ 2 corner: 6 @ 6); copyBits.
		(0 to: 7) collect: [:i | | p | p := i @ i. [f pixelValueAt: p] value]]
'''),
]


def selectors_of(methods):
    """The selectors the methods text defines (the first line of each method chunk)."""
    out = []
    for chunk in methods.split('\n!\n'):
        lines = [l for l in chunk.strip('\n').split('\n') if l.strip()]
        if not lines:
            continue
        header = lines[0].strip().split()
        if ':' in header[0]:
            out.append(''.join(w for w in header if w.endswith(':')))
        else:
            out.append(header[0])
    return out


def source_of(classes, methods):
    selectors = selectors_of(methods)
    run = ('run\n\t| r |\n\t1 to: %d do: [:i | r := self body].\n'
           '\tFileStream stdout nextPutAll: r printString; newLine.\n'
           '\tProbe report: #(%s) of: self class.\n\t^0\n' % (ROUNDS, ' '.join('#' + s for s in selectors)))
    return ('"eval: Main run"!\n' + PROBE + MAIN + classes + '\n!Main class methodsFor: \'idiom\'!' +
            methods.rstrip('\n') + '\n!\n' + run + '! !\n')


def run_row(row, vm, directory, keep):
    """Runs one row; the source of a row that disagrees is kept for a rerun with diff."""
    name, classes, methods = row
    path = os.path.join(directory, name + '.st')
    with open(path, 'w') as f:
        f.write(source_of(classes, methods))
    out = io.StringIO()
    ok = runner.run_differential(path, vm, 'idiom ' + name, status=0, out=out, modes=MODES)
    if ok and not keep:
        os.remove(path)
    elif not ok:
        out.write('  source kept: %s\n' % path)
    return ok, out.getvalue()


def main():
    p = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    p.add_argument('--vm', required=True)
    p.add_argument('--only', nargs='*', help='the rows to run (default all)')
    p.add_argument('--keep', help="a directory for every row's source (by default only the sources "
                                  "of rows that disagree are kept, in a temporary directory)")
    p.add_argument('--jobs', type=int, default=4)
    args = p.parse_args()
    rows = [r for r in ROWS if not args.only or r[0] in args.only]
    if args.keep:
        os.makedirs(args.keep, exist_ok=True)
    directory = args.keep or tempfile.mkdtemp(prefix='tolvan-idioms-')
    failed = []
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        runs = pool.map(lambda r: run_row(r, args.vm, directory, bool(args.keep)), rows)
        for row, (ok, text) in zip(rows, runs):
            sys.stdout.write(text)
            if not ok:
                failed.append(row[0])
    if not args.keep and not failed:
        os.rmdir(directory)
    if failed:
        print('%d of %d idioms disagree: %s' % (len(failed), len(rows), ' '.join(failed)))
        return 1
    print('all %d idioms agree in every mode' % len(rows))
    return 0


if __name__ == '__main__':
    sys.exit(main())
