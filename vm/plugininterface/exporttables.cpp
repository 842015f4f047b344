// The VM's own export table, the empty table kept for operating-system
// functions, and the list of tables that every internal lookup walks.
#include "exporttables.h"
#include "interpreter/callbacks.h"

#include "interpreter/interpreter.h"
#include "namedprimitives.h"
#include "pluginservices.h"
#include "primitives.h"
#include "diag/printers.h"
#include "memory/rememberedset.h"
#include "diag/tracelogs.h"

// Publishes functions by name, so that a caller holding just a module name and a function name can
// reach code linked into the VM. vm_exports and os_exports are ended by an entry with null names,
// and pluginExports strings them together with one table per linked-in module, ended by a null
// slot. A search therefore goes through two nested walks, each stopped by its own end mark. The
// helper fn turns each function into the untyped address an entry holds, so whoever looks a name
// up must cast the address back to the function's true signature before calling it.
template <typename F> static void *fn(F *function) { return reinterpret_cast<void *>(function); }

// The empty module name marks a function as the VM's own, while the end of the table needs both
// names null, so these entries do not stop a walk. The last entry must stay last: anything put
// after it would not be found. Entries are kept in alphabetical order ignoring case, which is why
// callbackLeave comes before callInterpret. Each string is what callers search for, so renaming a
// function in the code does not change its published name unless the string is changed too. The
// functions must not be overloaded, or fn could not deduce which one is meant.
ExportEntry vm_exports[] = {
    {"", "addGCRoot", fn(addGCRoot)},
    {"", "allocateCallbackContext", fn(allocateCallbackContext)},
    {"", "callbackEnter", fn(callbackEnter)},
    {"", "callbackLeave", fn(callbackLeave)},
    {"", "callInterpret", fn(callInterpret)},
    {"", "dumpImage", fn(dumpImage)},
    {"", "enterSmalltalkExecutiveImplementation", fn(enterSmalltalkExecutiveImplementation)},
    {"", "jumpBufSize", fn(jumpBufSize)},
    {"", "moduleUnloaded", fn(moduleUnloaded)},
    {"", "primitiveAddLargeIntegers", fn(primitiveAddLargeIntegers), primitiveTaking(1)},
    {"", "primitiveBitAndLargeIntegers", fn(primitiveBitAndLargeIntegers), primitiveTaking(1)},
    {"", "primitiveBitOrLargeIntegers", fn(primitiveBitOrLargeIntegers), primitiveTaking(1)},
    {"", "primitiveBitShiftLargeIntegers", fn(primitiveBitShiftLargeIntegers), primitiveTaking(1)},
    {"", "primitiveBitXorLargeIntegers", fn(primitiveBitXorLargeIntegers), primitiveTaking(1)},
    {"", "primitiveClockLogAddresses", fn(primitiveClockLogAddresses), ExportedPrimitive},
    {"", "primitiveCompareBytes", fn(primitiveCompareBytes), ExportedPrimitive},
    {"", "primitiveCrashVM", fn(primitiveCrashVM), ExportedPrimitive},
    {"", "primitiveDisableModuleLoading", fn(primitiveDisableModuleLoading), primitiveTaking(0)},
    {"", "primitiveDisablePowerManager", fn(primitiveDisablePowerManager), primitiveTaking(1)},
    {"", "primitiveDivideLargeIntegers", fn(primitiveDivideLargeIntegers), primitiveTaking(1)},
    {"", "primitiveDivLargeIntegers", fn(primitiveDivLargeIntegers), primitiveTaking(1)},
    {"", "primitiveEqualLargeIntegers", fn(primitiveEqualLargeIntegers), primitiveTaking(1)},
    {"", "primitiveEventProcessingControl", fn(primitiveEventProcessingControl), ExportedPrimitive},
    {"", "primitiveForceJIT", fn(primitiveForceJIT), ExportedPrimitive},
    {"", "primitiveForceTenure", fn(primitiveForceTenure), ExportedPrimitive},
    {"", "primitiveGetLogDirectory", fn(primitiveGetLogDirectory), primitiveTaking(0)},
    {"", "primitiveGetWindowLabel", fn(primitiveGetWindowLabel), primitiveTaking(0)},
    {"", "primitiveGetWindowSize", fn(primitiveGetWindowSize), primitiveTaking(0)},
    {"", "primitiveGreaterOrEqualLargeIntegers", fn(primitiveGreaterOrEqualLargeIntegers), primitiveTaking(1)},
    {"", "primitiveGreaterThanLargeIntegers", fn(primitiveGreaterThanLargeIntegers), primitiveTaking(1)},
    {"", "primitiveHeartbeatFrequency", fn(primitiveHeartbeatFrequency), ExportedPrimitive},
    {"", "primitiveHighResClock", fn(primitiveHighResClock), ExportedPrimitive},
    {"", "primitiveImageFormatVersion", fn(primitiveImageFormatVersion), ExportedPrimitive},
    {"", "primitiveInterruptChecksPerMSec", fn(primitiveInterruptChecksPerMSec), ExportedPrimitive},
    {"", "primitiveIsRoot", fn(primitiveIsRoot), ExportedPrimitive},
    {"", "primitiveIsWindowObscured", fn(primitiveIsWindowObscured), primitiveTaking(0)},
    {"", "primitiveIsYoung", fn(primitiveIsYoung), ExportedPrimitive},
    {"", "primitiveLessOrEqualLargeIntegers", fn(primitiveLessOrEqualLargeIntegers), primitiveTaking(1)},
    {"", "primitiveLessThanLargeIntegers", fn(primitiveLessThanLargeIntegers), primitiveTaking(1)},
    {"", "primitiveLongRunningPrimitive", fn(primitiveLongRunningPrimitive), ExportedPrimitive},
    {"", "primitiveLongRunningPrimitiveSemaphore", fn(primitiveLongRunningPrimitiveSemaphore), primitiveTaking(1)},
    {"", "primitiveMillisecondClockMask", fn(primitiveMillisecondClockMask), primitiveTaking(0)},
    {"", "primitiveModLargeIntegers", fn(primitiveModLargeIntegers), primitiveTaking(1)},
    {"", "primitiveMultiplyLargeIntegers", fn(primitiveMultiplyLargeIntegers), primitiveTaking(1)},
    {"", "primitiveNotEqualLargeIntegers", fn(primitiveNotEqualLargeIntegers), primitiveTaking(1)},
    {"", "primitiveOriginalMillisecondClock", fn(primitiveOriginalMillisecondClock), ExportedPrimitive},
    {"", "primitiveProfilePrimitive", fn(primitiveProfilePrimitive), ExportedPrimitive},
    {"", "primitiveProfileSample", fn(primitiveProfileSample), ExportedPrimitive},
    {"", "primitiveProfileSemaphore", fn(primitiveProfileSemaphore), primitiveTaking(1)},
    {"", "primitiveProfileStart", fn(primitiveProfileStart), ExportedPrimitive},
    {"", "primitiveQuoLargeIntegers", fn(primitiveQuoLargeIntegers), primitiveTaking(1)},
    {"", "primitiveRootTable", fn(primitiveRootTable), ExportedPrimitive},
    {"", "primitiveRootTableAt", fn(primitiveRootTableAt), ExportedPrimitive},
    {"", "primitiveScreenDepth", fn(primitiveScreenDepth), primitiveTaking(0)},
    {"", "primitiveSetGCBiasToGrow", fn(primitiveSetGCBiasToGrow), ExportedPrimitive},
    {"", "primitiveSetGCBiasToGrowGCLimit", fn(primitiveSetGCBiasToGrowGCLimit), ExportedPrimitive},
    {"", "primitiveSetGCSemaphore", fn(primitiveSetGCSemaphore), ExportedPrimitive},
    {"", "primitiveSetLogDirectory", fn(primitiveSetLogDirectory), primitiveTaking(1)},
    {"", "primitiveSetWindowLabel", fn(primitiveSetWindowLabel), primitiveTaking(1)},
    {"", "primitiveSetWindowSize", fn(primitiveSetWindowSize), primitiveTaking(2)},
    {"", "primitiveSubtractLargeIntegers", fn(primitiveSubtractLargeIntegers), primitiveTaking(1)},
    {"", "primitiveVoidReceiver", fn(primitiveVoidReceiver), ExportedPrimitive},
    {"", "primitiveVoltage", fn(primitiveVoltage), ExportedPrimitive},
    {"", "primLoadModule", fn(primLoadModule), primitiveTaking(1)},
    {"", "printFramesInPage", fn(printFramesInPage)},
    {"", "reestablishContextPriorToCallback", fn(reestablishContextPriorToCallback)},
    {"", "removeGCRoot", fn(removeGCRoot)},
    {"", "returnAsThroughCallbackContext", fn(returnAsThroughCallbackContext)},
    {"", "sendInvokeCallbackContext", fn(sendInvokeCallbackContext)},
    {"", "sendInvokeCallbackStackRegistersJmpbuf", fn(sendInvokeCallbackStackRegistersJmpbuf)},
    {"", "setInterruptCheckChain", fn(setInterruptCheckChain)},
    {"", "shortPrintFramesInPage", fn(shortPrintFramesInPage)},
    {"", "swapActiveContextrestoreMethod", fn(swapActiveContextrestoreMethod)},
    {nullptr, nullptr, nullptr},
};

// A table with nothing but its end mark still has an address, so it can fill the second slot of
// pluginExports, and a walk enters it and leaves at once. A null in that slot instead would read
// as the end of the whole list and hide the tables of the linked-in modules behind it.
ExportEntry os_exports[] = {
    {nullptr, nullptr, nullptr},
};

// The linked-in modules' tables, each defined by its module, take the slots after the VM's two
// tables in the order of the module list; the last slot is always the end mark.
#define TOLVAN_DECLARE_TABLE(name) extern ExportEntry name##_exports[];
// The module list is expanded twice: here into one extern declaration per module, below into one
// slot per module, so both follow the same names in the same order. The array has 32 slots: 2 for
// the VM's tables, 29 for modules and 1 for the end mark, which no initialiser names and which is
// therefore null. LinkedInModuleCount must grow along with the list: a 30th module with the count
// still 29 would compile, but would take slot 31, the end mark's place.
TOLVAN_LINKED_IN_MODULES(TOLVAN_DECLARE_TABLE)
#undef TOLVAN_DECLARE_TABLE

#define TOLVAN_TABLE_SLOT(name) name##_exports,
ExportEntry *pluginExports[PluginExportsCapacity + 1] = {
    vm_exports, os_exports, TOLVAN_LINKED_IN_MODULES(TOLVAN_TABLE_SLOT)
};
#undef TOLVAN_TABLE_SLOT
