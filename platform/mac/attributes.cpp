// The attribute strings the image asks for: command-line arguments, the image and VM paths,
// and the texts naming the system, the VM and its build.
#include <sys/utsname.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "bundle.h"
#include "hostapplication.h"
#include "infoplist.h"
#include "vmservices.h"
#include "interpreterproxy.h"
#include "tolvanapplication.h"

// Version and build texts of the interpreter and the JIT.
extern const char *interpreterVersion;
extern const char *interpreterVersionJITOff;
extern const char *__interpBuildInfo;
extern const char *__jovitBuildInfo;

static const char HostBuildInfo[] = "Unix Tolvan Smalltalk host layer 1.0 " __DATE__ " " __TIME__
                                    " [5f1c2e0a-7d3b-4b8e-9c61-2a4f0e8d7b31]";
static const char SourceBuildInfo[] = "tolvan (local build) " __DATE__ " " __TIME__;

// Negative numbers index commandLineArguments directly, so -1 gives element 1 and element 0 is out
// of reach here. From 2 up, the index is one less: 2 gives argsArguments[1]. A number past either
// list fails the primitive and still answers an empty string, so callers never get null from those
// paths.
const char *kjTolvanMainApplication::getAttribute(int attribute) {
    if (attribute < 0) {
        size_t n = size_t(-Long(attribute));
        if (n < commandLineArguments.size()) return commandLineArguments[n].c_str();
        kjGetInterpreterProxy()->primitiveFail();
        return "";
    }
    if (attribute == 0) return kjBundleExecutablePath().c_str();
    if (attribute == 1) {
        // Kept in attributeString so the pointer outlives this call; the next request for
        // attribute 1 overwrites it.
        attributeString = getImageName();
        return attributeString.c_str();
    }
    size_t index = size_t(attribute) - 1;
    if (index < argsArguments.size()) return argsArguments[index].c_str();
    kjGetInterpreterProxy()->primitiveFail();
    return "";
}

// The kernel release as the system-version query would give it: one hexadecimal digit
// each for the minor and patch numbers after the major, as in 1068 for 10.6.8.
static unsigned systemVersion() {
    struct utsname u;
    if (uname(&u) != 0) return 0;
    unsigned major = 0, minor = 0, patch = 0;
    // Parts that do not parse stay 0, and text after the third number is ignored:
    // "6.8.0-45-generic" gives 6, 8, 0, packed as 0x680.
    std::sscanf(u.release, "%u.%u.%u", &major, &minor, &patch);
    // Each of these has only four bits, so a larger value would spill into its neighbour: 5.4.150
    // becomes 0x54F.
    if (minor > 15) minor = 15;
    if (patch > 15) patch = 15;
    return (major << 8) | (minor << 4) | patch;
}

static const char *processorFamily() {
    struct utsname u;
    if (uname(&u) != 0) return "unknown";
    const char *m = u.machine;
    // The second character is skipped, so i386 and i686 both match.
    if ((m[0] == 'i' && std::strcmp(m + 2, "86") == 0) || std::strcmp(m, "x86_64") == 0) return "intel";
    if (std::strncmp(m, "ppc", 3) == 0 || std::strncmp(m, "powerpc", 7) == 0) return "powerpc";
    if (std::strncmp(m, "m68k", 4) == 0) return "68K";
    return "unknown";
}

const char *kjTolvanOSXApplication::getAttribute(int attribute) {
    switch (attribute) {
    case 1001: return "Mac OS";
    case 1002: {
        // Static because the caller receives the pointer; each request rewrites it.
        static char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%X", systemVersion());
        return buffer;
    }
    case 1003: return processorFamily();
    case 1004: {
        static char interpreterVersionString[256];
        std::memset(interpreterVersionString, 0, sizeof interpreterVersionString);
        std::snprintf(interpreterVersionString, 255, "%s", jovExecutionEnabled ? interpreterVersion : interpreterVersionJITOff);
        const std::string &version = settings()->CFBundleVersion;
        if (!version.empty()) {
            size_t used = std::strlen(interpreterVersionString);
            // At most 254 characters are in use by now, so the remaining size is at least 1 and a
            // long version is cut, not overrun.
            std::snprintf(interpreterVersionString + used, 255 - used, " %s", version.c_str());
        }
        return interpreterVersionString;
    }
    case 1005: return "Aqua";
    case 1006: return HostBuildInfo;
    case 1007: return __interpBuildInfo;
    case 1008: return __jovitBuildInfo;
    case 1009: return SourceBuildInfo;
    case 1201: return "255";
    case 1202: return "0";
    default: return kjTolvanMainApplication::getAttribute(attribute);
    }
}

void kjTolvanMainApplication::getAttributeintolength(int attribute, char *buffer, int length) {
    if (!buffer || length < 1) return;
    const char *value = getAttribute(attribute);
    // Fills exactly length bytes: a shorter value is padded with zeros, but one of length or more
    // gets no terminator ("intel" into 4 bytes leaves "inte"), so readers must go by the count.
    std::strncpy(buffer, value ? value : "", size_t(length));
}

Word attributeSize(Word attribute) {
    kjTolvanMainApplication *app = kjCurrentApplication();
    if (!app) {
        kjGetInterpreterProxy()->primitiveFail();
        return 0;
    }
    const char *value = app->getAttribute(attribute);
    // The terminator is not counted. An unknown attribute answers 0 with the primitive already
    // failed by getAttribute.
    return value ? Word(std::strlen(value)) : 0;
}

Word getAttributeIntoLength(Word attribute, char *buffer, Word length) {
    // With no application the buffer is left untouched and, unlike attributeSize, the primitive
    // does not fail.
    if (kjTolvanMainApplication *app = kjCurrentApplication()) app->getAttributeintolength(attribute, buffer, length);
    return 0;
}
