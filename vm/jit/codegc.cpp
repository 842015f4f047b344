// The collector's work on machine code: marking the objects the method zone's entries
// refer to (and freeing the entries of dead methods), remapping those references after
// objects moved, and keeping the young referrers list exact.
#include "jitcodegc.h"
#include "jitlinking.h"
#include "collector.h"
#include "hostservices.h"
#include "jitcodezone.h"
#include "jitcompiler.h"
#include "jitruntime.h"
#include "interpreter/machinecode.h"
#include "objectmemory.h"
#include "memory/rememberedset.h"
#include "interpreter/stackpages.h"
#include "diag/validity.h"

// Keeps machine code and the object heap consistent across a collection. While marking, a full
// collection starts from the runtime's references and the methods on the stack, then walks the
// zone, tracing live entries and freeing dead ones; an incremental one only marks through the
// young referrers. Once objects have moved, mapObjectReferencesInMachineCode rewrites the same
// words in one of three modes, and jovitPostGCAction follows up. The refers-to-young flag in each
// entry and the list between youngReferrers and limitAddress are maintained together, and
// codeModified records that instructions were changed.
Word codeModified = 0;
// Set when an entry was flagged but could not be put on the list. Until relistYoungReferrers
// clears it, the flags alone are complete and walks must go over the whole zone.
Word youngReferrersIncomplete = 0;

// ---- Words of machine code that may hold objects -----------------------------------------------

// An object pointer in code: even and inside the heap. Compact-class tags (the index
// bits of a header, below the zone and so below the heap) and SmallIntegers are not.
static inline bool isObjectInCode(UWord w) { return (w & 1) == 0 && w >= heapBase && w < endOfMemory; }
// Anything below youngStart counts as live without its header being read; the mark bit decides
// only from youngStart upwards.
static inline bool isMarkedOrOld(UWord oop) { return oop < youngStart || (longAt(oop) & MarkBit) != 0; }
static inline void markObjectInCode(UWord w) {
    if (isObjectInCode(w) && !isMarkedOrOld(w)) markAndTrace(w);
}
// Tags and SmallIntegers pass through unchanged, so this can be applied to a selector or cache tag
// without asking first what it holds.
static inline UWord remapObjectInCode(UWord w) { return isObjectInCode(w) ? remap(w) : w; }

// Remaps the word at address in place; answers whether it changed.
static inline bool remapCodeWordAt(UWord address) {
    UWord w = longAt(address);
    UWord moved = remapObjectInCode(w);
    // An unchanged word is not written and leaves codeModified alone.
    if (moved == w) return false;
    longAtput(address, moved);
    codeModified = 1;
    return true;
}

// ---- Zone walks -------------------------------------------------------------------------------------

// The entries an incremental collection visits: the listed ones, or every entry
// while the list is incomplete.
template <typename F> static inline void forEachYoungReferrer(F f) {
    // The flag is tested here because this walk meets every entry. The list walk below passes on
    // whatever is listed, and an entry freed since then is still listed with its flag cleared, so
    // callers test the flag again.
    if (youngReferrersIncomplete) {
        forEachJovEntry([&](UWord entry) {
            if (jmRefersToYoung(entry)) f(entry);
        });
        return;
    }
    for (UWord p = youngReferrers; p < limitAddress; p += BytesPerWord) f(longAt(p));
}

// ---- Freeing --------------------------------------------------------------------------------------

static void removeFromOpenPICList(UWord pic) {
    // Open PICs are chained through methodObject, which therefore holds an entry address or 0 for
    // them and not an object.
    if (openPICList == pic) {
        openPICList = jovMethodAt(pic)->methodObject;
        return;
    }
    for (UWord p = openPICList; p != 0; p = jovMethodAt(p)->methodObject)
        if (jovMethodAt(p)->methodObject == pic) {
            jovMethodAt(p)->methodObject = jovMethodAt(pic)->methodObject;
            return;
        }
}

// Only the header changes: blockSize and selector stay readable, so zone walks can still step over
// the entry and sends can still be unlinked from it. Sends linked to the entry are not touched,
// and undoing them is left to the callers.
void freeMethod(UWord entry, bool countBytes) {
    JovMethod *m = jovMethodAt(entry);
    Word type = jmTypeOf(entry);
    if (type == JMMethod) {
        // Field 0 of a compiled method holds the address of its entry while it has one. The saved
        // header goes back only if the field still names this entry.
        if (isObjectInCode(m->methodObject) && fetchPointerofObject(0, m->methodObject) == entry)
            storePointerUncheckedofObjectwithValue(0, m->methodObject, m->methodHeader);
    } else if (type == JMOpenPIC) {
        removeFromOpenPICList(entry);
    }
    // The list slot stays behind; pruneYoungReferrers later drops it because the flag is now
    // false.
    jmRefersToYoungput(entry, false);
    jmTypeOfput(entry, JMFree);
    if (countBytes) methodBytesFreedSinceLastCompaction += m->blockSize;
}

// ---- Young referrers --------------------------------------------------------------------------------

void pruneYoungReferrers() {
    // Packs the list towards limitAddress, reading from the top down. dest never falls below
    // source, so no unread slot is overwritten. With slots A, B, C and B unflagged, C stays, A
    // moves into B's slot and youngReferrers rises by one word.
    UWord dest = limitAddress;
    for (UWord source = limitAddress; source > youngReferrers;) {
        source -= BytesPerWord;
        UWord entry = longAt(source);
        if (jmRefersToYoung(entry)) {
            dest -= BytesPerWord;
            longAtput(dest, entry);
        }
    }
    youngReferrers = dest;
    relistYoungReferrers();
}

void relistYoungReferrers() {
    if (!youngReferrersIncomplete) return;
    youngReferrers = limitAddress;
    // Cleared before the walk, since addToYoungReferrers sets it again if the list still has no
    // room for everything.
    youngReferrersIncomplete = 0;
    forEachJovEntry([](UWord entry) {
        if (!jmRefersToYoung(entry) || jmTypeOf(entry) == JMFree) return;
        // addToYoungReferrers returns at once for a flagged entry, so the flag has to go first or
        // nothing would be listed.
        jmRefersToYoungput(entry, false);
        addToYoungReferrers(entry);
    });
}

void addToYoungReferrers(UWord entry) {
    if (jmRefersToYoung(entry)) return;
    // When the list has no room, the entry is flagged all the same and the list declared
    // incomplete, so that the next walk finds it by its flag.
    if (!ensureInYoungReferrers(entry)) {
        jmRefersToYoungput(entry, true);
        youngReferrersIncomplete = 1;
    }
}

// ---- Marking ------------------------------------------------------------------------------------------

// Linked sends are followed to their targets, which may link further on; past this
// depth a target is only asked whether it is free (the zone walk visits it anyway),
// so that no chain of sends can exhaust the native stack.
constexpr int MaxFirstVisitDepth = 32;
static int firstVisitDepth = 0;

// mcpc is the address just after the instruction. An object literal occupies the four bytes before
// it. At a send, those four are the call's displacement, preceded by a one-byte opcode and the
// four-byte tag, hence 4 + 1 + 4 = 9.
Word markLiteralsAndUnlinkIfUnmarkedSendpcmethod(Word kind, UWord mcpc, UWord) {
    if (kind == MapObjectReference) {
        markObjectInCode(longAt(mcpc - 4));
        return 0;
    }
    if (kind != MapSendCall) return 0;
    UWord tag = longAt(mcpc - 9);
    // Has to be asked before the tag is marked, or the answer would always be true.
    bool tagWasMarked = !isObjectInCode(tag) || isMarkedOrOld(tag);
    markObjectInCode(tag);
    UWord target = sendSiteTargetAt(mcpc);
    if (!isInMethods(target)) return 0;
    UWord targetEntry = linkedSendTargetEntry(target);
    bool targetFree;
    if (firstVisitDepth < MaxFirstVisitDepth) {
        firstVisitDepth++;
        // A target above the call site gets a first visit here and a lower one does not, in
        // keeping with a zone walk that goes upwards: from a site at 0x5000, an entry at 0x6000
        // gets true and one at 0x4000 false.
        targetFree = markAndTraceOrFreeJovMethodfirstVisit(targetEntry, mcpc < targetEntry);
        firstVisitDepth--;
    } else {
        targetFree = markAndTraceOrFreeJovMethodfirstVisit(targetEntry, false);
    }
    // A send is unlinked when its target is gone or when nothing had marked its cache tag so far.
    // The site then needs the selector again, which is read from the target's header and marked;
    // freeing has left that field intact.
    if (!tagWasMarked || targetFree) {
        unlinkIfLinkedSendpcignored(MapSendCall, mcpc, 0);
        codeModified = 1;
        markObjectInCode(jovMethodAt(targetEntry)->selector);
    }
    return 0;
}

// Answers whether the entry is free afterwards. A method is judged by the mark its method object
// has at this moment, so whatever should keep it alive must have been marked before.
bool markAndTraceOrFreeJovMethodfirstVisit(UWord entry, bool firstVisit) {
    JovMethod *m = jovMethodAt(entry);
    switch (jmTypeOf(entry)) {
    case JMFree: return true;
    case JMMethod:
        if (isObjectInCode(m->methodObject) && isMarkedOrOld(m->methodObject)) {
            if (firstVisit) {
                markObjectInCode(m->selector);
                mapForperformUntilarg(entry, markLiteralsAndUnlinkIfUnmarkedSendpcmethod, entry);
            }
            return false;
        }
        freeMethod(entry, true);
        return true;
    case JMClosedPIC: {
        // A PIC keeps neither its selector nor its case constants alive: a single dead one frees
        // the whole PIC.
        if (isObjectInCode(m->selector) && !isMarkedOrOld(m->selector)) {
            freeMethod(entry, true);
            return true;
        }
        Word cases = cPICNumCases(entry);
        for (Word i = 0; i < cases; i++) {
            UWord operand = longAt(cPICCaseOperandAddress(entry, i));
            if (isObjectInCode(operand) && !isMarkedOrOld(operand)) {
                freeMethod(entry, true);
                return true;
            }
            if (i > 0) {
                UWord tag = longAt(cPICCaseTagAddress(entry, i));
                if (isObjectInCode(tag) && !isMarkedOrOld(tag)) {
                    freeMethod(entry, true);
                    return true;
                }
            }
            if (UWord method = cPICCaseMethod(entry, i)) {
                // A case whose method is dead frees that method now and the PIC with it, since the
                // PIC would otherwise still jump to a free entry.
                if (markAndTraceOrFreeJovMethodfirstVisit(method, method > cPICCaseEnd(entry, i))) {
                    freeMethod(entry, true);
                    return true;
                }
            }
        }
        return false;
    }
    case JMOpenPIC:
        if (isObjectInCode(m->selector) && !isMarkedOrOld(m->selector)) {
            freeMethod(entry, true);
            return true;
        }
        return false;
    default: return false;
    }
}

// The incremental counterpart only marks; it frees nothing and unlinks no send.
Word markYoungObjectspcmethod(Word kind, UWord mcpc, UWord) {
    if (kind == MapObjectReference) markObjectInCode(longAt(mcpc - 4));
    else if (kind == MapSendCall) markObjectInCode(longAt(mcpc - 9));
    return 0;
}

static void runCodeLeakCheck(Word fullGC) {
    if (fullGC ? leakCheckFullGC() : leakCheckIncrementalGC()) checkIntegrityOfObjectReferencesInCode(fullGC);
}

void markAndTraceObjectsOrFreeMachineCode(Word fullGC) {
    if (baseAddress == 0) return;
    runCodeLeakCheck(fullGC);
    codeModified = 0;
    if (fullGC) {
        // Runtime references and running methods come before the zone walk, because that walk
        // frees each method whose object is still unmarked. The recorded addresses lie just after
        // their constants, as mcpc does, hence the 4.
        for (Word i = 0; i < runtimeObjectRefIndex; i++) markObjectInCode(longAt(objectReferencesInRuntime[i] - 4));
        // A method running on a stack page keeps its code, whatever else refers to it.
        forEachMachineCodeFrame([](UWord fp, UWord) {
            // The low two bits are not part of the entry address: 0x8012 gives 0x8010. A block has
            // no method object of its own here, so its home method's is marked.
            UWord jm = longAt(fp + FoxMethod) & ~UWord(3);
            markObjectInCode(jovMethodAt(jmTypeOf(jm) == JMBlock ? jmHomeMethodOf(jm) : jm)->methodObject);
        });
        forEachJovEntry([](UWord entry) { markAndTraceOrFreeJovMethodfirstVisit(entry, true); });
    } else {
        forEachYoungReferrer([](UWord entry) {
            if (!jmRefersToYoung(entry)) return;
            JovMethod *m = jovMethodAt(entry);
            markObjectInCode(m->selector);
            if (jmTypeOf(entry) == JMMethod) {
                // Here the method object is marked, not tested, so an incremental collection never
                // discards a flagged method's code.
                markObjectInCode(m->methodObject);
                mapForperformUntilarg(entry, markYoungObjectspcmethod, entry);
            } else if (jmTypeOf(entry) == JMOpenPIC) {
                mapForperformUntilarg(entry, markYoungObjectspcmethod, entry);
            }
        });
    }
    // The compiler's memo of refused methods does not keep them alive.
    pruneRefusedMethods([](UWord method) { return isMarkedOrOld(method); });
    runCodeLeakCheck(fullGC);
}

// ---- Remapping ------------------------------------------------------------------------------------------

bool updateMaybeObjRefAt(UWord address) {
    // address points just past the word, so the answer describes the object's place after the
    // move.
    remapCodeWordAt(address - 4);
    return isYoung(longAt(address - 4));
}

Word remapIfObjectRefpchasYoung(Word kind, UWord mcpc, UWord youngFlagOrNull) {
    // The callback's argument is a plain word, so the flag travels as an address; mapFull passes 0
    // because it does not ask. The flag is only ever set to true, and so gathers the result over
    // all sites of an entry.
    bool *young = pointerTo<bool>(youngFlagOrNull);
    if (kind == MapObjectReference) {
        remapCodeWordAt(mcpc - 4);
        if (young && isYoung(longAt(mcpc - 4))) *young = true;
    } else if (kind == MapSendCall) {
        remapCodeWordAt(mcpc - 9);
        if (young) {
            if (isYoung(longAt(mcpc - 9))) *young = true;
            UWord target = sendSiteTargetAt(mcpc);
            // Unlinking this send would write the target's selector into the site, so a young
            // selector there makes this entry a young referrer too.
            if (isInMethods(target) && isYoung(jovMethodAt(linkedSendTargetEntry(target))->selector)) *young = true;
        }
    }
    return 0;
}

static void remapRuntimeObjectReferences() {
    for (Word i = 0; i < runtimeObjectRefIndex; i++) updateMaybeObjRefAt(objectReferencesInRuntime[i]);
}

static void remapEntryHeader(UWord entry, bool withMethodObject) {
    JovMethod *m = jovMethodAt(entry);
    m->selector = remapObjectInCode(m->selector);
    // In an open PIC this field is the list link, so only a JMMethod's is remapped.
    if (withMethodObject && jmTypeOf(entry) == JMMethod) m->methodObject = remapObjectInCode(m->methodObject);
}

// The case constants of a closed PIC; answers whether one of them is young.
static bool remapClosedPICConstants(UWord pic) {
    bool young = false;
    Word cases = cPICNumCases(pic);
    for (Word i = 0; i < cases; i++) {
        UWord operand = cPICCaseOperandAddress(pic, i);
        remapCodeWordAt(operand);
        if (isYoung(longAt(operand))) young = true;
        if (i > 0) {
            UWord tag = cPICCaseTagAddress(pic, i);
            remapCodeWordAt(tag);
            if (isYoung(longAt(tag))) young = true;
        }
    }
    return young;
}

static void mapIncremental() {
    codeModified = 0;
    forEachYoungReferrer([](UWord entry) {
        if (jmTypeOf(entry) == JMFree || !jmRefersToYoung(entry)) return;
        remapEntryHeader(entry, true);
        JovMethod *m = jovMethodAt(entry);
        // Tested on the remapped words, so an entry whose objects have all left young space loses
        // its flag and is pruned below.
        bool young = isYoung(m->selector) || (jmTypeOf(entry) == JMMethod && isYoung(m->methodObject));
        // The call stands first in the || on purpose: behind an already true young it would be
        // skipped and the PIC's constants would keep their old addresses.
        if (jmTypeOf(entry) == JMClosedPIC) young = remapClosedPICConstants(entry) || young;
        else mapForperformUntilarg(entry, remapIfObjectRefpchasYoung, addressOf(&young));
        if (!young) jmRefersToYoungput(entry, false);
    });
    pruneYoungReferrers();
}

static void mapBecome() {
    codeModified = 0;
    remapRuntimeObjectReferences();
    bool freedPIC = false;
    // Every entry is visited, flagged or not, because a become can replace old objects as well,
    // and can bring a young one into code that had none.
    forEachJovEntry([&](UWord entry) {
        Word type = jmTypeOf(entry);
        if (type == JMFree) return;
        remapEntryHeader(entry, false);
        JovMethod *m = jovMethodAt(entry);
        if (type == JMClosedPIC) {
            // A PIC is rebuilt on demand, so one that now holds a young object is
            // dropped rather than listed.
            bool young = remapClosedPICConstants(entry);
            if (young || isYoung(m->selector)) {
                freeMethod(entry, true);
                freedPIC = true;
            }
            return;
        }
        bool young = isYoung(m->selector) || (type == JMMethod && isYoung(m->methodObject));
        mapForperformUntilarg(entry, remapIfObjectRefpchasYoung, addressOf(&young));
        if (young) addToYoungReferrers(entry);
        else jmRefersToYoungput(entry, false);
    });
    pruneYoungReferrers();
    if (freedPIC) {
        // Sends may still be linked to the PICs freed above. They are unlinked in one pass after
        // the walk.
        unlinkSendsToFree();
        codeModified = 1;
    }
}

static void mapFull() {
    // Unlike the other two modes, this one does not reset codeModified, so what marking set by
    // unlinking sends is kept.
    remapRuntimeObjectReferences();
    forEachJovEntry([](UWord entry) {
        Word type = jmTypeOf(entry);
        if (type == JMFree) return;
        remapEntryHeader(entry, true);
        if (type == JMClosedPIC) {
            remapClosedPICConstants(entry);
            return;
        }
        mapForperformUntilarg(entry, remapIfObjectRefpchasYoung, 0);
        jmRefersToYoungput(entry, false);
    });
    pruneYoungReferrers();
}

void mapObjectReferencesInMachineCode(Word mode) {
    if (baseAddress == 0) return;
    // The compiler's memo holds method addresses too and is remapped in every mode.
    remapRefusedMethods(remapObjectInCode);
    switch (mode) {
    case 1: mapFull(); break;
    case 2: mapIncremental(); break;
    case 3: mapBecome(); break;
    default: error("Case not found and no otherwise clause");
    }
}

static void resetYoungReferrersAfterFullGC() {
    for (UWord p = youngReferrers; p < limitAddress; p += BytesPerWord) {
        UWord entry = longAt(p);
        // Free entries are skipped, as freeMethod has already cleared their flag.
        if (jmTypeOf(entry) != JMFree) jmRefersToYoungput(entry, false);
    }
    // After a full collection nothing is young: every flag goes, listed or not.
    if (youngReferrersIncomplete) forEachJovEntry([](UWord entry) { jmRefersToYoungput(entry, false); });
    youngReferrers = limitAddress;
    youngReferrersIncomplete = 0;
}

void jovitPostGCAction(Word mode) {
    forgetInterpretedBlockMethods();
    if (baseAddress == 0) return;
    if (mode == 1) resetYoungReferrersAfterFullGC();
    // The check is skipped for an empty zone, where mzFreeStart still equals baseAddress.
    if (gcStressVerify && mzFreeStart != baseAddress && !checkJovCodeIntegrity()) error("machine-code check failed after a collection");
}
