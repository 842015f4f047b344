// The host-specific steps of start-up: floating point, headless mode, memory settings, the image
// search and the sound warm-up. The Mac services they used are replaced by small stand-ins.
#include "tolvanapplication.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <string>
#include <vector>
#include "bundle.h"
#include "filedirectory.h"
#include "hostservices.h"
#include "infoplist.h"
#include "x11/hostwindow.h"
#include "soundcoreaudio.h"
#include "sounddriver.h"
#include "tolvanappdelegate.h"

void fldcw(unsigned short controlWord);

void kjTolvanOSXApplication::setupFloat() {
    // All six exceptions masked, 53-bit precision, round to nearest. Float arithmetic itself is
    // done in SSE2 registers; this keeps any x87 code (the maths library's) to double precision.
    fldcw(0x12BF);
}

kjTolvanFileDirectoryInterface *kjTolvanOSXApplication::newFileDirectoryInterfaceInstance() {
    return new kjTolvanOSXFileDirectoryInterface();
}

kjTolvanInfoPlistInterface *kjTolvanOSXApplication::newKjTolvanInfoPlistInterfaceCreation() {
    return new kjTolvanOSXInfoPlistInterface();
}

kjTolvanOSXInfoPlistInterface *kjTolvanOSXApplication::settings() {
    return static_cast<kjTolvanOSXInfoPlistInterface *>(infoPlistInterfaceLogic());
}

void kjTolvanOSXApplication::parseUnixArgs() {
    std::vector<std::string> arguments;
    for (int i = 0; i < argCnt; i++) arguments.emplace_back(argVec[i] ? argVec[i] : "");
    parseArgs(arguments);
    parseEnv(envVec);
}

// A process here is never a background-only one waiting to be made a foreground
// application: there is no process mode to change, headless or not.
void kjTolvanOSXApplication::doHeadlessSetup() {}

void kjTolvanOSXApplication::doMemorySetup() {
    // The command line wins over the environment, and both over the setting: the usage text
    // promises that "-memory" decides the heap size.
    unsigned setting = settings()->TolvanMaxHeapSize;
    if (!memorySizeFromCommandLine && !memorySizeFromEnvironment) gMaxHeapSize = setting;
}

void kjTolvanOSXApplication::imageNamePut(const char *name) {
    kjTolvanMainApplication::imageNamePut(name);
    // The window's title is the image's file name once the window exists.
    if (kjHostWindow *window = kjMainHostWindow(); window && name) window->setTitle(kjLastPathComponent(imageNameURL));
}

bool kjTolvanOSXApplication::isImageFile(const std::string &path) const {
    if (!kjIsReadableFileAtPath(path)) return false;
    std::string last = kjLastPathComponent(path);
    size_t dot = last.rfind('.');
    if (dot == std::string::npos) return false;
    std::string extension = last.substr(dot + 1);
    if (extension.size() != 5) return false;
    for (size_t i = 0; i < 5; i++)
        if ((extension[i] | 0x20) != "image"[i]) return false;
    return true;
}

// The name goes into both the image URL and the image-name buffer as the same absolute path,
// so the image that is read is the one a snapshot writes, whatever the working directory.
bool kjTolvanOSXApplication::setImageNamePathIfItWasReadable(const std::string &path) {
    imageSearchTried.push_back(path);
    if (!kjIsReadableFileAtPath(path)) return false;
    std::string absolute = kjAbsolutePath(path);
    if (absolute.size() >= size_t(ImageNameBufferSize)) {
        std::fprintf(stderr, "tolvan: the image path is too long (at most %d bytes): %s\n", ImageNameBufferSize - 1,
                     absolute.c_str());
        ioExitWithErrorCode(1);
    }
    settings()->setOverrideTolvanImageName(absolute.c_str());
    imageNamePut(imageName);
    return true;
}

void kjTolvanOSXApplication::findImageViaBundleOrPreferences() {
    std::string name;
    bool fromLaunchFile = gDelegateApp && gDelegateApp->hasPossibleImageNameAtLaunchTime;
    if (fromLaunchFile) {
        name = gDelegateApp->possibleImageNameAtLaunchTime;
    } else {
        settings();  // the settings' TolvanImageName is in the buffer by now
        name = kjStandardizePath(imageName);
    }
    bool found = false;
    if (fromLaunchFile || name != imageName || (!name.empty() && name[0] == '/')) {
        found = setImageNamePathIfItWasReadable(name);
    } else {
        found = setImageNamePathIfItWasReadable(kjAppendingPathComponent(kjBundleResourcePath(), name)) ||
                setImageNamePathIfItWasReadable(kjAppendingPathComponent(vmPathStringURL, name));
    }
    if (!found) attempToOpenImageFromOpenPanel();
    // A mistyped image name must not pass for a run of the named image.
    if (!unreadableImageArgument.empty() && !ImageNameIsEmpty())
        std::fprintf(stderr,
                     "tolvan: cannot read the image file %s; running %s instead, with %s passed to it as its "
                     "first argument\n",
                     unreadableImageArgument.c_str(), getImageName().c_str(), unreadableImageArgument.c_str());
}

// The bundle stand-in has no strings table: a localised string with an empty default value is
// its key.
static std::string localizedStringForKey(const char *key) { return key; }

// The open panel starts in the working directory and offers the files of type "image". Without
// a display to show it on (or when headless) it counts as not confirmed, and the paths that were
// tried are listed. A confirmed choice that cannot be read would leave the application with no
// image and no window, where nothing could ever be done: that run ends as if not confirmed.
void kjTolvanOSXApplication::attempToOpenImageFromOpenPanel() {
    std::vector<std::string> chosen;
    char folder[4096];
    int answer = -1;
    if (!gTolvanHeadless && getcwd(folder, sizeof folder))
        answer = kjRunOpenPanel(localizedStringForKey("TolvanSelectImagePanePrompt"), folder, "image", chosen);
    if (answer < 0) {
        std::fprintf(stderr, "tolvan: no image file found; looked for:\n");
        for (const std::string &path : imageSearchTried) std::fprintf(stderr, "  %s\n", path.c_str());
        std::fprintf(stderr, "Name an image on the command line (tolvan -help shows how).\n");
        ioExitWithErrorCode(142);
    }
    if (answer == 0) {
        std::fprintf(stderr, "tolvan: no image was chosen\n");
        ioExitWithErrorCode(142);
    }
    if (chosen.size() != 1) ioExitWithErrorCode(142);
    if (setImageNamePathIfItWasReadable(chosen[0])) return;
    std::fprintf(stderr, "tolvan: the image chosen cannot be read: %s\n", chosen[0].c_str());
    ioExitWithErrorCode(142);
}

void kjTolvanOSXApplication::setupSoundLogic() {
    kjTolvanOSXSoundCoreAudio *driver = new kjTolvanOSXSoundCoreAudio();
    driver->soundInitOverride();
    soundInterfaceLogic = driver;
    // Warm the driver up with one buffer of silence, then stop it at once. Silence opens no
    // device and the stop joins the output thread at once, so this costs start-up nothing.
    static char silence[10576];
    snd_Start(2644, 22050, 1, 0);
    snd_PlaySamplesFromAtLength(2644, addressOf(silence), 0);
    driver->snd_Stop_Force();
}
