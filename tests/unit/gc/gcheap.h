// A small heap for the collector's tests: nil, true, false, the special objects and the
// compact classes, a few classes of every shape the collector treats apart (fixed, Array,
// weak, ephemeron, finalization list, bytes), all old, with real heap bounds above them so
// that objects are allocated by the VM's own allocators. There are no stack pages.
#pragma once

#include <gtest/gtest.h>
#include <vector>
#include "memory/allocation.h"
#include "collector.h"
#include "memory/collectorstate.h"
#include "memory/rememberedset.h"

struct GCHeap {
    // heapBytes: the usable size at the start (memoryLimit - heapBase); reserveBytes: the
    // whole mapping, up to which the heap may grow.
    explicit GCHeap(UWord heapBytes = 8u << 20, UWord reserveBytes = 96u << 20);
    ~GCHeap();
    GCHeap(const GCHeap &) = delete;
    GCHeap &operator=(const GCHeap &) = delete;

    UWord cls(UWord fmt, UWord fixedFields, UWord compactIndex = 0);
    // Allocators through instantiateClassindexableSize (which may collect).
    UWord node(UWord left, UWord right);  // a fixed object of 2 fields
    UWord array(UWord n);
    UWord weak(UWord n);                  // a weak Array of n weak slots
    UWord bytes(UWord n);
    UWord list();                         // a finalization list, slot 0 the head
    UWord ephemeron(UWord list, UWord key, UWord value);  // {list, true, fired flag, value, key}
    UWord weakWithList(UWord list, UWord n);  // 2 fixed fields {list, link}, n weak slots

    UWord field(UWord oop, Word i) const { return fetchPointerofObject(i, oop); }
    void put(UWord oop, Word i, UWord value) const { storePointerofObjectwithValue(i, oop, value); }
    UWord hash(UWord oop) const { return hashBitsOf(oop); }
    // Makes everything allocated so far old.
    void tenureAll() const;
    // A word that marking treats as a root, kept by the fixture (through extraRoots).
    UWord &root(size_t i) { return roots.at(i); }

    UWord base = 0, mapped = 0;
    UWord nil = 0, trueOop = 0, falseOop = 0, specials = 0, compact = 0;
    UWord Object = 0, Array = 0, Node = 0, Weak = 0, Ephemeron = 0, FinalizationList = 0, WeakWithList = 0,
          ByteArray = 0, String = 0, Float = 0, LPI = 0, LNI = 0, MethodContext = 0, Semaphore = 0, BigNode = 0;
    std::vector<UWord> roots = std::vector<UWord>(16, 0);

private:
    UWord raw(UWord classOop, UWord compactIndex, UWord fmt, UWord slots);
};

// Runs the verifier and fails the test with its report when anything is wrong.
#define EXPECT_HEAP_SOUND() EXPECT_EQ(verifyHeap(true), 0)
