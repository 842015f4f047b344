// Access security: three process-wide permissions (files, sockets, image writing) that can only
// be switched off, and the untrusted (sandbox) folder in which file operations stay allowed once
// general file access is off. The ioCan functions hold the logic; the SecurityPlugin module's
// sec functions forward to them.
#pragma once

#include "vmtypes.h"

constexpr int SecurityPathSize = 1024;
extern Word allowFileAccess;
extern Word allowSocketAccess;
extern Word allowImageWrite;
extern char secureUserDirectory[SecurityPathSize];
extern char untrustedUserDirectory[SecurityPathSize];

Word ioInitSecurity();
Word ioHasFileAccess();
Word ioHasSocketAccess();
Word ioDisableFileAccess();
Word ioDisableSocketAccess();
Word ioCanWriteImage();
Word ioCanRenameImage();
Word ioDisableImageWrite();
// The file rule: the name lies inside the untrusted folder (at or below its final "/").
Word ioCanOpenFileOfSizeWritable(const char *name, Word size, Word writeFlag);
Word ioCanOpenAsyncFileOfSizeWritable(const char *name, Word size, Word writeFlag);
Word ioCanDeleteFileOfSize(const char *name, Word size);
Word ioCanRenameFileOfSize(const char *name, Word size);
// The path rule: the untrusted folder itself or a path inside it.
Word ioCanCreatePathOfSize(const char *path, Word size);
Word ioCanDeletePathOfSize(const char *path, Word size);
Word ioCanListPathOfSize(const char *path, Word size);
Word ioCanGetFileTypeOfSize(const char *name, Word size);
Word ioCanSetFileTypeOfSize(const char *name, Word size);
Word ioCanCreateSocketOfType(Word networkType, Word socketType);
Word ioCanConnectToPort(Word address, Word port);
Word ioCanListenOnPort(Word socket, Word port);
