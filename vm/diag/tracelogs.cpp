// The send and event log, the primitive log and their dumps, the entries machine code calls
// to feed them, the compiler's selector breakpoint, and the developer's lookups around the
// interpreter's state (current bytecode, valid saved pcs, a raw memory dump).
#include "tracelogs.h"

#include <cstdio>
#include <cstring>
#include "interpreter/interpreter.h"
#include "interpreter/registers.h"
#include "printers.h"
#include "interpreter/stackpages.h"
#include "validity.h"
#include "interpreter/interrupts.h"
#include "jit/jitruntime.h"  // jmNoCheckEntryOffset, the unchecked entry of a compiled method
#include "jit/jitcodezone.h"

// Records sends and interpreter events in a ring of three-word entries and prints them back oldest
// first. Bits of traceLinkedSends choose what is traced: 1 prints a line at once, 2 logs
// interpreter sends and closure creations, 4 block activations, 8 primitives, 16 process switches,
// collections and code compactions. Log entries go through addToTraceLog, which advances
// traceLogIndex; the dump uses that index and zero words to find the oldest entry. The remaining
// functions check saved pcs, fetch the current bytecode, write memory to a file and deliver
// deferred interrupt checks.
UWord traceLog[TraceLogWords];
// Where the next entry goes, a multiple of the entry size. Once the ring has wrapped, this is also
// the oldest entry.
Word traceLogIndex = 0;
Word traceStores = 0;
const char *breakSelector = nullptr;
// -1 stands for no breakpoint, which keeps it apart from an empty selector of length 0.
Word breakSelectorLength = -1;

// Indexed by the source code of a log entry, so the order must match the TraceSource constants.
// printLogEntryAt treats the first three differently from the rest.
static const char *const traceSourceNames[] = {
    "?",      "m",       "i",       "callbackEnter", "callbackLeave", "enterCritical", "exitCritical",
    "resume", "signal",  "suspend", "wait",          "yield",         "eventcheck",    "threadsched",
    "ownVM",  "bindToThread", "switchIfNecessary"};
constexpr UWord TraceSourceCount = sizeof traceSourceNames / sizeof traceSourceNames[0];

// Machine-code method header fields, from the method zone's layout.
constexpr UWord JovMethodObjectOffset = offsetof(JovMethod, methodObject);
constexpr UWord JovSelectorOffset = offsetof(JovMethod, selector);

// ---- Writers --------------------------------------------------------------------------------

void addToTraceLog(UWord what, UWord which, UWord source) {
    traceLog[traceLogIndex] = what;
    traceLog[traceLogIndex + 1] = which;
    traceLog[traceLogIndex + 2] = source;
    // The wrap works only while TraceLogWords is a multiple of the entry size; otherwise an entry
    // could run past the end of the array.
    traceLogIndex = (traceLogIndex + TraceLogEntryWords) % TraceLogWords;
}

void traceSendOfSelectorlookupClass(UWord selector, UWord lookupClass) {
    if (traceLinkedSends & 2) addToTraceLog(lookupClass, selector, TraceSourceInterpreter);
    if (traceLinkedSends & 1) {
        printActivationNameForSelectorstartClass(selector, lookupClass);
        print("\n");
    }
}

// Performs are printed but not added to the log, whatever the other bits say.
void tracePerformOfSelectorlookupClass(UWord selector, UWord lookupClass) {
    if (traceLinkedSends & 1) {
        printActivationNameForSelectorstartClass(selector, lookupClass);
        print("\n");
    }
}

void traceClosureCreation(UWord closure) {
    // An integer in the first word marks an event and a class marks a send; printLogEntryAt tells
    // the two apart by that.
    if (traceLinkedSends & 2) addToTraceLog(integerObjectOf(TraceBlockCreation), closure, TraceSourceInterpreter);
}

void traceProcessSwitchFrom(Word source) {
    if (traceLinkedSends & 16)
        addToTraceLog(integerObjectOf(TraceContextSwitch), integerObjectOf(TraceContextSwitch), static_cast<UWord>(source));
}

void traceCollection(Word full) {
    if (traceLinkedSends & 16) {
        // The code fills both words because there is no object to record; the dump reads only the
        // first for these events.
        Word code = full ? TraceFullGC : TraceIncrementalGC;
        addToTraceLog(integerObjectOf(code), integerObjectOf(code), TraceSourceUnknown);
    }
}

void traceCodeCompaction() {
    if (traceLinkedSends & 16)
        addToTraceLog(integerObjectOf(TraceCodeCompaction), integerObjectOf(TraceCodeCompaction), TraceSourceUnknown);
}

// ---- Machine-code entries ------------------------------------------------------------------

// The trace call is the first instruction at the method's unchecked entry: its return
// address, on top of the Smalltalk stack, lies 5 bytes (the call) past that entry.
void ceTraceLinkedSend(UWord receiver) {
    UWord jovMethod = longAt(stackPointer) - (jmNoCheckEntryOffset + 5);
    // An address outside the method zone means the return address did not come from a compiled
    // method's entry, so its fields must not be read.
    if (!isInMethodZone(jovMethod)) return;
    UWord cls = isIntegerObject(receiver) ? splObj(ClassSmallInteger) : fetchClassOfNonImm(receiver);
    // Class first and selector second, as for interpreter sends, so the dump prints both kinds the
    // same way.
    addToTraceLog(cls, longAt(jovMethod + JovSelectorOffset), TraceSourceMachineCode);
    if (traceLinkedSends & 1) {
        printActivationNameForreceiverisBlockfirstTemporary(longAt(jovMethod + JovMethodObjectOffset), receiver, 0, 0);
        print("\n");
    }
}

void ceTraceBlockActivation() {
    if (!(traceLinkedSends & 4) || !isValidFramePointer(framePointer)) return;
    // A block's frame does not hold the home method directly, so the frame word is mapped to it
    // before the method object is read.
    UWord home = safeHomeMethodOfFrameWord(frameMethod(framePointer));
    if (!isInMethodZone(home)) return;
    UWord methodOop = longAt(home + JovMethodObjectOffset);
    addToTraceLog(integerObjectOf(TraceBlockActivation), methodOop, TraceSourceMachineCode);
    if (traceLinkedSends & 1) {
        // The word 12 bytes below the frame pointer is passed as the receiver, and the 1 adds the
        // "[] in " prefix.
        printActivationNameForreceiverisBlockfirstTemporary(methodOop, longAt(framePointer - 12), 1, 0);
        print("\n");
    }
}

void ceTraceStoreOfinto(UWord, UWord) {}

// ---- Dumps ------------------------------------------------------------------------------------

void clearTraceLog() {
    traceLogIndex = 0;
    // Resetting the index is not enough: the dump takes any entry with a nonzero first word as
    // written, so old entries would show up again.
    std::memset(traceLog, 0, sizeof traceLog);
}

static void printSourceName(UWord source) { print(source < TraceSourceCount ? traceSourceNames[source] : "?"); }

void printLogEntryAt(Word index) {
    if (index < 0 || index + TraceLogEntryWords > TraceLogWords) return;
    UWord what = traceLog[index], which = traceLog[index + 1], source = traceLog[index + 2];
    // Sources 0 to 2 are printed before the entry and the others after it: a send from machine
    // code starts with "m", while a switch with source 10 reads "context switch wait".
    if (source < 3) {
        printSourceName(source);
        print(" ");
    }
    if (isIntegerObject(what)) {
        switch (integerValueOf(what)) {
        case TraceContextSwitch: print("context switch"); break;
        case TraceBlockActivation:
            print(" [] in ");
            printHex(which);
            break;
        case TraceBlockCreation:
            print("create [] ");
            printHex(which);
            break;
        case TraceIncrementalGC: print("incrementalGC"); break;
        case TraceFullGC: print("fullGC"); break;
        case TraceCodeCompaction: print("compactCode"); break;
        case TraceCallback: print("callback"); break;
        case TraceReturnFromCallback: print("return from callback"); break;
        default:
            print("?");
            printNum(integerValueOf(what));
            break;
        }
    } else {
        print(" ");
        printNameOfClasscount(what, 5);
        print(">>");
        printStringOf(which);
    }
    if (source > 2) {
        print(" ");
        printSourceName(source);
    }
    print("\n");
}

void dumpTraceLog() {
    Word last = (traceLogIndex + TraceLogWords - TraceLogEntryWords) % TraceLogWords;
    // The slot just before the index holds the newest entry, so a zero there means nothing has
    // been logged.
    if (traceLog[last] == 0) return;
    // A nonzero word at the index shows that the ring has wrapped. The part from the index to the
    // end is older and must be printed before the part from 0 up to the index.
    if (traceLog[traceLogIndex] != 0)
        for (Word i = traceLogIndex; i < TraceLogWords; i += TraceLogEntryWords) printLogEntryAt(i);
    for (Word i = 0; i < traceLogIndex; i += TraceLogEntryWords) printLogEntryAt(i);
}

void dumpPrimTraceLog() {
    // The byte cast turns index 0 into 255, the last slot of a ring of 256 entries.
    uint8_t last = static_cast<uint8_t>(primTraceLogIndex - 1);
    if (primTraceLog[last] == 0) return;
    if (primTraceLog[primTraceLogIndex] != 0)
        for (int i = primTraceLogIndex; i < PrimTraceLogEntries; i++) {
            // The log may be dumped while a compaction is moving objects, so the strings are read
            // through the printer that follows forwarded headers.
            safePrintStringOf(primTraceLog[i]);
            print("\n");
        }
    for (int i = 0; i < primTraceLogIndex; i++) {
        safePrintStringOf(primTraceLog[i]);
        print("\n");
    }
    std::fflush(stdout);
}

Word recordPrimTraceFunc() { return (traceLinkedSends & 8) != 0 ? 1 : 0; }

void setBreakSelector(const char *selector) {
    // Only the pointer is kept, so the text must stay in place and unchanged for as long as the
    // breakpoint is set. Passing null clears it.
    breakSelector = selector;
    breakSelectorLength = selector == nullptr ? -1 : static_cast<Word>(std::strlen(selector));
}

// ---- Lookups of the interpreter's state --------------------------------------------------

static Word validBytecodePC(UWord ip, UWord methodOop) {
    if (!isReadableObject(methodOop) || !isCompiledMethod(methodOop)) return 0;
    UWord header = safeMethodHeaderOf(methodOop);
    if (header == 0) return 0;
    // An oop points at the header word, so the body starts 4 bytes on: with 2 literals the
    // bytecodes begin at methodOop + 4 + 12.
    UWord firstBytecode = methodOop + BytesPerWord + (literalCountOfHeader(header) + 1) * BytesPerWord;
    UWord end = methodOop + BytesPerWord + byteSizeOf(methodOop);
    // One byte before the first bytecode also counts as valid, so with 2 literals the range starts
    // at methodOop + 15.
    return ip >= firstBytecode - 1 && ip < end ? 1 : 0;
}

Word validInstructionPointerinMethodframePointer(UWord ip, UWord methodOop, UWord fp) {
    if (!isValidFramePointer(fp)) return 0;
    bool machineCode = isMachineCodeFrame(fp);
    if (ip == ceCannotResumeTrampoline) return machineCode ? 1 : 0;
    // This address stands in for the real pc of an interpreted frame, which is kept in the frame's
    // saved ip. It is fetched here and then checked like any other pc.
    if (ip == ceReturnToInterpreterTrampoline) {
        if (machineCode) return 0;
        ip = frameSavedIP(fp);
    }
    if (isReadableObject(methodOop) && isCompiledMethod(methodOop)) {
        UWord slot0 = fetchPointerofObject(0, methodOop);
        // A method with machine code has its JovMethod's address in slot 0 instead of an integer
        // header. A pc below heapBase must then lie between the end of that JovMethod's header and
        // the length stored at offset 8. A higher pc is checked as a bytecode address.
        if (!isIntegerObject(slot0) && ip < heapBase) {
            if (!isInMethodZone(slot0)) return 0;
            return ip >= slot0 + sizeof(JovMethod) && ip < slot0 + shortAt(slot0 + 8) ? 1 : 0;
        }
    }
    return validBytecodePC(ip, methodOop);
}

Word getCurrentBytecode() {
    // In a machine-code frame the instruction pointer does not address a bytecode, so the answer
    // is -1.
    if (!isValidFramePointer(framePointer) || isMachineCodeFrame(framePointer)) return -1;
    UWord methodOop = frameMethod(framePointer);
    if (!isReadableObject(methodOop) || instructionPointer < methodOop
        || instructionPointer >= methodOop + sizeBitsOf(methodOop))
        return -1;
    return byteAt(instructionPointer);
}

// The whole reservation in use: the method zone from memory, then the heap up to endOfMemory.
// The file's offset of every byte is its address less memory.
Word dumpImage(const char *fileName) {
    if (fileName == nullptr || memory == 0 || endOfMemory < memory) return -1;
    FILE *f = std::fopen(fileName, "wb");
    if (f == nullptr) return -1;
    UWord bytes = endOfMemory - memory;
    size_t written = std::fwrite(pointerTo<void>(memory), 1, bytes, f);
    // fclose is part of the check because buffered bytes may fail to be written only then. After a
    // failure the incomplete file stays on disk.
    if (std::fclose(f) != 0 || written != bytes) return -1;
    return static_cast<Word>(written);
}

// An interrupt check that was asked for while requests were deferred is delivered at
// the next crossing into the interpreter's loop or into machine code, where the
// registers are consistent. The consistency assertions themselves are not built in.
Word deferSmash = 0;
// Nonzero while a request is waiting; it is cleared just before forceInterruptCheck, so each
// request is delivered once.
Word deferredSmash = 0;

void assertValidExecutionPointersimbar(UWord, UWord, bool) {
    deferSmash = 0;
    if (deferredSmash) {
        deferredSmash = 0;
        forceInterruptCheck();
    }
}

void assertValidExecutionPointers() {
    // A frame method at or above heapBase is a heap object, which means an interpreted frame. The
    // frame word is read without a check, so framePointer must be valid here.
    assertValidExecutionPointersimbar(instructionPointer, framePointer, frameMethod(framePointer) >= heapBase);
}

void assertValidStackLimits() {}
void assertValidMachineCodeFrame() {}
void checkAssertsEnabledInJovInterpreter() {}
