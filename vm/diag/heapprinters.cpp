// Heap searches for a developer at a debugger: instances, references, strings, method
// dictionaries, the heap's boundaries and machine-code method headers. Each walks the heap
// from the first object to freeStart, skipping free chunks, and stops at a damaged chunk.
#include <cstdio>
#include <cstring>
#include "errors.h"
#include "printers.h"
#include "validity.h"

static void requireObjects() {
    if (safeFirstObject() >= freeStart) error("heap is empty");
}

void printInstancesOf(UWord classOop) {
    requireObjects();
    for (UWord oop = safeFirstObject(); oop < freeStart; oop = safeObjectAfter(oop)) {
        if (isFreeObject(oop) || !isReadableObject(oop) || safeClassOf(oop) != classOop) continue;
        printHex(oop);
        print("\n");
    }
}

// The highest pointer field of oop that holds target, or -1. A CompiledMethod's fields are
// its header and its literals but the last: the last literal is the method's class binding,
// which every method of a class shares, so listing it would bury the real references.
static Word highestReferenceIn(UWord oop, UWord target) {
    UWord fmt = formatOf(oop);
    if (fmt > 4 && fmt < 12) return -1;
    Word count = fmt >= 12 ? static_cast<Word>(literalCountOf(oop)) : static_cast<Word>(pointerFieldCountOf(oop));
    for (Word i = count - 1; i >= 0; i--)
        if (fetchPointerofObject(i, oop) == target) return i;
    return -1;
}

static void printReferences(UWord target, bool methodsOnly, bool longForm) {
    requireObjects();
    for (UWord oop = safeFirstObject(); oop < freeStart; oop = safeObjectAfter(oop)) {
        if (isFreeObject(oop) || !isReadableObject(oop)) continue;
        if (methodsOnly && !isCompiledMethod(oop)) continue;
        Word index = highestReferenceIn(oop, target);
        if (index < 0) continue;
        printHex(oop);
        print(" @ ");
        printNum(index);
        print("\n");
        if (longForm) longPrintOop(oop);
    }
}

void printReferencesTo(UWord oop) { printReferences(oop, false, false); }
void longPrintReferencesTo(UWord oop) { printReferences(oop, false, true); }
void printMethodReferencesTo(UWord oop) { printReferences(oop, true, false); }

static void findStrings(const char *s, bool prefix) {
    if (s == nullptr) return;
    UWord length = std::strlen(s);
    for (UWord oop = safeFirstObject(); oop < freeStart; oop = safeObjectAfter(oop)) {
        if (isFreeObject(oop) || !isReadableObject(oop)) continue;
        UWord fmt = formatOf(oop);
        if (fmt < 8 || fmt >= 12) continue;
        UWord size = byteSizeOf(oop);
        if (prefix ? size < length : size != length) continue;
        if (std::memcmp(pointerTo<void>(firstFixedField(oop)), s, length) != 0) continue;
        printHex(oop);
        print(" ");
        if (prefix) {
            printNum(static_cast<Word>(size));
            print(" ");
        }
        printOopShort(oop);
        print("\n");
    }
}

void findString(const char *s) { findStrings(s, false); }
void findStringBeginningWith(const char *s) { findStrings(s, true); }

void printMethodDictionary(UWord dictionary) {
    if (!isReadableObject(dictionary) || !isPointersNonImm(dictionary) || numSlotsOf(dictionary) < 2) return;
    UWord values = fetchPointerofObject(1, dictionary);
    UWord valueCount = isReadableObject(values) && isPointersNonImm(values) ? numSlotsOf(values) : 0;
    for (UWord i = 2, n = numSlotsOf(dictionary); i < n; i++) {
        UWord key = fetchPointerofObject(i, dictionary);
        if (key == nilObj) continue;
        UWord value = i - 2 < valueCount ? fetchPointerofObject(i - 2, values) : 0;
        printOopShort(key);
        print(" => ");
        printOopShort(value);
        print(" (");
        printHex(key);
        print(" => ");
        printHex(value);
        print(")\n");
    }
}

void printMethodDictionaryOf(UWord classOop) {
    if (!isReadableObject(classOop) || !isPointersNonImm(classOop) || numSlotsOf(classOop) < 2) return;
    printMethodDictionary(fetchPointerofObject(MessageDictionaryIndex, classOop));
}

static void printBoundary(const char *label, UWord address, UWord size, bool sizeInHexOnly = false) {
    std::printf("%s\t", label);
    printHex(address);
    print("/");
    printNum(static_cast<Word>(address));
    print(" sz: ");
    printHex(size);
    if (size != 0 && !sizeInHexOnly) {
        print("/");
        printNum(static_cast<Word>(size));
    }
    print("\n");
}

void printMemory() {
    printBoundary("memory      ", heapBase, youngStart - heapBase);
    printBoundary("youngStart  ", youngStart, freeStart - youngStart);
    if (scavengeThreshold < freeStart) {
        printBoundary("scavenge@   ", scavengeThreshold, scavengeThreshold - freeStart);
        printBoundary("freeStart   ", freeStart, reserveStart - freeStart);
    } else {
        printBoundary("freeStart   ", freeStart, reserveStart - freeStart);
        printBoundary("scavenge@   ", scavengeThreshold, scavengeThreshold - freeStart);
    }
    printBoundary("reserveStart", reserveStart, endOfMemory - reserveStart);
    printBoundary("endOfMemory ", endOfMemory, memoryLimit - endOfMemory);
    printBoundary("memoryLimit ", memoryLimit, 0);
}

// Machine-code method header (the method zone's layout): type in bits 0-2 of byte 5, block size
// at 8, the closed PIC's case count at 6, method object at 12, selector at 20.
void printJovMethod(UWord m) {
    if (m < memory || m >= heapBase || heapBase - m < 24) {
        printHex(m);
        print(" is not in the method zone\n");
        return;
    }
    UWord type = byteAt(m + 5) & 7;
    printHex(m);
    print(" <-> ");
    printHex(m + shortAt(m + 8));
    switch (type) {
    case 2:
        print(": method: ");
        printHex(longAt(m + 12));
        break;
    case 3:
        print(": block home: ");
        printHex(m - shortAt(m));
        break;
    case 4:
        print(": Closed PIC N: ");
        printHex(shortAt(m + 6));
        break;
    case 5: print(": Open PIC "); break;
    default: break;
    }
    UWord selector = longAt(m + 20);
    print(" selector: ");
    printHex(selector);
    print(" ");
    printStringOf(selector);
    print("\n");
}
