// Asynchronous I/O: descriptors served by one select call on the VM thread.
#pragma once

#include "vmtypes.h"

constexpr int AIO_X = 1;    // exceptional condition
constexpr int AIO_R = 2;    // readable
constexpr int AIO_W = 4;    // writable
constexpr int AIO_RWX = 7;
constexpr int AIO_EXT = 0x10;  // external descriptor: modes left alone, never closed by aioFini

typedef void (*AioHandler)(int fd, void *clientData, int flags);

extern Word pollpip;
void aioInit();
void aioFini();
void aioEnable(int fd, void *clientData, int flags);
void aioHandle(int fd, AioHandler handler, int flags);
void aioSuspend(int fd, int flags);
void aioDisable(int fd);
// Whether fd is registered (a module serves it).
bool aioIsEnabled(int fd);
Word aioPoll(Word microseconds);
Word aioSleepForUsecs(Word microseconds);
void undefinedHandler(int fd, void *clientData, int flags);
Word ioProcessEvents();
