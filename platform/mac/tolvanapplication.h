// The VM application object: the start-up sequence runTolvan and its steps, the image name,
// the command line and the attributes, and the exit path. kjTolvanMainApplication holds what
// is portable; kjTolvanOSXApplication the host-specific steps (on this host, Linux stand-ins).
#pragma once

#include <string>
#include <vector>
#include "hostapplication.h"
#include "vmtypes.h"

class kjTolvanFileDirectoryInterface;
class kjTolvanInfoPlistInterface;
class kjTolvanOSXInfoPlistInterface;
class kjTolvanSoundCoreAudio;
class kjTolvanOSXCGView;
class kjHostWindow;
class Queue;
struct QueueItem;
struct kjHostEvent;
struct kjInputEvent;

// The three arguments of main (argCnt, argVec, envVec) are in hostapplication.h.

extern unsigned char gTolvanHeadless;
extern unsigned char gQuitNowRightNow;
extern unsigned char gTolvanBrowserSubProcess;
extern unsigned char gTolvanBrowserWasHeadlessButMadeFullScreen;
extern void *SharedBrowserBitMapContextRef;

class kjTolvanMainApplication {
public:
    virtual ~kjTolvanMainApplication();

    // The start-up sequence; answers only when no image could be loaded or interpret returned.
    void runTolvan();
    // Whether runTolvan got as far as the interpreter.
    bool interpreterWasEntered = false;

    virtual void setupFloat() {}
    virtual void setupErrorRecovery();
    virtual kjTolvanFileDirectoryInterface *newFileDirectoryInterfaceInstance();
    virtual kjTolvanInfoPlistInterface *newKjTolvanInfoPlistInterfaceCreation();
    virtual void parseUnixArgs() {}
    virtual void doHeadlessSetup() {}
    virtual void doMemorySetup() {}
    virtual void findImageViaBundleOrPreferences() {}
    virtual void imageNamePut(const char *name);
    virtual void setupSoundLogic();
    virtual void setupEventQueue();
    virtual void setupTimers();
    virtual void setupAIO();
    virtual void setupMenus() {}
    virtual void setupBrowserLogic() {}
    virtual void MenuBarRestore() {}
    void fetchPreferences();
    kjTolvanInfoPlistInterface *infoPlistInterfaceLogic();
    [[noreturn]] void ioExitWithErrorCode(int status);
    [[noreturn]] void ioExit() { ioExitWithErrorCode(0); }

    bool readImageIntoMemory();

    // Paths.
    void setVMPathFromApplicationDirectory();
    std::string getVMPath() const { return vmPathStringURL; }
    std::string getImageName() const { return imageNameURL; }
    void vmPathGetlength(char *buffer, int size) const;
    void imageNameGetlength(char *buffer, int length) const;
    bool ImageNameIsEmpty() const { return !hasImageNameURL; }

    // Attributes: a NUL-terminated string, or null after failing the primitive.
    virtual const char *getAttribute(int attribute);
    void getAttributeintolength(int attribute, char *buffer, int length);

    // The URLs are kept as absolute file-system paths.
    std::string vmPathStringURL;
    std::string imageNameURL;
    bool hasImageNameURL = false;
    unsigned currentVMEncoding = 4;  // UTF-8
    std::vector<std::string> argsArguments;         // handed to the image
    std::vector<std::string> commandLineArguments;  // the whole argument list, argument 0 included
    kjTolvanFileDirectoryInterface *fileDirectoryLogic = nullptr;
    kjTolvanSoundCoreAudio *soundInterfaceLogic = nullptr;
    kjTolvanInfoPlistInterface *infoPlistInterfaceLogicObject = nullptr;
    int inputSemaphoreIndex = 0;
    Queue *eventQueue = nullptr;

    // Events: the records waiting for the image, and the passes of the window's input.
    Word ioGetNextEvent(kjInputEvent *buffer);
    virtual void processAsOldEventOrComplexEventplaceIn(QueueItem *item, kjInputEvent *buffer);
    virtual void pumpRunLoop();
    virtual void pumpRunLoopEventSendAndSignal(bool signalEach);
    // Cursors: nothing here; the host subclass shows them.
    virtual void setCursorwithMaskoffsetXoffsetY(UWord bits, UWord mask, Word offsetX, Word offsetY);

protected:
    std::string attributeString;  // the answer of the last getAttribute that builds one
};

class kjTolvanOSXApplication : public kjTolvanMainApplication {
public:
    void setupFloat() override;
    kjTolvanFileDirectoryInterface *newFileDirectoryInterfaceInstance() override;
    kjTolvanInfoPlistInterface *newKjTolvanInfoPlistInterfaceCreation() override;
    void parseUnixArgs() override;
    void doHeadlessSetup() override;
    void doMemorySetup() override;
    void findImageViaBundleOrPreferences() override;
    void imageNamePut(const char *name) override;
    void setupSoundLogic() override;
    const char *getAttribute(int attribute) override;

    // Events (the view's handlers call these).
    void pumpRunLoop() override;
    void pumpRunLoopEventSendAndSignal(bool signalEach) override;
    void pushEventToQueue(const kjInputEvent *event);
    Word mapMouseAndModifierStateToTolvanBits(const kjHostEvent &event);
    void recordMouseEvent(const kjHostEvent &event, kjTolvanOSXCGView *view);
    void recordWheelEvent(const kjHostEvent &event, kjTolvanOSXCGView *view);
    void fakeMouseWheelKeyboardEventsKeyCodeasciiwindowIndex(Word keyCode, Word ascii, Word windowIndex);
    void recordCharEvent(const std::u16string &text, kjTolvanOSXCGView *view);
    void recordKeyUpEvent(const kjHostEvent &event, kjTolvanOSXCGView *view);
    void recordWindowEventwindow(Word action, kjHostWindow *window);
    void recordDragEventnumberOfFileswherewindowIndexview(Word action, Word numberOfFiles, double x, double y,
                                                          Word windowIndex, kjTolvanOSXCGView *view);

    // Cursors, ignored when headless.
    void setCursorwithMaskoffsetXoffsetY(UWord bits, UWord mask, Word offsetX, Word offsetY) override;
    Word ioSetCursorARGBextentXextentYoffsetXoffsetY(UWord bits, Word extentX, Word extentY, Word offsetX,
                                                     Word offsetY);
    bool tolvanHasCursor = false;

    bool isImageFile(const std::string &path) const;
    bool setImageNamePathIfItWasReadable(const std::string &path);
    void attempToOpenImageFromOpenPanel();
    kjTolvanOSXInfoPlistInterface *settings();

    // Command line and environment.
    void parseArgs(const std::vector<std::string> &arguments);
    int parseArgumentpeek(const std::string &argument, const std::string &peek);
    void parseEnv(char **environment);
    [[noreturn]] void usage();
    void printUsage();
    void printUsageNotes();

    // The sources of the heap size, so that the command line wins over the environment and the
    // environment over the setting.
    bool memorySizeFromCommandLine = false;
    bool memorySizeFromEnvironment = false;
    // Whether the command line named a readable image; TOLVAN_IMAGE then leaves the name alone.
    bool imageNameFromCommandLine = false;
    // Paths the image search tried, for the message when none was readable.
    std::vector<std::string> imageSearchTried;
    // The first non-option argument when it named no readable file: the image search then
    // chooses the image, and the name still goes to it as its first argument.
    std::string unreadableImageArgument;
};

// strtobkm: the decimal number of the text, times 1024 with a k/K suffix or 1048576 with m/M.
// Stricter than a plain number reading: answers false (and leaves bytes alone) for an empty
// text, a sign, trailing characters or a result of 4 GiB or more, so that a mistyped size is
// reported instead of silently becoming another heap size.
bool strtobkm(const char *text, unsigned &bytes);

// The application object of the running process (the delegate's tolvanApplication).
kjTolvanMainApplication *kjCurrentApplication();
