// Named primitives and external-call binding: primitive 117 binds a method's
// named function on first call and runs it, 218 runs a named function once
// with an explicit receiver and arguments, 120 calls the native-call module,
// 570 and 571 undo bindings and unload modules, and the VM's own exports
// primLoadModule and primitiveDisableModuleLoading.
#include "namedprimitives.h"

#include <cstring>
#include <initializer_list>
#include "exporttables.h"
#include "interpreter/methodcache.h"
#include "interpreterproxy.h"
#include "moduleloader.h"
#include "pluginservices.h"
#include "primitives/primitivetable.h"
#include "memory/rememberedset.h"
#include "interpreter/stackpages.h"

UWord externalPrimitiveTable[ExternalPrimitiveTableSize];
Word externalPrimitiveTableFirstFreeIndex = 0;
// The argument count each bound function's export row declares, -1 for any.
static Word externalPrimitiveArgumentCounts[ExternalPrimitiveTableSize];

// The callout function of primitive 120: all ones until the first lookup,
// then the function or null for good.
static void *calloutFunction = reinterpret_cast<void *>(~uintptr_t(0));

static UWord fn(void (*f)()) { return addressOf(f); }
static void callPrimitive(UWord function) { reinterpret_cast<void (*)()>(function)(); }

static UWord jovMethodOf(UWord methodOop) { return fetchPointerofObject(0, methodOop); }

static bool isExternalCallLiteral(UWord literal) {
    return isNonIntegerObject(literal) && formatOf(literal) == FormatIndexable && sizeBitsOf(literal) == 20;
}

// The external-call literal of a method, or 0 when it has none of the right shape.
static UWord externalCallLiteralOf(UWord methodOop) {
    if (literalCountOf(methodOop) == 0) return 0;
    UWord literal = literalofMethod(0, methodOop);
    return isExternalCallLiteral(literal) ? literal : 0;
}

static void resetLiteral(UWord literal) {
    // SmallIntegers need no store check.
    storePointerUncheckedofObjectwithValue(ExternalCallSpareIndex, literal, integerObjectOf(0));
    storePointerUncheckedofObjectwithValue(ExternalCallBindingIndex, literal, integerObjectOf(0));
}

// A name slot of the literal: nil (the VM itself, as the empty name) for the
// module when allowed, else a byte object. False when the slot holds neither.
static bool nameBytesOf(UWord nameOop, bool nilAllowed, const char **bytes, Word *length) {
    if (nilAllowed && nameOop == nilObj) {
        *bytes = "";
        *length = 0;
        return true;
    }
    if (isIntegerObject(nameOop) || formatOf(nameOop) < FormatBytes) return false;
    *bytes = pointerTo<const char>(firstIndexableField(nameOop));
    *length = Word(byteSizeOf(nameOop));
    return true;
}

// Looks the literal's names up. Only functions their modules export as
// primitives are answered: a module's protocol entries and the VM's functions
// with parameters would read garbage from the primitive's empty argument list.
// *argumentCount is the count the function's row declares, -1 for any.
static void *lookUpNamedFunction(UWord moduleOop, UWord functionOop, bool *malformed, Word *argumentCount) {
    const char *moduleBytes, *functionBytes;
    Word moduleLength, functionLength;
    *argumentCount = -1;
    *malformed = !nameBytesOf(moduleOop, true, &moduleBytes, &moduleLength) ||
                 !nameBytesOf(functionOop, false, &functionBytes, &functionLength);
    if (*malformed) return nullptr;
    char function[ModuleNameBufferSize];
    if (functionLength >= ModuleNameBufferSize) return nullptr;
    std::memcpy(function, functionBytes, size_t(functionLength));
    function[functionLength] = 0;
    if (std::strlen(function) != size_t(functionLength)) return nullptr;
    return ioLoadPrimitiveOfLengthFromModuleOfLength(functionBytes, functionLength, moduleBytes, moduleLength,
                                                     argumentCount);
}

static void primitiveFailBadNamedArgumentCount() { primitiveFailFor(PrimErrBadNumArgs); }

// What a method of methodArguments arguments calls for a function whose row
// declares declaredCount: the function, or, when the counts differ, a stand-in
// that fails before the function could read below the method's arguments. The
// cache and machine code keep what this answers, so the check costs nothing
// on later calls.
static UWord functionForArgumentCount(UWord function, Word declaredCount, UWord methodArguments) {
    return declaredCount >= 0 && UWord(declaredCount) != methodArguments ? fn(primitiveFailBadNamedArgumentCount)
                                                                         : function;
}

// The method-cache entry that the lookup just wrote, when it is newMethod's.
static UWord *lastCacheEntryOfNewMethod() {
    UWord *entry = &methodCache[lastMethodCacheProbeWrite + 1];
    return entry[2] == newMethod ? entry : nullptr;
}

static void installBinding(UWord function) {
    if (methodHasMachineCode(newMethod)) rewritePrimInvocationInto(jovMethodOf(newMethod), function);
    if (UWord *entry = lastCacheEntryOfNewMethod()) entry[3] = function;
}

// A failed lookup is remembered in the literal, and later calls fail at once.
// The cache and machine code keep calling this primitive rather than being
// cleared or pointed at primitiveFail: a cleared cache entry would run the
// fallback code with no failure code at all, and primitiveFail would report
// code 1, so the fallback would not learn that the function was not found.
static void failNotFound() { primitiveFailFor(PrimErrNotFound); }

void primitiveExternalCall() {
    UWord methodOop = newMethod;
    if (literalCountOf(methodOop) == 0) {
        primitiveFailFor(PrimErrBadMethod);
        return;
    }
    UWord literal = literalofMethod(0, methodOop);
    if (!isExternalCallLiteral(literal) || !isIntegerObject(fetchPointerofObject(ExternalCallBindingIndex, literal))) {
        primitiveFailFor(PrimErrBadMethod);
        return;
    }
    Word index = integerValueOf(fetchPointerofObject(ExternalCallBindingIndex, literal));
    if (index < 0) return failNotFound();
    if (index >= 1 && index <= ExternalPrimitiveTableSize) {
        UWord function = externalPrimitiveTable[index - 1];
        if (function == 0) {
            primitiveFailFor(PrimErrNamedInternal);
            return;
        }
        function = functionForArgumentCount(function, externalPrimitiveArgumentCounts[index - 1],
                                            argumentCountOf(methodOop));
        installBinding(function);
        callPrimitive(function);
        return;
    }

    resetLiteral(literal);
    bool malformed;
    Word declaredCount;
    void *found = lookUpNamedFunction(fetchPointerofObject(ExternalCallModuleIndex, literal),
                                      fetchPointerofObject(ExternalCallFunctionIndex, literal), &malformed,
                                      &declaredCount);
    if (malformed) {
        primitiveFailFor(PrimErrBadMethod);
        return;
    }
    // Loading a module may have run its initialisation; read the literal afresh.
    literal = literalofMethod(0, newMethod);
    if (!found) {
        storePointerUncheckedofObjectwithValue(ExternalCallBindingIndex, literal, integerObjectOf(-1));
        return failNotFound();
    }
    UWord function = addressOf(found);
    for (Word i = externalPrimitiveTableFirstFreeIndex; i < ExternalPrimitiveTableSize; i++) {
        if (externalPrimitiveTable[i] != 0) continue;
        externalPrimitiveTable[i] = function;
        externalPrimitiveArgumentCounts[i] = declaredCount;
        externalPrimitiveTableFirstFreeIndex = i + 1;
        storePointerUncheckedofObjectwithValue(ExternalCallBindingIndex, literal, integerObjectOf(i + 1));
        break;
    }
    function = functionForArgumentCount(function, declaredCount, argumentCountOf(newMethod));
    installBinding(function);
    callPrimitive(function);
}

// The stack slots the current frame uses: its arguments, temporaries and
// everything pushed since, this primitive's receiver and arguments included.
static Word slotsUsedByCurrentFrame() {
    return frameStackDepth(framePointer, stackPointer);
}

void primitiveDoNamedPrimitiveWithArgs() {
    UWord argumentArray = stackValue(0);
    if (isIntegerObject(argumentArray) || formatOf(argumentArray) != FormatIndexable) {
        primitiveFailFor(-2);
        return;
    }
    Word callArgumentCount = Word(numSlotsOf(argumentArray));
    Word frameLimit = methodHeaderHasLargeFrame(headerOf(method)) ? 58 : 18;
    if (slotsUsedByCurrentFrame() + callArgumentCount > frameLimit) {
        primitiveFailFor(-2);
        return;
    }
    UWord methodOop = stackValue(2);
    if (isIntegerObject(methodOop) || !isCompiledMethod(methodOop)) {
        primitiveFailFor(-2);
        return;
    }
    UWord literal = literalCountOf(methodOop) > 2 ? literalofMethod(0, methodOop) : 0;
    if (literal == 0 || isIntegerObject(literal) || compactClassIndexOf(literal) != ClassArrayCompactIndex ||
        numSlotsOf(literal) != 4 || primitiveIndexOf(methodOop) != NamedPrimitiveCallIndex) {
        primitiveFailFor(-3);
        return;
    }
    if (Word(argumentCountOf(methodOop)) != callArgumentCount) {
        primitiveFailFor(-2);
        return;
    }
    bool malformed;
    Word declaredCount;
    void *found = lookUpNamedFunction(fetchPointerofObject(ExternalCallModuleIndex, literal),
                                      fetchPointerofObject(ExternalCallFunctionIndex, literal), &malformed,
                                      &declaredCount);
    if (malformed) {
        primitiveFailFor(-3);
        return;
    }
    if (!found) {
        primitiveFailFor(-1);
        return;
    }
    if (declaredCount >= 0 && declaredCount != callArgumentCount) {
        primitiveFailFor(-2);
        return;
    }

    // Keep the four items where a collection inside the call can update them.
    for (int i = 0; i < 4; i++) pushRemappableOop(popStack());
    UWord callReceiver = remapBuffer[remapBufferCount - 2];
    argumentArray = remapBuffer[remapBufferCount - 3];
    push(callReceiver);
    for (Word i = 0; i < callArgumentCount; i++) push(fetchPointerofObject(i, argumentArray));
    UWord stackAfterPushes = stackPointer;
    argumentCount = callArgumentCount;
    lkupClass = nilObj;
    callPrimitive(addressOf(found));

    UWord saved[4];
    for (int i = 0; i < 4; i++) saved[i] = popRemappableOop();  // receiver, method, call receiver, array
    if (!failed()) return;
    stackPointer = stackAfterPushes + (UWord(callArgumentCount + 1) << ShiftForWord);
    for (int i = 0; i < 4; i++) push(saved[i]);
    argumentCount = 3;
    if (primFailCode == PrimErrGenericFailure) primFailCode = -1;
}

void primitiveCalloutToFFI() {
    if (calloutFunction == reinterpret_cast<void *>(~uintptr_t(0)))
        calloutFunction = ioLoadFunctionFrom("primitiveCallout", "TolvanFFIPrims");
    if (!calloutFunction) {
        primitiveFailFor(PrimErrGenericFailure);
        return;
    }
    callPrimitive(addressOf(calloutFunction));
}

UWord functionPointerForCompiledMethodprimitiveIndex(UWord methodOop, UWord primitiveIndex) {
    if (primitiveIndex > MaxPrimitiveIndex) return 0;
    // Machine code calls the same failing stand-in as the interpreter for a method whose
    // argument count the primitive does not take.
    if (!primitiveAcceptsArgumentCount(primitiveIndex, argumentCountOf(methodOop)))
        return primitiveFunctionForMethodArguments(primitiveIndex, argumentCountOf(methodOop));
    UWord function = primitiveTable[primitiveIndex];
    if (function == fn(primitiveAt) || function == fn(primitiveAtPut) || function == fn(primitiveStringAt) ||
        function == fn(primitiveStringAtPut))
        return noAtCacheVariantOf(function);
    if (function == fn(primitiveCalloutToFFI)) {
        if (calloutFunction == reinterpret_cast<void *>(~uintptr_t(0)))
            calloutFunction = ioLoadFunctionFrom("primitiveCallout", "TolvanFFIPrims");
        return addressOf(calloutFunction);
    }
    if (function == fn(primitiveExternalCall)) {
        setPostCompileHook(recordCallOffsetInof);
        UWord literal = externalCallLiteralOf(methodOop);
        if (literal && isIntegerObject(fetchPointerofObject(ExternalCallBindingIndex, literal))) {
            Word index = integerValueOf(fetchPointerofObject(ExternalCallBindingIndex, literal));
            if (index >= 1 && index <= ExternalPrimitiveTableSize && externalPrimitiveTable[index - 1] != 0)
                return functionForArgumentCount(externalPrimitiveTable[index - 1],
                                                externalPrimitiveArgumentCounts[index - 1], argumentCountOf(methodOop));
        }
        return function;
    }
    return function;
}

void flushExternalPrimitiveOf(UWord methodOop) {
    UWord literal = externalCallLiteralOf(methodOop);
    if (!literal) return;
    resetLiteral(literal);
    if (methodHasMachineCode(methodOop)) rewritePrimInvocationInto(jovMethodOf(methodOop), fn(primitiveExternalCall));
}

// Returns every external-call literal in the heap to unbound.
static void resetAllExternalCallLiterals(bool repointMachineCode) {
    for (UWord oop = firstObject(); oop < freeStart; oop = objectAfter(oop)) {
        if (isFreeObject(oop) || !isCompiledMethod(oop) || primitiveIndexOf(oop) != NamedPrimitiveCallIndex) continue;
        UWord literal = externalCallLiteralOf(oop);
        if (!literal) continue;
        resetLiteral(literal);
        if (repointMachineCode && methodHasMachineCode(oop))
            rewritePrimInvocationInto(jovMethodOf(oop), fn(primitiveExternalCall));
    }
}

static void clearExternalPrimitiveTable() {
    for (UWord &slot : externalPrimitiveTable) slot = 0;
    externalPrimitiveTableFirstFreeIndex = 0;
}

void flushExternalPrimitives() {
    resetAllExternalCallLiterals(true);
    flushMethodCache();
    unlinkAllSends();
    flushAtCache();
    clearExternalPrimitiveTable();
}

void primitiveFlushExternalPrimitives() { flushExternalPrimitives(); }

void resetExternalPrimitivesForNewImage() {
    clearExternalPrimitiveTable();
    // A literal saved bound holds an index into a table of an earlier run;
    // left as it is it would call whatever this run binds at that index.
    if (heapBase != 0 && freeStart > heapBase) resetAllExternalCallLiterals(false);
    chooseNewSessionID();
}

void primitiveUnloadModule() {
    UWord name = stackValue(0);
    if (argumentCount != 1 || isIntegerObject(name) || formatOf(name) < FormatBytes ||
        ioUnloadModuleOfLength(pointerTo<const char>(firstIndexableField(name)), Word(byteSizeOf(name))) == 0) {
        primitiveFailFor(PrimErrGenericFailure);
        return;
    }
    flushExternalPrimitives();
    forceInterruptCheck();
    pop(1);
}

void primLoadModule() {
    UWord name = stackValue(0);
    if (isIntegerObject(name) || formatOf(name) < FormatBytes) {
        primitiveFailFor(PrimErrBadArgument);
        return;
    }
    if (!ioLoadExternalFunctionOfLengthFromModuleOfLength("setInterpreter", 14,
                                                          pointerTo<const char>(firstIndexableField(name)),
                                                          Word(byteSizeOf(name)))) {
        primitiveFailFor(PrimErrNotFound);
        return;
    }
    popthenPush(2, integerObjectOf(0));
}

void primitiveDisableModuleLoading() { ioDisableModuleLoading(); }

void moduleUnloaded(const char *moduleName) {
    if (moduleName && std::strcmp(moduleName, "SurfacePlugin") == 0) forgetShowSurfaceFunction();
}
