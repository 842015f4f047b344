// Stand-in for the display's screen size until the window is built: the size of a window that
// is not there yet, as a snapshot records it.
#include "vmtypes.h"

Word ioScreenSize() { return (640 << 16) | 480; }
