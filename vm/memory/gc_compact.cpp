// Sweeping, weak-reference finalization and sliding compaction through forwarding
// blocks in the free memory above the heap, and the pass that rewrites every reference
// to a forwarded object (shared with become).
#include <cstring>
#include "allocation.h"
#include "interpreter/callbacks.h"
#include "collector.h"
#include "interpreter/interrupts.h"
#include "jit/jitcodegc.h"
#include "collectorstate.h"
#include "errors.h"
#include "interpreter/interpreter.h"
#include "interpreter/registers.h"
#include "interpreter/contexts.h"
#include "rememberedset.h"
#include "interpreter/stackpages.h"
#include "diag/tracelogs.h"

UWord statGCSurvivors = 0;

static inline UWord sizeFromHeader(UWord oop, UWord h) {
    return (h & TypeMask) == HeaderTypeSizeAndClass ? longAt(oop - 8) & LongSizeMask : h & SizeMask;
}

void setCompactionSentinels() {
    longAtput(freeStart, 4 | HeaderTypeFree);
    endOfMemory = freeStart + 4;
    longAtput(endOfMemory, 4 | HeaderTypeFree);
    fwdTableNext = (freeStart + 15) & ~7u;
    fwdTableLast = memoryLimit - 8;
}

// ---- Weak references ---------------------------------------------------------------------

static bool isListedIn(UWord w, UWord list) {
    // The walk is bounded by the number of objects, so a cycle built by the image ends it.
    UWord limit = totalObjectCount + 1000000;
    for (UWord e = fetchPointerofObject(0, list); e != nilObj && isNonIntegerObject(e) && limit; limit--) {
        if (e == w) return true;
        if (formatOf(e) > 4 || numSlotsOf(e) < 2) return false;
        e = fetchPointerofObject(1, e);
    }
    return false;
}

// A young referent below w has been swept (its chunk's first word is free) or, above w,
// is not marked yet when the sweep has not reached it.
static bool isDeadReferent(UWord v, UWord w) {
    if (v < w) {
        UWord h = longAt(v);
        if ((h & TypeMask) == HeaderTypeFree) return true;
        return (longAt(v - headerTypeBytes[h & TypeMask]) & TypeMask) == HeaderTypeFree;
    }
    return (longAt(v) & MarkBit) == 0;
}

void finalizeReference(UWord w) {
    UWord h = longAt(w);
    UWord cls = compactClassIndexOfHeader(h) ? compactClassAt(compactClassIndexOfHeader(h)) : longAt(w - 4) & AllButTypeMask;
    UWord slots = (sizeFromHeader(w, h) - BytesPerWord) / BytesPerWord;
    UWord fixed = fixedFieldsOfFormat(formatWordOfClass(cls));
    if (fixed > slots) return;
    UWord listClass = maybeSplObj(ClassWeakFinalizer);
    for (UWord i = fixed; i < slots; i++) {
        UWord v = fetchPointerofObject(Word(i), w);
        if (isIntegerObject(v) || v == nilObj || v < youngStart || v >= freeStart + 8) continue;
        if (!isDeadReferent(v, w)) continue;
        storePointerUncheckedofObjectwithValue(Word(i), w, nilObj);
        if (fixed >= 2 && listClass && listClass != nilObj) {
            UWord list = fetchPointerofObject(0, w);
            if (isNonIntegerObject(list) && list != nilObj && fetchClassOf(list) == listClass && numSlotsOf(list) >= 1
                && !isListedIn(w, list)) {
                storePointerofObjectwithValue(1, w, fetchPointerofObject(0, list));
                storePointerofObjectwithValue(0, list, w);
            }
        }
        if (stackLimit != 0) forceInterruptCheck();
        pendingFinalizationSignals++;
    }
}

// ---- Sweep ---------------------------------------------------------------------------------

// The sweep of an incremental collection whose marking recorded every young object it
// marked (and met no weak object, so no dead object needs flagging): it goes from survivor
// to survivor by the bitmap and writes one free header per gap, where the walk below
// visits every dead object (a chain of dependent loads through the whole eden: most of
// the pause when almost everything dies). Same runs, survivors and compaction start as
// the walk.
static UWord sweepByMarkBits(UWord blocks) {
    UWord survivors = 0;
    UWord runStart = 0;
    UWord firstFree = 0, lateStart = 0;
    bool moveToNextRun = false;
    UWord pos = youngStart;
    UWord words = ((youngMarkBitsEnd - youngMarkBitsBase) >> 7) + 1;
    for (UWord i = 0; i < words; i++) {
        UWord bits = youngMarkBits[i];
        while (bits != 0) {
            UWord oop = youngMarkBitsBase + (((i << 5) + UWord(__builtin_ctz(bits))) << 2);
            bits &= bits - 1;
            UWord h = longAt(oop);
            UWord chunk = oop - headerTypeBytes[h & TypeMask];
            if (chunk > pos) {
                // The dead objects and free chunks since the last survivor: one run.
                runStart = pos;
                if (firstFree == 0) firstFree = pos;
                if (moveToNextRun) {
                    lateStart = pos;
                    moveToNextRun = false;
                }
                longAtput(runStart, ((chunk - pos) & LongSizeMask) | HeaderTypeFree);
            }
            if (formatOfHeader(h) == FormatWeak) finalizeReference(oop);
            longAtput(oop, longAt(oop) & AllButMarkBit);
            survivors++;
            if (survivors > blocks) {
                if (runStart) lateStart = runStart;
                else moveToNextRun = true;
            }
            runStart = 0;
            pos = oop + sizeFromHeader(oop, h);
        }
    }
    // The last run reaches the sentinel at endOfMemory.
    if (pos < endOfMemory) {
        if (firstFree == 0) firstFree = pos;
        if (moveToNextRun) lateStart = pos;
        longAtput(pos, ((endOfMemory - pos) & LongSizeMask) | HeaderTypeFree);
    }
    if (firstFree == 0) error("expected to find at least one free object");
    compStart = lateStart ? lateStart : firstFree;
    statGCSurvivors = survivors;
    return survivors;
}

UWord sweepPhase(bool incremental) {
    bool byMarkBits = incremental && youngMarkBitsActive && markedWeakCount == 0 && youngMarkBitsBase == youngStart
                      && youngMarkBitsEnd == freeStart;
    youngMarkBitsActive = false;
    setCompactionSentinels();
    if (byMarkBits) return sweepByMarkBits((memoryLimit - fwdTableNext - 8) / 8);
    UWord blocks = (memoryLimit - fwdTableNext - 8) / 8;
    UWord survivors = 0;
    UWord runStart = 0, runBytes = 0;  // the current run of free space (0: none)
    UWord firstFree = 0, lateStart = 0;
    bool moveToNextRun = false;
    bool flagDead = markedWeakCount != 0;
    UWord chunk = youngStart;
    while (chunk < endOfMemory) {
        UWord first = longAt(chunk);
        UWord size;
        // The common case first: a dead object with a one-word header, whose first word is
        // its header. Walking the heap is a chain of dependent loads, so the fewer the better.
        if ((first & (MarkBit | TypeMask)) == HeaderTypeShort && (first & SizeMask) != 0 && runStart != 0 && !flagDead) {
            runBytes += first & SizeMask;
            chunk += first & SizeMask;
            continue;
        }
        if ((first & TypeMask) == HeaderTypeFree) {
            size = first & LongSizeMask;
        } else {
            UWord oop = chunk + headerTypeBytes[first & TypeMask];
            UWord h = longAt(oop);
            size = (oop - chunk) + sizeFromHeader(oop, h);
            if (h & MarkBit) {
                // Finalized while still marked, so that a weak object referring to itself
                // sees itself alive.
                if (formatOfHeader(h) == FormatWeak) finalizeReference(oop);
                longAtput(oop, longAt(oop) & AllButMarkBit);
                survivors++;
                if (incremental && survivors > blocks) {
                    // More survivors than blocks: compact only the stretch nearest freeStart.
                    if (runStart) lateStart = runStart;
                    else moveToNextRun = true;
                }
                if (runStart) {
                    longAtput(runStart, (runBytes & LongSizeMask) | HeaderTypeFree);
                    runStart = 0;
                }
                chunk += size;
                continue;
            }
        }
        // A dead object or a free chunk joins the current run of free space. Its first
        // word is flagged free only for finalizeReference, which asks whether a referent
        // below a weak object died; without weak survivors that write is saved (only the
        // run's first word, its header, is ever read by a heap walk).
        if (flagDead) longAtput(chunk, HeaderTypeFree);
        if (runStart == 0) {
            runStart = chunk;
            runBytes = 0;
            if (firstFree == 0) firstFree = chunk;
            if (moveToNextRun) {
                lateStart = chunk;
                moveToNextRun = false;
            }
        }
        runBytes += size;
        if (size == 0) break;
        chunk += size;
    }
    if (chunk != endOfMemory) error("sweep failed to find exact end of memory");
    if (firstFree == 0) error("expected to find at least one free object");
    if (runStart) longAtput(runStart, (runBytes & LongSizeMask) | HeaderTypeFree);
    compStart = lateStart ? lateStart : firstFree;
    statGCSurvivors = survivors;
    return survivors;
}

// ---- Compaction ----------------------------------------------------------------------------

UWord incCompBody() {
    setCompactionSentinels();
    // Forwarding: each object from compStart on gets a block {new address, header}.
    UWord freeBytes = 0;
    UWord chunk = compStart;
    compEnd = freeStart + 4;
    while (chunk < freeStart) {
        UWord first = longAt(chunk);
        if ((first & TypeMask) == HeaderTypeFree) {
            freeBytes += first & LongSizeMask;
            chunk += first & LongSizeMask;
            continue;
        }
        UWord oop = chunk + headerTypeBytes[first & TypeMask];
        UWord h = longAt(oop);
        if (fwdTableNext > fwdTableLast) {
            compEnd = chunk;
            break;
        }
        UWord block = fwdTableNext;
        fwdTableNext += 8;
        longAtput(block, oop - freeBytes);
        longAtput(block + 4, h);
        longAtput(oop, (block >> 1) | MarkBit | (h & TypeMask));
        statMkFwdCount++;
        chunk += (oop - chunk) + sizeFromHeader(oop, h);
    }
    mapPointersInObjectsFromto(youngStart, freeStart);

    // Moving: every forwarded chunk slides down to its new address, words ascending.
    UWord lastEnd = 0;
    chunk = compStart;
    UWord stop = compEnd < freeStart ? compEnd : freeStart;
    while (chunk < stop) {
        UWord first = longAt(chunk);
        if ((first & TypeMask) == HeaderTypeFree) {
            chunk += first & LongSizeMask;
            continue;
        }
        UWord oop = chunk + headerTypeBytes[first & TypeMask];
        UWord fh = longAt(oop);
        UWord block = (fh & 0x7FFFFFFC) << 1;
        UWord target = longAt(block);
        UWord h = longAt(block + 4);
        longAtput(oop, h);
        UWord extra = oop - chunk;
        UWord size = extra + sizeFromHeader(oop, h);
        if (target != oop) std::memmove(pointerTo<void>(target - extra), pointerTo<void>(chunk), size);
        statCompMoveCount++;
        lastEnd = target - extra + size;
        chunk += size;
    }
    if (lastEnd == 0 && freeBytes != 0 && compEnd >= freeStart) lastEnd = compStart;  // only free space was passed
    if (lastEnd != 0 && freeBytes != 0) {
        longAtput(lastEnd, freeBytes | HeaderTypeFree);
        if (lastEnd + freeBytes >= freeStart) {
            initializeMemoryFirstFree(lastEnd);
            compStart = freeStart;
        } else {
            compStart = lastEnd;
            initializeMemoryFirstFree(freeStart);
        }
    } else if (compEnd < freeStart && (longAt(compStart) & TypeMask) == HeaderTypeFree
               && compStart + (longAt(compStart) & LongSizeMask) == compEnd) {
        // Not one block was free: nothing moved and compStart stays where it is.
        initializeMemoryFirstFree(freeStart);
    } else {
        compStart = freeStart;
        initializeMemoryFirstFree(freeStart);
    }
    return compStart;
}

// ---- Rewriting references ---------------------------------------------------------------------

static inline void remapWord(UWord *slot) {
    UWord v = *slot;
    if (isNonIntegerObject(v) && v >= heapBase && v < endOfMemory && (longAt(v) & MarkBit))
        *slot = longAt((longAt(v) & 0x7FFFFFFC) << 1);
}
static void remapSlot(UWord *slot) { remapWord(slot); }

// A frame's resumption address points into its method's bytecodes; it keeps its offset
// when the method moves.
static inline void remapInstructionPointerOf(UWord *ip, UWord oldMethod) {
    UWord moved = remap(oldMethod);
    if (moved == oldMethod || *ip < heapBase) return;
    if (*ip >= oldMethod && *ip <= oldMethod + sizeFromHeader(oldMethod, headerWhileForwarding(oldMethod)))
        *ip = *ip - oldMethod + moved;
}

static void remapStackPage(StackPage *page) {
    bool current = page == stackPage;
    // Resumption addresses first, while every method slot still holds the old address.
    UWord fp = current ? framePointer : page->headFP;
    UWord *resumption = current ? nullptr : pointerTo<UWord>(page->headSP);
    while (fp != 0) {
        UWord m = frameMethod(fp);
        if (isNonIntegerObject(m) && m >= heapBase) {
            if (resumption) {
                if (*resumption == ceReturnToInterpreterTrampoline)
                    remapInstructionPointerOf(pointerTo<UWord>(fp + FoxIFSavedIP), m);
                else
                    remapInstructionPointerOf(resumption, m);
            } else if (instructionPointer == ceReturnToInterpreterTrampoline) {
                remapInstructionPointerOf(pointerTo<UWord>(fp + FoxIFSavedIP), m);
            }
        }
        resumption = pointerTo<UWord>(fp + FoxCallerSavedIP);
        fp = frameCallerFP(fp);
    }
    forEachObjectWordOfStackPage(page, remapSlot);
}

static void remapFieldsOf(UWord oop, UWord h) {
    UWord fmt = formatOfHeader(h);
    UWord last;
    if (fmt <= 4) {
        UWord size = sizeFromHeader(oop, h) - BytesPerWord;
        last = size;
        if (fmt == 3 && compactClassIndexOfHeader(h) == ClassMethodContextCompactIndex) {
            UWord sp = fetchPointerofObject(StackPointerIndex, oop);
            last = CtxtTempFrameStart * BytesPerWord;
            if (isIntegerObject(sp) && integerValueOf(sp) > 0) last += BytesPerWord * UWord(integerValueOf(sp));
            if (last > size) last = size;
        }
    } else if (fmt >= 12) {
        // A method with machine code keeps its header in the machine-code method.
        UWord mh = fetchPointerofObject(0, oop);
        if (!isIntegerObject(mh) && mh >= memory && mh < heapBase) mh = longAt(mh + JovMethodHeaderOffset);
        last = isIntegerObject(mh) ? literalCountOfHeader(mh) * BytesPerWord + BytesPerWord : BytesPerWord;
        UWord size = sizeFromHeader(oop, h) - BytesPerWord;
        if (last > size) last = size & ~3u;
    } else {
        last = 0;
    }
    bool old = oop < youngStart;
    bool gotYoung = false;
    for (UWord a = oop + BytesPerWord; a <= oop + last; a += BytesPerWord) {
        remapWord(pointerTo<UWord>(a));
        if (old && isYoung(longAt(a))) gotYoung = true;
    }
    if (compactClassIndexOfHeader(h) == 0) {
        UWord cw = longAt(oop - 4);
        UWord cls = cw & AllButTypeMask;
        remapWord(&cls);
        longAtput(oop - 4, cls | (cw & TypeMask));
        if (old && cls >= youngStart) gotYoung = true;
    }
    // An old object given a young referent (by become) must be a root.
    if (gotYoung && !(longAt(oop) & RootBit) && !(longAt(oop) & MarkBit)) noteAsRoot(oop);
}

void mapPointersInObjectsFromto(UWord start, UWord end) {
    remapWord(&nilObj);
    remapWord(&falseObj);
    remapWord(&trueObj);
    if (pages) {
        writeBackHeadFramePointers();
        for (Word i = 0; i < numStackPages; i++)
            if (!isFree(&pages[i])) remapStackPage(&pages[i]);
    }
    mapObjectReferencesInMachineCode(gcMode);
    // The instruction pointer keeps its offset in the method: it moves before the method does.
    if (isNonIntegerObject(method) && method >= heapBase && method < endOfMemory)
        remapInstructionPointerOf(&instructionPointer, method);
    forEachInterpreterRoot(remapSlot);
    // The list leaves out a long-running record that names the running primitive's method.
    if (longRunningPrimitiveCheckMethod != 0 && longRunningPrimitiveCheckSequenceNumber == statCheckForEvents)
        longRunningPrimitiveCheckMethod = newMethod;
    flushCachesAfterObjectsMoved();
    for (Word i = 1; i <= rootTableCount; i++) {
        UWord r = rootTable[i];
        if (r < start || r >= end) remapFieldsOf(r, headerWhileForwarding(r));
    }
    UWord chunk = start;
    while (chunk < end) {
        UWord first = longAt(chunk);
        if ((first & TypeMask) == HeaderTypeFree) {
            UWord size = first & LongSizeMask;
            if (size == 0) break;
            chunk += size;
            continue;
        }
        UWord oop = chunk + headerTypeBytes[first & TypeMask];
        UWord h = headerWhileForwarding(oop);
        remapFieldsOf(oop, h);
        chunk = oop + sizeFromHeader(oop, h);
    }
}
