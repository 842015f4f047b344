// Contexts and their marriage to frames. A context is made for a frame only
// when the image needs one; while married its sender and pc fields encode the
// frame (FP + 1 and caller FP + 1, both SmallInteger-tagged) and every access
// goes through the frame. A context whose frame went away is widowed lazily.
#include "interpreter.h"
#include "stackpages.h"
#include "hostservices.h"
#include "allocation.h"

void writeBackHeadFramePointers() {
    if (stackPage) {
        stackPage->headFP = framePointer;
        stackPage->headSP = stackPointer;
    }
}

UWord marryFrameSP(UWord fp, UWord sp) {
    Word n = frameNumArgs(fp);
    UWord methodOop = frameMethod(fp);
    UWord closure = frameIsBlockActivation(fp) ? longAt(fp + 8 + (n << ShiftForWord)) : nilObj;
    Word stackp = n + static_cast<Word>(fp + FoxIFReceiver - sp) / BytesPerWord;
    UWord bytes = methodHeaderHasLargeFrame(headerOf(methodOop)) ? LargeContextSize : SmallContextSize;
    UWord context = eeInstantiateMethodContextByteSize(bytes);
    Word slots = static_cast<Word>(bytes / BytesPerWord) - 1;
    if (stackp > slots - CtxtTempFrameStart) stackp = slots - CtxtTempFrameStart;
    byteAtput(fp + FoxIFHasContext, 1);
    longAtput(fp + FoxThisContext, context);
    storePointerUncheckedofObjectwithValue(SenderIndex, context, fp + 1);
    storePointerUncheckedofObjectwithValue(InstructionPointerIndex, context, frameCallerFP(fp) + 1);
    storePointerUncheckedofObjectwithValue(StackPointerIndex, context, integerObjectOf(stackp));
    storePointerUncheckedofObjectwithValue(MethodIndex, context, methodOop);
    storePointerUncheckedofObjectwithValue(ClosureIndex, context, closure);
    storePointerUncheckedofObjectwithValue(ReceiverIndex, context, frameReceiver(fp));
    for (Word i = 0; i < n; i++)
        storePointerUncheckedofObjectwithValue(CtxtTempFrameStart + i, context, longAt(fp + 8 + ((n - 1 - i) << ShiftForWord)));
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
        && frameMethod(fp) == fetchPointerofObject(MethodIndex, context)
        && frameHasContext(fp)
        && frameContext(fp) == context;
}

void markContextAsDead(UWord context) {
    storePointerUncheckedofObjectwithValue(SenderIndex, context, nilObj);
    storePointerUncheckedofObjectwithValue(InstructionPointerIndex, context, nilObj);
}

static bool isNonMethodFrame(UWord fp) { return frameIsBlockActivation(fp); }

UWord findMethodWithPrimitiveFromFPUpToContext(UWord primitive, UWord startFP, UWord home) {
    StackPage *page = stackPageFor(startFP);
    UWord fp = startFP;
    UWord calleeFP = 0;
    while (true) {
        // Frames of one page, from fp to the page's base frame.
        while (true) {
            if (frameHasContext(fp) && frameContext(fp) == home) return 0;
            if (!isNonMethodFrame(fp) && primitiveIndexOf(frameMethod(fp)) == primitive) {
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
            if (!isMethodContext(context)) return nilObj;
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

UWord mustMapMachineCodePCcontext(UWord, UWord) {
    // Without machine code no context holds a machine-code pc that could be
    // mapped; every negative pc reads as a context that cannot be resumed.
    return nilObj;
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
    case InstructionPointerIndex:
        return framePCForContext(fp, frameResumptionAddress(fp, page));
    case StackPointerIndex: {
        UWord sp = frameStackPointer(fp, page);
        return integerObjectOf(frameNumArgs(fp) + static_cast<Word>(fp + FoxIFReceiver - sp) / BytesPerWord);
    }
    }
    error("bad index");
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
}
