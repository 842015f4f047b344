// The snapshot: every frame becomes a context, machine code is dropped, the heap is
// collected twice and cleaned of what must not survive a restart, and the header and the
// heap are written to the image file. Also the snapshot primitives themselves.
//
// A snapshot never destroys the old image: the new one is written to a temporary file
// in the same folder, every write and the close are checked, and only then is it renamed
// over the old name (a rename within one file system replaces the name atomically).
#define _FILE_OFFSET_BITS 64
#include "snapshot.h"
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include "hostservices.h"
#include "imagefile.h"
#include "interpreter/interpreter.h"
#include "interpreter/registers.h"
#include "interpreter/contexts.h"
#include "interpreter/scheduler.h"
#include "objectmemory.h"
#include "rememberedset.h"
#include "collector.h"
#include "primitives.h"
#include "interpreter/stackpages.h"
#include "plugininterface/namedprimitives.h"

void snapshotCleanUpContexts() {
    for (UWord oop = firstObject(); oop < freeStart; oop = objectAfter(oop)) {
        if (isFreeObject(oop) || compactClassIndexOf(oop) != ClassMethodContextCompactIndex) continue;
        UWord pc = fetchPointerofObject(InstructionPointerIndex, oop);
        if (isIntegerObject(fetchPointerofObject(SenderIndex, oop))) {
            storePointerUncheckedofObjectwithValue(SenderIndex, oop, nilObj);
            storePointerUncheckedofObjectwithValue(InstructionPointerIndex, oop, nilObj);
        } else if (isIntegerObject(pc) && integerValueOf(pc) < 0) {
            storePointerUncheckedofObjectwithValue(InstructionPointerIndex, oop, mustMapMachineCodePCcontext(pc, oop));
        }
    }
}

void snapshotCleanUpHeap() {
    for (UWord oop = firstObject(); oop < freeStart; oop = objectAfter(oop)) {
        if (isFreeObject(oop)) continue;
        UWord fmt = formatOf(oop);
        if (fmt >= 12) {
            // Machine code is gone by now, so no method needs its primitive call rebound.
            if (primitiveIndexOf(oop) == NamedPrimitiveCallIndex && literalCountOf(oop) > 0) {
                UWord literal = literalofMethod(0, oop);
                if (isArray(literal) && numSlotsOf(literal) == 4) {
                    storePointerUncheckedofObjectwithValue(2, literal, integerObjectOf(0));
                    storePointerUncheckedofObjectwithValue(3, literal, integerObjectOf(0));
                }
            }
        } else if (fmt == 3 && compactClassIndexOf(oop) == ClassMethodContextCompactIndex) {
            if (isIntegerObject(fetchPointerofObject(SenderIndex, oop))) {
                storePointerUncheckedofObjectwithValue(SenderIndex, oop, nilObj);
                storePointerUncheckedofObjectwithValue(InstructionPointerIndex, oop, nilObj);
            }
            UWord sp = fetchPointerofObject(StackPointerIndex, oop);
            UWord from = CtxtTempFrameStart + (isIntegerObject(sp) && integerValueOf(sp) > 0 ? integerValueOf(sp) : 0);
            for (UWord i = from; i < numSlotsOf(oop); i++) storePointerUncheckedofObjectwithValue(i, oop, nilObj);
        }
    }
}

// ---- The file ------------------------------------------------------------------------------

static void putWord(uint8_t *header, int at, UWord value) { std::memcpy(header + at, &value, 4); }
static void putShort(uint8_t *header, int at, UWord value) {
    uint16_t s = uint16_t(value);
    std::memcpy(header + at, &s, 2);
}

static UWord headerFlagsToWrite() {
    return (imageHeaderFlags & ~UWord(0x3F)) | (fullScreenFlag ? 1 : 0) | 2 | (processHasThreadId ? 4 : 0) |
           (flagInterpretedMethods ? 8 : 0) | (preemptionYields ? 0 : 16) | (noThreadingOfGUIThread ? 32 : 0);
}

static void buildHeader(uint8_t *header, UWord dataSize) {
    std::memset(header, 0, ImageHeaderSize);
    putWord(header, 0, ImageFormatVersion);
    putWord(header, 4, ImageHeaderSize);
    putWord(header, 8, dataSize);
    putWord(header, 12, heapBase);
    putWord(header, 16, specialObjectsOop);
    putWord(header, 20, freeStart >> 2);
    putWord(header, 24, UWord(ioScreenSize()));
    putWord(header, 28, headerFlagsToWrite());
    putWord(header, 32, UWord(extraVMMemory));
    putShort(header, 36, UWord(desiredNumStackPages));
    putShort(header, 38, (UWord(desiredJovCodeSize) + 1023) >> 10);
    putWord(header, 40, UWord(desiredEdenBytes));
    putShort(header, 44, maxExtSemTabSizeSet ? UWord(ioGetMaxExtSemTableSize()) & 0xFFFF : 0);
}

// The file that the name finally denotes: a snapshot through a symbolic link replaces
// the file it points at, not the link.
static std::string targetOf(const char *path) {
    struct stat st;
    if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
        char resolved[PATH_MAX];
        if (realpath(path, resolved)) return resolved;
    }
    return path;
}

bool writeImageFileNamed(const char *path, UWord dataSize) {
    std::string target = targetOf(path);
    std::string temporary = target + ".XXXXXX";
    int fd = mkstemp(temporary.data());
    if (fd < 0) return false;
    // The new file gets the old one's permissions, or the usual ones for a new file.
    struct stat st;
    mode_t mode;
    if (stat(target.c_str(), &st) == 0) {
        mode = st.st_mode & 07777;
    } else {
        mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    fchmod(fd, mode);
    FILE *f = fdopen(fd, "wb");
    if (f == nullptr) {
        close(fd);
        unlink(temporary.c_str());
        return false;
    }
    uint8_t header[ImageHeaderSize];
    buildHeader(header, dataSize);
    bool ok = std::fwrite(header, 1, ImageHeaderSize, f) == ImageHeaderSize;
    ok = ok && std::fwrite(pointerTo<void>(heapBase), 1, dataSize, f) == dataSize;
    ok = ok && std::fflush(f) == 0 && fsync(fileno(f)) == 0;
    ok = (std::fclose(f) == 0) && ok;
    ok = ok && std::rename(temporary.c_str(), target.c_str()) == 0;
    if (!ok) unlink(temporary.c_str());
    return ok;
}

typedef Word (*SecurityCheck)();
typedef Word (*FileTyper)(char *name, char *type, char *creator);

// Gives the image file its type and creator codes when the file plugin offers the call.
static void setImageFileTypeAndCreator() {
    if (auto typer = reinterpret_cast<FileTyper>(ioLoadFunctionFrom("setMacFileTypeAndCreator", "FilePlugin"))) {
        char type[] = "STim", creator[] = "FAST";
        typer(imageName, type, creator);
    }
}

Word writeImageFile(UWord dataSize) {
    if (auto canWrite = reinterpret_cast<SecurityCheck>(ioLoadFunctionFrom("secCanWriteImage", "SecurityPlugin"))) {
        if (canWrite() == 0) {
            primitiveFail();
            return 0;
        }
    }
    bool ok = writeImageFileNamed(imageName, dataSize);
    setImageFileTypeAndCreator();
    if (!ok) primitiveFail();
    return ok ? 1 : 0;
}

// ---- The snapshot ------------------------------------------------------------------------

// Every frame of every page in use becomes a context; afterwards no page is current.
static void divorceAllFrames() {
    stackPage = nullptr;
    for (Word i = 0; i < numStackPages; i++)
        if (!isFree(&pages[i])) divorceFramesIn(&pages[i]);
}

// The file keeps no root bits. Normally the full collection has made every object old and
// the table is empty already; when it was refused (fullGCLock), young survivors remain, and
// an empty table is only sound once they are old too: they are tenured, as the loaded image
// will hold them anyway.
static void emptyRootTable() {
    for (Word i = 1; i <= rootTableCount; i++) longAtput(rootTable[i], longAt(rootTable[i]) & AllButRootBit);
    rootTableCount = 0;
    youngStart = freeStart;
}

// The receiver is the only item on the stack. On return the registers hold a fresh frame
// for the same activation with the answer (false; the saved image resumes with true) or,
// after a failure, the receiver again on top and primFailCode set, so that the loop runs the
// method's fallback code. Without machine code the loop reloads its registers after every
// primitive, which is all that the interpreter's re-entry would do here.
void snapshot(Word embedded) {
    // A method of another arity would have its argument taken for the receiver and leave
    // one word too many on the rebuilt stack: it fails before anything is touched.
    if (argumentCount != 0) {
        primitiveFailFor(PrimErrBadNumArgs);
        return;
    }
    // 1. The current frame's context, with the instruction pointer on the stack so that
    //    the divorce records it as the context's pc.
    UWord activeContext = ensureFrameIsMarried(framePointer, stackPointer);
    push(instructionPointer);
    instructionPointer = 0;
    writeBackHeadFramePointers();
    // 2. Every frame into a context.
    divorceAllFrames();
    // 3, 4. No context keeps a frame pointer or a machine-code pc; no machine code is left.
    snapshotCleanUpContexts();
    voidJovCompiledCode();
    // 5, 6. The active context is what the saved image resumes: the suspended context of
    //    the active process, kept across the collections by the remap buffer.
    pushRemappableOop(activeContext);
    storePointerofObjectwithValue(SuspendedContextIndex, activeProcess(), activeContext);
    incrementalGC();
    fullGC();
    // 7, 8. Nothing stale in the file: no bound named primitives, no slot above a context's
    //    stack pointer, no root bits.
    snapshotCleanUpHeap();
    emptyRootTable();
    // 9.
    activeContext = popRemappableOop();
    UWord dataSize = freeStart - heapBase;
    // 10. The receiver slot holds true in the file: the saved image's answer.
    UWord stackp = fetchPointerofObject(StackPointerIndex, activeContext);
    Word n = integerValueOf(stackp);
    UWord receiverSlot = CtxtTempFrameStart - 1 + n;
    UWord receiver = fetchPointerofObject(receiverSlot, activeContext);
    if (!failed()) {
        storePointerUncheckedofObjectwithValue(receiverSlot, activeContext, trueObj);
        writeImageFile(dataSize);
        // The typing call is made a second time for the plain snapshot.
        if (!embedded) setImageFileTypeAndCreator();
    }
    storePointerUncheckedofObjectwithValue(receiverSlot, activeContext, nilObj);
    storePointerUncheckedofObjectwithValue(StackPointerIndex, activeContext, integerObjectOf(n - 1));
    // 11. A fresh frame for the active context; the answer replaces the receiver.
    resumeHeadFrameOfPage(makeBaseFrameFor(activeContext));
    push(failed() ? receiver : falseObj);
}

void primitiveSnapshot() { snapshot(0); }
void primitiveSnapshotEmbedded() { snapshot(1); }
