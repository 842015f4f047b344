"""The bytecode set: its table, special selectors, encoders shared by the compiler, the stack
depth of compiled code, and the disassembler."""

# One row per opcode or range of opcodes: (first, last, name, bytes, stack effect, kind), the
# same rows as TOLVAN_BYTECODES in vm/include/bytecodetable.h (a test compares them). The stack
# effect is the net change of the operand stack when the bytecode completes normally; None marks
# the bytecodes whose effect depends on their extension bytes (see stack_effect).
BYTECODES = [
    (0, 15, 'pushReceiverVariable', 1, 1, 'Push'),
    (16, 31, 'pushTemporaryVariable', 1, 1, 'Push'),
    (32, 63, 'pushLiteralConstant', 1, 1, 'Push'),
    (64, 95, 'pushLiteralVariable', 1, 1, 'Push'),
    (96, 103, 'storeAndPopReceiverVariable', 1, -1, 'StoreAndPop'),
    (104, 111, 'storeAndPopTemporaryVariable', 1, -1, 'StoreAndPop'),
    (112, 112, 'pushReceiver', 1, 1, 'Push'),
    (113, 113, 'pushConstantTrue', 1, 1, 'Push'),
    (114, 114, 'pushConstantFalse', 1, 1, 'Push'),
    (115, 115, 'pushConstantNil', 1, 1, 'Push'),
    (116, 119, 'pushConstantInteger', 1, 1, 'Push'),
    (120, 120, 'returnReceiver', 1, 0, 'MethodReturn'),
    (121, 121, 'returnTrue', 1, 0, 'MethodReturn'),
    (122, 122, 'returnFalse', 1, 0, 'MethodReturn'),
    (123, 123, 'returnNil', 1, 0, 'MethodReturn'),
    (124, 124, 'returnTopFromMethod', 1, -1, 'MethodReturn'),
    (125, 125, 'returnTopFromBlock', 1, -1, 'BlockReturn'),
    (126, 127, 'unknownBytecode', 1, 0, 'Invalid'),
    (128, 128, 'extendedPush', 2, 1, 'Push'),
    (129, 129, 'extendedStore', 2, 0, 'Store'),
    (130, 130, 'extendedStoreAndPop', 2, -1, 'StoreAndPop'),
    (131, 131, 'singleExtendedSend', 2, None, 'Send'),
    (132, 132, 'doubleExtendedDoAnything', 3, None, 'DoubleExtended'),
    (133, 133, 'singleExtendedSuper', 2, None, 'SuperSend'),
    (134, 134, 'secondExtendedSend', 2, None, 'Send'),
    (135, 135, 'popStackBytecode', 1, -1, 'Pop'),
    (136, 136, 'duplicateTop', 1, 1, 'Dup'),
    (137, 137, 'pushActiveContext', 1, 1, 'Push'),
    (138, 138, 'pushNewArray', 2, None, 'NewArray'),
    (139, 139, 'unknownBytecode139', 1, 0, 'Invalid'),
    (140, 140, 'pushRemoteTemp', 3, 1, 'Push'),
    (141, 141, 'storeRemoteTemp', 3, 0, 'Store'),
    (142, 142, 'storeAndPopRemoteTemp', 3, -1, 'StoreAndPop'),
    (143, 143, 'pushClosureCopy', 4, None, 'Closure'),
    (144, 151, 'shortUnconditionalJump', 1, 0, 'Jump'),
    (152, 159, 'shortConditionalJumpFalse', 1, -1, 'JumpIfFalse'),
    (160, 163, 'longUnconditionalBackwardJump', 2, 0, 'Jump'),
    (164, 167, 'longUnconditionalForwardJump', 2, 0, 'Jump'),
    (168, 171, 'longJumpIfTrue', 2, -1, 'JumpIfTrue'),
    (172, 175, 'longJumpIfFalse', 2, -1, 'JumpIfFalse'),
    (176, 176, 'bytecodePrimAdd', 1, -1, 'SpecialSend'),
    (177, 177, 'bytecodePrimSubtract', 1, -1, 'SpecialSend'),
    (178, 178, 'bytecodePrimLessThan', 1, -1, 'SpecialSend'),
    (179, 179, 'bytecodePrimGreaterThan', 1, -1, 'SpecialSend'),
    (180, 180, 'bytecodePrimLessOrEqual', 1, -1, 'SpecialSend'),
    (181, 181, 'bytecodePrimGreaterOrEqual', 1, -1, 'SpecialSend'),
    (182, 182, 'bytecodePrimEqual', 1, -1, 'SpecialSend'),
    (183, 183, 'bytecodePrimNotEqual', 1, -1, 'SpecialSend'),
    (184, 184, 'bytecodePrimMultiply', 1, -1, 'SpecialSend'),
    (185, 185, 'bytecodePrimDivide', 1, -1, 'SpecialSend'),
    (186, 186, 'bytecodePrimMod', 1, -1, 'SpecialSend'),
    (187, 187, 'bytecodePrimMakePoint', 1, -1, 'SpecialSend'),
    (188, 188, 'bytecodePrimBitShift', 1, -1, 'SpecialSend'),
    (189, 189, 'bytecodePrimDiv', 1, -1, 'SpecialSend'),
    (190, 190, 'bytecodePrimBitAnd', 1, -1, 'SpecialSend'),
    (191, 191, 'bytecodePrimBitOr', 1, -1, 'SpecialSend'),
    (192, 192, 'bytecodePrimAt', 1, -1, 'SpecialSend'),
    (193, 193, 'bytecodePrimAtPut', 1, -2, 'SpecialSend'),
    (194, 194, 'bytecodePrimSize', 1, 0, 'SpecialSend'),
    (195, 195, 'bytecodePrimNext', 1, 0, 'SpecialSend'),
    (196, 196, 'bytecodePrimNextPut', 1, -1, 'SpecialSend'),
    (197, 197, 'bytecodePrimAtEnd', 1, 0, 'SpecialSend'),
    (198, 198, 'bytecodePrimEquivalent', 1, -1, 'SpecialSend'),
    (199, 199, 'bytecodePrimClass', 1, 0, 'SpecialSend'),
    (200, 200, 'bytecodePrimBlockCopy', 1, -1, 'SpecialSend'),
    (201, 201, 'bytecodePrimValue', 1, 0, 'SpecialSend'),
    (202, 202, 'bytecodePrimValueWithArg', 1, -1, 'SpecialSend'),
    (203, 203, 'bytecodePrimDo', 1, -1, 'SpecialSend'),
    (204, 204, 'bytecodePrimNew', 1, 0, 'SpecialSend'),
    (205, 205, 'bytecodePrimNewWithArg', 1, -1, 'SpecialSend'),
    (206, 206, 'bytecodePrimPointX', 1, 0, 'SpecialSend'),
    (207, 207, 'bytecodePrimPointY', 1, 0, 'SpecialSend'),
    (208, 223, 'sendLiteralSelector0Args', 1, 0, 'Send'),
    (224, 239, 'sendLiteralSelector1Arg', 1, -1, 'Send'),
    (240, 255, 'sendLiteralSelector2Args', 1, -2, 'Send'),
]


class Op:
    """Op.name is the first byte value of the row called name."""


class OpLast:
    """OpLast.name is the last byte value of the row called name."""


ROW_OF = [None] * 256
for _row in BYTECODES:
    setattr(Op, _row[2], _row[0])
    setattr(OpLast, _row[2], _row[1])
    for _b in range(_row[0], _row[1] + 1):
        ROW_OF[_b] = _row
del _row, _b

# The variable kinds of the extended push and stores (top two bits of their extension byte).
EXT_RCVR, EXT_TEMP, EXT_LITERAL, EXT_LITVAR = range(4)
# The operations of doubleExtendedDoAnything (top three bits of its first extension byte).
(DX_SEND, DX_SUPER, DX_PUSH_RCVR, DX_PUSH_LITERAL, DX_PUSH_LITVAR, DX_STORE_RCVR, DX_POP_RCVR,
 DX_STORE_LITVAR) = range(8)


def stack_effect(code, i):
    """Net stack change of the bytecode at code[i]."""
    first, last, name, n, effect, kind = ROW_OF[code[i]]
    if effect is not None:
        return effect
    x = code[i + 1]
    b = code[i]
    if b in (Op.singleExtendedSend, Op.singleExtendedSuper):
        return -(x >> 5)
    if b == Op.secondExtendedSend:
        return -(x >> 6)
    if b == Op.doubleExtendedDoAnything:
        op = x >> 5
        if op in (DX_SEND, DX_SUPER):
            return -(x & 31)
        if op in (DX_PUSH_RCVR, DX_PUSH_LITERAL, DX_PUSH_LITVAR):
            return 1
        return -1 if op == DX_POP_RCVR else 0
    if b == Op.pushNewArray:
        return 1 - (x & 127) if x & 128 else 1
    if b == Op.pushClosureCopy:
        return 1 - (x >> 4)
    raise AssertionError(name)


def span(code, i):
    """The span of the bytecode at code[i], as bytecodeSpan in vm/include/bytecodetable.h answers
    it (a test compares the two): how far a jump moves, counted from the byte after it; the size of
    the block body after a closure creation; 0 for any other bytecode."""
    b = code[i]
    if b == Op.pushClosureCopy:
        return (code[i + 2] << 8) | code[i + 3]
    if b < Op.shortUnconditionalJump or b > OpLast.longJumpIfFalse:
        return 0
    if b <= OpLast.shortUnconditionalJump:
        return b - Op.shortUnconditionalJump + 1
    if b <= OpLast.shortConditionalJumpFalse:
        return b - Op.shortConditionalJumpFalse + 1
    if b <= OpLast.longUnconditionalForwardJump:
        return (b - Op.longUnconditionalForwardJump) * 256 + code[i + 1]
    zero = Op.longJumpIfTrue if b <= OpLast.longJumpIfTrue else Op.longJumpIfFalse
    return (b - zero) * 256 + code[i + 1]


def jump_target(code, i):
    """Where the jump at code[i] lands (an index into code)."""
    return i + ROW_OF[code[i]][3] + span(code, i)


def max_stack_depth(code, start=0, end=None):
    """The deepest the operand stack gets while code[start:end] runs, following every jump; a
    closure's body is skipped (it runs in a frame of its own). Merging paths must agree."""
    end = len(code) if end is None else end
    depth_at = {start: 0}
    work = [start]
    deepest = 0
    while work:
        i = work.pop()
        depth = depth_at[i]
        while i < end:
            first, last, name, n, effect, kind = ROW_OF[code[i]]
            depth += stack_effect(code, i)
            deepest = max(deepest, depth)
            if kind in ('MethodReturn', 'BlockReturn'):
                break
            nxt = i + n
            if kind == 'Closure':
                nxt += span(code, i)
            if kind.startswith('Jump'):
                target = jump_target(code, i)
                if target in depth_at:
                    if depth_at[target] != depth:
                        raise AssertionError('stack depths %d and %d meet at %d' %
                                             (depth_at[target], depth, target))
                else:
                    depth_at[target] = depth
                    work.append(target)
                if kind == 'Jump':
                    break
            if nxt in depth_at:
                if depth_at[nxt] != depth:
                    raise AssertionError('stack depths %d and %d meet at %d' % (depth_at[nxt], depth, nxt))
                break
            depth_at[nxt] = depth
            i = nxt
    return deepest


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
        return bytes([Op.shortUnconditionalJump - 1 + dist])
    if not -1024 <= dist <= 1023:
        raise ValueError('jump too far')
    return bytes([Op.longUnconditionalForwardJump + (dist >> 8), dist & 0xFF])


def jump_false_bytes(dist):
    if 1 <= dist <= 8:
        return bytes([Op.shortConditionalJumpFalse - 1 + dist])
    if not 0 <= dist <= 1023:
        raise ValueError('jump too far')
    return bytes([Op.longJumpIfFalse + (dist >> 8), dist & 0xFF])


def jump_true_bytes(dist):
    if not 0 <= dist <= 1023:
        raise ValueError('jump too far')
    return bytes([Op.longJumpIfTrue + (dist >> 8), dist & 0xFF])


def long_jump_bytes(dist):
    if not -1024 <= dist <= 1023:
        raise ValueError('jump too far')
    return bytes([Op.longUnconditionalForwardJump + (dist >> 8), dist & 0xFF])


# ---- disassembly ----------------------------------------------------------------------

def instruction_length(b):
    """Bytes of the instruction whose first byte is b."""
    return ROW_OF[b][3]


def describe(code, i, literal=lambda k: 'lit%d' % k, base=0):
    """Text of the instruction at i and its length; jump targets are shown as i + base."""
    b = code[i]
    n = instruction_length(b)
    x = code[i + 1] if n > 1 and i + 1 < len(code) else 0
    y = code[i + 2] if n > 2 and i + 2 < len(code) else 0
    name = ROW_OF[b][2]
    k = b - ROW_OF[b][0]
    ranged = {'pushReceiverVariable': lambda: 'pushRcvr: %d' % k,
              'pushTemporaryVariable': lambda: 'pushTemp: %d' % k,
              'pushLiteralConstant': lambda: 'pushConstant: %s' % literal(k),
              'pushLiteralVariable': lambda: 'pushLitVar: %s' % literal(k),
              'storeAndPopReceiverVariable': lambda: 'popIntoRcvr: %d' % k,
              'storeAndPopTemporaryVariable': lambda: 'popIntoTemp: %d' % k,
              'pushConstantInteger': lambda: 'pushConstant: %d' % (k - 1),
              'sendLiteralSelector0Args': lambda: 'send: %s (0 args)' % literal(k),
              'sendLiteralSelector1Arg': lambda: 'send: %s (1 arg)' % literal(k),
              'sendLiteralSelector2Args': lambda: 'send: %s (2 args)' % literal(k)}
    if name in ranged:
        return ranged[name](), n
    simple = {'pushReceiver': 'pushRcvr: self', 'pushConstantTrue': 'pushConstant: true',
              'pushConstantFalse': 'pushConstant: false', 'pushConstantNil': 'pushConstant: nil',
              'returnReceiver': 'returnSelf', 'returnTrue': 'returnTrue', 'returnFalse': 'returnFalse',
              'returnNil': 'returnNil', 'returnTopFromMethod': 'returnTop',
              'returnTopFromBlock': 'blockReturnTop', 'popStackBytecode': 'pop',
              'duplicateTop': 'dup', 'pushActiveContext': 'pushThisContext'}
    if name in simple:
        return simple[name], n
    if ROW_OF[b][5] == 'Invalid':
        return 'unknown bytecode %d' % b, n
    kinds = ['Rcvr', 'Temp', 'Constant', 'LitVar']
    if b == Op.extendedPush:
        kind, j = x >> 6, x & 63
        return 'push%s: %s' % (kinds[kind], literal(j) if kind >= EXT_LITERAL else j), n
    if b in (Op.extendedStore, Op.extendedStoreAndPop):
        kind, j = x >> 6, x & 63
        word = 'storeInto' if b == Op.extendedStore else 'popInto'
        if kind == EXT_LITERAL:
            return 'illegal store', n
        return '%s%s: %s' % (word, kinds[kind], literal(j) if kind == EXT_LITVAR else j), n
    if b == Op.singleExtendedSend:
        return 'send: %s (%d args)' % (literal(x & 31), x >> 5), n
    if b == Op.doubleExtendedDoAnything:
        op, a = x >> 5, x & 31
        if op == DX_SEND:
            return 'send: %s (%d args)' % (literal(y), a), n
        if op == DX_SUPER:
            return 'superSend: %s (%d args)' % (literal(y), a), n
        return {DX_PUSH_RCVR: 'pushRcvr: %d' % y, DX_PUSH_LITERAL: 'pushConstant: %s' % literal(y),
                DX_PUSH_LITVAR: 'pushLitVar: %s' % literal(y), DX_STORE_RCVR: 'storeIntoRcvr: %d' % y,
                DX_POP_RCVR: 'popIntoRcvr: %d' % y,
                DX_STORE_LITVAR: 'storeIntoLitVar: %s' % literal(y)}[op], n
    if b == Op.singleExtendedSuper:
        return 'superSend: %s (%d args)' % (literal(x & 31), x >> 5), n
    if b == Op.secondExtendedSend:
        return 'send: %s (%d args)' % (literal(x & 63), x >> 6), n
    if b == Op.pushNewArray:
        if x & 128:
            return 'popIntoArray: %d' % (x & 127), n
        return 'pushNewArray: %d' % (x & 127), n
    if b == Op.pushRemoteTemp:
        return 'pushTemp: %d inVectorAt: %d' % (x, y), n
    if b == Op.storeRemoteTemp:
        return 'storeIntoTemp: %d inVectorAt: %d' % (x, y), n
    if b == Op.storeAndPopRemoteTemp:
        return 'popIntoTemp: %d inVectorAt: %d' % (x, y), n
    if b == Op.pushClosureCopy:
        size = span(code[i:i + 4] + bytes(4), 0)
        return 'closure: %d copied, %d args, size %d' % (x >> 4, x & 15, size), n
    kind = ROW_OF[b][5]
    if kind.startswith('Jump'):
        word = {'Jump': 'jump', 'JumpIfTrue': 'jumpTrue', 'JumpIfFalse': 'jumpFalse'}[kind]
        target = jump_target(code + bytes(2), i)
        return '%s: %d' % (word, base + target), n
    return 'send: #%s' % SPECIAL_SELECTORS[b - Op.bytecodePrimAdd][0], n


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
