// Stand-ins for services that the plugin interface calls in parts of the VM not
// built yet: element access for the proxy, the host's file-name conversion, the
// tickees and the neutral entries of export slots. The other stand-ins of the
// plugin interface are in files named for their service beside this one.
#include <cstring>
#include "hostservices.h"
#include "indexedaccess.h"
#include "interpreter.h"
#include "pluginservices.h"

// Element access with a 1-based index through the interpreter's checked access.
Word stObjectat(UWord oop, Word index) {
    UWord result = 0;
    if (Word code = indexedFetch(oop, integerObjectOf(index), false, &result)) {
        (void)code;
        primitiveFail();
        return 0;
    }
    return Word(result);
}
Word stObjectatput(UWord oop, Word index, UWord value) {
    if (indexedStore(oop, integerObjectOf(index), value, false) != 0) primitiveFail();
    return Word(value);
}

// The plain copy of the host's conversion: no aliases to resolve.
Word kjGetFilenameFromString(char *buffer, char *name, Word length, Word) {
    if (length < 0 || length >= 1024) return -1;
    std::memcpy(buffer, name, size_t(length));
    buffer[length] = 0;
    return 0;
}
void addHighPriorityTickee(void (*)(), UWord) { error("ticker unsupported in this VM"); }
void addSynchronousTickee(void (*)(), UWord, UWord) { error("ticker unsupported in this VM"); }

void primitiveNotYetBuilt() { primitiveFail(); }
Word answerZeroNotYetBuilt() { return 0; }
