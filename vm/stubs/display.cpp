// Stand-ins for the display update services until the display primitives are built.
#include <cstring>
#include "hostservices.h"
#include "indexedaccess.h"
#include "interpreter.h"
#include "pluginservices.h"

void forgetShowSurfaceFunction() {}
Word fullDisplayUpdate() { return 0; }
Word showDisplayBitsLeftTopRightBottom(UWord, Word, Word, Word, Word) { return 0; }
