"""Scanner and parser for Smalltalk methods, expressions and literals.

The parse tree is made of small node classes; the compiler annotates them (variables, inlining).
"""


class CompileError(Exception):
    def __init__(self, reason, line=None, file=None):
        Exception.__init__(self, reason)
        self.reason = reason
        self.line = line
        self.file = file

    def __str__(self):
        where = ''
        if self.file:
            where = self.file + ':'
        if self.line is not None:
            where += '%d:' % self.line
        return (where + ' ' if where else '') + self.reason


BINARY_CHARS = set('+-*/\\<>=~@%|&?,')


class Tok:
    __slots__ = ('kind', 'value', 'line', 'pos', 'end')

    def __init__(self, kind, value, line, pos, end):
        self.kind, self.value, self.line, self.pos, self.end = kind, value, line, pos, end

    def __repr__(self):
        return 'Tok(%s,%r)' % (self.kind, self.value)


class Scanner:
    """Turns source text into tokens: ident, keyword, binary, int, float, char, string, symbol,
    litarray (the '#(' opener), bytearray ('#['), assign, caret, and punctuation."""

    def __init__(self, text, line=1):
        self.text = text
        self.i = 0
        self.line = line
        self.toks = []
        self.scan()

    def error(self, msg):
        raise CompileError(msg, self.line)

    def scan(self):
        t = self.text
        n = len(t)
        while True:
            # skip white space and comments
            while self.i < n:
                c = t[self.i]
                if c == '\n':
                    self.line += 1
                    self.i += 1
                elif c.isspace():
                    self.i += 1
                elif c == '"':
                    j = t.find('"', self.i + 1)
                    if j < 0:
                        self.error('unterminated comment')
                    self.line += t.count('\n', self.i, j)
                    self.i = j + 1
                else:
                    break
            if self.i >= n:
                self.toks.append(Tok('eof', None, self.line, n, n))
                return
            start, line = self.i, self.line
            kind, value = self.next_token()
            self.toks.append(Tok(kind, value, line, start, self.i))

    def prev_is_operand(self):
        if not self.toks:
            return False
        p = self.toks[-1]
        return p.kind in ('ident', 'int', 'float', 'char', 'string', 'symbol') or \
            (p.kind == 'punct' and p.value in (')', ']', '}'))

    def next_token(self):
        t = self.text
        n = len(t)
        c = t[self.i]
        if c.isalpha() or c == '_':
            j = self.i
            while j < n and (t[j].isalnum() or t[j] == '_'):
                j += 1
            if j < n and t[j] == ':' and (j + 1 >= n or t[j + 1] != '='):
                w = t[self.i:j + 1]
                self.i = j + 1
                return 'keyword', w
            w = t[self.i:j]
            self.i = j
            return 'ident', w
        if c.isdigit() or (c == '-' and self.i + 1 < n and t[self.i + 1].isdigit()
                           and not self.prev_is_operand()):
            return self.number()
        if c == '$':
            if self.i + 1 >= n:
                self.error('character literal at end of source')
            ch = t[self.i + 1]
            if ch == '\n':
                self.line += 1
            self.i += 2
            return 'char', ord(ch)
        if c == "'":
            return 'string', self.string_body()
        if c == '#':
            return self.hash_literal()
        if c == ':' and self.i + 1 < n and t[self.i + 1] == '=':
            self.i += 2
            return 'assign', ':='
        if c == '^':
            self.i += 1
            return 'caret', '^'
        if c in '()[]{}.;:':
            self.i += 1
            return 'punct', c
        if c in BINARY_CHARS:
            j = self.i
            while j < n and t[j] in BINARY_CHARS:
                # a '-' followed by a digit after another operator starts a negative literal
                if j > self.i and t[j] == '-' and j + 1 < n and t[j + 1].isdigit():
                    break
                j += 1
            w = t[self.i:j]
            self.i = j
            return 'binary', w
        self.error('unexpected character %r' % c)

    def string_body(self):
        t = self.text
        j = self.i + 1
        out = []
        while True:
            k = t.find("'", j)
            if k < 0:
                self.error('unterminated string')
            out.append(t[j:k])
            if k + 1 < len(t) and t[k + 1] == "'":
                out.append("'")
                j = k + 2
            else:
                j = k + 1
                break
        s = ''.join(out)
        self.line += t.count('\n', self.i, j)
        self.i = j
        return s

    def number(self):
        t = self.text
        n = len(t)
        neg = False
        if t[self.i] == '-':
            neg = True
            self.i += 1
        j = self.i
        while j < n and t[j].isdigit():
            j += 1
        digits = t[self.i:j]
        radix = 10
        if j < n and t[j] == 'r':
            radix = int(digits)
            if not 2 <= radix <= 36:
                self.error('bad radix %d' % radix)
            j += 1
            if j < n and t[j] == '-':
                neg = not neg
                j += 1
            k = j
            while k < n and (t[k].isdigit() or t[k].isupper()) and int(t[k], 36) < radix:
                k += 1
            if k == j:
                self.error('missing digits after radix')
            digits = t[j:k]
            j = k
        value = int(digits, radix)
        is_float = False
        frac = None
        if j + 1 < n and t[j] == '.' and t[j + 1].isdigit() and \
                int(t[j + 1], 36) < radix:
            k = j + 1
            while k < n and (t[k].isdigit() or t[k].isupper()) and int(t[k], 36) < radix:
                k += 1
            frac = t[j + 1:k]
            j = k
            is_float = True
        exp = 0
        if j < n and t[j] == 'e' and (j + 1 < n and (t[j + 1].isdigit() or
                                                    (t[j + 1] == '-' and j + 2 < n and t[j + 2].isdigit()))):
            k = j + 1
            if t[k] == '-':
                k += 1
            while k < n and t[k].isdigit():
                k += 1
            exp = int(t[j + 1:k])
            j = k
        self.i = j
        if is_float or exp < 0:
            if radix == 10:
                v = float(('-' if neg else '') + digits + ('.' + frac if frac else '') + 'e%d' % exp)
            else:
                num = int(digits + (frac or ''), radix)
                v = num / float(radix ** len(frac or '')) * (float(radix) ** exp)
                v = -v if neg else v
            return 'float', v
        value = value * radix ** exp
        return 'int', -value if neg else value

    def hash_literal(self):
        t = self.text
        n = len(t)
        j = self.i + 1
        if j < n and t[j] == '(':
            self.i = j + 1
            return 'litarray', '#('
        if j < n and t[j] == '[':
            self.i = j + 1
            return 'bytearray', '#['
        if j < n and t[j] == "'":
            self.i = j
            return 'symbol', self.string_body()
        if j < n and (t[j].isalpha() or t[j] == '_'):
            k = j
            while k < n and (t[k].isalnum() or t[k] in '_:'):
                k += 1
            self.i = k
            return 'symbol', t[j:k]
        if j < n and t[j] in BINARY_CHARS:
            k = j
            while k < n and t[k] in BINARY_CHARS:
                k += 1
            self.i = k
            return 'symbol', t[j:k]
        if j < n and t[j] == '#':
            self.i = j
            return self.hash_literal()
        self.error('bad literal after #')


# ---- parse tree ---------------------------------------------------------------------

class Node:
    line = None


class Literal(Node):
    """value: a literal descriptor (see compiler.literal_key)."""
    def __init__(self, value, line):
        self.value, self.line = value, line


class Var(Node):
    def __init__(self, name, line):
        self.name, self.line = name, line
        self.binding = None


class Assign(Node):
    def __init__(self, var, value, line):
        self.var, self.value, self.line = var, value, line


class Send(Node):
    def __init__(self, receiver, selector, args, line):
        self.receiver, self.selector, self.args, self.line = receiver, selector, args, line
        self.inline = None     # set by the compiler's analysis when the send is open-coded
        self.hidden = []       # hidden temporaries of inlined loops

    @property
    def is_super(self):
        return isinstance(self.receiver, Var) and self.receiver.name == 'super'


class Cascade(Node):
    def __init__(self, receiver, parts, line):
        self.receiver, self.parts, self.line = receiver, parts, line  # parts: [(selector, args, line)]


class Block(Node):
    def __init__(self, params, temps, body, line):
        self.params, self.temps, self.body, self.line = params, temps, body, line
        self.scope = None


class Return(Node):
    def __init__(self, value, line):
        self.value, self.line = value, line


class Brace(Node):
    def __init__(self, items, line):
        self.items, self.line = items, line


class Method(Node):
    def __init__(self, selector, params, temps, pragmas, body, line):
        self.selector, self.params, self.temps, self.pragmas = selector, params, temps, pragmas
        self.body, self.line = body, line
        self.primitive = 0
        self.named_primitive = None   # (module or None, function)
        self.error_temp = None


class Parser:
    def __init__(self, text, line=1):
        self.toks = Scanner(text, line).toks
        self.p = 0
        self.text = text

    @property
    def tok(self):
        return self.toks[self.p]

    def advance(self):
        t = self.toks[self.p]
        self.p += 1
        return t

    def error(self, msg, tok=None):
        raise CompileError(msg, (tok or self.tok).line)

    def is_punct(self, c):
        t = self.tok
        return t.kind == 'punct' and t.value == c

    def is_binary(self, c):
        t = self.tok
        return t.kind == 'binary' and t.value == c

    def expect_punct(self, c, what):
        if not self.is_punct(c):
            self.error('expected %s' % what)
        self.advance()

    def expect_close(self, c, opener):
        """The bracket c that closes opener's. One that is never closed is reported where it
        was opened: the end of the method says nothing about where the bracket went missing."""
        if self.is_punct(c):
            self.advance()
            return
        if self.tok.kind == 'eof':
            self.error('this %s is never closed (no %s before the end of the method)' % (opener.value, c), opener)
        self.error('expected %s to close the %s of line %d' % (c, opener.value, opener.line))

    # ---- methods -----------------------------------------------------------------
    def parse_method(self):
        t = self.tok
        line = t.line
        if t.kind == 'ident':
            selector, params = t.value, []
            self.advance()
        elif t.kind == 'binary':
            self.advance()
            if self.tok.kind != 'ident':
                self.error('expected argument name')
            selector, params = t.value, [self.advance().value]
        elif t.kind == 'keyword':
            sel, params = [], []
            while self.tok.kind == 'keyword':
                sel.append(self.advance().value)
                if self.tok.kind != 'ident':
                    self.error('expected argument name')
                params.append(self.advance().value)
            selector = ''.join(sel)
        else:
            self.error('expected a message pattern')
        pragmas = []
        temps = []
        while True:
            if self.is_binary('<'):
                pragmas.append(self.parse_pragma())
            elif self.is_binary('|') or self.is_binary('||'):
                if temps:
                    self.error('temporaries declared twice')
                temps = self.parse_temps()
                if not temps:
                    temps = []
            else:
                break
        body = self.parse_statements(top=True)
        if self.tok.kind != 'eof':
            self.error('unexpected %s' % (self.tok.value,))
        m = Method(selector, params, temps, pragmas, body, line)
        for p in pragmas:
            self.apply_pragma(m, p)
        return m

    def parse_pragma(self):
        t = self.advance()  # '<'
        parts = []
        if self.tok.kind == 'ident':
            parts.append((self.advance().value, None))
        else:
            while self.tok.kind == 'keyword':
                kw = self.advance().value
                v = self.tok
                if v.kind in ('int', 'string', 'symbol', 'ident'):
                    self.advance()
                    parts.append((kw, v))
                else:
                    self.error('bad pragma argument')
        if not self.is_binary('>'):
            self.error('expected > to end the pragma')
        self.advance()
        return (parts, t.line)

    def apply_pragma(self, m, pragma):
        parts, line = pragma
        keys = [k for k, _ in parts]
        if not keys or keys[0] != 'primitive:':
            return  # other pragmas are kept for documentation only
        if m.primitive or m.named_primitive:
            raise CompileError('more than one primitive', line)
        v = parts[0][1]
        rest = dict(parts[1:])
        if v.kind == 'int':
            if not 1 <= v.value <= 1023:
                raise CompileError('primitive number out of range', line)
            m.primitive = v.value
        elif v.kind in ('string', 'symbol'):
            mod = rest.get('module:')
            m.named_primitive = (mod.value if mod is not None else None, v.value)
            m.primitive = 117
        else:
            raise CompileError('bad primitive', line)
        for k in rest:
            if k not in ('module:', 'error:'):
                raise CompileError('unknown primitive keyword %s' % k, line)
        ec = rest.get('error:')
        if ec is not None:
            if ec.kind != 'ident':
                raise CompileError('error: needs a temporary name', line)
            m.error_temp = ec.value

    def parse_temps(self):
        if self.is_binary('||'):
            self.advance()
            return []
        self.advance()
        names = []
        while self.tok.kind == 'ident':
            names.append(self.advance().value)
        if not self.is_binary('|'):
            self.error('expected | after temporaries')
        self.advance()
        return names

    def parse_statements(self, top=False):
        stmts = []
        while True:
            while self.is_punct('.'):
                self.advance()
            t = self.tok
            if t.kind == 'eof' or (t.kind == 'punct' and t.value in (']', ')', '}')):
                return stmts
            if t.kind == 'caret':
                self.advance()
                e = self.parse_expression()
                stmts.append(Return(e, t.line))
                while self.is_punct('.'):
                    self.advance()
                t = self.tok
                if not (t.kind == 'eof' or (t.kind == 'punct' and t.value in (']', ')', '}'))):
                    self.error('statement after a return')
                return stmts
            stmts.append(self.parse_expression())
            if self.is_punct('.'):
                continue
            t = self.tok
            if not (t.kind == 'eof' or (t.kind == 'punct' and t.value in (']', ')', '}'))):
                self.error('expected . or end of statements, found %r' % (t.value,))

    def parse_expression(self):
        t = self.tok
        if t.kind == 'ident' and self.toks[self.p + 1].kind == 'assign':
            self.advance()
            self.advance()
            value = self.parse_expression()
            return Assign(Var(t.value, t.line), value, t.line)
        recv = self.parse_primary()
        e = self.parse_messages(recv)
        if self.is_punct(';'):
            if not isinstance(e, Send):
                self.error('cascade without a message')
            parts = [(e.selector, e.args, e.line)]
            recv = e.receiver
            while self.is_punct(';'):
                self.advance()
                part = self.parse_messages(_CascadeHole(), one=True)
                if not isinstance(part, Send):
                    self.error('expected a message in the cascade')
                parts.append((part.selector, part.args, part.line))
            return Cascade(recv, parts, t.line)
        return e

    def parse_messages(self, recv, one=False):
        e = recv
        while self.tok.kind == 'ident':
            t = self.advance()
            e = Send(e, t.value, [], t.line)
        while self.tok.kind == 'binary':
            t = self.advance()
            arg = self.parse_unary_chain(self.parse_primary())
            e = Send(e, t.value, [arg], t.line)
        if self.tok.kind == 'keyword':
            line = self.tok.line
            sel, args = [], []
            while self.tok.kind == 'keyword':
                sel.append(self.advance().value)
                a = self.parse_primary()
                a = self.parse_unary_chain(a)
                while self.tok.kind == 'binary':
                    t = self.advance()
                    a = Send(a, t.value, [self.parse_unary_chain(self.parse_primary())], t.line)
                args.append(a)
            e = Send(e, ''.join(sel), args, line)
        return e

    def parse_unary_chain(self, e):
        while self.tok.kind == 'ident':
            t = self.advance()
            e = Send(e, t.value, [], t.line)
        return e

    def parse_primary(self):
        t = self.tok
        k = t.kind
        if k == 'ident':
            self.advance()
            return Var(t.value, t.line)
        if k in ('int', 'float', 'char', 'string', 'symbol'):
            self.advance()
            return Literal((k, t.value), t.line)
        if k == 'litarray':
            self.advance()
            return Literal(self.parse_literal_array(), t.line)
        if k == 'bytearray':
            self.advance()
            return Literal(self.parse_byte_array(), t.line)
        if k == 'punct':
            if t.value == '(':
                self.advance()
                e = self.parse_expression()
                self.expect_close(')', t)
                return e
            if t.value == '[':
                return self.parse_block()
            if t.value == '{':
                self.advance()
                items = []
                while not self.is_punct('}'):
                    if self.tok.kind == 'eof':
                        self.expect_close('}', t)
                    items.append(self.parse_expression())
                    if self.is_punct('.'):
                        self.advance()
                    elif not self.is_punct('}'):
                        if self.tok.kind == 'eof':
                            self.expect_close('}', t)
                        self.error('expected . or }')
                self.advance()
                return Brace(items, t.line)
        if k == 'binary' and t.value == '-':
            # The lexer reads '-' after an identifier as a selector, but where an expression
            # must start (a method's first statement after a unary pattern: "run -2 abs")
            # a '-' right before a number is that number's sign.
            n = self.toks[self.p + 1] if self.p + 1 < len(self.toks) else None
            if n is not None and n.kind in ('int', 'float') and n.pos == t.end:
                self.advance()
                self.advance()
                return Literal((n.kind, -n.value), t.line)
        if k == 'eof':
            self.error('unexpected end of source')
        self.error('expected an expression, found %r' % (t.value,))

    def parse_block(self):
        t = self.advance()
        params = []
        while self.is_punct(':'):
            self.advance()
            if self.tok.kind != 'ident':
                self.error('expected block argument name')
            params.append(self.advance().value)
        if params:
            if self.is_binary('||'):
                # [:x || t | ...] : the bar closing the arguments followed by temporaries
                self.toks[self.p] = Tok('binary', '|', self.tok.line, self.tok.pos + 1, self.tok.end)
            elif self.is_binary('|'):
                self.advance()
            elif not self.is_punct(']'):
                self.error('expected | after block arguments')
        temps = []
        if self.is_binary('|') or self.is_binary('||'):
            temps = self.parse_temps()
        body = self.parse_statements()
        self.expect_close(']', t)
        return Block(params, temps, body, t.line)

    def parse_literal_array(self):
        items = []
        while True:
            t = self.tok
            if t.kind == 'punct' and t.value == ')':
                self.advance()
                return ('array', tuple(items))
            if t.kind == 'eof':
                self.error('unterminated literal array')
            self.advance()
            if t.kind in ('int', 'float', 'char', 'string', 'symbol'):
                items.append((t.kind, t.value))
            elif t.kind == 'ident':
                if t.value in ('true', 'false', 'nil'):
                    items.append((t.value, None))
                else:
                    # a run of keywords or a bare identifier is a symbol
                    items.append(('symbol', t.value))
            elif t.kind == 'keyword':
                s = t.value
                while self.tok.kind == 'keyword' and self.tok.pos == self.toks[self.p - 1].end:
                    s += self.advance().value
                items.append(('symbol', s))
            elif t.kind == 'binary':
                n = self.tok
                if t.value == '-' and n.kind in ('int', 'float') and n.pos == t.end:
                    self.advance()
                    items.append((n.kind, -n.value))   # a negative number inside #( )
                else:
                    items.append(('symbol', t.value))
            elif t.kind == 'litarray' or (t.kind == 'punct' and t.value == '('):
                items.append(self.parse_literal_array())
            elif t.kind == 'bytearray' or (t.kind == 'punct' and t.value == '['):
                items.append(self.parse_byte_array())
            else:
                self.error('bad literal array element %r' % (t.value,))

    def parse_byte_array(self):
        vals = []
        while True:
            t = self.advance()
            if t.kind == 'punct' and t.value == ']':
                return ('bytes', bytes(vals))
            if t.kind != 'int' or not 0 <= t.value <= 255:
                self.error('byte array elements must be integers 0-255', t)
            vals.append(t.value)


class _CascadeHole(Node):
    """Stands for the cascade's receiver while a cascade part is parsed."""


def parse_method(text, line=1):
    return Parser(text, line).parse_method()


def parse_expression_body(text, line=1):
    """Parses `| temps | statements` (a doit) into (temps, statements)."""
    p = Parser(text, line)
    temps = []
    if p.is_binary('|') or p.is_binary('||'):
        temps = p.parse_temps()
    body = p.parse_statements(top=True)
    if p.tok.kind != 'eof':
        p.error('unexpected %r' % (p.tok.value,))
    return temps, body
