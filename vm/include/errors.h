// Fatal errors and warnings, which every part of the VM reports through. The host layer
// (platform/) defines them.
#pragma once

// error prints the message, the Smalltalk stack (on the VM thread, once) and the recent
// primitives on standard output, then aborts.
[[noreturn]] void error(const char *message);
void warning(const char *message);
