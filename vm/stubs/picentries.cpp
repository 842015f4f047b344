// Stand-ins for the two run-time entries of PIC cases until closed PICs exist:
// no PIC is ever built, so neither can be reached.
#include "jitruntime.h"
#include "hostservices.h"

void ceMNUFromPICMNUMethodreceiver(UWord, UWord) { error("ceMNUFromPICMNUMethodreceiver: PICs are not built"); }
void ceInterpretMethodFromPICreceiver(UWord, UWord) { error("ceInterpretMethodFromPICreceiver: PICs are not built"); }
