// Contexts and their marriage to frames. A context is made for a frame only
// when the image needs one; while married its sender and pc fields encode the
// frame (FP + 1 and caller FP + 1, both SmallInteger-tagged) and every access
// goes through the frame. A context whose frame went away is widowed lazily.
#include "memory/rememberedset.h"
#include "registers.h"
#include "contexts.h"
#include "stackpages.h"
#include "errors.h"
#include "memory/allocation.h"
#include "indexedaccess.h"
#include "primitives.h"

void writeBackHeadFramePointers() {
    if (stackPage) {
        stackPage->headFP = framePointer;
        stackPage->headSP = stackPointer;
    }
}

UWord marryFrameSP(UWord fp, UWord sp) {
    Word n = frameNumArgs(fp);
    UWord methodOop = frameMethodOop(fp);
    UWord closure = frameIsBlockActivation(fp) ? longAt(frameStackedReceiverAddress(fp, n)) : nilObj;
    Word stackp = frameStackDepth(fp, sp);
    UWord bytes = methodHeaderHasLargeFrame(headerOf(methodOop)) ? LargeContextSize : SmallContextSize;
    UWord context = eeInstantiateMethodContextByteSize(bytes);
    Word slots = static_cast<Word>(bytes / BytesPerWord) - 1;
    if (stackp > slots - CtxtTempFrameStart) stackp = slots - CtxtTempFrameStart;
    if (frameIsMachineCode(fp)) longAtput(fp + FoxMethod, frameMethod(fp) | MFMethodFlagHasContext);
    else byteAtput(fp + FoxIFHasContext, 1);
    longAtput(fp + FoxThisContext, context);
    storePointerUncheckedofObjectwithValue(SenderIndex, context, fp + 1);
    storePointerUncheckedofObjectwithValue(InstructionPointerIndex, context, frameCallerFP(fp) + 1);
    storePointerUncheckedofObjectwithValue(StackPointerIndex, context, integerObjectOf(stackp));
    storePointerUncheckedofObjectwithValue(MethodIndex, context, methodOop);
    storePointerUncheckedofObjectwithValue(ClosureIndex, context, closure);
    storePointerUncheckedofObjectwithValue(ReceiverIndex, context, frameReceiver(fp));
    for (Word i = 0; i < n; i++)
        storePointerUncheckedofObjectwithValue(CtxtTempFrameStart + i, context, longAt(frameArgumentAddress(fp, n, i)));
    for (Word i = CtxtTempFrameStart + n; i < slots; i++) storePointerUncheckedofObjectwithValue(i, context, nilObj);
    return context;
}

UWord ensureFrameIsMarried(UWord fp, UWord sp) {
    return frameHasContext(fp) ? frameContext(fp) : marryFrameSP(fp, sp);
}

bool isMarriedOrWidowedContext(UWord context) { return isIntegerObject(fetchPointerofObject(SenderIndex, context)); }

UWord frameOfMarriedContext(UWord context) { return fetchPointerofObject(SenderIndex, context) - 1; }

// The sender field is image data: a forged SmallInteger there must not make
// the machine read outside the stack zone, so the frame address is checked
// against the zone before anything is read through it.
bool isStillMarriedContext(UWord context) {
    UWord fp = frameOfMarriedContext(context);
    if ((fp & 3) != 0 || !addressIsInStackZone(fp) || fp < stackBasePlus1 + 8) return false;
    StackPage *page = stackPageFor(fp);
    if (isFree(page)) return false;
    UWord head = page == stackPage ? framePointer : page->headFP;
    if (fp < head || fp > page->baseFP) return false;
    return fetchPointerofObject(InstructionPointerIndex, context) == frameCallerFP(fp) + 1
        && frameMethodOop(fp) == fetchPointerofObject(MethodIndex, context)
        && frameHasContext(fp)
        && frameContext(fp) == context;
}

void markContextAsDead(UWord context) {
    storePointerUncheckedofObjectwithValue(SenderIndex, context, nilObj);
    storePointerUncheckedofObjectwithValue(InstructionPointerIndex, context, nilObj);
}

static bool isNonMethodFrame(UWord fp) { return frameIsBlockActivation(fp); }

// A sender chain that comes round to itself ends the search as its end would (nil).
UWord findMethodWithPrimitiveFromFPUpToContext(UWord primitive, UWord startFP, UWord home) {
    StackPage *page = stackPageFor(startFP);
    UWord fp = startFP;
    UWord calleeFP = 0;
    SenderChainGuard guard;
    while (true) {
        // Frames of one page, from fp to the page's base frame.
        while (true) {
            if (frameHasContext(fp) && frameContext(fp) == home) return 0;
            if (!isNonMethodFrame(fp) && primitiveIndexOf(frameMethodOop(fp)) == primitive) {
                UWord sp = calleeFP ? frameCallerStackPointer(calleeFP) : frameStackPointer(fp, page);
                return ensureFrameIsMarried(fp, sp);
            }
            UWord caller = frameCallerFP(fp);
            if (caller == 0) break;
            calleeFP = fp;
            fp = caller;
        }
        UWord context = longAt(page->baseAddress);
        while (true) {
            if (!isMethodContext(context) || guard.seen(context)) return nilObj;
            if (isMarriedOrWidowedContext(context)) {
                if (!isStillMarriedContext(context)) {
                    markContextAsDead(context);
                    return nilObj;
                }
                break;
            }
            if (context == home) return 0;
            if (fetchPointerofObject(ClosureIndex, context) == nilObj) {
                UWord m = fetchPointerofObject(MethodIndex, context);
                if (isNonIntegerObject(m) && isCompiledMethod(m) && primitiveIndexOf(m) == primitive) return context;
            }
            context = fetchPointerofObject(SenderIndex, context);
        }
        fp = frameOfMarriedContext(context);
        page = stackPageFor(fp);
        calleeFP = findFrameAboveinPage(fp, page);
    }
}

UWord storeSenderOfFramewithValue(UWord fp, UWord sender) {
    StackPage *page = stackPageFor(fp);
    if (isBaseFrame(fp)) {
        longAtput(page->baseAddress, sender);
        return fp;
    }
    UWord callee = findFrameAboveinPage(fp, page);
    UWord caller = frameCallerFP(fp);
    if (!frameHasContext(caller)) marryFrameSP(caller, frameCallerStackPointer(fp));
    (void)callee;
    bool wasCurrent = page == stackPage;
    if (!wasCurrent) markStackPageNextMostRecentlyUsed(page);
    StackPage *fresh = newStackPage();
    UWord newFP = moveFramesInthroughtoPage(page, fp, fresh);
    if (wasCurrent) setStackPageAndLimit(fresh);
    markStackPageMostRecentlyUsed(fresh);
    longAtput(fresh->baseAddress, sender);
    return newFP;
}

UWord externalInstVarofContext(Word index, UWord context) {
    writeBackHeadFramePointers();
    if (index > StackPointerIndex || !isMarriedOrWidowedContext(context)) {
        UWord value = fetchPointerofObject(index, context);
        if (index == InstructionPointerIndex && isIntegerObject(value) && integerValueOf(value) < 0)
            return mustMapMachineCodePCcontext(value, context);
        return value;
    }
    if (!isStillMarriedContext(context)) {
        markContextAsDead(context);
        return fetchPointerofObject(index, context);
    }
    UWord fp = frameOfMarriedContext(context);
    StackPage *page = stackPageFor(fp);
    switch (index) {
    case SenderIndex: {
        UWord caller = frameCallerFP(fp);
        if (caller == 0) return longAt(page->baseAddress);
        return ensureFrameIsMarried(caller, frameCallerStackPointer(fp));
    }
    case InstructionPointerIndex: {
        // The image reads bytecode pcs only.
        UWord pc = framePCForContext(fp, frameResumptionAddress(fp, page));
        return isIntegerObject(pc) && integerValueOf(pc) < 0 ? mustMapMachineCodePCcontext(pc, context) : pc;
    }
    case StackPointerIndex: {
        UWord sp = frameStackPointer(fp, page);
        return integerObjectOf(frameStackDepth(fp, sp));
    }
    }
    error("bad index");
}

// A context whose stack pointer changed can no longer resume at a machine-code pc (the code
// expects its own stack depth there): its pc becomes the bytecode pc it stands for.
static void mapMachineCodePCOf(UWord context) {
    UWord pc = fetchPointerofObject(InstructionPointerIndex, context);
    if (isIntegerObject(pc) && integerValueOf(pc) < 0)
        storePointerofObjectwithValue(InstructionPointerIndex, context, mustMapMachineCodePCcontext(pc, context));
}

void externalInstVarofContextput(Word index, UWord context, UWord value) {
    writeBackHeadFramePointers();
    if (isMarriedOrWidowedContext(context)) {
        if (isStillMarriedContext(context)) {
            UWord fp = frameOfMarriedContext(context);
            StackPage *page = stackPageFor(fp);
            bool onCurrent = page == stackPage;
            if (index == SenderIndex) {
                storeSenderOfFramewithValue(fp, value);
            } else {
                externalDivorceFrameandContext(fp, context);
                storePointerofObjectwithValue(index, context, value);
                if (index == StackPointerIndex) mapMachineCodePCOf(context);
            }
            if (onCurrent) {
                framePointer = stackPage->headFP;
                stackPointer = stackPage->headSP;
            } else {
                markStackPageMostRecentlyUsed(stackPage);
            }
            return;
        }
        markContextAsDead(context);
    }
    storePointerofObjectwithValue(index, context, value);
    if (index == StackPointerIndex) mapMachineCodePCOf(context);
}

// ---- Context slots seen from the image -----------------------------------------------

// The frame of a context that is still married, after recording the current page's
// head; a context whose frame has gone is widowed and answers 0, as does a single one.
static UWord liveFrameOfContext(UWord context) {
    writeBackHeadFramePointers();
    if (!isMarriedOrWidowedContext(context)) return 0;
    if (isStillMarriedContext(context)) return frameOfMarriedContext(context);
    markContextAsDead(context);
    return 0;
}

bool isContextOfCurrentFrame(UWord context) {
    return isMethodContext(context) && liveFrameOfContext(context) == framePointer && framePointer != 0;
}

// Arguments, temporaries and stack values a live frame holds.
static Word frameStackValueCount(UWord fp) {
    UWord sp = frameStackPointer(fp, stackPageFor(fp));
    return frameStackDepth(fp, sp);
}

// Address of stack value index (1-based) of a live frame: the arguments above the
// frame pointer, then the temporaries and the operand stack below its receiver slot.
static UWord frameSlotAddress(UWord fp, Word index) {
    Word n = frameNumArgs(fp);
    if (index <= n) return frameArgumentAddress(fp, n, index - 1);
    return fp + frameFirstTempOffset(fp) - ((index - n - 1) << ShiftForWord);
}

// The stack pointer of a single context as a count of valid slots. The field is image
// data: whatever it holds, the count never reaches past the object's own slots.
static Word singleContextStackCount(UWord context) {
    UWord spOop = fetchPointerofObject(StackPointerIndex, context);
    Word sp = isIntegerObject(spOop) ? integerValueOf(spOop) : 0;
    Word capacity = static_cast<Word>(numSlotsOf(context)) - CtxtTempFrameStart;
    if (sp < 0) sp = 0;
    return sp > capacity ? capacity : sp;
}

Word contextStackCount(UWord context) {
    UWord fp = liveFrameOfContext(context);
    return fp ? frameStackValueCount(fp) : singleContextStackCount(context);
}

Word contextFetch(UWord context, Word index, UWord *result) {
    UWord fp = liveFrameOfContext(context);
    if (fp) {
        if (index < 1 || index > frameStackValueCount(fp)) return PrimErrBadIndex;
        *result = longAt(frameSlotAddress(fp, index));
        return 0;
    }
    if (index < 1 || index > singleContextStackCount(context)) return PrimErrBadIndex;
    *result = fetchPointerofObject(CtxtTempFrameStart + index - 1, context);
    return 0;
}

Word contextStore(UWord context, Word index, UWord value) {
    UWord fp = liveFrameOfContext(context);
    if (fp) {
        // Frames are roots of the collector: no store check.
        if (index < 1 || index > frameStackValueCount(fp)) return PrimErrBadIndex;
        longAtput(frameSlotAddress(fp, index), value);
        return 0;
    }
    if (index < 1 || index > singleContextStackCount(context)) return PrimErrBadIndex;
    storePointerofObjectwithValue(CtxtTempFrameStart + index - 1, context, value);
    return 0;
}

// ---- Context primitives -------------------------------------------------------------------

void primitiveContextAt() {
    UWord index = stackValue(0);
    UWord receiver = stackValue(1);
    if (!isIntegerObject(index)) { primitiveFailFor(PrimErrBadArgument); return; }
    UWord value;
    Word code = isMethodContext(receiver) ? contextFetch(receiver, integerValueOf(index), &value)
                                          : stObjectatInto(receiver, integerValueOf(index), &value);
    if (code) { primitiveFailFor(code); return; }
    popthenPush(argumentCount + 1, value);
}

void primitiveContextAtPut() {
    UWord value = stackValue(0);
    UWord index = stackValue(1);
    UWord receiver = stackValue(2);
    if (!isIntegerObject(index)) { primitiveFailFor(PrimErrBadArgument); return; }
    Word code = isMethodContext(receiver) ? contextStore(receiver, integerValueOf(index), value)
                                          : stObjectatputValue(receiver, integerValueOf(index), value);
    if (code) { primitiveFailFor(code); return; }
    popthenPush(argumentCount + 1, value);
}

void primitiveContextSize() {
    UWord receiver = stackTop();
    if (isIntegerObject(receiver)) { primitiveFailFor(PrimErrBadReceiver); return; }
    Word size;
    if (isMethodContext(receiver)) {
        size = contextStackCount(receiver);
    } else {
        UWord fixed, n;
        stShapeOf(receiver, &fixed, &n);
        size = static_cast<Word>(n);
    }
    popthenPush(argumentCount + 1, integerObjectOf(size));
}

// The flags of a context's state, for debugging tools: 1 married or widowed, 2 its frame
// still holds it, 4 that frame runs machine code, 8 a machine-code pc, 16 the method
// has machine code. The frame address comes from the image, so it is checked against
// the stack zone before anything is read through it.
void primitiveContextXray() {
    UWord context = stackTop();
    if (!isMethodContext(context)) { primitiveFailFor(PrimErrBadReceiver); return; }
    writeBackHeadFramePointers();
    Word flags = 0;
    UWord sender = fetchPointerofObject(SenderIndex, context);
    UWord pc = fetchPointerofObject(InstructionPointerIndex, context);
    UWord methodOop = fetchPointerofObject(MethodIndex, context);
    if (isIntegerObject(sender)) {
        flags |= 1;
        UWord fp = sender - 1;
        if ((fp & 3) == 0 && addressIsInStackZone(fp) && fp >= stackBasePlus1 + 8) {
            StackPage *page = stackPageFor(fp);
            UWord head = page == stackPage ? framePointer : page->headFP;
            UWord caller = frameCallerFP(fp);
            bool machineCode = frameMethod(fp) < heapBase;
            if (fp >= head && fp < page->baseAddress && (caller & 1) == 0 && caller + 1 == pc
                && frameMethodOop(fp) == methodOop && frameHasContext(fp) && frameContext(fp) == context) {
                flags |= 2;
                if (machineCode) flags |= 4;
            }
        }
    }
    // A married or widowed context's pc field encodes a frame pointer, which may read as a
    // negative SmallInteger wherever the stack zone lies; only a single context's pc can
    // be a machine-code pc.
    if (!isIntegerObject(sender) && isIntegerObject(pc) && integerValueOf(pc) < 0) flags |= 8;
    if (isMethodWithMachineCode(methodOop))
        flags |= 16;
    popthenPush(argumentCount + 1, integerObjectOf(flags));
}

void primitiveStoreStackp() {
    UWord newSP = stackValue(0);
    UWord context = stackValue(1);
    // A new stack pointer may not reach past the context's own slots: the slots it
    // uncovers are filled with nil, and those must lie inside the object.
    if (!isMethodContext(context) || !isIntegerObject(newSP) || integerValueOf(newSP) < 0
        || integerValueOf(newSP) > static_cast<Word>(numSlotsOf(context)) - CtxtTempFrameStart) {
        primitiveFail();
        return;
    }
    UWord fp = liveFrameOfContext(context);
    if (fp) {
        if (fp == framePointer) { primitiveFail(); return; }
        bool onCurrent = stackPageFor(fp) == stackPage;
        externalDivorceFrameandContext(fp, context);
        if (onCurrent) {
            framePointer = stackPage->headFP;
            stackPointer = stackPage->headSP;
        } else {
            markStackPageMostRecentlyUsed(stackPage);
        }
    }
    Word oldCount = singleContextStackCount(context);
    Word newCount = integerValueOf(newSP);
    for (Word i = oldCount + 1; i <= newCount; i++) storePointerUncheckedofObjectwithValue(CtxtTempFrameStart + i - 1, context, nilObj);
    storePointerUncheckedofObjectwithValue(StackPointerIndex, context, newSP);
    mapMachineCodePCOf(context);
    popthenPush(2, context);
}

// ---- Copies and the points-to test -----------------------------------------------------------

// A single copy of a context as the image sees it: sender, pc and stack pointer read
// through the frame of a married context, and its stack values from the frame while it
// lives. The copy is allocated from the context reserve, which never collects.
UWord cloneContext(UWord context) {
    UWord bytes = sizeBitsOf(context);
    UWord copy = eeInstantiateMethodContextByteSize(bytes);
    Word capacity = static_cast<Word>(bytes / BytesPerWord) - 1 - CtxtTempFrameStart;
    UWord sender = externalInstVarofContext(SenderIndex, context);
    UWord pc = externalInstVarofContext(InstructionPointerIndex, context);
    UWord fp = liveFrameOfContext(context);
    Word count = fp ? frameStackValueCount(fp) : singleContextStackCount(context);
    if (count > capacity) count = capacity;
    storePointerUncheckedofObjectwithValue(SenderIndex, copy, sender);
    storePointerUncheckedofObjectwithValue(InstructionPointerIndex, copy, pc);
    storePointerUncheckedofObjectwithValue(StackPointerIndex, copy, integerObjectOf(count));
    for (int i = MethodIndex; i <= ReceiverIndex; i++)
        storePointerUncheckedofObjectwithValue(i, copy, fetchPointerofObject(i, context));
    for (Word i = 1; i <= capacity; i++) {
        UWord value = i > count ? nilObj
                    : fp ? longAt(frameSlotAddress(fp, i))
                         : fetchPointerofObject(CtxtTempFrameStart + i - 1, context);
        storePointerUncheckedofObjectwithValue(CtxtTempFrameStart + i - 1, copy, value);
    }
    return copy;
}

bool contextPointsTo(UWord context, UWord value) {
    UWord fp = liveFrameOfContext(context);
    if (!fp) {
        Word last = CtxtTempFrameStart + singleContextStackCount(context);
        for (Word i = 0; i < last; i++)
            if (fetchPointerofObject(i, context) == value) return true;
        return false;
    }
    if (isIntegerObject(value)) {
        if (value == externalInstVarofContext(StackPointerIndex, context)
            || value == externalInstVarofContext(InstructionPointerIndex, context))
            return true;
    } else if (value == frameMethodOop(fp) || value == externalInstVarofContext(SenderIndex, context)) {
        return true;
    }
    if (value == fetchPointerofObject(ClosureIndex, context) || value == fetchPointerofObject(ReceiverIndex, context))
        return true;
    // Reading the sender may have married the caller, which moves nothing: fp stays valid.
    Word count = frameStackValueCount(fp);
    for (Word i = 1; i <= count; i++)
        if (longAt(frameSlotAddress(fp, i)) == value) return true;
    return false;
}
