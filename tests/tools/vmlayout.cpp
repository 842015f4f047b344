// Prints the VM's indices of the special objects, the compact classes it relies on and the
// primitive failure codes, for test_layout.py, which compares them with the image builder's.
// Each name below must be one the VM declares, or this program does not compile.
#include <cstdio>
#include "objectformat.h"
#include "interpreter/registers.h"

// Prints one line for each constant: a kind, a name and a number. Three macros expand to one
// printf per entry, so main is little more than a list of them, and the lines come out in source
// order. The values come straight from the VM's headers, with no heap or interpreter set up, and
// the exit status is 0 whatever they are.
#define SPECIAL(n) std::printf("special %s %d\n", #n, static_cast<int>(n));
// The class name is passed apart from the constant because the two differ: Array is printed for
// ClassArrayCompactIndex.
#define COMPACT(c, n) std::printf("compact %s %u\n", c, static_cast<unsigned>(n));
// The # operator prints the argument as it is spelled here, so renaming a constant in the VM also
// changes the name in the output.
#define ERROR(n) std::printf("error %s %d\n", #n, static_cast<int>(n));

// Each macro brings its own semicolon, so entries stand side by side without separators. A new
// constant is printed once it has an entry here.
int main() {
    SPECIAL(NilObject) SPECIAL(FalseObject) SPECIAL(TrueObject) SPECIAL(SchedulerAssociation)
    SPECIAL(ClassBitmap) SPECIAL(ClassSmallInteger) SPECIAL(ClassString) SPECIAL(ClassArray)
    SPECIAL(ClassFloat) SPECIAL(ClassMethodContext) SPECIAL(ClassPoint) SPECIAL(ClassLargePositiveInteger)
    SPECIAL(TheDisplay) SPECIAL(ClassMessage) SPECIAL(TheLowSpaceSemaphore) SPECIAL(ClassSemaphore)
    SPECIAL(ClassCharacter) SPECIAL(SelectorDoesNotUnderstand) SPECIAL(SelectorCannotReturn)
    SPECIAL(ProcessSignalingLowSpace) SPECIAL(SpecialSelectors) SPECIAL(CharacterTable)
    SPECIAL(SelectorMustBeBoolean) SPECIAL(ClassByteArray) SPECIAL(CompactClasses)
    SPECIAL(TheTimerSemaphore) SPECIAL(TheInterruptSemaphore) SPECIAL(SelectorCannotInterpret)
    SPECIAL(ClassBlockClosure) SPECIAL(ExternalObjectsArray) SPECIAL(ClassMutex)
    SPECIAL(TheFinalizationSemaphore) SPECIAL(ClassLargeNegativeInteger) SPECIAL(ClassExternalAddress)
    SPECIAL(ClassExternalStructure) SPECIAL(ClassExternalData) SPECIAL(ClassExternalFunction)
    SPECIAL(ClassExternalLibrary) SPECIAL(SelectorAboutToReturn) SPECIAL(SelectorRunWithIn)
    SPECIAL(PrimErrTableIndex) SPECIAL(ClassAlien) SPECIAL(SelectorInvokeCallback)
    SPECIAL(ClassUnsafeAlien) SPECIAL(ClassWeakFinalizer)
    COMPACT("Array", ClassArrayCompactIndex) COMPACT("LargeNegativeInteger", ClassLargeNegativeIntegerCompactIndex)
    COMPACT("LargePositiveInteger", ClassLargePositiveIntegerCompactIndex) COMPACT("Float", ClassFloatCompactIndex)
    COMPACT("String", ClassStringCompactIndex) COMPACT("MethodContext", ClassMethodContextCompactIndex)
    ERROR(PrimErrGenericFailure) ERROR(PrimErrBadReceiver) ERROR(PrimErrBadArgument) ERROR(PrimErrBadIndex)
    ERROR(PrimErrBadNumArgs) ERROR(PrimErrInappropriate) ERROR(PrimErrUnsupported) ERROR(PrimErrNoMemory)
    ERROR(PrimErrNoCMemory) ERROR(PrimErrNotFound) ERROR(PrimErrBadMethod) ERROR(PrimErrNamedInternal)
    return 0;
}
