#pragma once
// The browser's profile folder: a fresh one a run, held by a lock for as long as the
// run lives and removed with it. The browser's other files (its temporary files,
// configuration, cache, data) go inside it too, so that nothing of the run is left
// elsewhere; a folder that a killed run left behind is removed by the next start.
#include <string>
#include <vector>

namespace tarvelo::browser {

// Removes profile folders whose run is no longer alive: in tempDir, or without
// it where this process's browsers put theirs.
void RemoveStaleProfiles(const std::string& tempDir);
void RemoveStaleProfiles();

// Kills the processes whose command line names the folder. The browser's crash
// handler leaves the process group and its parent; this is how it is found.
void KillProcessesUsing(const std::string& profileDir);

class ProfileFolder {
public:
    // Removes dead runs' folders, then makes this run's and takes its lock;
    // EStartError when no folder can be made.
    ProfileFolder();
    // Releases the lock and removes the folder, with the singleton socket's folder
    // when that lies outside it.
    ~ProfileFolder();
    ProfileFolder(const ProfileFolder&) = delete;
    ProfileFolder& operator=(const ProfileFolder&) = delete;

    const std::string& Path() const { return path_; }
    // This process's environment, with the browser's temporary, configuration,
    // cache, data, state and runtime folders moved into this one.
    const std::vector<std::string>& BrowserEnvironment() const { return environment_; }

private:
    std::string path_;
    int lockFd_ = -1;
    std::vector<std::string> environment_;
};

}  // namespace tarvelo::browser
