// Printers of objects, strings, class names and activation names, and the lookups that find
// where a method is installed. Every read goes through isReadableObject or a bounds check
// first, so a bad pointer prints a marker instead of faulting.
#include "printers.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "memory/imagefile.h"
#include "interpreter/registers.h"
#include "interpreter/stackpages.h"
#include "validity.h"

// Bounds for walks over structures that may be cyclic or damaged.
constexpr int MaxClassDepth = 1000;      // superclass chains
// A damaged metaclass can name itself or another metaclass as its sole instance. nameObjectOfClass
// stops after this many links and tries the name slot of whatever it has reached.
constexpr int MaxMetaclassSteps = 8;     // sole-instance links of metaclasses
// Counts bytes, not output characters: a byte array cut at 100 bytes still prints 1000 characters,
// as printHex gives each byte ten columns.
constexpr UWord MaxStringBytes = 100;
constexpr UWord MaxFieldsPrinted = 64;

// ---- Output ------------------------------------------------------------------------------------

void printHex(UWord x) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "0x%lx", static_cast<unsigned long>(x));
    std::printf("%10s", digits);
}
void printChar(Word c) { std::putchar(c); }
// The printers flush what they print at once, for a developer calling them from a debugger. The
// fatal error's stack dump prints them by the million when a deep recursion runs out of memory,
// where a flush per object would cost a write each: it asks for whole buffers instead, and
// flushes before the process ends.
bool printersBatchOutput = false;
void flushPrinterOutput() {
    if (!printersBatchOutput) std::fflush(stdout);
}

void print(const char *s) {
    if (s) std::fputs(s, stdout);
}
void printNum(Word n) { std::printf("%ld", static_cast<long>(n)); }

// ---- Readability --------------------------------------------------------------------------------

bool isReadableObject(UWord oop) {
    // The range test has to come first, since the header read on the next line could itself fault
    // on a wild address.
    if (!addressCouldBeObj(oop)) return false;
    UWord h = longAt(oop);
    // An object with a size-and-class header has two more words before its oop, one with a class
    // header has one. At the very start of the heap those words would lie below heapBase, and
    // reading the size or the class would leave the heap.
    if ((h & TypeMask) == HeaderTypeSizeAndClass && oop < heapBase + 8) return false;
    if ((h & TypeMask) == HeaderTypeClass && oop < heapBase + 4) return false;
    UWord size = sizeBitsOf(oop);
    // Comparing with the space left, instead of testing oop + size, keeps a huge damaged size from
    // wrapping round and passing.
    return size >= BytesPerWord && size <= freeStart - oop;
}

UWord safeClassOf(UWord oop) {
    if (!isReadableObject(specialObjectsOop) || numSlotsOf(specialObjectsOop) <= CompactClasses) return 0;
    if (isIntegerObject(oop)) {
        UWord c = splObj(ClassSmallInteger);
        return isReadableObject(c) ? c : 0;
    }
    if (!isReadableObject(oop)) return 0;
    // The compact index counts from 1, and 0 means the class is not compact: index 1 selects slot
    // 0 of the table, and an index equal to the slot count is still valid.
    UWord cci = compactClassIndexOf(oop);
    UWord cls;
    if (cci != 0) {
        UWord table = splObj(CompactClasses);
        if (!isReadableObject(table) || cci > numSlotsOf(table)) return 0;
        cls = fetchPointerofObject(cci - 1, table);
    } else if (headerType(oop) == HeaderTypeShort) {
        // A short header has no class word, so with compact index 0 the class cannot be found; the
        // word before the oop belongs to something else.
        return 0;
    } else {
        // The class word carries the header type in its low bits, which must be masked off to
        // leave an oop.
        cls = longAt(oop - BytesPerWord) & AllButTypeMask;
    }
    return isReadableObject(cls) ? cls : 0;
}

// Slot i of a readable pointer object, or 0 when it has no such slot.
static UWord safeSlot(UWord oop, UWord i) {
    if (!isReadableObject(oop) || i >= numSlotsOf(oop)) return 0;
    return fetchPointerofObject(i, oop);
}

// Recognises a metaclass by its instance size, not by its class. The slot count test lets callers
// fetch thisClassIndex without a further check.
static bool isMetaclass(UWord cls) {
    return isReadableObject(cls) && byteSizeOf(cls) == static_cast<UWord>(metaclassSizeBytes)
        && numSlotsOf(cls) > static_cast<UWord>(thisClassIndex);
}

static bool isByteArrayLike(UWord oop) {
    UWord cci = compactClassIndexOf(oop);
    if (cci == ClassLargePositiveIntegerCompactIndex || cci == ClassLargeNegativeIntegerCompactIndex) return true;
    // An index of 0 here means ByteArray is not compact; without the first test every object of a
    // non-compact class would match.
    if (classByteArrayCompactIndex != 0 && cci == static_cast<UWord>(classByteArrayCompactIndex)) return true;
    UWord cls = safeClassOf(oop);
    return cls != 0
        && (cls == maybeSplObj(ClassByteArray) || cls == maybeSplObj(ClassLargePositiveInteger)
            || cls == maybeSplObj(ClassLargeNegativeInteger));
}

// ---- Strings and class names ----------------------------------------------------------------

void printStringOf(UWord oop) {
    if (!isReadableObject(oop) || !isBytesNonImm(oop)) return;
    UWord n = byteSizeOf(oop);
    if (n > MaxStringBytes) n = MaxStringBytes;
    // Byte arrays and large integers hold numbers, not text: byte 255 prints as 0xff after six
    // spaces, where a string sends the byte itself to the output.
    bool asHex = isByteArrayLike(oop);
    for (UWord i = 0; i < n; i++) {
        if (asHex) printHex(fetchByteofObject(i, oop));
        else std::putchar(fetchByteofObject(i, oop));
    }
    flushPrinterOutput();
}

// While a compaction runs, a moved object's header word has its top bit set and encodes the
// address of its forwarding block, whose second word keeps the original header.
void safePrintStringOf(UWord oop) {
    // The address tests are spelled out because isReadableObject takes the size from the header in
    // place, and during a compaction that may be a forwarding header.
    if (isIntegerObject(oop) || (oop & 3) || oop < heapBase + 8 || oop >= freeStart) return;
    UWord h = longAt(oop);
    if (h & MarkBit) {
        // The block's address is stored halved. A header of 0x80001004 masks to 0x1004 and doubles
        // to 0x2008, so the original header is read from 0x200C.
        UWord block = (h & 0x7FFFFFFC) << 1;
        if (block < heapBase || block >= memoryLimit || memoryLimit - block < 8) return;
        h = longAt(block + BytesPerWord);
    }
    UWord type = h & TypeMask;
    if (type == HeaderTypeFree) return;
    UWord size = type == HeaderTypeSizeAndClass ? longAt(oop - 8) & LongSizeMask : h & SizeMask;
    UWord fmt = formatOfHeader(h);
    if (fmt < 8 || size < BytesPerWord || size > freeStart - oop) return;
    // The size includes the header word, and the low two bits of a byte format count the unused
    // bytes of the last word: size 12 with format 9 gives 12 - 4 - 1 = 7 characters.
    UWord n = size - BytesPerWord - (fmt & 3);
    if (n > MaxStringBytes) n = MaxStringBytes;
    for (UWord i = 0; i < n; i++) std::putchar(fetchByteofObject(i, oop));
    flushPrinterOutput();
}

// Prints a metaclass as the name of its sole instance followed by " class", recursing with one
// less depth. A metaclass that is its own sole instance, started at depth 5, stops after five
// levels and prints "bad class" and then " class" five times.
void printNameOfClasscount(UWord cls, Word depth) {
    if (cls == 0 || depth <= 0 || !isReadableObject(cls)) {
        print("bad class");
        return;
    }
    if (isMetaclass(cls)) {
        printNameOfClasscount(fetchPointerofObject(thisClassIndex, cls), depth - 1);
        print(" class");
        return;
    }
    UWord name = safeSlot(cls, classNameIndex);
    if (name == 0) {
        print("bad class");
        return;
    }
    printStringOf(name);
}

// Steps through metaclasses to the class they belong to, so a class and its metaclass answer the
// same name object. Unlike printNameOfClasscount, the result does not show which of the two was
// asked about.
static UWord nameObjectOfClass(UWord cls) {
    for (int i = 0; i < MaxMetaclassSteps && isMetaclass(cls); i++) cls = fetchPointerofObject(thisClassIndex, cls);
    UWord name = safeSlot(cls, classNameIndex);
    return isReadableObject(name) ? name : 0;
}

// The address points into the name object and the bytes have no terminator, so a caller needs
// lengthOfNameOfClass with it and must ask again once objects may have moved.
UWord nameOfClass(UWord cls) {
    UWord name = nameObjectOfClass(cls);
    return name ? firstFixedField(name) : 0;
}

Word lengthOfNameOfClass(UWord cls) {
    UWord name = nameObjectOfClass(cls);
    if (!name) return 0;
    // A name that is not a byte object is measured in slots, so a length above 0 does not prove
    // there are characters to read; printOopShort checks the format as well.
    return isBytesNonImm(name) ? byteSizeOf(name) : numSlotsOf(name);
}

UWord methodClassAssociationOf(UWord methodOop) {
    if (!isReadableObject(methodOop) || !isCompiledMethod(methodOop)) return 0;
    UWord header = safeMethodHeaderOf(methodOop);
    // Slot 0 is the method header and the literals start at slot 1, so the literal count is itself
    // the slot of the last literal: slot 3 for a method with 3 literals.
    return header == 0 ? 0 : safeSlot(methodOop, literalCountOfHeader(header));
}

UWord mMethodClass() {
    // The method register is used only when there is no valid frame to take the method from. Slot
    // 1 of the association is its value, the class.
    UWord m = isValidFramePointer(framePointer) ? frameMethodObject(framePointer) : method;
    return safeSlot(methodClassAssociationOf(m), 1);
}

// ---- Where a method is installed ------------------------------------------------------------

// Walks the superclass chain from the receiver's class; answers the first class whose method
// dictionary holds the method, with the key it is under.
static UWord methodClassAndSelector(UWord methodOop, UWord receiver, UWord *selector) {
    // Also the answer when the search fails. The activation printer then finds the method class
    // equal to the receiver's class and prints it once, with the selector left nil.
    UWord start = safeClassOf(receiver);
    *selector = nilObj;
    UWord cls = start;
    for (int depth = 0; depth < MaxClassDepth && cls != 0 && cls != nilObj; depth++) {
        UWord dict = safeSlot(cls, MessageDictionaryIndex);
        // A method dictionary keeps its array of methods in slot 1 and its keys from slot 2 on, so
        // value i belongs to the key in slot i + 2.
        UWord values = safeSlot(dict, 1);
        if (isReadableObject(values) && isPointersNonImm(values)) {
            UWord n = numSlotsOf(values);
            UWord keys = numSlotsOf(dict);
            for (UWord i = 0; i < n; i++) {
                if (fetchPointerofObject(i, values) == methodOop) {
                    // keys is the dictionary's whole slot count, so a values array that is too
                    // long cannot lead to a read past the dictionary. The class is still answered,
                    // with the selector left nil.
                    if (i + 2 < keys) *selector = fetchPointerofObject(i + 2, dict);
                    return cls;
                }
            }
        }
        UWord super = safeSlot(cls, SuperclassIndex);
        if (super != nilObj && !isReadableObject(super)) break;
        cls = super;
    }
    return start;
}

// Answers the receiver's own class when no dictionary holds the method, so the result alone does
// not show that the method was found.
UWord findClassOfMethodforReceiver(UWord methodOop, UWord receiver) {
    UWord selector;
    return methodClassAndSelector(methodOop, receiver, &selector);
}

UWord findSelectorOfMethodforReceiver(UWord methodOop, UWord receiver) {
    UWord selector;
    methodClassAndSelector(methodOop, receiver, &selector);
    return selector;
}

// The closure slot of a context chain leads outwards to the home method context. The walk is
// bounded: a chain of closures that loops has no home.
UWord findHomeForContext(UWord context) {
    UWord blockClosure = maybeSplObj(ClassBlockClosure);
    for (int steps = 0; steps < 100000; steps++) {
        // Each context reached is checked anew, so a damaged link anywhere in the chain gives 0
        // and not the last good context.
        if (!isReadableObject(context) || !isMethodContext(context) || numSlotsOf(context) <= ClosureIndex) return 0;
        UWord closure = fetchPointerofObject(ClosureIndex, context);
        // A method activation has nil in its closure slot, which makes this context the home; a
        // block's context has its closure there and leads one step further out.
        if (closure == nilObj) return context;
        if (!isReadableObject(closure) || safeClassOf(closure) != blockClosure || numSlotsOf(closure) < 1) return 0;
        context = fetchPointerofObject(ClosureOuterContextIndex, closure);
    }
    return 0;
}

// ---- Objects -------------------------------------------------------------------------------------

static void printInvalidMarker(UWord word) { print((word & 3) ? " is misaligned" : " is not on the heap"); }

static void printClassNameOf(UWord oop) { printNameOfClasscount(safeClassOf(oop), 5); }

static double floatValueOf(UWord oop) {
    double d;
    // Object bodies are only word-aligned, so the eight bytes are copied out and not read through
    // a double pointer.
    std::memcpy(&d, pointerTo<void>(firstFixedField(oop)), sizeof d);
    return d;
}

// The size test guarantees floatValueOf its eight bytes even when a damaged header carries the
// Float index.
static bool isFloat(UWord oop) {
    return compactClassIndexOf(oop) == ClassFloatCompactIndex && byteSizeOf(oop) >= 8;
}

void shortPrintOop(UWord oop) {
    if (isIntegerObject(oop)) {
        std::printf("%ld=%ld\n", static_cast<long>(static_cast<Word>(oop)), static_cast<long>(integerValueOf(oop)));
        return;
    }
    if (!isReadableObject(oop)) {
        printNum(static_cast<Word>(oop));
        printHex(oop);
        printInvalidMarker(oop);
        print("\n");
        return;
    }
    printNum(static_cast<Word>(oop));
    print(": a(n) ");
    printClassNameOf(oop);
    print("\n");
}

static bool nameIs(UWord name, Word length, const char *text) {
    // The lengths are compared first, which keeps memcmp inside both texts and stops a longer name
    // from matching by its beginning.
    return static_cast<size_t>(length) == std::strlen(text) && std::memcmp(pointerTo<void>(name), text, length) == 0;
}

void printOopShort(UWord oop) {
    if (isIntegerObject(oop)) {
        printNum(integerValueOf(oop));
        print("(");
        printHex(static_cast<UWord>(integerValueOf(oop)));
        print(")");
        flushPrinterOutput();
        return;
    }
    if (!isReadableObject(oop)) {
        printHex(oop);
        printInvalidMarker(oop);
        flushPrinterOutput();
        return;
    }
    UWord cls = safeClassOf(oop);
    // Tested before the class because it needs only the header: a Float still prints its value
    // when its class cannot be found.
    if (isFloat(oop)) {
        std::printf("%g", floatValueOf(oop));
    } else if (cls == 0) {
        print("a ??");
    } else if (isMetaclass(cls)) {
        // An object whose class is a metaclass is itself a class, so its own name is printed.
        printNameOfClasscount(oop, 5);
    } else if (oop == nilObj) {
        print("nil");
    } else if (oop == trueObj) {
        print("true");
    } else if (oop == falseObj) {
        print("false");
    } else {
        UWord name = nameOfClass(cls);
        Word length = lengthOfNameOfClass(cls);
        UWord nameObj = nameObjectOfClass(cls);
        if (name == 0 || length == 0 || !isBytesNonImm(nameObj)) {
            print("a ??");
        } else if ((nameIs(name, length, "ByteString") || nameIs(name, length, "String")) && isBytesNonImm(oop)) {
            // Reached only when the object itself holds bytes; one with this class name but
            // another format drops through to the "a(n)" form.
            print("'");
            printStringOf(oop);
            print("'");
        } else if ((nameIs(name, length, "ByteSymbol") || nameIs(name, length, "Symbol")) && isBytesNonImm(oop)) {
            print("#");
            printStringOf(oop);
        } else if (nameIs(name, length, "Character") && numSlotsOf(oop) >= 1 && isIntegerObject(fetchPointerofObject(0, oop))) {
            print("$");
            // A Character keeps its code as a SmallInteger in slot 0: code 97 prints as $a.
            printChar(integerValueOf(fetchPointerofObject(0, oop)));
        } else {
            std::printf("a(n) %.*s", static_cast<int>(length), pointerTo<char>(name));
        }
    }
    flushPrinterOutput();
}

// The fields of an object that hold pointers, as printOop counts them: all slots; a
// MethodContext's fixed slots and its stack; a CompiledMethod's header and literals.
UWord pointerFieldCountOf(UWord oop) {
    UWord fmt = formatOf(oop);
    UWord slots = numSlotsOf(oop);
    if (fmt >= 12) {
        UWord n = literalCountOfHeader(safeMethodHeaderOf(oop)) + 1;
        return n < slots ? n : slots;
    }
    if (fmt > 4) return 0;
    if (isMethodContext(oop)) {
        UWord sp = fetchPointerofObject(StackPointerIndex, oop);
        // A stack pointer that is not a SmallInteger, or not positive, counts as an empty stack.
        // With a stack pointer of 3 the answer is CtxtTempFrameStart + 3, unless the object has
        // fewer slots.
        UWord n = CtxtTempFrameStart + (isIntegerObject(sp) && integerValueOf(sp) > 0 ? integerValueOf(sp) : 0);
        return n < slots ? n : slots;
    }
    return slots;
}

static UWord literalCountOfMethod(UWord methodOop) {
    UWord n = literalCountOfHeader(safeMethodHeaderOf(methodOop));
    UWord slots = numSlotsOf(methodOop);
    // Leaves room for the header slot. A method of 5 slots that claims 9 literals is cut to 4, so
    // its bytecodes would start at byte 20, the end of the slots, and none are printed.
    return n < slots ? n : slots - 1;
}

// Bytecodes from the first byte after the literals: at most limit of them, each " %02x/%-3d",
// with a line break after every perLine bytes counted from the start of the method's body
// (perLine 10), or counted from the first bytecode (perLine 8).
static void printMethodBytecodes(UWord methodOop, UWord limit, UWord perLine, bool countFromBody, bool ellipsis) {
    // A byte index into the body, past the header slot and the literals: with 2 literals, (2 + 1)
    // * 4 = 12.
    UWord first = (literalCountOfMethod(methodOop) + 1) * BytesPerWord;
    UWord end = byteSizeOf(methodOop);
    UWord printed = 0;
    bool atLineStart = true;
    for (UWord i = first; i < end && printed < limit; i++, printed++) {
        uint8_t b = fetchByteofObject(i, methodOop);
        std::printf(" %02x/%-3d", b, b);
        atLineStart = false;
        // With 2 literals the first bytecode is byte 12, so counting from the body with perLine 10
        // breaks after byte 19 and the first line holds eight bytecodes. Counting from the first
        // bytecode gives a full first line.
        UWord position = countFromBody ? i + 1 : printed + 1;
        if (position % perLine == 0) {
            print("\n");
            atLineStart = true;
        }
    }
    if (ellipsis && first + printed < end) print("...");
    // Ends a line left open by the loop or by the dots, and adds none when the last bytecode
    // already ended its line.
    if (!atLineStart || (ellipsis && first + printed < end)) print("\n");
}

static bool inheritsFrom(UWord cls, UWord ancestor) {
    if (ancestor == 0 || !isReadableObject(ancestor)) return false;
    for (int depth = 0; depth < MaxClassDepth && isReadableObject(cls); depth++) {
        if (cls == ancestor) return true;
        cls = safeSlot(cls, SuperclassIndex);
    }
    return false;
}

void printOop(UWord oop) {
    if (isIntegerObject(oop)) {
        printHex(oop);
        print("=");
        printNum(integerValueOf(oop));
        print("\n");
        return;
    }
    // Tested ahead of the readability check so that a free chunk gets a line of its own. Alignment
    // and range come first because isFreeObject reads the header.
    if ((oop & 3) == 0 && oop >= heapBase && oop < freeStart && isFreeObject(oop)) {
        printHex(oop);
        print(" free chunk of size ");
        printNum(static_cast<Word>(longAt(oop) & LongSizeMask));
        print("\n");
        return;
    }
    if (!isReadableObject(oop)) {
        printHex(oop);
        printHex(oop);
        printInvalidMarker(oop);
        print("\n");
        return;
    }
    printHex(oop);
    print(": a(n) ");
    printClassNameOf(oop);
    if (isFloat(oop)) {
        std::printf("\n%g\n", floatValueOf(oop));
        return;
    }
    UWord fmt = formatOf(oop);
    if (fmt > 4) {
        print(" nbytes ");
        printNum(static_cast<Word>(byteSizeOf(oop)));
    }
    print("\n");
    if (fmt <= 4 || fmt >= 12) {
        UWord count = pointerFieldCountOf(oop);
        UWord shown = count < MaxFieldsPrinted ? count : MaxFieldsPrinted;
        for (UWord i = 0; i < shown; i++) {
            printHex(fetchPointerofObject(i, oop));
            print(" ");
            if ((i + 1) % 5 == 0) print("\n");
        }
        // Rows hold five fields, so the maximum of 64 leaves four on the last row, which still
        // needs its line end.
        if (shown % 5 != 0) print("\n");
        if (count > MaxFieldsPrinted) print("...\n");
        if (fmt >= 12) printMethodBytecodes(oop, 101, 10, true, false);
        return;
    }
    // An Alien has to be caught before the word and string cases below, which would print its raw
    // contents. Eight bytes cover the two words read next.
    if (inheritsFrom(safeClassOf(oop), maybeSplObj(ClassAlien)) && byteSizeOf(oop) >= 8) {
        Word size = static_cast<Word>(fetchLong32ofObject(0, oop));
        print(" datasize ");
        printNum(size < 0 ? -size : size);
        // The sign of the first word tells where the data is. Negative: -size bytes at the address
        // in the second word. Positive: the data follows the size word inside the object. Zero:
        // the second word is a plain pointer with no size known.
        print(size < 0 ? " indirect @ " : size > 0 ? " direct @ " : " pointer @ ");
        printHex(size > 0 ? firstFixedField(oop) + BytesPerWord : fetchLong32ofObject(1, oop));
        print("\n");
        return;
    }
    if (fmt == 6) {
        UWord n = numSlotsOf(oop);
        UWord shown = n < MaxFieldsPrinted ? n : MaxFieldsPrinted;
        for (UWord i = 0; i < shown; i++) {
            print(" ");
            printHex(fetchLong32ofObject(i, oop));
            if ((i + 1) % 5 == 0) print("\n");
        }
        if (shown % 5 != 0) print("\n");
        return;
    }
    printStringOf(oop);
    print("\n");
}

void longPrintOop(UWord oop) {
    // Formats 5 to 11 have no pointer fields to list one to a line, so printOop handles them along
    // with integers and bad pointers.
    if (isIntegerObject(oop) || !isReadableObject(oop) || (formatOf(oop) >= 5 && formatOf(oop) <= 11)) {
        printOop(oop);
        return;
    }
    UWord fmt = formatOf(oop);
    printHex(oop);
    print(": a(n) ");
    printClassNameOf(oop);
    if (fmt >= 12) {
        print(" nbytes ");
        printNum(static_cast<Word>(byteSizeOf(oop)));
    }
    print("\n");
    UWord count = pointerFieldCountOf(oop);
    // The list is cut at 64 fields without the "..." line that printOop adds.
    if (count > MaxFieldsPrinted) count = MaxFieldsPrinted;
    for (UWord i = 0; i < count; i++) {
        UWord field = fetchPointerofObject(i, oop);
        print(" ");
        printHex(field);
        print(" ");
        printOopShort(field);
        print("\n");
    }
    if (fmt >= 12) printMethodBytecodes(oop, 104, 8, false, true);
}

void printObjectsFromto(UWord start, UWord limit) {
    // Object starts are found by stepping from one object to the next, so the walk begins at the
    // first object even when start lies far above it. The limit is exclusive.
    for (UWord oop = safeFirstObject(); oop < freeStart && oop < limit; oop = safeObjectAfter(oop))
        if (oop >= start && !isFreeObject(oop)) printOop(oop);
}

// ---- Activation names ------------------------------------------------------------------------

static void printSelector(UWord selector) {
    if (selector == nilObj) print("?");
    else if (!isReadableObject(selector)) print("INVALID SELECTOR");
    else printStringOf(selector);
}

void printActivationNameForreceiverisBlockfirstTemporary(UWord methodOop, UWord receiver, Word isBlock, UWord firstTemp) {
    if (isBlock) print("[] in ");
    UWord selector = nilObj;
    // For an unreadable receiver the class is 0, the search ends at once and the selector stays
    // nil, so the text becomes "INVALID RECEIVER>?".
    UWord methodClass = methodClassAndSelector(methodOop, receiver, &selector);
    if (!isIntegerObject(receiver) && !isReadableObject(receiver)) {
        print("INVALID RECEIVER");
    } else {
        UWord receiverClass = safeClassOf(receiver);
        printNameOfClasscount(receiverClass, 5);
        // The class in parentheses is where the method was found: a Bar running baz inherited from
        // Foo prints as Bar(Foo)>baz.
        if (methodClass != receiverClass) {
            print("(");
            printNameOfClasscount(methodClass, 5);
            print(")");
        }
    }
    print(">");
    printSelector(selector);
    // The first temporary of a doesNotUnderstand: activation is the Message, whose slot 0 is the
    // selector that was not understood. A caller that has no temporary at hand can pass 0, as the
    // trace log does.
    if (selector == maybeSplObj(SelectorDoesNotUnderstand) && isReadableObject(firstTemp)
        && safeClassOf(firstTemp) == maybeSplObj(ClassMessage) && numSlotsOf(firstTemp) >= 1) {
        print(" ");
        printStringOf(fetchPointerofObject(0, firstTemp));
    }
}

void printActivationNameForSelectorstartClass(UWord selector, UWord startClass) {
    if (!isReadableObject(startClass)) {
        print("INVALID CLASS");
    } else {
        UWord found = 0;
        UWord cls = startClass;
        for (int depth = 0; depth < MaxClassDepth && isReadableObject(cls) && !found; depth++) {
            UWord dict = safeSlot(cls, MessageDictionaryIndex);
            // Only the keys are searched, from slot 2 on, so the method stored under the selector
            // is not looked at.
            if (isReadableObject(dict) && isPointersNonImm(dict))
                for (UWord i = 2, n = numSlotsOf(dict); i < n; i++)
                    if (fetchPointerofObject(i, dict) == selector) {
                        found = cls;
                        break;
                    }
            if (!found) cls = safeSlot(cls, SuperclassIndex);
        }
        if (found) {
            printNameOfClasscount(startClass, 5);
            if (found != startClass) {
                print("(");
                printNameOfClasscount(found, 5);
                print(")");
            }
            print(">");
        } else {
            print("bad class>");
            printStringOf(maybeSplObj(SelectorDoesNotUnderstand));
            print(" ");
        }
    }
    // A selector can be any object, so a SmallInteger or an object without bytes goes to
    // printOopShort instead of being printed as a string.
    if (isIntegerObject(selector)) printOopShort(selector);
    else if (!isReadableObject(selector)) print("INVALID SELECTOR");
    else if (isBytesNonImm(selector)) printStringOf(selector);
    else printOopShort(selector);
}
