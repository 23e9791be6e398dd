#pragma once
// Where XDG_RUNTIME_DIR is unset, Qt makes runtime-<user> in the temporary folder
// when the application starts and leaves it there. The process is given a runtime
// folder of its own instead, tarvelo-runtime-<pid>-XXXXXX in TMPDIR (else /tmp),
// held by a lock and removed when the run ends; one whose run was killed is
// removed by the next run.
#include <string>

namespace tarvelo {

class RuntimeFolder {
public:
    // Sets XDG_RUNTIME_DIR to a new folder when it is unset or empty; else does nothing.
    RuntimeFolder();
    ~RuntimeFolder();  // removes the folder and unsets the variable again
    RuntimeFolder(const RuntimeFolder&) = delete;
    RuntimeFolder& operator=(const RuntimeFolder&) = delete;

    const std::string& Path() const { return path_; }  // "" when the user's is in use

private:
    std::string path_;
    int lockFd_ = -1;
};

// The user's XDG_RUNTIME_DIR, or nullptr when unset or the one a RuntimeFolder gave.
const char* UserRuntimeDir();

}  // namespace tarvelo
