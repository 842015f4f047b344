// The VM registers and the protocol every primitive follows: arguments are read
// from the Smalltalk stack, which grows towards lower addresses; a primitive
// that succeeds pops the receiver and arguments and pushes one result, a
// primitive that fails leaves the stack alone and sets primFailCode.
#pragma once

#include "objectmemory.h"
#include "rememberedset.h"  // the store check of the pointer stores the bytecodes make

struct StackPage;

// ---- VM registers (defined in vm/interpreter/registers.cpp) ----------------
extern UWord instructionPointer;  // address of the last bytecode consumed
extern UWord stackPointer;        // address of the top of the Smalltalk stack
extern UWord framePointer;
extern UWord method;
extern UWord newMethod;
extern UWord messageSelector;
extern UWord lkupClass;
extern Word argumentCount;
extern Word primFailCode;
extern UWord primitiveFunctionPointer;
extern StackPage *stackPage;
extern volatile UWord stackLimit;

// ---- Primitive failure codes -----------------------------------------------
enum PrimitiveFailureCode : Word {
    PrimNoErr = 0,
    PrimErrGenericFailure = 1,
    PrimErrBadReceiver = 2,
    PrimErrBadArgument = 3,
    PrimErrBadIndex = 4,
    PrimErrBadNumArgs = 5,
    PrimErrInappropriate = 6,
    PrimErrUnsupported = 7,
    PrimErrNoMemory = 9,
    PrimErrNoCMemory = 10,
    PrimErrNotFound = 11,
    PrimErrBadMethod = 12,
    PrimErrNamedInternal = 13,
    PrimErrObjectMayMove = 14,
};

// Keeps an earlier code; answers the resulting code.
inline Word primitiveFail() {
    if (primFailCode == 0) primFailCode = PrimErrGenericFailure;
    return primFailCode;
}
// Overrides any earlier code.
inline Word primitiveFailFor(Word code) { return primFailCode = code; }
inline Word success(Word flag) { return flag ? flag : primitiveFail(); }
inline Word failed() { return primFailCode; }
inline Word primitiveFailureCode() { return primFailCode; }

// ---- Stack access ----------------------------------------------------------
inline UWord stackValue(Word offset) { return longAt(stackPointer + (offset << ShiftForWord)); }
inline UWord stackTop() { return longAt(stackPointer); }
inline void stackValueput(Word offset, UWord value) { longAtput(stackPointer + (offset << ShiftForWord), value); }
inline void push(UWord value) {
    stackPointer -= BytesPerWord;
    longAtput(stackPointer, value);
}
inline UWord popStack() {
    UWord top = longAt(stackPointer);
    stackPointer += BytesPerWord;
    return top;
}
inline void pop(Word n) { stackPointer += n << ShiftForWord; }
inline void popthenPush(Word n, UWord value) {
    stackPointer += (n - 1) << ShiftForWord;
    longAtput(stackPointer, value);
}
inline void pushBool(bool b) { push(b ? trueObj : falseObj); }
inline void pushInteger(Word v) { push(integerObjectOf(v)); }

// A SmallInteger argument's value; fails (keeping an earlier code) and answers 0 otherwise.
inline Word stackIntegerValue(Word offset) {
    UWord w = stackValue(offset);
    if (isIntegerObject(w)) return integerValueOf(w);
    primitiveFail();
    return 0;
}
inline UWord stackObjectValue(Word offset) {
    UWord w = stackValue(offset);
    if (isNonIntegerObject(w)) return w;
    primitiveFail();
    return 0;
}
inline Word methodArgumentCount() { return argumentCount; }

// ---- Interpreter state beyond the registers (vm/interpreter/*.cpp) ---------
extern Word traceLinkedSends;        // 1 print sends, 2 trace log, 8 primitive trace log
extern UWord primTraceLog[256];
extern uint8_t primTraceLogIndex;
extern Word flagInterpretedMethods;
extern UWord lastBackwardJumpMethod;
extern Word backwardJumpCount;
extern Long nextProfileTick;
extern UWord profileProcess, profileMethod;

// Routine addresses that frames hold as return addresses. They lie below the
// heap (in the method zone) so that every one of them is told from an
// instruction pointer by comparing with heapBase.
extern UWord ceReturnToInterpreterTrampoline;
extern UWord ceBaseFrameReturnTrampoline;
extern UWord ceCannotResumeTrampoline;

// ---- Entry ----------------------------------------------------------------
Word interpret();
Word callInterpret();
void initStackPagesAndInterpret();
void enterSmalltalkExecutiveImplementation();
void loadInitialContext();
// Resets what must not survive into a newly loaded image: failure code, stack
// limit, method cache, trace indices, backward-jump count.
void resetInterpreterStateForNewImage();

// ---- Lookup and the method cache (vm/interpreter/methodcache.cpp) --------
constexpr int MethodCacheEntries = 1024;
constexpr int MethodCacheWords = 4 * MethodCacheEntries + 1;
constexpr UWord MethodCacheMask = 0xFFC;
extern UWord methodCache[MethodCacheWords];
extern UWord lastMethodCacheProbeWrite;
UWord methodCacheAddress();
UWord lookupMethodInClass(UWord classOop);
void findNewMethodInClass(UWord classOop);
Word lookupMethodNoMNUEtcInClass(UWord classOop);
UWord lookupreceiver(UWord selector, UWord receiver);
void addNewMethodToCache(UWord selector, UWord classOop, UWord methodOop, UWord function);
bool probeMethodCache(UWord selector, UWord classOop);  // sets newMethod and primitiveFunctionPointer on a hit
void flushMethodCache();
UWord primitiveFunctionOfMethod(UWord methodOop);

// ---- Contexts (vm/interpreter/contexts.cpp) -------------------------------
UWord marryFrameSP(UWord fp, UWord sp);
UWord ensureFrameIsMarried(UWord fp, UWord sp);
bool isMarriedOrWidowedContext(UWord context);
bool isStillMarriedContext(UWord context);
void markContextAsDead(UWord context);   // widows: sender and pc become nil
UWord frameOfMarriedContext(UWord context);
UWord findMethodWithPrimitiveFromFPUpToContext(UWord primitive, UWord fp, UWord home);
UWord storeSenderOfFramewithValue(UWord fp, UWord sender);
UWord externalInstVarofContext(Word index, UWord context);
void externalInstVarofContextput(Word index, UWord context, UWord value);
UWord mustMapMachineCodePCcontext(UWord pc, UWord context);
void writeBackHeadFramePointers();       // the current page's headFP/headSP := the registers
// Slots of a context as the image sees them (through the frame while it lives); failure
// codes as the indexed-access primitives give them (4 out of range).
Word contextStackCount(UWord context);
Word contextFetch(UWord context, Word index, UWord *result);
Word contextStore(UWord context, Word index, UWord value);
bool isContextOfCurrentFrame(UWord context);
UWord cloneContext(UWord context);       // a single copy; never collects
bool contextPointsTo(UWord context, UWord value);

// The argument Array of primitiveDoPrimitiveWithArgs, kept alive (as an extra root of the
// collector) across the primitive it calls; 0 otherwise. Defined in vm/primitives/controlprims.cpp.
extern UWord tempOop;

// ---- Interrupts (vm/interpreter/interrupts.cpp) ---------------------------
extern Word statForceInterruptCheck, statCheckForEvents;
extern void (*interruptCheckChain)();
void forceInterruptCheck();
bool checkForEventsMayContextSwitch(bool mayContextSwitch);

// ---- Process scheduler pieces the interpreter needs at start-up ---------------
// (the slots of processes and the scheduler are named in scheduler.h)
UWord activeProcess();

// ---- Running a method from outside the loop (vm/interpreter/activation.cpp) ---
// Both expect newMethod, primitiveFunctionPointer and argumentCount set and the
// receiver and arguments on the stack; a new frame becomes the current one.
void activateNewMethod();
void executeNewMethod();
