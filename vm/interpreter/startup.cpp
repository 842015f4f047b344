// Start-up and re-entry of the interpreter: the stack zone is built, the
// active process's suspended context is loaded into a base frame, and the
// interpreter loop is entered through a jump buffer that later re-entries
// land in. Also the reset of interpreter state after an image is read.
#include <csetjmp>
#include <cstdio>
#include "registers.h"
#include "methodcache.h"
#include "callbacks.h"
#include "indexedaccess.h"
#include "stackpages.h"
#include "returns.h"
#include "hostservices.h"
#include "scheduler.h"
#include "interrupts.h"
#include "memory/specialclasses.h"
#include "diag/validity.h"
#include "machinecode.h"
#include "diag/tracelogs.h"

Word traceLinkedSends = 8;
UWord primTraceLog[256];
uint8_t primTraceLogIndex = 0;
UWord lastBackwardJumpMethod = 0;
Word backwardJumpCount = 0;
Long nextProfileTick = 0;
UWord profileProcess = 0, profileMethod = 0;

jmp_buf reenterInterpreter;  // declared in machinecode.h

// Records the native stack that machine-code trampolines switch back to (the JIT's routine).
extern void (*ceCaptureCStackPointers)();

UWord activeProcess() {
    UWord scheduler = fetchPointerofObject(1, splObj(SchedulerAssociation));
    return fetchPointerofObject(ActiveProcessIndex, scheduler);
}

void resetInterpreterStateForNewImage() {
    primFailCode = 0;
    stackLimit = 0;
    overflowedPage = nullptr;
    stackPage = nullptr;
    extraFramesToMoveOnOverflow = 0;
    method = messageSelector = newMethod = lkupClass = nilObj;
    flushMethodCache();
    flushAtCache();
    primTraceLogIndex = 0;
    for (UWord &entry : primTraceLog) entry = 0;
    lastBackwardJumpMethod = 0;
    backwardJumpCount = 0;
    nextProfileTick = 0;
    profileProcess = profileMethod = nilObj;
    tempOop = nilObj;
    statForceInterruptCheck = statCheckForEvents = statIOProcessEvents = 0;
    statProcessSwitch = statStackOverflow = statStackPageDivorce = 0;
    resetCallbacksForNewImage();
    resetSchedulerStateForNewImage();
    resetEventCheckStateForNewImage();
}

void loadInitialContext() {
    UWord process = activeProcess();
    UWord context = fetchPointerofObject(SuspendedContextIndex, process);
    if (!isMethodContext(context)) error("the active process has no suspended context");
    resumeHeadFrameOfPage(makeBaseFrameFor(context));
}

void initStackPagesAndInterpret() {
    // The heap map of the image as loaded, for a developer hunting leaks from the start.
    if (leakCheckFullGC()) runLeakCheckerForFullGC(1);
    // An image whose special objects the interpreter cannot work with is refused before it runs.
    if (const char *problem = checkSpecialObjectsForInterpreter()) {
        std::fprintf(stderr, "%s\n", problem);
        std::fflush(stderr);
        ioExitWithErrorCode(1);
    }
    initStackPages();
    stackLimit = 0;
    loadInitialContext();
    stackLimit = stackPage->stackLimit;
    ioInitHeartbeat();
    enterSmalltalkExecutiveImplementation();
}

// Every jump to reenterInterpreter lands here and resumes the current frame
// afresh, in machine code or in the interpreter.
void enterSmalltalkExecutiveImplementation() {
    if (ceCaptureCStackPointers) ceCaptureCStackPointers();
    setjmp(reenterInterpreter);
    if (frameIsMachineCode(framePointer)) returnToExecutivepostContextSwitch(false, true);
    method = frameMethod(framePointer);
    instructionPointer = resumptionInstructionPointer(instructionPointer, framePointer);
    assertValidExecutionPointers();
    interpret();
}
