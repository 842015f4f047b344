// The interpreter proxy: the one record of 156 function pointers through
// which a module reaches the VM. A module compiled against version 1.12 calls
// slot N and must find there the function of that slot, so the order of the
// members below is a binary interface and never changes. Every answer that a
// module reads as a truth value is a full word (0 or 1), never a C++ bool.
#pragma once

#include "vmtypes.h"

// Fixes the binary layout through which separately compiled modules call the VM: a table of
// word-sized function pointers found by position. A module is handed the table through its
// setInterpreter, keeps the pointer and makes its later calls through it. The calls carry no
// interpreter argument, so the stack and failure calls act on the VM's single Smalltalk stack and
// failure code, on behalf of the primitive now running. The typedefs at the end describe the
// opposite direction, the functions the VM calls in a module.
constexpr Word ProxyMajorVersion = 1;
// acceptsInterpreter in moduleframe.h compares these two numbers: the major version must be equal
// and the minor version at least this one. A module built with 1.12 therefore takes a proxy
// answering 1.13 but refuses 1.11 and 2.12.
constexpr Word ProxyMinorVersion = 12;
// Slots are numbered from 0, so the last one is 155. The static_assert below ties this count to
// the record's real size.
constexpr int ProxySlotCount = 156;

// Slot N lies at byte offset 4 * N, so slot 100 is at byte 400. Oops are passed as signed Words
// here, while most of the VM handles them as UWords; the bits are the same, but an oop must not be
// ordered or range-checked as a signed number.
struct InterpreterProxy {
    Word (*minorVersion)();                                            // 0
    Word (*majorVersion)();                                            // 1
    // A primitive that succeeds removes its receiver and arguments and leaves one result: with two
    // arguments that is pop(3) and a push, or popthenPush(3, oop). One that fails must leave the
    // stack as it found it, so pop only after the last check that can fail.
    Word (*pop)(Word n);                                               // 2
    Word (*popthenPush)(Word n, Word oop);                             // 3
    Word (*push)(Word oop);                                            // 4
    Word (*pushBool)(Word flag);                                       // 5
    Word (*pushFloat)(double value);                                   // 6
    Word (*pushInteger)(Word value);                                   // 7
    // Depth counts words from the top of the stack: 0 is the last argument, and the receiver is at
    // depth methodArgumentCount(). Pushing or popping shifts these depths, so read the arguments
    // first.
    double (*stackFloatValue)(Word depth);                             // 8
    // An argument of the wrong kind sets the failure code and answers 0, which is also a valid
    // integer. Test failed() before acting on the value.
    Word (*stackIntegerValue)(Word depth);                             // 9
    Word (*stackObjectValue)(Word depth);                              // 10
    Word (*stackValue)(Word depth);                                    // 11
    Word (*argumentCountOf)(Word methodOop);                           // 12
    // The answer is a raw address inside an object. A collection can move the object, so fetch the
    // address again after a call that may collect.
    void *(*arrayValueOf)(Word oop);                                   // 13
    Word (*byteSizeOf)(Word oop);                                      // 14
    void *(*fetchArrayofObject)(Word index, Word oop);                 // 15
    Word (*fetchClassOf)(Word oop);                                    // 16
    double (*fetchFloatofObject)(Word index, Word oop);                // 17
    Word (*fetchIntegerofObject)(Word index, Word oop);                // 18
    // Index comes before oop here, while stObjectat and stObjectatput take the oop first. Both are
    // Words, so the compiler accepts swapped arguments silently.
    Word (*fetchPointerofObject)(Word index, Word oop);                // 19
    Word (*obsoleteDontUseThisFetchWordofObject)(Word index, Word oop);  // 20
    void *(*firstFixedField)(Word oop);                                // 21
    void *(*firstIndexableField)(Word oop);                            // 22
    Word (*literalofMethod)(Word index, Word methodOop);               // 23
    Word (*literalCountOf)(Word methodOop);                            // 24
    Word (*methodArgumentCount)();                                     // 25
    Word (*methodPrimitiveIndex)();                                    // 26
    Word (*primitiveIndexOf)(Word methodOop);                          // 27
    Word (*sizeOfSTArrayFromCPrimitive)(void *address);                // 28
    Word (*slotSizeOf)(Word oop);                                      // 29
    Word (*stObjectat)(Word oop, Word index);                          // 30
    Word (*stObjectatput)(Word oop, Word index, Word value);           // 31
    Word (*stSizeOf)(Word oop);                                        // 32
    Word (*storeIntegerofObjectwithValue)(Word index, Word oop, Word value);  // 33
    Word (*storePointerofObjectwithValue)(Word index, Word oop, Word value);  // 34
    Word (*isKindOf)(Word oop, const char *className);                 // 35
    Word (*isMemberOf)(Word oop, const char *className);               // 36
    Word (*isBytes)(Word oop);                                         // 37
    Word (*isFloatObject)(Word oop);                                   // 38
    Word (*isIndexable)(Word oop);                                     // 39
    Word (*isIntegerObject)(Word oop);                                 // 40
    Word (*isIntegerValue)(Word value);                                // 41
    Word (*isPointers)(Word oop);                                      // 42
    Word (*isWeak)(Word oop);                                          // 43
    Word (*isWords)(Word oop);                                         // 44
    Word (*isWordsOrBytes)(Word oop);                                  // 45
    Word (*booleanValueOf)(Word oop);                                  // 46
    Word (*checkedIntegerValueOf)(Word oop);                           // 47
    Word (*floatObjectOf)(double value);                               // 48
    double (*floatValueOf)(Word oop);                                  // 49
    Word (*integerObjectOf)(Word value);                               // 50
    Word (*integerValueOf)(Word oop);                                  // 51
    // This maker uses a non-collecting allocator, so it neither fails nor moves objects, and oops
    // held across it stay good.
    Word (*positive32BitIntegerFor)(UWord value);                      // 52
    // The answer is unsigned so that the whole range to 4294967295 fits; kept in a Word, that
    // value would read as -1. A refused oop answers 0 with the failure code set.
    UWord (*positive32BitValueOf)(Word oop);                           // 53
    Word (*characterTable)();                                          // 54
    Word (*displayObject)();                                           // 55
    Word (*falseObject)();                                             // 56
    Word (*nilObject)();                                               // 57
    Word (*trueObject)();                                              // 58
    Word (*classArray)();                                              // 59
    Word (*classBitmap)();                                             // 60
    Word (*classByteArray)();                                          // 61
    Word (*classCharacter)();                                          // 62
    Word (*classFloat)();                                              // 63
    Word (*classLargePositiveInteger)();                               // 64
    Word (*classPoint)();                                              // 65
    Word (*classSemaphore)();                                          // 66
    Word (*classSmallInteger)();                                       // 67
    Word (*classString)();                                             // 68
    Word (*clone)(Word oop);                                           // 69
    // Creating an instance can run a collection, after which oops and body addresses kept in C
    // variables may be stale.
    Word (*instantiateClassindexableSize)(Word classOop, Word size);   // 70
    Word (*makePointwithxValueyValue)(Word x, Word y);                 // 71
    Word (*popRemappableOop)();                                        // 72
    // Push an oop before a call that may collect and take it back afterwards to get its current
    // address. The entries come back last in, first out, and each push needs its pop.
    Word (*pushRemappableOop)(Word oop);                               // 73
    Word (*becomewith)(Word array1, Word array2);                      // 74
    Word (*byteSwapped)(Word word);                                    // 75
    Word (*failed)();                                                  // 76
    Word (*fullDisplayUpdate)();                                       // 77
    Word (*fullGC)();                                                  // 78
    Word (*incrementalGC)();                                           // 79
    // Keeps a code already set, unlike primitiveFailFor in slot 119, which overwrites it. After
    // primitiveFailFor(3), a primitiveFail() leaves 3; in the opposite order the code goes from 1
    // to 3.
    Word (*primitiveFail)();                                           // 80
    Word (*showDisplayBitsLeftTopRightBottom)(Word form, Word left, Word top, Word right, Word bottom);  // 81
    Word (*signalSemaphoreWithIndex)(Word index);                      // 82
    // A zero flag records a failure, but a nonzero flag does not clear an earlier one. Several
    // checks can thus be made in a row and failed() asked once at the end.
    Word (*success)(Word flag);                                        // 83
    Word (*superclassOf)(Word classOop);                               // 84
    // These two members hold their places so that loadBitBltFrom stays at slot 87; removing them
    // would shift every later slot.
    void *unused85;                                                    // 85
    void *unused86;                                                    // 86
    Word (*loadBitBltFrom)(Word bitBlt);                               // 87
    // Takes no arguments, so it works from what loadBitBltFrom set up; that call must come first
    // and succeed.
    Word (*copyBits)();                                                // 88
    Word (*copyBitsFromtoat)(Word startX, Word stopX, Word y);         // 89
    Word (*classLargeNegativeInteger)();                               // 90
    Word (*signed32BitIntegerFor)(Word value);                         // 91
    Word (*signed32BitValueOf)(Word oop);                              // 92
    Word (*includesBehaviorThatOf)(Word classOop, Word other);         // 93
    Word (*primitiveMethod)();                                         // 94
    Word (*classExternalAddress)();                                    // 95
    Word (*classExternalData)();                                       // 96
    Word (*classExternalFunction)();                                   // 97
    Word (*classExternalLibrary)();                                    // 98
    Word (*classExternalStructure)();                                  // 99
    void *(*ioLoadModuleOfLength)(const char *name, Word length);      // 100
    void *(*ioLoadSymbolOfLengthFromModule)(const char *name, Word length, void *handle);  // 101
    Word (*isInMemory)(Word address);                                  // 102
    void *(*ioLoadFunctionFrom)(const char *functionName, const char *moduleName);  // 103
    Word (*ioMicroMSecs)();                                            // 104
    Word (*positive64BitIntegerFor)(ULong value);                      // 105
    // A negative SmallInteger or a large integer of more than 8 bytes fails and answers 0.
    ULong (*positive64BitValueOf)(Word oop);                           // 106
    Word (*signed64BitIntegerFor)(Long value);                         // 107
    // The two signs have different limits: a negative large integer of magnitude 2^63 answers
    // -2^63, while a positive one of that magnitude fails, since the largest Long is 2^63 - 1.
    Long (*signed64BitValueOf)(Word oop);                              // 108
    Word (*isArray)(Word oop);                                         // 109
    Word (*forceInterruptCheck)();                                     // 110
    Word (*fetchLong32ofObject)(Word index, Word oop);                 // 111
    Word (*getThisSessionID)();                                        // 112
    Word (*ioFilenamefromStringofLengthresolveAliases)(char *buffer, char *name, Word length, Word resolve);  // 113
    Word (*vmEndianness)();                                            // 114
    Word (*callbackEnter)(Word *callbackID);                           // 115
    Word (*callbackLeave)(Word callbackID);                            // 116
    // Takes the address of the variable, not the oop in it, so the collector can update the
    // variable when the object moves. The variable must outlive its registration, and removeGCRoot
    // needs the same address.
    Word (*addGCRoot)(Word *varAddress);                               // 117
    Word (*removeGCRoot)(Word *varAddress);                            // 118
    Word (*primitiveFailFor)(Word code);                               // 119
    // Reads as a function that takes a pointer to a void function without arguments and answers
    // another such pointer, the type of interruptCheckChain in interpreter.h.
    void (*(*setInterruptCheckChain)(void (*function)()))();           // 120
    Word (*classAlien)();                                              // 121
    Word (*classUnsafeAlien)();                                        // 122
    Word (*sendInvokeCallbackStackRegistersJmpbuf)(Word thunk, Word stack, Word registers, Word jmpbuf);  // 123
    Word (*reestablishContextPriorToCallback)(Word callbackContext);   // 124
    Word *(*getStackPointer)();                                        // 125
    Word (*isIntegerObjectToo)(Word oop);                              // 126: the function of slot 40
    Word (*isNonIntegerObject)(Word oop);                              // 127
    Word (*methodArg)(Word index);                                     // 128
    Word (*objectArg)(Word index);                                     // 129
    Word (*integerArg)(Word index);                                    // 130
    double (*floatArg)(Word index);                                    // 131
    Word (*methodReturnValue)(Word oop);                               // 132
    Word (*topRemappableOop)();                                        // 133
    Word (*disownVM)(Word flags);                                      // 134
    Word (*ownVM)(Word threadIdAndFlags);                              // 135
    void (*addHighPriorityTickee)(void (*ticker)(), UWord periodms);   // 136
    void (*addSynchronousTickee)(void (*ticker)(), UWord periodms, UWord roundms);  // 137
    ULong (*ioUTCMicroseconds)();                                      // 138
    void (*tenuringIncrementalGC)();                                   // 139
    Word (*isYoung)(Word oop);                                         // 140
    Word (*isKindOfClass)(Word oop, Word classOop);                    // 141
    Word (*primitiveErrorTable)();                                     // 142
    Word (*primitiveFailureCode)();                                    // 143
    Word (*instanceSizeOf)(Word classOop);                             // 144
    Word (*sendInvokeCallbackContext)(void *callbackContext);          // 145
    Word (*returnAsThroughCallbackContext)(Word returnType, void *callbackContext, Word value);  // 146
    Word (*signedMachineIntegerValueOf)(Word oop);                     // 147
    Word (*stackSignedMachineIntegerValue)(Word depth);                // 148
    // Unsigned like slot 53, and likewise 0 with the failure code set when the value is refused.
    UWord (*positiveMachineIntegerValueOf)(Word oop);                  // 149
    UWord (*stackPositiveMachineIntegerValue)(Word depth);             // 150
    Word (*getInterruptPending)();                                     // 151
    char *(*cStringOrNullFor)(Word oop);                               // 152
    void *(*startOfAlienData)(Word oop);                               // 153
    UWord (*sizeOfAlienData)(Word oop);                                // 154
    Word (*signalNoResume)(Word semaphore);                            // 155
};
// The table must be 624 bytes. The check stops a build with 8-byte pointers and one where a member
// was added or dropped, but it cannot notice two members that changed places.
static_assert(sizeof(InterpreterProxy) == ProxySlotCount * 4, "the proxy is 156 word-sized slots");

// The one record, made on the first call and never freed.
InterpreterProxy *kjGetInterpreterProxy();
// The session identifier: chosen when an image is read, never 0; file and
// socket handles carry it so that handles of an earlier session are refused.
Word getThisSessionID();
// Must run before the new image's primitives hand out handles, because a handle carries the
// identifier current when it was made.
void chooseNewSessionID();

// The module protocol's entry points, as a module exports them.
typedef Word (*SetInterpreterFunction)(InterpreterProxy *proxy);
// With MODULE_FRAME the answer is a string literal, the module name, a space and the version tag,
// so the caller must not free it or expect it to equal the bare name.
typedef const char *(*GetModuleNameFunction)();
// Receives no proxy, so a module that needs the VM here relies on setInterpreter having stored one
// before.
typedef Word (*ModuleControlFunction)();
// The argument names the module that has gone; function addresses obtained from it through slot
// 101 or 103 must not be called again.
typedef Word (*ModuleUnloadedFunction)(const char *moduleName);
