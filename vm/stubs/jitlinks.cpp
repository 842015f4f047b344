// Stand-ins for send linking until linked sends and PICs exist: every send site
// stays unlinked and reaches its target through the send routines.
#include "jitlinking.h"
#include "jitruntime.h"
#include "hostservices.h"
#include "pluginservices.h"

void linkSendAtintooffsetreceiver(UWord, UWord, UWord, UWord, UWord) {}
void unlinkAllSends() {}
// An unlinked site never misses, so neither entry can be reached.
void ceSICMiss(UWord) { error("ceSICMiss: send linking is not built"); }
void ceCPICMissreceiver(UWord, UWord) { error("ceCPICMissreceiver: send linking is not built"); }
