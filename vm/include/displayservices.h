// The display, cursor, input and window services between the primitive layer and the host
// layer: the host's entries that the display primitives and HostWindowPlugin call, and the
// display state of the primitive layer that the host reads and writes.
#pragma once

#include "vmtypes.h"

struct kjInputEvent;

// Host: display and screen.
Word ioShowDisplay(UWord bits, Word width, Word height, Word depth, Word left, Word right, Word top, Word bottom);
Word ioShowDisplayOnWindow(UWord bits, Word width, Word height, Word depth, Word left, Word right, Word top,
                           Word bottom, Word windowIndex);
Word ioForceDisplayUpdate();
Word ioScreenDepth();
Word ioHasDisplayDepth(Word depth);
Word ioSetFullScreen(Word flag);
// Host: cursors (bits are addresses of 32-bit words).
Word ioSetCursor(UWord bits, Word offsetX, Word offsetY);
Word ioSetCursorWithMask(UWord bits, UWord mask, Word offsetX, Word offsetY);
Word ioSetCursorARGB(UWord bits, Word extentX, Word extentY, Word offsetX, Word offsetY);
// Host: input.
Word ioGetNextEvent(kjInputEvent *buffer);
Word ioSetInputSemaphore(Word index);
Word ioGetButtonState();
Word ioGetKeystroke();
Word ioPeekKeystroke();
Word ioMousePoint();
// Host: the old window entries.
const char *ioGetWindowLabel();
Word ioSetWindowLabelOfSize(const char *label, Word size);
Word ioGetWindowWidth();
Word ioGetWindowHeight();
Word ioSetWindowWidthHeight(Word width, Word height);
Word ioIsWindowObscured();

// Primitive layer: the full-screen flag and the window size that the image header keeps.
Word getFullScreenFlag();
void setFullScreenFlag(Word flag);
UWord getSavedWindowSize();
void setSavedWindowSize(UWord size);
Word fullDisplayUpdate();
