# The window layer draws and takes input through Xlib, with shared-memory images from Xext and
# image cursors from Xcursor. Named for the linker, which takes the 32-bit libraries of the i386
# packages for a -m32 link.
target_link_libraries(tolvancore PUBLIC X11 Xext Xcursor)
