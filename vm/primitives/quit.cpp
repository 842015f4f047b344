// primitiveQuit (113): ends the process with the status the image passes.
#include <cstdio>
#include "interpreter/registers.h"
#include "hostapplication.h"

void primitiveQuit() {
    Word status = 0;
    if (argumentCount >= 1) {
        UWord arg = stackTop();
        if (!isIntegerObject(arg)) {
            primitiveFail();
            return;
        }
        status = integerValueOf(arg);
    }
    std::fflush(stdout);
    ioExitWithErrorCode(status);
}
