// Send linking in machine code: a send site starts unlinked (its tag is the
// selector, its call goes to a send routine), is linked to one target method
// by the run time after a send from it, grows into a closed PIC on a class
// miss and into the selector's open PIC when that overflows.
#pragma once

#include "vmtypes.h"

// Links the send site whose call returns to returnAddress in sendingJovMethod to
// targetJovMethod's entry at entryOffset (jmEntryOffset, or jmNoCheckEntryOffset for
// a super send), tagged with receiver's class tag (or the target's selector).
void linkSendAtintooffsetreceiver(UWord returnAddress, UWord sendingJovMethod, UWord targetJovMethod,
                                  UWord entryOffset, UWord receiver);
