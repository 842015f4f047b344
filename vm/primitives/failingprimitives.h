// The test setting TOLVAN_FAIL_PRIMITIVES: primitives and modules that fail as if
// the VM lacked them, so that an image's own fallback code runs on the real VM.
// The value is a comma-separated list of primitive numbers, ranges of them
// ("21-37") and module names ("21-37,LargeIntegers"); it is read once.
#pragma once

#include "vmtypes.h"
#include "vmservices.h"  // failingPrimitivesSettingIsValid

// Whether the setting names numbered primitive index (never a quick primitive).
bool primitiveFailsBySetting(UWord index);
// Whether the setting names the module: it then cannot be loaded.
bool moduleFailsBySetting(const char *moduleName);
// failingPrimitivesSettingIsValid, which the host's command line calls too, is in vmservices.h.
