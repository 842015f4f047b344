// Returns that leave the current stack page or, from a block, go to the sender
// of the block's home context. The interpreter's return bytecodes use them
// now; the machine-code entries for the same returns (the base-frame return
// trampoline's and the block method return's) are to call the same cores and
// then resume the frame they leave in the registers, in machine code or in the
// interpreter as its kind demands. Both cores leave stackPointer,
// framePointer, instructionPointer, stackPage and method on the frame that
// continues, with the value delivered on top of its stack.
#pragma once

#include "interpreter.h"
#include "stackpages.h"
#include "errors.h"

// Decodes the resumption word of a frame being returned into: an instruction
// pointer, the marker that the pc is in the frame's saved-ip slot, or the
// marker of a frame that cannot be resumed, or the machine-code pc a
// machine-code frame continues at.
inline UWord resumptionInstructionPointer(UWord resumption, UWord fp) {
    if (resumption == ceReturnToInterpreterTrampoline) return frameSavedIP(fp);
    return resumption;
}

// Saves an interpreted frame's pc in its saved-ip slot and answers the resumption
// word of a call out of it into machine code: the return-to-interpreter trampoline,
// through which the frame later continues at the saved pc.
inline UWord savePCForTrampolineReturn(UWord fp, UWord ip) {
    longAtput(fp + FoxIFSavedIP, ip);
    return ceReturnToInterpreterTrampoline;
}

// Returns value from the base frame of the current page to the sender stored
// at the page's base word. When that sender cannot be resumed the registers
// are left on a rebuilt frame of the page's own context, whose instruction
// pointer is ceCannotResumeTrampoline: the caller reports cannot-return.
void baseFrameReturn(UWord value);

enum NonLocalReturnOutcome { NLRDone, NLRCannotReturn, NLRAboutToReturn };

// A method return from the current frame, a block activation. NLRDone: the
// registers are on the target frame. NLRCannotReturn: the home context is not
// reachable; nothing changed, the caller sends cannot-return. NLRAboutToReturn:
// an unwind-protect activation lies between (stored in *unwindContext);
// nothing changed, the caller sends about-to-return-through.
NonLocalReturnOutcome nonLocalReturn(UWord value, UWord *unwindContext);
