"""Compiles parsed Smalltalk methods into bytecodes and literal descriptors.

Blocks become closures (pushClosureCopy) with copied values; a temporary that a block captures and
that is written anywhere lives in a temp vector (an Array made by pushNewArray, reached with the
remote temp bytecodes). The usual control messages with literal block arguments are open-coded with jumps.

A compiled method is a CompiledMethodDesc: header fields, literal descriptors and bytes. Literal
descriptors are tuples that the image builder turns into objects:
  ('int', n) ('float', f) ('char', code) ('string', s) ('symbol', s) ('bytes', b)
  ('array', items) ('true', None) ('false', None) ('nil', None)
  ('var', scope, name)   a literal variable: scope 'global' or ('classvar', ownerClass)
  ('binding', className, isMeta)  the method's class association (last literal)
  ('extcall', module, function)   the named-primitive literal
"""
import os

from .parser import (CompileError, Literal, Var, Assign, Send, Cascade, Block, Return, Brace,
                     Method, parse_method)
from . import bytecodes as bc
from .bytecodes import (SPECIAL_INDEX, SPECIAL_SELECTORS, Op, EXT_RCVR, EXT_TEMP, EXT_LITERAL,
                        EXT_LITVAR, DX_SEND, DX_SUPER, DX_PUSH_RCVR, DX_PUSH_LITERAL, DX_PUSH_LITVAR,
                        DX_STORE_RCVR, DX_POP_RCVR, DX_STORE_LITVAR)

SMALL_FRAME_SLOTS = 16   # indexable slots of a small (92-byte) context
MAX_LITERALS = 255
STORE = {False: Op.extendedStore, True: Op.extendedStoreAndPop}
REMOTE_STORE = {False: Op.storeRemoteTemp, True: Op.storeAndPopRemoteTemp}
RESERVED = ('self', 'super', 'thisContext', 'true', 'false', 'nil')


class CompiledMethodDesc:
    def __init__(self, selector, class_name, meta, nargs, ntemps, primitive, large, literals,
                 code, source_line=None):
        self.selector = selector
        self.class_name = class_name
        self.meta = meta
        self.nargs = nargs
        self.ntemps = ntemps
        self.primitive = primitive
        self.large = large
        self.literals = literals
        self.code = bytes(code)

    def header(self):
        """The SmallInteger value of the method header word."""
        p = self.primitive
        raw = (1 | ((p & 0x1FF) << 1) | (len(self.literals) << 10) | (int(self.large) << 18) |
               (self.ntemps << 19) | (self.nargs << 25) | ((1 << 29) if p >= 512 else 0))
        return raw >> 1


class ClassEnv:
    """What the compiler needs to know about the class a method is compiled in."""

    def __init__(self, name, meta=False, inst_vars=(), class_vars=None, is_context=False):
        self.name = name
        self.meta = meta
        self.inst_vars = list(inst_vars)
        self.class_vars = class_vars or {}   # variable name -> owning class name
        self.is_context = is_context


class VarInfo:
    __slots__ = ('name', 'kind', 'real', 'captured', 'written', 'remote', 'index', 'vec_index')

    def __init__(self, name, kind, real):
        self.name, self.kind, self.real = name, kind, real
        self.captured = self.written = self.remote = False
        self.index = self.vec_index = None


class RealScope:
    """A method or a block that is a real closure: it has a frame of its own."""

    def __init__(self, parent, node, nargs):
        self.parent = parent
        self.node = node
        self.args = []
        self.locals = []     # declared and hoisted temporaries, in declaration order
        self.free = []       # outer variables referenced here or in inner blocks
        self.error_temp = None
        self.nargs = nargs


class LexScope:
    def __init__(self, parent, real):
        self.parent, self.real = parent, real
        self.names = {}

    def lookup(self, name):
        s = self
        while s:
            if name in s.names:
                return s.names[name]
            s = s.parent
        return None


INLINE_ARGS = {
    # selector: block argument counts per argument (None = any expression)
    'ifTrue:': [0], 'ifFalse:': [0], 'ifTrue:ifFalse:': [0, 0], 'ifFalse:ifTrue:': [0, 0],
    'and:': [0], 'or:': [0],
    'ifNil:': [0], 'ifNotNil:': [(0, 1)], 'ifNil:ifNotNil:': [0, (0, 1)],
    'ifNotNil:ifNil:': [(0, 1), 0],
    'whileTrue:': [0], 'whileFalse:': [0], 'whileTrue': [], 'whileFalse': [], 'repeat': [],
    'to:do:': [None, 1], 'to:by:do:': [None, None, 1], 'timesRepeat:': [0],
}
LOOP_RECEIVER_BLOCK = ('whileTrue:', 'whileFalse:', 'whileTrue', 'whileFalse', 'repeat')


def _is_block(node, nargs):
    if not isinstance(node, Block):
        return False
    if isinstance(nargs, tuple):
        return len(node.params) in nargs
    return len(node.params) == nargs


class Compiler:
    def __init__(self, env, globals_known, file=None):
        self.env = env
        self.globals_known = globals_known   # a set (or container) of global names
        self.file = file

    def error(self, msg, line):
        raise CompileError(msg, line, self.file)

    # ---- entry points -----------------------------------------------------------------
    def compile_source(self, text, line=1):
        try:
            m = parse_method(text, line)
        except CompileError as e:
            e.file = self.file
            raise
        return self.compile_method(m)

    def compile_method(self, m):
        try:
            return self.compile_method_body(m)
        except ValueError as e:
            # a conditional or loop whose body is beyond the reach of the jump bytecodes
            raise CompileError('%s: split the method, a block body is too large' % e, m.line,
                               self.file)

    def compile_method_body(self, m):
        if len(m.params) > 15:
            self.error('more than 15 arguments', m.line)
        self.literals = []
        self.literal_index = {}
        if m.named_primitive:
            self.add_literal(('extcall', m.named_primitive[0], m.named_primitive[1]))
        real = RealScope(None, m, len(m.params))
        lex = LexScope(None, real)
        for p in m.params:
            self.declare(lex, p, 'arg', m.line)
        for t in m.temps:
            self.declare(lex, t, 'temp', m.line)
        if m.error_temp:
            if m.error_temp in lex.names:
                info = lex.names[m.error_temp]
                if info.kind == 'arg':
                    self.error('the primitive error code needs a temporary, not an argument', m.line)
                real.locals.remove(info)
            else:
                info = self.declare(lex, m.error_temp, 'temp', m.line)
                real.locals.remove(info)
            real.error_temp = info
        self.analyze_body(m.body, lex)
        if real.error_temp is not None and real.error_temp.captured and real.error_temp.written:
            self.error('the primitive error temporary cannot be assigned when a block uses it', m.line)
        self.scopes = []
        self.assign_indices(real)
        code = bytearray()
        self.cur = real
        if real.error_temp is not None:
            k = real.error_temp.index
            if k > 63:
                self.error('too many temporaries for the primitive error code', m.line)
            code += bytes([Op.extendedStore, EXT_TEMP << 6 | k])
        code += self.gen_vector_init(real, method=True)
        code += self.gen_method_body(m.body)
        primitive = m.primitive or self.quick_primitive(m)
        self.add_literal(('symbol', m.selector), dedup=False)
        self.add_literal(('binding', self.env.name, self.env.meta), dedup=False)
        if len(self.literals) > MAX_LITERALS:
            self.error('more than %d literals' % MAX_LITERALS, m.line)
        real.frame_need = real.nslots + bc.max_stack_depth(code)
        ntemps = real.nslots
        if ntemps > 63:
            self.error('more than 63 temporaries', m.line)
        large = any(s.frame_need > SMALL_FRAME_SLOTS for s in self.scopes)
        if any(s.frame_need > 56 for s in self.scopes):
            self.error('method needs a frame larger than a large context', m.line)
        return CompiledMethodDesc(m.selector, self.env.name, self.env.meta, len(m.params), ntemps,
                                  primitive, large, list(self.literals), code)

    def quick_primitive(self, m):
        """Methods that only answer self, a constant or an instance variable need no frame."""
        if m.params or m.temps or len(m.body) != 1 or not isinstance(m.body[0], Return):
            return 0
        e = m.body[0].value
        if isinstance(e, Var):
            if e.name == 'self':
                return 256
            if e.name in ('true', 'false', 'nil'):
                return {'true': 257, 'false': 258, 'nil': 259}[e.name]
            b = e.binding
            if isinstance(b, tuple) and b[0] == 'ivar' and not self.env.is_context and b[1] < 256:
                return 264 + b[1]
        if isinstance(e, Literal) and e.value[0] == 'int' and -1 <= e.value[1] <= 2:
            return 261 + e.value[1]
        return 0

    # ---- analysis ----------------------------------------------------------------------
    def declare(self, lex, name, kind, line, real=None):
        if name in RESERVED:
            self.error('cannot use %s as a variable name' % name, line)
        if name in lex.names:
            self.error('%s is declared twice' % name, line)
        info = VarInfo(name, kind, real or lex.real)
        lex.names[name] = info
        if kind == 'arg' and real is None:
            lex.real.args.append(info)
        else:
            info.kind = 'temp' if kind == 'temp' else kind
            (real or lex.real).locals.append(info)
        return info

    def hidden_temp(self, real):
        info = VarInfo(None, 'temp', real)
        real.locals.append(info)
        return info

    def analyze_body(self, stmts, lex):
        for s in stmts:
            self.analyze(s, lex)

    def resolve(self, node, lex, write=False):
        name = node.name
        if name in RESERVED:
            if write:
                self.error('cannot store into %s' % name, node.line)
            node.binding = ('special', name)
            return
        info = lex.lookup(name)
        if info is not None:
            if write:
                if info.kind == 'arg':
                    self.error('cannot store into argument %s' % name, node.line)
                info.written = True
            if info.real is not lex.real:
                info.captured = True
                r = lex.real
                while r is not info.real:
                    if info not in r.free:
                        r.free.append(info)
                    r = r.parent
            node.binding = info
            return
        if name in self.env.inst_vars:
            node.binding = ('ivar', self.env.inst_vars.index(name))
            return
        if name in self.env.class_vars:
            node.binding = ('litvar', ('var', ('classvar', self.env.class_vars[name]), name))
            return
        if name in self.globals_known:
            node.binding = ('litvar', ('var', 'global', name))
            return
        self.error('undeclared variable %s' % name, node.line)

    def analyze(self, node, lex):
        if isinstance(node, Var):
            self.resolve(node, lex)
        elif isinstance(node, Literal):
            pass
        elif isinstance(node, Assign):
            self.analyze(node.value, lex)
            self.resolve(node.var, lex, write=True)
        elif isinstance(node, Return):
            self.analyze(node.value, lex)
        elif isinstance(node, Brace):
            if len(node.items) > 127:
                self.error('brace array with more than 127 elements', node.line)
            for i in node.items:
                self.analyze(i, lex)
        elif isinstance(node, Cascade):
            self.analyze(node.receiver, lex)
            for sel, args, line in node.parts:
                for a in args:
                    self.analyze(a, lex)
        elif isinstance(node, Block):
            real = RealScope(lex.real, node, len(node.params))
            node.scope = real
            inner = LexScope(lex, real)
            for p in node.params:
                self.declare(inner, p, 'arg', node.line)
            for t in node.temps:
                self.declare(inner, t, 'temp', node.line)
            if len(node.params) > 15:
                self.error('block with more than 15 arguments', node.line)
            self.analyze_body(node.body, inner)
        elif isinstance(node, Send):
            self.analyze_send(node, lex)
        else:
            self.error('cannot compile %r' % node, getattr(node, 'line', None))

    def inline_kind(self, node):
        sel = node.selector
        if sel not in INLINE_ARGS:
            return None
        shape = INLINE_ARGS[sel]
        if sel in LOOP_RECEIVER_BLOCK:
            if not _is_block(node.receiver, 0):
                return None
        for a, n in zip(node.args, shape):
            if n is not None and not _is_block(a, n):
                return None
        if sel == 'to:by:do:':
            step = node.args[1]
            if not (isinstance(step, Literal) and step.value[0] == 'int' and step.value[1] != 0):
                return None
        return sel

    def analyze_inlined_block(self, block, lex):
        inner = LexScope(lex, lex.real)
        for p in block.params:
            self.declare(inner, p, 'temp', block.line, real=lex.real)
        for t in block.temps:
            self.declare(inner, t, 'temp', block.line, real=lex.real)
        block.scope = inner
        self.analyze_body(block.body, inner)

    def analyze_send(self, node, lex):
        if node.selector == 'expect:equals:' and not node.is_super:
            # A test's check also receives where it is, for the report of a failure.
            where = '%s:%d' % (os.path.basename(self.file or 'doIt'), node.line)
            node.selector = 'expect:equals:at:'
            node.args = node.args + [Literal(('string', where), node.line)]
        if node.is_super:
            node.receiver.binding = ('special', 'super')
        kind = self.inline_kind(node)
        node.inline = kind
        if kind is None:
            if not node.is_super:
                self.analyze(node.receiver, lex)
            for a in node.args:
                self.analyze(a, lex)
            if len(node.args) > 15:
                self.error('more than 15 arguments', node.line)
            return
        if kind in LOOP_RECEIVER_BLOCK:
            self.analyze_inlined_block(node.receiver, lex)
        else:
            self.analyze(node.receiver, lex)
        shape = INLINE_ARGS[kind]
        for a, n in zip(node.args, shape):
            if n is None:
                self.analyze(a, lex)
            else:
                self.analyze_inlined_block(a, lex)
        if kind in ('to:do:', 'to:by:do:'):
            var = node.args[-1].scope.names[node.args[-1].params[0]]
            var.written = True
            node.hidden = [var]
            limit = node.args[0]
            if not (isinstance(limit, Literal) and limit.value[0] == 'int'):
                node.hidden.append(self.hidden_temp(lex.real))
        elif kind == 'timesRepeat:':
            node.hidden = [self.hidden_temp(lex.real), self.hidden_temp(lex.real)]
            node.hidden[0].written = node.hidden[1].written = True

    # ---- frame layout -------------------------------------------------------------------
    def vector_vars(self, real):
        return [v for v in real.locals if v.remote]

    def copied_keys(self, real):
        keys = []
        for v in real.free:
            k = ('vec', v.real) if v.remote else v
            if k not in keys:
                keys.append(k)
        return keys

    def assign_indices(self, real):
        """Gives every variable of a real scope and its inner blocks its frame index."""
        for v in real.locals:
            v.remote = v.captured and v.written
        for i, a in enumerate(real.args):
            a.index = i
        k = len(real.args)
        if real.parent is not None:
            real.copied = self.copied_keys(real)
            if len(real.copied) > 15:
                self.error('block refers to more than 15 outer variables', real.node.line)
            k += len(real.copied)
        else:
            real.copied = []
        for v in real.locals:
            if not v.remote:
                v.index = k
                k += 1
        vec = self.vector_vars(real)
        real.vec_slot = None
        if vec:
            real.vec_slot = k
            k += 1
            for i, v in enumerate(vec):
                v.vec_index = i
        if real.error_temp is not None:
            real.error_temp.index = k
            k += 1
        real.nslots = k
        self.scopes.append(real)
        real.frame_need = k
        # inner blocks are laid out when their closures are generated (they need our indices)

    def copied_index(self, real, key):
        return real.nargs + real.copied.index(key)

    # ---- literals -----------------------------------------------------------------------
    def add_literal(self, desc, dedup=True):
        key = literal_key(desc)
        if dedup and key in self.literal_index:
            return self.literal_index[key]
        self.literals.append(desc)
        i = len(self.literals) - 1
        if dedup:
            self.literal_index[key] = i
        return i

    # ---- code generation ----------------------------------------------------------------
    def gen_vector_init(self, real, method=False):
        vec = self.vector_vars(real)
        if not vec:
            return b''
        if len(vec) > 127:
            self.error('too many captured variables', real.node.line)
        code = bytes([Op.pushNewArray, len(vec)])
        if method:
            code += self.store_temp_bytes(real.vec_slot, pop=True)
        return code

    def gen_method_body(self, stmts):
        code = bytearray()
        for s in stmts:
            if isinstance(s, Return):
                code += self.gen_return(s)
                return code
            code += self.gen_effect(s)
        code.append(Op.returnReceiver)
        return code

    def gen_return(self, node):
        e = node.value
        if isinstance(e, Var) and isinstance(e.binding, tuple) and e.binding[0] == 'special' \
                and e.binding[1] in ('self', 'true', 'false', 'nil'):
            return bytes([{'self': Op.returnReceiver, 'true': Op.returnTrue, 'false': Op.returnFalse,
                           'nil': Op.returnNil}[e.binding[1]]])
        code = self.gen_value(e)
        return code + bytes([Op.returnTopFromMethod])

    def gen_statements_value(self, stmts):
        """Statements of an inlined block: the value of the last one stays on the stack."""
        if not stmts:
            return bytes([Op.pushConstantNil])
        code = bytearray()
        for s in stmts[:-1]:
            if isinstance(s, Return):
                break
            code += self.gen_effect(s)
        last = stmts[-1]
        if isinstance(last, Return):
            code += self.gen_return(last)
        else:
            code += self.gen_value(last)
        return code

    def gen_statements_effect(self, stmts):
        code = bytearray()
        for s in stmts:
            if isinstance(s, Return):
                code += self.gen_return(s)
                break
            code += self.gen_effect(s)
        return code

    def gen_effect(self, node):
        if isinstance(node, Assign):
            code = self.gen_value(node.value)
            code += self.gen_store(node.var, pop=True)
            return code
        if isinstance(node, Send) and node.inline in ('ifTrue:', 'ifFalse:', 'ifTrue:ifFalse:',
                                                      'ifFalse:ifTrue:'):
            return self.gen_if_effect(node)
        if isinstance(node, Send) and node.inline in ('whileTrue:', 'whileFalse:', 'whileTrue',
                                                      'whileFalse', 'repeat', 'to:do:',
                                                      'to:by:do:', 'timesRepeat:'):
            return self.gen_loop(node, value=False)
        if isinstance(node, (Literal,)) or (isinstance(node, Var) and not isinstance(node.binding, tuple)):
            return b''
        code = self.gen_value(node)
        return code + bytes([Op.popStackBytecode])

    # variables
    def push_temp_bytes(self, k):
        if k < 16:
            return bytes([Op.pushTemporaryVariable + k])
        if k < 64:
            return bytes([Op.extendedPush, EXT_TEMP << 6 | k])
        self.error('temporary index out of range', None)

    def store_temp_bytes(self, k, pop):
        if pop and k < 8:
            return bytes([Op.storeAndPopTemporaryVariable + k])
        if k < 64:
            return bytes([STORE[pop], EXT_TEMP << 6 | k])
        self.error('temporary index out of range', None)

    def gen_push_var(self, node):
        b = node.binding
        if isinstance(b, VarInfo):
            return self.push_info(b)
        kind = b[0]
        if kind == 'special':
            name = b[1]
            return bytes([{'self': Op.pushReceiver, 'super': Op.pushReceiver, 'true': Op.pushConstantTrue,
                           'false': Op.pushConstantFalse, 'nil': Op.pushConstantNil,
                           'thisContext': Op.pushActiveContext}[name]])
        if kind == 'ivar':
            k = b[1]
            if self.env.is_context and k < 6:
                return bytes([Op.doubleExtendedDoAnything, DX_PUSH_RCVR << 5, k])
            if k < 16:
                return bytes([Op.pushReceiverVariable + k])
            if k < 64:
                return bytes([Op.extendedPush, EXT_RCVR << 6 | k])
            if k < 256:
                return bytes([Op.doubleExtendedDoAnything, DX_PUSH_RCVR << 5, k])
            self.error('instance variable index out of range', node.line)
        if kind == 'litvar':
            k = self.add_literal(b[1])
            if k < 32:
                return bytes([Op.pushLiteralVariable + k])
            if k < 64:
                return bytes([Op.extendedPush, EXT_LITVAR << 6 | k])
            return bytes([Op.doubleExtendedDoAnything, DX_PUSH_LITVAR << 5, k])
        raise AssertionError(b)

    def push_info(self, info):
        real = self.cur
        if info.real is real:
            if info.remote:
                return bytes([Op.pushRemoteTemp, info.vec_index, real.vec_slot])
            return self.push_temp_bytes(info.index)
        if info.remote:
            return bytes([Op.pushRemoteTemp, info.vec_index, self.copied_index(real, ('vec', info.real))])
        return self.push_temp_bytes(self.copied_index(real, info))

    def gen_store(self, var, pop):
        b = var.binding
        real = self.cur
        if isinstance(b, VarInfo):
            if b.real is real:
                if b.remote:
                    return bytes([REMOTE_STORE[pop], b.vec_index, real.vec_slot])
                return self.store_temp_bytes(b.index, pop)
            if b.remote:
                return bytes([REMOTE_STORE[pop], b.vec_index,
                              self.copied_index(real, ('vec', b.real))])
            self.error('cannot store into a copied variable', var.line)
        kind = b[0]
        if kind == 'ivar':
            k = b[1]
            if self.env.is_context and k < 6:
                return bytes([Op.doubleExtendedDoAnything, (DX_POP_RCVR if pop else DX_STORE_RCVR) << 5, k])
            if pop and k < 8:
                return bytes([Op.storeAndPopReceiverVariable + k])
            if k < 64:
                return bytes([STORE[pop], EXT_RCVR << 6 | k])
            if k < 256:
                return bytes([Op.doubleExtendedDoAnything, (DX_POP_RCVR if pop else DX_STORE_RCVR) << 5, k])
            self.error('instance variable index out of range', var.line)
        if kind == 'litvar':
            k = self.add_literal(b[1])
            if k < 64:
                return bytes([STORE[pop], EXT_LITVAR << 6 | k])
            code = bytes([Op.doubleExtendedDoAnything, DX_STORE_LITVAR << 5, k])
            return code + (bytes([Op.popStackBytecode]) if pop else b'')
        self.error('cannot store into %s' % var.name, var.line)

    def gen_literal(self, desc):
        kind, v = desc
        if kind in ('true', 'false', 'nil'):
            return bytes([{'true': Op.pushConstantTrue, 'false': Op.pushConstantFalse,
                           'nil': Op.pushConstantNil}[kind]])
        if kind == 'int' and -1 <= v <= 2:
            return bytes([Op.pushConstantInteger + 1 + v])
        k = self.add_literal(desc)
        if k < 32:
            return bytes([Op.pushLiteralConstant + k])
        if k < 64:
            return bytes([Op.extendedPush, EXT_LITERAL << 6 | k])
        return bytes([Op.doubleExtendedDoAnything, DX_PUSH_LITERAL << 5, k])

    def gen_value(self, node):
        if isinstance(node, Literal):
            return self.gen_literal(node.value)
        if isinstance(node, Var):
            return self.gen_push_var(node)
        if isinstance(node, Assign):
            code = self.gen_value(node.value)
            return code + self.gen_store(node.var, pop=False)
        if isinstance(node, Send):
            if node.inline:
                return self.gen_inline(node)
            return self.gen_send(node)
        if isinstance(node, Cascade):
            return self.gen_cascade(node)
        if isinstance(node, Block):
            return self.gen_closure(node)
        if isinstance(node, Brace):
            code = bytearray()
            for i in node.items:
                code += self.gen_value(i)
            return code + bytes([Op.pushNewArray, 0x80 | len(node.items)])
        if isinstance(node, Return):
            self.error('a return is not an expression', node.line)
        raise AssertionError(node)

    def send_bytes(self, selector, nargs, super_send=False, line=None):
        if not super_send and selector in SPECIAL_INDEX and \
                SPECIAL_SELECTORS[SPECIAL_INDEX[selector]][1] == nargs:
            return bytes([Op.bytecodePrimAdd + SPECIAL_INDEX[selector]])
        k = self.add_literal(('symbol', selector))
        if super_send:
            if k < 32 and nargs < 8:
                return bytes([Op.singleExtendedSuper, (nargs << 5) | k])
            if k < 256 and nargs < 32:
                return bytes([Op.doubleExtendedDoAnything, (DX_SUPER << 5) | nargs, k])
            self.error('too many literals for a super send', line)
        if k < 16 and nargs <= 2:
            return bytes([Op.sendLiteralSelector0Args + 16 * nargs + k])
        if k < 32 and nargs < 8:
            return bytes([Op.singleExtendedSend, (nargs << 5) | k])
        if k < 64 and nargs < 4:
            return bytes([Op.secondExtendedSend, (nargs << 6) | k])
        if k < 256 and nargs < 32:
            return bytes([Op.doubleExtendedDoAnything, (DX_SEND << 5) | nargs, k])
        self.error('too many literals for a send', line)

    def gen_send(self, node):
        if node.is_super:
            code = bytearray([Op.pushReceiver])
        else:
            code = bytearray(self.gen_value(node.receiver))
        for a in node.args:
            code += self.gen_value(a)
        return bytes(code) + self.send_bytes(node.selector, len(node.args), node.is_super, node.line)

    def gen_cascade(self, node):
        if isinstance(node.receiver, Var) and node.receiver.name == 'super':
            self.error('cascade to super', node.line)
        code = bytearray(self.gen_value(node.receiver))
        for i, (sel, args, line) in enumerate(node.parts):
            last = i == len(node.parts) - 1
            if not last:
                code.append(Op.duplicateTop)
            for a in args:
                code += self.gen_value(a)
            code += self.send_bytes(sel, len(args), False, line)
            if not last:
                code.append(Op.popStackBytecode)
        return bytes(code)

    def gen_closure(self, node):
        outer = self.cur
        real = node.scope
        self.assign_indices(real)
        code = bytearray()
        # copied values, pushed from the outer scope's point of view
        for key in real.copied:
            if isinstance(key, tuple):
                home = key[1]
                if home is outer:
                    code += self.push_temp_bytes(outer.vec_slot)
                else:
                    code += self.push_temp_bytes(self.copied_index(outer, key))
            else:
                code += self.push_info(key)
        self.cur = real
        body = bytearray()
        for v in real.locals:
            if not v.remote:
                body.append(Op.pushConstantNil)
        body += self.gen_vector_init(real)
        stmts = node.body
        if not stmts:
            body += bytes([Op.pushConstantNil, Op.returnTopFromBlock])
        else:
            for s in stmts[:-1]:
                if isinstance(s, Return):
                    break
                body += self.gen_effect(s)
            last = stmts[-1]
            if isinstance(last, Return):
                body += self.gen_return(last)
            else:
                body += self.gen_value(last)
                body.append(Op.returnTopFromBlock)
        real.frame_need = real.nslots + bc.max_stack_depth(body)
        self.cur = outer
        if len(body) > 0xFFFF:
            self.error('block too large', node.line)
        code += bytes([Op.pushClosureCopy, (len(real.copied) << 4) | len(node.params), len(body) >> 8,
                       len(body) & 0xFF])
        return bytes(code + body)

    # ---- open-coded control messages -----------------------------------------------------
    def gen_inline(self, node):
        k = node.inline
        if k in ('ifTrue:', 'ifFalse:', 'ifTrue:ifFalse:', 'ifFalse:ifTrue:'):
            return self.gen_if_value(node)
        if k in ('and:', 'or:'):
            cond = self.gen_value(node.receiver)
            arg = self.gen_statements_value(node.args[0].body)
            const = bytes([Op.pushConstantFalse if k == 'and:' else Op.pushConstantTrue])
            rest = arg + bc.jump_bytes(1)
            if k == 'and:':
                return cond + bc.jump_false_bytes(len(rest)) + rest + const
            return cond + bc.jump_true_bytes(len(rest)) + rest + const
        if k.startswith('ifNil') or k.startswith('ifNotNil'):
            return self.gen_if_nil(node)
        code = self.gen_loop(node, value=True)
        return code

    def gen_if_value(self, node):
        cond = self.gen_value(node.receiver)
        k = node.selector
        nil_body = []
        if k == 'ifTrue:':
            t, f = node.args[0].body, None
        elif k == 'ifFalse:':
            t, f = None, node.args[0].body
        elif k == 'ifTrue:ifFalse:':
            t, f = node.args[0].body, node.args[1].body
        else:
            t, f = node.args[1].body, node.args[0].body
        tc = self.gen_statements_value(t if t is not None else nil_body)
        fc = self.gen_statements_value(f if f is not None else nil_body)
        tc = tc + bc.jump_bytes(len(fc))
        return cond + bc.jump_false_bytes(len(tc)) + tc + fc

    def gen_if_effect(self, node):
        cond = self.gen_value(node.receiver)
        k = node.selector
        if k == 'ifTrue:':
            t, f = node.args[0].body, []
        elif k == 'ifFalse:':
            t, f = [], node.args[0].body
        elif k == 'ifTrue:ifFalse:':
            t, f = node.args[0].body, node.args[1].body
        else:
            t, f = node.args[1].body, node.args[0].body
        tc = self.gen_statements_effect(t)
        fc = self.gen_statements_effect(f)
        if not fc:
            return cond + (bc.jump_false_bytes(len(tc)) + tc if tc else bytes([Op.popStackBytecode]))
        if not tc:
            return cond + bc.jump_true_bytes(len(fc)) + fc
        tc = tc + bc.jump_bytes(len(fc))
        return cond + bc.jump_false_bytes(len(tc)) + tc + fc

    def bind_block_arg(self, block):
        """Store the value on top into an inlined block's argument (value stays)."""
        if not block.params:
            return b''
        info = block.scope.names[block.params[0]]
        return self.store_info(info, pop=False)

    def store_info(self, info, pop):
        real = self.cur
        if info.real is real:
            if info.remote:
                return bytes([REMOTE_STORE[pop], info.vec_index, real.vec_slot])
            return self.store_temp_bytes(info.index, pop)
        raise AssertionError('inlined variable outside its scope')

    def gen_if_nil(self, node):
        k = node.selector
        code = bytearray(self.gen_value(node.receiver))
        code += bytes([Op.duplicateTop, Op.pushConstantNil, Op.bytecodePrimEquivalent])
        if k == 'ifNil:':
            nil_b, notnil_b = node.args[0], None
        elif k == 'ifNotNil:':
            nil_b, notnil_b = None, node.args[0]
        elif k == 'ifNil:ifNotNil:':
            nil_b, notnil_b = node.args[0], node.args[1]
        else:
            nil_b, notnil_b = node.args[1], node.args[0]
        if nil_b is not None:
            nilc = bytes([Op.popStackBytecode]) + self.gen_statements_value(nil_b.body)
        else:
            nilc = b''
        if notnil_b is not None:
            nnc = self.bind_block_arg(notnil_b)
            nnc = nnc + bytes([Op.popStackBytecode]) + self.gen_statements_value(notnil_b.body)
        else:
            nnc = b''
        if nil_b is None:
            # nil: keep the nil; not nil: evaluate the block
            return bytes(code) + bc.jump_true_bytes(len(nnc)) + nnc
        if notnil_b is None:
            return bytes(code) + bc.jump_false_bytes(len(nilc)) + nilc
        nilc = nilc + bc.jump_bytes(len(nnc))
        return bytes(code) + bc.jump_false_bytes(len(nilc)) + nilc + nnc

    def gen_loop(self, node, value):
        k = node.selector
        if k in ('whileTrue:', 'whileFalse:', 'whileTrue', 'whileFalse', 'repeat'):
            cond = self.gen_statements_value(node.receiver.body)
            if k == 'repeat':
                body = bytes([Op.popStackBytecode])
                loop = cond + body
                code = loop + bc.long_jump_bytes(-(len(loop) + 2))
            else:
                body = self.gen_statements_effect(node.args[0].body) if node.args else b''
                back = len(cond) + len(body) + 2
                # the conditional jump's own length enters the backward distance
                jf = (bc.jump_false_bytes if k.startswith('whileTrue') else bc.jump_true_bytes)
                exit_jump = jf(len(body) + 2)
                back += len(exit_jump)
                code = cond + exit_jump + body + bc.long_jump_bytes(-back)
            if value:
                code += bytes([Op.pushConstantNil])
            return code
        if k in ('to:do:', 'to:by:do:'):
            block = node.args[-1]
            var = node.hidden[0]
            step = node.args[1].value[1] if k == 'to:by:do:' else 1
            init = self.gen_value(node.receiver) + self.store_info(var, pop=True)
            limit_node = node.args[0]
            if len(node.hidden) > 1:
                init += self.gen_value(limit_node) + self.store_info(node.hidden[1], pop=True)
                push_limit = lambda: self.push_temp_bytes(node.hidden[1].index)
            else:
                push_limit = lambda: self.gen_literal(limit_node.value)
            test = self.push_info(var) + push_limit()
            test += bytes([Op.bytecodePrimLessOrEqual if step > 0 else Op.bytecodePrimGreaterOrEqual])
            body = self.gen_statements_effect(block.body)
            incr = self.push_info(var) + self.gen_literal(('int', step))
            incr += bytes([Op.bytecodePrimAdd]) + self.store_info(var, pop=True)
            return self.counted_loop(init, test, body + incr, value)
        if k == 'timesRepeat:':
            count, limit = node.hidden
            init = self.gen_value(node.receiver) + self.store_info(limit, pop=True)
            init += bytes([Op.pushConstantInteger + 2]) + self.store_info(count, pop=True)
            test = self.push_info(count) + self.push_info(limit)
            test += bytes([Op.bytecodePrimLessOrEqual])
            body = self.gen_statements_effect(node.args[0].body)
            incr = self.push_info(count)
            incr += bytes([Op.pushConstantInteger + 2])
            incr += bytes([Op.bytecodePrimAdd]) + self.store_info(count, pop=True)
            return self.counted_loop(init, test, body + incr, value)
        raise AssertionError(k)

    def counted_loop(self, init, test, inner, value):
        """init, then test and inner repeated while the test holds; nil as the value when one is wanted."""
        exit_jump = bc.jump_false_bytes(len(inner) + 2)
        back = len(test) + len(exit_jump) + len(inner) + 2
        code = init + test + exit_jump + inner + bc.long_jump_bytes(-back)
        if value:
            code += bytes([Op.pushConstantNil])
        return code


def literal_key(desc):
    kind = desc[0]
    if kind == 'float':
        return ('float', repr(desc[1]))
    if kind == 'array':
        return ('array', tuple(literal_key(d) for d in desc[1]))
    return desc


def compile_doit(env, globals_known, temps, body, selector='doIt', file=None):
    """A method from statements whose last value is answered."""
    body = list(body)
    if body and not isinstance(body[-1], Return):
        body[-1] = Return(body[-1], body[-1].line)
    m = Method(selector, [], temps, [], body, body[0].line if body else 1)
    return Compiler(env, globals_known, file).compile_method(m)
