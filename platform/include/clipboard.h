// The host clipboard as the VM sees it: a list of typed items (X targets and their bytes), held
// by this process while it owns the clipboard and read from the owner otherwise. With no display
// the list in this process is the whole clipboard, so the clipboard primitives still work.
#pragma once

#include <string>
#include <vector>
#include "vmtypes.h"

// One kind of data on the clipboard: its X target (an atom name such as UTF8_STRING) and bytes.
struct kjClipboardItem {
    std::string target;
    std::string data;
};

// Replaces everything on the clipboard with the items; none leaves it empty.
void kjClipboardReplace(std::vector<kjClipboardItem> items);
// The targets on the clipboard, in the owner's order.
std::vector<std::string> kjClipboardTargets();
// The bytes of one target; false when the clipboard does not hold it.
bool kjClipboardRead(const std::string &target, std::string &data);

