"""The bytecode set: special selectors, encoders shared by the compiler, and the disassembler."""

SPECIAL_SELECTORS = [
    ('+', 1), ('-', 1), ('<', 1), ('>', 1), ('<=', 1), ('>=', 1), ('=', 1), ('~=', 1),
    ('*', 1), ('/', 1), ('\\\\', 1), ('@', 1), ('bitShift:', 1), ('//', 1), ('bitAnd:', 1),
    ('bitOr:', 1), ('at:', 1), ('at:put:', 2), ('size', 0), ('next', 0), ('nextPut:', 1),
    ('atEnd', 0), ('==', 1), ('class', 0), ('blockCopy:', 1), ('value', 0), ('value:', 1),
    ('do:', 1), ('new', 0), ('new:', 1), ('x', 0), ('y', 0),
]
SPECIAL_INDEX = {s: i for i, (s, _) in enumerate(SPECIAL_SELECTORS)}


def selector_of_special(i):
    return SPECIAL_SELECTORS[i][0]


def jump_bytes(dist):
    """Unconditional jump by dist bytes counted from the byte after the jump."""
    if 1 <= dist <= 8:
        return bytes([143 + dist])
    if not -1024 <= dist <= 1023:
        raise ValueError('jump too far')
    return bytes([164 + (dist >> 8), dist & 0xFF])


def jump_false_bytes(dist):
    if 1 <= dist <= 8:
        return bytes([151 + dist])
    if not 0 <= dist <= 1023:
        raise ValueError('jump too far')
    return bytes([172 + (dist >> 8), dist & 0xFF])


def jump_true_bytes(dist):
    if not 0 <= dist <= 1023:
        raise ValueError('jump too far')
    return bytes([168 + (dist >> 8), dist & 0xFF])


def long_jump_bytes(dist):
    if not -1024 <= dist <= 1023:
        raise ValueError('jump too far')
    return bytes([164 + (dist >> 8), dist & 0xFF])


# ---- disassembly ----------------------------------------------------------------------

def instruction_length(b):
    """Bytes of the instruction whose first byte is b."""
    if b in (128, 129, 130, 131, 133, 134, 138) or 160 <= b <= 175:
        return 2
    if b in (132, 140, 141, 142):
        return 3
    if b == 143:
        return 4
    return 1


def describe(code, i, literal=lambda k: 'lit%d' % k, base=0):
    """Text of the instruction at i and its length; jump targets are shown as i + base."""
    b = code[i]
    n = instruction_length(b)
    x = code[i + 1] if n > 1 and i + 1 < len(code) else 0
    y = code[i + 2] if n > 2 and i + 2 < len(code) else 0
    if b < 16:
        return 'pushRcvr: %d' % b, n
    if b < 32:
        return 'pushTemp: %d' % (b - 16), n
    if b < 64:
        return 'pushConstant: %s' % literal(b - 32), n
    if b < 96:
        return 'pushLitVar: %s' % literal(b - 64), n
    if b < 104:
        return 'popIntoRcvr: %d' % (b - 96), n
    if b < 112:
        return 'popIntoTemp: %d' % (b - 104), n
    simple = {112: 'self', 113: 'pushConstant: true', 114: 'pushConstant: false',
              115: 'pushConstant: nil', 116: 'pushConstant: -1', 117: 'pushConstant: 0',
              118: 'pushConstant: 1', 119: 'pushConstant: 2', 120: 'returnSelf',
              121: 'returnTrue', 122: 'returnFalse', 123: 'returnNil', 124: 'returnTop',
              125: 'blockReturnTop', 135: 'pop', 136: 'dup', 137: 'pushThisContext'}
    if b == 112:
        return 'pushRcvr: self', n
    if b in simple:
        return simple[b], n
    if b in (126, 127, 139):
        return 'unknown bytecode %d' % b, n
    kinds = ['Rcvr', 'Temp', 'Constant', 'LitVar']
    if b == 128:
        k, j = x >> 6, x & 63
        return 'push%s: %s' % (kinds[k], literal(j) if k >= 2 else j), n
    if b in (129, 130):
        k, j = x >> 6, x & 63
        word = 'storeInto' if b == 129 else 'popInto'
        if k == 2:
            return 'illegal store', n
        return '%s%s: %s' % (word, kinds[k], literal(j) if k == 3 else j), n
    if b == 131:
        return 'send: %s (%d args)' % (literal(x & 31), x >> 5), n
    if b == 132:
        op, a = x >> 5, x & 31
        if op == 0:
            return 'send: %s (%d args)' % (literal(y), a), n
        if op == 1:
            return 'superSend: %s (%d args)' % (literal(y), a), n
        return ['', '', 'pushRcvr: %d' % y, 'pushConstant: %s' % literal(y),
                'pushLitVar: %s' % literal(y), 'storeIntoRcvr: %d' % y, 'popIntoRcvr: %d' % y,
                'storeIntoLitVar: %s' % literal(y)][op], n
    if b == 133:
        return 'superSend: %s (%d args)' % (literal(x & 31), x >> 5), n
    if b == 134:
        return 'send: %s (%d args)' % (literal(x & 63), x >> 6), n
    if b == 138:
        if x & 128:
            return 'popIntoArray: %d' % (x & 127), n
        return 'pushNewArray: %d' % (x & 127), n
    if b == 140:
        return 'pushTemp: %d inVectorAt: %d' % (x, y), n
    if b == 141:
        return 'storeIntoTemp: %d inVectorAt: %d' % (x, y), n
    if b == 142:
        return 'popIntoTemp: %d inVectorAt: %d' % (x, y), n
    if b == 143:
        size = (y << 8) | (code[i + 3] if i + 3 < len(code) else 0)
        return 'closure: %d copied, %d args, size %d' % (x >> 4, x & 15, size), n
    if b < 152:
        return 'jump: %d' % (base + i + 1 + b - 143), n
    if b < 160:
        return 'jumpFalse: %d' % (base + i + 1 + b - 151), n
    if b < 168:
        return 'jump: %d' % (base + i + 2 + (b - 164) * 256 + x), n
    if b < 172:
        return 'jumpTrue: %d' % (base + i + 2 + (b - 168) * 256 + x), n
    if b < 176:
        return 'jumpFalse: %d' % (base + i + 2 + (b - 172) * 256 + x), n
    if b < 208:
        return 'send: #%s' % SPECIAL_SELECTORS[b - 176][0], n
    if b < 224:
        return 'send: %s (0 args)' % literal(b - 208), n
    if b < 240:
        return 'send: %s (1 arg)' % literal(b - 224), n
    return 'send: %s (2 args)' % literal(b - 240), n


def disassemble(code, literal=lambda k: 'lit%d' % k, first_index=0):
    """Lines 'index <bytes> text', index counted from first_index."""
    out = []
    i = 0
    while i < len(code):
        text, n = describe(code, i, literal, first_index)
        raw = ' '.join('%02X' % c for c in code[i:i + n])
        out.append('%4d <%s> %s' % (i + first_index, raw, text))
        i += n
    return out
