// The application delegate and the stand-in for the framework's main function. The framework
// would run the launch callbacks and then its run loop, whose first pass runs runTolvan; here
// the same steps run in order on the main thread.
#include "tolvanappdelegate.h"

#include <spawn.h>
#include <cstdio>
#include "bundle.h"
#include "displayservices.h"
#include "hostapplication.h"
#include "infoplist.h"
#include "x11/hostwindow.h"
#include "screenandwindow.h"
#include "windowregistry.h"
#include "tolvanapplication.h"

extern char **environ;

TolvanOSXAppDelegate *gDelegateApp = nullptr;

kjTolvanAppDelegate::~kjTolvanAppDelegate() { delete tolvanApplication; }

void kjTolvanAppDelegate::singleThreadStart() { tolvanApplication->runTolvan(); }

// The window is registered as window 1 and its size becomes the one the next snapshot saves;
// it is first shown by the first display flush.
void kjTolvanAppDelegate::makeMainWindow() {
    void *mainWindow = createPossibleWindow();
    windowDescriptorBlock *block = AddWindowBlock();
    if (block) {
        block->handle = mainWindow;
        block->context = nullptr;
        UWord size = UWord(ioScreenSize());
        block->width = Word(size >> 16);
        block->height = Word(size & 0xFFFF);
        setSavedWindowSize(size);
    }
    ioSetFullScreen(getFullScreenFlag());
}

kjTolvanMainApplication *TolvanOSXAppDelegate::makeApplicationInstance() { return new kjTolvanOSXApplication(); }

void *TolvanOSXAppDelegate::createPossibleWindow() {
    setupWindow();
    setupMainView();
    return window;
}

// The content size is the one the image was saved with, the width rounded to a multiple of 8;
// the title is the image's file name.
void TolvanOSXAppDelegate::setupWindow() {
    UWord saved = getSavedWindowSize();
    int width = saved ? int(saved >> 16) : 640, height = saved ? int(saved & 0xFFFF) : 480;
    width = int(width / 8.0 + 0.5) * 8;
    if (width <= 0) width = 8;
    if (height <= 0) height = 8;
    window = kjCreateHostWindow(width, height, kjLastPathComponent(tolvanApplication->getImageName()));
    kjSetMainHostWindow(window);
}

void TolvanOSXAppDelegate::setupMainView() {
    mainView = new kjTolvanOSXCGView(window);
    auto *windowLogic = new kjTolvanOSXScreenAndWindow();
    windowLogic->mainViewOnWindow = mainView;
    mainView->windowLogic = windowLogic;
    windowLogic->windowIndex = 1;
    kjSetDelegateOfMainHostWindow(windowLogic);
}

double TolvanOSXAppDelegate::tolvanUIFlushPrimaryDeferNMilliseconds() {
    auto *settings = static_cast<kjTolvanOSXInfoPlistInterface *>(tolvanApplication->infoPlistInterfaceLogic());
    return settings->TolvanUIFlushPrimaryDeferNMilliseconds;
}

void TolvanOSXAppDelegate::applicationDidFinishLaunching() {
    gDelegateApp = this;
    tolvanApplication = makeApplicationInstance();
    tolvanApplication->setupEventQueue();
    singleThreadStart();
}

bool TolvanOSXAppDelegate::applicationopenFile(const std::string &fileName) {
    if (checkForFileNameOnFirstParm) {
        checkForFileNameOnFirstParm = false;
        possibleImageNameAtLaunchTime = fileName;
        hasPossibleImageNameAtLaunchTime = true;
        return true;
    }
    auto *app = static_cast<kjTolvanOSXApplication *>(tolvanApplication);
    if (!app || !app->isImageFile(fileName)) return false;
    // Every image runs in a process of its own: start a new instance on the file.
    std::string executable = kjBundleExecutablePath();
    char *arguments[] = {const_cast<char *>(executable.c_str()), const_cast<char *>(fileName.c_str()), nullptr};
    pid_t child;
    posix_spawn(&child, executable.c_str(), nullptr, nullptr, arguments, environ);
    return false;
}

int kjApplicationMain(int, char **) {
    TolvanOSXAppDelegate *delegate = new TolvanOSXAppDelegate();
    delegate->applicationWillFinishLaunching();
    delegate->applicationDidFinishLaunching();
    // runTolvan came back. With the interpreter entered, interpret has returned: the image is
    // done. Without it there is no image and no window, so an idle application would wait for
    // nothing: say so and end.
    kjTolvanMainApplication *app = delegate->tolvanApplication;
    if (app->interpreterWasEntered) {
        ioExitWithErrorCode(0);
    }
    std::fprintf(stderr, "tolvan: no image was loaded: %s\n",
                 app->ImageNameIsEmpty() ? "no image file was found" : app->getImageName().c_str());
    ioExitWithErrorCode(1);
}
