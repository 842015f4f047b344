// The bytecode interpreter: one function, `interpret`, with the instruction,
// stack and frame pointers in locals, direct-threaded dispatch through a table
// of label addresses (or a switch when built with TOLVAN_SWITCH_DISPATCH), the
// send path with its inline method-cache probe, quick primitives and
// activation, the inline fast paths of the special selectors, and returns.
//
// Register discipline: the three locals are written back to the VM registers
// around every call that may read or change them, in one of three grades named
// by what the callee may do (see "Write-back grades" below). `method` is
// always the global.
#include <cstring>
#include "memory/rememberedset.h"
#include "methodcache.h"
#include "contexts.h"
#include "stackpages.h"
#include "bytecodetable.h"
#include "primitives/primitivetable.h"
#include "indexedaccess.h"
#include "hostservices.h"
#include "memory/allocation.h"
#include "instantiation.h"
#include "returns.h"
#include "diag/tracelogs.h"
#include "operands.h"
#include "sendpath.h"
#include "memory/specialclasses.h"
#include "closures.h"
#include "machinecode.h"
#include "jit/jitcompiler.h"

#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)

// ---- Helpers outside the loop --------------------------------------------------

// A malformed operand (operands.h): the machine stops cleanly instead of
// corrupting the heap.
[[noreturn]] void badOperand(const char *what) {
    static char message[96];
    std::snprintf(message, sizeof message, "bytecode operand out of range: %s", what);
    error(message);
}

Word primitiveErrorTableElementCount(UWord table) {
    if (!isNonIntegerObject(table)) return -1;
    UWord fmt = formatOf(table);
    if (fmt <= 4) {
        if (fmt == 3 && compactClassIndexOf(table) == ClassMethodContextCompactIndex) {
            UWord sp = fetchPointerofObject(StackPointerIndex, table);
            return CtxtTempFrameStart + (isIntegerObject(sp) ? integerValueOf(sp) : 0);
        }
        return numSlotsOf(table);
    }
    if (fmt >= 12) return 1 + literalCountOf(table);
    return -1;
}

UWord primitiveErrorObjectFor(Word code) {
    UWord table = splObj(PrimErrTableIndex);
    if (code >= 1 && primitiveErrorTableElementCount(table) >= code) return fetchPointerofObject(code - 1, table);
    return integerObjectOf(code);
}

// The interrupt check of a long backward jump. A stack that ran this far
// down inside one activation is a method pushing without bound; stop before
// it runs off the page.
static void backwardJumpInterruptCheck() {
    checkForEventsMayContextSwitch(true);
    if (stackPointer < stackPage->lastAddress + 256) error("stack overflow inside one activation");
}

// The selector of a special-selector bytecode: the first of its pair in the special-selectors array.
// Only what would be read as an address is tested here; the array's shape is checked where a
// lookup misses the cache.
static inline UWord specialSelectorOf(UWord bytecode) {
    UWord selectors = splObj(SpecialSelectors);
    if (__builtin_expect(isIntegerObject(selectors), 0)) selectors = checkSpecialSelectorsSlow();
    return fetchPointerofObject((bytecode - FirstSpecialSelectorBytecode) * 2, selectors);
}

static inline bool isFloatOperand(UWord oop) { return isIntegerObject(oop) || isFloatObject(oop); }
static inline double floatOperandValue(UWord oop) {
    if (isIntegerObject(oop)) return static_cast<double>(integerValueOf(oop));
    double d;
    std::memcpy(&d, pointerTo<void>(oop + BytesPerWord), sizeof d);
    return d;
}
static UWord floatObjectOf(double d) {
    UWord oop = eeInstantiateSmallClasssizeInBytes(specialClassOrError(ClassFloat), 12);
    std::memcpy(pointerTo<void>(oop + BytesPerWord), &d, sizeof d);
    return oop;
}
// 0 when class Point has not the two fields written here: the send of @ then runs instead.
static UWord makePoint(UWord x, UWord y) {
    UWord classPoint = fitSpecialClass(ClassPoint);
    if (classPoint == 0) return 0;
    UWord point = eeInstantiateSmallClasssizeInBytes(classPoint, 12);
    storePointerofObjectwithValue(0, point, x);
    storePointerofObjectwithValue(1, point, y);
    return point;
}

// ---- The loop --------------------------------------------------------------------

// Write-back grades: each call out of the loop is wrapped in the grade of what
// the callee may do, so that a reader sees it at the call.
//  SAVE_REGISTERS()  the callee reads the registers (or stops the machine);
//                    allocation is here too, since it never collects.
//  PROTECT(call)     it may also fail or rewrite the current frame's stack:
//                    write back, call, reload.
//  PROTECT_SWITCH(call)  it may switch frames, pages or processes: as PROTECT,
//                    then RESUME_AFTER_SWITCH.
//  RESUME_AFTER_SWITCH(fpBefore)  after a frame switch the host may ask the
//                    interpreter to stop and `method` is the new frame's; a
//                    machine-code frame is resumed in machine code, also one
//                    rebuilt where the old frame was (a base-frame return to a
//                    context can reuse the page it leaves, at the same address);
//                    a frame that cannot be resumed reports cannot-return.
#define SAVE_REGISTERS() (instructionPointer = ip, stackPointer = sp, framePointer = fp)
#define LOAD_REGISTERS() (ip = instructionPointer, sp = stackPointer, fp = framePointer)
#define PROTECT(call) do { SAVE_REGISTERS(); call; LOAD_REGISTERS(); } while (0)
#define RESUME_AFTER_SWITCH(fpBefore)                      \
    do {                                                   \
        if (fp != (fpBefore) && plugInTimeToReturn()) return 0; \
        if (unlikely(frameIsMachineCode(fp))) {            \
            SAVE_REGISTERS();                              \
            returnToExecutivepostContextSwitch(true, true); \
        }                                                  \
        if (fp != (fpBefore)) method = frameMethod(fp);    \
        if (unlikely(ip == ceCannotResumeTrampoline)) goto cannotResume; \
    } while (0)
#define PROTECT_SWITCH(call)                               \
    do {                                                   \
        UWord fpBeforeCall = fp;                           \
        PROTECT(call);                                     \
        RESUME_AFTER_SWITCH(fpBeforeCall);                 \
    } while (0)
#define FETCH() (currentBytecode = byteAt(++ip))
#ifdef TOLVAN_SWITCH_DISPATCH
#define DISPATCH() goto dispatchSwitch
#else
#define DISPATCH() goto *jumpTable[currentBytecode]
#endif
#define NEXT() do { FETCH(); DISPATCH(); } while (0)
// The value is taken before the stack pointer moves: an operand check that reads the
// stack (a temporary's address) then sees the top as it is, not the word above it.
#define PUSH(v)                          \
    do {                                 \
        UWord pushedValue = (v);         \
        sp -= BytesPerWord;              \
        longAtput(sp, pushedValue);      \
    } while (0)
#define TOP() longAt(sp)
#define STACKVALUE(n) longAt(sp + ((n) << ShiftForWord))
#define SETTOP(v) longAtput(sp, (v))
// A bytecode that moves the top up by k words checks first that the stack
// holds them (operandStackHolds, operands.h); otherwise the machine stops at
// operandStackUnderflow, with the registers written back so that the report
// shows this frame. The test reads the frame pointer from the VM register
// framePointer, which the loop keeps equal to fp (at activation and return as
// well as around calls): tested against fp itself, the thirty-odd checks tip
// the register allocation of this function (fp takes a register the dispatch
// needs), which costs more than the checks. For a constant k the test is x86
// assembly, a lea, a compare and a jump that is never taken, which the
// optimiser cannot fold into the code around it.
#define CHECK_STACK_HOLDS(k)                                                        \
    do {                                                                            \
        UWord deepest;                                                              \
        asm volatile goto("lea %c2(%1), %0\n\tcmp %3, %0\n\tja %l4"                   \
                 : "=&r"(deepest)                                                   \
                 : "r"(sp), "i"((k) * BytesPerWord - FoxIFReceiver), "m"(framePointer) \
                 : "cc"                                                             \
                 : operandStackUnderflow);                                          \
    } while (0)
// The same for a count known only at run time (a send's arguments, an Array's elements).
#define CHECK_STACK_HOLDS_COUNT(n)                                                  \
    do {                                                                            \
        if (unlikely(!operandStackHolds(sp, framePointer, (n)))) goto operandStackUnderflow; \
    } while (0)

Word callInterpret() { return interpret(); }

// Common-subexpression elimination and cross-jumping would merge the indirect
// jumps that end every handler into one shared jump, which defeats threaded
// dispatch (one branch-predictor entry per handler); both are off here.
// The loop is built twice, with and without the JIT's compile triggers, so that
// an interpreter without machine code does not test for it on every send and
// backward jump; the mode is read at each entry into the loop.
template <bool JitTriggers>
__attribute__((optimize("no-gcse", "no-crossjumping"))) static Word interpretWith();

Word interpret() { return jovExecutionEnabled ? interpretWith<true>() : interpretWith<false>(); }

template <bool JitTriggers>
__attribute__((optimize("no-gcse", "no-crossjumping"))) static Word interpretWith() {
    if (stackLimit == 0) {
        initStackPagesAndInterpret();
        return 0;
    }
#ifndef TOLVAN_SWITCH_DISPATCH
    // The label table is built once; labels' addresses are fixed for the run.
    static void *jumpTable[256];
    static bool jumpTableFilled = false;
    if (!jumpTableFilled) {
#define TOLVAN_FILL(first, last, name, handler, bytes, effect, kind) \
        for (int b = first; b <= last; b++) jumpTable[b] = &&handler;
        TOLVAN_BYTECODES(TOLVAN_FILL)
#undef TOLVAN_FILL
        jumpTableFilled = true;
    }
#endif
    // Kept in registers by the compiler: the hot state of the loop.
    UWord ip, sp, fp;
    UWord currentBytecode = 0;  // set by every fetch; zeroed once so that no build warns it may be unset
    UWord localResult;
    // The method a send is about to run, also in the global newMethod: the activation reads
    // this copy, so that on a cache hit it does not wait for the store of newMethod to be
    // read back before it can fetch the method's header.
    UWord sendMethod;
    // The primitive function of the send in progress.
    UWord function;
    UWord backwardJumpAddress;
    LOAD_REGISTERS();
    if (unlikely(ip == ceCannotResumeTrampoline)) {
        // Entered on a frame that cannot be resumed: report it with nil as the value.
        PUSH(nilObj);
        goto cannotResume;
    }
    NEXT();

#ifdef TOLVAN_SWITCH_DISPATCH
dispatchSwitch:
    switch (currentBytecode) {
#define TOLVAN_CASE(first, last, name, handler, bytes, effect, kind) \
    case first ... last: goto handler;
        TOLVAN_BYTECODES(TOLVAN_CASE)
#undef TOLVAN_CASE
    }
#endif

    // ---- Pushes and stores --------------------------------------------------------
pushReceiverVariable: {
    UWord k = currentBytecode & 15;
    PUSH(fetchPointerofObject(k, receiverWithField(fp, k)));
    NEXT();
}
pushTemporaryVariable:
    PUSH(longAt(temporaryAddress(fp, currentBytecode & 15, sp)));
    NEXT();
pushLiteralConstant:
    PUSH(literalAt(currentBytecode & 31));
    NEXT();
pushLiteralVariable:
    PUSH(fetchPointerofObject(1, literalVariableAt(currentBytecode & 31)));
    NEXT();
storeAndPopReceiverVariable: {
    CHECK_STACK_HOLDS(1);
    UWord k = currentBytecode & 7;
    storePointerofObjectwithValue(k, receiverWithField(fp, k), TOP());
    sp += BytesPerWord;
    NEXT();
}
storeAndPopTemporaryVariable:
    longAtput(poppingStoreTemporaryAddress(fp, currentBytecode & 7, sp), TOP());
    sp += BytesPerWord;
    NEXT();
pushReceiver:
    PUSH(longAt(fp + FoxIFReceiver));
    NEXT();
pushConstantTrue:
    PUSH(trueObj);
    NEXT();
pushConstantFalse:
    PUSH(falseObj);
    NEXT();
pushConstantNil:
    PUSH(nilObj);
    NEXT();
pushConstantInteger: {
    // A small constant is most often the argument of the arithmetic or
    // comparison bytecode right after it (n - 1, i + 1, n < 2): when the top is
    // a SmallInteger that pair is done here, one dispatch fewer, with exactly
    // the effect of the two bytecodes; anything else takes the normal path.
    UWord value = integerObjectOf(static_cast<Word>(currentBytecode - Op::pushConstantInteger) - 1);
    UWord top = TOP();
    UWord next = byteAt(ip + 1);
    // Plain tests, not a switch: a jump table here would cost the indirect
    // branch that the pairing saves.
    if ((next - Op::bytecodePrimAdd) <= Op::bytecodePrimNotEqual - Op::bytecodePrimAdd && likely(isIntegerObject(top))) {
        Word a = static_cast<Word>(top), b = static_cast<Word>(value), r;
        if (next == Op::bytecodePrimSubtract) {
            if (!__builtin_sub_overflow(a, b - 1, &r)) {
                ip++;
                SETTOP(static_cast<UWord>(r));
                NEXT();
            }
        } else if (next == Op::bytecodePrimAdd) {
            if (!__builtin_add_overflow(a, b - 1, &r)) {
                ip++;
                SETTOP(static_cast<UWord>(r));
                NEXT();
            }
        } else {
            // Which of <, >, <=, >=, =, ~= holds, without a branch per operator: a
            // nibble per operator (< > <= >= = ~=) holds its answers for a < b, a = b, a > b.
            UWord order = static_cast<UWord>((a > b) - (a < b) + 1);  // 0, 1 or 2
            bool answer = (0x526341u >> (((next - Op::bytecodePrimLessThan) << 2) + order)) & 1;
            CHECK_STACK_HOLDS(1);  // a jump fused with the comparison pops the top
            ip++;
            sp += BytesPerWord;
            if (answer) goto booleanTrue;
            goto booleanFalse;
        }
    }
    PUSH(value);
    NEXT();
}

    // ---- Returns ----------------------------------------------------------------------
returnReceiver:
    localResult = longAt(fp + FoxIFReceiver);
    goto commonMethodReturn;
returnTrue:
    localResult = trueObj;
    goto commonMethodReturn;
returnFalse:
    localResult = falseObj;
    goto commonMethodReturn;
returnNil:
    localResult = nilObj;
    goto commonMethodReturn;
returnTopFromMethod:
    localResult = TOP();
    goto commonMethodReturn;
returnTopFromBlock:
    localResult = TOP();
    goto commonCallerReturn;

commonMethodReturn:
    if (unlikely(iframeIsBlockActivation(fp))) goto blockMethodReturn;
commonCallerReturn: {
    UWord callerFP = frameCallerFP(fp);
    if (unlikely(callerFP == 0)) goto baseFrameReturnPath;
    UWord resumption = frameCallerSavedIP(fp);
    sp = frameStackedReceiverAddress(fp, iframeNumArgs(fp));
    fp = callerFP;
    framePointer = fp;  // for the stack-depth checks
    if (likely(resumption >= heapBase)) {
        SETTOP(localResult);
        method = frameMethod(fp);
        ip = resumption;
        NEXT();
    }
    if (resumption == ceReturnToInterpreterTrampoline) {
        SETTOP(localResult);
        method = frameMethod(fp);
        ip = frameSavedIP(fp);
        NEXT();
    }
    if (resumption == ceCannotResumeTrampoline) {
        SETTOP(localResult);
        method = frameMethod(fp);
        ip = resumption;
        goto cannotResume;
    }
    // A caller in machine code continues with the value in its result register.
    SETTOP(resumption);
    PUSH(localResult);
    SAVE_REGISTERS();
    assertValidExecutionPointers();
    enterJovCodeFromInterpreterReturn();
}
baseFrameReturnPath:
    PROTECT_SWITCH(baseFrameReturn(localResult));
    NEXT();

blockMethodReturn: {
    UWord unwindContext = 0;
    UWord fpBefore = fp;
    NonLocalReturnOutcome outcome;
    PROTECT(outcome = nonLocalReturn(localResult, &unwindContext));
    if (outcome == NLRDone) {
        RESUME_AFTER_SWITCH(fpBefore);
        NEXT();
    }
    SAVE_REGISTERS();
    UWord context = ensureFrameIsMarried(fp, sp);
    PUSH(context);
    PUSH(localResult);
    if (outcome == NLRCannotReturn) {
        messageSelector = splObj(SelectorCannotReturn);
        argumentCount = 1;
    } else {
        PUSH(unwindContext);
        messageSelector = splObj(SelectorAboutToReturn);
        argumentCount = 2;
    }
    goto normalSend;
}

// Returning into a frame that cannot be resumed (built for a context with no
// usable pc, or for the context of a base frame whose sender was not
// resumable): the value is on top; report cannot-return to the frame's
// context. This is the interpreted form of the machine-code routine.
cannotResume: {
    UWord value = TOP();
    PUSH(frameContext(fp));
    PUSH(value);
    messageSelector = splObj(SelectorCannotReturn);
    argumentCount = 1;
    ip = ceCannotResumeTrampoline;
    goto normalSend;
}

operandStackUnderflow:
    SAVE_REGISTERS();
    stackUnderflow();

unknownBytecode:
unknownBytecode139:
    SAVE_REGISTERS();
    error("Unknown bytecode");

    // ---- Extended pushes and stores -------------------------------------------------
extendedPush: {
    UWord descriptor = byteAt(++ip);
    UWord k = descriptor & 63;
    switch (descriptor >> 6) {
    case ExtendedReceiverVariable:
        PUSH(fetchPointerofObject(k, receiverWithField(fp, k)));
        break;
    case ExtendedTemporary:
        PUSH(longAt(temporaryAddress(fp, k, sp)));
        break;
    case ExtendedLiteral:
        PUSH(literalAt(k));
        break;
    case ExtendedLiteralVariable:
        PUSH(fetchPointerofObject(1, literalVariableAt(k)));
        break;
    }
    NEXT();
}
extendedStore:
extendedStoreAndPop: {
    bool popAfter = currentBytecode == Op::extendedStoreAndPop;
    UWord descriptor = byteAt(++ip);
    UWord k = descriptor & 63;
    UWord value = TOP();
    switch (descriptor >> 6) {
    case ExtendedReceiverVariable:
        storePointerofObjectwithValue(k, receiverWithField(fp, k), value);
        break;
    case ExtendedTemporary:
        longAtput(temporaryAddress(fp, k, popAfter ? sp + BytesPerWord : sp), value);
        break;
    case ExtendedLiteral:
        SAVE_REGISTERS();
        error("illegal store");
    case ExtendedLiteralVariable:
        storePointerofObjectwithValue(1, literalVariableAt(k), value);
        break;
    }
    if (popAfter) {
        CHECK_STACK_HOLDS(1);
        sp += BytesPerWord;
    }
    NEXT();
}

    // ---- Sends ------------------------------------------------------------------------
singleExtendedSend: {
    UWord descriptor = byteAt(++ip);
    messageSelector = literalAt(descriptor & 31);
    argumentCount = descriptor >> 5;
    CHECK_STACK_HOLDS_COUNT(argumentCount);
    goto normalSend;
}
secondExtendedSend: {
    UWord descriptor = byteAt(++ip);
    messageSelector = literalAt(descriptor & 63);
    argumentCount = descriptor >> 6;
    CHECK_STACK_HOLDS_COUNT(argumentCount);
    goto normalSend;
}
singleExtendedSuper: {
    UWord descriptor = byteAt(++ip);
    messageSelector = literalAt(descriptor & 31);
    argumentCount = descriptor >> 5;
    goto superSend;
}
doubleExtendedDoAnything: {
    UWord descriptor = byteAt(++ip);
    UWord y = byteAt(++ip);
    UWord op = descriptor >> 5, x = descriptor & 31;
    switch (op) {
    case DoubleExtendedSend:
    case DoubleExtendedSuperSend:
        messageSelector = literalAt(y);
        argumentCount = x;
        if (op == DoubleExtendedSuperSend) goto superSend;  // which checks the stack itself
        CHECK_STACK_HOLDS_COUNT(x);
        goto normalSend;
    case DoubleExtendedPushReceiverVariable: {
        UWord rcvr = receiverWithField(fp, y);
        if (y <= StackPointerIndex && isMethodContext(rcvr)) {
            UWord value;
            PROTECT(value = externalInstVarofContext(y, rcvr));
            PUSH(value);
        } else {
            PUSH(fetchPointerofObject(y, rcvr));
        }
        NEXT();
    }
    case DoubleExtendedPushLiteral:
        PUSH(literalAt(y));
        NEXT();
    case DoubleExtendedPushLiteralVariable:
        PUSH(fetchPointerofObject(1, literalVariableAt(y)));
        NEXT();
    case DoubleExtendedStoreReceiverVariable:
    case DoubleExtendedStoreAndPopReceiverVariable: {
        UWord rcvr = receiverWithField(fp, y);
        UWord value = TOP();
        if (op == DoubleExtendedStoreAndPopReceiverVariable) {
            CHECK_STACK_HOLDS(1);
            sp += BytesPerWord;
        }
        if (y <= ReceiverIndex && isMethodContext(rcvr)) {
            PROTECT(externalInstVarofContextput(y, rcvr, value));
        } else {
            storePointerofObjectwithValue(y, rcvr, value);
        }
        NEXT();
    }
    case DoubleExtendedStoreLiteralVariable:
        storePointerofObjectwithValue(1, literalVariableAt(y), TOP());
        NEXT();
    }
    NEXT();
}
sendLiteralSelector0Args: {
    messageSelector = literalAt(currentBytecode & 15);
    argumentCount = 0;
    goto normalSend;
}
sendLiteralSelector1Arg: {
    CHECK_STACK_HOLDS(1);
    messageSelector = literalAt(currentBytecode & 15);
    argumentCount = 1;
    goto normalSend;
}
sendLiteralSelector2Args: {
    CHECK_STACK_HOLDS(2);
    messageSelector = literalAt(currentBytecode & 15);
    argumentCount = 2;
    goto normalSend;
}

superSend: {
    CHECK_STACK_HOLDS_COUNT(argumentCount);
    // The method's class is the value of its last literal; look up from its superclass.
    UWord literalCount = literalCountOfHeader(headerOf(method));
    if (unlikely(literalCount == 0)) badOperand("super send without a method class");
    UWord association = literalofMethod(literalCount - 1, method);
    if (unlikely(!hasPointerField(association, 1))) badOperand("method class");
    UWord methodClass = fetchPointerofObject(1, association);
    if (unlikely(!hasPointerField(methodClass, InstanceSpecificationIndex))) badOperand("method class");
    lkupClass = fetchPointerofObject(SuperclassIndex, methodClass);
    goto commonSend;
}

normalSend: {
    UWord rcvr = longAt(sp + (argumentCount << ShiftForWord));
    lkupClass = isIntegerObject(rcvr) ? splObj(ClassSmallInteger) : fetchClassOfNonImm(rcvr);
}
commonSend: {
    UWord selector = messageSelector, classOop = lkupClass;
    UWord *entry;
    TOLVAN_PROBE_METHOD_CACHE(selector, classOop, entry, cacheHit);
    PROTECT(lookupMethodInClass(classOop));
    sendMethod = newMethod;
    if (isIntegerObject(newMethod) || !isCompiledMethod(newMethod)) {
        // Never cached, so the activation below only ever sees CompiledMethods
        // from the cache; a non-method whose primitive fails is caught there.
        primitiveFunctionPointer = addressOf(&primitiveInvokeObjectAsMethod);
    } else {
        primitiveFunctionPointer = primitiveFunctionOfMethod(newMethod);
        addNewMethodToCache(messageSelector, lkupClass, newMethod, primitiveFunctionPointer);
    }
    goto executeMethod;
cacheHit:
    newMethod = sendMethod = entry[2];
    primitiveFunctionPointer = entry[3];
    // Compile on a hit: a method is compiled by its second send, not its first.
    if (JitTriggers) goto compileOnCacheHit;
}
executeMethod: {
    // Read before the trace call (which only logs), so that it comes from the register the
    // cache entry was loaded into, not back from memory.
    function = primitiveFunctionPointer;
    // Send tracing costs one test of a global per send while it is off.
    if (unlikely(traceLinkedSends & 3)) traceSendOfSelectorlookupClass(messageSelector, lkupClass);
    if (likely(function == 0)) goto activate;
    if (function <= LastQuickPrimitive) {
        // Quick primitive: no frame, no write-back. A quick method reached
        // with arguments (a selector of the wrong arity) pops them too.
        UWord receiverAddress = sp + (argumentCount << ShiftForWord);
        UWord value;
        if (unlikely(!quickPrimitiveValue(function, longAt(receiverAddress), &value))) goto activate;
        sp = receiverAddress;
        SETTOP(value);
        if (unlikely(ip == ceCannotResumeTrampoline)) goto cannotResume;
        NEXT();
    }
    if (function == addressOf(&primitiveNewWithArg) || function == addressOf(&primitiveNew)) {
        // new and new: of the class the last instantiation checked, when no collection is
        // due: allocated right here, with no call and no write-back of the registers.
        UWord n = argumentCount;
        UWord sizeOop = n == 1 ? TOP() : integerObjectOf(0);
        if (n == UWord(function == addressOf(&primitiveNewWithArg)) && isIntegerObject(sizeOop) && Word(sizeOop) >= 0) {
            UWord oop = instantiateMemoisedClassindexableSize(STACKVALUE(n), UWord(integerValueOf(sizeOop)));
            if (likely(oop != 0)) {
                recordPrimitiveCall();
                sp += n << ShiftForWord;
                SETTOP(oop);
                if (unlikely(ip == ceCannotResumeTrampoline)) goto cannotResume;
                NEXT();
            }
        }
    }
}
    // A real primitive: `function`, for messageSelector and argumentCount. sendMethod is 0
    // when no lookup chose it (the closure-value bytecode): a failure then sends the
    // special selector.
callPrimitive: {
    UWord fpBefore = fp;
    PROTECT(callPrimitiveFromInterpreter(function, argumentCount));
    if (primFailCode != 0) {
        if (sendMethod == 0) {
            primFailCode = 0;
            goto specialSelectorSend;
        }
        if (unlikely(isIntegerObject(newMethod) || !isCompiledMethod(newMethod))) {
            SAVE_REGISTERS();
            error("a method dictionary holds an object that cannot be run");
        }
        sendMethod = newMethod;  // a failing primitive may have left another method there
        goto activate;
    }
    // A block or a process switch changes the frame.
    RESUME_AFTER_SWITCH(fpBefore);
    NEXT();
}

activate:
    if (unlikely(!isIntegerObject(fetchPointerofObject(0, sendMethod)))) goto activateMachineCode;
activateInterpreted:
    ip = buildInterpretedFrame(sendMethod, headerOf(sendMethod), argumentCount, ip, sp, fp);
    framePointer = fp;  // for the stack-depth checks
    method = sendMethod;
    // The check may switch to a process whose context cannot be resumed.
    if (unlikely(sp < stackLimit)) PROTECT_SWITCH(methodActivationStackCheck());
    NEXT();

    // The method has machine code: this frame's pc goes into its saved-ip slot and the
    // machine code returns through the trampoline. Control comes back here only when
    // the activation's event check resumed an interpreted frame.
activateMachineCode: {
    UWord jovMethod = fetchPointerofObject(0, sendMethod);
    if (unlikely(!machineCodeTakesArguments(jovMethod, argumentCount))) goto activateInterpreted;
    ip = savePCForTrampolineReturn(fp, ip);
    newMethod = sendMethod;
    UWord fpBefore = fp;
    PROTECT(activateJovgedNewMethod(true));
    RESUME_AFTER_SWITCH(fpBefore);
    NEXT();
}

    // ---- Stack ----------------------------------------------------------------------
popStackBytecode:
    CHECK_STACK_HOLDS(1);
    sp += BytesPerWord;
    NEXT();
duplicateTop: {
    UWord top = TOP();
    PUSH(top);
    NEXT();
}
pushActiveContext: {
    SAVE_REGISTERS();
    UWord context = ensureFrameIsMarried(fp, sp);
    PUSH(context);
    NEXT();
}
pushNewArray: {
    UWord descriptor = byteAt(++ip);
    UWord size = descriptor & 127;
    UWord array = eeInstantiateClassindexableSize(specialClassOrError(ClassArray), size);
    if (descriptor & 128) {
        if (size > 0) CHECK_STACK_HOLDS_COUNT(size - 1);
        for (UWord i = 0; i < size; i++)
            storePointerUncheckedofObjectwithValue(i, array, longAt(sp + ((size - 1 - i) << ShiftForWord)));
        sp += size << ShiftForWord;
    } else {
        for (UWord i = 0; i < size; i++) storePointerUncheckedofObjectwithValue(i, array, nilObj);
    }
    PUSH(array);
    NEXT();
}
pushRemoteTemp:
storeRemoteTemp:
storeAndPopRemoteTemp: {
    UWord field = byteAt(++ip);
    UWord t = byteAt(++ip);
    UWord vector = longAt(temporaryAddress(fp, t, sp));
    if (unlikely(!hasPointerField(vector, field))) badOperand("remote temp vector field");
    if (currentBytecode == Op::pushRemoteTemp) {
        PUSH(fetchPointerofObject(field, vector));
    } else {
        storePointerofObjectwithValue(field, vector, TOP());
        if (currentBytecode == Op::storeAndPopRemoteTemp) {
            CHECK_STACK_HOLDS(1);
            sp += BytesPerWord;
        }
    }
    NEXT();
}
pushClosureCopy: {
    UWord descriptor = byteAt(++ip);
    UWord copied = descriptor >> 4, blockArgs = descriptor & 15;
    UWord blockSize = closureBodySize(byteAt(ip + 1), byteAt(ip + 2));
    ip += 2;
    if (copied > 0) CHECK_STACK_HOLDS_COUNT(copied - 1);
    SAVE_REGISTERS();
    UWord closure = closureOfFramespnumArgsnumCopiedstartpc(fp, sp, blockArgs, copied, static_cast<Word>(ip - method - 2));
    sp += copied << ShiftForWord;
    PUSH(closure);
    if (unlikely(traceLinkedSends & 2)) traceClosureCreation(closure);
    ip += blockSize;
    NEXT();
}

    // ---- Jumps ----------------------------------------------------------------------
shortUnconditionalJump:
    ip += shortJumpSpan(currentBytecode, Op::shortUnconditionalJump);
    NEXT();
shortConditionalJumpFalse: {
    CHECK_STACK_HOLDS(1);
    UWord top = TOP();
    if (top == falseObj) {
        sp += BytesPerWord;
        ip += shortJumpSpan(currentBytecode, Op::shortConditionalJumpFalse);
        NEXT();
    }
    if (top == trueObj) {
        sp += BytesPerWord;
        NEXT();
    }
    goto mustBeBoolean;
}
longUnconditionalJump: {
    Word offset = longJumpSpan(currentBytecode, Op::longUnconditionalForwardJump, byteAt(ip + 1));
    if (offset >= 0) {
        ip += 1 + offset;
        NEXT();
    }
    backwardJumpAddress = ip;
    ip += 1 + offset;
    if (unlikely(sp < stackLimit)) {
        // After the check the host may ask the interpreter to stop, switched or not.
        UWord fpBefore = fp;
        SAVE_REGISTERS();
        backwardJumpInterruptCheck();
        if (plugInTimeToReturn()) return 0;
        LOAD_REGISTERS();
        RESUME_AFTER_SWITCH(fpBefore);
        // A jump of another process's method is not this loop's.
        if (fp != fpBefore) NEXT();
    }
    if (JitTriggers) goto countBackwardJump;
    NEXT();
}
longJumpIfTrue: {
    CHECK_STACK_HOLDS(1);
    UWord top = TOP();
    UWord offset = longJumpSpan(currentBytecode, Op::longJumpIfTrue, byteAt(ip + 1));
    if (top == trueObj) {
        sp += BytesPerWord;
        ip += 1 + offset;
        NEXT();
    }
    if (top == falseObj) {
        sp += BytesPerWord;
        ip += 1;
        NEXT();
    }
    ip += 1;
    goto mustBeBoolean;
}
longJumpIfFalse: {
    CHECK_STACK_HOLDS(1);
    UWord top = TOP();
    UWord offset = longJumpSpan(currentBytecode, Op::longJumpIfFalse, byteAt(ip + 1));
    if (top == falseObj) {
        sp += BytesPerWord;
        ip += 1 + offset;
        NEXT();
    }
    if (top == trueObj) {
        sp += BytesPerWord;
        ip += 1;
        NEXT();
    }
    ip += 1;
    goto mustBeBoolean;
}
mustBeBoolean:
    // The tested object stays on the stack as the receiver; the answer takes its
    // place and execution continues after the jump.
    messageSelector = splObj(SelectorMustBeBoolean);
    argumentCount = 0;
    goto normalSend;

    // ---- Special selectors with inline fast paths -----------------------------------
bytecodePrimAdd: {
    CHECK_STACK_HOLDS(1);
    UWord rcvr = STACKVALUE(1), arg = TOP();
    if (likely(areIntegers(rcvr, arg))) {
        Word sum;
        if (likely(!__builtin_add_overflow(static_cast<Word>(rcvr), static_cast<Word>(arg) - 1, &sum))) {
            sp += BytesPerWord;
            SETTOP(static_cast<UWord>(sum));
            NEXT();
        }
        goto specialSelectorSend;
    }
    if (isFloatOperand(rcvr) && isFloatOperand(arg)) {
        localResult = floatObjectOf(floatOperandValue(rcvr) + floatOperandValue(arg));
        goto binaryResult;
    }
    goto specialSelectorSend;
}
bytecodePrimSubtract: {
    CHECK_STACK_HOLDS(1);
    UWord rcvr = STACKVALUE(1), arg = TOP();
    if (likely(areIntegers(rcvr, arg))) {
        Word difference;
        if (likely(!__builtin_sub_overflow(static_cast<Word>(rcvr), static_cast<Word>(arg) - 1, &difference))) {
            sp += BytesPerWord;
            SETTOP(static_cast<UWord>(difference));
            NEXT();
        }
        goto specialSelectorSend;
    }
    if (isFloatOperand(rcvr) && isFloatOperand(arg)) {
        localResult = floatObjectOf(floatOperandValue(rcvr) - floatOperandValue(arg));
        goto binaryResult;
    }
    goto specialSelectorSend;
}

    // Comparisons: tagged SmallIntegers compare like their values. Floats
    // compare as doubles, where every comparison with a NaN is false except ~=.
#define TOLVAN_COMPARISON(label, op, nanAnswer)                                      \
label: {                                                                             \
    CHECK_STACK_HOLDS(2); /* a fused jump pops the answer too */                     \
    UWord rcvr = STACKVALUE(1), arg = TOP();                                         \
    bool answer;                                                                     \
    if (likely(areIntegers(rcvr, arg))) {                                            \
        answer = static_cast<Word>(rcvr) op static_cast<Word>(arg);                  \
    } else if (isFloatOperand(rcvr) && isFloatOperand(arg)) {                        \
        double a = floatOperandValue(rcvr), b = floatOperandValue(arg);              \
        answer = (a != a || b != b) ? nanAnswer : (a op b);                          \
    } else {                                                                         \
        goto specialSelectorSend;                                                    \
    }                                                                                \
    sp += 2 * BytesPerWord;                                                          \
    if (answer) goto booleanTrue;                                                    \
    goto booleanFalse;                                                               \
}
    TOLVAN_COMPARISON(bytecodePrimLessThan, <, false)
    TOLVAN_COMPARISON(bytecodePrimGreaterThan, >, false)
    TOLVAN_COMPARISON(bytecodePrimLessOrEqual, <=, false)
    TOLVAN_COMPARISON(bytecodePrimGreaterOrEqual, >=, false)
    TOLVAN_COMPARISON(bytecodePrimEqual, ==, false)
    TOLVAN_COMPARISON(bytecodePrimNotEqual, !=, true)
#undef TOLVAN_COMPARISON

bytecodePrimEquivalent: {
    CHECK_STACK_HOLDS(2);
    bool answer = STACKVALUE(1) == TOP();
    sp += 2 * BytesPerWord;
    if (answer) goto booleanTrue;
    goto booleanFalse;
}

    // A Boolean result fused with a following conditional jump: the effect is
    // that of pushing it and running the jump. The fused jumps are all forward.
booleanTrue: {
    UWord next = byteAt(ip + 1);
    if (next >= Op::shortConditionalJumpFalse && next <= OpLast::shortConditionalJumpFalse) {
        ip += 1;
        NEXT();
    }
    if (next == Op::longJumpIfFalse) {
        ip += 2;
        NEXT();
    }
    if (next >= Op::longJumpIfTrue && next <= OpLast::longJumpIfTrue) {
        ip += 2 + longJumpSpan(next, Op::longJumpIfTrue, byteAt(ip + 2));
        NEXT();
    }
    PUSH(trueObj);
    NEXT();
}
booleanFalse: {
    UWord next = byteAt(ip + 1);
    if (next >= Op::shortConditionalJumpFalse && next <= OpLast::shortConditionalJumpFalse) {
        ip += 1 + shortJumpSpan(next, Op::shortConditionalJumpFalse);
        NEXT();
    }
    if (next == Op::longJumpIfFalse) {
        ip += 2 + longJumpSpan(next, Op::longJumpIfFalse, byteAt(ip + 2));
        NEXT();
    }
    PUSH(falseObj);
    NEXT();
}

bytecodePrimMultiply: {
    CHECK_STACK_HOLDS(1);
    UWord rcvr = STACKVALUE(1), arg = TOP();
    if (likely(areIntegers(rcvr, arg))) {
        Long product = static_cast<Long>(integerValueOf(rcvr)) * integerValueOf(arg);
        if (isIntegerValue(product)) {
            sp += BytesPerWord;
            SETTOP(integerObjectOf(static_cast<Word>(product)));
            NEXT();
        }
        goto specialSelectorSend;
    }
    if (isFloatOperand(rcvr) && isFloatOperand(arg)) {
        localResult = floatObjectOf(floatOperandValue(rcvr) * floatOperandValue(arg));
        goto binaryResult;
    }
    goto specialSelectorSend;
}
bytecodePrimDivide: {
    CHECK_STACK_HOLDS(1);
    UWord rcvr = STACKVALUE(1), arg = TOP();
    if (areIntegers(rcvr, arg)) {
        Word a = integerValueOf(rcvr), b = integerValueOf(arg);
        if (b != 0 && a % b == 0 && isIntegerValue(static_cast<Long>(a) / b)) {
            sp += BytesPerWord;
            SETTOP(integerObjectOf(a / b));
            NEXT();
        }
        goto specialSelectorSend;
    }
    if (isFloatOperand(rcvr) && isFloatOperand(arg)) {
        double divisor = floatOperandValue(arg);
        if (divisor == 0.0) goto specialSelectorSend;
        localResult = floatObjectOf(floatOperandValue(rcvr) / divisor);
        goto binaryResult;
    }
    goto specialSelectorSend;
}
bytecodePrimMod: {
    CHECK_STACK_HOLDS(1);
    UWord rcvr = STACKVALUE(1), arg = TOP();
    if (areIntegers(rcvr, arg)) {
        Word a = integerValueOf(rcvr), b = integerValueOf(arg);
        if (b != 0) {
            Word r = a % b;
            if (r != 0 && ((r ^ b) < 0)) r += b;
            sp += BytesPerWord;
            SETTOP(integerObjectOf(r));
            NEXT();
        }
    }
    goto specialSelectorSend;
}
bytecodePrimDiv: {
    CHECK_STACK_HOLDS(1);
    UWord rcvr = STACKVALUE(1), arg = TOP();
    if (areIntegers(rcvr, arg)) {
        Word a = integerValueOf(rcvr), b = integerValueOf(arg);
        if (b != 0 && !(a == MinSmallInteger && b == -1)) {
            Word q = a / b;
            if ((a % b != 0) && ((a ^ b) < 0)) q--;
            sp += BytesPerWord;
            SETTOP(integerObjectOf(q));
            NEXT();
        }
    }
    goto specialSelectorSend;
}
bytecodePrimMakePoint: {
    CHECK_STACK_HOLDS(1);
    UWord rcvr = STACKVALUE(1), arg = TOP();
    if (isIntegerObject(rcvr) || compactClassIndexOf(rcvr) == ClassFloatCompactIndex) {
        localResult = makePoint(rcvr, arg);
        if (localResult != 0) goto binaryResult;
    }
    goto specialSelectorSend;
}
bytecodePrimBitShift: {
    CHECK_STACK_HOLDS(1);
    UWord rcvr = STACKVALUE(1), arg = TOP();
    UWord value;
    if (isIntegerObject(arg) && positive32BitValueOf(rcvr, &value)) {
        Word shift = integerValueOf(arg);
        UWord shifted;
        if (shift >= 0) {
            if (shift >= 32) goto specialSelectorSend;
            shifted = value << shift;
            if ((shifted >> shift) != value) goto specialSelectorSend;
        } else {
            if (shift <= -32) goto specialSelectorSend;
            shifted = value >> -shift;
        }
        localResult = positive32BitIntegerFor(shifted);
        goto binaryResult;
    }
    goto specialSelectorSend;
}
bytecodePrimBitAndOr: {
    CHECK_STACK_HOLDS(1);
    UWord rcvr = STACKVALUE(1), arg = TOP();
    UWord a, b;
    if (positive32BitValueOf(rcvr, &a) && positive32BitValueOf(arg, &b)) {
        localResult = positive32BitIntegerFor(currentBytecode == Op::bytecodePrimBitAnd ? (a & b) : (a | b));
        goto binaryResult;
    }
    goto specialSelectorSend;
}
binaryResult:
    sp += BytesPerWord;
    SETTOP(localResult);
    NEXT();

bytecodePrimAt:
bytecodePrimAtPut: {
    // Applies when the receiver's at: (at:put:) method, as the method cache
    // holds it, is one of the indexed-access primitives; the access itself is
    // checked against the object's real size. No lookup is made here. Arrays,
    // the common case, are read and written right here; other formats go
    // through the shared checked access.
    bool isAtPut = currentBytecode == Op::bytecodePrimAtPut;
    CHECK_STACK_HOLDS(2);  // at: pops two words, at:put: reads three deep
    UWord rcvr = STACKVALUE(isAtPut ? 2 : 1);
    UWord index = STACKVALUE(isAtPut ? 1 : 0);
    if (isIntegerObject(rcvr) || !isIntegerObject(index)) goto specialSelectorSend;
    UWord selector = specialSelectorOf(currentBytecode), classOop = fetchClassOfNonImm(rcvr);
    UWord *entry;
    TOLVAN_PROBE_METHOD_CACHE(selector, classOop, entry, accessorFound);
    goto specialSelectorSend;
accessorFound:
    UWord accessor = entry[3];
    Word code;
    if (!isAtPut) {
        bool strings = accessor == addressOf(&primitiveStringAt);
        if (!strings && accessor != addressOf(&primitiveAt)) goto specialSelectorSend;
        if (formatOf(rcvr) == FormatIndexable) {
            UWord i = static_cast<UWord>(integerValueOf(index)) - 1;  // 0 becomes huge: out of range
            if (i >= numSlotsOf(rcvr)) goto specialSelectorSend;
            sp += BytesPerWord;
            SETTOP(fetchPointerofObject(i, rcvr));
            NEXT();
        }
        UWord element;
        code = indexedFetch(rcvr, index, strings, &element);
        if (code != 0) goto specialSelectorSend;
        sp += BytesPerWord;
        SETTOP(element);
        NEXT();
    }
    bool strings = accessor == addressOf(&primitiveStringAtPut);
    if (!strings && accessor != addressOf(&primitiveAtPut)) goto specialSelectorSend;
    UWord value = TOP();
    if (formatOf(rcvr) == FormatIndexable) {
        UWord i = static_cast<UWord>(integerValueOf(index)) - 1;
        if (i >= numSlotsOf(rcvr)) goto specialSelectorSend;
        storePointerofObjectwithValue(i, rcvr, value);
        sp += 2 * BytesPerWord;
        SETTOP(value);
        NEXT();
    }
    code = indexedStore(rcvr, index, value, strings);
    if (code != 0) goto specialSelectorSend;
    sp += 2 * BytesPerWord;
    SETTOP(value);
    NEXT();
}
bytecodePrimSize: {
    UWord rcvr = TOP();
    if (isNonIntegerObject(rcvr)) {
        UWord cci = compactClassIndexOf(rcvr);
        if (cci == ClassArrayCompactIndex || cci == ClassStringCompactIndex) {
            SETTOP(integerObjectOf(static_cast<Word>(lengthOf(rcvr))));
            NEXT();
        }
    }
    goto specialSelectorSend;
}
bytecodePrimClass: {
    UWord rcvr = TOP();
    SETTOP(isIntegerObject(rcvr) ? splObj(ClassSmallInteger) : fetchClassOfNonImm(rcvr));
    NEXT();
}
bytecodePrimValue: {
    Word args = currentBytecode - Op::bytecodePrimValue;
    CHECK_STACK_HOLDS(1);  // the closure, or the argument above it
    UWord rcvr = STACKVALUE(args);
    if (isNonIntegerObject(rcvr) && compactClassIndexOf(rcvr) == 0
        && (longAt(rcvr - BytesPerWord) & AllButTypeMask) == splObj(ClassBlockClosure)) {
        messageSelector = specialSelectorOf(currentBytecode);
        argumentCount = args;
        function = addressOf(&primitiveClosureValue);
        sendMethod = 0;
        goto callPrimitive;
    }
    goto specialSelectorSend;
}
bytecodePrimPointXY: {
    UWord rcvr = TOP();
    if (isNonIntegerObject(rcvr) && fetchClassOfNonImm(rcvr) == splObj(ClassPoint) && numSlotsOf(rcvr) >= 2) {
        SETTOP(fetchPointerofObject(currentBytecode - Op::bytecodePrimPointX, rcvr));
        NEXT();
    }
    goto specialSelectorSend;
}
    // Out of the hot paths: the compile triggers of a cache hit and of a backward jump.
compileOnCacheHit: {
    // The trigger has nothing to do for a method with machine code that names its selector,
    // the usual case of a send from interpreted code to compiled code: no call for it.
    UWord slot = fetchPointerofObject(0, sendMethod);
    if (!isIntegerObject(slot) && jovMethodAt(slot)->selector != nilObj) goto executeMethod;
    PROTECT(compileTriggerForselector(sendMethod, messageSelector));
    goto executeMethod;
}
countBackwardJump:
    PROTECT(backwardJumpCompileTrigger(backwardJumpAddress));
    NEXT();

specialSelectorSend:
    messageSelector = specialSelectorOf(currentBytecode);
    argumentCount = specialSelectorArgumentCounts[currentBytecode - FirstSpecialSelectorBytecode];
    CHECK_STACK_HOLDS_COUNT(argumentCount);
    goto normalSend;
}
