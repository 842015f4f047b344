// Stand-in for the display's screen size until the window is built. With no window to measure,
// the size is the one the image was saved with, so that a snapshot keeps it.
#include "imagefile.h"

Word ioScreenSize() { return savedWindowSize ? Word(savedWindowSize) : Word((640 << 16) | 480); }
