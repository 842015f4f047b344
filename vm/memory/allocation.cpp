// Allocation by bumping freeStart through eden, and the heap bounds it works within.
//
// The common path of every allocator is one compare against scavengeThreshold, one check
// that the word at freeStart still holds its own address (eden is filled with
// self-addresses, so a stray write past the last object is caught at the next allocation)
// and one store of freeStart. Headers are built from the class format word by masks.
// Sizes are computed in 64 bits so that no requested size can wrap an address.
#include <cstdio>
#include <emmintrin.h>
#include "allocation.h"
#include "instantiation.h"
#include "specialclasses.h"
#include "errors.h"
#include "interpreter/registers.h"
#include "rememberedset.h"
#include "interpreter/scheduler.h"

Word needGCFlag = 0;
UWord lowSpaceThreshold = 0;
Word signalLowSpace = 0;
UWord edenBytes = 2097152;
Word numStackPages = 160;
InstantiableClassMemo instantiableClassMemo = {0, 0, 0, 0, 0};

// Stack pages are 4096 bytes with 256 bytes of machine-code headroom; a page holds
// at most (4096 - 1308 - 256) / 4 / 5 frames, each of which may become a large context.
constexpr UWord StackPageBytes = 4096;
constexpr UWord StackPageHeadroom = 256;

static UWord highBitOf(ULong x) {
    UWord n = 0;
    while (x != 0) {
        n++;
        x >>= 1;
    }
    return n;
}

UWord contextReserveBytesFor(UWord pages) {
    ULong framesPerPage = ((StackPageBytes - 1308 - StackPageHeadroom) / 4) / 5;
    UWord bits = highBitOf(ULong(pages) * LargeContextSize * framesPerPage);
    return bits >= 32 ? 0x80000000u : UWord(1) << bits;
}

// Every word from start up to end (exclusive) gets its own address. This fill is a large part
// of every incremental pause (a whole eden), so it is done with aligned 16-byte SSE2 stores,
// 64 bytes per round, each lane of the next round its own address plus 64; the compiler at -O2
// leaves the plain loop scalar. Only the words before the first 16-byte boundary and the few
// after the last full round are stored one by one.
static void fillWithOwnAddresses(UWord start, UWord end) {
    UWord a = start;
    while (a < end && (a & 15) != 0) {
        longAtput(a, a);
        a += BytesPerWord;
    }
    if (end - a >= 64) {
        __m128i lanes = _mm_setr_epi32(Word(a), Word(a + 4), Word(a + 8), Word(a + 12));
        const __m128i step16 = _mm_set1_epi32(16);
        const __m128i step64 = _mm_set1_epi32(64);
        UWord stop = a + ((end - a) & ~UWord(63));
        for (; a < stop; a += 64) {
            __m128i *p = pointerTo<__m128i>(a);
            __m128i l1 = _mm_add_epi32(lanes, step16);
            __m128i l2 = _mm_add_epi32(l1, step16);
            __m128i l3 = _mm_add_epi32(l2, step16);
            _mm_store_si128(p, lanes);
            _mm_store_si128(p + 1, l1);
            _mm_store_si128(p + 2, l2);
            _mm_store_si128(p + 3, l3);
            lanes = _mm_add_epi32(lanes, step64);
        }
    }
    for (; a < end; a += BytesPerWord) longAtput(a, a);
}

static inline void requestInterruptCheck() {
    if (stackLimit != 0) forceInterruptCheck();
}

void initializeMemoryFirstFree(UWord firstFree) {
    ULong reserve = contextReserveBytesFor(UWord(numStackPages));
    UWord fwd = totalObjectCount & ~3u;
    Long end = Long(memoryLimit) - Long(fwd);
    if (end < Long(firstFree) + 4 + Long(reserve)) end = Long(firstFree) + 4;
    endOfMemory = UWord(end);
    reserveStart = Long(end) >= Long(reserve) ? UWord(end - Long(reserve)) : 0;
    freeStart = firstFree;
    // Objects may have moved or been exchanged since the memoised class was checked.
    forgetInstantiableClass();
    forgetSpecialClasses();
    ULong edenEnd = ULong(firstFree) + edenBytes;
    scavengeThreshold = edenEnd < reserveStart ? UWord(edenEnd) : reserveStart;
    if (scavengeThreshold >= firstFree) fillWithOwnAddresses(firstFree, scavengeThreshold + BytesPerWord);
    needGCFlag = 0;
}

// ---- Bump allocation without collection --------------------------------------------

void lastObjectOverwritten() { error("last object overwritten"); }

// The whole bump rule, for any size (in 64 bits, so that no size wraps an address); the
// inline bumpChunk comes here past the threshold. Past it the bump only asks for a
// collection: once when it crosses the threshold, and on every allocation that reaches
// into the reserve. A request that would run past the usable region is fatal rather
// than a write outside the heap.
UWord bumpChunkAnySize(ULong total) {
    UWord chunk = freeStart;
    ULong end = ULong(chunk) + total;
    if (end < scavengeThreshold) {
        if (longAt(chunk) != chunk) lastObjectOverwritten();
        freeStart = UWord(end);
        return chunk;
    }
    if (chunk < scavengeThreshold) {
        scheduleIncrementalGC();
    }
    if (end >= reserveStart) {
        scheduleIncrementalGC();
        if (chunk > endOfMemory || end > memoryLimit) error("out of memory");
    }
    freeStart = UWord(end);
    return chunk;
}

UWord eeInstantiateClassindexableSize(UWord classOop, UWord size) {
    NewHeader h = headerForFormatindexableSize<ULong>(formatWordOfClass(classOop), size);
    UWord chunk = bumpChunkAnySize(h.extra + h.body);
    return placeHeaderAt(chunk, h, classOop);
}

UWord ceNewArraySlotSize(UWord slots) {
    UWord classOop = fitSpecialClassOrError(ClassArray);
    NewHeader h = headerForFormatindexableSize<ULong>(formatWordOfClass(classOop), slots);
    UWord oop = placeHeaderAt(bumpChunkAnySize(h.extra + h.body), h, classOop);
    fillBody(oop, h);
    return oop;
}

// ---- Allocation that may collect ----------------------------------------------------

// The running process, from the scheduler held by special object 3; nil when the image
// has no scheduler of that shape.
static UWord activeProcessForLowSpace() {
    UWord association = splObj(SchedulerAssociation);
    if (!isPointers(association) || numSlotsOf(association) < 2) return nilObj;
    UWord scheduler = fetchPointerofObject(1, association);
    if (!isPointers(scheduler) || numSlotsOf(scheduler) < 2) return nilObj;
    return fetchPointerofObject(ActiveProcessIndex, scheduler);
}

void signalLowSpaceAndDisarm() {
    signalLowSpace = 1;
    lowSpaceThreshold = 0;
    if (splObj(ProcessSignalingLowSpace) == nilObj)
        storePointerofObjectwithValue(ProcessSignalingLowSpace, specialObjectsOop, activeProcessForLowSpace());
    requestInterruptCheck();
}

static UWord instantiateClassformatindexableSize(UWord classOop, UWord w, UWord size);

UWord instantiateClassindexableSize(UWord classOop, UWord size) {
    UWord w = formatWordOfClass(classOop);
    UWord oop = instantiateBelowThreshold(classOop, w, size);
    return oop != 0 ? oop : instantiateClassformatindexableSize(classOop, w, size);
}

static UWord instantiateClassformatindexableSize(UWord classOop, UWord w, UWord size) {
    NewHeader h = headerForFormatindexableSize<ULong>(w, size);
    ULong total = h.extra + h.body;
    ULong end = ULong(freeStart) + total;
    if (end < scavengeThreshold) {
        if (longAt(freeStart) != freeStart) lastObjectOverwritten();
    } else {
        scheduleIncrementalGC();
        // Past the threshold an allocation may still use the room up to the reserve; one
        // that would not even end inside the heap goes the way of a heap that is full.
        if (!(freeStart <= reserveStart && end <= endOfMemory)) {
            bool namesClass = h.extra != 0;
            if (namesClass) pushRemappableOop(classOop);
            ULong need = (ULong(lowSpaceThreshold) + total + 3) & ~ULong(3);
            if (ULong(freeStart) + need > reserveStart && !(need <= 0xFFFFFFFFu && sufficientSpaceAfterGC(UWord(need))))
                signalLowSpaceAndDisarm();
            if (namesClass) classOop = popRemappableOop();
            if (ULong(freeStart) + total > reserveStart) return 0;
        }
    }
    UWord chunk = freeStart;
    freeStart = UWord(ULong(chunk) + total);
    UWord oop = placeHeaderAt(chunk, h, classOop);
    fillBody(oop, h);
    return oop;
}

UWord clone(UWord oop) {
    UWord extra = headerTypeBytes[headerType(oop)];
    UWord total = sizeBitsOf(oop) + extra;
    pushRemappableOop(oop);
    for (bool disarmed = false;; disarmed = true) {
        ULong need = (ULong(lowSpaceThreshold) + total + 2507) & ~ULong(3);
        if (ULong(freeStart) + need <= reserveStart || (need <= 0xFFFFFFFFu && sufficientSpaceAfterGC(UWord(need)))) break;
        // Room for the copy but not for the image's threshold as well: low space is signalled
        // and the copy made, as an instantiation does.
        if (disarmed || lowSpaceThreshold == 0) {
            popRemappableOop();
            return 0;
        }
        signalLowSpaceAndDisarm();
    }
    UWord chunk = freeStart;
    ULong end = ULong(chunk) + total;
    if (end < scavengeThreshold) {
        if (longAt(chunk) != chunk) lastObjectOverwritten();
    } else {
        scheduleIncrementalGC();
    }
    freeStart = UWord(end);
    oop = popRemappableOop();
    std::memmove(pointerTo<void>(chunk), pointerTo<void>(oop - extra), total);
    UWord copy = chunk + extra;
    UWord header = longAt(oop);
    longAtput(copy, (header & 0x1FFFF) | ((freeStart << 15) & HashBitsInPlace));
    return copy;
}

UWord instantiateSpecialClassindexableSize(int index, UWord size) {
    UWord classOop = fitSpecialClass(index);
    return classOop == 0 ? 0 : instantiateClassindexableSize(classOop, size);
}

UWord specialClassOrError(int index) {
    UWord classOop = fitSpecialClass(index);
    if (classOop == 0) {
        char message[96];
        std::snprintf(message, sizeof message, "class %s is not of the format the VM needs", specialClassName(index));
        error(message);
    }
    return classOop;
}

UWord stringForCString(const char *cString) {
    UWord n = UWord(std::strlen(cString));
    UWord s = instantiateSpecialClassindexableSize(ClassString, n);
    if (s == 0) return 0;
    std::memcpy(pointerTo<void>(s + BytesPerWord), cString, n);
    return s;
}
