// The test heap of gcheap.h.
#include "gcheap.h"
#include "heapbuilding.h"

#include <stdexcept>
#include "hostmemory.h"
#include "interpreter/interpreter.h"
#include "interpreter/registers.h"
#include "interpreter/stackpages.h"

// Builds a tiny image by hand inside one host reservation: nil, the classes and the special
// objects are written one after another from freeStart, then youngStart is moved past them so that
// they count as old. From there on, objects come from the VM's own allocator, which may collect,
// so oops needed after an allocation wait in the remap buffer meanwhile. The heap's bounds and
// counters are the VM's globals, so only one such heap can be in use at a time, and the destructor
// resets what would outlive it.
GCHeap::GCHeap(UWord heapBytes, UWord reserveBytes) {
    // The host's reservation, so that the heap grows and shrinks through the host as it does
    // in the VM.
    gMaxHeapSize = reserveBytes;
    base = kjAllocateMemoryMac(reserveBytes, reserveBytes, nullptr, 0);
    if (base == 0) throw std::runtime_error("no memory for the test heap");
    mapped = reserveBytes;
    memory = heapBase = youngStart = base;
    jovCodeSize = 0;
    gHeapSize = heapBytes;
    stackLimit = 0;
    releaseStackPages();
    freeStart = base;
    scavengeThreshold = reserveStart = endOfMemory = memoryLimit = base + heapBytes;
    // nil has to come first, when no class exists yet, so its class is written as 0 and patched in
    // once Object is made.
    nil = raw(0, 0, 0, 0);
    nilObj = nil;
    Object = cls(1, 0);
    longAtput(nil - 4, Object | HeaderTypeClass);
    ::falseObj = falseOop = raw(Object, 0, 0, 0);
    ::trueObj = trueOop = raw(Object, 0, 0, 0);
    Array = cls(2, 0, 3);
    Node = cls(1, 2);
    BigNode = cls(1, 2, 0);
    Weak = cls(4, 0);
    Ephemeron = cls(4, 3);  // {list, link, fired} then the weak slots {value, key}
    FinalizationList = cls(1, 1);
    WeakWithList = cls(4, 2);
    ByteArray = cls(8, 0);
    String = cls(8, 0);
    Float = cls(6, 0, 6);
    LPI = cls(8, 0, 5);
    LNI = cls(8, 0, 4);
    MethodContext = cls(3, 6, 14);
    Semaphore = cls(1, 3);
    compact = raw(Array, 3, 2, 31);
    // A class with compact index k sits in slot k - 1: Array has index 3 and slot 2, MethodContext
    // 14 and 13. Change both together.
    storePointerUncheckedofObjectwithValue(2, compact, Array);
    storePointerUncheckedofObjectwithValue(3, compact, LNI);
    storePointerUncheckedofObjectwithValue(4, compact, LPI);
    storePointerUncheckedofObjectwithValue(5, compact, Float);
    storePointerUncheckedofObjectwithValue(13, compact, MethodContext);
    // Every class stays reachable (as from the system dictionary of an image) through slot 8.
    UWord classes = raw(Array, 3, 2, 16);
    UWord all[] = {Object, Array, Node, BigNode, Weak, Ephemeron, FinalizationList, WeakWithList, ByteArray,
                   String, Float, LPI, LNI, MethodContext, Semaphore};
    for (UWord i = 0; i < sizeof all / sizeof all[0]; i++) storePointerUncheckedofObjectwithValue(Word(i), classes, all[i]);
    // The highest slot filled below is 55, the last of these 56.
    specials = raw(Array, 3, 2, 56);
    storePointerUncheckedofObjectwithValue(8, specials, classes);
    specialObjectsOop = specials;
    storePointerUncheckedofObjectwithValue(0, specials, nil);
    storePointerUncheckedofObjectwithValue(1, specials, falseObj);
    storePointerUncheckedofObjectwithValue(2, specials, trueObj);
    storePointerUncheckedofObjectwithValue(6, specials, String);
    storePointerUncheckedofObjectwithValue(7, specials, Array);
    storePointerUncheckedofObjectwithValue(9, specials, Float);
    storePointerUncheckedofObjectwithValue(10, specials, MethodContext);
    storePointerUncheckedofObjectwithValue(13, specials, LPI);
    storePointerUncheckedofObjectwithValue(18, specials, Semaphore);
    storePointerUncheckedofObjectwithValue(26, specials, ByteArray);
    storePointerUncheckedofObjectwithValue(28, specials, compact);
    storePointerUncheckedofObjectwithValue(42, specials, LNI);
    storePointerUncheckedofObjectwithValue(55, specials, FinalizationList);
    // Everything built so far is old; the heap's bounds follow it as after loading an image.
    youngStart = freeStart;
    rootTableCount = extraRootCount = remapBufferCount = weakRootCount = 0;
    needGCFlag = signalLowSpace = 0;
    lowSpaceThreshold = 0;
    numStackPages = 16;
    edenBytes = 1u << 20;
    totalObjectCount = 0;
    // Replaces the provisional limit used while the objects above were written: with the default
    // 8388608 bytes, 8388584 remain below it.
    memoryLimit = base + heapBytes - 24;
    resetCollectorState();
    setGCStress(0, 0, 0);
    edenBytes = 1u << 20;
    initializeMemoryFirstFree(freeStart);
    method = newMethod = messageSelector = lkupClass = nil;
    profileProcess = profileMethod = nil;
    for (UWord &entry : primTraceLog) entry = 0;
    // The addresses of the elements are registered, so the vector must not be resized while the
    // heap lives.
    for (UWord &r : roots) addGCRoot(&r);
}

GCHeap::~GCHeap() {
    // Drops the registered roots before the vector they point into is destroyed.
    extraRootCount = remapBufferCount = rootTableCount = 0;
    specialObjectsOop = 0;
    setGCStress(0, 0, 0);
    kjMacMemoryFree();
}

// Needs no finished class, unlike instantiateClassindexableSize, so it can write the objects that
// the allocator itself depends on.
UWord GCHeap::raw(UWord classOop, UWord compactIndex, UWord fmt, UWord slots) {
    return writeObjectAtFreeStart(classOop, compactIndex, fmt, slots, 0, nil);
}

// The first call, made while Object is still 0, creates Object itself: it becomes its own class
// and gets nil in slot 0, where every later class gets Object.
UWord GCHeap::cls(UWord fmt, UWord fixedFields, UWord compactIndex) {
    UWord c = raw(Object ? Object : 0, 0, 1, 7);
    if (!Object) longAtput(c - 4, c | HeaderTypeClass);
    storePointerUncheckedofObjectwithValue(0, c, Object ? Object : nil);
    storePointerUncheckedofObjectwithValue(2, c, classFormatWord(fmt, fixedFields, compactIndex));
    return c;
}

// The allocation may move left and right, so both are pushed first and read back in reverse order.
UWord GCHeap::node(UWord left, UWord right) {
    pushRemappableOop(left);
    pushRemappableOop(right);
    UWord n = instantiateClassindexableSize(Node, 0);
    right = popRemappableOop();
    left = popRemappableOop();
    // Checked after the pops, so that a throw leaves the remap buffer balanced.
    if (n == 0) throw std::runtime_error("heap full");
    storePointerUncheckedofObjectwithValue(0, n, left);
    storePointerUncheckedofObjectwithValue(1, n, right);
    return n;
}

// n counts the indexable part only; the fixed fields come from the class, which is why list()
// passes 0.
static UWord allocateOrThrow(UWord classOop, UWord n) {
    UWord o = instantiateClassindexableSize(classOop, n);
    if (o == 0) throw std::runtime_error("heap full");
    return o;
}

UWord GCHeap::array(UWord n) { return allocateOrThrow(Array, n); }
UWord GCHeap::weak(UWord n) { return allocateOrThrow(Weak, n); }
UWord GCHeap::bytes(UWord n) { return allocateOrThrow(ByteArray, n); }
UWord GCHeap::list() { return allocateOrThrow(FinalizationList, 0); }

UWord GCHeap::ephemeron(UWord list, UWord key, UWord value) {
    pushRemappableOop(list);
    pushRemappableOop(key);
    pushRemappableOop(value);
    // Three fixed fields plus 2 indexable ones give slots 0 to 4, with value in 3 and key in 4,
    // the reverse of the parameter order.
    UWord e = allocateOrThrow(Ephemeron, 2);
    value = popRemappableOop();
    key = popRemappableOop();
    list = popRemappableOop();
    storePointerUncheckedofObjectwithValue(0, e, list);
    // true in the link slot marks an ephemeron that is not on a list.
    storePointerUncheckedofObjectwithValue(1, e, trueOop);
    storePointerUncheckedofObjectwithValue(2, e, falseOop);
    storePointerUncheckedofObjectwithValue(3, e, value);
    storePointerUncheckedofObjectwithValue(4, e, key);
    return e;
}

// The weak slots follow the two fixed fields: with n = 3 they are slots 2 to 4.
UWord GCHeap::weakWithList(UWord list, UWord n) {
    pushRemappableOop(list);
    UWord w = allocateOrThrow(WeakWithList, n);
    list = popRemappableOop();
    storePointerUncheckedofObjectwithValue(0, w, list);
    return w;
}

// This is a real collection: unreachable young objects are lost, and oops held in locals may go
// stale, so read them again from a root.
void GCHeap::tenureAll() const { tenuringIncrementalGC(); }
