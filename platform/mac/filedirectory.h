// The directory-service object that start-up creates. Directory listing itself belongs to the
// directory services; start-up needs only the working-directory step.
#pragma once

#include <string>

class kjTolvanFileDirectoryInterface {
public:
    virtual ~kjTolvanFileDirectoryInterface() = default;
    // Answers YES and changes nothing: the VM keeps the working directory it was started in.
    virtual bool setWorkingDirectory() { return true; }
    // The portable class leaves paths as they are.
    virtual std::string resolvedAliasFiles(const std::string &path) { return path; }
};

// Mac aliases have no counterpart here beyond symbolic links, which the system resolves on
// open, so the subclass keeps the portable behaviour.
class kjTolvanOSXFileDirectoryInterface : public kjTolvanFileDirectoryInterface {};
