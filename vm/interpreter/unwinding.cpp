// The primitives the image's exception and unwinding code stands on: finding
// the next unwind-protect activation (primitive 198 methods: ensure:,
// ifCurtailed:), finding the next handler activation (primitive 199: on:do:)
// and cutting the stack back to a context (terminateTo:). They see the sender
// chain as the image does, through live frames first, then page base words,
// then heap contexts, and never make contexts for frames they only pass.
//
// The receiver and argument come from the image: anything that is not a
// MethodContext where one is expected fails the primitive, so the image's
// fallback code runs instead of the machine reading an object as a context.
#include <cstring>
#include "interpreter.h"
#include "memory/rememberedset.h"
#include "registers.h"
#include "contexts.h"
#include "stackpages.h"
#include "hostservices.h"
#include "primitives.h"

constexpr UWord UnwindMarkerPrimitive = 198;
constexpr UWord HandlerMarkerPrimitive = 199;
constexpr UWord NoSuchPrimitive = static_cast<UWord>(-1);  // matches no method: a pure chain walk

static bool isContextOrNil(UWord oop) { return oop == nilObj || isMethodContext(oop); }

static bool isMethodActivationWithPrimitive(UWord context, UWord primitive) {
    if (fetchPointerofObject(ClosureIndex, context) != nilObj) return false;
    UWord m = fetchPointerofObject(MethodIndex, context);
    return isNonIntegerObject(m) && isCompiledMethod(m) && primitiveIndexOf(m) == primitive;
}

// Searches from a context towards the callers for a method activation with the
// primitive, stopping (with nil) at stop, at the chain's end or where it comes round
// to itself. Live frames are searched in place.
static UWord searchContextsForPrimitive(UWord context, UWord primitive, UWord stop) {
    SenderChainGuard guard;
    while (true) {
        if (context == stop || !isMethodContext(context) || guard.seen(context)) return nilObj;
        if (isMarriedOrWidowedContext(context)) {
            if (!isStillMarriedContext(context)) {
                markContextAsDead(context);
                return nilObj;
            }
            UWord found = findMethodWithPrimitiveFromFPUpToContext(primitive, frameOfMarriedContext(context), stop);
            return found == 0 ? nilObj : found;
        }
        if (isMethodActivationWithPrimitive(context, primitive)) return context;
        context = fetchPointerofObject(SenderIndex, context);
    }
}

// The first activation with the primitive strictly between the receiver and stop.
static UWord findNextWithPrimitiveAfter(UWord receiver, UWord primitive, UWord stop) {
    if (isMarriedOrWidowedContext(receiver)) {
        if (!isStillMarriedContext(receiver)) {
            markContextAsDead(receiver);
            return nilObj;
        }
        UWord fp = frameOfMarriedContext(receiver);
        if (!isBaseFrame(fp)) {
            UWord found = findMethodWithPrimitiveFromFPUpToContext(primitive, frameCallerFP(fp), stop);
            return found == 0 ? nilObj : found;
        }
        return searchContextsForPrimitive(longAt(stackPageFor(fp)->baseAddress), primitive, stop);
    }
    return searchContextsForPrimitive(fetchPointerofObject(SenderIndex, receiver), primitive, stop);
}

void primitiveFindNextUnwindContext() {
    UWord stop = stackValue(0);
    UWord receiver = stackValue(1);
    if (!isMethodContext(receiver)) { primitiveFailFor(PrimErrBadReceiver); return; }
    if (!isContextOrNil(stop)) { primitiveFailFor(PrimErrGenericFailure); return; }
    writeBackHeadFramePointers();
    UWord found = findNextWithPrimitiveAfter(receiver, UnwindMarkerPrimitive, stop);
    popthenPush(2, found);
}

void primitiveFindHandlerContext() {
    UWord context = stackValue(0);
    if (!isMethodContext(context)) { primitiveFailFor(PrimErrBadReceiver); return; }
    writeBackHeadFramePointers();
    // Unlike the unwind search, the receiver itself counts.
    UWord found = searchContextsForPrimitive(context, HandlerMarkerPrimitive, nilObj);
    popthenPush(1, found);
}

// ---- terminateTo: ---------------------------------------------------------------------------

// Marks dead the contexts of the frames from fp (inclusive) up to, not including,
// stopFP, walking caller links on one page: those activations are being discarded.
static void markFramesDeadFromUpTo(UWord fp, UWord stopFP) {
    for (UWord f = fp; f != stopFP && f != 0; f = frameCallerFP(f))
        if (frameHasContext(f)) markContextAsDead(frameContext(f));
}

// The frame of the argument when it is still married (0 otherwise; a widowed
// argument is marked dead).
static UWord liveFrameOf(UWord context) {
    if (context == nilObj || !isMarriedOrWidowedContext(context)) return 0;
    if (isStillMarriedContext(context)) return frameOfMarriedContext(context);
    markContextAsDead(context);
    return 0;
}

// The common case of exception handling: the receiver is the running
// activation and the target lies on the same page. The running frame slides
// down over the frames in between, with everything it holds; no context is
// made and nothing leaves the page.
static void terminateCurrentFrameOnPageTo(UWord receiver, UWord stopFP) {
    UWord fp = framePointer;
    UWord above = findFrameAboveinPage(stopFP, stackPage);
    markFramesDeadFromUpTo(frameCallerFP(fp), stopFP);
    UWord returnAddress = frameCallerSavedIP(above);
    UWord source = frameCallerStackPointer(fp) - BytesPerWord;       // the running frame's receiver slot
    UWord destination = frameCallerStackPointer(above) - BytesPerWord;  // the receiver slot of the frame above the target
    UWord delta = destination - source;
    UWord bytes = source + BytesPerWord - stackPointer;
    std::memmove(reinterpret_cast<void *>(stackPointer + delta), reinterpret_cast<void *>(stackPointer), bytes);
    UWord newFP = fp + delta;
    longAtput(newFP + FoxSavedFP, stopFP);
    if (frameMethod(newFP) < heapBase && returnAddress >= heapBase) {
        // A machine-code frame returns into an interpreted one through the
        // trampoline, which finds the pc in the caller's saved-ip slot.
        longAtput(stopFP + FoxIFSavedIP, returnAddress);
        returnAddress = ceReturnToInterpreterTrampoline;
    }
    longAtput(newFP + FoxCallerSavedIP, returnAddress);
    storePointerUncheckedofObjectwithValue(SenderIndex, receiver, newFP + 1);
    storePointerUncheckedofObjectwithValue(InstructionPointerIndex, receiver, stopFP + 1);
    framePointer = newFP;
    stackPointer += delta;
}

// Discards the frames of the stop page above the stop frame: the stop frame
// becomes the page's head, resuming where the discarded frame would have
// returned to.
static void cutPageBackTo(StackPage *page, UWord stopFP) {
    UWord above = findFrameAboveinPage(stopFP, page);
    if (above == 0) return;
    markFramesDeadFromUpTo(page == stackPage ? framePointer : page->headFP, stopFP);
    UWord slot = frameCallerStackPointer(above) - BytesPerWord;
    longAtput(slot, frameCallerSavedIP(above));
    page->headSP = slot;
    page->headFP = stopFP;
}

// Whether the argument lies on the sender chain that starts at context (not when the
// chain comes round to itself before it).
static bool chainReaches(UWord context, UWord target) {
    if (target == nilObj) return false;  // the end of a chain is not a context to stop at
    SenderChainGuard guard;
    while (true) {
        if (context == target) return true;
        if (!isMethodContext(context) || guard.seen(context)) return false;
        if (isMarriedOrWidowedContext(context)) {
            if (!isStillMarriedContext(context)) {
                markContextAsDead(context);
                return false;
            }
            return findMethodWithPrimitiveFromFPUpToContext(NoSuchPrimitive, frameOfMarriedContext(context), target) == 0;
        }
        context = fetchPointerofObject(SenderIndex, context);
    }
}

void primitiveTerminateTo() {
    UWord target = stackValue(0);
    UWord receiver = stackValue(1);
    if (!isMethodContext(receiver)) { primitiveFailFor(PrimErrBadReceiver); return; }
    if (!isContextOrNil(target) || target == receiver) { primitiveFailFor(PrimErrGenericFailure); return; }
    writeBackHeadFramePointers();
    UWord stopFP = liveFrameOf(target);
    UWord current;  // the first context above which activations are terminated
    if (isMarriedOrWidowedContext(receiver) && isStillMarriedContext(receiver)) {
        UWord fp = frameOfMarriedContext(receiver);
        if (fp == framePointer && stopFP != 0 && stackPageFor(stopFP) == stackPage) {
            if (frameCallerFP(fp) != stopFP) terminateCurrentFrameOnPageTo(receiver, stopFP);
            pop(1);
            return;
        }
        fp = externalEnsureIsBaseFrame(fp);
        current = longAt(stackPageFor(fp)->baseAddress);
        stopFP = liveFrameOf(target);
    } else {
        if (isMarriedOrWidowedContext(receiver)) markContextAsDead(receiver);
        current = fetchPointerofObject(SenderIndex, receiver);
    }
    if (chainReaches(current, target)) {
        // The walk follows the chain chainReaches found ending at the target: it ends.
        UWord context = current;
        while (context != target && isMethodContext(context)) {
            if (!isMarriedOrWidowedContext(context)) {
                UWord next = fetchPointerofObject(SenderIndex, context);
                markContextAsDead(context);
                context = next;
                continue;
            }
            if (!isStillMarriedContext(context)) {
                markContextAsDead(context);
                break;
            }
            UWord fp = frameOfMarriedContext(context);
            StackPage *page = stackPageFor(fp);
            if (page == stackPage) {
                // The running frames lie above: move them to a page of their own
                // first, so that this page can be cut or freed.
                UWord above = findFrameAboveinPage(fp, page);
                if (above == 0) break;  // the running activation itself: nothing to cut
                externalEnsureIsBaseFrame(above);
                stopFP = liveFrameOf(target);
                continue;
            }
            if (stopFP != 0 && page == stackPageFor(stopFP)) {
                cutPageBackTo(page, stopFP);
                break;
            }
            UWord next = longAt(page->baseAddress);
            markFramesDeadFromUpTo(page->headFP, 0);
            freeStackPage(page);
            context = next;
        }
    }
    // The argument becomes the receiver's sender.
    if (isMarriedOrWidowedContext(receiver) && isStillMarriedContext(receiver)) {
        UWord fp = frameOfMarriedContext(receiver);
        if (!isBaseFrame(fp)) fp = externalEnsureIsBaseFrame(fp);
        longAtput(stackPageFor(fp)->baseAddress, target);
    } else {
        if (isMarriedOrWidowedContext(receiver)) markContextAsDead(receiver);
        storePointerofObjectwithValue(SenderIndex, receiver, target);
    }
    pop(1);
}
