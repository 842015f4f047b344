// The gate in front of native code carried in a method's trailer, one for the native-call module
// and the machine-code compiler alike, so that both refuse and allow the same calls.
#include "hostapplication.h"
#include "plugininterface/moduleloader.h"
#include "trailercode.h"

// The host's settings must allow native code, and file access must not be sandboxed. The
// access-security module is asked by name, as the VM asks it everything else; one that cannot be
// asked allows nothing.
bool nativeCodeCallsAllowed() {
    if (!kjTolvanAllowNativeCodeCalls()) return false;
    using HasFileAccess = Word (*)();
    auto hasFileAccess = reinterpret_cast<HasFileAccess>(ioLoadFunctionFrom("secHasFileAccess", "SecurityPlugin"));
    return hasFileAccess && hasFileAccess() != 0;
}
