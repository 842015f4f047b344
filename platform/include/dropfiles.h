// The entry points of the drop primitives over the main view's dropped files.
#pragma once

#include "vmtypes.h"

struct InterpreterProxy;

Word dropInit();
Word dropShutdown();
Word kjSecFileAccessCallback(void *callback);
// The path of the dropped file at a 1-based index, owned by the view (copy it at once), or null.
const char *dropRequestFileName(Word index);
// A new file record of that file opened for reading, or 0 (having failed the primitive when the
// file plugin is missing).
Word dropRequestFileHandle(Word index, InterpreterProxy *proxy);
