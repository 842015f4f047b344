// Stand-in for the mapping of machine-code pcs in contexts until contexts and the JIT
// are built: no context can hold a machine-code pc yet, so none is mapped.
#include "objectmemory.h"
#include "snapshot.h"

UWord mustMapMachineCodePCcontext(UWord, UWord) { return nilObj; }
