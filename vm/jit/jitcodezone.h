// The method zone: the executable region at the start of the heap reservation
// that holds the run-time routines, the machine-code methods and PICs, and the
// list of entries that refer to young objects; the 24-byte header of every
// entry, the 8-byte header of every block, and the method map that marks the
// places in an entry's code that later work must find.
//
// Layout, from low to high addresses:
//   codeBase .. baseAddress        run-time routines, each padded to 8 bytes
//   baseAddress .. mzFreeStart     entries, each 8-aligned, back to back
//   mzFreeStart .. youngReferrers  free
//   youngReferrers .. limitAddress one word per entry that refers to a young object
// Allocation always leaves one free word below the young referrers list; any
// addition to the list must find that word free (youngReferrersHasRoom).
#pragma once

#include <cstddef>
#include "vmtypes.h"
#include "objectformat.h"
#include "jitassembler.h"

// ---- Entry headers ----------------------------------------------------------------

enum JovEntryType : Word { JMFree = 1, JMMethod = 2, JMBlock = 3, JMClosedPIC = 4, JMOpenPIC = 5 };

// Bits of the byte at +5 of both headers.
constexpr uint8_t JMTypeMask = 0x07;
constexpr uint8_t JMRefersToYoungBit = 0x08;
constexpr uint8_t JMPICHasMNUCaseBit = 0x10;
constexpr int JMUsageShift = 5;
constexpr Word JMMaxUsageCount = 7;

// The header word every machine-code method starts with.
constexpr UWord NullHeaderForMachineCodeMethod = 0x1003;
inline UWord nullHeaderForMachineCodeMethod() { return NullHeaderForMachineCodeMethod; }

struct JovMethod {
    UWord objectHeader;         // 0x1003 for a method, 0 for a PIC; the relocation offset during compaction
    uint8_t numArgs;            // +4
    uint8_t typeBits;           // +5: type, refersToYoung, PIC-has-MNU-case, usage count
    uint16_t stackCheckOffset;  // +6: pc after the stack check (0: no frame); a closed PIC's case count
    uint16_t blockSize;         // +8: header, code, padding and map
    uint16_t blockEntryOffset;  // +10: the block-dispatch code, 0 when the method has no blocks
    UWord methodObject;         // +12: the CompiledMethod; an open PIC's next open PIC
    UWord methodHeader;         // +16: the CompiledMethod's own header word
    UWord selector;             // +20
};
static_assert(sizeof(JovMethod) == 24, "JovMethod is 24 bytes");
static_assert(offsetof(JovMethod, numArgs) == 4 && offsetof(JovMethod, typeBits) == 5 &&
                  offsetof(JovMethod, stackCheckOffset) == 6 && offsetof(JovMethod, blockSize) == 8 &&
                  offsetof(JovMethod, blockEntryOffset) == 10 && offsetof(JovMethod, methodObject) == 12 &&
                  offsetof(JovMethod, methodHeader) == JovMethodHeaderOffset &&
                  offsetof(JovMethod, selector) == 20,
              "JovMethod field offsets");

// Placed in a method's code right before each block's entry (the entry pc is
// its address + 8); a block activation's frame names it as its method. Its
// numArgs, type byte and stackCheckOffset sit where a JovMethod has them.
struct JovBlockMethod {
    uint16_t homeOffset;        // bytes from the home JovMethod to this header
    uint16_t startpc;           // bytecode pc of the block's first bytecode
    uint8_t numArgs;            // +4
    uint8_t typeBits;           // +5: type 3
    uint16_t stackCheckOffset;  // +6: relative to this header, 0 when the block builds no frame
};
static_assert(sizeof(JovBlockMethod) == 8, "JovBlockMethod is 8 bytes");
static_assert(offsetof(JovBlockMethod, startpc) == 2 && offsetof(JovBlockMethod, numArgs) == 4 &&
                  offsetof(JovBlockMethod, typeBits) == 5 && offsetof(JovBlockMethod, stackCheckOffset) == 6,
              "JovBlockMethod field offsets");

// The least zone an image gets: the run-time routines take about 2.3 KiB.
constexpr UWord MinJovCodeSize = 16 * 1024;

// The 16-bit fields limit an entry to this many bytes: a bigger one never fits the zone.
constexpr UWord MaxJovEntryBytes = 0xFFF8;

// Usage counts at creation: compaction frees low counts first.
constexpr Word ClosedPICInitialUsageCount = 2;
constexpr Word OpenPICInitialUsageCount = 3;
// A method's: 0 with no primitive or a quick one, 2 with a primitive of the numbered
// table (1-222), 1 with any other.
constexpr Word jmInitialUsageCountForPrimitive(UWord primitiveIndex) {
    return primitiveIndex == 0 || (primitiveIndex >= 256 && primitiveIndex <= 519) ? 0 : primitiveIndex <= 222 ? 2 : 1;
}

inline JovMethod *jovMethodAt(UWord address) { return pointerTo<JovMethod>(address); }
inline JovBlockMethod *jovBlockMethodAt(UWord address) { return pointerTo<JovBlockMethod>(address); }

// For a method, a PIC or a block header alike.
inline Word jmTypeOf(UWord entry) { return byteAt(entry + 5) & JMTypeMask; }
inline void jmTypeOfput(UWord entry, Word type) {
    byteAtput(entry + 5, static_cast<uint8_t>((byteAt(entry + 5) & ~JMTypeMask) | (type & JMTypeMask)));
}
inline bool jmRefersToYoung(UWord entry) { return (byteAt(entry + 5) & JMRefersToYoungBit) != 0; }
inline void jmRefersToYoungput(UWord entry, bool flag) {
    uint8_t b = byteAt(entry + 5);
    byteAtput(entry + 5, static_cast<uint8_t>(flag ? b | JMRefersToYoungBit : b & ~JMRefersToYoungBit));
}
inline Word jmUsageCountOf(UWord entry) { return byteAt(entry + 5) >> JMUsageShift; }
inline void jmUsageCountOfput(UWord entry, Word count) {
    byteAtput(entry + 5, static_cast<uint8_t>((byteAt(entry + 5) & 0x1F) | ((count & 7) << JMUsageShift)));
}
inline UWord jmBlockSizeOf(UWord entry) { return jovMethodAt(entry)->blockSize; }
// The next entry of the zone starts here.
inline UWord jmEntryAfter(UWord entry) { return entry + ((jmBlockSizeOf(entry) + 7u) & ~7u); }
// The home method of a block header.
inline UWord jmHomeMethodOf(UWord block) { return block - jovBlockMethodAt(block)->homeOffset; }

// ---- Zone state (vm/jit/methodzone.cpp) ----------------------------------------------
extern UWord codeBase;        // zone start: the first run-time routine
extern UWord methodZoneBase;  // during start-up where the next routine goes; then baseAddress
extern UWord baseAddress;     // first entry
extern UWord mzFreeStart;     // first free byte
extern UWord limitAddress;    // zone end
extern UWord youngReferrers;  // lowest word of the young referrers list
extern UWord openPICList;     // first open PIC, chained through methodObject
extern UWord methodBytesFreedSinceLastCompaction;
extern UWord largestEntryRefusedSinceLastCompaction;  // bytes of the biggest allocation that found no room
extern UWord minValidCallAddress;
extern UWord externalPrimCallOffsets[16];
extern UWord externalPrimJumpOffsets[16];

constexpr Word JovFailNoRoom = -2;  // the zone has no room for the entry now

UWord jovCodeBase();
UWord minJovMethodAddress();
UWord maxJovMethodAddress();
bool isPCWithinMethodZone(UWord pc);
bool pcisWithinMethod(UWord pc, UWord jovMethod);
// Whether retpc is the return address of a send: an unlinked one (to a send
// routine) or a linked one (into the methods).
bool isSendReturnPC(UWord retpc);
// The entry that contains pc, or 0.
UWord methodFor(UWord pc);
Word numMethodsOfType(Word type);

// Whether an entry of numBytes can ever be placed in this zone (the 16-bit
// header fields and the zone's size both bound it).
bool jovEntryCanEverFit(UWord numBytes);
// Places an entry of numBytes (rounded up to 8) at mzFreeStart: its address,
// or JovFailNoRoom when it would pass youngReferrers - 4 or can never fit.
Word allocateJovMethodEntry(UWord numBytes);

// The free word below the list is still free.
bool youngReferrersHasRoom();
// Marks entry refersToYoung and lists it, when it is not marked yet; answers
// false (changing nothing) when the list has no room.
bool ensureInYoungReferrers(UWord entry);

// Stores the selector; a young one marks the entry refersToYoung and lists it.
// Answers false, storing nothing, when that needs a list word and none is free.
bool setSelectorOfto(UWord jovMethod, UWord selector);
// Frees every method (giving each CompiledMethod its header back) and empties the zone.
void voidJovCompiledCode();

// The debugging stop before compiling for breakSelector: suppresses the
// heartbeat and says so.
void compilationBreakpointFor(UWord selector);
// Whether selector's bytes are breakSelector's.
bool isBreakSelector(UWord selector);

// ---- Annotations: the marks of the method map, collected while generating code ----
enum MapKind : Word {
    MapDisplacement = 0,      // advance only (read, never written)
    MapLongDisplacement = 1,  // advance by value x 32
    MapUnusedKind = 2,
    MapObjectReference = 3,   // the word before the pc is an object pointer
    MapAbsolutePCReference = 4,  // the word before the pc is an address inside this entry
    MapBytecodePC = 5,        // the pc corresponds to a bytecode
    MapRelativeCall = 6,      // the word before the pc is the rel32 of a call to a run-time routine
    MapSendCall = 7,          // the pc is a send site's return address
};
constexpr int MapKindShift = 5;
constexpr UWord MapValueMask = 31;
constexpr UWord MapMaxLongDisplacement = 31 * 32;

struct AnnotationEntry {
    Word kind;
    AbstractInstruction *instruction;  // the mark lies after its last byte
};

extern AnnotationEntry *annotations;
extern Word numAnnotations;   // capacity
extern Word annotationIndex;  // entries in use
extern Word annotationsOverflowed;  // an annotation found the array full
extern Word hasYoungReferent;       // the code being generated refers to a young object

void setAnnotationArray(AnnotationEntry *array, Word count);
// Records a mark of kind after instruction; answers the instruction.
AbstractInstruction *annotatewith(AbstractInstruction *instruction, Word kind);
// An object constant above trueObject is marked as an object reference (and a
// young one sets hasYoungReferent); answers the instruction.
AbstractInstruction *annotateobjRef(AbstractInstruction *instruction, UWord oop);
inline UWord annotationPC(const AnnotationEntry &a) {
    return a.instruction->address + static_cast<UWord>(a.instruction->machineCodeSize);
}

// ---- The method map (vm/jit/methodmap.cpp) -------------------------------------------
// Bytes of the map of the annotations in use, counted from startPC (the unchecked
// entry), terminator included.
Word mapBytesForAnnotationsfrom(UWord startPC);
// Writes that map backwards from the entry's last byte and pads with 0x90
// from codeEnd up to it; answers the address of the terminating 0.
UWord writeMapForAnnotationsinfromcodeEnd(UWord entry, UWord startPC, UWord codeEnd);
// The last byte of the entry's code: just below the map's terminating 0.
UWord mapTerminatorOf(UWord entry);

// Calls function(kind, mcpc, arg) for each map byte of kind 2 or more, in code
// order; answers the first non-zero answer, or 0.
typedef Word (*MapMarkFunction)(Word kind, UWord mcpc, UWord arg);
Word mapForperformUntilarg(UWord jovMethod, MapMarkFunction function, UWord arg);

// Calls function(mcpc, bcpc, arg) for each machine-code/bytecode pc
// correspondence of a method or block that builds a frame; answers the first
// non-zero answer, or 0.
typedef Word (*MapPCFunction)(UWord mcpc, Word bcpc, UWord arg);
Word mapForbcpcperformUntilarg(UWord jovMethodOrBlock, Word startBcpc, MapPCFunction function, UWord arg);
Word findMcpcBcpcMatchingBcpc(UWord mcpc, Word bcpc, UWord targetBcpc);
Word findMcpcBcpcMatchingMcpc(UWord mcpc, Word bcpc, UWord targetMcpc);
// The machine-code pc of bcpc as an offset from the method or block header, or 0.
UWord mcPCForstartBcpcin(Word bcpc, Word startBcpc, UWord jovMethodOrBlock);
// The bytecode pc of the absolute machine-code pc mcpc, or 0.
Word bytecodePCForstartBcpcin(UWord mcpc, Word startBcpc, UWord jovMethodOrBlock);

typedef UWord (*BlockTargetFunction)(UWord target, UWord arg);
UWord blockDispatchTargetsForperformarg(UWord jovMethod, BlockTargetFunction function, UWord arg);
UWord findBlockMethodWithEntrystartBcpc(UWord blockEntry, UWord startBcpc);
UWord findMethodForStartBcpcinHomeMethod(Word startBcpc, UWord homeMethod);
UWord findEnclosingMethodForinHomeMethod(UWord mcpc, UWord homeMethod);
