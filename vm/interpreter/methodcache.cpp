// Method lookup through the class chain and the global method cache of 1024
// entries keyed by (selector, class), with three probes and no search beyond.
// A failed lookup becomes a does-not-understand send with a Message; a class
// without a method dictionary becomes a cannot-interpret send.
#include "methodcache.h"
#include "indexedaccess.h"
#include "primitives/primitivetable.h"
#include "errors.h"
#include "memory/allocation.h"
#include "sendpath.h"
#include "memory/specialclasses.h"
#include "jit/jitcodezone.h"
#include "jit/jitlinking.h"
#include "plugininterface/namedprimitives.h"

UWord methodCache[MethodCacheWords];
UWord lastMethodCacheProbeWrite = 0;

UWord methodCacheAddress() { return addressOf(methodCache); }

void flushMethodCache() {
    for (int i = 0; i < MethodCacheWords; i++) methodCache[i] = 0;
    lastMethodCacheProbeWrite = 0;
}

// Decided once, when a cache entry is made, so that a primitive never runs for a method
// whose arity differs from its own and a cache hit costs nothing more.
UWord primitiveFunctionOfMethod(UWord methodOop) {
    UWord header = headerOf(methodOop);
    return primitiveFunctionForMethodArguments(primitiveIndexOfMethodHeader(header), argumentCountOfMethodHeader(header));
}

bool probeMethodCache(UWord selector, UWord classOop) {
    UWord *entry = methodCacheEntryFor(selector, classOop);
    if (entry == nullptr) return false;
    newMethod = entry[2];
    primitiveFunctionPointer = entry[3];
    return true;
}

static void writeCacheEntry(UWord i, UWord selector, UWord classOop, UWord methodOop, UWord function) {
    methodCache[i + 1] = selector;
    methodCache[i + 2] = classOop;
    methodCache[i + 3] = methodOop;
    methodCache[i + 4] = function;
    lastMethodCacheProbeWrite = i;
}

void addNewMethodToCache(UWord selector, UWord classOop, UWord methodOop, UWord function) {
    UWord hash = selector ^ classOop;
    UWord p1 = hash & MethodCacheMask, p2 = (hash >> 1) & MethodCacheMask, p3 = (hash >> 2) & MethodCacheMask;
    if (methodCache[p1 + 1] == 0) return writeCacheEntry(p1, selector, classOop, methodOop, function);
    if (methodCache[p2 + 1] == 0) return writeCacheEntry(p2, selector, classOop, methodOop, function);
    if (methodCache[p3 + 1] == 0) return writeCacheEntry(p3, selector, classOop, methodOop, function);
    writeCacheEntry(p1, selector, classOop, methodOop, function);
    methodCache[p2 + 1] = 0;
    methodCache[p3 + 1] = 0;
}

static Word selectorHash(UWord selector) {
    return isIntegerObject(selector) ? integerValueOf(selector) : static_cast<Word>(hashBitsOf(selector));
}

// Answers the method for the selector in one dictionary, or 0 when absent. A
// full table is searched once around and never loops. A dictionary that is not
// a pointer object of at least three slots counts as empty.
static UWord lookupInMethodDictionary(UWord dictionary, UWord selector) {
    if (isIntegerObject(dictionary) || !isPointersNonImm(dictionary)) return 0;
    UWord slots = numSlotsOf(dictionary);
    if (slots < 3) return 0;
    UWord n = slots - 2;
    UWord mask = n - 1;
    bool powerOfTwo = (n & mask) == 0;
    UWord i = (powerOfTwo ? (static_cast<UWord>(selectorHash(selector)) & mask)
                          : static_cast<UWord>(selectorHash(selector)) % n) + 2;
    bool wrapped = false;
    UWord methods = fetchPointerofObject(1, dictionary);
    while (true) {
        UWord key = fetchPointerofObject(i, dictionary);
        if (key == nilObj) return 0;
        if (key == selector) {
            if (isIntegerObject(methods) || !isPointersNonImm(methods) || i - 2 >= numSlotsOf(methods)) return 0;
            return fetchPointerofObject(i - 2, methods);
        }
        if (++i == slots) {
            if (wrapped) return 0;
            wrapped = true;
            i = 2;
        }
    }
}

static UWord superclassOf(UWord classOop) { return fetchPointerofObject(SuperclassIndex, classOop); }

// Replaces the arguments on the stack by a Message(selector, arguments, lookup class).
static void createActualMessageTo(UWord lookupClass) {
    UWord argumentArray = eeInstantiateClassindexableSize(specialClassOrError(ClassArray), argumentCount);
    UWord message = eeInstantiateClassindexableSize(specialClassOrError(ClassMessage), 0);
    for (Word i = argumentCount - 1; i >= 0; i--) storePointerUncheckedofObjectwithValue(i, argumentArray, popStack());
    Word slots = numSlotsOf(message);
    for (Word i = 0; i < slots; i++) storePointerUncheckedofObjectwithValue(i, message, nilObj);
    if (slots < 3) error("class Message has too few fields");
    storePointerUncheckedofObjectwithValue(0, message, messageSelector);
    storePointerUncheckedofObjectwithValue(1, message, argumentArray);
    storePointerUncheckedofObjectwithValue(2, message, lookupClass);
    push(message);
    argumentCount = 1;
}

// No class chain of a sound image is this long; a longer walk is a cycle among superclasses,
// which is then treated as the end of the chain (not found) instead of spinning forever.
constexpr UWord MaxSuperclassChain = 65536;

UWord lookupMethodInClass(UWord classOop) {
    // The class of a compact instance came from the compact classes, and the selector of a
    // special send from the special selectors, either of which a program may have replaced by
    // an object of another shape: checked here, where a lookup misses the cache.
    checkedCompactClassTable();
    checkedSpecialSelectors();
    UWord start = classOop;
    while (true) {
        UWord current = start;
        for (UWord depth = 0; current != nilObj && depth < MaxSuperclassChain; depth++) {
            if (isIntegerObject(current) || !isPointersNonImm(current) || numSlotsOf(current) < 3)
                error("lookup met a class that is not a class");
            UWord dictionary = fetchPointerofObject(MessageDictionaryIndex, current);
            if (dictionary == nilObj) {
                createActualMessageTo(start);
                messageSelector = splObj(SelectorCannotInterpret);
                start = superclassOf(current);
                goto again;
            }
            if (UWord found = lookupInMethodDictionary(dictionary, messageSelector)) {
                newMethod = found;
                return current;
            }
            current = superclassOf(current);
        }
        if (messageSelector == splObj(SelectorDoesNotUnderstand)) error("Recursive not understood error encountered");
        createActualMessageTo(start);
        messageSelector = splObj(SelectorDoesNotUnderstand);
    again:;
    }
}

static bool isCompiledMethodObject(UWord oop) { return isNonIntegerObject(oop) && isCompiledMethod(oop); }

void findNewMethodInClass(UWord classOop) {
    if (probeMethodCache(messageSelector, classOop)) return;
    lookupMethodInClass(classOop);
    if (!isCompiledMethodObject(newMethod)) {
        primitiveFunctionPointer = addressOf(&primitiveInvokeObjectAsMethod);
        return;
    }
    primitiveFunctionPointer = primitiveFunctionOfMethod(newMethod);
    addNewMethodToCache(messageSelector, classOop, newMethod, primitiveFunctionPointer);
}

Word lookupMethodNoMNUEtcInClass(UWord classOop) {
    UWord current = classOop;
    if (current == nilObj) {
        lkupClass = classOop;
        return SelectorDoesNotUnderstand;
    }
    for (UWord depth = 0; current != nilObj && depth < MaxSuperclassChain; depth++) {
        // As the interpreter's lookup stops: a special class replaced at run time (the
        // class of SmallIntegers, say) may be anything.
        if (isIntegerObject(current) || !isPointersNonImm(current) || numSlotsOf(current) < 3)
            error("lookup met a class that is not a class");
        UWord dictionary = fetchPointerofObject(MessageDictionaryIndex, current);
        if (dictionary == nilObj) {
            lkupClass = superclassOf(current);
            return SelectorCannotInterpret;
        }
        if (UWord found = lookupInMethodDictionary(dictionary, messageSelector)) {
            newMethod = found;
            if (!isCompiledMethodObject(found)) {
                primitiveFunctionPointer = addressOf(&primitiveInvokeObjectAsMethod);
                return 0;
            }
            primitiveFunctionPointer = primitiveFunctionOfMethod(found);
            addNewMethodToCache(messageSelector, classOop, found, primitiveFunctionPointer);
            return 0;
        }
        current = superclassOf(current);
    }
    lkupClass = classOop;
    return SelectorDoesNotUnderstand;
}

UWord lookupreceiver(UWord selector, UWord receiver) {
    UWord classOop = fetchClassOf(receiver);
    if (probeMethodCache(selector, classOop)) return newMethod;
    messageSelector = selector;
    Word code = lookupMethodNoMNUEtcInClass(classOop);
    return code == 0 ? newMethod : static_cast<UWord>(code);
}

// ---- Flush primitives --------------------------------------------------------

void primitiveFlushCache() {
    flushMethodCache();
    unlinkAllSends();
    flushAtCache();
}

void primitiveFlushCacheBySelector() {
    UWord selector = stackTop();
    for (int i = 0; i < MethodCacheWords - 1; i += 4)
        if (methodCache[i + 1] == selector) methodCache[i + 1] = 0;
    // The at-cache describes receivers of at: and at:put: only; emptying its sixteen
    // entries on every selector flush costs less than telling those selectors apart.
    flushAtCache();
    // Without a machine-code zone there is nothing to unlink (and maybe no image to name the selector).
    if (jovCodeBase() != 0) unlinkSendsOfisMNUSelector(selector, selector == splObj(SelectorDoesNotUnderstand));
}

void primitiveFlushCacheByMethod() {
    UWord methodOop = stackTop();
    for (int i = 0; i < MethodCacheWords - 1; i += 4)
        if (methodCache[i + 3] == methodOop) methodCache[i + 1] = 0;
    flushAtCache();
    if (isNonIntegerObject(methodOop) && isCompiledMethod(methodOop)) {
        UWord h = headerOf(methodOop);
        if (primitiveIndexOfMethodHeader(h) == NamedPrimitiveCallIndex && !(h & 0x20000000) && literalCountOfHeader(h) > 0) {
            // Unbinds the external-call literal and points machine code back at the binder.
            flushExternalPrimitiveOf(methodOop);
        }
    }
    unlinkSendsTo(methodOop);
}
