#!/usr/bin/env python3
"""A stand-in VM for the runner's tests: loads the image with the reader and "runs" it by
looking at UndefinedObject>>doIt: a method answering a SmallInteger literal prints it and exits
with it as the status; the symbol #hang sleeps past any time limit. For the differential runner,
which sets TOLVAN_JIT: #modeout prints the setting, #modestatus exits with 3 when it is on,
#modehang hangs when it is on, #path prints the image's path, #setting prints the code zone
the image asks for and TOLVAN_GC_STRESS, and #err prints "oops" on standard error."""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'tools'))
from imagebuilder import reader  # noqa: E402

args = [a for a in sys.argv[1:] if not a.startswith('-')]
img = reader.Image.load(args[-1])
m = img.obj(img.lookup(img.find_class('UndefinedObject'), 'doIt'))
v = img.value(m.slots[0]) if len(m.slots) > 2 else None
jit = os.environ.get('TOLVAN_JIT', '')
if v == 'hang' or (v == 'modehang' and jit == 'on'):
    time.sleep(30)
if v == 'modeout':
    print(jit)
if v == 'modestatus':
    sys.exit(3 if jit == 'on' else 0)
if v == 'err':
    sys.stderr.write('oops\n')
if v == 'setting':
    print(img.code_kib, os.environ.get('TOLVAN_GC_STRESS', '-'))
if v == 'path':
    print(os.path.abspath(args[-1]))
if isinstance(v, int):
    print(v)
    sys.exit(v)
sys.exit(0)
