"""Builds an image from the kernel sources plus user files: classes and metaclasses, compiled
methods, method dictionaries, symbols, globals, the special objects array, the character table,
the compact classes and a scheduler whose active process starts at `System class>>start`.

The compiled kernel is cached (keyed on the hashes of the kernel files and of this package's
sources), so that building many test images costs one kernel compilation.
"""
import glob
import hashlib
import os
import pickle
import struct
import tempfile

from . import heap, writer
from .heap import Obj, FMT_EMPTY, FMT_FIXED, FMT_INDEXABLE, FMT_FIXED_INDEXABLE, FMT_WEAK, \
    FMT_WORDS, FMT_BYTES, FMT_METHOD, class_format_word
from .chunks import read_source
from .compiler import Compiler, ClassEnv, compile_doit
from .parser import CompileError, parse_expression_body, Send, Var, Literal
from .bytecodes import SPECIAL_SELECTORS

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
KERNEL_DIR = os.path.join(ROOT, 'image', 'kernel')

# Compact class indices (slot index + 1 of special object 28). The VM requires 3, 4, 5, 6, 14.
COMPACT = {
    'CompiledMethod': 1, 'Array': 3, 'LargeNegativeInteger': 4, 'LargePositiveInteger': 5,
    'Float': 6, 'MethodDictionary': 7, 'Association': 8, 'Point': 9, 'Rectangle': 10,
    'String': 11, 'MethodContext': 14,
}
CONTEXT_CLASSES = ('MethodContext',)
PRIORITIES = 8
USER_PRIORITY = 4
BASE_GLOBALS = ('Smalltalk', 'Processor', 'Transcript')
CLASS_SLOTS = 10       # superclass methodDict format instanceVariables organization subclasses name classPool sharedPools category
METACLASS_SLOTS = 6    # superclass methodDict format instanceVariables organization thisClass

# The special objects array: each slot the builder fills, by the VM's name for its index
# (tests/tools/test_layout.py holds these to the VM's own table).
SPECIAL_OBJECTS_SIZE = 56
SPECIAL_OBJECTS = {
    'NilObject': 0, 'FalseObject': 1, 'TrueObject': 2, 'SchedulerAssociation': 3,
    'ClassBitmap': 4, 'ClassSmallInteger': 5, 'ClassString': 6, 'ClassArray': 7,
    'SmalltalkDictionary': 8, 'ClassFloat': 9, 'ClassMethodContext': 10, 'ClassPoint': 12,
    'ClassLargePositiveInteger': 13, 'ClassMessage': 15, 'ClassCompiledMethod': 16,
    'TheLowSpaceSemaphore': 17, 'ClassSemaphore': 18, 'ClassCharacter': 19,
    'SelectorDoesNotUnderstand': 20, 'SelectorCannotReturn': 21, 'SpecialSelectors': 23,
    'CharacterTable': 24, 'SelectorMustBeBoolean': 25, 'ClassByteArray': 26, 'ClassProcess': 27,
    'CompactClasses': 28, 'TheTimerSemaphore': 29, 'TheInterruptSemaphore': 30,
    'SelectorCannotInterpret': 34, 'ClassBlockClosure': 36, 'ExternalObjectsArray': 38,
    'ClassMutex': 39, 'TheFinalizationSemaphore': 41, 'ClassLargeNegativeInteger': 42,
    'ClassExternalAddress': 43, 'ClassExternalStructure': 44, 'ClassExternalData': 45,
    'ClassExternalFunction': 46, 'ClassExternalLibrary': 47, 'SelectorAboutToReturn': 48,
    'SelectorRunWithIn': 49, 'PrimErrTableIndex': 51, 'ClassAlien': 52,
    'SelectorInvokeCallback': 53, 'ClassUnsafeAlien': 54, 'ClassWeakFinalizer': 55,
}
# The classes among them, by the kernel's class names.
SPECIAL_CLASSES = {
    'ClassBitmap': 'Bitmap', 'ClassSmallInteger': 'SmallInteger', 'ClassString': 'String',
    'ClassArray': 'Array', 'ClassFloat': 'Float', 'ClassMethodContext': 'MethodContext',
    'ClassPoint': 'Point', 'ClassLargePositiveInteger': 'LargePositiveInteger',
    'ClassMessage': 'Message', 'ClassCompiledMethod': 'CompiledMethod',
    'ClassSemaphore': 'Semaphore', 'ClassCharacter': 'Character', 'ClassByteArray': 'ByteArray',
    'ClassProcess': 'Process', 'ClassBlockClosure': 'BlockClosure', 'ClassMutex': 'Mutex',
    'ClassLargeNegativeInteger': 'LargeNegativeInteger',
    'ClassExternalAddress': 'ExternalAddress', 'ClassExternalStructure': 'ExternalStructure',
    'ClassExternalData': 'ExternalData', 'ClassExternalFunction': 'ExternalFunction',
    'ClassExternalLibrary': 'ExternalLibrary', 'ClassAlien': 'Alien',
    'ClassUnsafeAlien': 'UnsafeAlien', 'ClassWeakFinalizer': 'WeakFinalizationList',
}
# The primitive error-name table, in code order from 1, with the VM's name of each code (None:
# a code the VM never sets).
PRIMITIVE_ERRORS = [
    ('generic failure', 'PrimErrGenericFailure'), ('bad receiver', 'PrimErrBadReceiver'),
    ('bad argument', 'PrimErrBadArgument'), ('bad index', 'PrimErrBadIndex'),
    ('bad number of arguments', 'PrimErrBadNumArgs'),
    ('inappropriate operation', 'PrimErrInappropriate'),
    ('unsupported operation', 'PrimErrUnsupported'), ('no modification', None),
    ('insufficient object memory', 'PrimErrNoMemory'),
    ('insufficient native memory', 'PrimErrNoCMemory'), ('not found', 'PrimErrNotFound'),
    ('bad method', 'PrimErrBadMethod'),
    ('internal error in named primitive machinery', 'PrimErrNamedInternal'),
]

CACHE_VERSION = 1


def string_hash(data):
    """The content hash of Strings and Symbols; String>>hash computes the same."""
    h = len(data)
    for b in data:
        h = (h * 31 + b) & 0xFFFFF
    return h


def kernel_files():
    return sorted(glob.glob(os.path.join(KERNEL_DIR, '*.st')))


class KernelUnit:
    """What reading and compiling a set of source files yields (picklable)."""

    def __init__(self):
        self.defs = []          # ClassDef
        self.class_ivars = []   # (class name, names, file, line)
        self.methods = []       # CompiledMethodDesc
        self.doits = []         # CompiledMethodDesc (selectors startupN)
        self.globals = []       # declared global names


class Builder:
    def __init__(self):
        self.classes = {}       # name -> ClassDef
        self.order = []         # class names, superclasses first
        self.methods = []
        self.doits = []
        self.extra_globals = set()

    # ---- reading and compiling -----------------------------------------------------------
    def read_files(self, paths, base=None):
        """Reads and compiles files on top of what the builder knows (base: a KernelUnit)."""
        unit = KernelUnit()
        sources = []
        for p in paths:
            with open(p, encoding='latin-1') as f:
                text = f.read()
            sources.append((p, read_source(text, p)))
        for p, (defs, methods, doits) in sources:
            for d in defs:
                if isinstance(d, tuple):
                    unit.class_ivars.append(d[1:])
                else:
                    if d.name in self.classes or any(x.name == d.name for x in unit.defs):
                        raise CompileError('class %s is defined twice' % d.name, d.line, p)
                    unit.defs.append(d)
            for d in doits:
                try:
                    temps, stmts = parse_expression_body(d.text, d.line)
                except CompileError as e:
                    e.file = d.file
                    raise
                for s in stmts:
                    if isinstance(s, Send) and s.selector == 'at:put:' and \
                            isinstance(s.receiver, Var) and s.receiver.name == 'Smalltalk' and \
                            isinstance(s.args[0], Literal) and s.args[0].value[0] == 'symbol':
                        unit.globals.append(s.args[0].value[1])
        self.add_unit_definitions(unit)
        known = self.known_globals()
        for p, (defs, methods, doits) in sources:
            for sm in methods:
                env = self.class_env(sm.class_name, sm.meta, sm.file, sm.line)
                c = Compiler(env, known, sm.file)
                desc = c.compile_source(sm.text, sm.line)
                desc.category = sm.category
                unit.methods.append(desc)
        n = len(self.doits)
        for p, (defs, methods, doits) in sources:
            for d in doits:
                n += 1
                temps, stmts = parse_expression_body(d.text, d.line)
                env = self.class_env('UndefinedObject', False)
                desc = compile_doit(env, known, temps, stmts, 'startup%d' % n, d.file)
                unit.doits.append(desc)
        self.methods += unit.methods
        self.doits += unit.doits
        return unit

    def add_unit(self, unit):
        """Adds an already compiled unit (from the kernel cache)."""
        self.add_unit_definitions(unit)
        self.methods += unit.methods
        self.doits += unit.doits

    def add_unit_definitions(self, unit):
        for d in unit.defs:
            self.classes[d.name] = d
        for name, names, file, line in unit.class_ivars:
            if name not in self.classes:
                raise CompileError('no class %s' % name, line, file)
            self.classes[name].class_ivars = list(names)
        self.extra_globals.update(unit.globals)
        self.order = self.sorted_classes()
        for d in unit.defs:
            self.check_layout(d)

    def check_layout(self, d):
        """Byte and word objects hold no object pointers, so their classes can have no named
        instance variables, neither their own nor inherited ones."""
        kind = self.effective_kind(d.name)
        if kind in ('byte', 'word'):
            names = self.all_ivars(d.name)
            if names:
                raise CompileError('%s holds %ss and cannot have instance variables (%s)' %
                                   (d.name, kind, ' '.join(names)), d.line, d.file)

    def sorted_classes(self):
        order, seen = [], set()

        def visit(name, trail):
            if name in seen:
                return
            if name in trail:
                d = self.classes[name]
                raise CompileError('circular superclass chain at %s' % name, d.line, d.file)
            d = self.classes[name]
            if d.superclass is not None:
                if d.superclass not in self.classes:
                    raise CompileError('superclass %s of %s is not defined' % (d.superclass, name),
                                       d.line, d.file)
                visit(d.superclass, trail + (name,))
            seen.add(name)
            order.append(name)
        for n in self.classes:
            visit(n, ())
        return order

    def known_globals(self):
        return set(self.classes) | set(BASE_GLOBALS) | self.extra_globals

    def chain(self, name):
        out = []
        while name is not None:
            out.append(name)
            name = self.classes[name].superclass
        return out

    def all_ivars(self, name):
        out = []
        for n in reversed(self.chain(name)):
            out += self.classes[n].ivars
        return out

    def all_class_ivars(self, name):
        out = []
        for n in reversed(self.chain(name)):
            out += self.classes[n].class_ivars
        return out

    def class_env(self, name, meta, file=None, line=None):
        if name not in self.classes:
            raise CompileError('no class %s' % name, line, file)
        cvars = {}
        for n in self.chain(name):
            for v in self.classes[n].classvars:
                cvars.setdefault(v, n)
        if meta:
            ivars = ['superclass', 'methodDict', 'format', 'instanceVariables', 'organization',
                     'subclasses', 'name', 'classPool', 'sharedPools', 'category'] + \
                self.all_class_ivars(name)
            is_ctx = False
        else:
            ivars = self.all_ivars(name)
            is_ctx = any(n in CONTEXT_CLASSES for n in self.chain(name))
        return ClassEnv(name, meta, ivars, cvars, is_ctx)

    def inst_format(self, name):
        d = self.classes[name]
        kind = d.kind
        # a plain subclass of an indexable class keeps its superclass's kind
        if kind == 'normal' and d.superclass is not None:
            sk = self.effective_kind(d.superclass)
            if sk != 'normal':
                kind = sk
        nfixed = len(self.all_ivars(name))
        if name == 'CompiledMethod':
            return FMT_METHOD, 0
        if kind == 'normal':
            return (FMT_FIXED if nfixed else FMT_EMPTY), nfixed
        if kind == 'variable':
            return (FMT_FIXED_INDEXABLE if nfixed else FMT_INDEXABLE), nfixed
        if kind == 'weak':
            return FMT_WEAK, nfixed
        if kind == 'word':
            return FMT_WORDS, 0
        return FMT_BYTES, 0

    def effective_kind(self, name):
        d = self.classes[name]
        if d.kind == 'normal' and d.superclass is not None:
            return self.effective_kind(d.superclass)
        return d.kind

    # ---- the object graph ------------------------------------------------------------------
    def build(self, entry_source=None, entry_file=None):
        """Makes every object; answers (objects, special objects array, Float class)."""
        self.objects = []
        self.fixups = []
        self.symbols = {}
        new = self.new
        for req in ('Object', 'UndefinedObject', 'True', 'False', 'Metaclass', 'Class', 'Array',
                    'String', 'Symbol', 'SmallInteger', 'Float', 'Character', 'MethodContext',
                    'BlockClosure', 'CompiledMethod', 'Association', 'MethodDictionary',
                    'SystemDictionary', 'LinkedList', 'Semaphore', 'Process',
                    'ProcessorScheduler', 'System', 'LargePositiveInteger',
                    'LargeNegativeInteger', 'Message', 'Point', 'ByteArray', 'Bitmap'):
            if req not in self.classes:
                raise CompileError('the kernel has no class %s' % req)
        # nil, false and true come first: their classes are filled in once classes exist
        self.nil = new(None, FMT_EMPTY, slots=[], tag='nil')
        self.false = new(None, FMT_EMPTY, slots=[], tag='false')
        self.true = new(None, FMT_EMPTY, slots=[], tag='true')
        self.make_classes()
        self.nil.cls = self.cls['UndefinedObject']
        self.false.cls = self.cls['False']
        self.true.cls = self.cls['True']
        self.smalltalk = new(self.cls['SystemDictionary'], FMT_FIXED, slots=[0, self.nil],
                             tag='Smalltalk')
        self.global_assocs = {}
        for name in self.order:
            self.global_assoc(name).slots[1] = self.cls[name]
        for name in BASE_GLOBALS:
            self.global_assoc(name)
        self.global_assoc('Smalltalk').slots[1] = self.smalltalk
        for name in sorted(self.extra_globals):
            self.global_assoc(name)
        if 'TranscriptStream' in self.cls:
            # made here so that starting the image allocates nothing
            t = self.new(self.cls['TranscriptStream'], FMT_FIXED,
                         slots=[self.new(self.cls['String'], FMT_BYTES, data=bytes(80)), 0],
                         tag='Transcript')
            self.global_assoc('Transcript').slots[1] = t
        self.class_pools()
        # entry methods
        entry = []
        env = self.class_env('UndefinedObject', False)
        known = self.known_globals()
        start_src = 'runStartup\n' + ''.join('\tself %s.\n' % d.selector for d in self.doits)
        entry.append(Compiler(env, known).compile_source(start_src))
        if entry_source is not None:
            try:
                temps, stmts = parse_expression_body(entry_source, 1)
            except CompileError as e:
                e.file = entry_file
                raise
            entry.append(compile_doit(env, known, temps, stmts, 'doIt', entry_file))
        elif 'Main' in self.classes:
            entry.append(Compiler(env, known).compile_source('doIt\n\t^Main run'))
        elif 'System' in self.cls:
            # No entry: the do-its were the whole program and there is no result to print.
            entry.append(Compiler(env, known).compile_source(
                'doIt\n\tSystem flushTranscript.\n\tSystem quit: 0.\n\t^nil'))
        else:
            entry.append(Compiler(env, known).compile_source('doIt\n\t^nil'))
        self.method_objs = {}
        self.meta_bindings = {}
        self.char_table = [self.new(self.cls['Character'], FMT_FIXED, slots=[i])
                           for i in range(256)]
        for desc in self.methods + self.doits + entry:
            self.install(desc)
        self.make_method_dictionaries()
        self.make_processes()
        specials = self.special_objects()
        self.make_symbol_table()
        self.fill_smalltalk()
        return self.objects, specials, self.cls['Float']

    def new(self, cls, fmt, **kw):
        o = Obj(cls, fmt, **kw)
        self.objects.append(o)
        return o

    def make_classes(self):
        self.cls = {}
        self.meta = {}
        # Metaclass instances and class instances need Metaclass and the metaclasses first
        for name in self.order:
            d = self.classes[name]
            fmt, nfixed = self.inst_format(name)
            compact = COMPACT.get(name, 0)
            meta_fixed = CLASS_SLOTS + len(self.all_class_ivars(name))
            m = self.new(None, FMT_FIXED, slots=[self.nil] * METACLASS_SLOTS, tag=name + ' class')
            c = self.new(m, FMT_FIXED, slots=[self.nil] * meta_fixed, tag=name)
            m.slots[2] = class_format_word(FMT_FIXED, meta_fixed)
            m.slots[5] = c
            c.slots[2] = class_format_word(fmt, nfixed, compact)
            self.cls[name] = c
            self.meta[name] = m
        mc = self.cls['Metaclass']
        for name in self.order:
            d = self.classes[name]
            c, m = self.cls[name], self.meta[name]
            m.cls = mc
            if d.superclass is None:
                c.slots[0] = self.nil
                m.slots[0] = self.cls['Class']
            else:
                c.slots[0] = self.cls[d.superclass]
                m.slots[0] = self.meta[d.superclass]
            c.slots[3] = self.array([self.string(v) for v in d.ivars]) if d.ivars else self.nil
            m.slots[3] = self.array([self.string(v) for v in d.class_ivars]) \
                if d.class_ivars else self.nil
            c.slots[6] = self.string(name)
            c.slots[9] = self.string(d.category) if d.category else self.nil
        for name in self.order:
            subs = [self.cls[n] for n in self.order if self.classes[n].superclass == name]
            self.cls[name].slots[5] = self.array(subs) if subs else self.nil

    def class_pools(self):
        self.pool_assocs = {}
        for name in self.order:
            d = self.classes[name]
            if not d.classvars:
                continue
            assocs = {}
            for v in d.classvars:
                assocs[v] = self.new(self.cls['Association'], FMT_FIXED,
                                     slots=[self.symbol(v), self.nil])
            self.pool_assocs[name] = assocs
            self.cls[name].slots[7] = self.hashed_dictionary('Dictionary', list(assocs.values()))

    def global_assoc(self, name):
        a = self.global_assocs.get(name)
        if a is None:
            a = self.new(self.cls['Association'], FMT_FIXED, slots=[self.symbol(name), self.nil],
                         tag='#' + name)
            self.global_assocs[name] = a
        return a

    def fill_smalltalk(self):
        assocs = [self.global_assocs[n] for n in sorted(self.global_assocs)]
        self.hashed_dictionary('SystemDictionary', assocs, obj=self.smalltalk)

    def hashed_dictionary(self, class_name, assocs, obj=None):
        """A Dictionary of Associations with Symbol keys, placed by the keys' identity hashes
        once the layout has given them (Symbol>>hash answers the identity hash)."""
        size = 8
        while size < len(assocs) * 2:
            size *= 2
        arr = self.new(self.cls['Array'], FMT_INDEXABLE, slots=[self.nil] * size)
        if obj is None:
            cls = self.cls[class_name]
            obj = self.new(cls, FMT_FIXED, slots=[len(assocs), arr])
        else:
            obj.slots = [len(assocs), arr]

        def fill():
            arr.slots = [self.nil] * size
            for a in assocs:
                key = a.slots[0]
                # Dictionary hashes Symbols by content, IdentityDictionary by identity
                h = string_hash(key.data) if class_name == 'Dictionary' else key.hash
                i = h % size
                while arr.slots[i] is not self.nil:
                    i = (i + 1) % size
                arr.slots[i] = a
        self.fixups.append(fill)
        return obj

    # ---- literals and simple objects -----------------------------------------------------------
    def string(self, s):
        return self.new(self.cls['String'], FMT_BYTES, data=s.encode('latin-1'), tag=repr(s))

    def symbol(self, s):
        o = self.symbols.get(s)
        if o is None:
            o = self.new(self.cls['Symbol'], FMT_BYTES, data=s.encode('latin-1'), tag='#' + s)
            self.symbols[s] = o
        return o

    def array(self, items):
        return self.new(self.cls['Array'], FMT_INDEXABLE, slots=list(items))

    def float(self, f):
        lo, hi = struct.unpack('<II', struct.pack('<d', f))
        return self.new(self.cls['Float'], FMT_WORDS, words=[lo, hi])

    def integer(self, v):
        if heap.is_smallint_value(v):
            return v
        mag = abs(v)
        data = mag.to_bytes((mag.bit_length() + 7) // 8, 'little')
        cls = self.cls['LargePositiveInteger' if v > 0 else 'LargeNegativeInteger']
        return self.new(cls, FMT_BYTES, data=data)

    def literal(self, desc, method_class=None):
        kind = desc[0]
        if kind == 'int':
            return self.integer(desc[1])
        if kind == 'float':
            return self.float(desc[1])
        if kind == 'char':
            return self.character(desc[1])
        if kind == 'string':
            return self.string(desc[1])
        if kind == 'symbol':
            return self.symbol(desc[1])
        if kind == 'bytes':
            return self.new(self.cls['ByteArray'], FMT_BYTES, data=bytes(desc[1]))
        if kind == 'array':
            return self.array([self.literal(d) for d in desc[1]])
        if kind in ('true', 'false', 'nil'):
            return {'true': self.true, 'false': self.false, 'nil': self.nil}[kind]
        if kind == 'var':
            scope, name = desc[1], desc[2]
            if scope == 'global':
                return self.global_assoc(name)
            return self.pool_assocs[scope[1]][name]
        if kind == 'binding':
            name, meta = desc[1], desc[2]
            if not meta:
                return self.global_assoc(name)
            a = self.meta_bindings.get(name)
            if a is None:
                a = self.new(self.cls['Association'], FMT_FIXED, slots=[self.nil, self.meta[name]])
                self.meta_bindings[name] = a
            return a
        if kind == 'extcall':
            mod, fn = desc[1], desc[2]
            return self.array([self.string(mod) if mod is not None else self.nil,
                               self.string(fn), 0, 0])
        raise ValueError('unknown literal %r' % (desc,))

    def character(self, code):
        if code < 256:
            return self.char_table[code]
        return self.new(self.cls['Character'], FMT_FIXED, slots=[code])

    # ---- methods ---------------------------------------------------------------------------
    def install(self, desc):
        lits = [self.literal(l) for l in desc.literals]
        m = self.new(self.cls['CompiledMethod'], FMT_METHOD, header=desc.header(), slots=lits,
                     data=desc.code, tag='%s%s>>%s' % (desc.class_name, ' class' if desc.meta else '',
                                                       desc.selector))
        self.method_objs[(desc.class_name, desc.meta, desc.selector)] = m

    def make_method_dictionaries(self):
        per_class = {}
        for (cname, meta, sel), m in self.method_objs.items():
            per_class.setdefault((cname, meta), []).append((sel, m))
        for name in self.order:
            for meta in (False, True):
                entries = per_class.get((name, meta), [])
                target = self.meta[name] if meta else self.cls[name]
                target.slots[1] = self.method_dictionary(entries)

    def method_dictionary(self, entries):
        """Selectors in slots 2..N+1, methods in the Array of slot 1, placed by the probe that
        the VM's lookup makes: start at (hash & (N - 1)) + 2 and go forward, wrapping once."""
        n = 4
        while n < len(entries) * 4 // 3 + 1:
            n *= 2
        arr = self.new(self.cls['Array'], FMT_INDEXABLE, slots=[self.nil] * n)
        md = self.new(self.cls['MethodDictionary'], FMT_FIXED_INDEXABLE,
                      slots=[len(entries), arr] + [self.nil] * n)
        syms = [(self.symbol(sel), m) for sel, m in entries]

        def fill():
            md.slots[2:] = [self.nil] * n
            arr.slots = [self.nil] * n
            for sym, m in syms:
                i = sym.hash & (n - 1)
                while md.slots[i + 2] is not self.nil:
                    i = (i + 1) % n
                md.slots[i + 2] = sym
                arr.slots[i] = m
        self.fixups.append(fill)
        return md

    def make_symbol_table(self):
        """Symbol's class variable SymbolTable: an Array of every Symbol, placed by content hash
        (Symbol class>>intern: probes it the same way)."""
        if 'Symbol' not in self.pool_assocs or 'SymbolTable' not in self.pool_assocs['Symbol']:
            return
        syms = list(self.symbols.values())
        size = 256
        while size < len(syms) * 2 + 64:
            size *= 2
        slots = [self.nil] * size
        for s in syms:
            i = string_hash(s.data) % size
            while slots[i] is not self.nil:
                i = (i + 1) % size
            slots[i] = s
        table = self.array(slots)
        self.pool_assocs['Symbol']['SymbolTable'].slots[1] = table
        if 'SymbolCount' in self.pool_assocs['Symbol']:
            self.pool_assocs['Symbol']['SymbolCount'].slots[1] = len(syms)

    # ---- processes and special objects ---------------------------------------------------------
    def context_for(self, cname, meta, selector, receiver):
        m = self.method_objs[(cname, meta, selector)]
        h = m.header
        raw = (h << 1) | 1
        nlits = (raw >> 10) & 0xFF
        ntemps = (raw >> 19) & 0x3F
        large = (raw >> 18) & 1
        nslots = 56 if large else 16
        pc = 4 * (nlits + 1) + 1
        return self.new(self.cls['MethodContext'], FMT_FIXED_INDEXABLE,
                        slots=[self.nil, pc, ntemps, m, self.nil, receiver] + [self.nil] * nslots,
                        tag='context ' + selector)

    def make_process(self, ctx, priority, name):
        pcls = self.cls['Process']
        nslots = len(self.all_ivars('Process'))
        p = self.new(pcls, FMT_FIXED, slots=[self.nil] * nslots, tag='process ' + name)
        p.slots[1] = ctx
        p.slots[2] = priority
        names = self.all_ivars('Process')
        if 'name' in names:
            p.slots[names.index('name')] = self.string(name)
        return p

    def make_processes(self):
        lists = [self.new(self.cls['LinkedList'], FMT_FIXED, slots=[self.nil, self.nil])
                 for _ in range(PRIORITIES)]
        sched_slots = len(self.all_ivars('ProcessorScheduler'))
        self.scheduler = self.new(self.cls['ProcessorScheduler'], FMT_FIXED,
                                  slots=[self.nil] * sched_slots, tag='Processor')
        self.scheduler.slots[0] = self.array(lists)
        system = self.cls['System']
        main = self.make_process(self.context_for('System', True, 'start', system),
                                 USER_PRIORITY, 'main')
        self.scheduler.slots[1] = main
        if ('System', True, 'idle') in self.method_objs:
            idle = self.make_process(self.context_for('System', True, 'idle', system), 1, 'idle')
            lists[0].slots = [idle, idle]
            idle.slots[3] = lists[0]
        self.global_assoc('Processor').slots[1] = self.scheduler

    def special_objects(self):
        c = self.cls.get
        nil = self.nil

        def sem():
            return self.new(self.cls['Semaphore'], FMT_FIXED,
                            slots=[nil, nil, 0] + [nil] * (len(self.all_ivars('Semaphore')) - 3))
        specials = [nil] * SPECIAL_OBJECTS_SIZE
        slot = SPECIAL_OBJECTS

        def put(name, value):
            specials[slot[name]] = value
        put('FalseObject', self.false)
        put('TrueObject', self.true)
        put('SchedulerAssociation', self.global_assoc('Processor'))
        for name, class_name in SPECIAL_CLASSES.items():
            if class_name in self.cls:
                put(name, self.cls[class_name])
        put('SmalltalkDictionary', self.smalltalk)
        put('TheLowSpaceSemaphore', sem())
        put('SelectorDoesNotUnderstand', self.symbol('doesNotUnderstand:'))
        put('SelectorCannotReturn', self.symbol('cannotReturn:'))
        sel = []
        for s, n in SPECIAL_SELECTORS:
            sel += [self.symbol(s), n]
        put('SpecialSelectors', self.array(sel))
        put('CharacterTable', self.array(self.char_table))
        if 'CharacterTable' in self.pool_assocs.get('Character', {}):
            self.pool_assocs['Character']['CharacterTable'].slots[1] = specials[slot['CharacterTable']]
        put('SelectorMustBeBoolean', self.symbol('mustBeBoolean'))
        compact = [nil] * 31
        for n, i in COMPACT.items():
            if n in self.cls:
                compact[i - 1] = self.cls[n]
        put('CompactClasses', self.array(compact))
        put('TheTimerSemaphore', sem())
        put('TheInterruptSemaphore', sem())
        put('SelectorCannotInterpret', self.symbol('cannotInterpret:'))
        put('ExternalObjectsArray', self.array([]))
        put('TheFinalizationSemaphore', sem())
        put('SelectorAboutToReturn', self.symbol('aboutToReturn:through:'))
        put('SelectorRunWithIn', self.symbol('run:with:in:'))
        put('PrimErrTableIndex', self.array([self.symbol(s) for s, _ in PRIMITIVE_ERRORS]))
        put('SelectorInvokeCallback', self.symbol('invokeCallbackContext:'))
        return self.array(specials)

    def write(self, path, opts):
        objects, specials, float_cls = self.objects, self.specials, self.float_cls

        def fix():
            for f in self.fixups:
                f()
        return writer.write_image(path, objects, specials, opts, float_cls, before_encode=fix)

    def image_bytes(self, opts):
        def fix():
            for f in self.fixups:
                f()
        return writer.build_image(self.objects, self.specials, opts, self.float_cls,
                                  before_encode=fix)


# ---- the kernel cache --------------------------------------------------------------------------

def _sources_digest(paths):
    h = hashlib.sha256()
    h.update(b'%d' % CACHE_VERSION)
    for p in sorted(glob.glob(os.path.join(HERE, '*.py'))):
        with open(p, 'rb') as f:
            h.update(f.read())
    for p in paths:
        h.update(p.encode())
        with open(p, 'rb') as f:
            h.update(hashlib.sha256(f.read()).digest())
    return h.hexdigest()


def cache_dir():
    d = os.environ.get('TOLVAN_IMAGE_CACHE')
    if d:
        return d
    return os.path.join(os.path.expanduser('~'), '.cache', 'tolvan-image')


def load_kernel(builder, kernel_paths=None, use_cache=True):
    paths = kernel_paths if kernel_paths is not None else kernel_files()
    if not paths:
        raise CompileError('no kernel sources found in %s' % KERNEL_DIR)
    digest = _sources_digest(paths)
    cpath = os.path.join(cache_dir(), 'kernel-%s.pickle' % digest[:32])
    if use_cache and os.path.exists(cpath):
        try:
            with open(cpath, 'rb') as f:
                unit = pickle.load(f)
            builder.add_unit(unit)
            return unit
        except Exception:
            pass  # a damaged cache entry is rebuilt below
    unit = builder.read_files(paths)
    if use_cache:
        try:
            os.makedirs(os.path.dirname(cpath), exist_ok=True)
            fd, tmp = tempfile.mkstemp(dir=os.path.dirname(cpath), prefix='.kernel-')
            with os.fdopen(fd, 'wb') as f:
                pickle.dump(unit, f, protocol=pickle.HIGHEST_PROTOCOL)
            os.replace(tmp, cpath)   # atomic: parallel builds never see a partial file
        except OSError:
            pass
    return unit


def build_image(files=(), eval_expr=None, opts=None, use_cache=True, kernel_paths=None):
    """Builds the image's object graph; answers the Builder ready to write."""
    b = Builder()
    load_kernel(b, kernel_paths, use_cache)
    if files:
        b.read_files(list(files))
    objs, specials, float_cls = b.build(eval_expr, '--eval' if eval_expr is not None else None)
    b.specials, b.float_cls = specials, float_cls
    return b
