// Printers of frames, contexts, call stacks, processes and stack pages. Stack words are read
// only inside the stack zone and frame walks only move towards older frames, so a damaged
// stack or a cyclic chain ends the output instead of the VM.
#include <cstdio>
#include <cstring>
#include "interpreter/registers.h"
#include "interpreter/scheduler.h"
#include "printers.h"
#include "interpreter/stackpages.h"
#include "validity.h"
#include "jit/jitcodezone.h"

// Machine-code method header fields read here, from the method zone's layout.
constexpr UWord JovNumArgsOffset = offsetof(JovMethod, numArgs);
// Added to a plain address, not to a typed pointer, so the address has to pass isInMethodZone
// before the header is read.
constexpr UWord JovMethodObjectOffset = offsetof(JovMethod, methodObject);

// Slot i of a readable pointer object, 0 when there is none.
static UWord slotOf(UWord oop, UWord i) {
    // The order matters: the format and the slot count are read from the object's header, so the
    // object must be known to be readable first.
    if (!isReadableObject(oop) || !isPointersNonImm(oop) || i >= numSlotsOf(oop)) return 0;
    return fetchPointerofObject(i, oop);
}

// A word of the stack zone; 0 for an address outside it.
static UWord stackWord(UWord address) {
    // stackBasePlus1 - 1 is the lowest address of the zone and stackZoneEnd lies just past it. A
    // refused address gives the same 0 as a stored 0, which the frame walks take as the end of a
    // chain.
    if (pages == nullptr || (address & 3) || address < stackBasePlus1 - 1 || address >= stackZoneEnd) return 0;
    return longAt(address);
}

// Checks only where fp lies, not that a frame is there. With a zone from 0x1000 to 0x2000, the
// accepted values are the multiples of 4 from 0x1018 to 0x1FF8, so that the words at fp and fp + 4
// also lie inside.
bool isValidFramePointer(UWord fp) {
    // The lowest slot a frame header reads is FP - 24 (the first temporary of an interpreted frame).
    return pages != nullptr && (fp & 3) == 0 && fp >= stackBasePlus1 - 1 + 24 && fp + 8 <= stackZoneEnd;
}

// The method word tells the two kinds apart: an interpreted frame holds a method object in the
// heap, a machine-code frame an address below heapBase. A word that could not be read is 0 and
// counts as machine code, so users of that branch must check the method zone before they read a
// header.
bool isMachineCodeFrame(UWord fp) { return stackWord(fp + FoxMethod) < heapBase; }

// The home JovMethod of a machine-code frame.
static UWord machineCodeHomeMethod(UWord fp) { return safeHomeMethodOfFrameWord(stackWord(fp + FoxMethod)); }

// An interpreted frame names its method object directly. A machine-code frame goes through the
// header of its home method, and gives 0 when that address is outside the method zone.
UWord frameMethodObject(UWord fp) {
    if (!isMachineCodeFrame(fp)) return stackWord(fp + FoxMethod);
    UWord home = machineCodeHomeMethod(fp);
    return isInMethodZone(home) ? longAt(home + JovMethodObjectOffset) : 0;
}

static UWord frameArgumentCount(UWord fp) {
    // The flags word of an interpreted frame holds one byte per item: arguments in bits 8 to 15,
    // the context flag in 16 to 23, the block flag in 24 to 31. 0x01000200 is a block with two
    // arguments and no context.
    if (!isMachineCodeFrame(fp)) return (stackWord(fp + FoxFrameFlags) >> 8) & 0xFF;
    // The low two bits of the method word are flags (1 for a context, 2 for a block) and must be
    // cleared to get the address. The count is taken from the method named here, not from the home
    // method, because a block has an argument count of its own.
    UWord m = stackWord(fp + FoxMethod) & ~3u;
    return isInMethodZone(m, 8) ? byteAt(m + JovNumArgsOffset) : 0;
}
static bool frameIsBlock(UWord fp) {
    return isMachineCodeFrame(fp) ? (stackWord(fp + FoxMethod) & 2) != 0 : ((stackWord(fp + FoxFrameFlags) >> 24) & 0xFF) != 0;
}
static bool frameHasContextFlag(UWord fp) {
    return isMachineCodeFrame(fp) ? (stackWord(fp + FoxMethod) & 1) != 0 : ((stackWord(fp + FoxFrameFlags) >> 16) & 0xFF) != 0;
}
// The receiver's slot differs between the two kinds of frame; in both, the temporaries and then
// the stack values follow at lower addresses.
static UWord frameReceiverAddress(UWord fp) { return isMachineCodeFrame(fp) ? fp - 12 : fp + FoxIFReceiver; }
// Arguments are numbered as the first temporaries, so with arguments this is argument 0; without,
// it is the word just below the receiver.
static UWord frameFirstTemporary(UWord fp) {
    if (frameArgumentCount(fp) > 0) return stackWord(frameArgumentAddress(fp, frameArgumentCount(fp), 0));
    return stackWord(frameReceiverAddress(fp) - BytesPerWord);
}

// ---- Frames ------------------------------------------------------------------------------------

void shortPrintFrame(UWord fp) {
    // Checked before anything else because the lines below read the frame's header slots.
    if (!isValidFramePointer(fp)) {
        print("invalid frame pointer\n");
        return;
    }
    UWord receiver = stackWord(frameReceiverAddress(fp));
    printHex(fp);
    print(isMachineCodeFrame(fp) ? " M " : " I ");
    printActivationNameForreceiverisBlockfirstTemporary(frameMethodObject(fp), receiver, frameIsBlock(fp),
                                                        frameFirstTemporary(fp));
    print(" ");
    shortPrintOop(receiver);
}

// The caller of a frame on its page, or 0 at the base frame or at a link that does not lead
// to an older frame (which a sound stack never has).
static UWord callerFrameOf(UWord fp) {
    UWord caller = stackWord(fp + FoxSavedFP);
    // The stack grows down, so an older frame has a higher address. Requiring caller > fp makes
    // each step climb inside a bounded zone, so a loop over this function ends even when a link
    // points to itself or backwards.
    return caller > fp && isValidFramePointer(caller) ? caller : 0;
}

// Stops after n frames, at the base frame or at a bad link, whichever comes first; n of 0 or less
// prints nothing.
void shortPrintFrameAndNCallers(UWord fp, Word n) {
    for (Word i = 0; i < n && fp != 0 && isValidFramePointer(fp); i++) {
        shortPrintFrame(fp);
        fp = callerFrameOf(fp);
    }
}

void shortPrintFrameAndCallers(UWord fp) {
    while (fp != 0 && isValidFramePointer(fp)) {
        shortPrintFrame(fp);
        fp = callerFrameOf(fp);
    }
}

// Label fields are 12 characters wide, right-aligned.
static void printSlotHead(UWord address, const char *label, int labelWidth) {
    printHex(address);
    // The empty string printed with a width gives the padding: "rcvr/clsr" has 9 characters and
    // gets 3 spaces, "(caller ctxt" has 12 and gets none. Longer labels are printed whole.
    std::printf(":%*s%s: ", labelWidth > 12 ? 0 : 12 - labelWidth, "", label);
}

// An address outside the zone is still shown, with 0 as its value, because the word comes from
// stackWord.
void printFrameOopat(const char *label, UWord address) {
    printSlotHead(address, label, static_cast<int>(std::strlen(label)));
    UWord value = stackWord(address);
    printHex(value);
    print("\t=");
    printOopShort(value);
    print("\n");
}

void printFrameOopindexat(const char *label, Word index, UWord address) {
    char digits[16];
    int n = std::snprintf(digits, sizeof digits, "%ld", static_cast<long>(index));
    printHex(address);
    // Label and index share the 12 columns: "temp" with index 3 is 5 characters wide and gets 7
    // spaces.
    int width = static_cast<int>(std::strlen(label)) + n;
    std::printf(":%*s%s%s: ", width > 12 ? 0 : 12 - width, "", label, digits);
    UWord value = stackWord(address);
    printHex(value);
    print("\t=");
    printOopShort(value);
    print("\n");
}

static void printThingHead(const char *label, UWord address) {
    printSlotHead(address, label, static_cast<int>(std::strlen(label)));
    UWord value = stackWord(address);
    printHex(value);
    // A zero word ends after its hexadecimal form; nil is recognised by its address, since the
    // number would tell the reader nothing.
    if (value != 0) {
        print("=");
        if (value == nilObj) print("nil");
        else printNum(static_cast<Word>(value));
    }
}

void printFrameThingat(const char *label, UWord address) {
    printThingHead(label, address);
    print("\n");
}

// extra is a number worked out by the caller, here an instruction pointer as an offset into its
// method, which the raw word does not show.
void printFrameThingatextra(const char *label, UWord address, Word extra) {
    printThingHead(label, address);
    print(" ");
    printNum(extra);
    print("\n");
}

void printFrameFlagsForFP(UWord fp) {
    bool machineCode = isMachineCodeFrame(fp);
    UWord address = machineCode ? fp + FoxMethod : fp + FoxFrameFlags;
    // A machine-code frame has no flags word: its flags are the low bits of the method word. A
    // method word ending in 3 has both bits set and prints a context and a block. For an
    // interpreted frame the whole flags word is shown.
    UWord flags = machineCode ? stackWord(address) & 7 : stackWord(address);
    printHex(address);
    print(machineCode ? ": mcfrm flags: " : ":intfrm flags: ");
    printHex(flags);
    if (flags != 0) {
        print("=");
        printNum(static_cast<Word>(flags));
    }
    print("  numArgs: ");
    printNum(static_cast<Word>(frameArgumentCount(fp)));
    print("  hasContext: ");
    printNum(frameHasContextFlag(fp) ? 1 : 0);
    print("  isBlock: ");
    printNum(frameIsBlock(fp) ? 1 : 0);
    print("\n");
}

// Temporaries of a frame, arguments included: the method header's count, or for a block the
// arguments plus the closure's copied values.
static UWord frameTemporaryCount(UWord fp, UWord methodOop) {
    UWord n = frameArgumentCount(fp);
    if (frameIsBlock(fp)) {
        // A block's closure was pushed where a method's receiver would be, above the arguments, so
        // the argument count is needed to find it.
        UWord closure = stackWord(frameStackedReceiverAddress(fp, n));
        if (!isReadableObject(closure)) return n;
        UWord slots = numSlotsOf(closure);
        // The slots from ClosureFirstCopiedValueIndex on are copied values: one argument and two
        // such slots give 3. The comparison keeps the unsigned subtraction from wrapping on an
        // object that is too small.
        return n + (slots > ClosureFirstCopiedValueIndex ? slots - ClosureFirstCopiedValueIndex : 0);
    }
    // With 0 for an unreadable method, printFrameWithSP labels the slots below the receiver as
    // stack values, not temporaries.
    if (!isReadableObject(methodOop) || !isCompiledMethod(methodOop)) return 0;
    return tempCountOfMethodHeader(safeMethodHeaderOf(methodOop));
}

// Prints a frame from its oldest words down to sp, the address of its last slot in use. The caller
// must supply sp, because a frame does not record its own; printFrame searches for it and
// printFrameAndCallersSPshort derives it from the next younger frame.
void printFrameWithSP(UWord fp, UWord sp) {
    shortPrintFrame(fp);
    if (!isValidFramePointer(fp)) return;
    bool machineCode = isMachineCodeFrame(fp);
    UWord n = frameArgumentCount(fp);
    UWord methodObject = frameMethodObject(fp);
    // A saved frame pointer of 0 marks the base frame of a page. It has two extra words above its
    // stacked receiver: with two arguments the saved context is at fp + 20 and the caller context
    // at fp + 24.
    if (stackWord(fp + FoxSavedFP) == 0) {
        printFrameOopat("(caller ctxt", fp + 16 + (n << ShiftForWord));
        printFrameOopat("(saved ctxt", fp + 12 + (n << ShiftForWord));
    }
    printFrameOopat("rcvr/clsr", frameStackedReceiverAddress(fp, n));
    for (UWord i = 0; i < n; i++) printFrameOopindexat("arg", i, frameArgumentAddress(fp, n, i));
    printFrameThingat("caller ip", fp + FoxCallerSavedIP);
    printFrameThingat("saved fp", fp + FoxSavedFP);
    printHex(fp + FoxMethod);
    print(":      method: ");
    printHex(stackWord(fp + FoxMethod));
    print("\t");
    // For a block the method word names the block's own method, so the home method is printed as
    // well.
    if (machineCode && frameIsBlock(fp)) {
        print("hm: ");
        printHex(machineCodeHomeMethod(fp));
        print("\t");
    }
    printHex(methodObject);
    print(" ");
    shortPrintOop(methodObject);
    if (!machineCode) printFrameFlagsForFP(fp);
    printFrameOopat("context", fp + FoxThisContext);
    if (machineCode) printFrameFlagsForFP(fp);
    if (!machineCode) {
        UWord saved = stackWord(fp + FoxIFSavedIP);
        // The address becomes an offset into the method object: a saved ip of 0x2022 in a method
        // at 0x2000 prints 32. A slot of 0 holds no ip and prints 0.
        printFrameThingatextra("saved ip", fp + FoxIFSavedIP, saved == 0 ? 0 : static_cast<Word>(saved - methodObject - 2));
    }
    UWord receiverAddress = frameReceiverAddress(fp);
    printFrameOopat("receiver", receiverAddress);
    // The instruction pointer may sit on top of the stack (a page that is not running).
    UWord methodStart = machineCode ? machineCodeHomeMethod(fp) : methodObject;
    // Together with methodStart this bounds the addresses taken as an instruction pointer below.
    // The machine-code header holds the method's length in the 16 bits at offset 8. When the
    // method cannot be read the end is 0, so the range is empty and no word matches.
    UWord methodEnd = machineCode ? (isInMethodZone(methodStart) ? methodStart + shortAt(methodStart + 8) : 0)
                                  : (isReadableObject(methodObject) ? methodObject + sizeBitsOf(methodObject) : 0);
    UWord temps = frameTemporaryCount(fp, methodObject);
    // Never below the page: a wild sp prints at most one page of slots.
    UWord lowest = sp;
    // sp > receiverAddress is tested first because the unsigned difference would wrap. In either
    // case lowest becomes the receiver's own slot and the loop below prints nothing.
    if (sp > receiverAddress || receiverAddress - sp > bytesPerPage) lowest = receiverAddress;
    // The arguments are temporaries 0 to n - 1 and were printed above, so numbering goes on at n.
    // With two arguments and three temporaries, the first slot is temp2 and the next stck3.
    UWord index = n;
    // The second condition stops the loop should a wrap below address 0, where a >= lowest would
    // stay true.
    for (UWord a = receiverAddress - BytesPerWord; a >= lowest && a < receiverAddress; a -= BytesPerWord, index++) {
        UWord word = stackWord(a);
        // Only the word at sp can be a pushed instruction pointer; the same value further up is
        // printed as an ordinary slot.
        if (a == sp && word >= methodStart && word < methodEnd) {
            printFrameThingatextra("frame ip", a, static_cast<Word>(machineCode ? word - methodStart : word - methodObject - 2));
            break;
        }
        printFrameOopindexat(index < temps ? "temp" : "stck", index, a);
    }
}

static bool isPageRecord(StackPage *page) {
    if (pages == nullptr || page == nullptr) return false;
    // Works on addresses alone, so a wild pointer can be tested without being read. A page below
    // the array makes offset wrap, which the next comparison refuses; the remainder test refuses a
    // pointer into the middle of a record.
    UWord offset = addressOf(page) - addressOf(pages);
    return addressOf(page) >= addressOf(pages) && offset % sizeof(StackPage) == 0
        && offset / sizeof(StackPage) < static_cast<UWord>(numStackPages);
}

// While a page is running, its head frame is in the registers and the fields of its record may be
// out of date. Code that needs the real head must use these two functions and not the fields.
static UWord pageHeadFP(StackPage *page) { return page == stackPage ? framePointer : page->headFP; }
static UWord pageHeadSP(StackPage *page) { return page == stackPage ? stackPointer : page->headSP; }

static StackPage *pageOfFrame(UWord fp) { return isValidFramePointer(fp) ? stackPageFor(fp) : nullptr; }

// A frame's sp is known directly only for the running frame and for the head frame of a page. For
// others it follows from the position of the frame they called, so the page is searched from its
// head towards older frames.
void printFrame(UWord fp) {
    if (!isValidFramePointer(fp)) {
        shortPrintFrame(fp);
        return;
    }
    if (fp == framePointer) {
        printFrameWithSP(fp, stackPointer);
        return;
    }
    StackPage *page = pageOfFrame(fp);
    if (isFree(page)) {
        printHex(fp);
        print(" is on a free page?!\n");
        return;
    }
    UWord sp = 0;
    UWord head = pageHeadFP(page);
    if (head == fp) {
        sp = pageHeadSP(page);
    } else {
        for (UWord callee = head; callee != 0 && isValidFramePointer(callee); callee = callerFrameOf(callee)) {
            if (stackWord(callee + FoxSavedFP) == fp) {
                // Skips the callee's saved frame pointer, return address, arguments and stacked
                // receiver, which leaves the caller's own last slot. With two arguments that is 5
                // words, so callee + 20.
                sp = callee + 4 * (frameArgumentCount(callee) + 3);
                break;
            }
        }
    }
    if (sp == 0) {
        print("could not find sp; using bogus value\n");
        // The receiver's slot as sp makes printFrameWithSP show the header without temporaries or
        // stack values.
        sp = frameReceiverAddress(fp);
    }
    printFrameWithSP(fp, sp);
}

void printFrameAndCallersSPshort(UWord fp, UWord sp, Word shortFlag) {
    if (!isValidFramePointer(fp)) return;
    UWord caller = callerFrameOf(fp);
    // Recursing first prints the oldest frame first. The caller's slots are taken to end at the
    // receiver it pushed for this frame, so that receiver appears in both listings and the
    // arguments only in this one. The recursion ends because callerFrameOf only moves to higher
    // addresses.
    if (caller != 0) printFrameAndCallersSPshort(caller, frameStackedReceiverAddress(fp, frameArgumentCount(fp)), shortFlag);
    print("\n");
    if (shortFlag) shortPrintFrame(fp);
    else printFrameWithSP(fp, sp);
}

void printExternalHeadFrame() { printFrameWithSP(framePointer, stackPointer); }

static void printFramesOfPage(StackPage *page, Word shortFlag) {
    // The record must be known to belong to the page array before isFree reads it.
    if (!isPageRecord(page) || isFree(page)) return;
    printFrameAndCallersSPshort(pageHeadFP(page), pageHeadSP(page), shortFlag);
}
void printFramesInPage(StackPage *page) { printFramesOfPage(page, 0); }
void shortPrintFramesInPage(StackPage *page) { printFramesOfPage(page, 1); }

// ---- Contexts ----------------------------------------------------------------------------------

static bool isContext(UWord oop) {
    // The slot count guarantees the fixed fields, which the printers then read without a further
    // check. It does not guarantee a first temporary.
    return isReadableObject(oop) && isMethodContext(oop) && numSlotsOf(oop) >= CtxtTempFrameStart;
}

// The rule of isStillMarriedContext, on a frame pointer checked before anything is read.
static bool contextIsMarriedToLiveFrame(UWord context) {
    // A married context keeps its frame pointer in the sender slot with 1 added, which makes it
    // look like a SmallInteger: 0x5000 is stored as 0x5001. An ordinary object as sender gives a
    // misaligned address here and is refused by the next line.
    UWord fp = fetchPointerofObject(SenderIndex, context) - 1;
    if (!isValidFramePointer(fp)) return false;
    StackPage *page = stackPageFor(fp);
    if (isFree(page)) return false;
    UWord head = pageHeadFP(page);
    // Live frames lie between the head frame, the lowest, and the base frame, the highest. An
    // address below the head belongs to a frame that has already returned.
    if (fp < head || fp > page->baseFP) return false;
    // The place may since have been taken by another activation, so frame and context must agree:
    // the saved frame pointer with 1 added, the method, the context flag and the frame's link back
    // to this context.
    return fetchPointerofObject(InstructionPointerIndex, context) == stackWord(fp + FoxSavedFP) + 1
        && frameMethodObject(fp) == fetchPointerofObject(MethodIndex, context) && frameHasContextFlag(fp)
        && stackWord(fp + FoxThisContext) == context;
}

void shortPrintContext(UWord context) {
    if (!isContext(context)) {
        printHex(context);
        print(" is not a context\n");
        return;
    }
    printHex(context);
    UWord sender = fetchPointerofObject(SenderIndex, context);
    if (!isIntegerObject(sender)) {
        print(" s ");
    } else if (contextIsMarriedToLiveFrame(context)) {
        UWord fp = sender - 1;
        print(isMachineCodeFrame(fp) ? " M (" : " I (");
        printHex(fp);
        print(") ");
    } else {
        print(" w ");
    }
    UWord home = findHomeForContext(context);
    // The first temporary is read from the home below, so a home with only the fixed fields is
    // refused too.
    if (home == 0 || numSlotsOf(home) <= CtxtTempFrameStart) {
        print(" BOGUS CONTEXT (can't determine home)\n");
        return;
    }
    // The method comes from the context itself, but receiver and first temporary from its home; a
    // context that is not its own home is a block activation.
    printActivationNameForreceiverisBlockfirstTemporary(fetchPointerofObject(MethodIndex, context),
                                                        fetchPointerofObject(ReceiverIndex, home), home != context,
                                                        fetchPointerofObject(CtxtTempFrameStart, home));
    print("\n");
}

void printContext(UWord context) {
    shortPrintContext(context);
    if (!isContext(context)) return;
    UWord sender = fetchPointerofObject(SenderIndex, context);
    UWord pc = fetchPointerofObject(InstructionPointerIndex, context);
    // In a context that had a frame, sender and instruction pointer both hold frame pointers with
    // 1 added, so each is shown raw and again with the 1 taken off.
    if (isIntegerObject(sender)) {
        print(contextIsMarriedToLiveFrame(context) ? "married (assuming framePointer valid)\n"
                                                   : "widdowed (assuming framePointer valid)\n");
        print("sender   ");
        printNum(static_cast<Word>(sender));
        print(" (");
        printHex(sender - 1);
        print(")\nip       ");
        printNum(static_cast<Word>(pc));
        print(" (");
        printHex(pc - 1);
        print(")\n");
    } else {
        print("sender   ");
        shortPrintOop(sender);
        print("ip       ");
        if (pc == nilObj) {
            shortPrintOop(nilObj);
        } else {
            printNum(static_cast<Word>(pc));
            print(" (");
            // In a single context the pc is a SmallInteger: the raw word 65 stands for 32.
            printNum(integerValueOf(pc));
            print(" ");
            printHex(static_cast<UWord>(integerValueOf(pc)));
            print(")\n");
        }
    }
    UWord s = fetchPointerofObject(StackPointerIndex, context);
    print("sp       ");
    printNum(static_cast<Word>(s));
    print(" (");
    printNum(integerValueOf(s));
    print(")\n");
    print("method   ");
    shortPrintOop(fetchPointerofObject(MethodIndex, context));
    print("closure  ");
    shortPrintOop(fetchPointerofObject(ClosureIndex, context));
    print("receiver ");
    shortPrintOop(fetchPointerofObject(ReceiverIndex, context));
    // Only the stack slots the context has, whatever its stack pointer says.
    Word depth = isIntegerObject(s) ? integerValueOf(s) : 0;
    // The stack slots start at CtxtTempFrameStart. A context with three slots from there and a
    // stack pointer of 10 prints three; a stack pointer that is no SmallInteger prints none.
    Word room = static_cast<Word>(numSlotsOf(context)) - CtxtTempFrameStart;
    if (depth > room) depth = room;
    for (Word i = 1; i <= depth; i++) {
        print("       ");
        printNum(i);
        print(" ");
        shortPrintOop(fetchPointerofObject(ReceiverIndex + i, context));
    }
}

// ---- Walks that may meet a cycle ------------------------------------------------------------

// The number of distinct elements of the chain start, next(start), ... up to its end (0) or
// up to the first element seen before (Brent's cycle search: constant space, nothing written
// into the heap). *cyclic tells which.
static UWord chainLength(UWord start, UWord (*next)(UWord), bool *cyclic) {
    *cyclic = false;
    // next must give the same answer each time for the same element, since the chain is walked
    // more than once, and must return 0 at its end.
    if (start == 0) return 0;
    // Find the cycle length lambda, if any.
    UWord power = 1, lambda = 1, tortoise = start, hare = next(start);
    UWord steps = 1;
    while (hare != 0 && tortoise != hare) {
        // The tortoise jumps to the hare after 1, 2, 4 and more steps, and lambda counts the steps
        // since the last jump. Once the tortoise stands inside the cycle and the gap allowed is
        // long enough, the hare comes round to it and lambda is the cycle's length.
        if (power == lambda) {
            tortoise = hare;
            power <<= 1;
            lambda = 0;
        }
        hare = next(hare);
        lambda++;
        steps++;
    }
    if (hare == 0) return steps;
    *cyclic = true;
    // The first repeated element lies mu steps from the start.
    tortoise = hare = start;
    // With the hare one cycle length ahead, both meet at the cycle's first element. For A, B, C
    // and back to B, lambda is 2 and mu is 1, so the result is 3, each element counted once.
    for (UWord i = 0; i < lambda; i++) hare = next(hare);
    UWord mu = 0;
    while (tortoise != hare) {
        tortoise = next(tortoise);
        hare = next(hare);
        mu++;
    }
    return mu + lambda;
}

// The base context of the page that holds a married context's frame.
static UWord baseContextOfFrame(UWord fp) {
    StackPage *page = stackPageFor(fp);
    // Reached only with a frame pointer already checked, as the page is found from the address
    // alone.
    return stackWord(page->baseAddress);
}

// The context a call-stack walk goes to after this one: a single context's sender, or the
// base context of the page of a live married context's frame; 0 ends the walk.
static UWord nextContextOfWalk(UWord context) {
    // Something that is no context ends the walk but is still counted by chainLength, so the
    // printers reach it and can report it.
    if (!isContext(context)) return 0;
    UWord sender = fetchPointerofObject(SenderIndex, context);
    if (!isIntegerObject(sender)) return sender == nilObj ? 0 : sender;
    if (!contextIsMarriedToLiveFrame(context)) return 0;
    // The frames up to the page's base are printed as frames, so the walk goes on with the context
    // stored at the base of the page, not with the sender of this one.
    UWord next = baseContextOfFrame(sender - 1);
    return next == nilObj ? 0 : next;
}

// Walks contexts from context: single ones print with shortPrintContext; at a context married
// to a live frame, that frame and its callers; a widowed one prints once and ends the walk.
static void printContextChain(UWord context) {
    if (context == 0 || context == nilObj) return;
    bool cyclic;
    UWord count = chainLength(context, nextContextOfWalk, &cyclic);
    // count holds the distinct contexts only, so a cyclic sender chain is printed once round and
    // then stops.
    for (UWord i = 0; i < count && context != 0; i++) {
        if (!isContext(context)) {
            shortPrintContext(context);
            return;
        }
        UWord sender = fetchPointerofObject(SenderIndex, context);
        if (isIntegerObject(sender) && contextIsMarriedToLiveFrame(context)) shortPrintFrameAndCallers(sender - 1);
        else shortPrintContext(context);
        context = nextContextOfWalk(context);
    }
}

void printCallStackFP(UWord fp) {
    if (fp == 0) return;
    if (!isValidFramePointer(fp)) {
        shortPrintFrame(fp);
        return;
    }
    shortPrintFrameAndCallers(fp);
    UWord base = fp;
    // Climbs to the oldest frame of the page, since the context that continues the stack is found
    // from there.
    for (UWord caller = callerFrameOf(base); caller != 0; caller = callerFrameOf(base)) base = caller;
    // Only a page's base frame has 0 as its caller; anything else is a broken link.
    if (stackWord(base + FoxSavedFP) != 0) return;
    printContextChain(baseContextOfFrame(base));
}

void printCallStack() { printCallStackFP(framePointer); }

void printCallStackOf(UWord object) {
    // An object that is not a context is replaced by its slot 1 until a context turns up; the
    // limit of 100 ends the search when such objects refer to each other in a circle.
    for (int i = 0; i < 100 && isReadableObject(object) && !isMethodContext(object) && isPointersNonImm(object)
                    && numSlotsOf(object) >= 4;
         i++)
        object = fetchPointerofObject(1, object);
    printContextChain(object);
}

// ---- Processes ---------------------------------------------------------------------------------

static void printProcessHeader(UWord process) {
    print("\n");
    printNameOfClasscount(safeClassOf(process), 5);
    print(" ");
    printHex(process);
    print(" priority ");
    UWord priority = isReadableObject(process) && numSlotsOf(process) > PriorityIndex
                         ? fetchPointerofObject(PriorityIndex, process)
                         : 0;
    printNum(isIntegerObject(priority) ? integerValueOf(priority) : 0);
    print("\n");
}

// Follows the same chain as printContextChain, but tells apart the ways in which a frame can be
// missing: on a page that has been freed, or widowed. Both end the output, because the frame
// pointer leads no further.
void printProcessStack(UWord process) {
    printProcessHeader(process);
    if (!isReadableObject(process) || !isPointersNonImm(process) || numSlotsOf(process) <= SuspendedContextIndex) return;
    UWord context = fetchPointerofObject(SuspendedContextIndex, process);
    // A process without a suspended context gets its header only.
    if (context == nilObj) return;
    bool cyclic;
    UWord count = chainLength(context, nextContextOfWalk, &cyclic);
    for (UWord i = 0; i < count && context != 0; i++) {
        if (!isContext(context)) {
            shortPrintContext(context);
            return;
        }
        UWord sender = fetchPointerofObject(SenderIndex, context);
        if (isIntegerObject(sender)) {
            UWord fp = sender - 1;
            if (contextIsMarriedToLiveFrame(context)) {
                shortPrintFrameAndCallers(fp);
            } else if (isValidFramePointer(fp) && isFree(stackPageFor(fp))) {
                printHex(fp);
                print(" is on a free page?!\n");
                return;
            } else {
                print("widowed caller frame ");
                printHex(fp);
                print("\n");
                return;
            }
        } else {
            shortPrintContext(context);
        }
        context = nextContextOfWalk(context);
    }
}

// Maps nil and unreadable links to 0, the end mark that chainLength expects.
static UWord nextLinkOf(UWord link) {
    if (!isReadableObject(link) || !isPointersNonImm(link) || numSlotsOf(link) < 1) return 0;
    UWord next = fetchPointerofObject(NextLinkIndex, link);
    return next == nilObj ? 0 : next;
}

// Every process of the list once, however its links loop: a list that comes back to any
// process it has passed (not only to its first) is reported as circular.
void printProcsOnList(UWord list) {
    if (!isReadableObject(list) || !isPointersNonImm(list) || numSlotsOf(list) < 1) return;
    UWord first = fetchPointerofObject(FirstLinkIndex, list);
    if (first == nilObj) return;
    bool cyclic;
    UWord count = chainLength(first, nextLinkOf, &cyclic);
    UWord process = first;
    for (UWord i = 0; i < count && process != 0; i++) {
        printProcessStack(process);
        process = nextLinkOf(process);
    }
    if (cyclic) std::printf("\n%s\n", "circular process list!!");
}

// Prints the running process from the registers, then the processes waiting on semaphores and
// mutexes found by walking the whole heap, then the runnable ones by priority. Each part is
// skipped or left empty when the objects it needs cannot be read.
void printAllStacks() {
    UWord scheduler = slotOf(maybeSplObj(SchedulerAssociation), 1);
    UWord active = scheduler ? slotOf(scheduler, ActiveProcessIndex) : 0;
    printProcessHeader(active);
    printCallStackFP(framePointer);
    UWord semaphore = maybeSplObj(ClassSemaphore), mutex = maybeSplObj(ClassMutex);
    for (UWord oop = safeFirstObject(); oop < freeStart; oop = safeObjectAfter(oop)) {
        if (isFreeObject(oop) || !isReadableObject(oop)) continue;
        UWord cls = safeClassOf(oop);
        // An object whose class cannot be found gives 0, which must not match a special object
        // that is absent as well. The comparison is exact, so instances of subclasses are not
        // listed.
        if (cls != 0 && (cls == semaphore || cls == mutex)) printProcsOnList(oop);
    }
    UWord lists = scheduler ? slotOf(scheduler, ProcessListsIndex) : 0;
    if (!isReadableObject(lists) || !isPointersNonImm(lists)) return;
    // Highest priority first; the list of priority p is in slot p - 1, so with 80 lists the first
    // one read is slot 79.
    for (Word priority = static_cast<Word>(numSlotsOf(lists)); priority >= 1; priority--) {
        UWord list = fetchPointerofObject(priority - 1, lists);
        if (!isReadableObject(list) || numSlotsOf(list) < 1 || fetchPointerofObject(FirstLinkIndex, list) == nilObj) continue;
        print("\nprocesses at priority ");
        printNum(priority);
        printProcsOnList(list);
    }
}

// ---- Stack pages --------------------------------------------------------------------------------

static Word pageIndexOf(StackPage *page) {
    if (!isPageRecord(page) || bytesPerPage == 0) return -1;
    // Each page's limit lies inside that page, so the division drops the remainder and leaves the
    // index: with pages of 4096 bytes, a limit 200 bytes into page 3 gives (12288 + 199) / 4096 =
    // 3.
    return static_cast<Word>((page->realStackLimit - stackBasePlus1) / bytesPerPage);
}

void printStackPage(StackPage *page) {
    if (!isPageRecord(page)) {
        printHex(addressOf(page));
        print(" is not a stack page\n");
        return;
    }
    print("page ");
    printHex(addressOf(page));
    print(" (");
    printNum(pageIndexOf(page));
    print(")  (trace: ");
    printNum(static_cast<Word>(page->trace));
    print(")");
    if (isFree(page)) print(" (free)");
    if (page == mostRecentlyUsedPage) print(" (MRU)");
    print("\n\t");
    printHex(page->baseAddress);
    print(" - ");
    printHex(page->realStackLimit);
    print(" - ");
    printHex(page->lastAddress);
    if (!isFree(page)) {
        print("\n\tbaseFP ");
        printHex(page->baseFP);
        print("\theadFP ");
        // These are the stored fields, not pageHeadFP and pageHeadSP, so for the running page they
        // can differ from the registers.
        printHex(page->headFP);
        print("\theadSP ");
        printHex(page->headSP);
    }
    print("\n\tprev ");
    printHex(addressOf(page->prevPage));
    print(" (");
    // A broken link prints as index -1 instead of being followed.
    printNum(pageIndexOf(page->prevPage));
    print(")\tnext ");
    printHex(addressOf(page->nextPage));
    print(" (");
    printNum(pageIndexOf(page->nextPage));
    print(")\n");
}

static void printPagesInIndexOrder(bool inUseOnly) {
    if (pages == nullptr) return;
    for (Word i = 0; i < numStackPages; i++) {
        if (inUseOnly && isFree(&pages[i])) continue;
        printStackPage(&pages[i]);
        print("\n");
    }
}
void printStackPages() { printPagesInIndexOrder(false); }
void printStackPagesInUse() { printPagesInIndexOrder(true); }

static void printPagesFromMostRecentlyUsed(bool inUseOnly) {
    if (!isPageRecord(mostRecentlyUsedPage)) return;
    StackPage *page = mostRecentlyUsedPage;
    // At most one step per page, so a list that loops without coming back to its start still ends.
    for (Word i = 0; i < numStackPages; i++) {
        if (!inUseOnly || !isFree(page)) {
            printStackPage(page);
            print("\n");
        }
        page = page->prevPage;
        // The neighbour is checked here because the next round reads its record.
        if (page == mostRecentlyUsedPage || !isPageRecord(page)) break;
    }
}
void printStackPageList() { printPagesFromMostRecentlyUsed(false); }
void printStackPageListInUse() { printPagesFromMostRecentlyUsed(true); }
