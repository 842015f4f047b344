// Reading an image file: the header, the memory reservation, the heap, byte order and
// Float word order, a full check of the heap's structure, relocation, and the compact
// classes the VM relies on. A file that is not a sound image never reaches the
// interpreter: it ends the process with a message on standard error.
#define _FILE_OFFSET_BITS 64
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <vector>
#include "allocation.h"
#include "collectorstate.h"
#include "hostservices.h"
#include "imagefile.h"
#include "interpreterproxy.h"
#include "jit/jitcodezone.h"
#include "plugininterface/namedprimitives.h"
#include "interpreter/interpreter.h"
#include "objectmemory.h"
#include "rememberedset.h"
#include "specialclasses.h"
#include "interpreter/stackpages.h"

UWord savedWindowSize = 0;
UWord imageHeaderFlags = 0;
Word fullScreenFlag = 0;
Word imageFloatsBigEndian = 0;
Word processHasThreadId = 0;
Word flagInterpretedMethods = 0;
Word preemptionYields = 1;
Word noThreadingOfGUIThread = 0;
Word maxExtSemTabSizeSet = 0;
Word thisClassIndex = 5;
Word classNameIndex = 6;
Word metaclassSizeBytes = 24;
Word classByteArrayCompactIndex = 0;
InterpreterProxy *interpreterProxy = nullptr;

constexpr UWord SwappedVersion = 0x69190000;     // 6505 in the other byte order
constexpr UWord SwappedVersionOld = 0x68190000;  // 6504 in the other byte order
constexpr Long PrefixBytes = 512;
constexpr UWord DefaultStackPages = 160;
constexpr UWord DefaultJovCodeSize = 1048576;
constexpr UWord DefaultEdenBytes = 2097152;
// The highest special object index that the VM reads without checking the array's size.
constexpr UWord MinSpecialObjectsSlots = ClassLargeNegativeInteger + 1;

bool readableFormat(UWord version) { return version == ImageFormatVersion || version == ImageFormatVersionOld; }

static inline UWord swapWord(UWord w) { return __builtin_bswap32(w); }
static inline uint16_t swapShort(uint16_t s) { return uint16_t((s >> 8) | (s << 8)); }

// Ends the process: the message goes to the host's notification service and to standard error.
[[noreturn]] static void imageLoadFailed(const char *message) {
    plugInNotifyUser(message);
    std::fprintf(stderr, "%s\n", message);
    std::fflush(stderr);
    ioExitWithErrorCode(1);
}

// The heap offered cannot hold the eden and the image's data (heapNeeded bytes together): the
// message says so, then names the heap size that would do, in whole MiB.
[[noreturn]] static void heapTooSmall(ULong heapNeeded) {
    const char *message = "The amount of memory specified by the Setting Slider is not enough for the installed Tolvan image file.";
    UWord setting = kjMaxHeapSizeFor(heapNeeded);
    if (setting == 0 || setting > 0xFFF00000u) imageLoadFailed(message);
    unsigned mib = unsigned((ULong(setting) + 0xFFFFF) >> 20);
    char text[320];
    std::snprintf(text, sizeof text, "%s\nThis image needs -memory %um or more.", message, mib);
    imageLoadFailed(text);
}

[[noreturn]] static void unreadableVersion(UWord version) {
    std::fprintf(stderr, "This interpreter (vers. %u) cannot read image file (vers. %u).\n", ImageFormatVersion, version);
    std::fprintf(stderr,
                 "tolvan: the file is not an image this VM can read: its first header word, 0x%08x, is "
                 "not the format version %u or %u (in either byte order, at the start or after a "
                 "512-byte prefix)\n",
                 version, ImageFormatVersionOld, ImageFormatVersion);
    std::fflush(stderr);
    // The host waits for a key only when a person at a terminal can answer.
    kjPressCRToQuit();
    ioExitWithErrorCode(1);
}

void invalidCompactClassError(const char *className) {
    std::fprintf(stderr, "\nClass %s does not have the required compact class index\n", className);
    std::fflush(stderr);
    ioExitWithErrorCode(-1);
}

static bool readBytesAt(FILE *file, Long position, void *buffer, size_t count) {
    if (position < 0 || fseeko(file, off_t(position), SEEK_SET) != 0) return false;
    return std::fread(buffer, 1, count, file) == count;
}

// Bytes in the file, or -1 when the stream is not a regular file.
static Long fileSizeOf(FILE *file) {
    struct stat st;
    if (fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return Long(st.st_size);
}

// ---- The header ------------------------------------------------------------------------

struct ImageHeader {
    UWord version, headerSize, dataSize, oldBase, specialObjects, lastFree, windowSize, flags, extraMemory;
    uint16_t stackPages, jovCodeKiB;
    UWord edenBytes;
    uint16_t maxExtSemTableSize;
};

static ImageHeader decodeHeader(const uint8_t *bytes, bool swapped) {
    auto word = [&](int at) {
        UWord w;
        std::memcpy(&w, bytes + at, 4);
        return swapped ? swapWord(w) : w;
    };
    auto half = [&](int at) {
        uint16_t s;
        std::memcpy(&s, bytes + at, 2);
        return swapped ? swapShort(s) : s;
    };
    ImageHeader h;
    h.version = word(0);
    h.headerSize = word(4);
    h.dataSize = word(8);
    h.oldBase = word(12);
    h.specialObjects = word(16);
    h.lastFree = word(20);
    h.windowSize = word(24);
    h.flags = word(28);
    h.extraMemory = word(32);
    h.stackPages = half(36);
    h.jovCodeKiB = half(38);
    h.edenBytes = word(40);
    h.maxExtSemTableSize = half(44);
    return h;
}

static void takeHeaderFlags(UWord flags) {
    imageHeaderFlags = flags;
    fullScreenFlag = flags & 1;
    imageFloatsBigEndian = (flags & 2) == 0;
    processHasThreadId = (flags >> 2) & 1;
    flagInterpretedMethods = (flags >> 3) & 1;
    preemptionYields = (flags & 16) == 0;
    noThreadingOfGUIThread = (flags >> 5) & 1;
}

// ---- Checking the heap -----------------------------------------------------------------

static char checkMessage[256];

static const char *badImage(const char *what, UWord address) {
    std::snprintf(checkMessage, sizeof checkMessage, "Bad image file: %s at heap offset %u", what, address - heapBase);
    return checkMessage;
}

namespace {
// One bit per heap word: set where an object's base header lies.
struct ObjectStarts {
    std::vector<uint32_t> bits;
    explicit ObjectStarts(UWord bytes) : bits((bytes >> 7) + 1, 0) {}
    void set(UWord offset) { bits[offset >> 7] |= 1u << ((offset >> 2) & 31); }
    bool at(UWord offset) const { return (bits[offset >> 7] >> ((offset >> 2) & 31)) & 1; }
};
}  // namespace

static ObjectStarts *starts;
static UWord checkOldBase;

// The address in the loaded heap of a word that names an object at its written address,
// or 0 when it names no object.
static UWord loadedObjectFor(UWord oldOop) {
    if (oldOop & 3) return 0;
    ULong offset = ULong(oldOop) - checkOldBase;
    if (oldOop < checkOldBase || offset >= ULong(endOfMemory - heapBase)) return 0;
    if (!starts->at(UWord(offset))) return 0;
    return heapBase + UWord(offset);
}

// A class must be a pointers object with a SmallInteger format word in slot 2.
static bool isClassAt(UWord oldOop) {
    UWord cls = loadedObjectFor(oldOop);
    return cls != 0 && formatOf(cls) <= 4 && numSlotsOf(cls) >= 3 && isIntegerObject(fetchPointerofObject(InstanceSpecificationIndex, cls));
}

// Structure: chunks tile the heap exactly, with consistent header words.
static const char *checkChunks(ObjectStarts &marks) {
    UWord end = endOfMemory;
    UWord chunk = heapBase;
    while (chunk < end) {
        if (end - chunk < 4) return badImage("chunk running past the end", chunk);
        UWord first = longAt(chunk);
        UWord type = first & TypeMask;
        if (type == HeaderTypeFree) {
            UWord size = first & LongSizeMask;
            if (size == 0) return badImage("free chunk of size 0", chunk);
            if (size > end - chunk) return badImage("free chunk running past the end", chunk);
            chunk += size;
            continue;
        }
        UWord extra = headerTypeBytes[type];
        if (end - chunk < extra + 4) return badImage("header running past the end", chunk);
        UWord oop = chunk + extra;
        UWord header = longAt(oop);
        if ((header & TypeMask) != type) return badImage("inconsistent header types", oop);
        if (type == HeaderTypeSizeAndClass && (longAt(chunk + 4) & TypeMask) != HeaderTypeSizeAndClass)
            return badImage("inconsistent header types", oop);
        UWord size = type == HeaderTypeSizeAndClass ? first & LongSizeMask : header & SizeMask;
        if (size == 0) return badImage("object of size 0", oop);
        if (size > end - oop) return badImage("object running past the end", oop);
        UWord fmt = formatOfHeader(header);
        if (fmt == 5 || fmt == 7) return badImage("invalid object format", oop);
        if (type == HeaderTypeShort && compactClassIndexOfHeader(header) == 0)
            return badImage("one-word header without a compact class", oop);
        UWord bodyBytes = size - BytesPerWord;
        if (fmt >= 8 && bodyBytes < (fmt & 3)) return badImage("byte object smaller than its unused bytes", oop);
        if (fmt >= 12) {
            if (bodyBytes < 4 || !isIntegerObject(longAt(oop + 4))) return badImage("compiled method without a header word", oop);
            UWord literals = literalCountOfHeader(longAt(oop + 4));
            if ((literals + 1) * 4 > bodyBytes - (fmt & 3)) return badImage("compiled method literals past its end", oop);
        }
        if (fmt == 3 && compactClassIndexOfHeader(header) == ClassMethodContextCompactIndex) {
            if (bodyBytes < CtxtTempFrameStart * 4) return badImage("context without its fixed fields", oop);
            UWord sp = longAt(oop + 4 + StackPointerIndex * 4);
            if (isIntegerObject(sp) && (integerValueOf(sp) < 0 || UWord(integerValueOf(sp)) > bodyBytes / 4 - CtxtTempFrameStart))
                return badImage("context stack pointer out of range", oop);
        }
        marks.set(oop - heapBase);
        chunk = oop + size;
    }
    return nullptr;
}

// References: class words and pointer fields name objects of the heap, classes look like classes.
static const char *checkReferences(UWord oldSpecialObjects) {
    UWord specials = loadedObjectFor(oldSpecialObjects);
    if (specials == 0) return badImage("special objects pointer outside the heap", heapBase);
    if (formatOf(specials) != FormatIndexable || numSlotsOf(specials) < MinSpecialObjectsSlots)
        return badImage("special objects not an Array of enough slots", specials);
    for (int i = NilObject; i <= TrueObject; i++)
        if (isIntegerObject(fetchPointerofObject(i, specials))) return badImage("nil, false or true not an object", specials);
    UWord compact = loadedObjectFor(fetchPointerofObject(CompactClasses, specials));
    if (compact == 0 || formatOf(compact) != FormatIndexable) return badImage("compact classes not an Array", specials);
    bool compactOk[32] = {false};
    UWord compactSlots = numSlotsOf(compact);
    // The VM reads the classes of the table wherever it finds them, used by an object or not.
    for (UWord i = 1; i < 32 && i <= compactSlots; i++) {
        UWord entry = fetchPointerofObject(i - 1, compact);
        compactOk[i] = isClassAt(entry);
        if (!compactOk[i] && entry != fetchPointerofObject(NilObject, specials))
            return badImage("compact classes not an Array of classes", specials);
    }

    for (UWord chunk = heapBase; chunk < endOfMemory;) {
        UWord first = longAt(chunk);
        if ((first & TypeMask) == HeaderTypeFree) {
            chunk += first & LongSizeMask;
            continue;
        }
        UWord oop = oopFromChunk(chunk);
        UWord header = longAt(oop);
        // The compact index, when there is one, is what fetchClassOf reads.
        UWord cci = compactClassIndexOfHeader(header);
        if (cci != 0 && !compactOk[cci]) return badImage("compact class index naming no class", oop);
        if ((header & TypeMask) != HeaderTypeShort && !isClassAt(longAt(oop - 4) & AllButTypeMask))
            return badImage("class word naming no class", oop);
        UWord last = oop + lastPointerOf(oop);
        for (UWord a = oop + BytesPerWord; a <= last; a += BytesPerWord) {
            UWord field = longAt(a);
            if (isNonIntegerObject(field) && loadedObjectFor(field) == 0) return badImage("pointer field naming no object", oop);
        }
        chunk = oop + sizeBitsOf(oop);
    }
    return nullptr;
}

// Two passes and a bitmap of one bit per heap word: a few milliseconds for tens of
// megabytes, once per start, against a crash at an unknown later time on a bad file.
const char *checkImageHeapOldBase(UWord oldBase, UWord oldSpecialObjects) {
    if ((heapBase | endOfMemory) & 3) return badImage("heap data size not a multiple of 4", heapBase);
    ObjectStarts marks(endOfMemory - heapBase);
    const char *problem = checkChunks(marks);
    if (problem) return problem;
    starts = &marks;
    checkOldBase = oldBase;
    problem = checkReferences(oldSpecialObjects);
    starts = nullptr;
    return problem;
}

// ---- Converting the checked heap -------------------------------------------------------

static void reverseWordsFromTo(UWord start, UWord end) {
    for (UWord a = start; a < end; a += BytesPerWord) longAtput(a, swapWord(longAt(a)));
}

// One walk over the checked heap: byte data of a swapped image back in file order, Float
// words exchanged, mark and root bits cleared (nothing is marked or in the root table
// after loading), and every pointer moved by delta. Answers the number of objects.
static UWord convertHeap(bool swapped, bool exchangeFloats, Word delta) {
    UWord count = 0;
    for (UWord chunk = heapBase; chunk < endOfMemory;) {
        UWord first = longAt(chunk);
        if ((first & TypeMask) == HeaderTypeFree) {
            chunk += first & LongSizeMask;
            continue;
        }
        UWord oop = oopFromChunk(chunk);
        UWord header = longAt(oop) & ~(MarkBit | RootBit);
        longAtput(oop, header);
        UWord fmt = formatOfHeader(header);
        UWord end = oop + sizeBitsOf(oop);
        if (swapped && fmt >= 8) {
            UWord from = oop + BytesPerWord;
            if (fmt >= 12) from += (literalCountOfHeader(longAt(from)) + 1) * BytesPerWord;
            reverseWordsFromTo(from, end);
        }
        if (exchangeFloats && fmt == FormatWords && compactClassIndexOfHeader(header) == ClassFloatCompactIndex &&
            end - oop >= 12) {
            UWord w0 = longAt(oop + 4);
            longAtput(oop + 4, longAt(oop + 8));
            longAtput(oop + 8, w0);
        }
        if (delta != 0) {
            UWord last = oop + lastPointerOf(oop);
            for (UWord a = oop + BytesPerWord; a <= last; a += BytesPerWord) {
                UWord field = longAt(a);
                if (isNonIntegerObject(field)) longAtput(a, field + delta);
            }
            if ((header & TypeMask) != HeaderTypeShort) longAtput(oop - 4, longAt(oop - 4) + delta);
        }
        count++;
        chunk = end;
    }
    return count;
}

// ---- Classes the VM relies on ------------------------------------------------------------

static void checkCompactClasses() {
    static const struct {
        int special;
        UWord index;
        const char *name;
    } required[] = {
        {ClassArray, ClassArrayCompactIndex, "Array"},
        {ClassLargeNegativeInteger, ClassLargeNegativeIntegerCompactIndex, "LargeNegativeInteger"},
        {ClassLargePositiveInteger, ClassLargePositiveIntegerCompactIndex, "LargePositiveInteger"},
        {ClassFloat, ClassFloatCompactIndex, "Float"},
        {ClassMethodContext, ClassMethodContextCompactIndex, "MethodContext"},
    };
    UWord table = compactClassTable();
    UWord slots = numSlotsOf(table);
    compactClassTableSlots = slots;
    for (const auto &r : required)
        if (r.index > slots || fetchPointerofObject(Word(r.index - 1), table) != splObj(r.special)) invalidCompactClassError(r.name);
    classByteArrayCompactIndex = 0;
    for (UWord i = slots; i >= 1; i--)
        if (fetchPointerofObject(i - 1, table) == classByteArray()) {
            classByteArrayCompactIndex = i;
            break;
        }
}

static void findClassLayoutIndices() {
    UWord array = classArray();
    thisClassIndex = 5;
    classNameIndex = 6;
    if (isIntegerObject(array)) return;
    UWord meta = fetchClassOfNonImm(array);
    for (UWord i = 2; i < numSlotsOf(meta); i++)
        if (fetchPointerofObject(i, meta) == array) thisClassIndex = i;
    metaclassSizeBytes = byteSizeOf(meta);
    if (!isPointers(array)) return;
    for (UWord i = 2; i < numSlotsOf(array); i++) {
        UWord name = fetchPointerofObject(i, array);
        if (isBytes(name) && byteSizeOf(name) == 5 && std::memcmp(pointerTo<void>(name + 4), "Array", 5) == 0)
            classNameIndex = i;
    }
}

static void resetObjectMemoryState() {
    rootTableCount = 0;
    lowSpaceThreshold = 0;
    signalLowSpace = 0;
    remapBufferCount = 0;
    extraRootCount = 0;
    weakRootCount = 0;
    resetCollectorState();
}

// ---- Reading -----------------------------------------------------------------------------

Word readImageFromFileHeapSizeStartingAt(FILE *file, UWord heapSize, Long offset) {
    metaclassSizeBytes = 24;
    Long headerStart = offset;
    UWord version = 0;
    if (!readBytesAt(file, headerStart, &version, 4)) imageLoadFailed("Read failed or premature end of image file");
    bool swapped;
    auto known = [&](UWord v) -> int { return readableFormat(v) ? 1 : (v == SwappedVersion || v == SwappedVersionOld) ? 2 : 0; };
    int kind = known(version);
    if (kind == 0 && offset == 0) {
        UWord prefixed = 0;
        if (readBytesAt(file, PrefixBytes, &prefixed, 4) && known(prefixed) != 0) {
            headerStart = PrefixBytes;
            kind = known(prefixed);
        }
    }
    if (kind == 0) unreadableVersion(version);
    swapped = kind == 2;

    uint8_t raw[ImageHeaderSize];
    if (!readBytesAt(file, headerStart, raw, sizeof raw)) imageLoadFailed("Read failed or premature end of image file");
    ImageHeader h = decodeHeader(raw, swapped);
    if (h.headerSize < ImageHeaderSize || (h.headerSize & 3) != 0) imageLoadFailed("Bad image file: bad header size");
    if ((h.dataSize & 3) != 0 || h.dataSize == 0) imageLoadFailed("Bad image file: bad heap data size");
    if ((h.oldBase & 3) != 0) imageLoadFailed("Bad image file: bad heap base address");
    Long fileSize = fileSizeOf(file);
    Long heapStart = headerStart + Long(h.headerSize);
    if (fileSize >= 0 && heapStart + Long(h.dataSize) > fileSize)
        imageLoadFailed("Bad image file: heap data size larger than the file");

    savedWindowSize = h.windowSize;
    takeHeaderFlags(h.flags);
    extraVMMemory = Word(h.extraMemory);
    if (h.maxExtSemTableSize != 0) {
        maxExtSemTabSizeSet = 1;
        ioSetMaxExtSemTableSize(h.maxExtSemTableSize);
    }

    numStackPages = desiredNumStackPages ? desiredNumStackPages : h.stackPages ? h.stackPages : Word(DefaultStackPages);
    // The stack zone holds no fewer and no more pages than these, so the context reserve
    // is sized for the pages it will have, not for what the 16-bit field may ask.
    if (numStackPages < MinStackPages) numStackPages = MinStackPages;
    if (numStackPages > MaxStackPages) numStackPages = MaxStackPages;
    desiredNumStackPages = h.stackPages;
    UWord codeSize = desiredJovCodeSize ? UWord(desiredJovCodeSize) : h.jovCodeKiB ? UWord(h.jovCodeKiB) * 1024 : DefaultJovCodeSize;
    // The run-time routines and a few methods need room: a smaller zone is raised to the least that works.
    jovCodeSize = codeSize < MinJovCodeSize ? MinJovCodeSize : (codeSize + 7) & ~UWord(7);
    edenBytes = desiredEdenBytes ? UWord(desiredEdenBytes) : h.edenBytes ? h.edenBytes : DefaultEdenBytes;
    desiredEdenBytes = Word(h.edenBytes);

    ULong reserve = contextReserveBytesFor(UWord(numStackPages));
    ULong minimum = ULong(jovCodeSize) + edenBytes + reserve + h.dataSize;
    ULong desired = ULong(jovCodeSize) + reserve + heapSize;
    if (minimum > desired) heapTooSmall(minimum - jovCodeSize - reserve);
    // The whole region must be addressable by a word, with room for the 24 unused bytes at its end.
    if (desired >= 0xFFFFF000u) imageLoadFailed("There is not enough memory to give Tolvan the amount specified by the Setting Slider");
    UWord region = kjAllocateMemoryMac(UWord(desired), UWord(minimum), file, h.headerSize);
    if (region == 0) imageLoadFailed("There is not enough memory to give Tolvan the amount specified by the Setting Slider");
    memory = region;
    heapBase = memory + jovCodeSize;
    memoryLimit = memory + UWord(desired) - 24;
    endOfMemory = heapBase + h.dataSize;

    if (fseeko(file, off_t(heapStart), SEEK_SET) != 0 ||
        kjImageFileReadEntireImage(pointerTo<void>(heapBase), 1, h.dataSize, file) != h.dataSize)
        imageLoadFailed("Read failed or premature end of image file");

    if (swapped) reverseWordsFromTo(heapBase, endOfMemory);
    if (const char *problem = checkImageHeapOldBase(h.oldBase, h.specialObjects)) imageLoadFailed(problem);

    interpreterProxy = kjGetInterpreterProxy();
    youngStart = endOfMemory;
    Word delta = Word(heapBase - h.oldBase);
    UWord count = convertHeap(swapped, imageFloatsBigEndian != 0, delta);
    totalObjectCount = delta != 0 ? count : 300000;

    // The special objects of a heap read before are gone: the tables they held are not to be
    // read while the new heap's bounds are set (its own are checked below).
    specialObjectsOop = 0;
    initializeMemoryFirstFree(youngStart);
    specialObjectsOop = h.specialObjects + delta;
    nilObj = splObj(NilObject);
    falseObj = splObj(FalseObject);
    trueObj = splObj(TrueObject);
    resetObjectMemoryState();
    resetInterpreterStateForNewImage();
    resetExternalPrimitivesForNewImage();
    // A table size from the header takes effect for this run; it is written back only
    // when the image sets it again.
    maxExtSemTabSizeSet = 0;

    checkCompactClasses();
    if (!compactClassTableIsSound(compactClassTable()))
        imageLoadFailed("Bad image file: special object 28 is not an Array of compact classes");
    takeCompactClasses();
    if (const char *problem = checkSpecialClasses()) imageLoadFailed(problem);
    findClassLayoutIndices();

    initializeCodeZoneFromupTo(memory, memory + jovCodeSize);
    // No method of the new heap has machine code yet.
    voidJovCompiledCode();
    return Word(h.dataSize);
}
