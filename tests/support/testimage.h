// Tiny hand-built images for the object memory's tests: a heap laid out at a chosen
// written address, with just the classes and objects the loader checks, and writers of
// the image file in every variant the reader accepts.
#pragma once

#include <cstdio>
#include <string>
#include <vector>
#include "vmtypes.h"

struct TestImageOptions {
    bool swapped = false;        // written on a machine of the other byte order
    bool floatsBigEndian = false; // Float words stored in the other order (flag bit 1 clear)
    UWord version = 6505;
    bool prefix = false;         // 512 bytes before the header
    uint16_t stackPages = 0, codeKiB = 0;
    UWord edenBytes = 0;
    UWord headerSize = 64;
    UWord flags = 0;             // header flags other than bit 1
};

struct TestImage {
    UWord base = 0x00400000;  // heap base address the image was written at
    std::vector<UWord> words;
    std::vector<bool> byteData;  // words that hold byte data (kept in file order when swapped)

    // Well-known objects, as written addresses.
    UWord nil = 0, falseObj = 0, trueObj = 0, specials = 0, compact = 0, metaclass = 0;
    UWord classArray = 0, classFloat = 0, classString = 0, classByteArray = 0, classContext = 0;
    UWord classLPI = 0, classLNI = 0, classObject = 0, classMethod = 0, classPoint = 0;
    // Sample objects of every shape.
    UWord aFloat = 0, aString = 0, aMethod = 0, aContext = 0, aBigArray = 0, aPoint = 0, aLargeInt = 0, activeProcess = 0;

    UWord address(size_t index) const { return base + UWord(index) * 4; }
    size_t indexOf(UWord address) const { return (address - base) / 4; }
    UWord &slot(UWord oop, int i) { return words[indexOf(oop) + 1 + i]; }

    // Appends an object with the given class (or compact index), format and slot count;
    // slots start as SmallInteger 0. Answers its written address.
    UWord object(UWord classOop, UWord compactIndex, UWord format, UWord slots, bool threeWordHeader = false);
    UWord bytesObject(UWord classOop, UWord compactIndex, const std::string &bytes);
    void freeChunk(UWord bytes);

    std::vector<uint8_t> file(const TestImageOptions &options = {}) const;
};

// A heap with nil, false, true, the special objects, the compact classes and a sample
// of every object shape (Float 1.5, a String, a method, a context, an Array with a
// three-word header, a LargePositiveInteger, a free chunk).
TestImage makeTestImage(UWord base = 0x00400000);

// Writes bytes to a new temporary file and answers it open for reading (rewound).
FILE *temporaryFileWith(const std::vector<uint8_t> &bytes);
