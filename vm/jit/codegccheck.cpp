// Consistency checks and listings over the method zone: the heap map of its methods,
// the object references in code and the young referrers list, the plausibility of each
// entry header, the zone's description for the image, and a few debugging switches.
#include <cstdio>
#include "jitcodegc.h"
#include "jitlinking.h"
#include "memory/allocation.h"
#include "jitcodezone.h"
#include "jitcompilation.h"
#include "jitruntime.h"
#include "numberprims.h"
#include "objectmemory.h"
#include "diag/printers.h"
#include "memory/rememberedset.h"
#include "diag/validity.h"
#include "memory/specialclasses.h"

// Checks the method zone's consistency and describes its contents. checkJovCodeIntegrity tests the
// zone bounds, each entry's header, the linked sends and both lists, then rebuilds the heap map
// and has checkIntegrityOfObjectReferencesInCode look up the objects in code there. Findings are
// printed as they turn up and the checks mostly go on, so one run can show several. The listings
// walk the same entries, and jovCodeConstituents builds an array of name or object and address
// pairs while collections may move it.
static void printAddress(UWord address) { std::printf("0x%lx", static_cast<unsigned long>(address)); }

// The heap map is only asked about words; anything else is no object.
static inline bool inHeapMap(UWord w) { return (w & 3) == 0 && w != 0 && heapMapAtWord(w) != 0; }
// There is no upper bound, so a word beyond the end of the heap still counts as a constant and
// gets reported when the heap map does not know it.
static inline bool isObjectConstant(UWord w) { return (w & 1) == 0 && w >= heapBase; }

void addJovMethodsToHeapMap() {
    // A compiled method with machine code holds its entry's address in field 0, so that address
    // has to be known to the heap map like an object's.
    if (baseAddress == 0) return;
    forEachJovEntry([](UWord entry) {
        if (jmTypeOf(entry) == JMMethod) heapMapAtWordPut(entry, 1);
    });
}

// ---- References in code ---------------------------------------------------------------------------------

static inline bool isCompactClassTag(UWord tag) { return tag != 0 && (tag & ~CompactClassMask) == 0; }

Word checkIfValidObjectRefpcjovMethod(Word kind, UWord mcpc, UWord jovMethod) {
    const char *what = nullptr;
    if (kind == MapObjectReference) {
        UWord constant = longAt(mcpc - 4);
        if ((constant & 1) == 0 && !inHeapMap(constant)) what = "object ref leak in JM ";
    } else if (kind == MapSendCall) {
        UWord tag = longAt(mcpc - 9);
        // A tag may be a SmallInteger, a compact class index or an object; only an even word that
        // is neither an index nor in the map is a leak.
        if ((tag & 1) == 0 && !isCompactClassTag(tag) && !inHeapMap(tag)) what = "cache tag/selector leak in JM ";
    }
    if (!what) return 0;
    print(what);
    printAddress(jovMethod);
    print(" @ ");
    printAddress(mcpc);
    print("\n");
    return 1;
}

// Counts to the end of the list instead of stopping at the first hit, because a duplicate is an
// error as well.
static Word occurrencesInYoungReferrers(UWord entry) {
    Word n = 0;
    for (UWord p = youngReferrers; p < limitAddress; p += BytesPerWord)
        if (longAt(p) == entry) n++;
    return n;
}

static void reportEntry(const char *before, UWord entry, const char *after) {
    print(before);
    printAddress(entry);
    print(after);
}

bool checkIntegrityOfObjectReferencesInCode(Word fullGC) {
    if (baseAddress == 0) return true;
    bool ok = true;
    forEachJovEntry([&](UWord entry) {
        JovMethod *m = jovMethodAt(entry);
        Word type = jmTypeOf(entry);
        if (jmRefersToYoung(entry)) {
            Word n = occurrencesInYoungReferrers(entry);
            // Absence is an error only while the list claims to be complete; a duplicate is always
            // one. Both tests come before free entries are left out, so a free entry that is still
            // flagged is examined too.
            if (n == 0 && !youngReferrersIncomplete) {
                reportEntry("young referrer JM ", entry, " is not in youngReferrers\n");
                ok = false;
            } else if (n > 1) {
                reportEntry("young referrer JM ", entry, " is in youngReferrers ");
                std::printf("%ld", static_cast<long>(n));
                print(" times!\n");
                ok = false;
            }
        }
        if (type == JMFree) return;
        if (!isIntegerObject(m->selector) && !inHeapMap(m->selector)) {
            reportEntry("object leak in JM ", entry, " selector\n");
            ok = false;
        }
        if (type == JMMethod && !isIntegerObject(m->methodObject) && !inHeapMap(m->methodObject)) {
            reportEntry("object leak in JM ", entry, " methodObject\n");
            ok = false;
        }
        if ((type == JMMethod || type == JMOpenPIC) &&
            mapForperformUntilarg(entry, checkIfValidObjectRefpcjovMethod, entry) != 0)
            ok = false;
        // Outside a full collection, a method with a young header object must carry the flag, or
        // the next incremental collection would pass it by.
        if (!fullGC && type == JMMethod && !jmRefersToYoung(entry) && (isYoung(m->methodObject) || isYoung(m->selector))) {
            reportEntry("JM ", entry, " refers to young but not marked as such\n");
            ok = false;
        }
        if (type == JMClosedPIC) {
            Word cases = cPICNumCases(entry);
            for (Word i = 0; i < cases; i++) {
                // The first case has no tag word in the PIC; 0 stands for that and is skipped in
                // the loop.
                UWord constants[2] = {cPICCaseOperandAddress(entry, i), i == 0 ? 0 : cPICCaseTagAddress(entry, i)};
                for (UWord address : constants) {
                    if (address == 0 || !isObjectConstant(longAt(address)) || inHeapMap(longAt(address))) continue;
                    reportEntry("object leak in CPIC ", entry, " @ ");
                    printAddress(address);
                    print("\n");
                    ok = false;
                }
            }
        }
    });
    return ok;
}

// ---- Entry headers -----------------------------------------------------------------------------------------

static bool isOpenPICLink(UWord next) {
    if (next == 0) return true;
    // The cheap range and alignment tests come first. The walk after them proves that next is the
    // start of an entry, so the type is not read from the middle of one.
    if (next < baseAddress || next >= mzFreeStart || (next & 3) != 0) return false;
    for (UWord entry = baseAddress; entry < mzFreeStart && jmBlockSizeOf(entry) != 0; entry = jmEntryAfter(entry))
        if (entry == next) return jmTypeOf(entry) == JMOpenPIC;
    return false;
}

// Answers 0 for a plausible header, otherwise a number for the test that failed: 1 for the block
// size, 9 for an unknown type, the tens for methods, the twenties for open PICs and the thirties
// for closed ones. 2 only says that the entry is free.
Word jovMethodDoesntLookKosher(UWord entry) {
    JovMethod *m = jovMethodAt(entry);
    // Blocks are multiples of four bytes and hold at least the header: 0x42 leaves remainder 2 and
    // is refused.
    if ((m->blockSize & 3) != 0 || m->blockSize < sizeof(JovMethod)) return 1;
    switch (jmTypeOf(entry)) {
    case JMFree: return 2;
    case JMMethod:
        if (!isIntegerObject(m->methodHeader)) return 11;
        if (!isObjectConstant(m->methodObject)) return 12;
        if (m->stackCheckOffset != 0 && m->stackCheckOffset < jmNoCheckEntryOffset) return 13;
        return 0;
    case JMClosedPIC:
        if (m->blockSize != closedPICSize) return 31;
        // For a closed PIC this field is held to the range of a case count, 1 to numPICCases, and
        // not to that of a code offset.
        if (m->stackCheckOffset == 0 || m->stackCheckOffset > numPICCases) return 32;
        if (m->methodHeader != 0) return 33;
        if (m->methodObject != 0) return 34;
        return 0;
    case JMOpenPIC:
        if (m->blockSize != openPICSize) return 21;
        if (m->methodHeader != 0) return 22;
        // During compaction the header word holds the entry's move. A move down by 0x40 reads
        // 0xFFFFFFC0, whose top bit is set, and the link is then not checked.
        if (!(m->objectHeader & 0x80000000u) && !isOpenPICLink(m->methodObject)) return 23;
        if (m->stackCheckOffset != 0) return 24;
        return 0;
    default: return 9;
    }
}

// Whether a linked send calls an entry that is free or no entry start at all.
static Word checkLinkedSendpcentry(Word kind, UWord mcpc, UWord entry) {
    if (kind != MapSendCall) return 0;
    UWord target = sendSiteTargetAt(mcpc);
    if (!isInMethods(target)) return 0;
    UWord callee = linkedSendTargetEntry(target);
    // The callee is computed from the call target, so it must also prove to be an entry start
    // before its type means anything.
    if (methodFor(callee) == callee && jmTypeOf(callee) != JMFree) return 0;
    reportEntry("JM ", entry, " has a send linked to a free or unknown entry @ ");
    printAddress(mcpc);
    print("\n");
    return 1;
}

bool checkJovCodeIntegrity() {
    if (baseAddress == 0) return true;
    bool ok = true;
    if (!(baseAddress <= mzFreeStart && mzFreeStart <= youngReferrers && youngReferrers <= limitAddress)) {
        print("method zone bounds out of order\n");
        // Returns at once, since the walks below depend on these bounds.
        return false;
    }
    UWord end = baseAddress;
    Word openPICs = 0;
    forEachJovEntry([&](UWord entry) {
        end = jmEntryAfter(entry);
        if (jmTypeOf(entry) == JMFree) return;
        if (jmTypeOf(entry) == JMOpenPIC) openPICs++;
        if (Word code = jovMethodDoesntLookKosher(entry)) {
            reportEntry("JM ", entry, " does not look kosher: ");
            std::printf("%ld\n", static_cast<long>(code));
            ok = false;
        }
        if (jmTypeOf(entry) == JMMethod && mapForperformUntilarg(entry, checkLinkedSendpcentry, entry) != 0) ok = false;
    });
    // A walk that a damaged block size cut short or carried too far ends elsewhere. end starts at
    // baseAddress, so an empty zone passes.
    if (end != mzFreeStart) {
        print("the entries do not end at mzFreeStart\n");
        ok = false;
    }
    Word chained = 0;
    // The count is capped so that a list running in a circle still ends: with 2 open PICs it stops
    // at 3, which differs from 2 and is reported.
    for (UWord p = openPICList; p != 0 && chained <= openPICs; p = jovMethodAt(p)->methodObject) chained++;
    if (chained != openPICs) {
        print("openPICList does not hold exactly the open PICs\n");
        ok = false;
    }
    for (UWord p = youngReferrers; p < limitAddress; p += BytesPerWord)
        if (methodFor(longAt(p)) != longAt(p)) {
            reportEntry("young referrer ", longAt(p), " is no entry\n");
            ok = false;
        }
    // The reference check looks objects up in the heap map, so the map must match the heap as it
    // is now.
    rebuildHeapMap();
    // The call stands first so that it runs and prints its findings even when ok is already false.
    return checkIntegrityOfObjectReferencesInCode(0) && ok;
}

// ---- Listings ------------------------------------------------------------------------------------------------

void printJovMethods() {
    forEachJovEntry([](UWord entry) { printJovMethod(entry); });
}

void printJovMethodsOfType(Word type) {
    forEachJovEntry([&](UWord entry) {
        if (jmTypeOf(entry) == type) printJovMethod(entry);
    });
}

void printJovMethodsWithSelector(UWord selector) {
    forEachJovEntry([&](UWord entry) {
        // Free entries keep their old selector and would match as well, so they are left out.
        if (jmTypeOf(entry) != JMFree && jovMethodAt(entry)->selector == selector) printJovMethod(entry);
    });
}

void printJovMethodsWithMethod(UWord compiledMethod) {
    forEachJovEntry([&](UWord entry) {
        if (jmTypeOf(entry) != JMFree && jovMethodAt(entry)->methodObject == compiledMethod) printJovMethod(entry);
    });
}

void printJovMethodFor(UWord pc) {
    if (UWord entry = methodFor(pc)) printJovMethod(entry);
    else print("not a method\n");
}

// ---- The zone described for the image --------------------------------------------------------------------------

// Stores name and the address into the pair at index; either allocation may collect,
// so the array is fetched again from the remap buffer after each.
static bool storePairAt(Word index, UWord nameOrObject, bool isName, UWord address) {
    UWord value = cePositive32BitIntegerFor(address);
    if (value == 0) return false;
    // The address goes into the array before the string is made. Held only in a local, the new
    // integer could be lost or moved by the second allocation.
    storePointerofObjectwithValue(index + 1, topRemappableOop(), value);
    if (isName) {
        UWord string = stringForCString(reinterpret_cast<const char *>(nameOrObject));
        if (string == 0) return false;
        nameOrObject = string;
    }
    storePointerofObjectwithValue(index, topRemappableOop(), nameOrObject);
    return true;
}

UWord jovCodeConstituents() {
    // The index counts names and addresses separately, so half of it is the number of routines.
    Word routines = trampolineTableIndex / 2;
    Word live = 0;
    forEachJovEntry([&](UWord entry) {
        if (jmTypeOf(entry) != JMFree) live++;
    });
    // Three pairs are added for JovCode, JCFree and JCEnd. With 20 routines and 5 live entries
    // that makes 2 * 28 = 56 slots: JovCode at 0, routines from 2, entries from 42, JCFree at 52
    // and JCEnd at 54.
    UWord array = instantiateSpecialClassindexableSize(ClassArray, UWord(2 * (routines + live + 3)));
    if (array == 0) return 0;
    // From here on the array is reached through the remap buffer, since the local is stale after
    // any collection.
    pushRemappableOop(array);
    Word index = 0;
    auto pair = [&](UWord nameOrObject, bool isName, UWord address) {
        bool stored = storePairAt(index, nameOrObject, isName, address);
        index += 2;
        return stored;
    };
    bool ok = pair(addressOf("JovCode"), true, codeBase);
    for (Word i = 0; ok && i < routines; i++)
        ok = pair(addressOf(trampolineAddresses[i].name), true, trampolineAddresses[i].address);
    // A collection during the filling may free entries; the slots left over stay nil.
    for (UWord entry = baseAddress; ok && index < 2 * (routines + live + 1) && entry < mzFreeStart &&
                                    jmBlockSizeOf(entry) != 0;
         entry = jmEntryAfter(entry)) {
        if (jmTypeOf(entry) == JMFree) continue;
        UWord value = cePositive32BitIntegerFor(entry);
        if (value == 0) {
            ok = false;
            break;
        }
        storePointerofObjectwithValue(index + 1, topRemappableOop(), value);
        // The object is read only after the integer was allocated, so a collection in between
        // cannot leave a stale address in the array.
        JovMethod *m = jovMethodAt(entry);
        storePointerofObjectwithValue(index, topRemappableOop(), jmTypeOf(entry) == JMMethod ? m->methodObject : m->selector);
        index += 2;
    }
    // The closing pairs have fixed places, however many entries were stored before them.
    index = 2 * (routines + live + 1);
    if (ok) ok = pair(addressOf("JCFree"), true, mzFreeStart);
    if (ok) ok = pair(addressOf("JCEnd"), true, limitAddress);
    // Popped before ok is looked at, so that the remap buffer is balanced on failure too.
    array = popRemappableOop();
    if (!ok) return 0;
    // A collection during the filling may have made the array old while its newest elements are
    // young.
    beRootIfOld(array);
    return array;
}

// ---- Switches ------------------------------------------------------------------------------------------------------

void setBreakMethod(UWord method) { breakMethod = method; }
UWord traceLinkedSendOffset() { return jmNoCheckEntryOffset + 5; }
void checkAssertsEnabledInJovit() {}
