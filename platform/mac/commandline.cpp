// The command line, the environment variables and the usage text.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "audioqueue.h"
#include "vmservices.h"
#include "hostservices.h"
#include "infoplist.h"
#include "tolvanapplication.h"

// Reads a decimal size with an optional k or m suffix, so "512m" gives 536870912. bytes is written
// only on success, so a caller's value survives a refused text.
bool strtobkm(const char *text, unsigned &bytes) {
    if (!text) return false;
    const char *p = text;
    while (*p == ' ' || *p == '\t') p++;
    if (*p < '0' || *p > '9') return false;
    unsigned long long value = 0;
    while (*p >= '0' && *p <= '9') {
        value = value * 10 + unsigned(*p - '0');
        // Testing after each digit keeps the value far below the 64-bit limit however long the
        // text is, and the largest one let through can still be multiplied by 1048576 without
        // overflow.
        if (value >= (1ULL << 32)) return false;
        p++;
    }
    if (*p == 'k' || *p == 'K') {
        value *= 1024;
        p++;
    } else if (*p == 'm' || *p == 'M') {
        value *= 1048576;
        p++;
    }
    // The suffix can push the value over the limit, so it is tested again: "4095m" passes, "4096m"
    // is exactly 2^32 and is refused. Anything left after the suffix, as in "512mb", is refused as
    // well.
    if (*p != 0 || value >= (1ULL << 32)) return false;
    bytes = unsigned(value);
    return true;
}

void kjTolvanOSXApplication::printUsage() {
    std::printf("\nCommon <option>s:\n");
    std::printf("  -help                 print this help message, then exit\n");
    std::printf("  -memory <size>[mk]    use fixed heap size (added to image size)\n");
    std::printf("  -headless             run in headless (no window) mode (default: false)\n");
}

void kjTolvanOSXApplication::printUsageNotes() {
    std::printf("  If `-memory' is not specified then the heap will grow dynamically.\n");
    std::printf("  <argument>s are ignored, but are processed by the Tolvan image.\n");
    std::printf("  The first <argument> normally names a Tolvan `script' to execute.\n");
    std::printf("  Precede <arguments> by `--' to use default image.\n");
}

// Ends the run with code 1, for -help as well as for an unknown option.
void kjTolvanOSXApplication::usage() {
    std::printf("Usage: [<option>...] [<imageName> [<argument>...]]\n");
    std::printf("       [<option>...] -- [<argument>...]\n");
    printUsage();
    std::printf("\nNotes:\n");
    std::printf("  <imageName> defaults to `Tolvan.image'.\n");
    printUsageNotes();
    std::fflush(stdout);
    ioExitWithErrorCode(1);
}

// Only prints the message; each caller ends the run itself. source names the option or the
// variable the value came from.
static void reportBadMemorySize(const char *source, const std::string &value) {
    std::fprintf(stderr,
                 "tolvan: bad heap size for %s: '%s' (expected a whole number of bytes below 4 GiB, "
                 "optionally followed by k or m, as in 512m)\n",
                 source, value.c_str());
}

// A setting that does not parse would be ignored or read as something else: the run stops
// before the image is read.
[[noreturn]] static void refuseSetting(const char *name, const char *value, const char *expected) {
    std::fprintf(stderr, "tolvan: bad value for %s: '%s' (expected %s)\n", name, value, expected);
    ioExitWithErrorCode(1);
}

// Answers how many arguments the option used.
int kjTolvanOSXApplication::parseArgumentpeek(const std::string &argument, const std::string &peek) {
    // The macOS Finder can pass a process serial number in this form at launch; it is accepted and
    // ignored.
    if (argument.compare(0, 5, "-psn_") == 0) return 1;
    if (argument == "-help") usage();
    if (argument == "-headless") {
        gTolvanHeadless = 1;
        return 1;
    }
    if (argument == "-memory") {
        unsigned bytes = 0;
        // When -memory is the last argument, peek is empty and fails to parse, so a missing size
        // stops the run like a malformed one.
        if (!strtobkm(peek.c_str(), bytes)) {
            reportBadMemorySize("-memory", peek);
            ioExitWithErrorCode(1);
        }
        gMaxHeapSize = bytes;
        // parseEnv skips TOLVAN_MEMORY when this is set, so the command line wins only if it is
        // parsed before the environment.
        memorySizeFromCommandLine = true;
        // Two arguments are used up. With 1 the size would be looked at next and taken for the
        // image name.
        return 2;
    }
    std::fprintf(stderr, "unknown option: %s\n", argument.c_str());
    usage();
}

// Splits the command line into VM options and the arguments kept for the image. "tolvan -memory
// 512m my.image a -b" sets the heap size and keeps my.image, a and -b: once the image name is
// seen, a leading dash no longer marks an option.
void kjTolvanOSXApplication::parseArgs(const std::vector<std::string> &arguments) {
    commandLineArguments = arguments;
    argsArguments.clear();
    if (arguments.size() <= 1) return;
    std::vector<std::string> rest(arguments.begin() + 1, arguments.end());
    bool optionsDone = false;
    for (size_t i = 0; i < rest.size();) {
        const std::string &argument = rest[i];
        // Ends the options without naming an image, so the argument that follows is kept as a
        // plain argument and not tried as an image file.
        if (argument == "--") {
            optionsDone = true;
            i++;
        } else if (optionsDone) {
            argsArguments.push_back(argument);
            i++;
        } else if (!argument.empty() && argument[0] == '-') {
            const std::string peek = i + 1 < rest.size() ? rest[i + 1] : std::string();
            // The step is the count the option used, which must be at least 1 or the loop would
            // not advance.
            i += size_t(parseArgumentpeek(argument, peek));
        } else {
            // An unreadable name is remembered apart and leaves imageNameFromCommandLine unset, so
            // TOLVAN_IMAGE can still supply the image. Either way the name becomes the first kept
            // argument.
            if (setImageNamePathIfItWasReadable(argument)) imageNameFromCommandLine = true;
            else unreadableImageArgument = argument;
            argsArguments.push_back(argument);
            optionsDone = true;
            i++;
        }
    }
}

// Goes once through the NAME=value entries and ignores names it does not know. Each compared
// length includes the equals sign, so e plus that length is the start of the value. A null
// environment leaves just the default set here.
void kjTolvanOSXApplication::parseEnv(char **environment) {
    // The VM runs machine code unless TOLVAN_JIT=off keeps every method interpreted.
    jovExecutionEnabled = true;
    if (!environment) return;
    for (char **entry = environment; *entry; entry++) {
        const char *e = *entry;
        if (std::strncmp(e, "TOLVAN_IMAGE=", 13) == 0) {
            // The image named on the command line stays the one read and the one written.
            // An empty value names nothing; one too long for the name buffer would be cut short
            // and so name another file.
            const char *value = e + 13;
            if (imageNameFromCommandLine || !*value) continue;
            // A length equal to the buffer size is refused too, because the terminating zero needs
            // the last byte.
            if (std::strlen(value) >= size_t(ImageNameBufferSize)) {
                std::fprintf(stderr, "tolvan: TOLVAN_IMAGE is too long (at most %d bytes)\n", ImageNameBufferSize - 1);
                ioExitWithErrorCode(1);
            }
            settings()->setOverrideTolvanImageName(value);
        } else if (std::strncmp(e, "TOLVAN_MEMORY=", 14) == 0) {
            // Skipped before parsing, so a malformed TOLVAN_MEMORY does not stop a run that was
            // given -memory.
            if (memorySizeFromCommandLine) continue;
            unsigned bytes = 0;
            if (!strtobkm(e + 14, bytes)) {
                reportBadMemorySize("TOLVAN_MEMORY", e + 14);
                ioExitWithErrorCode(1);
            }
            gMaxHeapSize = bytes;
            memorySizeFromEnvironment = true;
        } else if (std::strncmp(e, "TOLVAN_JIT=", 11) == 0) {
            // A misspelt value would quietly run the other mode: refuse it.
            if (!setJovExecutionFrom(e + 11)) refuseSetting("TOLVAN_JIT", e + 11, "on or off");
        } else if (std::strncmp(e, "TOLVAN_GC_STRESS=", 17) == 0) {
            // These numbers are local and go no further from here; the branch only decides whether
            // the run may go on.
            UWord eden, full;
            Word verify;
            if (!parseGCStressSetting(e + 17, eden, full, verify))
                refuseSetting("TOLVAN_GC_STRESS", e + 17, "EDEN_BYTES[,FULL_EVERY[,VERIFY]], whole numbers, as in 4096,8,1");
        } else if (std::strncmp(e, "TOLVAN_FAIL_PRIMITIVES=", 23) == 0) {
            // Checked at start-up so that a mistyped list ends the run with a message.
            if (!failingPrimitivesSettingIsValid(e + 23))
                refuseSetting("TOLVAN_FAIL_PRIMITIVES", e + 23,
                              "primitive numbers, ranges of them and module names, separated by commas, as in "
                              "21-37,LargeIntegers");
        } else if (std::strncmp(e, "TOLVAN_SOUND_OUTPUT=", 20) == 0) {
            // The first argument selects the direction, because the accepted names differ: "none"
            // belongs to output and "silence" to input.
            if (!kjSoundSettingIsValid(true, e + 20)) refuseSetting("TOLVAN_SOUND_OUTPUT", e + 20, "alsa, none or wav:PATH");
        } else if (std::strncmp(e, "TOLVAN_SOUND_INPUT=", 19) == 0) {
            if (!kjSoundSettingIsValid(false, e + 19))
                refuseSetting("TOLVAN_SOUND_INPUT", e + 19, "alsa, silence or wav:PATH");
        }
    }
}
