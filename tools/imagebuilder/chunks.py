"""Reads source files in the chunk ("!"-separated) file-out format into class definitions,
method sources and do-it statements."""
from .parser import CompileError, Send, Var, Literal, parse_expression_body

DEFINERS = {
    'subclass:': 'normal', 'variableSubclass:': 'variable', 'variableByteSubclass:': 'byte',
    'variableWordSubclass:': 'word', 'weakSubclass:': 'weak',
}
DEF_KEYS = ('instanceVariableNames:', 'classVariableNames:', 'poolDictionaries:', 'package:',
            'category:')


class ClassDef:
    def __init__(self, name, superclass, kind, ivars, classvars, category, file, line):
        self.name = name
        self.superclass = superclass
        self.kind = kind
        self.ivars = ivars
        self.classvars = classvars
        self.category = category
        self.class_ivars = []
        self.file = file
        self.line = line


class SourceMethod:
    def __init__(self, class_name, meta, text, file, line, category):
        self.class_name, self.meta, self.text = class_name, meta, text
        self.file, self.line, self.category = file, line, category


class SourceDoit:
    def __init__(self, text, file, line):
        self.text, self.file, self.line = text, file, line


def split_chunks(text):
    """Chunks with their first line numbers; '!!' stands for one '!'."""
    out = []
    i = 0
    line = 1
    n = len(text)
    buf = []
    start_line = 1
    while i < n:
        j = text.find('!', i)
        if j < 0:
            buf.append(text[i:])
            line += text.count('\n', i)
            i = n
            break
        buf.append(text[i:j])
        line += text.count('\n', i, j)
        if j + 1 < n and text[j + 1] == '!':
            buf.append('!')
            i = j + 2
            continue
        out.append((''.join(buf), start_line))
        buf = []
        i = j + 1
        start_line = line
    rest = ''.join(buf)
    if rest.strip():
        out.append((rest, start_line))
    return out


def _string_arg(node, what, file):
    if not (isinstance(node, Literal) and node.value[0] in ('string', 'symbol')):
        raise CompileError('%s must be a string' % what, node.line, file)
    return node.value[1]


def read_source(text, file):
    """Answers (class definitions, methods, doits) in file order."""
    defs, methods, doits = [], [], []
    state = None   # (class name, meta, category) while reading methods
    for chunk, line in split_chunks(text):
        if not chunk.strip():
            state = None
            continue
        if state is not None:
            methods.append(SourceMethod(state[0], state[1], chunk, file, line, state[2]))
            continue
        try:
            temps, stmts = parse_expression_body(chunk, line)
        except CompileError as e:
            e.file = file
            raise
        if not stmts:
            continue   # a comment chunk
        if len(stmts) == 1 and not temps and isinstance(stmts[0], Send):
            s = stmts[0]
            if s.selector == 'methodsFor:' or s.selector.startswith('methodsFor:'):
                r = s.receiver
                meta = False
                if isinstance(r, Send) and r.selector == 'class' and isinstance(r.receiver, Var):
                    meta, r = True, r.receiver
                if not isinstance(r, Var):
                    raise CompileError('methodsFor: needs a class name', s.line, file)
                state = (r.name, meta, _string_arg(s.args[0], 'the category', file))
                continue
            d = class_definition(s, file)
            if d is not None:
                defs.append(d)
                continue
            if s.selector == 'instanceVariableNames:' and isinstance(s.receiver, Send) and \
                    s.receiver.selector == 'class' and isinstance(s.receiver.receiver, Var):
                defs.append(('class-ivars', s.receiver.receiver.name,
                             _string_arg(s.args[0], 'instance variable names', file).split(),
                             file, s.line))
                continue
        doits.append(SourceDoit(chunk, file, line))
    return defs, methods, doits


def class_definition(s, file):
    parts = split_keywords(s.selector)
    if not parts or parts[0] not in DEFINERS:
        return None
    if any(p not in DEF_KEYS for p in parts[1:]):
        return None
    r = s.receiver
    if isinstance(r, Var):
        superclass = None if r.name == 'nil' else r.name
    else:
        raise CompileError('the superclass must be a class name or nil', s.line, file)
    args = dict(zip(parts, s.args))
    name_node = args[parts[0]]
    if not (isinstance(name_node, Literal) and name_node.value[0] == 'symbol'):
        raise CompileError('the class name must be a symbol', s.line, file)
    ivars = _string_arg(args['instanceVariableNames:'], 'instance variable names', file).split() \
        if 'instanceVariableNames:' in args else []
    cvars = _string_arg(args['classVariableNames:'], 'class variable names', file).split() \
        if 'classVariableNames:' in args else []
    cat = ''
    for k in ('package:', 'category:'):
        if k in args:
            cat = _string_arg(args[k], 'the category', file)
    return ClassDef(name_node.value[1], superclass, DEFINERS[parts[0]], ivars, cvars, cat, file,
                    s.line)


def split_keywords(selector):
    out = []
    cur = ''
    for c in selector:
        cur += c
        if c == ':':
            out.append(cur)
            cur = ''
    return out
