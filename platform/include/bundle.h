// The application bundle on this host: the directory of the executable holds Info.plist and a
// Resources/ directory, as Contents/ and Contents/Resources/ do in a bundle.
#pragma once

#include <string>

// The executable's absolute path, from the process's own record of it.
const std::string &kjBundleExecutablePath();
// The directory of the executable: the bundle, and also the folder the image search calls the
// VM folder (the bundle is not nested in a folder of its own here).
const std::string &kjBundlePath();
const std::string &kjBundleResourcePath();
const std::string &kjBundleInfoPlistPath();

// Path helpers in the manner of the framework's path strings.
// Expands a leading "~" or "~user", removes "." components, empty components and a trailing
// "/", and for an absolute path resolves ".." components.
std::string kjStandardizePath(const std::string &path);
// An absolute form of the path (relative paths are taken from the working directory), standardised.
std::string kjAbsolutePath(const std::string &path);
std::string kjLastPathComponent(const std::string &path);
std::string kjDeletingLastPathComponent(const std::string &path);
std::string kjAppendingPathComponent(const std::string &directory, const std::string &name);
// A readable file that is not a directory.
bool kjIsReadableFileAtPath(const std::string &path);
