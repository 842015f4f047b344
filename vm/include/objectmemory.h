// The object heap's bounds and the accessors that measure objects, read
// their classes and walk the heap. Everything here is hot, so it is inline.
//
// Layout of the single reserved region:
//   memory ........ heapBase ....... youngStart ... freeStart ... endOfMemory ... memoryLimit
//   (method zone)   (old objects)    (young objects)             (reserve)
#pragma once

#include "objectformat.h"

// ---- Heap bounds and collector mode (defined in vm/memory/heap.cpp) --------
extern UWord memory;             // start of the reservation; the method zone lies below heapBase
extern UWord heapBase;           // first chunk of the object heap
extern UWord youngStart;         // objects at or above are young
extern UWord freeStart;          // allocation pointer
extern UWord scavengeThreshold;  // crossing it asks for an incremental collection
extern UWord reserveStart;       // start of the context reserve
extern UWord endOfMemory;        // end of the heap in use
extern UWord memoryLimit;        // end of the memory the heap may use now
extern Word gcMode;              // 0 none, 1 full, 2 incremental, 3 become
extern UWord specialObjectsOop;
extern UWord nilObj, falseObj, trueObj;
extern UWord totalObjectCount;
extern UWord jovCodeSize;        // bytes of the method zone at the start of the reservation

// ---- Slots -------------------------------------------------------------------
inline UWord baseHeader(UWord oop) { return longAt(oop); }
inline UWord fetchPointerofObject(Word index, UWord oop) { return longAt(oop + BytesPerWord + (index << ShiftForWord)); }
inline void storePointerUncheckedofObjectwithValue(Word index, UWord oop, UWord value) {
    longAtput(oop + BytesPerWord + (index << ShiftForWord), value);
}
inline UWord fetchLong32ofObject(Word index, UWord oop) { return longAt(oop + BytesPerWord + (index << ShiftForWord)); }
inline void storeLong32ofObjectwithValue(Word index, UWord oop, UWord value) {
    longAtput(oop + BytesPerWord + (index << ShiftForWord), value);
}
inline uint8_t fetchByteofObject(Word index, UWord oop) { return byteAt(oop + BytesPerWord + index); }
inline void storeByteofObjectwithValue(Word index, UWord oop, uint8_t value) { byteAtput(oop + BytesPerWord + index, value); }
inline UWord firstFixedField(UWord oop) { return oop + BytesPerWord; }
inline Word fetchIntegerofObject(Word index, UWord oop) { return integerValueOf(fetchPointerofObject(index, oop)); }

// ---- Header fields -------------------------------------------------------
inline UWord headerType(UWord oop) { return longAt(oop) & TypeMask; }
inline UWord formatOf(UWord oop) { return (longAt(oop) >> FormatShift) & 0xF; }
inline UWord compactClassIndexOf(UWord oop) { return (longAt(oop) >> CompactClassShift) & 0x1F; }
inline UWord hashBitsOf(UWord oop) { return (longAt(oop) >> HashShift) & HashMask; }
inline bool isMarked(UWord oop) { return (longAt(oop) & MarkBit) != 0; }

// Byte size of base header plus body.
inline UWord sizeBitsOf(UWord oop) {
    UWord h = longAt(oop);
    return (h & TypeMask) == HeaderTypeSizeAndClass ? longAt(oop - 8) & LongSizeMask : h & SizeMask;
}
inline UWord sizeBitsOfSafe(UWord oop) { return sizeBitsOf(oop); }

// The size of the chunk that starts with word `chunk` (object or free chunk), in bytes, not counting
// extra header words of the object.
inline UWord oopFromChunk(UWord chunk) { return chunk + headerTypeBytes[longAt(chunk) & TypeMask]; }

inline bool isFreeObject(UWord oop) { return (longAt(oop) & TypeMask) == HeaderTypeFree; }

// The next object or free chunk after oop.
inline UWord objectAfter(UWord oop) {
    UWord h = longAt(oop);
    UWord size = (h & TypeMask) == HeaderTypeFree ? h & LongSizeMask : sizeBitsOf(oop);
    return oopFromChunk(oop + size);
}

// ---- Special objects -----------------------------------------------------
inline UWord splObj(Word index) { return fetchPointerofObject(index, specialObjectsOop); }
UWord maybeSplObj(Word index);
inline UWord compactClassTable() { return splObj(CompactClasses); }

// The compact classes, the special selectors and the character table are indexed without a
// bounds check where they are read, and a program may store anything into their slots of the
// special objects array. The last table of each found sound is remembered (and forgotten with
// the special class memos, whenever objects may move or be exchanged), so the common case is
// one compare; a table that is not sound stops the VM with a message naming it.
extern UWord soundCompactClassTable, soundSpecialSelectors, soundCharacterTable;
extern UWord compactClassTableSlots;  // of the table loaded: every compact index lies within it
// The character table machine code reads: the last one found sound (a root of the collector),
// so that code compiled before the table was replaced reads the table the interpreter reads
// from the next check on.
extern UWord characterTableInUse;
[[gnu::cold]] UWord checkCompactClassTableSlow();
[[gnu::cold]] UWord checkSpecialSelectorsSlow();
[[gnu::cold]] UWord checkCharacterTableSlow();
inline UWord checkedCompactClassTable() {
    UWord t = splObj(CompactClasses);
    return __builtin_expect(t == soundCompactClassTable, 1) ? t : checkCompactClassTableSlow();
}
inline UWord checkedSpecialSelectors() {
    UWord t = splObj(SpecialSelectors);
    return __builtin_expect(t == soundSpecialSelectors, 1) ? t : checkSpecialSelectorsSlow();
}
inline UWord checkedCharacterTable() {
    UWord t = splObj(CharacterTable);
    return __builtin_expect(t == soundCharacterTable, 1) ? t : checkCharacterTableSlow();
}
// The classes of the compact indices 1 to 31 (0 unused) as the VM reads them: a copy of the
// compact class table taken where the table is checked, so that every read, from the
// interpreter and from machine code, meets a class or nil whatever a program has stored into
// the table or into its slot since. The copy is taken again from the table where its shape is
// checked (a lookup that misses the cache after the table was replaced, each event check, every
// collection and become, an allocator or class change meeting a class the copy does not hold);
// its entries are roots of the collector.
extern UWord compactClassesInUse[32];
// Checks the compact class table, stopping the VM with a message when it is not sound, and
// takes the copy from it.
void takeCompactClasses();
// Whether classOop is the class of compact index cci both in the table and in the copy, taking
// the copy again first when the two differ there (a class just stored into the table).
bool isCompactClassAt(UWord cci, UWord classOop);
// Every send to a compact instance reads its class here.
inline UWord compactClassAt(UWord index) { return compactClassesInUse[index & 0x1F]; }
inline UWord nilObject() { return nilObj; }
inline UWord falseObject() { return falseObj; }
inline UWord trueObject() { return trueObj; }
inline UWord classArray() { return splObj(ClassArray); }
inline UWord classSmallInteger() { return splObj(ClassSmallInteger); }
inline UWord classString() { return splObj(ClassString); }
inline UWord classFloat() { return splObj(ClassFloat); }
inline UWord classByteArray() { return splObj(ClassByteArray); }
inline UWord classCharacter() { return splObj(ClassCharacter); }
inline UWord classPoint() { return splObj(ClassPoint); }
inline UWord classSemaphore() { return splObj(ClassSemaphore); }
inline UWord classBitmap() { return splObj(ClassBitmap); }
inline UWord classLargePositiveInteger() { return splObj(ClassLargePositiveInteger); }
inline UWord classLargeNegativeInteger() { return splObj(ClassLargeNegativeInteger); }

// ---- Classes -------------------------------------------------------------
inline UWord fetchClassOfNonImm(UWord oop) {
    UWord cci = compactClassIndexOf(oop);
    if (cci != 0) return compactClassAt(cci);
    return longAt(oop - BytesPerWord) & AllButTypeMask;
}
inline UWord fetchClassOf(UWord oop) {
    if (isIntegerObject(oop)) return splObj(ClassSmallInteger);
    return fetchClassOfNonImm(oop);
}
// The class format word without its tag.
inline UWord formatWordOfClass(UWord classOop) { return fetchPointerofObject(InstanceSpecificationIndex, classOop) - 1; }
inline UWord fixedFieldsOfClass(UWord classOop) { return fixedFieldsOfFormat(formatWordOfClass(classOop)); }

// ---- Predicates (false for SmallIntegers unless noted) ---------------------
inline bool isPointersNonImm(UWord oop) { return formatOf(oop) <= 4; }
inline bool isPointers(UWord oop) { return isNonIntegerObject(oop) && formatOf(oop) <= 4; }
inline bool isBytesNonImm(UWord oop) { return formatOf(oop) >= 8; }
inline bool isBytes(UWord oop) { return isNonIntegerObject(oop) && formatOf(oop) >= 8; }
inline bool isWords(UWord oop) { return isNonIntegerObject(oop) && formatOf(oop) == 6; }
inline bool isWordsOrBytes(UWord oop) { return isNonIntegerObject(oop) && formatIsWordsOrBytes(formatOf(oop)); }
inline bool isArray(UWord oop) { return isNonIntegerObject(oop) && formatOf(oop) == 2; }
inline bool isWeak(UWord oop) { return isNonIntegerObject(oop) && formatOf(oop) == 4; }
inline bool isIndexable(UWord oop) { return formatOf(oop) >= 2; }          // expects an oop
inline bool isCompiledMethod(UWord oop) { return formatOf(oop) >= 12; }    // expects an oop
// A compiled method's header slot holds its header word, a SmallInteger, until the method has
// machine code; then it points at the machine-code method.
inline bool methodHasMachineCode(UWord methodOop) { return isNonIntegerObject(fetchPointerofObject(0, methodOop)); }
// The same for any object: false for what is not a CompiledMethod.
inline bool isMethodWithMachineCode(UWord oop) {
    return isNonIntegerObject(oop) && isCompiledMethod(oop) && methodHasMachineCode(oop);
}
// A Float is known by its compact index and its size together (a header word and the 8 bytes
// of its value), in one compare: an object of that class with a shorter body, which only a
// damaged image can hold, is not taken as a Float and its bytes are never read past its end.
inline bool isFloatObject(UWord oop) {
    return isNonIntegerObject(oop)
        && (longAt(oop) & (CompactClassMask | SizeMask)) == ((ClassFloatCompactIndex << CompactClassShift) | 12);
}
inline bool isMethodContext(UWord oop) {
    return isNonIntegerObject(oop) && compactClassIndexOf(oop) == ClassMethodContextCompactIndex;
}
inline bool isYoung(UWord w) { return isNonIntegerObject(w) && w >= youngStart; }
inline bool isYoungObject(UWord oop) { return oop >= youngStart; }
inline bool isReallyYoungObject(UWord oop) { return gcMode != 1 && oop >= youngStart; }
inline bool objectIsOld(UWord oop) { return oop < youngStart; }

// ---- Sizes ---------------------------------------------------------------
// Number of bytes (byte formats) or bytes of slots (other formats) of the body.
inline UWord byteSizeOf(UWord oop) {
    if (isIntegerObject(oop)) return 0;
    UWord size = sizeBitsOf(oop) - BytesPerWord;
    UWord fmt = formatOf(oop);
    return fmt >= 8 ? size - (fmt & 3) : size;
}
inline UWord lengthOf(UWord oop) {
    UWord size = sizeBitsOf(oop) - BytesPerWord;
    UWord fmt = formatOf(oop);
    return fmt >= 8 ? size - (fmt & 3) : size >> ShiftForWord;
}
inline UWord slotSizeOf(UWord oop) { return isIntegerObject(oop) ? 0 : lengthOf(oop); }
inline UWord numSlotsOf(UWord oop) { return (sizeBitsOf(oop) - BytesPerWord) >> ShiftForWord; }

UWord stSizeOf(UWord oop);
UWord firstIndexableField(UWord oop);
UWord lastPointerOf(UWord oop);

// ---- Compiled methods ----------------------------------------------------
// The header word, read through the machine-code method while the method has one.
inline UWord headerOf(UWord methodOop) {
    UWord h = fetchPointerofObject(0, methodOop);
    return isIntegerObject(h) ? h : longAt(h + JovMethodHeaderOffset);
}
inline UWord noAssertHeaderOf(UWord methodOop) { return headerOf(methodOop); }
inline UWord literalofMethod(Word index, UWord methodOop) { return fetchPointerofObject(index + 1, methodOop); }
inline UWord literalCountOf(UWord methodOop) { return literalCountOfHeader(headerOf(methodOop)); }
inline UWord primitiveIndexOf(UWord methodOop) { return primitiveIndexOfMethodHeader(headerOf(methodOop)); }
inline UWord argumentCountOf(UWord methodOop) { return argumentCountOfMethodHeader(headerOf(methodOop)); }
inline UWord tempCountOf(UWord methodOop) { return tempCountOfMethodHeader(headerOf(methodOop)); }
// Byte offset from the oop of a method's first bytecode.
inline UWord firstBytecodeOffsetOf(UWord methodOop) { return (literalCountOf(methodOop) + 1) * BytesPerWord + BytesPerWord; }
// The instruction pointer of a method about to start: the address of the byte before its
// first bytecode, which follows the base header and the literals (the loop increments the
// instruction pointer before each fetch).
inline UWord initialInstructionPointerOf(UWord methodOop, UWord header) {
    return methodOop + BytesPerWord + (literalCountOfHeader(header) << ShiftForWord) + BytesPerWord - 1;
}

// ---- Heap walk -----------------------------------------------------------
inline UWord firstObject() { return oopFromChunk(heapBase); }
UWord objectBefore(UWord oop);
inline UWord objectExactlyBefore(UWord) { return 0; }
inline UWord obsoleteDontUseThisFetchWordofObject(Word index, UWord oop) { return fetchPointerofObject(index, oop); }
