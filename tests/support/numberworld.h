// A small heap for the number primitives' tests and benchmarks: nil, true,
// false, the classes SmallInteger, Float, LargePositiveInteger,
// LargeNegativeInteger and Point, a compact classes array and a special
// objects array, built by hand in a reserved region, with eden above them for
// the real allocator, and a buffer for the Smalltalk stack.
#pragma once

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "heapbuilding.h"
#include "numberprims.h"

typedef void (*PrimitiveFunction)();

class NumberWorld {
public:
    static constexpr UWord RegionBytes = 4 << 20;
    std::vector<UWord> region;
    UWord edenMark = 0;  // freeStart right after set-up
    UWord classSmallIntegerOop = 0, classFloatOop = 0, classLPIOop = 0, classLNIOop = 0, classPointOop = 0,
          classStringOop = 0, classArrayOop = 0;
    UWord stringOop = 0;
    UWord stackBuffer[64];

    // An object with a one-word header (compact class) or a class word header, its body
    // zeroed, carved at freeStart: while the fixture is built and, once it is set up, from
    // eden like an allocation.
    UWord makeObject(UWord classOop, UWord cci, UWord fmt, UWord bodyBytes) {
        if (fmt >= 8) return writeObjectAtFreeStart(classOop, cci, fmt & ~3u, 0, bodyBytes, 0);
        return writeObjectAtFreeStart(classOop, cci, fmt, (bodyBytes + 3) / 4, 0, 0);
    }

    void build() {
        region.assign(RegionBytes / 4, 0);
        memory = heapBase = freeStart = addressOf(region.data());
        // Classes first (their own class word points at a dummy metaclass: nil is enough here).
        UWord meta = makeObject(0, 0, FormatEmpty, 0);  // stands in for every class's class
        longAtput(meta - 4, meta | HeaderTypeClass);
        auto klass = [&](UWord format) {
            UWord c = makeObject(meta, 0, FormatFixed, 3 * BytesPerWord);
            storePointerUncheckedofObjectwithValue(InstanceSpecificationIndex, c, format);
            return c;
        };
        classSmallIntegerOop = klass(classFormatWord(FormatEmpty, 0, 0));
        classFloatOop = klass(classFormatWord(FormatWords, 0, ClassFloatCompactIndex));
        classLPIOop = klass(classFormatWord(FormatBytes, 0, ClassLargePositiveIntegerCompactIndex));
        classLNIOop = klass(classFormatWord(FormatBytes, 0, ClassLargeNegativeIntegerCompactIndex));
        classPointOop = klass(classFormatWord(FormatFixed, 2, 0));
        classStringOop = klass(classFormatWord(FormatBytes, 0, 0));
        classArrayOop = klass(classFormatWord(FormatIndexable, 0, ClassArrayCompactIndex));
        nilObj = makeObject(meta, 0, FormatEmpty, 0);
        falseObj = makeObject(meta, 0, FormatEmpty, 0);
        trueObj = makeObject(meta, 0, FormatEmpty, 0);
        stringOop = makeObject(classStringOop, 0, FormatBytes, 5);
        std::memcpy(pointerTo<void>(stringOop + 4), "hello", 5);

        UWord compact = makeObject(0, ClassArrayCompactIndex, FormatIndexable, 31 * BytesPerWord);
        for (int i = 0; i < 31; i++) storePointerUncheckedofObjectwithValue(i, compact, nilObj);
        storePointerUncheckedofObjectwithValue(ClassArrayCompactIndex - 1, compact, classArrayOop);
        storePointerUncheckedofObjectwithValue(ClassLargeNegativeIntegerCompactIndex - 1, compact, classLNIOop);
        storePointerUncheckedofObjectwithValue(ClassLargePositiveIntegerCompactIndex - 1, compact, classLPIOop);
        storePointerUncheckedofObjectwithValue(ClassFloatCompactIndex - 1, compact, classFloatOop);

        specialObjectsOop = makeObject(0, ClassArrayCompactIndex, FormatIndexable, 60 * BytesPerWord);
        for (int i = 0; i < 60; i++) storePointerUncheckedofObjectwithValue(i, specialObjectsOop, nilObj);
        UWord spl[][2] = {{NilObject, nilObj}, {FalseObject, falseObj}, {TrueObject, trueObj},
                          {ClassSmallInteger, classSmallIntegerOop}, {ClassFloat, classFloatOop},
                          {ClassLargePositiveInteger, classLPIOop}, {ClassLargeNegativeInteger, classLNIOop},
                          {ClassPoint, classPointOop}, {ClassString, classStringOop}, {ClassArray, classArrayOop},
                          {CompactClasses, compact}};
        for (auto &e : spl) storePointerUncheckedofObjectwithValue(e[0], specialObjectsOop, e[1]);

        // The rest is eden: every free word holds its own address, as the allocator expects.
        youngStart = freeStart;
        endOfMemory = memoryLimit = heapBase + RegionBytes - 64;
        reserveStart = endOfMemory - 4096;
        scavengeThreshold = reserveStart - 4096;
        for (UWord a = freeStart; a <= scavengeThreshold; a += 4) longAtput(a, a);
        edenMark = freeStart;
        resetStack();
    }

    // Forgets every object made since set-up, so that long tables do not fill eden.
    void rewindHeap() {
        for (UWord a = edenMark; a < freeStart; a += 4) longAtput(a, a);
        freeStart = edenMark;
    }

    void resetStack() {
        stackPointer = addressOf(&stackBuffer[64]);
        primFailCode = 0;
    }

    // ---- Objects ------------------------------------------------------------------
    UWord largeInteger(bool negative, ULong magnitude, UWord nbytes) {
        UWord oop = makeObject(0, negative ? ClassLargeNegativeIntegerCompactIndex : ClassLargePositiveIntegerCompactIndex,
                               FormatBytes, nbytes);
        for (UWord i = 0; i < nbytes; i++) byteAtput(oop + 4 + i, i < 8 ? static_cast<uint8_t>(magnitude >> (8 * i)) : 0);
        return oop;
    }
    // A large integer whose last word is padded with nonzero garbage after its
    // real bytes, and followed directly by an object whose header word is
    // nonzero: a reader that takes padding or the next word as value bits shows.
    UWord largeIntegerWithDirtyPadding(bool negative, ULong magnitude, UWord nbytes) {
        UWord oop = largeInteger(negative, magnitude, nbytes);
        UWord body = oop + 4, end = oop + sizeBitsOf(oop);
        for (UWord a = body + nbytes; a < end; a++) byteAtput(a, 0xA5);
        makeObject(0, ClassFloatCompactIndex, FormatWords, 8);  // a neighbour with a nonzero header
        return oop;
    }
    UWord floatObject(double d) {
        UWord oop = makeObject(0, ClassFloatCompactIndex, FormatWords, 8);
        storeFloatValueUnchecked(oop, d);
        return oop;
    }
    UWord floatBits(ULong bits) {
        UWord oop = makeObject(0, ClassFloatCompactIndex, FormatWords, 8);
        std::memcpy(pointerTo<void>(oop + 4), &bits, 8);
        return oop;
    }

    // ---- Describing integer objects -----------------------------------------------------
    // "I:<value>", "P<n>:<hex magnitude>" or "N<n>:<hex magnitude>", "true"/"false", "other".
    std::string describe(UWord oop) {
        char buf[64];
        if (isIntegerObject(oop)) {
            std::snprintf(buf, sizeof buf, "I:%d", integerValueOf(oop));
            return buf;
        }
        if (oop == trueObj) return "true";
        if (oop == falseObj) return "false";
        UWord cci = compactClassIndexOf(oop);
        if (isLargeIntegerClassIndex(cci)) {
            UWord n = byteSizeOf(oop);
            ULong m = 0;
            for (UWord i = 0; i < n && i < 8; i++) m |= static_cast<ULong>(byteAt(oop + 4 + i)) << (8 * i);
            std::snprintf(buf, sizeof buf, "%c%u:%llx", cci == ClassLargePositiveIntegerCompactIndex ? 'P' : 'N', n,
                          static_cast<unsigned long long>(m));
            return buf;
        }
        if (cci == ClassFloatCompactIndex) {
            ULong bits;
            std::memcpy(&bits, pointerTo<void>(oop + 4), 8);
            std::snprintf(buf, sizeof buf, "F:%016llx", static_cast<unsigned long long>(bits));
            return buf;
        }
        return "other";
    }
    static std::string describeInt(Long v) { return "I:" + std::to_string(v); }
    static std::string describeLarge(bool negative, ULong m, UWord n) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%c%u:%llx", negative ? 'N' : 'P', n, static_cast<unsigned long long>(m));
        return buf;
    }
};
