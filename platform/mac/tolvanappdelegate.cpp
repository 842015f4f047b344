// The application delegate and the stand-in for the framework's main function. The framework
// would run the launch callbacks and then its run loop, whose first pass runs runTolvan; here
// the same steps run in order on the main thread.
#include "tolvanappdelegate.h"

#include <spawn.h>
#include <cstdio>
#include "bundle.h"
#include "hostservices.h"
#include "infoplist.h"
#include "tolvanapplication.h"

extern char **environ;

TolvanOSXAppDelegate *gDelegateApp = nullptr;

kjTolvanAppDelegate::~kjTolvanAppDelegate() { delete tolvanApplication; }

void kjTolvanAppDelegate::singleThreadStart() { tolvanApplication->runTolvan(); }

// The window block, the saved window size and the full-screen state are the display layer's;
// until it exists there is no window to register or show.
void kjTolvanAppDelegate::makeMainWindow() { createPossibleWindow(); }

kjTolvanMainApplication *TolvanOSXAppDelegate::makeApplicationInstance() { return new kjTolvanOSXApplication(); }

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
