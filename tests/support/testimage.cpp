// Tiny hand-built images for the object memory's tests.
#include "testimage.h"
#include <cstring>
#include "heapbuilding.h"
#include "objectformat.h"

// Builds a small object heap as a vector of words and serialises it as an image file in either
// byte order. object, bytesObject and freeChunk append to words and keep byteData the same length,
// marking the words that hold raw bytes. makeTestImage creates the objects first and then patches
// the references between them, since an oop is known only once its object has been appended. file
// writes the header and the heap from that state, and temporaryFileWith puts the resulting bytes
// into a stream for a reader.
UWord TestImage::object(UWord classOop, UWord compactIndex, UWord format, UWord slots, bool threeWordHeader) {
    UWord hash = ((UWord(words.size()) * 7) & HashMask) << HashShift;
    ObjectHeaderWords h = objectHeaderWords(classOop, compactIndex, format, 4 + slots * 4, hash, threeWordHeader);
    for (int i = 0; i < h.count; i++) words.push_back(h.words[i]);
    // The last header word pushed is the base header, and its address is the oop whichever header
    // size was chosen.
    UWord oop = address(words.size() - 1);
    // The fill is SmallInteger 0, a valid field value until the caller stores something else.
    for (UWord i = 0; i < slots; i++) words.push_back(1);
    byteData.resize(words.size(), false);
    return oop;
}

UWord TestImage::bytesObject(UWord classOop, UWord compactIndex, const std::string &bytes) {
    UWord n = UWord(bytes.size());
    UWord slots = (n + 3) / 4;
    // The low format bits count the unused bytes of the last word: 11 bytes take 3 slots and
    // format 9, 5 bytes take 2 slots and format 11.
    UWord oop = object(classOop, compactIndex, 8 + ((0 - n) & 3), slots);
    for (UWord i = 0; i < slots; i++) {
        slot(oop, i) = 0;
        // Marked words keep their byte order when file writes a swapped image.
        byteData[indexOf(oop) + 1 + i] = true;
    }
    std::memcpy(words.data() + indexOf(oop) + 1, bytes.data(), n);
    return oop;
}

void TestImage::freeChunk(UWord bytes) {
    // The size includes this header word and must be a multiple of four, as the low two bits hold
    // the type.
    words.push_back(bytes | HeaderTypeFree);
    for (UWord i = 4; i < bytes; i += 4) words.push_back(0xDEADBEEF);
    byteData.resize(words.size(), false);
}

TestImage makeTestImage(UWord base) {
    TestImage im;
    im.base = base;
    // Placeholders first; classes and contents are patched in below.
    im.metaclass = im.object(0, 0, FormatFixed, 7);
    auto newClass = [&](UWord format, UWord compactIndex, UWord fixed) {
        UWord c = im.object(im.metaclass, 0, FormatFixed, 7);
        im.slot(c, 2) = classFormatWord(format, fixed, compactIndex);
        return c;
    };
    // The metaclass could not name itself while it was being made. Its 32-byte body and compact
    // index 0 give it a two-word header, so the class word is the one just before the base header.
    im.words[im.indexOf(im.metaclass) - 1] = im.metaclass | HeaderTypeClass;  // its own class
    im.slot(im.metaclass, 2) = classFormatWord(FormatFixed, 6, 0);
    im.classObject = newClass(FormatEmpty, 0, 0);
    im.classArray = newClass(FormatIndexable, ClassArrayCompactIndex, 0);
    im.classLNI = newClass(FormatBytes, ClassLargeNegativeIntegerCompactIndex, 0);
    im.classLPI = newClass(FormatBytes, ClassLargePositiveIntegerCompactIndex, 0);
    im.classFloat = newClass(FormatWords, ClassFloatCompactIndex, 0);
    im.classContext = newClass(FormatFixedAndIndexable, ClassMethodContextCompactIndex, 6);
    im.classString = newClass(FormatBytes, 0, 0);
    im.classByteArray = newClass(FormatBytes, 0, 0);
    im.classMethod = newClass(FormatCompiledMethod, 0, 0);
    UWord classPoint = im.classPoint = newClass(FormatFixed, 0, 2);

    im.nil = im.object(im.classObject, 0, FormatEmpty, 0);
    im.falseObj = im.object(im.classObject, 0, FormatEmpty, 0);
    im.trueObj = im.object(im.classObject, 0, FormatEmpty, 0);
    // Class 0 is enough here: with a compact index and a body under 256 bytes the header is one
    // word and has no class word.
    im.compact = im.object(0, ClassArrayCompactIndex, FormatIndexable, 31);
    im.specials = im.object(0, ClassArrayCompactIndex, FormatIndexable, 56);

    im.aFloat = im.object(0, ClassFloatCompactIndex, FormatWords, 2);
    double d = 1.5;
    std::memcpy(im.words.data() + im.indexOf(im.aFloat) + 1, &d, 8);  // the machine's order: low word first
    im.aString = im.bytesObject(im.classString, 0, "hello world");
    UWord arrayName = im.bytesObject(im.classString, 0, "Array");
    im.aLargeInt = im.bytesObject(0, ClassLargePositiveIntegerCompactIndex, std::string("\x01\x02\x03\x04\x05", 5));
    im.aPoint = im.object(classPoint, 0, FormatFixed, 2);
    im.slot(im.aPoint, 0) = 7;   // 3
    im.slot(im.aPoint, 1) = im.aString;
    // A method: header with 2 literals and 1 argument, then 5 bytes of bytecodes.
    {
        UWord n = 5;
        // Three pointer slots, the method header and two literals, then two words for the 5 bytes
        // of code; the format becomes 12 + 3 = 15.
        UWord slots = 3 + 2;
        im.aMethod = im.object(im.classMethod, 0, 12 + ((0 - n) & 3), slots);
        im.slot(im.aMethod, 0) = 1 | (2u << 10) | (1u << 19) | (1u << 25);
        im.slot(im.aMethod, 1) = im.aString;
        im.slot(im.aMethod, 2) = 2001;
        const uint8_t code[5] = {0x10, 0x70, 0x7C, 0x87, 0xD0};
        im.slot(im.aMethod, 3) = 0;
        im.slot(im.aMethod, 4) = 0;
        std::memcpy(im.words.data() + im.indexOf(im.aMethod) + 4, code, 5);
        // Only the two code words are marked, so the method header and literals are still swapped
        // as words.
        im.byteData[im.indexOf(im.aMethod) + 4] = true;
        im.byteData[im.indexOf(im.aMethod) + 5] = true;
    }
    // A context with two live stack slots; the slots above hold stale words.
    im.aContext = im.object(0, ClassMethodContextCompactIndex, FormatFixedAndIndexable, 22);
    im.slot(im.aContext, 0) = 0;  // patched to nil below
    im.slot(im.aContext, 1) = 2 * 21 + 1;
    // SmallInteger 2, the number of live stack slots: they are slots 6 and 7, right after the
    // receiver in slot 5.
    im.slot(im.aContext, 2) = 2 * 2 + 1;
    im.slot(im.aContext, 3) = im.aMethod;
    im.slot(im.aContext, 5) = im.aPoint;
    im.slot(im.aContext, 6) = im.aFloat;
    im.slot(im.aContext, 7) = 41;
    // The low bit is clear, so code that scans past the live slots would take these words for
    // oops.
    for (int i = 8; i < 22; i++) im.slot(im.aContext, i) = 0xBAD0BAD0;
    // The scheduler association, the scheduler and its active process.
    UWord association = im.object(classPoint, 0, FormatFixed, 2);
    UWord scheduler = im.object(classPoint, 0, FormatFixed, 2);
    im.activeProcess = im.object(classPoint, 0, FormatFixed, 2);
    // The active process is reached from the special objects through slot 1 of the association and
    // then slot 1 of the scheduler.
    im.slot(association, 1) = scheduler;
    im.slot(scheduler, 1) = im.activeProcess;
    for (UWord o : {association, scheduler}) im.slot(o, 0) = 0;  // patched to nil below
    // Six words in the middle of the heap, so a walk has to step over a free chunk to reach the
    // big array.
    im.freeChunk(24);
    // 70 slots make a body of 284 bytes, which forces the three-word header; unlike the smaller
    // arrays it therefore needs its real class oop.
    im.aBigArray = im.object(im.classArray, ClassArrayCompactIndex, FormatIndexable, 70);
    // Odd elements are SmallIntegers of their own index (element 3 holds 7), even ones share one
    // large integer.
    for (int i = 0; i < 70; i++) im.slot(im.aBigArray, i) = i % 2 ? UWord(2 * i + 1) : im.aLargeInt;

    // Every pointer slot that is still a placeholder is nil, except where given.
    for (UWord c : {im.classObject, im.classArray, im.classLNI, im.classLPI, im.classFloat, im.classContext,
                    im.classString, im.classByteArray, im.classMethod, classPoint, im.metaclass}) {
        im.slot(c, 0) = im.nil;
        im.slot(c, 1) = im.nil;
        // Slot 2 is left out because it already holds the class format word.
        for (int i = 3; i < 7; i++) im.slot(c, i) = im.nil;
    }
    // This and the next store must follow the loop above, which would overwrite both slots with
    // nil.
    im.slot(im.classArray, 6) = arrayName;
    im.slot(im.metaclass, 5) = im.classArray;
    im.slot(im.aContext, 0) = im.nil;
    im.slot(im.aContext, 4) = im.nil;
    for (int i = 0; i < 31; i++) im.slot(im.compact, i) = im.nil;
    // Compact indices count from 1, because 0 in a header means no compact class; hence the - 1.
    im.slot(im.compact, ClassArrayCompactIndex - 1) = im.classArray;
    im.slot(im.compact, ClassLargeNegativeIntegerCompactIndex - 1) = im.classLNI;
    im.slot(im.compact, ClassLargePositiveIntegerCompactIndex - 1) = im.classLPI;
    im.slot(im.compact, ClassFloatCompactIndex - 1) = im.classFloat;
    im.slot(im.compact, ClassMethodContextCompactIndex - 1) = im.classContext;
    im.slot(im.compact, 20) = im.classByteArray;
    for (int i = 0; i < 56; i++) im.slot(im.specials, i) = im.nil;
    im.slot(im.specials, NilObject) = im.nil;
    im.slot(im.specials, FalseObject) = im.falseObj;
    im.slot(im.specials, TrueObject) = im.trueObj;
    im.slot(im.specials, ClassArray) = im.classArray;
    im.slot(im.specials, ClassString) = im.classString;
    im.slot(im.specials, ClassFloat) = im.classFloat;
    im.slot(im.specials, ClassMethodContext) = im.classContext;
    im.slot(im.specials, ClassLargePositiveInteger) = im.classLPI;
    im.slot(im.specials, ClassLargeNegativeInteger) = im.classLNI;
    im.slot(im.specials, ClassByteArray) = im.classByteArray;
    im.slot(im.specials, ClassPoint) = classPoint;
    im.slot(im.specials, CompactClasses) = im.compact;
    im.slot(im.specials, SchedulerAssociation) = association;
    im.slot(association, 0) = im.nil;
    im.slot(scheduler, 0) = im.nil;
    im.slot(im.activeProcess, 0) = im.nil;
    im.slot(im.activeProcess, 1) = im.nil;
    return im;
}

static void putWord(std::vector<uint8_t> &out, size_t at, UWord w, bool swapped) {
    if (swapped) w = __builtin_bswap32(w);
    std::memcpy(&out[at], &w, 4);
}
// The 16-bit fields are swapped one by one, as swapping a pair as one word would also exchange
// their places.
static void putShort(std::vector<uint8_t> &out, size_t at, uint16_t s, bool swapped) {
    if (swapped) s = uint16_t((s >> 8) | (s << 8));
    std::memcpy(&out[at], &s, 2);
}

std::vector<uint8_t> TestImage::file(const TestImageOptions &o) const {
    size_t start = o.prefix ? 512 : 0;
    UWord dataSize = UWord(words.size() * 4);
    // The header size must be at least 44, since the last field written takes bytes 40 to 43;
    // header bytes not written below stay zero.
    std::vector<uint8_t> out(start + o.headerSize + dataSize, 0);
    for (size_t i = 0; i < start; i++) out[i] = uint8_t(i * 31 + 7);
    size_t h = start;
    putWord(out, h + 0, o.version, o.swapped);
    putWord(out, h + 4, o.headerSize, o.swapped);
    putWord(out, h + 8, dataSize, o.swapped);
    putWord(out, h + 12, base, o.swapped);
    putWord(out, h + 16, specials, o.swapped);
    putWord(out, h + 20, (base + dataSize) >> 2, o.swapped);
    putWord(out, h + 24, (640u << 16) | 480u, o.swapped);
    // Bit 1 tells the float word order and overrides the caller's: flags 0 become 2, while flags 3
    // with big-endian floats become 1.
    putWord(out, h + 28, (o.flags & ~2u) | (o.floatsBigEndian ? 0u : 2u), o.swapped);
    putShort(out, h + 36, o.stackPages, o.swapped);
    putShort(out, h + 38, o.codeKiB, o.swapped);
    putWord(out, h + 40, o.edenBytes, o.swapped);
    std::vector<UWord> body = words;
    // Swapped in the copy, so the image itself is unchanged and can be written again with other
    // options. For 1.5 the words 0 and 0x3FF80000 trade places.
    if (o.floatsBigEndian) std::swap(body[indexOf(aFloat) + 1], body[indexOf(aFloat) + 2]);
    size_t heap = h + o.headerSize;
    for (size_t i = 0; i < body.size(); i++) {
        if (byteData[i]) std::memcpy(&out[heap + 4 * i], &body[i], 4);
        else putWord(out, heap + 4 * i, body[i], o.swapped);
    }
    return out;
}

FILE *temporaryFileWith(const std::vector<uint8_t> &bytes) {
    FILE *f = std::tmpfile();
    if (!f) return nullptr;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fflush(f);
    // The reader starts at the current position, so the stream is handed over at its beginning;
    // the caller closes it, which also deletes the file.
    std::rewind(f);
    return f;
}
