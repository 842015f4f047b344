// The 32-bit object format: tagged SmallIntegers, header words, formats,
// class format words, compiled-method headers and special object indices.
// These bit positions are also the image file format, so they never change.
#pragma once

#include "vmtypes.h"

// ---- SmallIntegers -------------------------------------------------------
constexpr Word MinSmallInteger = -1073741824;  // -2^30
constexpr Word MaxSmallInteger = 1073741823;   //  2^30 - 1

inline bool isIntegerObject(UWord w) { return (w & 1) != 0; }
inline bool isNonIntegerObject(UWord w) { return (w & 1) == 0; }
inline Word integerValueOf(UWord w) { return static_cast<Word>(w) >> 1; }
inline UWord integerObjectOf(Word v) { return (static_cast<UWord>(v) << 1) | 1; }
inline bool isIntegerValue(Long v) { return v >= MinSmallInteger && v <= MaxSmallInteger; }
inline bool areIntegers(UWord a, UWord b) { return (a & b & 1) != 0; }

// ---- Header words -------------------------------------------------------
constexpr UWord HeaderTypeMask = 3;
constexpr UWord HeaderTypeSizeAndClass = 0;  // two extra words: size, class
constexpr UWord HeaderTypeClass = 1;         // one extra word: class
constexpr UWord HeaderTypeFree = 2;          // a free chunk, not an object
constexpr UWord HeaderTypeShort = 3;         // compact class, no extra word
constexpr UWord TypeMask = 3;

constexpr UWord SizeMask = 0xFC;             // bits 2-7: byte size when below 256
constexpr UWord LongSizeMask = 0xFFFFFFFC;   // size word of a type-0 header
constexpr UWord FormatShift = 8;
constexpr UWord FormatMask = 0xF00;
constexpr UWord CompactClassShift = 12;
constexpr UWord CompactClassMask = 0x1F000;
constexpr UWord HashShift = 17;
constexpr UWord HashMask = 0xFFF;
constexpr UWord HashBitsInPlace = 0x1FFE0000;
constexpr UWord UnusedHeaderBit = 0x20000000;  // bit 29, always 0
constexpr UWord RootBit = 0x40000000;          // bit 30
constexpr UWord MarkBit = 0x80000000;          // bit 31
constexpr UWord AllButMarkBit = 0x7FFFFFFF;
constexpr UWord AllButRootBit = 0xBFFFFFFF;
constexpr UWord AllButTypeMask = 0xFFFFFFFC;

// Bytes between a chunk's first word and its base header, by the first word's type bits.
constexpr UWord headerTypeBytes[4] = {8, 4, 0, 0};

inline UWord headerTypeOfHeader(UWord h) { return h & TypeMask; }
inline UWord formatOfHeader(UWord h) { return (h >> FormatShift) & 0xF; }
inline UWord compactClassIndexOfHeader(UWord h) { return (h >> CompactClassShift) & 0x1F; }
inline UWord hashBitsOfHeader(UWord h) { return (h >> HashShift) & HashMask; }

// ---- Formats ------------------------------------------------------------
enum ObjectFormat : UWord {
    FormatEmpty = 0,
    FormatFixed = 1,
    FormatIndexable = 2,
    FormatFixedAndIndexable = 3,
    FormatWeak = 4,
    FormatWords = 6,
    FormatBytes = 8,            // 8-11: bytes, fmt & 3 unused bytes in the last word
    FormatCompiledMethod = 12,  // 12-15
};

inline bool formatIsPointers(UWord fmt) { return fmt <= 4; }
inline bool formatIsBytes(UWord fmt) { return fmt >= 8; }  // byte objects and compiled methods
inline bool formatIsWordsOrBytes(UWord fmt) { return fmt == 6 || (fmt >= 8 && fmt <= 11); }
inline bool formatIsCompiledMethod(UWord fmt) { return fmt >= 12; }
inline bool formatIsIndexable(UWord fmt) { return fmt >= 2; }

// ---- Compact class indices that the VM relies on -------------------------
constexpr UWord ClassArrayCompactIndex = 3;
constexpr UWord ClassLargeNegativeIntegerCompactIndex = 4;
constexpr UWord ClassLargePositiveIntegerCompactIndex = 5;
constexpr UWord ClassFloatCompactIndex = 6;
constexpr UWord ClassStringCompactIndex = 11;
constexpr UWord ClassMethodContextCompactIndex = 14;
constexpr UWord MethodContextHeaderTemplate = 0xE300;  // compact 14, format 3

// Context layout (owned by the interpreter; the memory manager relies on it).
constexpr int SenderIndex = 0;
constexpr int InstructionPointerIndex = 1;
constexpr int StackPointerIndex = 2;
constexpr int MethodIndex = 3;
constexpr int ClosureIndex = 4;
constexpr int ReceiverIndex = 5;
constexpr int CtxtTempFrameStart = 6;
constexpr UWord SmallContextSize = 92;   // bytes, base header included
constexpr UWord LargeContextSize = 252;

// BlockClosure layout: the outer context, the block's start pc (one-based) and its argument
// count as SmallIntegers, then the copied values.
constexpr int ClosureOuterContextIndex = 0;
constexpr int ClosureStartPCIndex = 1;
constexpr int ClosureNumArgsIndex = 2;
constexpr int ClosureFirstCopiedValueIndex = 3;  // also the count of fixed fields

// ---- Classes --------------------------------------------------------------
constexpr int SuperclassIndex = 0;
constexpr int MessageDictionaryIndex = 1;
constexpr int InstanceSpecificationIndex = 2;

// w is the class format word with its SmallInteger tag removed (raw - 1).
inline UWord instanceByteSizeOfFormat(UWord w) { return ((w >> 9) & 0x300) | (w & 0xFC); }
inline UWord fixedFieldsOfFormat(UWord w) { return ((w >> 11) & 0xC0) + ((w & 0xFF) >> 2) - 1; }
inline UWord instanceFormatOfFormat(UWord w) { return (w >> 8) & 0xF; }
inline UWord instanceCompactIndexOfFormat(UWord w) { return (w >> 12) & 0x1F; }

// ---- Compiled-method header words ----------------------------------------
inline UWord primitiveIndexOfMethodHeader(UWord h) { return ((h >> 20) & 0x200) | ((h >> 1) & 0x1FF); }
inline UWord literalCountOfHeader(UWord h) { return (h >> 10) & 0xFF; }
inline UWord argumentCountOfMethodHeader(UWord h) { return (h >> 25) & 0xF; }
inline UWord tempCountOfMethodHeader(UWord h) { return (h >> 19) & 0x3F; }
inline bool methodHeaderHasLargeFrame(UWord h) { return (h >> 18) & 1; }
inline bool methodUsesAlternateBytecodeSet(UWord h) { return (h >> 31) & 1; }
constexpr UWord MethodHeaderInterpretedFlag = 0x40000000;  // bit 30
// Byte offset of the header word inside a machine-code method (JovMethod).
constexpr UWord JovMethodHeaderOffset = 16;

// ---- Special objects array indices ----------------------------------------
enum SpecialObjectIndex : int {
    NilObject = 0,
    FalseObject = 1,
    TrueObject = 2,
    SchedulerAssociation = 3,
    ClassBitmap = 4,
    ClassSmallInteger = 5,
    ClassString = 6,
    ClassArray = 7,
    ClassFloat = 9,
    ClassMethodContext = 10,
    ClassPoint = 12,
    ClassLargePositiveInteger = 13,
    TheDisplay = 14,
    ClassMessage = 15,
    TheLowSpaceSemaphore = 17,
    ClassSemaphore = 18,
    ClassCharacter = 19,
    SelectorDoesNotUnderstand = 20,
    SelectorCannotReturn = 21,
    ProcessSignalingLowSpace = 22,
    SpecialSelectors = 23,
    CharacterTable = 24,
    SelectorMustBeBoolean = 25,
    ClassByteArray = 26,
    CompactClasses = 28,
    TheTimerSemaphore = 29,
    TheInterruptSemaphore = 30,
    SelectorCannotInterpret = 34,
    ClassBlockClosure = 36,
    ExternalObjectsArray = 38,
    ClassMutex = 39,
    TheFinalizationSemaphore = 41,
    ClassLargeNegativeInteger = 42,
    ClassExternalAddress = 43,
    ClassExternalStructure = 44,
    ClassExternalData = 45,
    ClassExternalFunction = 46,
    ClassExternalLibrary = 47,
    SelectorAboutToReturn = 48,
    SelectorRunWithIn = 49,
    PrimErrTableIndex = 51,
    ClassAlien = 52,
    SelectorInvokeCallback = 53,
    ClassUnsafeAlien = 54,
    ClassWeakFinalizer = 55,
};

constexpr UWord ImageFormatVersion = 6505;
constexpr UWord ImageFormatVersionOld = 6504;
constexpr UWord ImageHeaderSize = 64;
