// Polymorphic inline caches: closed PICs (up to six class-tag cases at one send
// site), the open PIC of a selector (a probe of the interpreter's method cache),
// the not-understood PIC, their measurement at start-up, and the miss handlers
// that move a send site from one method to a closed PIC to the open PIC.
//
// A closed PIC from +24: the not-understood path (ecx := 0) and the abort call
// whose return address is at missOffset, the checked entry (receiver's tag into
// eax), case 0 (compare with the tag the site loaded into ecx), cases 1-5
// (`cmp eax, tag; mov ebx, operand; jz target`) and the end part (`mov ecx, pic;
// jmp miss routine`), which each new case is written over.
#include <cstring>
#include "jitlinking.h"
#include "jitcodezone.h"
#include "jitcompiler.h"
#include "jitcompilerinternal.h"
#include "jitruntime.h"
#include "hostservices.h"
#include "interpreter/registers.h"
#include "interpreter/methodcache.h"
#include "interpreter/interrupts.h"
#include "interpreter/machinecode.h"
#include "objectmemory.h"
#include "memory/specialclasses.h"

UWord firstCPICCaseOffset = 0, cPICCaseSize = 0, cPICEndSize = 0, closedPICSize = 0, openPICSize = 0;

UWord abortOffset() { return missOffset; }
UWord interpretOffset() { return missOffset; }
UWord mnuOffset() { return missOffset; }

static Word w(UWord value) { return static_cast<Word>(value); }
static Word routineIndexFor(Word numArgs) { return numArgs < 2 ? numArgs : 2; }

// ---- Closed PIC cases --------------------------------------------------------------------------

// Case 0 is `cmp ecx, eax; jnz; mov ebx, operand; jmp target`, the others
// `cmp eax, tag; mov ebx, operand; jz target`.
UWord closedPICCaseTarget(UWord pic, Word i) {
    UWord end = cPICCaseEnd(pic, i);
    return end + longAt(end - 4);
}

// A case runs the method's machine code when it has some (operand 0), else the
// abort call interprets the operand; a not-understood case goes to the path that
// clears ecx first, and the abort routine then reports the selector as not understood.
static void caseOperandAndTarget(UWord pic, UWord method, bool isMNUCase, UWord &operand, UWord &target) {
    if (isMNUCase) {
        operand = method;
        target = pic + sizeof(JovMethod);
    } else if (UWord jm = jovMethodOfMethod(method)) {
        operand = 0;
        target = jm + jmNoCheckEntryOffset;
    } else {
        operand = method;
        target = pic + missOffset - 5;
    }
}

// ---- Generation -------------------------------------------------------------------------------

static AbstractInstruction picOpcodes[100];
static AnnotationEntry picAnnotations[16];

static void startPIC(Word count) {
    std::memset(picOpcodes, 0, sizeof picOpcodes);
    setAbstractInstructionArrays(picOpcodes, count, nullptr, 0);
    setAnnotationArray(picAnnotations, 16);
    labelCounter = 0;
}

static void endPIC() {
    setAbstractInstructionArrays(nullptr, 0, nullptr, 0);
    setAnnotationArray(nullptr, 0);
}

// The not-understood path and the abort call; answers the call (interpretCall).
static AbstractInstruction *genPICPrologue(Word numArgs) {
    genoperandoperand(MoveCqR, 0, ClassReg);
    AbstractInstruction *interpretCall = genoperand(Call, w(picAbortTrampolines[routineIndexFor(numArgs)]));
    genoperand(AlignmentNops, 8);
    return interpretCall;
}

static AbstractInstruction *genCPICCase(UWord tag, UWord operand, UWord target) {
    AbstractInstruction *first = genoperandoperand(CmpCwR, w(tag), TempReg);
    genoperandoperand(MoveCwR, w(operand), SendNumArgsReg);
    genoperand(JumpLongZero, w(target));
    return first;
}

static AbstractInstruction *genCPICEnd(UWord pic, Word numArgs) {
    AbstractInstruction *first = genoperandoperand(MoveCwR, w(pic), ClassReg);
    genoperand(JumpLong, w(picMissTrampolines[routineIndexFor(numArgs)]));
    return first;
}

struct CPICCase {
    UWord tag, operand, target;
};

struct CPICLayout {
    AbstractInstruction *case0End, *case1Start, *case2Start, *endStart;
};

// The whole closed PIC for pic: case 0 and the cases given, then the end part.
static CPICLayout genClosedPIC(UWord pic, Word numArgs, UWord case0Operand, UWord case0Target, const CPICCase *cases,
                               Word numCases) {
    CPICLayout layout{};
    genPICPrologue(numArgs);
    getInlineCacheClassTagFrominto(ReceiverResultReg, TempReg);
    genoperandoperand(CmpRR, ClassReg, TempReg);
    AbstractInstruction *toNextCase = genoperand(JumpNonZero, 0);
    genoperandoperand(MoveCwR, w(case0Operand), SendNumArgsReg);
    layout.case0End = genoperand(JumpLong, w(case0Target));
    for (Word i = 0; i < numCases; i++) {
        AbstractInstruction *first = genCPICCase(cases[i].tag, cases[i].operand, cases[i].target);
        if (i == 0) layout.case1Start = first;
        if (i == 1) layout.case2Start = first;
    }
    layout.endStart = genCPICEnd(pic, numArgs);
    jmpTarget(toNextCase, operandFor(numCases > 0 ? layout.case1Start : layout.endStart));
    return layout;
}

static UWord endOf(AbstractInstruction *i) { return i->address + static_cast<UWord>(i->machineCodeSize); }

// Sizes the closed PIC once with six cases of placeholder constants at the start of
// the methods (nothing is written there).
void generateClosedPICPrototype() {
    startPIC(42);
    UWord pic = methodZoneBase;
    CPICCase cases[numPICCases - 1];
    for (Word i = 0; i < numPICCases - 1; i++) cases[i] = {0x12345678, 0x12345678, pic + sizeof(JovMethod)};
    CPICLayout l = genClosedPIC(pic, 0, 0, pic + sizeof(JovMethod), cases, numPICCases - 1);
    computeMaximumSizes();
    Word codeSize = generateInstructionsAt(pic + sizeof(JovMethod));
    firstCPICCaseOffset = endOf(l.case0End) - pic;
    cPICCaseSize = l.case2Start->address - l.case1Start->address;
    cPICEndSize = pic + sizeof(JovMethod) + static_cast<UWord>(codeSize) - l.endStart->address;
    closedPICSize = (sizeof(JovMethod) + static_cast<UWord>(codeSize) + 7) & ~UWord(7);
    endPIC();
}

// Assembles the instructions at address and answers the end, or 0 when they would
// pass limit (nothing is written then).
static UWord assembleAtwithin(UWord address, UWord limit) {
    computeMaximumSizes();
    Word size = generateInstructionsAt(address);
    if (address + static_cast<UWord>(size) > limit) return 0;
    return outputInstructionsAt(address);
}

static void fillClosedPICHeader(UWord pic, UWord selector, Word numArgs, Word numCases, bool hasMNUCase) {
    JovMethod *h = jovMethodAt(pic);
    h->objectHeader = 0;
    h->numArgs = static_cast<uint8_t>(numArgs);
    h->typeBits = 0;
    jmTypeOfput(pic, JMClosedPIC);
    if (hasMNUCase) byteAtput(pic + 5, byteAt(pic + 5) | JMPICHasMNUCaseBit);
    jmUsageCountOfput(pic, ClosedPICInitialUsageCount);
    h->stackCheckOffset = static_cast<uint16_t>(numCases);
    h->blockSize = static_cast<uint16_t>(closedPICSize);
    h->blockEntryOffset = 0;
    h->methodObject = 0;
    h->methodHeader = 0;
    h->selector = selector;
}

static void checkBreakSelector(UWord selector) {
    if (isBreakSelector(selector)) compilationBreakpointFor(selector);
}

// Allocates and writes a closed PIC; answers it or a failure code. The collector
// visits closed PICs only in full collections and becomes, so no constant of
// one may be young.
static Word buildClosedPIC(UWord selector, Word numArgs, UWord case0Operand, UWord case0Target, UWord case1Method,
                           UWord case1Tag, bool case1IsMNU, bool withCase1, bool hasMNUCase) {
    checkBreakSelector(selector);
    if (isYoung(selector) || isYoung(case0Operand) || (withCase1 && (isYoung(case1Method) || isYoung(case1Tag))))
        return JovFailPIC;
    if (closedPICSize == 0) return JovFailNoRoom;
    Word allocated = allocateJovMethodEntry(closedPICSize);
    if (isJovFailure(allocated)) return JovFailNoRoom;
    UWord pic = static_cast<UWord>(allocated);
    std::memset(pointerTo<void>(pic), 0, closedPICSize);
    CPICCase c{};
    if (withCase1) {
        c.tag = case1Tag;
        caseOperandAndTarget(pic, case1Method, case1IsMNU, c.operand, c.target);
    }
    // case0Target 0 stands for this PIC's not-understood path.
    startPIC(42);
    genClosedPIC(pic, numArgs, case0Operand, case0Target ? case0Target : pic + sizeof(JovMethod), &c, withCase1 ? 1 : 0);
    UWord end = assembleAtwithin(pic + sizeof(JovMethod), pic + closedPICSize);
    endPIC();
    if (end == 0) {
        mzFreeStart = pic;
        return JovFailNoRoom;
    }
    fillClosedPICHeader(pic, selector, numArgs, withCase1 ? 2 : 1, hasMNUCase);
    return allocated;
}

Word jovPICSelectornumArgsCase0MethodCase1MethodtagisMNUCase(UWord selector, Word numArgs, UWord case0JovMethod,
                                                            UWord case1Method, UWord case1Tag, bool isMNUCase) {
    return buildClosedPIC(selector, numArgs, 0, case0JovMethod + jmNoCheckEntryOffset, case1Method, case1Tag, isMNUCase,
                          true, isMNUCase);
}

UWord jovMNUPICSelectormethodOperandnumArgs(UWord selector, UWord methodOperand, Word numArgs) {
    Word pic = buildClosedPIC(selector, numArgs, methodOperand, 0, 0, 0, false, false, true);
    if (pic == JovFailNoRoom) callForJovCompiledCodeCompaction();
    return isJovFailure(pic) ? 0 : static_cast<UWord>(pic);
}

// The not-understood method is looked up without disturbing the send in progress.
void linkSendToMNUPICFornumArgsreceiver(UWord returnAddress, UWord sendingJovMethod, UWord selector, Word numArgs,
                                        UWord receiver) {
    UWord savedSelector = messageSelector, savedMethod = newMethod, savedClass = lkupClass;
    UWord savedFunction = primitiveFunctionPointer;
    messageSelector = splObj(SelectorDoesNotUnderstand);
    UWord method = lookupMethodNoMNUEtcInClass(fetchClassOf(receiver)) == 0 ? newMethod : 0;
    if (method && (!isNonIntegerObject(method) || !isCompiledMethod(method))) method = 0;
    if (method && !jovMethodOfMethod(method) && methodShouldBeJovged(method)) jovselector(method, messageSelector);
    messageSelector = savedSelector;
    newMethod = savedMethod;
    lkupClass = savedClass;
    primitiveFunctionPointer = savedFunction;
    if (UWord pic = jovMNUPICSelectormethodOperandnumArgs(selector, method, numArgs))
        linkSendAtintooffsetreceiver(returnAddress, sendingJovMethod, pic, jmEntryOffset, receiver);
}

bool jovExtendPICCaseNMethodtagisMNUCase(UWord closedPIC, UWord caseMethod, UWord caseTag, bool isMNUCase) {
    Word cases = cPICNumCases(closedPIC);
    if (jmTypeOf(closedPIC) != JMClosedPIC || cases < 1 || cases >= numPICCases) return false;
    if (isYoung(caseMethod) || isYoung(caseTag)) return false;
    CPICCase c{caseTag, 0, 0};
    caseOperandAndTarget(closedPIC, caseMethod, isMNUCase, c.operand, c.target);
    startPIC(5);
    genCPICCase(c.tag, c.operand, c.target);
    genCPICEnd(closedPIC, jovMethodAt(closedPIC)->numArgs);
    UWord end = assembleAtwithin(cPICCaseEnd(closedPIC, cases - 1), closedPIC + closedPICSize);
    endPIC();
    if (end == 0) return false;
    if (isMNUCase) byteAtput(closedPIC + 5, byteAt(closedPIC + 5) | JMPICHasMNUCaseBit);
    jovMethodAt(closedPIC)->stackCheckOffset = static_cast<uint16_t>(cases + 1);
    return true;
}

// ---- Open PICs -----------------------------------------------------------------------------------

// One probe of the method cache at the entry whose byte offset is in ecx: selector,
// then class (kept in ebx); answers the jump taken on a mismatch of each and appends
// the jump taken on a hit (to found, or falling into it when found is null).
struct ProbeJumps {
    AbstractInstruction *selectorMiss, *classMiss;
};

static void annotateSelector(AbstractInstruction *i, UWord selector, bool alwaysMark) {
    if (alwaysMark) annotatewith(i, MapObjectReference);
    else annotateobjRef(i, selector);
}

static ProbeJumps genProbe(UWord selector, bool alwaysMark) {
    UWord cache = methodCacheAddress();
    genoperandoperandoperand(MoveMwrR, w(cache + 4), ClassReg, TempReg);
    annotateSelector(genoperandoperand(CmpCwR, w(selector), TempReg), selector, alwaysMark);
    ProbeJumps j;
    j.selectorMiss = genoperand(JumpNonZero, 0);
    genoperandoperandoperand(MoveMwrR, w(cache + 8), ClassReg, TempReg);
    genoperandoperand(CmpRR, SendNumArgsReg, TempReg);
    j.classMiss = genoperand(JumpNonZero, 0);
    return j;
}

// The probe index of the second and third probe: (class xor selector), shifted.
static AbstractInstruction *genProbeIndex(UWord selector, Word shift, bool alwaysMark) {
    AbstractInstruction *first = genoperandoperand(MoveRR, SendNumArgsReg, ClassReg);
    annotateSelector(genoperandoperand(XorCwR, w(selector), ClassReg), selector, alwaysMark);
    if (shift) genoperandoperand(LogicalShiftLeftCqR, shift, ClassReg);
    genoperandoperand(AndCqR, 0x3FF0, ClassReg);
    return first;
}

// The open PIC's code for pic. With alwaysMark every selector constant gets an
// object-reference mark, as the largest map any open PIC can need.
static void compileOpenPICnumArgs(UWord pic, UWord selector, Word numArgs, bool alwaysMark) {
    AbstractInstruction *interpretCall = genPICPrologue(numArgs);
    UWord cache = methodCacheAddress();
    genGetClassObjectOfintoscratchReg(ReceiverResultReg, ClassReg, TempReg);
    genoperandoperand(MoveRR, ClassReg, SendNumArgsReg);
    annotateSelector(genoperandoperand(XorCwR, w(selector), ClassReg), selector, alwaysMark);
    genoperandoperand(LogicalShiftLeftCqR, 2, ClassReg);
    genoperandoperand(AndCqR, 0x3FF0, ClassReg);
    ProbeJumps p1 = genProbe(selector, alwaysMark);
    // Found: the entry's method; a SmallInteger header slot means no machine code.
    AbstractInstruction *found = genoperandoperandoperand(MoveMwrR, w(cache + 12), ClassReg, SendNumArgsReg);
    genoperandoperandoperand(MoveMwrR, BytesPerWord, SendNumArgsReg, TempReg);
    genoperandoperand(MoveRR, TempReg, ClassReg);
    genoperandoperand(AndCqR, 1, TempReg);
    genoperand(JumpNonZero, operandFor(interpretCall));
    genoperandoperand(AddCqR, w(jmNoCheckEntryOffset), ClassReg);
    genoperand(JumpR, ClassReg);

    AbstractInstruction *probe2 = genProbeIndex(selector, 1, alwaysMark);
    jmpTarget(p1.selectorMiss, operandFor(probe2));
    jmpTarget(p1.classMiss, operandFor(probe2));
    ProbeJumps p2 = genProbe(selector, alwaysMark);
    genoperand(Jump, operandFor(found));

    AbstractInstruction *probe3 = genProbeIndex(selector, 0, alwaysMark);
    jmpTarget(p2.selectorMiss, operandFor(probe3));
    jmpTarget(p2.classMiss, operandFor(probe3));
    ProbeJumps p3 = genProbe(selector, alwaysMark);
    genoperand(Jump, operandFor(found));

    // Miss: into the run time with the PIC, register arguments spilled as a send's.
    AbstractInstruction *miss = newLabel();
    jmpTarget(p3.selectorMiss, operandFor(miss));
    jmpTarget(p3.classMiss, operandFor(miss));
    genPushRegisterArgsForNumArgs(numArgs);
    genoperandoperand(MoveRAw, FPReg, w(addressOf(&framePointer)));
    genoperandoperand(MoveRAw, SPReg, w(addressOf(&stackPointer)));
    genoperandoperand(MoveAwR, w(addressOf(&CStackPointer)), SPReg);
    if (cFramePointerInUse) genoperandoperand(MoveAwR, w(addressOf(&CFramePointer)), FPReg);
    annotatewith(genoperandoperand(MoveCwR, w(pic), SendNumArgsReg), MapAbsolutePCReference);
    genoperandoperand(SubCqR, 12, SPReg);
    genoperand(PushR, SendNumArgsReg);
    annotatewith(genoperand(Call, w(addressOf(reinterpret_cast<void *>(&ceSendFromInLineCacheMiss)))), MapRelativeCall);
}

// Every mark must lie at or after the unchecked entry, where the map's running pc starts.
static bool marksFollowUncheckedEntry(UWord pic) {
    for (Word i = 0; i < annotationIndex; i++)
        if (annotationPC(annotations[i]) < pic + jmNoCheckEntryOffset) return false;
    return !annotationsOverflowed;
}

static UWord openPICSizeFor(Word codeSize, Word mapBytes) {
    return ((sizeof(JovMethod) + static_cast<UWord>(codeSize) + 7) & ~UWord(7)) +
           ((static_cast<UWord>(mapBytes) + 2 + 7) & ~UWord(7));
}

void generateOpenPICPrototype() {
    startPIC(100);
    UWord pic = methodZoneBase;
    compileOpenPICnumArgs(pic, 0x12345678, 1, true);
    computeMaximumSizes();
    Word codeSize = generateInstructionsAt(pic + sizeof(JovMethod));
    if (!marksFollowUncheckedEntry(pic)) error("open PIC marks precede the unchecked entry");
    openPICSize = openPICSizeFor(codeSize, mapBytesForAnnotationsfrom(pic + jmNoCheckEntryOffset));
    endPIC();
}

void generatePICPrototypes() {
    generateClosedPICPrototype();
    generateOpenPICPrototype();
}

UWord openPICWithSelectornumArgs(UWord selector, Word numArgs) {
    for (UWord pic = openPICList; pic != 0; pic = jovMethodAt(pic)->methodObject)
        if (jovMethodAt(pic)->selector == selector && jovMethodAt(pic)->numArgs == numArgs) return pic;
    return 0;
}

Word jovOpenPICSelectornumArgs(UWord selector, Word numArgs) {
    checkBreakSelector(selector);
    if (openPICSize == 0) return JovFailNoRoom;
    Word allocated = allocateJovMethodEntry(openPICSize);
    if (isJovFailure(allocated)) return JovFailNoRoom;
    UWord pic = static_cast<UWord>(allocated);
    std::memset(pointerTo<void>(pic), 0, openPICSize);
    JovMethod *h = jovMethodAt(pic);
    h->blockSize = static_cast<uint16_t>(openPICSize);
    // A young selector is listed before any code refers to it, or the PIC is not made.
    if (isYoung(selector) && !ensureInYoungReferrers(pic)) {
        mzFreeStart = pic;
        return JovFailNoRoom;
    }
    startPIC(100);
    compileOpenPICnumArgs(pic, selector, numArgs, false);
    computeMaximumSizes();
    Word codeSize = generateInstructionsAt(pic + sizeof(JovMethod));
    bool fits = marksFollowUncheckedEntry(pic) &&
                openPICSizeFor(codeSize, mapBytesForAnnotationsfrom(pic + jmNoCheckEntryOffset)) <= openPICSize;
    if (fits) writeMapForAnnotationsinfromcodeEnd(pic, pic + jmNoCheckEntryOffset, outputInstructionsAt(pic + sizeof(JovMethod)));
    endPIC();
    if (!fits) {
        if (jmRefersToYoung(pic)) jmTypeOfput(pic, JMFree);  // listed: it stays, free, until the list is pruned
        else mzFreeStart = pic;
        return JovFailNoRoom;
    }
    h->objectHeader = 0;
    h->numArgs = static_cast<uint8_t>(numArgs);
    jmTypeOfput(pic, JMOpenPIC);
    jmUsageCountOfput(pic, OpenPICInitialUsageCount);
    h->stackCheckOffset = 0;
    h->blockEntryOffset = 0;
    h->methodHeader = 0;
    h->selector = selector;
    h->methodObject = openPICList;
    openPICList = pic;
    return allocated;
}

// ---- Linking sites to PICs --------------------------------------------------------------------------

// A super send looks up from the method's class: an open PIC would look up from the
// receiver's class and run the wrong method, so a super send site is never patched.
static bool isSuperSendSite(UWord returnAddress) {
    UWord target = sendSiteTargetAt(returnAddress);
    for (UWord routine : superSendTrampolines)
        if (target == routine) return true;
    return isInMethods(target) && !isCheckedEntryPoint(target);
}

UWord linkSiteToOpenPICFornumArgs(UWord returnAddress, UWord selector, Word numArgs) {
    if (!isSendSiteAt(returnAddress) || isSuperSendSite(returnAddress)) return 0;
    UWord sender = methodFor(returnAddress);
    if (sender == 0 || jmTypeOf(sender) != JMMethod) return 0;
    UWord pic = openPICWithSelectornumArgs(selector, numArgs);
    if (pic == 0) {
        Word made = jovOpenPICSelectornumArgs(selector, numArgs);
        if (isJovFailure(made)) {
            if (made == JovFailNoRoom) callForJovCompiledCodeCompaction();
            return 0;
        }
        pic = static_cast<UWord>(made);
    }
    // The selector becomes the site's tag: a young one needs the sender listed.
    if (isYoung(selector) && !ensureInYoungReferrers(sender)) return 0;
    rewriteSendSiteAttotag(returnAddress, pic + jmEntryOffset, selector);
    codeModified = 1;
    return pic;
}

Word patchToOpenPICFornumArgsreceiver(UWord selector, Word numArgs, UWord receiver) {
    UWord pic = linkSiteToOpenPICFornumArgs(stackTop(), selector, numArgs);
    if (pic == 0) return 0;
    executeJovMethodFromLinkedSendwithReceiver(pic, receiver);
    return 1;
}

// ---- Miss handlers -------------------------------------------------------------------------------

struct MissLookup {
    UWord method;  // 0: none
    Word error;    // 0, SelectorDoesNotUnderstand or SelectorCannotInterpret
};

static bool isLookupError(UWord answer) { return answer == SelectorDoesNotUnderstand || answer == SelectorCannotInterpret; }

// The method found for selector, compiled when it may be; a not-understood selector
// looks up the not-understood method instead and keeps its error.
static MissLookup lookupForMissreceiver(UWord selector, UWord receiver) {
    MissLookup lk{0, 0};
    UWord answer = lookupreceiver(selector, receiver);
    if (answer == SelectorDoesNotUnderstand) {
        lk.error = SelectorDoesNotUnderstand;
        selector = splObj(SelectorDoesNotUnderstand);
        answer = lookupreceiver(selector, receiver);
        if (isLookupError(answer)) return lk;
    } else if (answer == SelectorCannotInterpret) {
        lk.error = SelectorCannotInterpret;
        return lk;
    }
    if (!isNonIntegerObject(answer) || !isCompiledMethod(answer)) {
        if (lk.error == 0) lk.error = SelectorCannotInterpret;
        return lk;
    }
    lk.method = answer;
    if (!jovMethodOfMethod(answer) && methodShouldBeJovged(answer)) jovselector(answer, selector);
    return lk;
}

// A lookup error other than not-understood, a young class or method, or no method
// at all cannot go into a closed PIC: the site moves to the open PIC.
static bool needsOpenPIC(const MissLookup &lk, UWord tag) {
    return (lk.error != 0 && lk.error != SelectorDoesNotUnderstand) || isYoung(tag) || lk.method == 0 ||
           isYoung(lk.method);
}

static PICMiss toOpenPIC(UWord returnAddress, UWord selector, Word numArgs) {
    UWord pic = linkSiteToOpenPICFornumArgs(returnAddress, selector, numArgs);
    return pic ? PICMiss{PICMissEnterOpenPIC, pic} : PICMiss{PICMissSend, 0};
}

static PICMiss linkSiteToPIC(UWord returnAddress, UWord pic) {
    rewriteSendSiteAttotag(returnAddress, pic + jmEntryOffset, sendSiteTagAt(returnAddress));
    codeModified = 1;
    return {PICMissEnterPIC, pic};
}

// Only a site that calls the checked entry of the entry that missed is changed.
static bool siteCallsCheckedEntryOf(UWord returnAddress, UWord entry, Word type) {
    return isSendSiteAt(returnAddress) && jmTypeOf(entry) == type && sendSiteTargetAt(returnAddress) == entry + jmEntryOffset;
}

PICMiss relinkAfterSICMissreceiver(UWord returnAddress, UWord failingJovMethod, UWord receiver) {
    if (!siteCallsCheckedEntryOf(returnAddress, failingJovMethod, JMMethod)) return {PICMissSend, 0};
    UWord selector = jovMethodAt(failingJovMethod)->selector;
    Word numArgs = jovMethodAt(failingJovMethod)->numArgs;
    MissLookup lk = lookupForMissreceiver(selector, receiver);
    UWord tag = inlineCacheTagOf(receiver);
    if (needsOpenPIC(lk, tag)) return toOpenPIC(returnAddress, selector, numArgs);
    if (UWord open = openPICWithSelectornumArgs(selector, numArgs)) return linkSiteToPIC(returnAddress, open);
    Word pic = jovPICSelectornumArgsCase0MethodCase1MethodtagisMNUCase(selector, numArgs, failingJovMethod, lk.method,
                                                                       tag, lk.error == SelectorDoesNotUnderstand);
    if (pic == JovFailNoRoom) callForJovCompiledCodeCompaction();
    if (isJovFailure(pic) || lk.error == SelectorDoesNotUnderstand) return {PICMissSend, 0};
    return linkSiteToPIC(returnAddress, static_cast<UWord>(pic));
}

PICMiss relinkAfterCPICMissreceiver(UWord returnAddress, UWord closedPIC, UWord receiver) {
    if (!siteCallsCheckedEntryOf(returnAddress, closedPIC, JMClosedPIC)) return {PICMissSend, 0};
    UWord selector = jovMethodAt(closedPIC)->selector;
    Word numArgs = jovMethodAt(closedPIC)->numArgs;
    UWord tag = inlineCacheTagOf(receiver);
    if (cPICNumCases(closedPIC) >= numPICCases) return toOpenPIC(returnAddress, selector, numArgs);
    MissLookup lk = lookupForMissreceiver(selector, receiver);
    if (needsOpenPIC(lk, tag)) return toOpenPIC(returnAddress, selector, numArgs);
    if (!jovExtendPICCaseNMethodtagisMNUCase(closedPIC, lk.method, tag, lk.error == SelectorDoesNotUnderstand))
        return {PICMissSend, 0};
    return {PICMissEnterPIC, closedPIC};
}

// The interpreter's entries normally continue elsewhere; should one return, the
// handler returns to the trampoline, which resumes as the entry left the stack.
static void continueAfterMiss(const PICMiss &miss, UWord returnAddress, UWord receiver, UWord missed) {
    switch (miss.outcome) {
    case PICMissEnterPIC:
        executeJovMethodFromLinkedSendwithReceiverandCacheTag(miss.pic, receiver, sendSiteTagAt(returnAddress));
        break;
    case PICMissEnterOpenPIC: executeJovMethodFromLinkedSendwithReceiver(miss.pic, receiver); break;
    case PICMissSend: ceSendFromInLineCacheMiss(missed); break;
    }
}

// Entered from the method-abort routine when a linked site's checked entry found
// another class: the abort call's return address is on top, the site's below it.
void ceSICMiss(UWord receiver) {
    UWord failing = popStack() - missOffset;
    UWord returnAddress = stackTop();
    continueAfterMiss(relinkAfterSICMissreceiver(returnAddress, failing, receiver), returnAddress, receiver, failing);
}

// Entered from a closed PIC's end part: the site's return address is on top.
void ceCPICMissreceiver(UWord closedPIC, UWord receiver) {
    UWord returnAddress = stackTop();
    continueAfterMiss(relinkAfterCPICMissreceiver(returnAddress, closedPIC, receiver), returnAddress, receiver,
                      closedPIC);
}
