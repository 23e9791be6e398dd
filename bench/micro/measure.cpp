// Runs one command and prints one JSON line: wall seconds until the command's
// own process exits, processor seconds (user + sys) of its whole process tree,
// the tree's peak memory (sum of PSS, sampled), and with --own the peak RSS of
// the command's own process alone.
//
// The tree's processor time is exact only if every descendant is reaped by
// someone who is reaped in turn; a browser killed with its helpers would lose
// theirs. So this process is a subreaper: orphans come here and are counted.
// The own peak is read at the exit stop of ptrace (PTRACE_O_TRACEEXIT), when
// VmHWM is final and the memory not yet released.
//
// --no-memory leaves memory out: with many meters at once their sampling of /proc
// would cost more processor time than the commands they measure.
//
// usage: tarvelo_measure [--own] [--no-memory] [--timeout SECONDS] [--log FILE] -- COMMAND ARGS...
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <set>
#include <string>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A "Key:   123 kB" line of a /proc file, in KiB; -1 when absent.
long ProcField(const std::string& file, const char* key) {
    FILE* f = std::fopen(file.c_str(), "re");
    if (!f)
        return -1;
    char line[256];
    long value = -1;
    const size_t keyLength = std::strlen(key);
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, key, keyLength) == 0 && line[keyLength] == ':') {
            value = std::atol(line + keyLength + 1);
            break;
        }
    }
    std::fclose(f);
    return value;
}

// Every process whose parent chain reaches `root`.
std::vector<pid_t> Descendants(pid_t root) {
    std::map<pid_t, pid_t> parent;
    if (DIR* dir = opendir("/proc")) {
        while (dirent* entry = readdir(dir)) {
            const pid_t pid = pid_t(std::atol(entry->d_name));
            if (pid <= 0)
                continue;
            char path[64];
            std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
            FILE* f = std::fopen(path, "re");
            if (!f)
                continue;
            char buffer[512];
            const size_t n = std::fread(buffer, 1, sizeof buffer - 1, f);
            std::fclose(f);
            buffer[n] = '\0';
            // The name may hold spaces and parentheses: the fields follow the last ')'.
            const char* close = std::strrchr(buffer, ')');
            char state;
            int ppid;
            if (close && std::sscanf(close + 1, " %c %d", &state, &ppid) == 2)
                parent[pid] = ppid;
        }
        closedir(dir);
    }
    std::vector<pid_t> found;
    for (const auto& [pid, ppid] : parent) {
        pid_t up = ppid;
        for (int depth = 0; depth < 64 && up > 1; ++depth) {
            if (up == root) {
                found.push_back(pid);
                break;
            }
            auto next = parent.find(up);
            if (next == parent.end())
                break;
            up = next->second;
        }
    }
    return found;
}

long TreePssKiB(pid_t root) {
    long total = 0;
    for (pid_t pid : Descendants(root)) {
        const std::string base = "/proc/" + std::to_string(pid);
        long pss = ProcField(base + "/smaps_rollup", "Pss");
        if (pss < 0)
            pss = ProcField(base + "/status", "VmRSS");
        if (pss > 0)
            total += pss;
    }
    return total;
}

void KillTree(pid_t root) {
    for (pid_t pid : Descendants(root))
        kill(pid, SIGKILL);
}

}  // namespace

int main(int argc, char** argv) {
    bool own = false;
    bool memory = true;
    double timeout = 300;
    const char* log = nullptr;
    int first = 1;
    for (; first < argc; ++first) {
        const std::string arg = argv[first];
        if (arg == "--own")
            own = true;
        else if (arg == "--no-memory")
            memory = false;
        else if (arg == "--timeout" && first + 1 < argc)
            timeout = std::atof(argv[++first]);
        else if (arg == "--log" && first + 1 < argc)
            log = argv[++first];
        else if (arg == "--") {
            ++first;
            break;
        } else
            break;
    }
    if (first >= argc) {
        std::fprintf(stderr, "usage: %s [--own] [--no-memory] [--timeout S] [--log FILE] -- COMMAND ARGS...\n", argv[0]);
        return 2;
    }
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    const pid_t self = getpid();

    const double start = Now();
    const pid_t child = fork();
    if (child == 0) {
        if (log) {
            const int fd = open(log, O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
                close(fd);
            }
        }
        if (own)
            ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        execvp(argv[first], argv + first);
        std::perror(argv[first]);
        _exit(127);
    }
    if (child < 0) {
        std::perror("fork");
        return 2;
    }

    std::atomic<bool> childDone{false};
    std::atomic<bool> allDone{false};
    std::atomic<bool> timedOut{false};
    std::atomic<long> treePeak{0};
    std::atomic<long> ownSampled{0};
    std::atomic<double> childEnd{0};
    std::thread sampler([&] {
        while (!allDone) {
            const long pss = memory ? TreePssKiB(self) : -1;
            if (pss > treePeak)
                treePeak = pss;
            if (memory && !childDone) {
                const long hwm = ProcField("/proc/" + std::to_string(child) + "/status", "VmHWM");
                if (hwm > ownSampled)
                    ownSampled = hwm;
            }
            const double now = Now();
            // Helpers left behind after the command ends are given a moment, then ended.
            if ((!childDone && now - start > timeout) || (childDone && now - childEnd > 3)) {
                if (!childDone)
                    timedOut = true;
                KillTree(self);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });

    long ownPeak = -1;
    int exitCode = -1;
    double wall = 0;
    bool optionsSet = !own;
    for (;;) {
        int status = 0;
        const pid_t pid = waitpid(-1, &status, __WALL);
        if (pid < 0) {
            if (errno == EINTR)
                continue;
            break;  // ECHILD: the whole tree is reaped
        }
        if (pid != child)
            continue;
        if (WIFSTOPPED(status)) {
            int signal = WSTOPSIG(status);
            if (!optionsSet && signal == SIGTRAP) {
                // The stop after exec: from here on only the exit is of interest.
                ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL);
                optionsSet = true;
                signal = 0;
            } else if ((status >> 8) == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
                ownPeak = ProcField("/proc/" + std::to_string(child) + "/status", "VmHWM");
                signal = 0;
            }
            ptrace(PTRACE_CONT, child, nullptr, (void*)(long)signal);
            continue;
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            wall = Now() - start;
            exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            childEnd = Now();
            childDone = true;
        }
    }
    allDone = true;
    sampler.join();

    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    const double user = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6;
    const double sys = usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
    if (own && ownPeak < 0)
        ownPeak = ownSampled;
    std::printf("{\"exit\":%d,\"timeout\":%s,\"wall\":%.4f,\"user\":%.4f,\"sys\":%.4f,\"cpu\":%.4f,"
                "\"treePeakKiB\":%ld,\"maxRssKiB\":%ld,\"ownPeakKiB\":%ld}\n",
                exitCode, timedOut ? "true" : "false", wall, user, sys, user + sys, memory ? long(treePeak) : -1L,
                long(usage.ru_maxrss), own ? ownPeak : -1L);
    return 0;
}
