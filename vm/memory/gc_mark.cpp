// Marking: finds the live objects of both collections by reversing pointers in place
// (no mark stack, no recursion), decides which married contexts still have frames and
// which stack pages are reachable, and fires ephemerons whose keys are not reachable.
#include <cstdlib>
#include <cstring>
#include "allocation.h"
#include "interpreter/callbacks.h"
#include "collector.h"
#include "interpreter/interrupts.h"
#include "jit/jitcodegc.h"
#include "collectorstate.h"
#include "interpreter/interpreter.h"
#include "interpreter/registers.h"
#include "interpreter/contexts.h"
#include "rememberedset.h"
#include "interpreter/stackpages.h"
#include "diag/tracelogs.h"
#include "specialclasses.h"
#include "errors.h"

UWord ephemeronsQueue = 0;
UWord markedWeakCount = 0;
UWord statSpecialMarkCountBase = 0;
UWord *youngMarkBits = nullptr;
UWord youngMarkBitsBase = 0, youngMarkBitsEnd = 0;
bool youngMarkBitsActive = false;
static UWord youngMarkBitsCapacity = 0;  // in words

// Readies the bitmap for the young space [youngStart, freeStart) of an incremental
// marking. It grows (never shrinks) with the young space; should it not grow, the sweep
// walks every object as it would without it.
static void startYoungMarkBits(Word fullGC) {
    youngMarkBitsActive = false;
    if (fullGC || freeStart < youngStart) return;
    UWord words = ((freeStart - youngStart) >> 7) + 1;
    if (words > youngMarkBitsCapacity) {
        UWord *grown = static_cast<UWord *>(std::realloc(youngMarkBits, words * sizeof(UWord)));
        if (!grown) return;
        youngMarkBits = grown;
        youngMarkBitsCapacity = words;
    }
    std::memset(youngMarkBits, 0, words * sizeof(UWord));
    youngMarkBitsBase = youngStart;
    youngMarkBitsEnd = freeStart;
    youngMarkBitsActive = true;
}

// Field addresses are multiples of 4 and a class-word parent has bit 0 set, so a word
// with both low bits set can only be the sentinel that ends the walk.
constexpr UWord TopMarker = 3;

// Read once per marking: the compact classes array and the special objects array may
// themselves be on the reversed path while a compact object's class is wanted.
static UWord markCompactClasses[32];
static UWord markFinalizationListClass = 0;
static bool weakRootsOverflowed = false;

static inline bool isOldOrMarked(UWord oop) { return oop < youngStart || (longAt(oop) & MarkBit) != 0; }

// The type bits of a header, rebuilt from the header itself: a size field of 0 exactly
// for three-word headers, a compact index exactly for one-word headers.
static inline UWord rebuiltTypeOf(UWord h) {
    if ((h & SizeMask) == 0) return HeaderTypeSizeAndClass;
    if (h & CompactClassMask) return HeaderTypeShort;
    return HeaderTypeClass;
}

static inline UWord sizeFromHeader(UWord oop, UWord h) {
    return (h & TypeMask) == HeaderTypeSizeAndClass ? longAt(oop - 8) & LongSizeMask : h & SizeMask;
}

static inline UWord classWhileMarking(UWord oop, UWord h) {
    UWord cci = compactClassIndexOfHeader(h);
    return cci ? markCompactClasses[cci] : longAt(oop - BytesPerWord) & AllButTypeMask;
}

// Each weak root is recorded once, and never past the table's end: a weak object met
// again (an old one is never marked, so it is met once per reference) is found in the
// table. Should more distinct weak roots turn up than the table holds, the collector
// finalizes the weak objects of the root table as well (every old weak object with a
// young referent is there), so no dead referent is left behind.
static void recordWeakRoot(UWord oop) {
    for (Word i = 1; i <= weakRootCount; i++)
        if (weakRoots[i] == oop) return;
    if (weakRootCount >= WeakRootsSize) {
        weakRootsOverflowed = true;
        return;
    }
    weakRoots[++weakRootCount] = oop;
}

static bool isEphemeronWithFixed(UWord oop, UWord fixed, UWord slots) {
    if (fixed < 2 || slots < 3 || markFinalizationListClass == 0 || markFinalizationListClass == nilObj) return false;
    if (fetchPointerofObject(1, oop) != trueObj) return false;
    UWord list = fetchPointerofObject(0, oop);
    if (isIntegerObject(list)) return false;
    UWord lh = longAt(list);
    if (classWhileMarking(list, lh) != markFinalizationListClass) return false;
    return sizeFromHeader(list, lh) > BytesPerWord;
}

// Byte offset of the last field a scan of oop visits (0: none), applying the married
// context rule and the ephemeron rules. h is oop's header before marking changes it.
static UWord lastFieldToVisit(UWord oop, UWord h, bool isRoot) {
    UWord fmt = formatOfHeader(h);
    if (fmt > 4) {
        if (fmt < 12) return 0;
        UWord mh = fetchPointerofObject(0, oop);
        // A method with machine code keeps its header in the machine-code method: its
        // literals are traced all the same, not only those the code refers to.
        if (!isIntegerObject(mh)) {
            if (mh < memory || mh >= heapBase) return BytesPerWord;
            mh = longAt(mh + JovMethodHeaderOffset);
        }
        UWord last = literalCountOfHeader(mh) * BytesPerWord + BytesPerWord;
        UWord size = sizeFromHeader(oop, h) - BytesPerWord;
        return last <= size ? last : size & ~3u;
    }
    UWord size = sizeFromHeader(oop, h) - BytesPerWord;
    if (fmt == 3 && compactClassIndexOfHeader(h) == ClassMethodContextCompactIndex) {
        UWord sender = fetchPointerofObject(SenderIndex, oop);
        if (isIntegerObject(sender)) {
            if (pages && isStillMarriedContext(oop)) {
                StackPage *page = stackPageFor(frameOfMarriedContext(oop));
                if (page->trace == 0) page->trace = 1;
            } else {
                markContextAsDead(oop);
            }
        }
        UWord sp = fetchPointerofObject(StackPointerIndex, oop);
        UWord last = CtxtTempFrameStart * BytesPerWord;
        if (isIntegerObject(sp) && integerValueOf(sp) > 0) last += BytesPerWord * UWord(integerValueOf(sp));
        return last <= size ? last : size;  // a faulty stack pointer never makes the scan leave the object
    }
    if (fmt != 4) return size;
    markedWeakCount++;
    UWord fixed = fixedFieldsOfFormat(formatWordOfClass(classWhileMarking(oop, h)));
    UWord slots = size / BytesPerWord;
    if (fixed > slots) fixed = slots;
    // Only an old weak root needs the record: a young one is marked and finalized by the
    // sweep like every other young weak object. Leaving young ones out keeps the table (and
    // its search) to the old weak objects of the root table.
    if (isRoot && oop < youngStart) recordWeakRoot(oop);
    if (isEphemeronWithFixed(oop, fixed, slots)) {
        if (fetchPointerofObject(2, oop) == trueObj) return size;  // fired: everything is strong
        UWord key = fetchPointerofObject(slots - 1, oop);
        if (key == nilObj) return fixed * BytesPerWord;
        if (isIntegerObject(key) || isOldOrMarked(key)) return (slots - 1) * BytesPerWord;
        storePointerUncheckedofObjectwithValue(1, oop, ephemeronsQueue);
        ephemeronsQueue = oop;
    }
    return fixed * BytesPerWord;
}

// The scan descends into the unmarked young object oop: it is marked, its header gets the
// free type (the scan's sign that it has come back up to the header) and the address of its
// last field to visit is answered.
static inline UWord enterYoungObject(UWord oop) {
    UWord last = lastFieldToVisit(oop, longAt(oop), false);
    longAtput(oop, (longAt(oop) & AllButTypeMask) | HeaderTypeFree | MarkBit);
    noteYoungMark(oop);
    return oop + last;
}

void markAndTrace(UWord oop) {
    UWord h = longAt(oop);
    if (h & MarkBit) return;
    UWord last = lastFieldToVisit(oop, h, true);
    h = longAt(oop);
    longAtput(oop, (h & AllButTypeMask) | HeaderTypeFree | (oop >= youngStart ? MarkBit : 0));
    if (oop >= youngStart) noteYoungMark(oop);
    UWord parent = TopMarker;
    UWord field = oop + last;
    UWord child;
    for (;;) {
        // Scan the current object downward from field.
        UWord v = longAt(field);
        if (v & 1) {
            field -= BytesPerWord;
            continue;
        }
        if ((v & TypeMask) == 0) {
            statMarkCount++;
            if (isOldOrMarked(v)) {
                field -= BytesPerWord;
                continue;
            }
            UWord next = enterYoungObject(v);
            longAtput(field, parent);
            parent = field;
            field = next;
            continue;
        }
        // Type bits 2: the scan has reached the header of the object at field.
        UWord obj = field;
        if (v & CompactClassMask) {
            longAtput(obj, (v & AllButTypeMask) | rebuiltTypeOf(v));
            child = obj;
        } else {
            UWord cw = obj - BytesPerWord;
            UWord cls = longAt(cw) & AllButTypeMask;
            statMarkCount++;
            if (!isOldOrMarked(cls)) {
                UWord next = enterYoungObject(cls);
                longAtput(cw, parent);
                parent = cw | 1;
                field = next;
                continue;
            }
            longAtput(obj, (v & AllButTypeMask) | rebuiltTypeOf(v));
            child = obj;
        }
        // Ascend until an object has fields left to scan.
        for (;;) {
            if (parent == TopMarker) return;
            if (parent & 1) {
                UWord cw = parent - 1;
                UWord owner = cw + BytesPerWord;
                UWord saved = longAt(cw);
                UWord oh = longAt(owner);
                longAtput(cw, child | ((oh & SizeMask) == 0 ? HeaderTypeSizeAndClass : HeaderTypeClass));
                longAtput(owner, (oh & AllButTypeMask) | rebuiltTypeOf(oh));
                child = owner;
                parent = saved;
                continue;
            }
            UWord saved = longAt(parent);
            longAtput(parent, child);
            field = parent - BytesPerWord;
            parent = saved;
            break;
        }
    }
}

// Marks a word that may hold an object; old objects need no visit in an incremental
// collection (their young referents are reached through the root table).
static inline void markIfObject(UWord w) {
    if (isNonIntegerObject(w) && w != 0 && w >= heapBase && w < freeStart && !isOldOrMarked(w)) markAndTrace(w);
}
static void markSlot(UWord *slot) { markIfObject(*slot); }

void forEachObjectWordOfStackPage(StackPage *page, void (*visit)(UWord *slot)) {
    bool current = page == stackPage;
    UWord sp = current ? stackPointer : page->headSP + BytesPerWord;
    UWord fp = current ? framePointer : page->headFP;
    for (;;) {
        // The receiver and everything below it; a machine-code frame has no flags or saved-ip words.
        for (UWord a = sp; a <= fp + frameReceiverOffset(fp); a += BytesPerWord) visit(pointerTo<UWord>(a));
        if (frameHasContext(fp)) visit(pointerTo<UWord>(fp + FoxThisContext));
        // A machine-code frame's method word names its code, not an object.
        if (!frameIsMachineCode(fp)) visit(pointerTo<UWord>(fp + FoxMethod));
        UWord caller = frameCallerFP(fp);
        if (caller == 0) break;
        sp = fp + 2 * BytesPerWord;
        fp = caller;
    }
    for (UWord a = fp + 2 * BytesPerWord; a <= page->baseAddress; a += BytesPerWord) visit(pointerTo<UWord>(a));
}

void markAndTraceStackPage(StackPage *page) { forEachObjectWordOfStackPage(page, markSlot); }

void markAndTraceInterpreterOops(Word fullGC) {
    if (pages) {
        writeBackHeadFramePointers();
        for (Word i = 0; i < numStackPages; i++) pages[i].trace = 0;
        if (fullGC) {
            StackPage *page = stackPage && !isFree(stackPage) ? stackPage : nullptr;
            while (page) {
                page->trace = 2;
                markAndTraceStackPage(page);
                UWord ctx = longAt(page->baseAddress);
                page = nullptr;
                if (isNonIntegerObject(ctx) && isMethodContext(ctx) && isMarriedOrWidowedContext(ctx)) {
                    if (isStillMarriedContext(ctx)) {
                        StackPage *next = stackPageFor(frameOfMarriedContext(ctx));
                        if (next->trace != 2) page = next;
                    } else {
                        markContextAsDead(ctx);
                    }
                }
            }
        } else {
            for (Word i = 0; i < numStackPages; i++) {
                if (isFree(&pages[i])) continue;
                pages[i].trace = 2;
                markAndTraceStackPage(&pages[i]);
            }
        }
    }
    forEachInterpreterRoot(markSlot);
}

void forEachInterpreterRoot(void (*visit)(UWord *slot)) {
    visit(&specialObjectsOop);
    // The VM's copies of the compact classes and the character table (none in a heap that
    // has not been checked yet).
    for (UWord &entry : compactClassesInUse)
        if (entry != 0) visit(&entry);
    if (characterTableInUse != 0) visit(&characterTableInUse);
    visit(&method);
    visit(&newMethod);
    visit(&messageSelector);
    visit(&lkupClass);
    visit(&profileProcess);
    visit(&profileMethod);
    for (Word i = 1; i <= remapBufferCount; i++) visit(&remapBuffer[i]);
    for (Word i = 1; i <= extraRootCount; i++) visit(extraRoots[i]);
    for (UWord &entry : primTraceLog) visit(&entry);
    // The class (or event code) and selector (or object) of every send and event log entry.
    for (Word i = 0; i < TraceLogWords; i += TraceLogEntryWords) {
        visit(&traceLog[i]);
        visit(&traceLog[i + 1]);
    }
    visit(&profileSemaphore);
    // The heartbeat's record of a long-running primitive: while it names the primitive
    // running now, newMethod holds it and remapping gives it newMethod's new address.
    if (longRunningPrimitiveCheckSequenceNumber != statCheckForEvents) visit(&longRunningPrimitiveCheckMethod);
    visit(&longRunningPrimitiveCheckSemaphore);
    forEachCallbackRoot(visit);
}

// Pages whose live contexts were met (trace 1) are traced now; answers whether any was.
static bool traceReachedPages() {
    bool any = false;
    if (!pages) return false;
    for (bool again = true; again;) {
        again = false;
        for (Word i = 0; i < numStackPages; i++) {
            if (pages[i].trace != 1 || isFree(&pages[i])) continue;
            pages[i].trace = 2;
            markAndTraceStackPage(&pages[i]);
            again = any = true;
        }
    }
    return any;
}

static void markNonFixedSlotsOf(UWord e) {
    UWord slots = numSlotsOf(e);
    UWord fixed = fixedFieldsOfFormat(formatWordOfClass(classWhileMarking(e, longAt(e))));
    for (UWord i = slots; i-- > fixed;) markIfObject(fetchPointerofObject(Word(i), e));
}

// Ephemerons wait for their keys; when a whole pass makes no progress every waiting
// ephemeron fires: it goes on its finalization list and its slots are traced.
static void processEphemerons(Word fullGC) {
    while (ephemeronsQueue != nilObj) {
        UWord queue = ephemeronsQueue;
        ephemeronsQueue = nilObj;
        bool progress = false;
        while (queue != nilObj) {
            UWord e = queue;
            queue = fetchPointerofObject(1, e);
            UWord key = fetchPointerofObject(Word(numSlotsOf(e) - 1), e);
            if (isIntegerObject(key) || isOldOrMarked(key)) {
                // Back to its state before the queue borrowed slot 1, so that it stays an ephemeron.
                storePointerUncheckedofObjectwithValue(1, e, trueObj);
                markNonFixedSlotsOf(e);
                progress = true;
            } else {
                storePointerUncheckedofObjectwithValue(1, e, ephemeronsQueue);
                ephemeronsQueue = e;
            }
        }
        if (!progress) {
            queue = ephemeronsQueue;
            ephemeronsQueue = nilObj;
            while (queue != nilObj) {
                UWord e = queue;
                queue = fetchPointerofObject(1, e);
                UWord list = fetchPointerofObject(0, e);
                storePointerofObjectwithValue(1, e, fetchPointerofObject(0, list));
                storePointerofObjectwithValue(0, list, e);
                storePointerUncheckedofObjectwithValue(2, e, trueObj);
                markNonFixedSlotsOf(e);
            }
        }
        if (fullGC) traceReachedPages();
    }
}

static void freeUnreachedPages() {
    if (!pages) return;
    for (Word i = 0; i < numStackPages; i++) {
        StackPage *page = &pages[i];
        if (isFree(page) || page->trace != 0 || page == stackPage) continue;
        freeStackPage(page);
    }
}

void markPhase(Word fullGC) {
    ephemeronsQueue = nilObj;
    markedWeakCount = 0;
    weakRootCount = 0;
    weakRootsOverflowed = false;
    // Marking reads the format of every class it meets: a class stored into the table since
    // it was last checked is checked again here, and the VM's copy taken from it.
    takeCompactClasses();
    for (UWord i = 1; i < 32; i++) markCompactClasses[i] = compactClassesInUse[i];
    markFinalizationListClass = maybeSplObj(ClassWeakFinalizer);
    startYoungMarkBits(fullGC);
    markAndTraceInterpreterOops(fullGC);
    statSpecialMarkCount = statMarkCount;
    UWord before = statMarkCount;
    for (Word i = 1; i <= rootTableCount; i++) {
        UWord r = rootTable[i];
        if (!(longAt(r) & MarkBit)) markAndTrace(r);
    }
    if (fullGC) traceReachedPages();
    processEphemerons(fullGC);
    if (fullGC) freeUnreachedPages();
    markAndTraceObjectsOrFreeMachineCode(fullGC);
    statSpecialMarkCount += statMarkCount - before;
}

void finalizeWeakRoots() {
    for (Word i = 1; i <= weakRootCount; i++) finalizeReference(weakRoots[i]);
    if (weakRootsOverflowed)
        for (Word i = 1; i <= rootTableCount; i++)
            if (formatOf(rootTable[i]) == FormatWeak) finalizeReference(rootTable[i]);
}
