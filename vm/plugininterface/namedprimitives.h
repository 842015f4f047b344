// Named primitives: a method whose primitive is 117 names its function by
// module and function name in literal 0, an external-call literal of four
// slots {module name, function name, 0, binding state}. The first call binds
// the name to a slot of externalPrimitiveTable and writes the slot's 1-based
// index into the literal; later calls go straight to the function.
#pragma once

#include "vmtypes.h"

constexpr Word ExternalPrimitiveTableSize = 4096;
constexpr Word ExternalCallModuleIndex = 0;
constexpr Word ExternalCallFunctionIndex = 1;
constexpr Word ExternalCallSpareIndex = 2;
constexpr Word ExternalCallBindingIndex = 3;
constexpr UWord NamedPrimitiveCallIndex = 117;

extern UWord externalPrimitiveTable[ExternalPrimitiveTableSize];
extern Word externalPrimitiveTableFirstFreeIndex;

void primitiveExternalCall();
void primitiveDoNamedPrimitiveWithArgs();
void primitiveCalloutToFFI();
void primitiveFlushExternalPrimitives();
void primitiveUnloadModule();
void primLoadModule();
void primitiveDisableModuleLoading();
void moduleUnloaded(const char *moduleName);

UWord functionPointerForCompiledMethodprimitiveIndex(UWord methodOop, UWord primitiveIndex);
void flushExternalPrimitiveOf(UWord methodOop);
void flushExternalPrimitives();

// Called when an image has been read: bindings are not saved with an image,
// so every external-call literal it holds is returned to unbound and the
// table starts empty; a new session identifier is chosen.
void resetExternalPrimitivesForNewImage();
