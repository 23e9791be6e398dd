#include "browser/ProfileFolder.h"

#include "common/Errors.h"
#include "common/FolderLock.h"
#include "common/RuntimeFolder.h"
#include "common/Trace.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <string_view>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

namespace tarvelo::browser {
namespace {

constexpr const char* kProfilePrefix = "tarvelo-profile-";

bool IsFolder(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool IsFile(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Where the user's own data lies, fonts among them; empty when there is no home.
std::string UserDataDir() {
    if (const char* dir = std::getenv("XDG_DATA_HOME"); dir && *dir)
        return dir;
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::string(home) + "/.local/share";
    return {};
}

bool WritableDir(const char* dir) {
    struct stat info;
    return dir && *dir && stat(dir, &info) == 0 && S_ISDIR(info.st_mode) && access(dir, W_OK | X_OK) == 0;
}

// Only our own real folders are cleaned up: in a shared temporary folder another
// user could name a folder like ours, or swap one for a link, to steer a removal.
bool OwnFolder(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == geteuid();
}

// Where profile folders go: $TMPDIR when the user set one; else memory-backed
// runtime space, since a profile lives for one run and writing it to a disk (and
// discarding it there) only costs time; else /tmp.
std::string TempDir() {
    if (const char* dir = std::getenv("TMPDIR"); dir && *dir)
        return dir;
    for (const char* dir : {UserRuntimeDir(), "/dev/shm"})
        if (WritableDir(dir))
            return dir;
    return "/tmp";
}

// Chromium makes a folder for its singleton socket in its TMPDIR, and a socket's
// path holds fewer bytes than sun_path.
bool SocketFitsIn(const std::string& dir) {
    return (dir + "/org.chromium.Chromium.XXXXXX/SingletonSocket").size() < sizeof(sockaddr_un{}.sun_path);
}

std::string LinkTarget(const std::string& path) {
    char target[4096];
    const ssize_t n = readlink(path.c_str(), target, sizeof target);
    return n > 0 ? std::string(target, size_t(n)) : std::string();
}

// The folder of a profile's singleton socket, also when it lies outside the profile:
// the profile links to the socket, and the folder holds the same cookie link.
void RemoveSingletonFolder(const std::string& profileDir) {
    const std::string socket = LinkTarget(profileDir + "/SingletonSocket");
    const size_t slash = socket.rfind('/');
    const std::string cookie = LinkTarget(profileDir + "/SingletonCookie");
    if (slash == std::string::npos || slash == 0 || cookie.empty())
        return;
    const std::string folder = socket.substr(0, slash);
    if (OwnFolder(folder) && LinkTarget(folder + "/SingletonCookie") == cookie)
        RemoveTree(folder);
}

bool ProcessAlive(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

// The user's own fonts lie in their data folder, which is not the browser's: its
// fontconfig is told of them by their real path (a link's would give root a new
// entry in the system's font cache each run).
void KeepUserFonts(const std::string& configDir) {
    const std::string userData = UserDataDir();
    if (userData.empty() || !IsFolder(userData + "/fonts"))
        return;
    std::string folder;
    for (const char c : userData + "/fonts")
        folder += c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : std::string(1, c);
    mkdir(configDir.c_str(), 0700);
    mkdir((configDir + "/fontconfig").c_str(), 0700);
    std::ofstream(configDir + "/fontconfig/fonts.conf")
        << "<?xml version=\"1.0\"?>\n<fontconfig><dir>" << folder << "</dir></fontconfig>\n";
}

// A certificate database the user has in their data folder holds the certificates
// they trust: the browser gets it through a link. It only reads a database that
// exists, where it would fill an empty folder, so one without its file is left out.
void KeepUserCertificates(const std::string& dataDir) {
    const std::string userData = UserDataDir();
    if (userData.empty() || !IsFile(userData + "/pki/nssdb/cert9.db"))
        return;
    mkdir(dataDir.c_str(), 0700);
    // Without the link the browser makes a database of its own, trusting fewer sites.
    [[maybe_unused]] const int linked = symlink((userData + "/pki").c_str(), (dataDir + "/pki").c_str());
}

}  // namespace

void KillProcessesUsing(const std::string& profileDir) {
    DIR* proc = opendir("/proc");
    if (!proc)
        return;
    std::vector<char> cmdline(1 << 16);
    while (dirent* entry = readdir(proc)) {
        const pid_t pid = pid_t(std::atol(entry->d_name));
        if (pid <= 0 || pid == getpid())
            continue;
        // Plain reads: a process may end between open and read, and that is no error.
        const int fd = ::open((std::string("/proc/") + entry->d_name + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        const ssize_t n = ::read(fd, cmdline.data(), cmdline.size());
        ::close(fd);
        if (n > 0 && std::string_view(cmdline.data(), size_t(n)).find(profileDir) != std::string_view::npos)
            kill(pid, SIGKILL);
    }
    closedir(proc);
}

void RemoveStaleProfiles() { RemoveStaleProfiles(TempDir()); }

void RemoveStaleProfiles(const std::string& tempDir) {
    DIR* dir = opendir(tempDir.c_str());
    if (!dir)
        return;
    const size_t prefixLength = std::strlen(kProfilePrefix);
    while (dirent* entry = readdir(dir)) {
        if (std::strncmp(entry->d_name, kProfilePrefix, prefixLength) != 0)
            continue;
        const std::string folder = tempDir + "/" + entry->d_name;
        if (!OwnFolder(folder))
            continue;
        const pid_t owner = pid_t(std::atol(entry->d_name + prefixLength));
        if (FolderLockFree(folder).value_or(!ProcessAlive(owner))) {
            KillProcessesUsing(folder);
            RemoveSingletonFolder(folder);
            RemoveTree(folder);
        }
    }
    closedir(dir);
}

ProfileFolder::ProfileFolder() {
    const std::string tempDir = TempDir();
    RemoveStaleProfiles(tempDir);
    std::string pattern = tempDir + "/" + kProfilePrefix + std::to_string(getpid()) + "-XXXXXX";
    if (!mkdtemp(pattern.data()))
        throw EStartError("Cannot start the web renderer: cannot create a profile folder in " + tempDir + ": " +
                          std::strerror(errno));
    path_ = pattern;
    lockFd_ = HoldFolderLock(path_);

    // The browser's own temporary files (its singleton socket among them) go inside
    // the profile folder, so they go with it. From a TMPDIR so long that the socket's
    // path would not fit there, they go to TMPDIR itself (or /tmp), and the socket's
    // folder is removed with the profile.
    std::string browserTemp = path_ + "/tmp";
    if (SocketFitsIn(browserTemp))
        mkdir(browserTemp.c_str(), 0700);
    else
        browserTemp = SocketFitsIn(tempDir) ? tempDir : "/tmp";
    // So do the user's folders it would write in: configuration and cache (the crash
    // handler's, which is then found by the profile's path), data (the certificate
    // database made at the first secure page) and runtime files (dconf's, the sound
    // client's).
    const std::string config = path_ + "/config";
    const std::string data = path_ + "/data";
    const std::string runtime = path_ + "/runtime";
    mkdir(runtime.c_str(), 0700);
    KeepUserFonts(config);
    KeepUserCertificates(data);
    const std::pair<std::string, std::string> own[] = {
        {"TMPDIR", browserTemp},
        {"XDG_CONFIG_HOME", config},
        {"XDG_CACHE_HOME", path_ + "/cache"},
        {"XDG_DATA_HOME", data},
        {"XDG_STATE_HOME", path_ + "/state"},
        {"XDG_RUNTIME_DIR", runtime},
    };
    for (const auto& [name, value] : own)
        environment_.push_back(name + "=" + value);
    for (char** entry = environ; *entry; ++entry) {
        const std::string_view text(*entry);
        if (std::none_of(std::begin(own), std::end(own),
                         [&](const auto& o) { return text.starts_with(o.first + "="); }))
            environment_.emplace_back(*entry);
    }
}

ProfileFolder::~ProfileFolder() {
    if (lockFd_ >= 0)
        ::close(lockFd_);
    RemoveSingletonFolder(path_);
    RemoveTree(path_);
    Trace("profile removed");
}

}  // namespace tarvelo::browser
