// The method map: writing it backwards from an entry's last byte, and the
// walkers that read it to translate between machine-code and bytecode pcs,
// to visit every mark, and to find the blocks of a method.
//
// Each byte is kind << 5 | value; a running pc starts at the unchecked entry
// and every byte advances it (kind 1 by value x 32). A gap of 32 or more
// before a mark is written as kind-1 bytes of at most 992 each, then the mark
// with the rest. A 0 byte ends the map.
#include <array>
#include "jitcodezone.h"
#include "jitbytecodes.h"
#include "jitruntime.h"
#include "hostservices.h"
#include "objectmemory.h"

// ---- Writing ----------------------------------------------------------------------------------

static inline UWord longDisplacementStep(UWord gap) {
    UWord step = gap & ~MapValueMask;
    return step > MapMaxLongDisplacement ? MapMaxLongDisplacement : step;
}

static UWord gapBefore(UWord mark, UWord pc) {
    // Marks come in code order from the unchecked entry; anything else is a
    // generator fault that would write a map no walker can read.
    if (mark < pc) error("method map marks out of order");
    return mark - pc;
}

Word mapBytesForAnnotationsfrom(UWord startPC) {
    Word bytes = 1;
    UWord pc = startPC;
    for (Word i = 0; i < annotationIndex; i++) {
        UWord mark = annotationPC(annotations[i]);
        UWord gap = gapBefore(mark, pc);
        while (gap > MapValueMask) {
            gap -= longDisplacementStep(gap);
            bytes++;
        }
        bytes++;
        pc = mark;
    }
    return bytes;
}

UWord writeMapForAnnotationsinfromcodeEnd(UWord entry, UWord startPC, UWord codeEnd) {
    UWord p = entry + jmBlockSizeOf(entry) - 1;
    UWord lowest = p + 1 - static_cast<UWord>(mapBytesForAnnotationsfrom(startPC));
    if (lowest < codeEnd) error("method map does not fit its entry");
    UWord pc = startPC;
    for (Word i = 0; i < annotationIndex; i++) {
        UWord mark = annotationPC(annotations[i]);
        UWord gap = mark - pc;
        while (gap > MapValueMask) {
            UWord step = longDisplacementStep(gap);
            byteAtput(p--, static_cast<uint8_t>((MapLongDisplacement << MapKindShift) | (step >> MapKindShift)));
            gap -= step;
        }
        byteAtput(p--, static_cast<uint8_t>((annotations[i].kind << MapKindShift) | gap));
        pc = mark;
    }
    byteAtput(p, 0);
    for (UWord q = codeEnd; q < p; q++) byteAtput(q, 0x90);
    return p;
}

UWord mapTerminatorOf(UWord entry) {
    UWord p = entry + jmBlockSizeOf(entry) - 1;
    while (p > entry && byteAt(p) != 0) p--;
    return p;
}

static inline UWord advance(UWord mcpc, uint8_t mapByte) {
    UWord value = mapByte & MapValueMask;
    return mcpc + ((mapByte >> MapKindShift) == MapLongDisplacement ? value << MapKindShift : value);
}

// ---- Walking every mark ------------------------------------------------------------------------

Word mapForperformUntilarg(UWord jovMethod, MapMarkFunction function, UWord arg) {
    UWord mcpc = jovMethod + jmNoCheckEntryOffset;
    for (UWord map = jovMethod + jmBlockSizeOf(jovMethod) - 1;; map--) {
        uint8_t b = byteAt(map);
        if (b == 0) return 0;
        mcpc = advance(mcpc, b);
        Word kind = b >> MapKindShift;
        if (kind >= MapUnusedKind)
            if (Word r = function(kind, mcpc, arg)) return r;
    }
}

// ---- Machine-code pc <-> bytecode pc --------------------------------------------------------------

namespace {
struct WalkDescriptor {
    uint8_t bytes;
    uint8_t flags;
};
constexpr std::array<WalkDescriptor, 256> walkDescriptors = [] {
    std::array<WalkDescriptor, 256> table{};
    for (int b = 0; b < 256; b++) table[b] = {bytecodeRowFor(static_cast<uint8_t>(b)).bytes, jitBytecodeFlags(b)};
    return table;
}();
}  // namespace

// The walk assumes a map the compiler wrote for a method or block with a
// frame; on anything it cannot match it answers 0 rather than read past the
// method's bytecodes or the map.
Word mapForbcpcperformUntilarg(UWord jovMethodOrBlock, Word startBcpc, MapPCFunction function, UWord arg) {
    UWord header = jovMethodOrBlock;
    bool inBlock = jmTypeOf(header) == JMBlock;
    UWord home = inBlock ? jmHomeMethodOf(header) : header;
    UWord methodObj = jovMethodAt(home)->methodObject;
    Word byteSize = static_cast<Word>(byteSizeOf(methodObj));
    UWord bytecodes = firstFixedField(methodObj);
    UWord map = home + jmBlockSizeOf(home) - 1;
    Word endBcpc;
    Word latestContinuation = startBcpc;
    if (inBlock) {
        // Find the block's entry mark, the first mark at its entry; the
        // stack-check mark and the block's other marks follow it. A gap that
        // ends on the entry is written as long-displacement bytes followed by
        // the entry mark with value 0, so a displacement byte that lands on
        // the entry is not yet the mark.
        UWord entry = header + sizeof(JovBlockMethod);
        UWord pc = home + jmNoCheckEntryOffset;
        for (;;) {
            uint8_t b = byteAt(map);
            if (b == 0) return 0;
            pc = advance(pc, b);
            map--;
            if (pc > entry) return 0;
            if (pc == entry && (b >> MapKindShift) != MapLongDisplacement) break;
        }
        Word creation = startBcpc - 4;
        if (creation < 0 || startBcpc > byteSize || byteAt(bytecodes + creation) != Op::pushClosureCopy) return 0;
        endBcpc = creation + 4 + bytecodeSpan(pointerTo<const uint8_t>(bytecodes + creation));
        if (endBcpc > byteSize) return 0;
    } else {
        endBcpc = byteSize - 1;
    }
    UWord mcpc = header + jovMethodAt(header)->stackCheckOffset;
    if (Word r = function(mcpc, startBcpc, arg)) return r;
    // The stack-check mark: the first bytecode-pc mark from here on. Marks
    // before it (a method's prologue) are not counted; mcpc is already its pc.
    for (;; map--) {
        uint8_t b = byteAt(map);
        if (b == 0) return 0;
        if ((b >> MapKindShift) == MapBytecodePC) break;
    }
    map--;
    Word bcpc = startBcpc;
    for (;; map--) {
        uint8_t b = byteAt(map);
        if (b == 0) return 0;
        mcpc = advance(mcpc, b);
        Word kind = b >> MapKindShift;
        if (kind != MapBytecodePC && kind != MapSendCall) continue;
        WalkDescriptor d;
        Word nextBcpc;
        for (;;) {
            if (bcpc < 0 || bcpc >= byteSize || (inBlock && bcpc >= endBcpc)) return 0;
            d = walkDescriptors[byteAt(bytecodes + bcpc)];
            if (d.bytes == 0 || bcpc + d.bytes > byteSize) return 0;
            Word span = (d.flags & (BCIsBranch | BCIsBlockCreation)) ? bytecodeSpan(pointerTo<const uint8_t>(bytecodes + bcpc)) : 0;
            if (!inBlock) {
                if ((d.flags & BCIsReturn) && bcpc > latestContinuation) return 0;
                if (span >= 0) {
                    Word target = bcpc + d.bytes + span;
                    if (target > latestContinuation) latestContinuation = target;
                }
            }
            nextBcpc = bcpc + d.bytes + ((d.flags & BCIsBlockCreation) ? span : 0);
            if ((d.flags & BCIsMapped) || (inBlock && (d.flags & BCIsMappedInBlock))) break;
            bcpc = nextBcpc;
        }
        Word reported = (d.flags & BCIsBackwardBranch) ? bcpc : bcpc + d.bytes;
        if (Word r = function(mcpc, reported, arg)) return r;
        bcpc = nextBcpc;
    }
}

Word findMcpcBcpcMatchingBcpc(UWord mcpc, Word bcpc, UWord targetBcpc) {
    return bcpc == static_cast<Word>(targetBcpc) ? static_cast<Word>(mcpc) : 0;
}

Word findMcpcBcpcMatchingMcpc(UWord mcpc, Word bcpc, UWord targetMcpc) { return mcpc == targetMcpc ? bcpc : 0; }

UWord mcPCForstartBcpcin(Word bcpc, Word startBcpc, UWord jovMethodOrBlock) {
    UWord mcpc = static_cast<UWord>(mapForbcpcperformUntilarg(jovMethodOrBlock, startBcpc, findMcpcBcpcMatchingBcpc,
                                                              static_cast<UWord>(bcpc)));
    return mcpc == 0 ? 0 : mcpc - jovMethodOrBlock;
}

Word bytecodePCForstartBcpcin(UWord mcpc, Word startBcpc, UWord jovMethodOrBlock) {
    return mapForbcpcperformUntilarg(jovMethodOrBlock, startBcpc, findMcpcBcpcMatchingMcpc, mcpc);
}

// ---- Blocks ---------------------------------------------------------------------------------------

static inline Word signedWordAt(UWord p) { return static_cast<Word>(longAt(p)); }

UWord blockDispatchTargetsForperformarg(UWord jovMethod, BlockTargetFunction function, UWord arg) {
    UWord offset = jovMethodAt(jovMethod)->blockEntryOffset;
    if (offset == 0) return 0;
    UWord dispatch = jovMethod + offset;
    UWord end = mapTerminatorOf(jovMethod) - 1;
    for (UWord pc = dispatch; pc < end; pc += static_cast<UWord>(instructionSizeAt(pc))) {
        uint8_t b = byteAt(pc);
        UWord target = 0;
        if ((b >= 0x70 && b <= 0x7F) || b == 0xEB) target = pc + 2 + static_cast<UWord>(static_cast<int8_t>(byteAt(pc + 1)));
        else if (b == 0x0F && byteAt(pc + 1) >= 0x80 && byteAt(pc + 1) <= 0x8F) target = pc + 6 + signedWordAt(pc + 2);
        else if (b == 0xE9) target = pc + 5 + signedWordAt(pc + 1);
        if (target != 0 && target < dispatch)
            if (UWord r = function(target, arg)) return r;
    }
    return 0;
}

UWord findBlockMethodWithEntrystartBcpc(UWord blockEntry, UWord startBcpc) {
    UWord block = blockEntry - sizeof(JovBlockMethod);
    return jovBlockMethodAt(block)->startpc == startBcpc ? block : 0;
}

UWord findMethodForStartBcpcinHomeMethod(Word startBcpc, UWord homeMethod) {
    UWord header = jovMethodAt(homeMethod)->methodHeader;
    if (startBcpc == static_cast<Word>(literalCountOfHeader(header) * BytesPerWord + BytesPerWord)) return homeMethod;
    return blockDispatchTargetsForperformarg(homeMethod, findBlockMethodWithEntrystartBcpc, static_cast<UWord>(startBcpc));
}

static UWord maxMethodBefore;

static UWord findMinAndMaxMethodsPCaround(UWord blockEntry, UWord mcpc) {
    UWord block = blockEntry - sizeof(JovBlockMethod);
    if (blockEntry <= mcpc && (maxMethodBefore == 0 || block > maxMethodBefore)) maxMethodBefore = block;
    return 0;
}

UWord findEnclosingMethodForinHomeMethod(UWord mcpc, UWord homeMethod) {
    if (jovMethodAt(homeMethod)->blockEntryOffset == 0) return homeMethod;
    maxMethodBefore = 0;
    blockDispatchTargetsForperformarg(homeMethod, findMinAndMaxMethodsPCaround, mcpc);
    return maxMethodBefore != 0 ? maxMethodBefore : homeMethod;
}
