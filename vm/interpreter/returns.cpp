// Base-frame and non-local returns: the returns that cross a page boundary or
// leave a block for its home method's sender. Pages left on the way are freed,
// single contexts met on the way are ended, and frames are reused in place
// wherever they still live.
#include "returns.h"
#include "primitives/primitivetable.h"
#include "contexts.h"

// Resumes the frame at the head of a page after a return into it: the word on
// top of the page is its resumption address and receives the value.
static void resumeHeadFrameOf(StackPage *page, UWord value) {
    setStackPageAndLimit(page);
    markStackPageMostRecentlyUsed(page);
    framePointer = page->headFP;
    stackPointer = page->headSP;
    UWord resumption = longAt(stackPointer);
    longAtput(stackPointer, value);
    instructionPointer = resumptionInstructionPointer(resumption, framePointer);
    method = frameMethodOop(framePointer);
}

// Return from the base frame of the current page to the sender stored at its
// base. Leaves the registers on the frame that continues; when the return
// cannot be made, on a rebuilt frame of the page's own context whose
// instruction pointer is the cannot-resume marker.
void baseFrameReturn(UWord value) {
    StackPage *page = stackPage;
    UWord ownContext = longAt(page->baseAddress - BytesPerWord);
    UWord sender = longAt(page->baseAddress);
    freeStackPage(page);
    if (isMethodContext(sender)) {
        if (isMarriedOrWidowedContext(sender)) {
            if (isStillMarriedContext(sender)) {
                UWord fp = frameOfMarriedContext(sender);
                StackPage *senderPage = stackPageFor(fp);
                if (UWord callee = findFrameAboveinPage(fp, senderPage)) {
                    StackPage *fresh = newStackPage();
                    moveFramesInthroughtoPage(senderPage, callee, fresh);
                    markStackPageMostRecentlyUsed(fresh);
                }
                return resumeHeadFrameOf(senderPage, value);
            }
            markContextAsDead(sender);
        } else if (isIntegerObject(fetchPointerofObject(InstructionPointerIndex, sender))) {
            return resumeHeadFrameOf(makeBaseFrameFor(sender), value);
        }
    }
    tearDownAndRebuildFrameForCannotReturnBaseFrameReturnFromtoreturnValue(ownContext, sender, value);
    method = frameMethodOop(framePointer);
}

// Finds the frame a context stands for as the target of a return: a frame
// still married, or a new base frame for a resumable single context.
static bool returnTargetForContext(UWord context, UWord *targetFP, StackPage **targetPage) {
    if (!isMethodContext(context)) return false;
    if (isMarriedOrWidowedContext(context)) {
        if (!isStillMarriedContext(context)) {
            markContextAsDead(context);
            return false;
        }
        *targetFP = frameOfMarriedContext(context);
        *targetPage = stackPageFor(*targetFP);
        return true;
    }
    UWord pc = fetchPointerofObject(InstructionPointerIndex, context);
    // A bytecode pc, or a machine-code pc other than -1 (cannot be resumed).
    if (!isIntegerObject(pc) || integerValueOf(pc) == -1) return false;
    StackPage *page = makeBaseFrameFor(context);
    markStackPageMostRecentlyUsed(page);
    *targetFP = page->baseFP;
    *targetPage = page;
    return true;
}

// A method return from a block frame: return to the sender of the block's
// home context, through every frame and page in between.
NonLocalReturnOutcome nonLocalReturn(UWord value, UWord *unwindContext) {
    UWord fp = framePointer;
    UWord closure = longAt(frameStackedReceiverAddress(fp, frameNumArgs(fp)));
    if (isIntegerObject(closure) || numSlotsOf(closure) < ClosureFirstCopiedValueIndex) return NLRCannotReturn;
    UWord home = fetchPointerofObject(ClosureOuterContextIndex, closure);
    SenderChainGuard guard;  // outer contexts, too, may come round to themselves
    while (isMethodContext(home)) {
        if (guard.seen(home)) return NLRCannotReturn;
        UWord outerClosure = fetchPointerofObject(ClosureIndex, home);
        if (outerClosure == nilObj) break;
        if (isIntegerObject(outerClosure) || numSlotsOf(outerClosure) < ClosureFirstCopiedValueIndex) return NLRCannotReturn;
        home = fetchPointerofObject(ClosureOuterContextIndex, outerClosure);
    }
    if (!isMethodContext(home)) return NLRCannotReturn;
    writeBackHeadFramePointers();
    UWord found = findMethodWithPrimitiveFromFPUpToContext(UnwindMarkerPrimitive, fp, home);
    if (found == 0) {
        UWord homeMethod = fetchPointerofObject(MethodIndex, home);
        if (isNonIntegerObject(homeMethod) && isCompiledMethod(homeMethod) && primitiveIndexOf(homeMethod) == UnwindMarkerPrimitive)
            found = home;
    }
    if (found == nilObj) return NLRCannotReturn;
    if (found != 0) {
        *unwindContext = found;
        return NLRAboutToReturn;
    }
    UWord targetFP;
    StackPage *targetPage;
    if (isMarriedOrWidowedContext(home)) {
        if (!isStillMarriedContext(home)) {
            markContextAsDead(home);
            return NLRCannotReturn;
        }
        UWord homeFP = frameOfMarriedContext(home);
        if (!isBaseFrame(homeFP)) {
            targetFP = frameCallerFP(homeFP);
            targetPage = stackPageFor(homeFP);
        } else if (!returnTargetForContext(longAt(stackPageFor(homeFP)->baseAddress), &targetFP, &targetPage)) {
            return NLRCannotReturn;
        }
    } else if (!returnTargetForContext(fetchPointerofObject(SenderIndex, home), &targetFP, &targetPage)) {
        return NLRCannotReturn;
    }
    // Walk from the current page to the target's page, freeing every page left.
    StackPage *page = stackPage;
    UWord fromFP = fp;
    while (page != targetPage) {
        UWord context = longAt(page->baseAddress);
        freeStackPage(page);
        while (true) {
            if (!isMethodContext(context)) error("did not find theFP in stack page");
            if (isMarriedOrWidowedContext(context)) {
                if (!isStillMarriedContext(context)) error("did not find theFP in stack page");
                fromFP = frameOfMarriedContext(context);
                page = stackPageFor(fromFP);
                if (UWord callee = findFrameAboveinPage(fromFP, page)) {
                    StackPage *fresh = newStackPage();
                    moveFramesInthroughtoPage(page, callee, fresh);
                    markStackPageMostRecentlyUsed(fresh);
                }
                break;
            }
            UWord next = fetchPointerofObject(SenderIndex, context);
            markContextAsDead(context);
            context = next;
        }
    }
    if (fromFP == targetFP) {
        // Arrived through a context at the head of a page that is not current.
        resumeHeadFrameOf(targetPage, value);
        return NLRDone;
    }
    UWord frame = fromFP;
    while (frameCallerFP(frame) != targetFP) {
        frame = frameCallerFP(frame);
        if (frame == 0) error("did not find theFP in stack page");
    }
    setStackPageAndLimit(targetPage);
    markStackPageMostRecentlyUsed(targetPage);
    stackPointer = frameCallerStackPointer(frame) - BytesPerWord;
    longAtput(stackPointer, value);
    framePointer = targetFP;
    instructionPointer = resumptionInstructionPointer(frameCallerSavedIP(frame), targetFP);
    method = frameMethodOop(targetFP);
    return NLRDone;
}

