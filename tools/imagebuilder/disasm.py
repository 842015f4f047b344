"""Disassembly of the methods of an image, read back with the reader."""
from . import bytecodes
from .reader import ImageError, smallint


def literal_text(img, oop, depth=2):
    if oop & 1:
        return str(smallint(oop))
    try:
        name = img.class_name_of(oop)
    except ImageError:
        return '0x%x' % oop
    if name.endswith(' class') or name == 'Metaclass':
        try:
            return img.class_name(oop)       # a class or a metaclass
        except ImageError:
            pass
    if name == 'Array':
        items = img.obj(oop).slots
        if depth == 0 or len(items) > 16:
            return '#(...%d elements)' % len(items)
        return '#(' + ' '.join(literal_text(img, i, depth - 1) for i in items) + ')'
    if name == 'Symbol':
        return '#' + img.string(oop)
    if name == 'String':
        return repr(img.string(oop))
    if name == 'Association':
        k = img.obj(oop).slots[0]
        if k == img.nil:
            return '<binding %s>' % img.class_name(img.obj(oop).slots[1])
        return '<%s>' % literal_text(img, k).lstrip('#')
    if name == 'Character':
        return '$' + img.value(oop)
    v = img.value(oop)
    if isinstance(v, (int, float, str)):
        return str(v)
    if v is None or v is True or v is False:
        return {None: 'nil', True: 'true', False: 'false'}[v]
    return 'a ' + name


def method_header_text(h):
    prim = ((h >> 20) & 0x200) | ((h >> 1) & 0x1FF)
    return ('header 0x%08x: %d args, %d temps, %d literals%s%s' %
            (h, (h >> 25) & 0xF, (h >> 19) & 0x3F, (h >> 10) & 0xFF,
             ', primitive %d' % prim if prim else '', ', large frame' if (h >> 18) & 1 else ''))


def disassemble_method(img, method_oop):
    m = img.obj(method_oop)
    lines = [method_header_text(m.header)]
    for i, lit in enumerate(m.slots):
        lines.append('  literal %d: %s' % (i, literal_text(img, lit)))
    first = 4 * (len(m.slots) + 1) + 1
    lines += bytecodes.disassemble(m.data, lambda k: literal_text(img, m.slots[k])
                                   if k < len(m.slots) else 'lit%d?' % k, first)
    return '\n'.join(lines)


def find_method(img, method_name):
    """method_name: 'Class>>selector' or 'Class class>>selector'. A name that leads to no
    method is an ImageError that says why."""
    if '>>' not in method_name:
        raise ImageError('expected Class>>selector or "Class class>>selector", not %r' % method_name)
    cname, sel = (part.strip() for part in method_name.split('>>', 1))
    meta = cname.endswith(' class')
    base = cname[:-len(' class')].strip() if meta else cname
    globals_ = img.globals()
    if base not in globals_:
        raise ImageError('there is no class %s in this image' % base)
    cls = globals_[base]
    if cls & 1 or not img.is_metaclass(img.class_of(cls)):
        raise ImageError('%s is not a class' % base)
    if meta:
        cls = img.class_of(cls)
    try:
        m = img.methods(cls)
    except ImageError:
        raise ImageError('the method dictionary of %s cannot be read' % cname)
    if sel not in m:
        raise ImageError('%s has no method %s' % (cname, sel))
    return m[sel]
