// Stand-ins for the run-time entries that machine code reaches through the
// trampolines, until the interpreter runs machine code. Nothing compiles a
// method yet, so none of them can be reached; each stops the VM with a clear
// message if one ever is.
#include "jitruntime.h"
#include "hostservices.h"

[[noreturn]] static void notReachedYet(const char *entry) {
    static char message[128];
    std::snprintf(message, sizeof message, "%s: machine-code run-time entry not reached yet", entry);
    error(message);
}

void ceSendsupertonumArgs(UWord, Word, UWord, Word) { notReachedYet("ceSendsupertonumArgs"); }
void ceStackOverflow(Word) { notReachedYet("ceStackOverflow"); }
void ceMNUFromPICMNUMethodreceiver(UWord, UWord) { notReachedYet("ceMNUFromPICMNUMethodreceiver"); }
void ceInterpretMethodFromPICreceiver(UWord, UWord) { notReachedYet("ceInterpretMethodFromPICreceiver"); }
void ceSendMustBeBoolean(UWord) { notReachedYet("ceSendMustBeBoolean"); }
UWord ceActiveContext() { notReachedYet("ceActiveContext"); }
void ceNonLocalReturn(UWord) { notReachedYet("ceNonLocalReturn"); }
void ceBaseFrameReturn(UWord) { notReachedYet("ceBaseFrameReturn"); }
void ceCheckForInterrupts() { notReachedYet("ceCheckForInterrupts"); }
UWord ceContextinstVar(UWord, Word) { notReachedYet("ceContextinstVar"); }
UWord ceContextinstVarvalue(UWord, Word, UWord) { notReachedYet("ceContextinstVarvalue"); }
void ceReturnToInterpreter(UWord) { notReachedYet("ceReturnToInterpreter"); }
void ceCannotResume() { notReachedYet("ceCannotResume"); }
void ceActivateFailingPrimitiveMethod(UWord) { notReachedYet("ceActivateFailingPrimitiveMethod"); }
UWord createClosureNumArgsnumCopiedstartpc(Word, Word, Word) { notReachedYet("createClosureNumArgsnumCopiedstartpc"); }
