// The process scheduler: run queues by priority, the one operation that
// switches process (transferTofrom), semaphores, critical sections and the
// process primitives 85-88, 167 and 185-187. Scheduling is strictly by
// priority; a process made runnable pre-empts the active one only when its
// priority is higher. Switches happen only inside these primitives and the
// event check, at points where the current frame is complete.
#include "scheduler.h"
#include "interpreter.h"
#include "memory/rememberedset.h"
#include "registers.h"
#include "contexts.h"
#include "interrupts.h"
#include "stackpages.h"
#include "hostservices.h"
#include "memory/imagefile.h"
#include "diag/tracelogs.h"
#include "memory/specialclasses.h"

Word highestRunnableProcessPriority = 0;
UWord statProcessSwitch = 0;

Long ioHighResClock();

void resetSchedulerStateForNewImage() { highestRunnableProcessPriority = 0; }

UWord schedulerPointer() { return fetchPointerofObject(1, splObj(SchedulerAssociation)); }

// Class Semaphore replaced by an object that cannot be one would leave every timer and
// external semaphore unsignalled for ever: that stops the VM with a message instead.
bool isSemaphore(UWord oop) {
    if (isIntegerObject(oop)) return false;
    UWord semaphoreClass = splObj(ClassSemaphore);
    if (semaphoreClass != nilObj) semaphoreClass = fitSpecialClassOrError(ClassSemaphore);
    return fetchClassOfNonImm(oop) == semaphoreClass;
}

static bool isEmptyList(UWord list) { return fetchPointerofObject(FirstLinkIndex, list) == nilObj; }

// ---- Shapes ---------------------------------------------------------------------------
// The image may store anything into a list, a process or the scheduler, or send a process
// primitive to any object; every primitive that links or switches processes checks first that
// what it will read and write has the layout it uses, and fails otherwise. The checks look one
// link deep: that is what a primitive reads and writes.

static bool hasListShape(UWord oop, int lastSlot) {
    return isNonIntegerObject(oop) && formatIsPointers(formatOf(oop)) && numSlotsOf(oop) > UWord(lastSlot);
}
static bool isNilOrShaped(UWord oop, int lastSlot) { return oop == nilObj || hasListShape(oop, lastSlot); }

// A process: its next link nil or another link, its suspended context nil or a context, its
// list nil or a list. A class, a method dictionary or a Point is none of these.
static bool hasProcessShape(UWord oop) {
    if (!hasListShape(oop, MyListIndex)) return false;
    UWord context = fetchPointerofObject(SuspendedContextIndex, oop);
    return isNilOrShaped(fetchPointerofObject(NextLinkIndex, oop), MyListIndex)
        && (context == nilObj || isMethodContext(context))
        && isNilOrShaped(fetchPointerofObject(MyListIndex, oop), LastLinkIndex);
}
static bool isNilOrProcess(UWord oop) { return oop == nilObj || hasProcessShape(oop); }

// A list whose first and last links are nil or processes, both nil or neither: what linking
// and unlinking touch.
static bool isSoundList(UWord list, int lastSlot = LastLinkIndex) {
    if (!hasListShape(list, lastSlot)) return false;
    UWord first = fetchPointerofObject(FirstLinkIndex, list);
    UWord last = fetchPointerofObject(LastLinkIndex, list);
    return (first == nilObj) == (last == nilObj) && isNilOrProcess(first) && isNilOrProcess(last);
}

// A critical section: a list of the processes waiting to enter and an owner, nil or a process.
static bool isSoundCriticalSection(UWord section) {
    return isSoundList(section, OwnerIndex) && isNilOrProcess(fetchPointerofObject(OwnerIndex, section));
}

// The scheduler: an Array of at least one run queue and an active process. The run queues
// are checked where they are read (putToSleepyieldingIf, highestPriorityRunnableProcess).
static bool isSoundScheduler() {
    UWord association = splObj(SchedulerAssociation);
    if (!hasListShape(association, 1)) return false;
    UWord scheduler = fetchPointerofObject(1, association);
    if (!hasListShape(scheduler, ActiveProcessIndex)) return false;
    UWord lists = fetchPointerofObject(ProcessListsIndex, scheduler);
    return hasListShape(lists, 0) && hasProcessShape(fetchPointerofObject(ActiveProcessIndex, scheduler));
}

// A run queue the VM must use but that is not a sound list: the image broke the scheduler
// beyond what a primitive can refuse.
static UWord checkedRunQueue(UWord list) {
    if (!isSoundList(list)) error("a run queue of the scheduler is not a list of processes");
    return list;
}

static Word numberOfPriorities() { return Word(numSlotsOf(fetchPointerofObject(ProcessListsIndex, schedulerPointer()))); }

// A priority outside 1..n is the image's fault; it is clamped so that no list
// outside the run-queue Array is ever touched.
static Word priorityOf(UWord process) {
    UWord p = fetchPointerofObject(PriorityIndex, process);
    Word n = numberOfPriorities();
    Word v = isIntegerObject(p) ? integerValueOf(p) : 1;
    return v < 1 ? 1 : v > n ? n : v;
}

static UWord runQueueFor(Word priority) {
    return checkedRunQueue(fetchPointerofObject(priority - 1, fetchPointerofObject(ProcessListsIndex, schedulerPointer())));
}

void addLastLinktoList(UWord process, UWord list) {
    if (isEmptyList(list)) storePointerofObjectwithValue(FirstLinkIndex, list, process);
    else storePointerofObjectwithValue(NextLinkIndex, fetchPointerofObject(LastLinkIndex, list), process);
    storePointerofObjectwithValue(LastLinkIndex, list, process);
    storePointerofObjectwithValue(MyListIndex, process, list);
}

static void addFirstLinktoList(UWord process, UWord list) {
    UWord first = fetchPointerofObject(FirstLinkIndex, list);
    if (first == nilObj) storePointerofObjectwithValue(LastLinkIndex, list, process);
    else storePointerofObjectwithValue(NextLinkIndex, process, first);
    storePointerofObjectwithValue(FirstLinkIndex, list, process);
    storePointerofObjectwithValue(MyListIndex, process, list);
}

UWord removeFirstLinkOfList(UWord list) {
    UWord first = fetchPointerofObject(FirstLinkIndex, list);
    UWord last = fetchPointerofObject(LastLinkIndex, list);
    if (first == last) {
        storePointerUncheckedofObjectwithValue(FirstLinkIndex, list, nilObj);
        storePointerUncheckedofObjectwithValue(LastLinkIndex, list, nilObj);
    } else {
        storePointerofObjectwithValue(FirstLinkIndex, list, fetchPointerofObject(NextLinkIndex, first));
    }
    storePointerUncheckedofObjectwithValue(NextLinkIndex, first, nilObj);
    return first;
}

// Unlinks a process from anywhere in a list; false when it is not there.
static bool removeProcessFromList(UWord process, UWord list) {
    UWord first = fetchPointerofObject(FirstLinkIndex, list);
    if (first == nilObj) return false;
    UWord next = fetchPointerofObject(NextLinkIndex, process);
    if (first == process) {
        storePointerofObjectwithValue(FirstLinkIndex, list, next);
        if (fetchPointerofObject(LastLinkIndex, list) == process) storePointerUncheckedofObjectwithValue(LastLinkIndex, list, nilObj);
    } else {
        UWord prev = first;
        UWord link;
        // The walk is bounded by the heap's object count, so a cyclic list
        // forged by the image cannot hang the VM.
        UWord steps = 0;
        while ((link = fetchPointerofObject(NextLinkIndex, prev)) != process) {
            if (!hasProcessShape(link) || ++steps > totalObjectCount + 1) return false;
            prev = link;
        }
        storePointerofObjectwithValue(NextLinkIndex, prev, next);
        if (fetchPointerofObject(LastLinkIndex, list) == process) storePointerofObjectwithValue(LastLinkIndex, list, prev);
    }
    storePointerUncheckedofObjectwithValue(NextLinkIndex, process, nilObj);
    return true;
}

void putToSleepyieldingIf(UWord process, Word yieldingFlag) {
    Word priority = priorityOf(process);
    if (highestRunnableProcessPriority != 0 && highestRunnableProcessPriority < priority)
        highestRunnableProcessPriority = priority;
    UWord queue = runQueueFor(priority);
    if (yieldingFlag) addLastLinktoList(process, queue);
    else addFirstLinktoList(process, queue);
}

UWord highestPriorityRunnableProcess() {
    UWord lists = fetchPointerofObject(ProcessListsIndex, schedulerPointer());
    Word n = Word(numSlotsOf(lists));
    Word p = highestRunnableProcessPriority;
    if (p <= 0 || p > n) p = n;
    // Empty lists are the common case of the scan; a list is empty exactly
    // when its first link is nil, one load per priority.
    for (; p >= 1; p--) {
        UWord list = fetchPointerofObject(p - 1, lists);
        if (fetchPointerofObject(FirstLinkIndex, list) != nilObj) {
            highestRunnableProcessPriority = p;
            return removeFirstLinkOfList(checkedRunQueue(list));
        }
    }
    error("scheduler could not find a runnable process");
}

void transferTofrom(UWord newProcess, Word source) {
    statProcessSwitch++;
    // The frame's context sees the stack without the saved instruction pointer.
    UWord context = ensureFrameIsMarried(framePointer, stackPointer);
    push(instructionPointer);
    writeBackHeadFramePointers();
    UWord scheduler = schedulerPointer();
    UWord oldProcess = fetchPointerofObject(ActiveProcessIndex, scheduler);
    storePointerofObjectwithValue(SuspendedContextIndex, oldProcess, context);
    storePointerofObjectwithValue(ActiveProcessIndex, scheduler, newProcess);
    storePointerUncheckedofObjectwithValue(MyListIndex, newProcess, nilObj);
    UWord newContext = fetchPointerofObject(SuspendedContextIndex, newProcess);
    storePointerUncheckedofObjectwithValue(SuspendedContextIndex, newProcess, nilObj);
    if (!isMethodContext(newContext)) error("a process to run has no suspended context");
    makeContextCurrent(newContext);
    if (traceLinkedSends & 16) traceProcessSwitchFrom(source);
}

void makeContextCurrent(UWord context) {
    StackPage *page;
    if (isMarriedOrWidowedContext(context) && isStillMarriedContext(context)) {
        UWord fp = frameOfMarriedContext(context);
        page = stackPageFor(fp);
        // Frames above the context's (the image may have made a middle
        // context a process's suspended context) move to a page of their own,
        // so the context's frame is the head of its page.
        if (UWord callee = findFrameAboveinPage(fp, page)) {
            StackPage *fresh = newStackPage();
            moveFramesInthroughtoPage(page, callee, fresh);
            markStackPageMostRecentlyUsed(fresh);
        }
    } else {
        if (isMarriedOrWidowedContext(context)) markContextAsDead(context);
        page = makeBaseFrameFor(context);
    }
    resumeHeadFrameOfPage(page);
}

bool resumeProcessIfHigherPriority(UWord process, Word source) {
    UWord active = activeProcess();
    if (priorityOf(active) < priorityOf(process)) {
        putToSleepyieldingIf(active, preemptionYields);
        transferTofrom(process, source);
        return true;
    }
    putToSleepyieldingIf(process, 1);
    return false;
}

bool synchronousSignal(UWord semaphore) {
    if (!isSoundList(semaphore, ExcessSignalsIndex)) {
        primitiveFail();
        return false;
    }
    if (isEmptyList(semaphore)) {
        UWord excess = fetchPointerofObject(ExcessSignalsIndex, semaphore);
        if (!isIntegerObject(excess)) {
            primitiveFail();
            storePointerUncheckedofObjectwithValue(ExcessSignalsIndex, semaphore, integerObjectOf(1));
        } else if (integerValueOf(excess) >= MaxSmallInteger) {
            primitiveFail();
        } else {
            storePointerUncheckedofObjectwithValue(ExcessSignalsIndex, semaphore, integerObjectOf(integerValueOf(excess) + 1));
        }
        return false;
    }
    if (!isSoundScheduler()) {
        primitiveFail();
        return false;
    }
    return resumeProcessIfHigherPriority(removeFirstLinkOfList(semaphore), SwitchBySignal);
}

bool doSignalSemaphoreWithIndex(Word index) {
    UWord table = splObj(ExternalObjectsArray);
    if (index <= 0 || isIntegerObject(table) || !formatIsPointers(formatOf(table))) return false;
    if (UWord(index) > numSlotsOf(table)) return false;
    UWord semaphore = fetchPointerofObject(index - 1, table);
    if (!isSemaphore(semaphore)) return false;
    Word savedCode = primFailCode;
    bool switched = synchronousSignal(semaphore);
    primFailCode = savedCode;
    return switched;
}

Word signalNoResume(UWord semaphore) {
    if (!isSoundList(semaphore) || isEmptyList(semaphore) || !isSoundScheduler()) return 1;
    putToSleepyieldingIf(removeFirstLinkOfList(semaphore), 1);
    return 0;
}

void checkProfileTickAfterSwitch() {
    if (nextProfileTick > 0 && ioHighResClock() >= nextProfileTick) {
        profileProcess = activeProcess();
        profileMethod = newMethod == 0 ? nilObj : newMethod;
        forceInterruptCheck();
        nextProfileTick = 0;
    }
}

// ---- Primitives -------------------------------------------------------------------

// The receiver of 85 and 86 is whatever its method's class made: a Semaphore
// or a kind of one. Only its shape is checked, so that no slot outside it is
// read or written.
static bool hasSemaphoreShape(UWord oop) { return hasListShape(oop, ExcessSignalsIndex); }

void primitiveSignal() {
    UWord semaphore = stackTop();
    if (!hasSemaphoreShape(semaphore)) { primitiveFail(); return; }
    if (synchronousSignal(semaphore)) checkProfileTickAfterSwitch();
}

void primitiveWait() {
    UWord semaphore = stackTop();
    if (!isSoundList(semaphore, ExcessSignalsIndex)) { primitiveFail(); return; }
    UWord excess = fetchPointerofObject(ExcessSignalsIndex, semaphore);
    if (!isIntegerObject(excess)) { primitiveFail(); return; }
    if (integerValueOf(excess) > 0) {
        storePointerUncheckedofObjectwithValue(ExcessSignalsIndex, semaphore, integerObjectOf(integerValueOf(excess) - 1));
        return;
    }
    if (!isSoundScheduler()) { primitiveFail(); return; }
    addLastLinktoList(activeProcess(), semaphore);
    transferTofrom(highestPriorityRunnableProcess(), SwitchByWait);
    checkProfileTickAfterSwitch();
}

// Only a suspended process may be resumed: one that is runnable or waits in
// a list is already linked somewhere, and linking it a second time would
// corrupt both lists (a process in two queues runs twice, or a semaphore's
// list ends in a run queue).
void primitiveResume() {
    UWord process = stackTop();
    if (!hasProcessShape(process) || !isSoundScheduler()) { primitiveFail(); return; }
    if (!isMethodContext(fetchPointerofObject(SuspendedContextIndex, process))) { primitiveFail(); return; }
    if (fetchPointerofObject(MyListIndex, process) != nilObj || process == activeProcess()) { primitiveFail(); return; }
    if (resumeProcessIfHigherPriority(process, SwitchByResume)) checkProfileTickAfterSwitch();
}

void primitiveSuspend() {
    UWord process = stackTop();
    if (!isSoundScheduler()) { primitiveFail(); return; }
    if (process == activeProcess()) {
        stackValueput(0, nilObj);
        transferTofrom(highestPriorityRunnableProcess(), SwitchBySuspend);
        checkProfileTickAfterSwitch();
        return;
    }
    if (!hasProcessShape(process)) { primitiveFail(); return; }
    UWord list = fetchPointerofObject(MyListIndex, process);
    if (list == nilObj || !isSoundList(list)) { primitiveFail(); return; }
    if (!removeProcessFromList(process, list)) { primitiveFail(); return; }
    storePointerUncheckedofObjectwithValue(MyListIndex, process, nilObj);
    stackValueput(0, list);
}

void primitiveYield() {
    if (!isSoundScheduler()) { primitiveFail(); return; }
    UWord active = activeProcess();
    UWord queue = runQueueFor(priorityOf(active));
    if (isEmptyList(queue)) return;
    addLastLinktoList(active, queue);
    transferTofrom(highestPriorityRunnableProcess(), SwitchByYield);
    checkProfileTickAfterSwitch();
}

void primitiveExitCriticalSection() {
    UWord section = stackTop();
    if (!isSoundCriticalSection(section) || !isSoundScheduler()) { primitiveFail(); return; }
    if (isEmptyList(section)) {
        storePointerUncheckedofObjectwithValue(OwnerIndex, section, nilObj);
        return;
    }
    UWord owner = removeFirstLinkOfList(section);
    // No store check: the new owner was reachable from the section all along.
    storePointerUncheckedofObjectwithValue(OwnerIndex, section, owner);
    if (resumeProcessIfHigherPriority(owner, SwitchByExitCriticalSection)) checkProfileTickAfterSwitch();
}

// The process of 186 and 187: the argument when there is one, else the active one.
static UWord criticalSectionProcess(UWord *section) {
    if (argumentCount > 1) { primitiveFailFor(PrimErrBadNumArgs); return 0; }
    *section = stackValue(argumentCount);
    if (!isSoundCriticalSection(*section) || !isSoundScheduler()) { primitiveFail(); return 0; }
    if (argumentCount == 0) return activeProcess();
    if (!hasProcessShape(stackTop())) { primitiveFailFor(PrimErrBadArgument); return 0; }
    return stackTop();
}

void primitiveEnterCriticalSection() {
    UWord section;
    UWord process = criticalSectionProcess(&section);
    if (process == 0) return;
    UWord owner = fetchPointerofObject(OwnerIndex, section);
    if (owner == process) { popthenPush(argumentCount + 1, trueObj); return; }
    // Entering on behalf of a process other than the active one would queue
    // that process while the active one went to sleep unlinked from every
    // list; it is refused whoever owns the section.
    if (process != activeProcess()) { primitiveFailFor(PrimErrBadArgument); return; }
    if (owner == nilObj) {
        storePointerofObjectwithValue(OwnerIndex, section, process);
        popthenPush(argumentCount + 1, falseObj);
        return;
    }
    popthenPush(argumentCount + 1, falseObj);  // the value seen when the process is resumed as owner
    addLastLinktoList(process, section);
    transferTofrom(highestPriorityRunnableProcess(), SwitchByEnterCriticalSection);
    checkProfileTickAfterSwitch();
}

void primitiveTestAndSetOwnershipOfCriticalSection() {
    UWord section;
    UWord process = criticalSectionProcess(&section);
    if (process == 0) return;
    UWord owner = fetchPointerofObject(OwnerIndex, section);
    if (owner == nilObj) {
        storePointerofObjectwithValue(OwnerIndex, section, process);
        popthenPush(argumentCount + 1, falseObj);
    } else {
        popthenPush(argumentCount + 1, owner == process ? trueObj : nilObj);
    }
}
