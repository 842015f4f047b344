// Stand-ins for services that the plugin interface calls in parts of the VM not
// built yet: the host's file-name conversion, and the neutral
// entries of export slots. The other stand-ins of the
// plugin interface are in files named for their service beside this one.
#include <cstring>
#include "hostservices.h"
#include "interpreter.h"
#include "pluginservices.h"

// The plain copy of the host's conversion: no aliases to resolve.
Word kjGetFilenameFromString(char *buffer, char *name, Word length, Word) {
    if (length < 0 || length >= 1024) return -1;
    std::memcpy(buffer, name, size_t(length));
    buffer[length] = 0;
    return 0;
}

void primitiveNotYetBuilt() { primitiveFail(); }
Word answerZeroNotYetBuilt() { return 0; }
