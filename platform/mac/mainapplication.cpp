// The portable VM application object: runTolvan, reading the image, the image and VM paths,
// the exit path, and the plain entry points of start-up that the core and the plugins call.
#include "tolvanapplication.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include "bundle.h"
#include "filedirectory.h"
#include "hostservices.h"
#include "infoplist.h"
#include "queue.h"
#include "soundcoreaudio.h"
#include "tolvanappdelegate.h"

// Services of the object memory, the interpreter and the module loader that start-up calls.
Word readImageFromFileHeapSizeStartingAt(FILE *file, UWord heapSize, Long imageOffset);
Word interpret();
Word ioShutdownAllModules();
void aioInit();
void sigsegv(int signalNumber);

int argCnt = 0;
char **argVec = nullptr;
char **envVec = nullptr;

char imageName[ImageNameBufferSize] = "Tolvan.image";
unsigned char gTolvanHeadless = 0;
unsigned char gQuitNowRightNow = 0;
unsigned char gTolvanBrowserSubProcess = 0;
unsigned char gTolvanBrowserWasHeadlessButMadeFullScreen = 0;
void *SharedBrowserBitMapContextRef = nullptr;

kjTolvanMainApplication *kjCurrentApplication() { return gDelegateApp ? gDelegateApp->tolvanApplication : nullptr; }

kjTolvanMainApplication::~kjTolvanMainApplication() {
    delete infoPlistInterfaceLogicObject;
    delete soundInterfaceLogic;
    delete fileDirectoryLogic;
    delete eventQueue;
    kjMacMemoryFree();
}

void kjTolvanMainApplication::setupErrorRecovery() {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = sigsegv;
    sigemptyset(&action.sa_mask);
    // On the alternate stack, so that a fault from a native stack overflow is still reported;
    // reset to the default so that a fault inside the report ends the process at once.
    action.sa_flags = SA_ONSTACK | SA_RESETHAND;
    // Every handler of the VM thread runs on this stack (each is installed with SA_ONSTACK):
    // machine code runs with the native stack pointer on a Smalltalk stack page, and a handler's
    // frame pushed there would overwrite the frames of the page below it.
    static char alternateStack[64 * 1024];
    stack_t ss;
    ss.ss_sp = alternateStack;
    ss.ss_size = sizeof alternateStack;
    ss.ss_flags = 0;
    sigaltstack(&ss, nullptr);
    sigaction(SIGSEGV, &action, nullptr);
}

kjTolvanFileDirectoryInterface *kjTolvanMainApplication::newFileDirectoryInterfaceInstance() {
    return new kjTolvanFileDirectoryInterface();
}

kjTolvanInfoPlistInterface *kjTolvanMainApplication::newKjTolvanInfoPlistInterfaceCreation() {
    return new kjTolvanInfoPlistInterface();
}

void kjTolvanMainApplication::fetchPreferences() {
    infoPlistInterfaceLogicObject = newKjTolvanInfoPlistInterfaceCreation();
    infoPlistInterfaceLogicObject->parseInfoPlist();
    currentVMEncoding = 4;
}

kjTolvanInfoPlistInterface *kjTolvanMainApplication::infoPlistInterfaceLogic() {
    if (!infoPlistInterfaceLogicObject) fetchPreferences();
    return infoPlistInterfaceLogicObject;
}

void kjTolvanMainApplication::imageNamePut(const char *name) {
    if (!name) return;
    imageNameURL = kjAbsolutePath(name);
    hasImageNameURL = true;
}

void kjTolvanMainApplication::setupSoundLogic() { soundInterfaceLogic = new kjTolvanSoundCoreAudio(); }

void kjTolvanMainApplication::setupTimers() { SetUpTimers(); }

void kjTolvanMainApplication::setupAIO() {
    aioInit();
    ioInitThreads();
}

void kjTolvanMainApplication::setVMPathFromApplicationDirectory() { vmPathStringURL = kjBundlePath(); }

void kjTolvanMainApplication::vmPathGetlength(char *buffer, int size) const {
    if (!buffer || size < 1) return;
    std::snprintf(buffer, size_t(size), "%s", getVMPath().c_str());
    buffer[size - 1] = '/';
}

void kjTolvanMainApplication::imageNameGetlength(char *buffer, int length) const {
    if (!buffer || length < 1) return;
    std::string path = getImageName();
    std::strncpy(buffer, path.c_str(), size_t(length));
}

[[noreturn]] void kjTolvanMainApplication::ioExitWithErrorCode(int status) {
    ioShutdownAllModules();
    MenuBarRestore();
    std::exit(status);
}

bool kjTolvanMainApplication::readImageIntoMemory() {
    std::string path = getImageName();
    if (path.empty()) return false;
    FILE *file = std::fopen(path.c_str(), "rb");
    if (!file) {
        std::fprintf(stderr, "Failed to open image named %s\n", path.c_str());
        std::exit(-1);
    }
    readImageFromFileHeapSizeStartingAt(file, kjGetAvailableMemory(), 0);
    std::fclose(file);
    return true;
}

void kjTolvanMainApplication::runTolvan() {
    setupFloat();
    setupErrorRecovery();
    fileDirectoryLogic = newFileDirectoryInterfaceInstance();
    setVMPathFromApplicationDirectory();
    if (!fileDirectoryLogic->setWorkingDirectory()) return;
    parseUnixArgs();
    doHeadlessSetup();
    doMemorySetup();
    if (ImageNameIsEmpty()) findImageViaBundleOrPreferences();
    if (ImageNameIsEmpty()) return;
    if (!readImageIntoMemory()) return;
    setupMenus();
    setupTimers();
    setupAIO();
    setupBrowserLogic();
    setupSoundLogic();
    gDelegateApp->makeMainWindow();
    interpreterWasEntered = true;
    interpret();
}

// ---- Plain entry points -------------------------------------------------------------------

void ioExitWithErrorCode(int status) {
    if (kjTolvanMainApplication *app = kjCurrentApplication()) app->ioExitWithErrorCode(status);
    ioShutdownAllModules();
    std::exit(status);
}

void ioExit() { ioExitWithErrorCode(0); }

Word vmPathSize() {
    kjTolvanMainApplication *app = kjCurrentApplication();
    return Word((app ? app->getVMPath() : kjBundlePath()).size() + 1);
}

Word vmPathGetLength(char *buffer, Word size) {
    if (kjTolvanMainApplication *app = kjCurrentApplication()) app->vmPathGetlength(buffer, size);
    return 0;
}

Word imageNameSize() {
    kjTolvanMainApplication *app = kjCurrentApplication();
    return app ? Word(app->getImageName().size()) : 0;
}

Word imageNameGetLength(char *buffer, Word length) {
    if (kjTolvanMainApplication *app = kjCurrentApplication()) app->imageNameGetlength(buffer, length);
    return 0;
}

Word imageNamePutLength(const char *bytes, UWord length) {
    if (!bytes || length < 1 || length >= UWord(ImageNameBufferSize)) return 0;
    std::memcpy(imageName, bytes, length);
    imageName[length] = 0;
    if (kjTolvanMainApplication *app = kjCurrentApplication()) app->imageNamePut(imageName);
    return 0;
}

char *getImageName() {
    static std::string name;
    kjTolvanMainApplication *app = kjCurrentApplication();
    name = app ? app->getImageName() : std::string();
    return name.data();
}

Word plugInTimeToReturn() { return gQuitNowRightNow ? 1 : 0; }

Word plugInNotifyUser(const char *message) {
    std::fprintf(stderr, "%s\n", message ? message : "");
    ioExitWithErrorCode(1);
}

// The prompt goes with the message before it to standard error. Only a person at a terminal can
// answer it, so a run without one (a pipe, /dev/null, a CI job) goes on at once; a headless run
// is one that nobody watches, so it neither asks nor waits.
void kjPressCRToQuit() {
    if (gTolvanHeadless) return;
    std::fprintf(stderr, "Press CR to quit...");
    std::fflush(stderr);
    if (!isatty(fileno(stdin))) {
        std::fprintf(stderr, "\n");
        return;
    }
    int c;
    do c = std::getchar();
    while (c != '\n' && c != '\r' && c != EOF);
}

Word ioDisablePowerManager(Word) { return 0; }

char *ioGetLogDirectory() {
    static char empty[1] = "";
    return empty;
}

Word ioSetLogDirectoryOfSize(char *, Word) { return 1; }

// There is no printer: nothing is printed, and the primitive says so.
Word ioFormPrint(UWord, Word, Word, Word, double, double, Word) { return 0; }

Word ioSetDisplayMode(Word, Word, Word, Word) { return 0; }

// The browser-plugin mode is never active; the cursor and mouse code ask these.
Word browserActiveAndDrawingContextOk() { return gTolvanBrowserSubProcess && SharedBrowserBitMapContextRef ? 1 : 0; }
Word browserActiveAndDrawingContextOkAndNOTInFullScreenMode() { return browserActiveAndDrawingContextOk(); }
Word browserActiveAndDrawingContextOkAndInFullScreenMode() {
    return browserActiveAndDrawingContextOk() && gTolvanBrowserWasHeadlessButMadeFullScreen ? 1 : 0;
}
Word browserWasHeadlessButMadeFullScreen() { return gTolvanBrowserWasHeadlessButMadeFullScreen; }
Word b() { return browserWasHeadlessButMadeFullScreen(); }
Word browserGetWindowSize() { return 0; }

// Loads the x87 control word; nothing in the system calls it.
void fldcw(unsigned short controlWord) { asm volatile("fldcw %0" : : "m"(controlWord)); }
void mtfsfi() {}

bool kjTolvanPluginsBuiltInOrLocalOnly() {
    kjTolvanMainApplication *app = kjCurrentApplication();
    if (!app) return true;
    auto *settings = dynamic_cast<kjTolvanOSXInfoPlistInterface *>(app->infoPlistInterfaceLogic());
    return settings ? settings->TolvanPluginsBuiltInOrLocalOnly : true;
}

bool kjTolvanAllowNativeCodeCalls() {
    kjTolvanMainApplication *app = kjCurrentApplication();
    if (!app) return false;
    auto *settings = dynamic_cast<kjTolvanOSXInfoPlistInterface *>(app->infoPlistInterfaceLogic());
    return settings && settings->TolvanAllowNativeCodeCalls;
}

Word kjTolvanDebug() {
    kjTolvanMainApplication *app = kjCurrentApplication();
    if (!app) return 0;
    auto *settings = dynamic_cast<kjTolvanOSXInfoPlistInterface *>(app->infoPlistInterfaceLogic());
    return settings ? settings->TolvanDebug : 0;
}
