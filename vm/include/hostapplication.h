// Services of the host application that the core of the VM calls: process end and threads,
// the clipboard, the image's and the VM's names and attributes, the screen, the settings.
#pragma once

#include "vmtypes.h"

// The three arguments of main, kept for the operating-system process support.
extern int argCnt;
extern char **argVec;
extern char **envVec;

// Process end and threads.
[[noreturn]] void ioExitWithErrorCode(int status);
[[noreturn]] void ioExit();
// Reports why an image cannot be loaded on standard error and ends the process with status 1;
// it never returns into a load that cannot go on.
Word plugInNotifyUser(const char *message);
Word plugInTimeToReturn();
// Prints "Press CR to quit..." and, only when standard input is a terminal, waits for a line
// there; a run without a terminal (a pipe, /dev/null, a CI job) goes on at once.
void kjPressCRToQuit();
void ioInitThreads();
Word amInVMThread();
Word crashInThisOrAnotherThread(Word flags);
Word isCFramePointerInUse();

// The clipboard's text as UTF-8: its size (read from the host clipboard and cached), a copy of
// count bytes of the cached text to address + startIndex, and new text from address + startIndex.
Word clipboardSize();
Word clipboardReadIntoAt(Word count, UWord address, Word startIndex);
Word clipboardWriteFromAt(Word count, UWord address, Word startIndex);

// Host strings.
constexpr int ImageNameBufferSize = 1024;
extern char imageName[];  // path of the image file; the snapshot writes to it
Word imageNameSize();
Word imageNameGetLength(char *buffer, Word length);
Word imageNamePutLength(const char *bytes, UWord length);
char *getImageName();
Word vmPathSize();
Word vmPathGetLength(char *buffer, Word size);
Word attributeSize(Word attribute);
Word getAttributeIntoLength(Word attribute, char *buffer, Word length);
char *ioGetLogDirectory();
Word ioSetLogDirectoryOfSize(char *path, Word size);
Word ioScreenSize();
Word ioDisablePowerManager(Word flag);
Word ioFormPrint(UWord bits, Word width, Word height, Word depth, double hScale, double vScale, Word landscape);
Word ioSetDisplayMode(Word width, Word height, Word depth, Word fullScreen);

// Settings the module loader reads each time it searches for a module file.
bool kjTolvanPluginsBuiltInOrLocalOnly();
// Whether the host lets images run native code from method trailers (off unless the settings say so).
bool kjTolvanAllowNativeCodeCalls();
Word kjTolvanDebug();

// The system beep: the bell of the main window's display, when there is a window.
Word ioBeep();
