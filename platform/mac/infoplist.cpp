// The settings object: reads Info.plist key by key, each missing key taking its default.
#include "infoplist.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>
#include "bundle.h"
#include "hostapplication.h"

// Loads the application's settings from its property list, or from a dictionary handed in, and
// stores each through a setter that converts it. parseInfoPlist reads and checks the file, then
// passes a dictionary on in every case, so the defaults are applied in one place,
// parseInfoPlistDictionary. Three settings are also copied into the globals below, and the image
// name goes straight into the imageName buffer, so code can read them without the settings object.
// Those globals reflect the settings only once parsing has run.
int gTolvanUseFileMappedMMAP = 0;
char gTolvanTrustedDirectoryName[1024];
char gTolvanUntrustedDirectoryName[1024];

// Starts with a slash, so expandNSStringIntoNSURLrelativeToResources does not join it to the
// resources folder.
static const char *const DefaultDirectory = "/foobar/tooBar/forTolvan/bogus/";

// Copies with the bound of the whole buffer, always terminating.
static void boundedCopy(char *destination, const char *source, size_t size) {
    std::snprintf(destination, size, "%s", source);
}
// Writes only when a character fits beside the terminator: with size 1024 and 1022 used, one more
// goes in; with 1023 used, the text stays as it was.
static void boundedAppend(char *destination, const char *source, size_t size) {
    size_t used = std::strlen(destination);
    if (used + 1 < size) std::snprintf(destination + used, size - used, "%s", source);
}

// A null name keeps the current one. Only the global buffer changes; the application object's
// imageNameURL is set separately, through imageNamePut.
void kjTolvanInfoPlistInterface::setOverrideTolvanImageName(const char *name) {
    if (name) boundedCopy(imageName, name, ImageNameBufferSize);
}

void kjTolvanOSXInfoPlistInterface::setTolvanUseFileMappedMMAP(const kjPropertyListValue &v) {
    TolvanUseFileMappedMMAP = v.boolValue();
    gTolvanUseFileMappedMMAP = TolvanUseFileMappedMMAP ? 1 : 0;
}

std::string kjTolvanOSXInfoPlistInterface::fixupNonAbsolutePath(const std::string &path) const {
    if (!path.empty() && path[0] == '/') return path;
    return kjAppendingPathComponent(kjBundleResourcePath(), path);
}

std::string kjTolvanOSXInfoPlistInterface::expandNSStringIntoNSURLrelativeToResources(const std::string &path,
                                                                                   bool relativeToResources) const {
    // Standardising comes first, so the slash test judges the cleaned path. An empty result counts
    // as relative.
    std::string p = kjStandardizePath(path);
    if (relativeToResources && (p.empty() || p[0] != '/')) p = kjStandardizePath(fixupNonAbsolutePath(p));
    return kjAbsolutePath(p);
}

void kjTolvanOSXInfoPlistInterface::setTolvanUnTrustedDirectory(const std::string &path) {
    TolvanUnTrustedDirectory = expandNSStringIntoNSURLrelativeToResources(path, true);
    // The global gets a trailing slash that the member lacks: a member of "/a/b" gives "/a/b/".
    // The member must be set first, since the copy is taken from it.
    boundedCopy(gTolvanUntrustedDirectoryName, TolvanUnTrustedDirectory.c_str(), sizeof gTolvanUntrustedDirectoryName);
    boundedAppend(gTolvanUntrustedDirectoryName, "/", sizeof gTolvanUntrustedDirectoryName);
}

void kjTolvanOSXInfoPlistInterface::setTolvanTrustedDirectory(const std::string &path) {
    TolvanTrustedDirectory = expandNSStringIntoNSURLrelativeToResources(path, true);
    boundedCopy(gTolvanTrustedDirectoryName, TolvanTrustedDirectory.c_str(), sizeof gTolvanTrustedDirectoryName);
    boundedAppend(gTolvanTrustedDirectoryName, "/", sizeof gTolvanTrustedDirectoryName);
}

void kjTolvanOSXInfoPlistInterface::parseInfoPlist() {
    kjPropertyListValue dictionary;
    std::string message;
    const std::string &path = kjBundleInfoPlistPath();
    // Testing for existence first keeps a missing file silent; only a file that is there but
    // unusable is reported.
    if (access(path.c_str(), F_OK) == 0) {
        if (kjReadPropertyListFile(path, dictionary, message) && dictionary.kind == kjPropertyListValue::Dictionary) {
            infoPlistWasRead = true;
        } else {
            // A file that was read but holds, say, an array leaves no message from the reader, so
            // one is supplied.
            if (message.empty()) message = "the top level is not a dictionary";
            std::fprintf(stderr, "tolvan: ignoring the settings in %s: %s\n", path.c_str(), message.c_str());
            // Drops whatever the failed read left behind, so no key of a rejected file reaches the
            // settings.
            dictionary = kjPropertyListValue();
        }
    }
    // An empty value must still be a dictionary for the key lookups; with no keys in it, each
    // setting falls back to its default.
    dictionary.kind = kjPropertyListValue::Dictionary;
    parseInfoPlistDictionary(dictionary);
}

// These wrappers give a default the same type as a value from the file, so both go through the
// same setter and its conversion.
static kjPropertyListValue numberValue(long long n) {
    kjPropertyListValue v;
    v.kind = kjPropertyListValue::Integer;
    v.integer = n;
    return v;
}
static kjPropertyListValue realValue(double d) {
    kjPropertyListValue v;
    v.kind = kjPropertyListValue::Real;
    v.real = d;
    return v;
}
static kjPropertyListValue boolValue(bool b) {
    kjPropertyListValue v;
    v.kind = kjPropertyListValue::Boolean;
    v.boolean = b;
    return v;
}

// A string setting: a string value as it is, any other kind as its textual form is not
// meaningful, so it takes the default.
static std::string stringSetting(const kjPropertyListValue &dictionary, const char *key, const char *fallback) {
    const kjPropertyListValue *v = dictionary.objectForKey(key);
    if (v && v->kind == kjPropertyListValue::String) return v->string;
    return fallback;
}

void kjTolvanOSXInfoPlistInterface::parseInfoPlistDictionary(const kjPropertyListValue &d) {
    // The result may refer to the fallback, a temporary that lives only until the end of the
    // calling statement. Pass it straight to a setter; never keep the reference.
    auto value = [&](const char *key, const kjPropertyListValue &fallback) -> const kjPropertyListValue & {
        const kjPropertyListValue *v = d.objectForKey(key);
        return v ? *v : fallback;
    };
    setTolvanNumStackPages(value("TolvanNumStackPages", numberValue(0)));
    setTolvanEdenBytes(value("TolvanEdenBytes", numberValue(0)));
    setTolvanDebug(value("TolvanDebug", numberValue(0)));
    setTolvanQuitOnQuitAppleEvent(value("TolvanQuitOnQuitAppleEvent", boolValue(false)));
    setTolvanUseFileMappedMMAP(value("TolvanUseFileMappedMMAP", boolValue(false)));
    setTolvanMaxHeapSize(value("TolvanMaxHeapSize", numberValue(536870912)));
    // The key is in milliseconds, but the setter divides by 1000, so the default of 20 is stored
    // as 0.020 seconds.
    setTolvanUIFlushPrimaryDeferNMilliseconds(value("TolvanUIFlushPrimaryDeferNMilliseconds", numberValue(20)));
    setTolvanUIFadeForFullScreenInSeconds(value("TolvanUIFadeForFullScreenInSeconds", realValue(1.5)));
    setTolvanUnTrustedDirectory(stringSetting(d, "TolvanUnTrustedDirectory", DefaultDirectory));
    setTolvanTrustedDirectory(stringSetting(d, "TolvanTrustedDirectory", DefaultDirectory));
    // Has no default: the value is kept in whatever kind it was found, and the flag tells whether
    // there was one.
    if (const kjPropertyListValue *v = d.objectForKey("TolvanResourceDirectory")) {
        hasTolvanResourceDirectory = true;
        TolvanResourceDirectory = *v;
    }
    setTolvanPluginsBuiltInOrLocalOnly(value("TolvanPluginsBuiltInOrLocalOnly", boolValue(true)));
    setTolvanExplicitWindowOpenNeeded(value("TolvanExplicitWindowOpenNeeded", boolValue(false)));
    setTolvanAllowNativeCodeCalls(value("TolvanAllowNativeCodeCalls", boolValue(false)));
    // Only a missing key selects the default name. A value that is not a string leaves imageName
    // as it stands.
    const kjPropertyListValue *name = d.objectForKey("TolvanImageName");
    if (!name) setOverrideTolvanImageName("Tolvan.image");
    else if (name->kind == kjPropertyListValue::String) setOverrideTolvanImageName(name->string.c_str());

    // Mouse mappings: rows None, Cmd, Option, Control; framework buttons 1 to 3.
    static const char *const rows[4] = {"None", "Cmd", "Option", "Control"};
    // Column 0 is a filler that lets the button number index directly. For Cmd with button 1, the
    // key is TolvanMouseCmdButton1 and the default is defaults[1][1], 3.
    static const int defaults[4][4] = {{0, 1, 3, 2}, {0, 3, 3, 2}, {0, 2, 3, 2}, {0, 1, 3, 2}};
    for (int browser = 0; browser < 2; browser++) {
        int(*table)[4] = browser ? TolvanBrowserMouseMappings : TolvanMouseMappings;
        for (int row = 0; row < 4; row++)
            for (int button = 1; button <= 3; button++) {
                char key[64];
                std::snprintf(key, sizeof key, "%s%sButton%d", browser ? "TolvanBrowserMouse" : "TolvanMouse", rows[row],
                              button);
                const kjPropertyListValue *v = d.objectForKey(key);
                // A VM button outside 1 to 3 would reach the image as a button it cannot have.
                long long vmButton = v ? v->integerValue() : defaults[row][button];
                // The range is tested on the long long, before narrowing to int. A value of 5 for
                // TolvanMouseCmdButton1 is refused and becomes 3.
                table[row][button] = vmButton >= 1 && vmButton <= 3 ? int(vmButton) : defaults[row][button];
            }
    }
    CFBundleVersion = stringSetting(d, "CFBundleVersion", "");
}
