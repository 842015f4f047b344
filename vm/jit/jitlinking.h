// Send linking in machine code: a send site starts unlinked (its tag is the
// selector, its call goes to a send routine), is linked to one target method
// by the run time after a send from it, grows into a closed PIC on a class
// miss and into the selector's open PIC when that overflows.
//
// A send site is `mov ecx, tag` (B9 imm32) followed by `call rel32` (E8); with
// r its return address the tag is the word at r - 9 and the rel32 the word at
// r - 4. A call target inside the methods is a linked send: the checked-entry
// test tells whether it is a method's checked entry (a normal send) or its
// unchecked one (a super send).
#pragma once

#include "vmtypes.h"
#include "jitcodegc.h"  // the unlinkers the collector uses and the closed PIC's layout

// ---- Linking -------------------------------------------------------------------------------
// Links the send site whose call returns to returnAddress in sendingJovMethod to
// targetJovMethod's entry at entryOffset (jmEntryOffset, or jmNoCheckEntryOffset for
// a super send), tagged with receiver's class tag (or the target's selector). A young
// tag needs the sending method in the young referrers list: when the list has no room
// the site stays as it is.
void linkSendAtintooffsetreceiver(UWord returnAddress, UWord sendingJovMethod, UWord targetJovMethod,
                                  UWord entryOffset, UWord receiver);
// A young class may still be listed as a sending method's referent.
bool canLinkToYoungClasses();
// The value a method's checked entry computes for an object: 1 for a SmallInteger,
// the compact class index shifted as it stands in the header, else the class.
UWord inlineCacheTagOf(UWord oop);

// The inline-cache tag and call target of the send site returning to returnAddress.
inline UWord sendSiteTagAt(UWord returnAddress) { return longAt(returnAddress - 9); }
inline UWord sendSiteTargetAt(UWord returnAddress) { return returnAddress + longAt(returnAddress - 4); }
// The live machine code of method, a CompiledMethod or not, or 0.
UWord jovMethodOfMethod(UWord method);
// Whether the bytes before returnAddress, inside the methods, are a send site's.
bool isSendSiteAt(UWord returnAddress);
// Rewrites the site's call to target and its tag. A target below minValidCallAddress
// can only come from corrupted code and stops the VM.
void rewriteSendSiteAttotag(UWord returnAddress, UWord target, UWord tag);

// ---- Unlinking -------------------------------------------------------------------------------
// Callbacks for mapForperformUntilarg besides the collector's (jitcodegc.h): each acts
// only on linked send sites and points them back at the send routine of the target's
// argument count, tagged with the target's selector; each answers 0 so that the walk
// goes on.
Word unlinkIfLinkedSendpcto(Word kind, UWord mcpc, UWord jovMethod);
Word unlinkIfLinkedSendpcof(Word kind, UWord mcpc, UWord selector);
// Unlinks every send and frees every PIC (no zone: nothing).
void unlinkAllSends();
// Unlinks every send to compiledMethod's machine code and frees every closed PIC
// that dispatches to it (to its machine code or to it as an interpreted method).
void unlinkSendsTo(UWord compiledMethod);
// Unlinks every send of selector and frees its PICs; with isMNUSelector also every
// closed PIC with a not-understood case.
void unlinkSendsOfisMNUSelector(UWord selector, bool isMNUSelector);

// ---- PICs --------------------------------------------------------------------------------------
// The layout (firstCPICCaseOffset, cPICCaseSize, cPICEndSize, closedPICSize, openPICSize)
// is measured once at start-up from the prototypes.
void generateClosedPICPrototype();
void generateOpenPICPrototype();
void generatePICPrototypes();

// The offset from a method's or PIC's header to the return address of its abort call.
UWord abortOffset();
UWord interpretOffset();
UWord mnuOffset();

// A closed PIC of two cases: case 0 dispatches to case0JovMethod with the tag already
// in ClassReg, case 1 compares with case1Tag and dispatches to case1Method (to the
// not-understood path when isMNUCase). Answers the PIC, JovFailPIC (-3) when the
// selector is young, JovFailNoRoom (-2) when the zone has no room.
Word jovPICSelectornumArgsCase0MethodCase1MethodtagisMNUCase(UWord selector, Word numArgs, UWord case0JovMethod,
                                                            UWord case1Method, UWord case1Tag, bool isMNUCase);
// A closed PIC with one not-understood case for methodOperand; 0 when the selector is
// young or the zone has no room (then a compaction is asked for).
UWord jovMNUPICSelectormethodOperandnumArgs(UWord selector, UWord methodOperand, Word numArgs);
// For a send that met a not-understood selector: links the site returning to
// returnAddress to a not-understood PIC of the receiver's class tag, made for the
// not-understood method (compiled when it may be; none when there is none).
void linkSendToMNUPICFornumArgsreceiver(UWord returnAddress, UWord sendingJovMethod, UWord selector, Word numArgs,
                                        UWord receiver);
// Appends a case to closedPIC; answers false, writing nothing, when it already holds
// numPICCases cases.
bool jovExtendPICCaseNMethodtagisMNUCase(UWord closedPIC, UWord caseMethod, UWord caseTag, bool isMNUCase);
// Allocates, builds, maps and chains an open PIC; answers it or JovFailNoRoom.
Word jovOpenPICSelectornumArgs(UWord selector, Word numArgs);
// The open PIC of selector for numArgs, or 0.
UWord openPICWithSelectornumArgs(UWord selector, Word numArgs);

// Where case i (0 .. cases - 1) of a closed PIC jumps.
UWord closedPICCaseTarget(UWord pic, Word i);

// Links the send site returning to returnAddress to selector's open PIC (made when there
// is none); answers the PIC, or 0 when none could be made or linked.
UWord linkSiteToOpenPICFornumArgs(UWord returnAddress, UWord selector, Word numArgs);
// The site is found from the return address on top of the Smalltalk stack. Answers 0
// when no open PIC could be linked; else enters the PIC (and does not return).
Word patchToOpenPICFornumArgsreceiver(UWord selector, Word numArgs, UWord receiver);

// What a miss handler did to the site, before it continues into the run time.
enum PICMissOutcome : Word {
    PICMissEnterPIC = 1,     // the site calls pic now: enter it for the receiver
    PICMissEnterOpenPIC = 2, // the site calls selector's open PIC: enter it
    PICMissSend = 3,         // nothing linked: look up and send through the interpreter
};
struct PICMiss {
    PICMissOutcome outcome;
    UWord pic;
};
// The decisions of ceSICMiss and ceCPICMissreceiver, kept apart from their
// continuation into the interpreter (which does not return).
PICMiss relinkAfterSICMissreceiver(UWord returnAddress, UWord failingJovMethod, UWord receiver);
PICMiss relinkAfterCPICMissreceiver(UWord returnAddress, UWord closedPIC, UWord receiver);
