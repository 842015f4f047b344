// The host-window registry: numbers the host windows the VM shows so that the image, the event
// records and the display entries name a window by a small index. Only the main window (index 1)
// is ever registered here; the host-window services act on it. Main thread only, no lock.
#pragma once

#include "vmtypes.h"

struct windowDescriptorBlock {
    windowDescriptorBlock *next;
    void *handle;  // the native window (a kjHostWindow), not owned
    Word windowIndex;
    void *context;
    float updateArea[4];  // x, y, width, height
    Word width;
    Word height;
};

windowDescriptorBlock *AddWindowBlock();
Word RemoveWindowBlock(windowDescriptorBlock *block);
windowDescriptorBlock *windowBlockFromIndex(Word windowIndex);
windowDescriptorBlock *windowBlockFromHandle(void *handle);
void *windowHandleFromIndex(Word windowIndex);
Word windowIndexFromHandle(void *handle);
Word windowIndexFromBlock(windowDescriptorBlock *block);
Word getCurrentIndexInUse();
// Forgets every block and starts the numbering again at 1 (for tests of the registry).
void resetWindowRegistry();

// The host-window services of HostWindowPlugin.
Word closeWindow(Word windowIndex);
Word ioSetTitleOfWindow(Word windowIndex, const char *title, Word size);
Word ioSizeOfWindowSetxy(Word windowIndex, Word width, Word height);
Word ioSizeOfWindow(Word windowIndex);
Word ioPositionOfWindow(Word windowIndex);
Word ioPositionOfWindowSetxy(Word windowIndex, Word x, Word y);
Word createWindowWidthheightoriginXyattrlength(Word width, Word height, Word x, Word y, const char *attributes,
                                                Word length);
Word ioPositionOfNativeDisplay();
Word ioCloseAllWindows();
