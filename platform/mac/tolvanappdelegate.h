// The application delegate, which the application framework calls when launching finishes,
// and the small run of the framework that this host needs to drive it.
#pragma once

#include <string>

class kjTolvanMainApplication;
class kjHostWindow;
class kjTolvanOSXCGView;

class kjTolvanAppDelegate {
public:
    virtual ~kjTolvanAppDelegate();
    virtual kjTolvanMainApplication *makeApplicationInstance() { return nullptr; }
    virtual void *createPossibleWindow() { return nullptr; }
    virtual double tolvanUIFlushPrimaryDeferNMilliseconds() { return 0.0333; }
    // Runs runTolvan on the main thread, as the framework's run loop does with a perform.
    void singleThreadStart();
    void makeMainWindowOnMainThread() {}
    void makeMainWindow();

    kjTolvanMainApplication *tolvanApplication = nullptr;
};

class TolvanOSXAppDelegate : public kjTolvanAppDelegate {
public:
    kjTolvanMainApplication *makeApplicationInstance() override;
    // The main window, its view and its delegate.
    void *createPossibleWindow() override;
    void setupWindow();
    void setupMainView();
    double tolvanUIFlushPrimaryDeferNMilliseconds() override;

    void applicationWillFinishLaunching() { checkForFileNameOnFirstParm = true; }
    void applicationDidFinishLaunching();
    // A file the system asks the application to open: the first becomes the launch image;
    // later image files each start a process of their own.
    bool applicationopenFile(const std::string &fileName);
    // Quitting becomes a window close that the image decides on; nothing ends here.
    bool applicationShouldTerminate() { return false; }
    bool applicationShouldTerminateAfterLastWindowClosed() { return false; }

    kjHostWindow *window = nullptr;
    kjTolvanOSXCGView *mainView = nullptr;
    bool checkForFileNameOnFirstParm = false;
    bool hasPossibleImageNameAtLaunchTime = false;
    std::string possibleImageNameAtLaunchTime;
};

extern TolvanOSXAppDelegate *gDelegateApp;

// The stand-in for the framework's main function: runs the launch callbacks, then the start-up,
// and ends the process when start-up comes back (the image quits through ioExitWithErrorCode).
int kjApplicationMain(int argc, char **argv);
