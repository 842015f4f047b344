// The stack zone: a ring of fixed-size pages that hold the frames of running
// activations, kept in order of use. Pages are handed out least recently used
// first; a page still in use is first divorced, turning its frames into
// contexts, so no activation is ever lost.
//
// The zone is mapped memory of its own, not a carving of the native stack: an
// image may ask for thousands of pages, which no native stack could hold. A
// guard page below the zone turns a runaway push into a clean fault.
#include <sys/mman.h>
#include "stackpages.h"
#include "returns.h"
#include "machinecode.h"
#include "contexts.h"
#include "memory/rememberedset.h"
#include "registers.h"
#include "hostservices.h"
#include "memory/allocation.h"

UWord bytesPerPage = 0;
StackPage *pages = nullptr;
UWord stackBasePlus1 = 0;
UWord stackZoneEnd = 0;
UWord overflowLimit = 0;
StackPage *mostRecentlyUsedPage = nullptr;
StackPage *overflowedPage = nullptr;
Word extraFramesToMoveOnOverflow = 0;
UWord statStackOverflow = 0, statStackPageDivorce = 0;

static void *zoneMapping = nullptr;
static UWord zoneMappingBytes = 0;

static UWord highBit(UWord x) {
    UWord n = 0;
    while (x) { n++; x >>= 1; }
    return n;
}

UWord stackPageByteSize() { return UWord(1) << highBit(StackPageHeadroomBytes + 1819); }

void releaseStackPages() {
    if (zoneMapping) munmap(zoneMapping, zoneMappingBytes);
    delete[] pages;
    zoneMapping = nullptr;
    pages = nullptr;
    stackPage = nullptr;
    mostRecentlyUsedPage = nullptr;
    overflowedPage = nullptr;
    // Nothing may test an address against a zone that is gone (a later zone starts afresh).
    stackBasePlus1 = stackZoneEnd = 0;
    overflowLimit = 0;
}

void initStackPages() {
    releaseStackPages();
    Word count = numStackPages;
    if (count < MinStackPages) count = count <= 0 ? 160 : MinStackPages;
    if (count > MaxStackPages) count = MaxStackPages;
    numStackPages = count;
    bytesPerPage = stackPageByteSize();
    UWord guard = 4096;
    UWord zoneBytes = bytesPerPage * count + BytesPerWord;
    zoneMappingBytes = guard + ((zoneBytes + 4095) & ~4095u);
    zoneMapping = mmap(nullptr, zoneMappingBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (zoneMapping == MAP_FAILED) error("could not map the stack zone");
    mprotect(zoneMapping, guard, PROT_NONE);
    UWord zone = addressOf(zoneMapping) + guard;
    if (heapBase && memoryLimit) kjMakeMemoryExecutableFromTo(heapBase, memoryLimit);
    pages = new StackPage[count];
    stackBasePlus1 = zone + 1;
    stackZoneEnd = zone + bytesPerPage * count + BytesPerWord;
    for (Word i = 0; i < count; i++) {
        StackPage *p = &pages[i];
        p->lastAddress = zone + i * bytesPerPage;
        p->baseAddress = p->lastAddress + bytesPerPage;
        p->realStackLimit = p->lastAddress + 1308 + StackPageHeadroomBytes;
        p->stackLimit = p->realStackLimit;
        p->baseFP = 0;
        p->headSP = p->headFP = 0;
        p->trace = 0;
        p->nextPage = &pages[(i + 1) % count];
        p->prevPage = &pages[(i + count - 1) % count];
    }
    overflowLimit = (pages[0].baseAddress - pages[0].realStackLimit) * 3 / 5;
    mostRecentlyUsedPage = &pages[0];
    overflowedPage = nullptr;
    extraFramesToMoveOnOverflow = 0;
}

// ---- The ring ---------------------------------------------------------------

static void unlinkPage(StackPage *p) {
    p->prevPage->nextPage = p->nextPage;
    p->nextPage->prevPage = p->prevPage;
}
static void insertAfter(StackPage *p, StackPage *anchor) {
    p->nextPage = anchor->nextPage;
    p->prevPage = anchor;
    anchor->nextPage->prevPage = p;
    anchor->nextPage = p;
}

void markStackPageMostRecentlyUsed(StackPage *page) {
    if (page == mostRecentlyUsedPage) return;
    if (page != mostRecentlyUsedPage->nextPage) {
        unlinkPage(page);
        insertAfter(page, mostRecentlyUsedPage);
    }
    mostRecentlyUsedPage = page;
}

void markStackPageNextMostRecentlyUsed(StackPage *page) {
    if (page->nextPage == mostRecentlyUsedPage) return;
    unlinkPage(page);
    insertAfter(page, mostRecentlyUsedPage->prevPage);
}

void freeStackPage(StackPage *page) {
    page->baseFP = 0;
    if (page == mostRecentlyUsedPage) {
        mostRecentlyUsedPage = page->prevPage;
        return;
    }
    if (!isFree(page->prevPage)) {
        unlinkPage(page);
        insertAfter(page, mostRecentlyUsedPage);
    }
}

StackPage *newStackPage() {
    StackPage *page = mostRecentlyUsedPage->nextPage;
    if (!isFree(page)) divorceFramesIn(page);
    return page;
}

void setStackPageAndLimit(StackPage *page) {
    stackPage = page;
    if (stackLimit != AllOnes) stackLimit = page->stackLimit;
    else page->stackLimit = AllOnes;
}

void pushInterpretedFrameHeader(UWord methodOop, UWord flags, UWord receiver) {
    push(resumptionInstructionPointer(instructionPointer, framePointer));
    push(framePointer);
    framePointer = stackPointer;
    push(methodOop);
    push(nilObj);  // no context yet
    push(flags);
    push(0);       // saved instruction pointer, written when the frame calls out
    push(receiver);
}

void resumeHeadFrameOfPage(StackPage *page) {
    setStackPageAndLimit(page);
    markStackPageMostRecentlyUsed(page);
    framePointer = page->headFP;
    stackPointer = page->headSP;
    method = frameMethodOop(framePointer);
    instructionPointer = resumptionInstructionPointer(popStack(), framePointer);
}

// ---- Frame walking ------------------------------------------------------------

UWord findFrameAboveinPage(UWord fp, StackPage *page) {
    UWord head = page == stackPage ? framePointer : page->headFP;
    if (head == fp) return 0;
    UWord callee = head;
    while (callee != 0) {
        UWord caller = frameCallerFP(callee);
        if (caller == fp) return callee;
        callee = caller;
    }
    error("did not find theFP in stack page");
}

UWord frameStackPointer(UWord fp, StackPage *page) {
    if (page == stackPage) {
        if (fp == framePointer) return stackPointer;
    } else if (fp == page->headFP) {
        return page->headSP + BytesPerWord;  // skip the resumption word
    }
    return frameCallerStackPointer(findFrameAboveinPage(fp, page));
}

UWord frameResumptionAddress(UWord fp, StackPage *page) {
    if (page == stackPage) {
        if (fp == framePointer) return instructionPointer;
    } else if (fp == page->headFP) {
        return longAt(page->headSP);
    }
    return frameCallerSavedIP(findFrameAboveinPage(fp, page));
}

UWord framePCForContext(UWord fp, UWord resumption) {
    if (resumption == ceCannotResumeTrampoline) return nilObj;
    if (frameIsMachineCode(fp)) return encodedMachineCodePCForFrame(fp, resumption);
    return integerObjectOf(static_cast<Word>(resumptionInstructionPointer(resumption, fp) - frameMethod(fp) - 2));
}

// ---- Base frames ----------------------------------------------------------------

// A context's stack pointer is checked against the object before its slots are
// copied onto a page: a context saved by a faulty image could claim more slots
// than it has, and the copy would then read past the object.
static Word checkedContextStackPointer(UWord context, Word argumentCountOfContext) {
    UWord spOop = fetchPointerofObject(StackPointerIndex, context);
    Word sp = isIntegerObject(spOop) ? integerValueOf(spOop) : 0;
    Word capacity = static_cast<Word>(numSlotsOf(context)) - CtxtTempFrameStart;
    if (sp < argumentCountOfContext) sp = argumentCountOfContext;
    if (sp > capacity) error("context stack pointer out of range");
    return sp;
}

StackPage *makeBaseFrameFor(UWord context) {
    UWord methodOop = fetchPointerofObject(MethodIndex, context);
    UWord closure = fetchPointerofObject(ClosureIndex, context);
    bool isBlock = closure != nilObj;
    if (isIntegerObject(methodOop) || !isCompiledMethod(methodOop)) error("context without a method");
    // A machine-code pc needs the method's machine code, compiled (and the zone compacted)
    // before the page is taken, while every page in use is complete.
    UWord pcOop = fetchPointerofObject(InstructionPointerIndex, context);
    bool machineCode = isIntegerObject(pcOop) && integerValueOf(pcOop) < -1;
    if (machineCode && !receiverFitsMachineCodeOfContext(context, methodOop)) {
        // Resumed interpreted, at the bytecode the machine-code pc stands for.
        UWord bytecodePC = mustMapMachineCodePCcontext(pcOop, context);
        if (bytecodePC != nilObj) {
            storePointerUncheckedofObjectwithValue(InstructionPointerIndex, context, bytecodePC);
            pcOop = bytecodePC;
            machineCode = false;
        }
    }
    UWord resumption = 0;
    UWord machineCodeMethodWord = machineCode ? machineCodeFrameWordsForContext(context, methodOop, isBlock, &resumption) : 0;
    StackPage *page = newStackPage();
    UWord sp = page->baseAddress;
    longAtput(sp, fetchPointerofObject(SenderIndex, context));
    sp -= BytesPerWord;
    longAtput(sp, context);
    Word n = isBlock ? integerValueOf(fetchPointerofObject(ClosureNumArgsIndex, closure)) : argumentCountOf(methodOop);
    if (n < 0 || n > 15 || CtxtTempFrameStart + n > static_cast<Word>(numSlotsOf(context)))
        error("context argument count out of range");
    Word stackp = checkedContextStackPointer(context, n);
    auto pushWord = [&](UWord w) { sp -= BytesPerWord; longAtput(sp, w); };
    pushWord(isBlock ? closure : fetchPointerofObject(ReceiverIndex, context));
    for (Word i = 0; i < n; i++) pushWord(fetchPointerofObject(CtxtTempFrameStart + i, context));
    pushWord(ceBaseFrameReturnTrampoline);
    pushWord(0);
    UWord fp = sp;
    page->baseFP = page->headFP = fp;
    if (machineCode) {
        // The frame runs the method's machine code again.
        pushWord(machineCodeMethodWord);
        pushWord(context);
    } else {
        pushWord(methodOop);
        pushWord(context);
        pushWord(1 + (n << 8) + 0x10000 + (isBlock ? 0x1000000 : 0));
        pushWord(0);
        // Any other pc that is not a non-negative SmallInteger (nil, or -1) gives a
        // frame that cannot be resumed: returning into it reports cannot-return.
        if (isIntegerObject(pcOop) && integerValueOf(pcOop) >= 0) {
            UWord pc = integerValueOf(pcOop);
            UWord firstByte = firstBytecodeOffsetOf(methodOop) - BytesPerWord;  // as a 1-based pc minus 1
            if (pc < firstByte + 1 || pc > byteSizeOf(methodOop) + 1) error("context pc out of range");
            resumption = methodOop + pc + 2;
        } else {
            resumption = ceCannotResumeTrampoline;
        }
    }
    pushWord(fetchPointerofObject(ReceiverIndex, context));
    for (Word i = n; i < stackp; i++) pushWord(fetchPointerofObject(CtxtTempFrameStart + i, context));
    // A method context that holds fewer slots than its method has temporaries
    // gets the missing ones as nil, so that every temporary lies in the frame.
    if (!isBlock)
        for (Word i = stackp; i < static_cast<Word>(tempCountOf(methodOop)); i++) pushWord(nilObj);
    pushWord(resumption);
    page->headSP = sp;
    if (sp < page->realStackLimit) error("context too large for a stack page");
    storePointerUncheckedofObjectwithValue(SenderIndex, context, fp + 1);
    storePointerUncheckedofObjectwithValue(InstructionPointerIndex, context, 1);
    return page;
}

// ---- Moving frames -------------------------------------------------------------------

// The frames above callerFP have left the page: callerFP becomes its head frame, with
// topSlot (the receiver slot of the frame it called) as the head stack pointer. The slot
// gets the word a resumption of the page returns through: an interpreter pc goes into the
// frame's saved-ip field and the slot returns to the interpreter.
static void makeHeadFrameOfPage(StackPage *page, UWord callerFP, UWord topSlot, UWord returnAddress) {
    if (returnAddress >= heapBase) {
        longAtput(callerFP + FoxIFSavedIP, returnAddress);
        returnAddress = ceReturnToInterpreterTrampoline;
    }
    longAtput(topSlot, returnAddress);
    page->headSP = topSlot;
    page->headFP = callerFP;
}

UWord moveFramesInthroughtoPage(StackPage *page, UWord frameFP, StackPage *newPage) {
    UWord headSP = page == stackPage ? stackPointer : page->headSP;
    UWord headFP = page == stackPage ? framePointer : page->headFP;
    // On a page that is not current the word at headSP is the resumption word;
    // on the current page the instruction pointer lives in the register and is
    // not moved with the frames.
    UWord callerFP = frameCallerFP(frameFP);
    UWord context = frameHasContext(frameFP) ? frameContext(frameFP)
                                             : marryFrameSP(frameFP, frameFP + frameReceiverOffset(frameFP));
    UWord callerContext = callerFP ? frameContext(callerFP) : longAt(page->baseAddress);
    UWord dst = newPage->baseAddress;
    longAtput(dst, callerContext);
    dst -= BytesPerWord;
    longAtput(dst, context);
    UWord srcTop = frameCallerStackPointer(frameFP) - BytesPerWord;  // F's receiver slot
    UWord words = (srcTop - headSP) / BytesPerWord + 1;
    UWord delta = (dst - BytesPerWord) - srcTop;  // new address = old + delta
    for (UWord i = 0; i < words; i++) {
        UWord src = srcTop - i * BytesPerWord;
        longAtput(src + delta, longAt(src));
    }
    newPage->headSP = headSP + delta;
    newPage->headFP = headFP + delta;
    newPage->baseFP = frameFP + delta;
    UWord returnAddress = frameCallerSavedIP(frameFP);
    if (callerFP) {
        makeHeadFrameOfPage(page, callerFP, srcTop, returnAddress);
    } else {
        freeStackPage(page);
    }
    UWord newBase = frameFP + delta;
    longAtput(newBase + FoxSavedFP, 0);
    longAtput(newBase + FoxCallerSavedIP, ceBaseFrameReturnTrampoline);
    for (UWord f = newPage->headFP; f != 0; f = frameCallerFP(f)) {
        UWord caller = frameCallerFP(f);
        if (caller) longAtput(f + FoxSavedFP, caller + delta);
        if (frameHasContext(f)) {
            UWord ctx = frameContext(f);
            storePointerUncheckedofObjectwithValue(SenderIndex, ctx, f + 1);
            storePointerUncheckedofObjectwithValue(InstructionPointerIndex, ctx, frameCallerFP(f) + 1);
        }
    }
    return newBase;
}

void handleStackOverflow() {
    if (stackPointer >= stackPage->realStackLimit) return;
    statStackOverflow++;
    UWord f = framePointer;
    if (stackPage != overflowedPage) {
        overflowedPage = stackPage;
        extraFramesToMoveOnOverflow = 0;
    } else {
        extraFramesToMoveOnOverflow++;
        for (Word i = 0; i < extraFramesToMoveOnOverflow; i++) {
            UWord caller = frameCallerFP(f);
            if (caller == 0 || caller >= stackPage->baseAddress - overflowLimit || isBaseFrame(caller)) break;
            f = caller;
        }
    }
    UWord caller = frameCallerFP(f);
    if (caller != 0 && !frameHasContext(caller)) marryFrameSP(caller, frameCallerStackPointer(f));
    StackPage *page = stackPage;
    StackPage *fresh = newStackPage();
    moveFramesInthroughtoPage(page, f, fresh);
    // The old page keeps its callers; its head was recorded by the move.
    setStackPageAndLimit(fresh);
    markStackPageMostRecentlyUsed(fresh);
    framePointer = fresh->headFP;
    stackPointer = fresh->headSP;
}

// ---- Divorce ----------------------------------------------------------------------

// Copies a frame's arguments, temporaries and stack into its context. The copy
// never writes past the context: a frame deeper than its context is a fault of
// the method, reported rather than allowed to overwrite the next object.
static void copyFrameIntoContext(UWord fp, UWord sp, UWord context) {
    Word n = frameNumArgs(fp);
    Word capacity = static_cast<Word>(numSlotsOf(context)) - CtxtTempFrameStart;
    Word depth = static_cast<Word>(fp + frameReceiverOffset(fp) - sp) / BytesPerWord;
    if (depth < 0) depth = 0;
    if (n + depth > capacity) error("frame too deep for its context");
    for (Word i = 0; i < n; i++)
        storePointerofObjectwithValue(CtxtTempFrameStart + i, context, longAt(frameArgumentAddress(fp, n, i)));
    for (Word j = 0; j < depth; j++)
        storePointerofObjectwithValue(CtxtTempFrameStart + n + j, context, longAt(fp + frameFirstTempOffset(fp) - (j << ShiftForWord)));
    storePointerUncheckedofObjectwithValue(StackPointerIndex, context, integerObjectOf(n + depth));
}

void divorceFramesIn(StackPage *page) {
    statStackPageDivorce++;
    UWord fp = page == stackPage ? framePointer : page->headFP;
    UWord sp = page == stackPage ? stackPointer : page->headSP + BytesPerWord;
    UWord resumption = page == stackPage ? instructionPointer : longAt(page->headSP);
    UWord youngerContext = 0;
    while (true) {
        UWord context = frameHasContext(fp) ? frameContext(fp) : marryFrameSP(fp, sp);
        copyFrameIntoContext(fp, sp, context);
        storePointerUncheckedofObjectwithValue(InstructionPointerIndex, context, framePCForContext(fp, resumption));
        if (youngerContext) storePointerofObjectwithValue(SenderIndex, youngerContext, context);
        youngerContext = context;
        UWord caller = frameCallerFP(fp);
        if (caller == 0) break;
        resumption = frameCallerSavedIP(fp);
        sp = frameCallerStackPointer(fp);
        fp = caller;
    }
    storePointerofObjectwithValue(SenderIndex, youngerContext, longAt(page->baseAddress));
    page->baseFP = 0;
}

void externalDivorceFrameandContext(UWord fp, UWord context) {
    StackPage *page = stackPageFor(fp);
    if (page != stackPage) markStackPageNextMostRecentlyUsed(page);
    UWord callee = findFrameAboveinPage(fp, page);
    UWord sp = callee ? frameCallerStackPointer(callee) : frameStackPointer(fp, page);
    copyFrameIntoContext(fp, sp, context);
    UWord caller = frameCallerFP(fp);
    UWord sender = caller ? ensureFrameIsMarried(caller, frameCallerStackPointer(fp)) : longAt(page->baseAddress);
    UWord resumption;
    if (callee) {
        resumption = frameCallerSavedIP(callee);
        bool wasCurrent = page == stackPage;
        StackPage *fresh = newStackPage();
        moveFramesInthroughtoPage(page, callee, fresh);
        if (wasCurrent) {
            setStackPageAndLimit(fresh);
            framePointer = fresh->headFP;
            stackPointer = fresh->headSP;
        }
        markStackPageMostRecentlyUsed(fresh);
    } else {
        resumption = frameResumptionAddress(fp, page);
    }
    storePointerUncheckedofObjectwithValue(InstructionPointerIndex, context, framePCForContext(fp, resumption));
    storePointerofObjectwithValue(SenderIndex, context, sender);
    if (caller) {
        UWord receiverSlot = frameCallerStackPointer(fp) - BytesPerWord;
        makeHeadFrameOfPage(page, caller, receiverSlot, frameCallerSavedIP(fp));
    } else {
        freeStackPage(page);
    }
}

UWord externalEnsureIsBaseFrame(UWord fp) {
    if (isBaseFrame(fp)) return fp;
    StackPage *page = stackPageFor(fp);
    bool onCurrent = page == stackPage;
    UWord callerContext = ensureFrameIsMarried(frameCallerFP(fp), frameCallerStackPointer(fp));
    UWord newFP = storeSenderOfFramewithValue(fp, callerContext);
    if (onCurrent) {
        framePointer = stackPage->headFP;
        stackPointer = stackPage->headSP;
    } else {
        markStackPageMostRecentlyUsed(stackPage);
    }
    return newFP;
}

void tearDownAndRebuildFrameForCannotReturnBaseFrameReturnFromtoreturnValue(UWord context, UWord sender, UWord value) {
    storePointerofObjectwithValue(SenderIndex, context, sender);
    storePointerUncheckedofObjectwithValue(InstructionPointerIndex, context, integerObjectOf(-1));
    instructionPointer = 0;
    StackPage *page = makeBaseFrameFor(context);
    setStackPageAndLimit(page);
    markStackPageMostRecentlyUsed(page);
    framePointer = page->headFP;
    stackPointer = page->headSP;
    longAtput(stackPointer, value);
    instructionPointer = ceCannotResumeTrampoline;
}

void ifValidWriteBackStackPointersSaveTo(UWord fp, UWord sp, UWord *savedFP, UWord *savedSP) {
    if (savedFP) *savedFP = framePointer;
    if (savedSP) *savedSP = stackPointer;
    // Inside the stack zone; the page records are allocated apart from it.
    if ((fp & 3) == 0 && addressIsInStackZone(fp)) framePointer = fp;
    if ((sp & 3) == 0 && addressIsInStackZone(sp)) stackPointer = sp;
}
