// The collector's work on machine code: marking what the code refers to and
// freeing the code of dead methods, remapping the code's object references after
// objects moved, the young referrers list, compaction of the method zone, and the
// consistency checks and listings over the zone.
//
// Invariants outside a collection:
//  - Every entry whose refersToYoung flag is set holds a reference to a young object
//    or did at the last collection, and is listed exactly once in the young referrers
//    list, unless youngReferrersIncomplete is set (the list ran out of room); then every
//    incremental collection walks the whole zone instead of the list, until a full
//    collection or a compaction lists every flagged entry again.
//  - A method entry's methodObject is a CompiledMethod whose header slot points at the
//    entry, or that slot was given the true header back when the entry was freed.
//  - A linked send never calls a free entry: whatever frees an entry unlinks the sends
//    to it before machine code runs again.
#pragma once

#include "vmtypes.h"
#include "jitcodezone.h"
#include "jitruntime.h"

// ---- State ------------------------------------------------------------------------------------
extern Word codeModified;              // set whenever a walk here rewrote machine code
extern Word youngReferrersIncomplete;  // a flagged entry could not be listed for want of room
extern UWord statCodeCompactionCount;
extern ULong statCodeCompactionUsecs;

// ---- The collector's entries --------------------------------------------------------------------
// Marking (fullGC 1: full, 0: incremental), after every other root.
void markAndTraceObjectsOrFreeMachineCode(Word fullGC);
// Answers whether entry is free afterwards.
bool markAndTraceOrFreeJovMethodfirstVisit(UWord entry, bool firstVisit);
Word markLiteralsAndUnlinkIfUnmarkedSendpcmethod(Word kind, UWord mcpc, UWord ignored);
Word markYoungObjectspcmethod(Word kind, UWord mcpc, UWord ignored);
// After objects moved: gcMode 1 full, 2 incremental, 3 become.
void mapObjectReferencesInMachineCode(Word gcMode);
// youngFlagOrNull: the address of a bool set when a remapped reference is young.
Word remapIfObjectRefpchasYoung(Word kind, UWord mcpc, UWord youngFlagOrNull);
// Remaps the 32-bit constant that ends at address; answers whether it is young.
bool updateMaybeObjRefAt(UWord address);
// After a full collection the young referrers list is emptied. Under the collector's
// stress verification the zone is checked after every collection (and compaction),
// any finding being fatal.
void jovitPostGCAction(Word gcMode);

// ---- Freeing and the young referrers ------------------------------------------------------------
// Frees a method (its CompiledMethod gets its header back) or PIC (an open PIC leaves
// openPICList); countBytes adds its size to methodBytesFreedSinceLastCompaction.
void freeMethod(UWord entry, bool countBytes);
// Drops the listed entries that lost refersToYoung, packing the rest against limitAddress
// (and lists the unlisted ones when that made room).
void pruneYoungReferrers();
// Marks and lists entry; when the list has no room the entry is flagged and
// youngReferrersIncomplete set, so that no young reference is ever missed.
void addToYoungReferrers(UWord entry);
// Lists every flagged entry again when some went unlisted, as far as room allows.
void relistYoungReferrers();

// ---- Compaction ----------------------------------------------------------------------------------
void markMethodAndReferents(UWord jovMethodOrBlock);
void compactJovCompiledCode();
Word relocateIfCallOrMethodReferencemcpcdelta(Word kind, UWord mcpc, UWord delta);
// The interpreter's part: usage of the methods active on the stack pages, and the
// stack's references into entries about to move.
void markActiveMethodsAndReferents();
// Calls visit for every machine-code frame of the stack pages in use, with the address
// of the word that holds the frame's current pc.
void forEachMachineCodeFrame(void (*visit)(UWord fp, UWord pcAddress));
void updateStackZoneReferencesToCompiledCodePreCompaction();
void commenceJovCompiledCodeCompaction();

// ---- Debugging ------------------------------------------------------------------------------------
void addJovMethodsToHeapMap();
bool checkIntegrityOfObjectReferencesInCode(Word fullGC);
Word checkIfValidObjectRefpcjovMethod(Word kind, UWord mcpc, UWord jovMethod);
Word jovMethodDoesntLookKosher(UWord entry);
// The leak-check heap map rebuilt, every entry kosher and every reference in code
// sound; prints each finding and answers whether all holds.
bool checkJovCodeIntegrity();
void printJovMethods();
void printJovMethodsOfType(Word type);
void printJovMethodsWithSelector(UWord selector);
void printJovMethodsWithMethod(UWord compiledMethod);
void printJovMethodFor(UWord pc);
// An Array of name/address pairs describing the zone, or 0 when it cannot be allocated.
UWord jovCodeConstituents();
void setBreakMethod(UWord method);
UWord traceLinkedSendOffset();
void checkAssertsEnabledInJovit();

// ---- Of the send-linking code ---------------------------------------------------------------------
// The closed PIC's measured layout.
extern UWord firstCPICCaseOffset, cPICCaseSize, cPICEndSize, closedPICSize, openPICSize;
constexpr Word numPICCases = 6;
// Map-walk callbacks; each answers 0.
Word unlinkIfLinkedSendpcignored(Word kind, UWord mcpc, UWord ignored);
Word unlinkIfLinkedSendToFreepcignored(Word kind, UWord mcpc, UWord ignored);
Word incrementUsageOfTargetIfLinkedSendmcpcignored(Word kind, UWord mcpc, UWord ignored);
void unlinkSendsToFree();

// ---- Walks over the zone and the closed PIC's layout ------------------------------------------
template <typename F> inline void forEachJovEntry(F f) {
    for (UWord entry = baseAddress; entry < mzFreeStart && jmBlockSizeOf(entry) != 0; entry = jmEntryAfter(entry))
        f(entry);
}

// Whether address lies in the methods and PICs: an entry there, or a call target there,
// which is a linked send (an unlinked one calls a run-time routine below the zone).
inline bool isInMethods(UWord address) { return address >= baseAddress && address < mzFreeStart; }

// The entry a linked send's call target belongs to, by the entry test.
inline UWord linkedSendTargetEntry(UWord target) {
    return isCheckedEntryPoint(target) ? target - jmEntryOffset : target - jmNoCheckEntryOffset;
}

// Case 0 ends firstCPICCaseOffset bytes into the PIC (MoveCwR operand, JumpLong rel32);
// case i (1-5) cPICCaseSize bytes later each (CmpCwR tag, MoveCwR operand, JumpLongZero
// rel32); the end part after the last case in use loads the PIC's own address into
// ClassReg and jumps to the miss routine.
inline UWord cPICCaseEnd(UWord pic, Word i) { return pic + firstCPICCaseOffset + UWord(i) * cPICCaseSize; }
inline UWord cPICCaseOperandAddress(UWord pic, Word i) { return cPICCaseEnd(pic, i) - (i == 0 ? 9 : 10); }
inline UWord cPICCaseTagAddress(UWord pic, Word i) { return cPICCaseEnd(pic, i) - 15; }
inline Word cPICNumCases(UWord pic) {
    Word n = jovMethodAt(pic)->stackCheckOffset;
    return n < numPICCases ? n : numPICCases;
}
// The method entry case i jumps to, or 0 when its jump stays in the PIC.
inline UWord cPICCaseMethod(UWord pic, Word i) {
    UWord end = cPICCaseEnd(pic, i);
    UWord target = end + longAt(end - 4);
    if (target >= pic && target < pic + closedPICSize) return 0;
    if (!isInMethods(target)) return 0;
    return target - jmNoCheckEntryOffset;
}
