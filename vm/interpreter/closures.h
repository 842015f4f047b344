// The one way a BlockClosure is made: the interpreter's closure bytecode and machine code's
// run-time routine for the same bytecode both call it, so the two cannot lay a closure out
// differently.
#pragma once

#include "objectmemory.h"
#include "contexts.h"
#include "memory/allocation.h"
#include "memory/specialclasses.h"

// A new closure for the block at startpc (one-based in its home method) with numArgs arguments,
// made by the frame at fp whose stack top is sp: its outer context is the frame's, married now
// if it is not yet, and its copied values are the numCopied words from sp up, the last one on
// top. The caller pops them. Always inlined, so that the interpreter's loop makes a closure
// with no call of its own, as it did when it wrote the closure out itself.
[[gnu::always_inline]] inline UWord closureOfFramespnumArgsnumCopiedstartpc(UWord fp, UWord sp, UWord numArgs,
                                                                          UWord numCopied, Word startpc) {
    UWord outer = ensureFrameIsMarried(fp, sp);
    UWord bytes = BytesPerWord * (1 + ClosureFirstCopiedValueIndex) + (numCopied << ShiftForWord);  // header included
    UWord closure = eeInstantiateSmallClasssizeInBytes(specialClassOrError(ClassBlockClosure), bytes);
    storePointerUncheckedofObjectwithValue(ClosureOuterContextIndex, closure, outer);
    storePointerUncheckedofObjectwithValue(ClosureStartPCIndex, closure, integerObjectOf(startpc));
    storePointerUncheckedofObjectwithValue(ClosureNumArgsIndex, closure, integerObjectOf(static_cast<Word>(numArgs)));
    for (UWord i = 0; i < numCopied; i++)
        storePointerUncheckedofObjectwithValue(ClosureFirstCopiedValueIndex + i, closure,
                                               longAt(sp + ((numCopied - 1 - i) << ShiftForWord)));
    return closure;
}
