"""Image builder for Tolvan Smalltalk: compiler, kernel loader, image writer and reader.

Written in Python with the standard library only and independent of the VM's C++ code, so that the
two meet only through the image file format.
"""
