// The object memory's services that the interpreter calls: the allocators that
// never collect and the remembered set's slow path. Declared here until the
// object memory publishes its own headers; the signatures are the same.
#pragma once

#include "vmtypes.h"

UWord eeInstantiateSmallClasssizeInBytes(UWord classOop, UWord sizeInBytes);
UWord eeInstantiateClassindexableSize(UWord classOop, UWord size);
UWord eeInstantiateMethodContextByteSize(UWord sizeInBytes);
