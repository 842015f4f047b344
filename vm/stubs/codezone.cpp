// Stand-in for the machine-code zone's set-up until the JIT's code zone is built.
#include "vmtypes.h"

void initializeCodeZoneFromupTo(UWord, UWord) {}
