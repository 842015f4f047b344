"""Images written by the builder, read back and checked against the object and file formats."""
import os
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, '..', '..'))
sys.path.insert(0, os.path.join(ROOT, 'tools'))

from imagebuilder import builder, writer, reader  # noqa: E402
from imagebuilder.reader import smallint  # noqa: E402

TOOL = os.path.join(ROOT, 'tools', 'tolvan-image')

FIXTURE = '''Object subclass: #Pair
	instanceVariableNames: 'left right'
	classVariableNames: 'Count'
	package: 'Test'!
Pair class instanceVariableNames: 'made'!
Object variableWordSubclass: #Words
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'Test'!
Object weakSubclass: #Weak
	instanceVariableNames: 'tag'
	classVariableNames: ''
	package: 'Test'!
Object variableSubclass: #Slots
	instanceVariableNames: 'a b'
	classVariableNames: ''
	package: 'Test'!
Slots subclass: #MoreSlots
	instanceVariableNames: 'c'
	classVariableNames: ''
	package: 'Test'!
Object variableByteSubclass: #Bytes
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'Test'!

!Pair methodsFor: 'test'!
left
	^left
!
numbers
	^#(1073741824 -1073741825 2.5 $a 16r123456789ABCDEF)
! !

!Pair class methodsFor: 'test'!
made
	^made
! !
'''


def build(opts=None, files=None, eval_expr='3 + 4'):
    b = builder.build_image(files or [], eval_expr)
    return b, reader.Image(b.image_bytes(opts or writer.ImageOptions()))


class FixtureMixin:
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix='tolvan-test-')
        cls.fixture = os.path.join(cls.tmp, 'pair.st')
        with open(cls.fixture, 'w') as f:
            f.write(FIXTURE)
        cls.b, cls.img = build(files=[cls.fixture])


class ObjectFormat(FixtureMixin, unittest.TestCase):
    def test_nil_false_true_are_the_first_objects(self):
        img = self.img
        self.assertEqual([o.addr for o in img.order[:3]], [img.nil, img.false, img.true])
        self.assertEqual(img.class_name_of(img.nil), 'UndefinedObject')
        self.assertEqual(img.class_name_of(img.false), 'False')
        self.assertEqual(img.class_name_of(img.true), 'True')

    def test_headers_follow_the_type_rule_and_hashes_the_address(self):
        img = self.img
        for o in img.order:
            if o.size >= 256:
                want = 0
            elif o.compact:
                want = 3
            else:
                want = 1
            self.assertEqual(o.htype, want, o)
            chunk = o.addr - (8 if want == 0 else 4 if want == 1 else 0)
            self.assertEqual(o.hash, (chunk >> 2) & 0xFFF)
            if want == 1:
                self.assertEqual(img.word_at(o.addr - 4) & 3, 1)
            if want == 0:
                self.assertEqual(img.word_at(o.addr - 8) & 3, 0)
                self.assertEqual(img.word_at(o.addr - 4) & 3, 0)
                self.assertEqual(img.word_at(o.addr) & 0xFC, 0)

    def test_instances_agree_with_their_class_format_words(self):
        img = self.img
        for o in img.order:
            cls = img.obj(img.class_of(o.addr))
            w = cls.slots[2] - 1
            inst_fmt = (w >> 8) & 0xF
            fixed = ((w >> 11) & 0xC0) + ((w & 0xFF) >> 2) - 1
            base = o.fmt & ~3 if o.fmt >= 8 else o.fmt
            self.assertEqual(base, inst_fmt, img.class_name_of(o.addr))
            self.assertEqual((w >> 12) & 0x1F, o.compact)
            if o.fmt in (0, 1):
                self.assertEqual(len(o.slots), fixed)
            elif o.fmt <= 4:
                self.assertGreaterEqual(len(o.slots), fixed)

    def test_compact_classes_and_special_objects(self):
        img = self.img
        compact = img.obj(img.special(28))
        self.assertEqual(len(compact.slots), 31)
        for index, special in [(3, 7), (4, 42), (5, 13), (6, 9), (14, 10)]:
            self.assertEqual(compact.slots[index - 1], img.special(special))
        names = {5: 'SmallInteger', 6: 'String', 7: 'Array', 9: 'Float', 10: 'MethodContext',
                 12: 'Point', 13: 'LargePositiveInteger', 15: 'Message', 18: 'Semaphore',
                 19: 'Character', 26: 'ByteArray', 36: 'BlockClosure', 42: 'LargeNegativeInteger'}
        for i, n in names.items():
            self.assertEqual(img.class_name(img.special(i)), n)
        for i, sel in [(20, 'doesNotUnderstand:'), (21, 'cannotReturn:'), (25, 'mustBeBoolean'),
                       (34, 'cannotInterpret:'), (48, 'aboutToReturn:through:'),
                       (49, 'run:with:in:')]:
            self.assertEqual(img.value(img.special(i)), sel)
        specials = img.obj(img.special(23)).slots
        self.assertEqual(len(specials), 64)
        self.assertEqual(img.value(specials[0]), '+')
        self.assertEqual(img.value(specials[2 * 17]), 'at:put:')
        self.assertEqual(smallint(specials[2 * 17 + 1]), 2)
        self.assertEqual(img.value(specials[2 * 31]), 'y')
        chars = img.obj(img.special(24)).slots
        self.assertEqual([img.value(c) for c in chars[:3] + chars[-1:]], ['\0', '\1', '\2', '\xff'])
        self.assertEqual(img.value(img.special(51))[:2], ['generic failure', 'bad receiver'])
        block = img.obj(img.special(36))
        self.assertEqual((block.slots[2] - 1) >> 12 & 0x1F, 0)   # BlockClosure is not compact

    def test_every_selector_is_found_by_the_vm_probe(self):
        img = self.img
        for o in img.order:
            if img.class_name_of(o.addr) != 'MethodDictionary':
                continue
            n = len(o.slots) - 2
            self.assertEqual(n & (n - 1), 0)
            methods = img.obj(o.slots[1])
            for k, sel in enumerate(o.slots[2:]):
                if sel == img.nil:
                    continue
                i = (img.obj(sel).hash & (n - 1)) + 2
                laps = 0
                while o.slots[i] != sel:
                    self.assertNotEqual(o.slots[i], img.nil, 'probe stops before the selector')
                    i += 1
                    if i == n + 2:
                        i = 2
                        laps += 1
                        self.assertLess(laps, 2)
                m = img.obj(methods.slots[i - 2])
                self.assertTrue(m.is_method())
                lits = m.slots
                self.assertEqual(lits[-2], sel)   # the method's own selector

    def test_active_process_starts_the_entry_method(self):
        img = self.img
        sched = img.obj(img.obj(img.special(3)).slots[1])
        self.assertEqual(img.class_name_of(sched.addr), 'ProcessorScheduler')
        self.assertEqual(len(img.obj(sched.slots[0]).slots), builder.PRIORITIES)
        proc = img.obj(sched.slots[1])
        ctx = img.obj(proc.slots[1])
        self.assertEqual(ctx.compact, 14)
        self.assertEqual(ctx.size, 92)
        start = img.lookup(img.find_class('System class'), 'start')
        self.assertEqual(ctx.slots[3], start)
        m = img.obj(start)
        lits = (m.header >> 10) & 0xFF
        self.assertEqual(smallint(ctx.slots[1]), 4 * (lits + 1) + 1)
        self.assertEqual(smallint(ctx.slots[2]), (m.header >> 19) & 0x3F)
        self.assertEqual(ctx.slots[0], img.nil)
        self.assertEqual(ctx.slots[5], img.global_value('System'))
        self.assertEqual(proc.slots[3], img.nil)
        # the idle process waits in the lowest run queue
        q = img.obj(img.obj(sched.slots[0]).slots[0])
        self.assertNotEqual(q.slots[0], img.nil)
        self.assertEqual(img.obj(q.slots[0]).slots[3], q.addr)

    def test_classes_globals_and_literals(self):
        img = self.img
        pair = img.global_value('Pair')
        self.assertEqual(img.inst_var_names(pair), ['left', 'right'])
        self.assertEqual(img.class_name(img.class_of(pair)), 'Pair class')
        meta = img.obj(img.class_of(pair))
        self.assertEqual(meta.slots[5], pair)
        self.assertEqual(len(img.obj(pair).slots), builder.CLASS_SLOTS + 1)  # class-side 'made'
        m = img.obj(img.lookup(pair, 'numbers'))
        self.assertEqual(img.value(m.slots[0]),
                         [1 << 30, -(1 << 30) - 1, 2.5, 'a', 0x123456789ABCDEF])
        big = img.obj(img.obj(m.slots[0]).slots[4])
        self.assertEqual(big.data, (0x123456789ABCDEF).to_bytes(8, 'little'))
        self.assertEqual(img.class_name_of(img.obj(m.slots[0]).slots[1]), 'LargeNegativeInteger')
        binding = img.obj(m.slots[-1])
        self.assertEqual(binding.slots[1], pair)
        self.assertIn(binding.addr, [a.addr for a in img.associations(img.system_dictionary())])
        for name, fmt, fixed in [('Words', 6, 0), ('Weak', 4, 1), ('Slots', 3, 2),
                                 ('MoreSlots', 3, 3), ('Bytes', 8, 0), ('Pair', 1, 2),
                                 ('Object', 0, 0), ('Array', 2, 0), ('CompiledMethod', 12, 0)]:
            w = img.obj(img.global_value(name)).slots[2] - 1
            self.assertEqual(((w >> 8) & 0xF, ((w >> 11) & 0xC0) + ((w & 0xFF) >> 2) - 1),
                             (fmt, fixed), name)
        pool = img.obj(pair).slots[7]
        self.assertEqual([img.value(a.slots[0]) for a in img.associations(pool)], ['Count'])

    def test_symbols_are_unique_and_in_the_symbol_table(self):
        img = self.img
        syms = [o for o in img.order if img.class_name_of(o.addr) == 'Symbol']
        self.assertEqual(len({s.data for s in syms}), len(syms))
        symbol = img.global_value('Symbol')
        table = None
        for a in img.associations(img.obj(symbol).slots[7]):
            if img.value(a.slots[0]) == 'SymbolTable':
                table = img.obj(a.slots[1])
        self.assertIsNotNone(table)
        for s in syms:
            i = builder.string_hash(s.data) % len(table.slots)
            while table.slots[i] != s.addr:
                self.assertNotEqual(table.slots[i], img.nil)
                i = (i + 1) % len(table.slots)

    def test_globals_are_found_by_identity_hash(self):
        img = self.img
        d = img.obj(img.system_dictionary())
        arr = img.obj(d.slots[1])
        for name in ('Object', 'Smalltalk', 'Processor', 'Pair'):
            sym = [o for o in img.order if o.data == name.encode() and
                   img.class_name_of(o.addr) == 'Symbol'][0]
            i = sym.hash % len(arr.slots)
            while img.obj(arr.slots[i]).slots[0] != sym.addr:
                i = (i + 1) % len(arr.slots)


class FileOptions(unittest.TestCase):
    """The same object graph under every option must read back to the same objects."""

    @classmethod
    def setUpClass(cls):
        cls.b = builder.build_image([], '2.5')

    def read(self, **kw):
        opts = writer.ImageOptions(**kw)
        data = self.b.image_bytes(opts)
        return data, reader.Image(data)

    def normal(self, img):
        """Objects with pointers made relative to the heap base."""
        out = []
        for o in img.order:
            rel = [s if s & 1 else s - img.base for s in o.slots]
            if o.fmt == 6 and o.compact == 6:
                rel = ['float', img.float_value(o.addr)]
            out.append((o.addr - img.base, o.htype, o.fmt, o.compact, o.hash,
                        None if o.class_oop is None else o.class_oop - img.base, rel, o.data,
                        o.header))
        return out

    def test_variants_read_back_alike(self):
        plain_data, plain = self.read()
        ref = self.normal(plain)
        self.assertEqual(plain.version, 6505)
        self.assertEqual(struct.unpack_from('<I', plain_data, 4)[0], 64)
        for kw in [dict(swapped=True), dict(version=6504), dict(prefix=True),
                   dict(floats_exchanged=True), dict(base=0x40000000),
                   dict(swapped=True, prefix=True, floats_exchanged=True, base=0x200000)]:
            with self.subTest(kw=kw):
                data, img = self.read(**kw)
                if kw.get('base') in (None, writer.DEFAULT_BASE):
                    # hashes come from addresses, so only an unmoved heap compares field by field
                    self.assertEqual(self.normal(img), ref)
                else:
                    self.assertEqual(len(img.order), len(plain.order))
                    self.assertEqual(img.base, kw['base'])
                self.assertEqual(img.swapped, kw.get('swapped', False))
                self.assertEqual(img.offset, 512 if kw.get('prefix') else 0)
                self.assertEqual(img.version, kw.get('version', 6505))
                self.assertEqual(bool(img.flags & 2), not kw.get('floats_exchanged', False))

    def test_byte_swapped_file_keeps_byte_data_in_order(self):
        plain_data, plain = self.read()
        data, img = self.read(swapped=True)
        self.assertEqual(struct.unpack_from('>I', data, 0)[0], 6505)
        self.assertEqual(data[:4], struct.pack('>I', 6505))
        sym = [o for o in plain.order if o.data == b'doesNotUnderstand:'][0]
        off = 64 + sym.addr - plain.base + 4
        self.assertEqual(data[off:off + 8], b'doesNotU')
        self.assertEqual(plain_data[off - 4:off], data[off - 4:off][::-1])  # the header word

    def test_float_word_order(self):
        _, plain = self.read()
        _, other = self.read(floats_exchanged=True)
        m = plain.obj(plain.lookup(plain.find_class('UndefinedObject'), 'doIt'))
        f = plain.obj(m.slots[0])
        g = other.obj(other.obj(other.lookup(other.find_class('UndefinedObject'), 'doIt')).slots[0])
        self.assertEqual(plain.float_value(f.addr), 2.5)
        self.assertEqual(other.float_value(g.addr), 2.5)
        self.assertEqual(f.slots, list(struct.unpack('<II', struct.pack('<d', 2.5))))
        self.assertEqual(g.slots, f.slots[::-1])

    def test_header_fields(self):
        data, img = self.read(window_size=(320, 200), stack_pages=8, code_kib=512,
                              eden_bytes=65536, full_screen=True, flags=0x40, extra_memory=1024)
        self.assertEqual(img.window_size, (320 << 16) | 200)
        self.assertEqual((img.stack_pages, img.code_kib, img.eden_bytes), (8, 512, 65536))
        self.assertEqual(img.flags, 0x40 | 2 | 1)
        self.assertEqual(img.extra_memory, 1024)
        self.assertEqual(img.data_size, len(data) - 64)
        self.assertEqual(img.end_div4, (img.base + img.data_size) >> 2)
        self.assertEqual(data[48:64], b'\0' * 16)
        data, img = self.read(swapped=True, stack_pages=8, code_kib=512)
        self.assertEqual(data[36:40], bytes([0, 8, 2, 0]))


class CommandLine(unittest.TestCase):
    def run_tool(self, *args, env=None):
        return subprocess.run([sys.executable, TOOL] + list(args), capture_output=True,
                              text=True, env=env)

    def test_build_dump_and_disasm(self):
        with tempfile.TemporaryDirectory() as d:
            out = os.path.join(d, 'x.image')
            p = self.run_tool('build', '-o', out, '--eval', '3 + 4', '--stack-pages', '6')
            self.assertEqual(p.returncode, 0, p.stderr)
            p = self.run_tool('dump', out)
            self.assertIn('version 6505', p.stdout)
            self.assertIn('stack pages 6', p.stdout)
            p = self.run_tool('disasm', out, 'UndefinedObject>>doIt')
            self.assertEqual(p.returncode, 0, p.stderr)
            self.assertIn('<B0> send: #+', p.stdout)
            p = self.run_tool('disasm', out, 'System class>>start')
            self.assertIn('send: #doIt', p.stdout)
            # Names that lead to no method: a message and status 2, never a traceback.
            for name, message in [('Object>>nosuchmethod', 'Object has no method nosuchmethod'),
                                  ('Object class>>nosuchmethod', 'Object class has no method nosuchmethod'),
                                  ('Nope>>foo', 'there is no class Nope in this image'),
                                  ('Transcript>>show:', 'Transcript is not a class'),
                                  ('Transcript class>>new', 'Transcript is not a class'),
                                  ('doIt', 'expected Class>>selector')]:
                with self.subTest(name=name):
                    p = self.run_tool('disasm', out, name)
                    self.assertEqual(p.returncode, 2)
                    self.assertIn('tolvan-image: ' + message, p.stderr)
                    self.assertNotIn('Traceback', p.stderr)
            # A reader that has gone (dump | head) ends the tool quietly with status 1.
            for command in ['dump', 'disasm']:
                with self.subTest(command=command):
                    args = [out, '--globals'] if command == 'dump' else [out, 'Object>>printString']
                    p = subprocess.Popen([sys.executable, TOOL, command] + args,
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                    p.stdout.close()
                    self.assertEqual(p.wait(timeout=60), 1)
                    self.assertEqual(p.stderr.read(), b'')
                    p.stderr.close()

    def test_eval_may_start_with_a_minus(self):
        with tempfile.TemporaryDirectory() as d:
            out = os.path.join(d, 'x.image')
            p = self.run_tool('build', '-o', out, '--eval', '-1/2')
            self.assertEqual(p.returncode, 0, p.stderr)
            p = self.run_tool('disasm', out, 'UndefinedObject>>doIt')
            self.assertIn('pushConstant: -1', p.stdout)

    def test_eval_is_given_once(self):
        # A second --eval would silently replace the first.
        with tempfile.TemporaryDirectory() as d:
            src = os.path.join(d, 'x.st')
            with open(src, 'w') as f:
                f.write("Transcript show: 'x'!\n")
            for command, args in [('build', ['-o', os.path.join(d, 'x.image')]), ('diff', [src, '--vm', 'none'])]:
                for evals in [['--eval', '3', '--eval', '4'], ['--eval=3', '--eval', '-4']]:
                    with self.subTest(command=command, evals=evals):
                        p = self.run_tool(command, *(args + evals))
                        self.assertEqual(p.returncode, 2)
                        self.assertIn('--eval given twice', p.stderr)
                        self.assertFalse(os.path.exists(os.path.join(d, 'x.image')))

    def test_compile_error_names_file_and_line(self):
        with tempfile.TemporaryDirectory() as d:
            src = os.path.join(d, 'bad.st')
            with open(src, 'w') as f:
                f.write("!Object methodsFor: 'x'!\nfoo\n\t^zork\n! !\n")
            p = self.run_tool('build', '-o', os.path.join(d, 'x.image'), src)
            self.assertEqual(p.returncode, 2)
            self.assertIn('bad.st:3: undeclared variable zork', p.stderr)
            # A bracket never closed is reported on the line that opened it.
            with open(src, 'w') as f:
                f.write("!Object methodsFor: 'x'!\nfoo\n\t#(1 2) do: [:e |\n\t\te printString.\n\t^1\n! !\n")
            p = self.run_tool('build', '-o', os.path.join(d, 'x.image'), src)
            self.assertEqual(p.returncode, 2)
            self.assertIn('bad.st:3: this [ is never closed', p.stderr)
            p = self.run_tool('build', '-o', os.path.join(d, 'x.image'), '--eval', '3 +')
            self.assertEqual(p.returncode, 2)
            self.assertIn('--eval', p.stderr)

    def test_byte_and_word_classes_with_instance_variables_are_refused(self):
        pair = ("Object subclass: #Pair\n\tinstanceVariableNames: 'left right'\n"
                "\tclassVariableNames: ''\n\tpackage: 'Test'!\n")
        cases = [
            ("Pair variableByteSubclass: #Bytes\n\tinstanceVariableNames: ''\n", 'Bytes holds bytes',
             'left right'),
            ("Object variableWordSubclass: #Words\n\tinstanceVariableNames: 'w'\n", 'Words holds words', 'w'),
            ("ByteArray subclass: #MoreBytes\n\tinstanceVariableNames: 'extra'\n", 'MoreBytes holds bytes',
             'extra'),
        ]
        for definition, what, names in cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as d:
                src = os.path.join(d, 'bad.st')
                with open(src, 'w') as f:
                    f.write(pair + '\n' + definition + "\tclassVariableNames: ''\n\tpackage: 'Test'!\n")
                p = self.run_tool('build', '-o', os.path.join(d, 'x.image'), src)
                self.assertEqual(p.returncode, 2, p.stderr)
                self.assertIn('bad.st:6: %s and cannot have instance variables (%s)' % (what, names), p.stderr)

    def test_kernel_cache_is_rebuilt_safely_by_parallel_builds(self):
        with tempfile.TemporaryDirectory() as d:
            env = dict(os.environ, TOLVAN_IMAGE_CACHE=os.path.join(d, 'cache'))
            procs = [subprocess.Popen([sys.executable, TOOL, 'build', '-o',
                                       os.path.join(d, '%d.image' % i), '--eval', '1'], env=env,
                                      stderr=subprocess.PIPE) for i in range(4)]
            for p in procs:
                _, err = p.communicate()
                self.assertEqual(p.returncode, 0, err)
            images = set()
            for i in range(4):
                with open(os.path.join(d, '%d.image' % i), 'rb') as f:
                    images.add(f.read())
            self.assertEqual(len(images), 1)
            cached = os.listdir(os.path.join(d, 'cache'))
            self.assertEqual(len([c for c in cached if c.endswith('.pickle')]), 1)
            self.assertEqual([c for c in cached if c.startswith('.')], [])
            # a damaged cache entry is replaced
            path = os.path.join(d, 'cache', cached[0])
            with open(path, 'wb') as f:
                f.write(b'garbage')
            p = self.run_tool('build', '-o', os.path.join(d, 'again.image'), '--eval', '1', env=env)
            self.assertEqual(p.returncode, 0, p.stderr)
            with open(os.path.join(d, 'again.image'), 'rb') as f:
                self.assertIn(f.read(), images)


if __name__ == '__main__':
    unittest.main()
