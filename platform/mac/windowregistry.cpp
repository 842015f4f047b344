// The host-window registry: a singly linked list of window blocks, newest at the head, and the
// host-window services built on it. Indices are handed out once and never reused.
#include "windowregistry.h"

#include <cstdlib>
#include <string>
#include "utf8.h"
#include "x11/hostwindow.h"

static windowDescriptorBlock *windowListRoot = nullptr;
static Word nextIndex = 1;

windowDescriptorBlock *AddWindowBlock() {
    auto *block = static_cast<windowDescriptorBlock *>(std::calloc(1, sizeof(windowDescriptorBlock)));
    if (!block) return nullptr;
    block->windowIndex = nextIndex++;
    block->next = windowListRoot;
    windowListRoot = block;
    return block;
}

Word RemoveWindowBlock(windowDescriptorBlock *block) {
    windowDescriptorBlock *previous = nullptr;
    for (windowDescriptorBlock *b = windowListRoot; b; previous = b, b = b->next) {
        if (b != block) continue;
        (previous ? previous->next : windowListRoot) = b->next;
        std::free(b);
        return 1;
    }
    return 0;
}

windowDescriptorBlock *windowBlockFromIndex(Word windowIndex) {
    for (windowDescriptorBlock *b = windowListRoot; b; b = b->next)
        if (b->windowIndex == windowIndex) return b;
    return nullptr;
}

windowDescriptorBlock *windowBlockFromHandle(void *handle) {
    for (windowDescriptorBlock *b = windowListRoot; b; b = b->next)
        if (b->handle == handle) return b;
    return nullptr;
}

void *windowHandleFromIndex(Word windowIndex) {
    windowDescriptorBlock *b = windowBlockFromIndex(windowIndex);
    return b ? b->handle : nullptr;
}

Word windowIndexFromHandle(void *handle) {
    windowDescriptorBlock *b = windowBlockFromHandle(handle);
    return b ? b->windowIndex : 0;
}

Word windowIndexFromBlock(windowDescriptorBlock *block) {
    for (windowDescriptorBlock *b = windowListRoot; b; b = b->next)
        if (b == block) return b->windowIndex;
    return 0;
}

Word getCurrentIndexInUse() { return nextIndex - 1; }

void resetWindowRegistry() {
    while (windowListRoot) RemoveWindowBlock(windowListRoot);
    nextIndex = 1;
}

// The registry forgets the window before it closes, so nothing reaches it while it goes.
Word closeWindow(Word windowIndex) {
    windowDescriptorBlock *b = windowBlockFromIndex(windowIndex);
    if (!b || !b->handle) return 0;
    auto *window = static_cast<kjHostWindow *>(b->handle);
    b->context = nullptr;
    RemoveWindowBlock(b);
    window->close();
    return 1;
}

// The main window of the application, or null when it has none at the moment.
static kjHostWindow *mainApplicationWindow() { return kjMainHostWindow(); }

// A title that is not valid UTF-8 is not applied; the answer is 1 all the same.
Word ioSetTitleOfWindow(Word, const char *title, Word size) {
    kjHostWindow *window = mainApplicationWindow();
    if (!window || size < 0) return 1;
    auto *bytes = reinterpret_cast<const unsigned char *>(title);
    if (!isValidUTF8(bytes, size_t(size))) return 1;
    window->setTitle(std::string(title, size_t(size)));
    return 1;
}

Word ioSizeOfWindowSetxy(Word, Word width, Word height) {
    kjHostWindow *window = mainApplicationWindow();
    if (window && width > 0 && height > 0) window->setFrameSize(int(width), int(height));
    return 0;
}

Word ioSizeOfWindow(Word) { return 0; }

Word ioPositionOfWindow(Word windowIndex) { return windowHandleFromIndex(windowIndex) ? 0 : -1; }

Word ioPositionOfWindowSetxy(Word, Word, Word) { return -1; }

Word createWindowWidthheightoriginXyattrlength(Word, Word, Word, Word, const char *, Word) { return -1; }

Word ioPositionOfNativeDisplay() { return 0; }

Word ioCloseAllWindows() { return 1; }
