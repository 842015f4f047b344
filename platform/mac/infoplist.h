// The settings object: every key of the application's Info.plist with its default.
// Created once by the VM application object and never changed after parseInfoPlist.
#pragma once

#include <string>
#include "propertylist.h"

extern int gTolvanUseFileMappedMMAP;
extern char gTolvanTrustedDirectoryName[1024];
extern char gTolvanUntrustedDirectoryName[1024];

class kjTolvanInfoPlistInterface {
public:
    virtual ~kjTolvanInfoPlistInterface() = default;
    // The portable base keeps only the file-mapping switch; the settings come from the subclass.
    virtual void parseInfoPlist() {}
    virtual void setOverrideTolvanImageName(const char *name);
    void *defaults = nullptr;  // the user-defaults store; none on this host
    bool TolvanUseFileMappedMMAP = false;
};

class kjTolvanOSXInfoPlistInterface : public kjTolvanInfoPlistInterface {
public:
    // Reads Info.plist from the bundle (the executable's directory). A missing file leaves
    // every default; a malformed one is reported on standard error and leaves every default.
    void parseInfoPlist() override;
    // Parses from an already read dictionary (the tests hand one in).
    void parseInfoPlistDictionary(const kjPropertyListValue &dictionary);

    int getTolvanMouseMappingsAtby(int row, int button) const { return TolvanMouseMappings[row & 3][button & 3]; }
    int getTolvanBrowserMouseMappingsAtby(int row, int button) const {
        return TolvanBrowserMouseMappings[row & 3][button & 3];
    }
    // Joins a relative path to the resources folder.
    std::string fixupNonAbsolutePath(const std::string &path) const;
    // Standardises; with relativeToResources set, a relative result is joined to the resources
    // folder and standardised again. Answers the path of the file URL.
    std::string expandNSStringIntoNSURLrelativeToResources(const std::string &path, bool relativeToResources) const;

    void setTolvanNumStackPages(const kjPropertyListValue &v) { TolvanNumStackPages = int(v.integerValue()); }
    void setTolvanEdenBytes(const kjPropertyListValue &v) { TolvanEdenBytes = int(v.integerValue()); }
    void setTolvanDebug(const kjPropertyListValue &v) { TolvanDebug = int(v.integerValue()); }
    void setTolvanQuitOnQuitAppleEvent(const kjPropertyListValue &v) { TolvanQuitOnQuitAppleEvent = v.boolValue(); }
    void setTolvanUseFileMappedMMAP(const kjPropertyListValue &v);
    void setTolvanMaxHeapSize(const kjPropertyListValue &v) { TolvanMaxHeapSize = unsigned(v.integerValue()); }
    void setTolvanUIFlushPrimaryDeferNMilliseconds(const kjPropertyListValue &v) {
        TolvanUIFlushPrimaryDeferNMilliseconds = v.doubleValue() / 1000.0;
    }
    void setTolvanUIFadeForFullScreenInSeconds(const kjPropertyListValue &v) {
        TolvanUIFadeForFullScreenInSeconds = float(v.doubleValue());
    }
    void setTolvanUnTrustedDirectory(const std::string &path);
    void setTolvanTrustedDirectory(const std::string &path);
    void setTolvanPluginsBuiltInOrLocalOnly(const kjPropertyListValue &v) { TolvanPluginsBuiltInOrLocalOnly = v.boolValue(); }
    void setTolvanExplicitWindowOpenNeeded(const kjPropertyListValue &v) { TolvanExplicitWindowOpenNeeded = v.boolValue(); }
    void setTolvanAllowNativeCodeCalls(const kjPropertyListValue &v) { TolvanAllowNativeCodeCalls = v.boolValue(); }

    int TolvanDebug = 0;
    bool TolvanQuitOnQuitAppleEvent = false;
    bool TolvanPluginsBuiltInOrLocalOnly = true;
    bool TolvanExplicitWindowOpenNeeded = false;
    // Native code stored in methods runs only where the host's owner allowed it here.
    bool TolvanAllowNativeCodeCalls = false;
    unsigned TolvanMaxHeapSize = 0x20000000;
    std::string TolvanUnTrustedDirectory;  // path of the file URL
    std::string TolvanTrustedDirectory;
    bool hasTolvanResourceDirectory = false;
    kjPropertyListValue TolvanResourceDirectory;  // as found; nil when hasTolvanResourceDirectory is false
    double TolvanUIFlushPrimaryDeferNMilliseconds = 0.020;  // seconds
    float TolvanUIFadeForFullScreenInSeconds = 1.5f;
    int TolvanMouseMappings[4][4] = {};
    int TolvanBrowserMouseMappings[4][4] = {};
    int TolvanNumStackPages = 0;
    int TolvanEdenBytes = 0;
    // Whether the Info.plist was found and read, and its bundle version (attribute 1004).
    bool infoPlistWasRead = false;
    std::string CFBundleVersion;
};
