// Contexts: marrying frames to context objects, widowing them, and the slots of a context as
// the image sees them.
#pragma once

#include "vmtypes.h"

// The image may store any context as a sender, so a sender chain can come round to itself. Every
// walk along one hands each context it passes to seen(), which answers true once a context comes
// round again (Brent's test: constant space, one compare per step). Frames need no test: a
// page's frames are linked towards its base and pages are left only through contexts.
struct SenderChainGuard {
    UWord saved = 0, power = 1, steps = 0;
    bool seen(UWord context) {
        if (context == saved) return true;
        if (++steps == power) {
            saved = context;
            power <<= 1;
            steps = 0;
        }
        return false;
    }
};

// ---- Contexts (vm/interpreter/contexts.cpp) -------------------------------
UWord marryFrameSP(UWord fp, UWord sp);
UWord ensureFrameIsMarried(UWord fp, UWord sp);
bool isMarriedOrWidowedContext(UWord context);
bool isStillMarriedContext(UWord context);
void markContextAsDead(UWord context);   // widows: sender and pc become nil
UWord frameOfMarriedContext(UWord context);
UWord findMethodWithPrimitiveFromFPUpToContext(UWord primitive, UWord fp, UWord home);
UWord storeSenderOfFramewithValue(UWord fp, UWord sender);
UWord externalInstVarofContext(Word index, UWord context);
void externalInstVarofContextput(Word index, UWord context, UWord value);
UWord mustMapMachineCodePCcontext(UWord pc, UWord context);
void writeBackHeadFramePointers();       // the current page's headFP/headSP := the registers
// Slots of a context as the image sees them (through the frame while it lives); failure
// codes as the indexed-access primitives give them (4 out of range).
Word contextStackCount(UWord context);
Word contextFetch(UWord context, Word index, UWord *result);
Word contextStore(UWord context, Word index, UWord value);
bool isContextOfCurrentFrame(UWord context);
UWord cloneContext(UWord context);       // a single copy; never collects
bool contextPointsTo(UWord context, UWord value);
