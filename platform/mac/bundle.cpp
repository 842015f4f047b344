// The bundle stand-in and the path helpers that start-up uses.
#include "bundle.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <climits>
#include <cstdlib>
#include <vector>

// Answers an empty string when the link cannot be read. The helpers below carry that on: the
// bundle path is then empty too, and the resource path becomes the relative "Resources".
static std::string readExecutablePath() {
    char buffer[PATH_MAX];
    // readlink writes no terminating zero, so one byte of the buffer is held back for the one
    // stored below.
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return std::string();
    buffer[n] = 0;
    return std::string(buffer);
}

const std::string &kjBundleExecutablePath() {
    static const std::string path = readExecutablePath();
    return path;
}

const std::string &kjBundlePath() {
    // Worked out on the first call and kept. An executable at /opt/vm/tolvan gives /opt/vm, and
    // from it /opt/vm/Resources and /opt/vm/Info.plist.
    static const std::string path = kjDeletingLastPathComponent(kjBundleExecutablePath());
    return path;
}

const std::string &kjBundleResourcePath() {
    static const std::string path = kjAppendingPathComponent(kjBundlePath(), "Resources");
    return path;
}

const std::string &kjBundleInfoPlistPath() {
    static const std::string path = kjAppendingPathComponent(kjBundlePath(), "Info.plist");
    return path;
}

// An empty name means the current user, for whom a non-empty HOME wins over the password database.
// An unknown user gives an empty string, and the caller then leaves the tilde as it is.
static std::string homeDirectoryOf(const std::string &user) {
    if (user.empty()) {
        const char *home = std::getenv("HOME");
        if (home && *home) return home;
        struct passwd *pw = getpwuid(getuid());
        return pw && pw->pw_dir ? pw->pw_dir : std::string();
    }
    struct passwd *pw = getpwnam(user.c_str());
    return pw && pw->pw_dir ? pw->pw_dir : std::string();
}

// Works on the text alone, so symbolic links are not followed. With HOME=/home/u, "~/a/../b//c/"
// becomes "/home/u/b/c".
std::string kjStandardizePath(const std::string &input) {
    std::string path = input;
    if (!path.empty() && path[0] == '~') {
        size_t slash = path.find('/');
        std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
        std::string home = homeDirectoryOf(user);
        if (!home.empty()) path = home + (slash == std::string::npos ? std::string() : path.substr(slash));
    }
    bool absolute = !path.empty() && path[0] == '/';
    std::vector<std::string> parts;
    size_t i = 0;
    // The bound includes size() so that the last component is handled like the others; after a
    // trailing slash it is empty and skipped.
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        std::string part = path.substr(i, j - i);
        i = j + 1;
        if (part.empty() || part == ".") continue;
        // At the root ".." has nothing to remove and is dropped, so "/../a" gives "/a". A relative
        // path keeps it: "a/../b" stays unchanged.
        if (part == ".." && absolute) {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::string out = absolute ? "/" : "";
    for (size_t k = 0; k < parts.size(); k++) {
        if (k) out += '/';
        out += parts[k];
    }
    // A relative path such as "./" leaves no parts and becomes ".", while an empty input stays
    // empty.
    if (out.empty() && !input.empty()) out = absolute ? "/" : ".";
    return out;
}

// An empty path gives the working directory. If that cannot be read, the standardized path comes
// back still relative.
std::string kjAbsolutePath(const std::string &path) {
    std::string p = kjStandardizePath(path);
    if (!p.empty() && p[0] == '/') return p;
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return p;
    return kjStandardizePath(std::string(cwd) + "/" + p);
}

std::string kjLastPathComponent(const std::string &path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    size_t slash = p.rfind('/');
    if (slash == std::string::npos || p == "/") return p;
    return p.substr(slash + 1);
}

// Trailing slashes do not count as a component: "/a/b/" gives "/a", "/a" gives "/", and a bare "a"
// gives an empty string.
std::string kjDeletingLastPathComponent(const std::string &path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    size_t slash = p.rfind('/');
    if (slash == std::string::npos) return std::string();
    if (slash == 0) return "/";
    return p.substr(0, slash);
}

std::string kjAppendingPathComponent(const std::string &directory, const std::string &name) {
    if (directory.empty()) return name;
    if (directory.back() == '/') return directory + name;
    return directory + "/" + name;
}

// Directories are refused explicitly because access would report a readable directory as readable
// too.
bool kjIsReadableFileAtPath(const std::string &path) {
    struct stat st;
    if (path.empty() || stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
    return access(path.c_str(), R_OK) == 0;
}
