#include "browser/LivenessProbe.h"

#include "common/Errors.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <string>

namespace tarvelo::browser {

using capture::WholeSeconds;
namespace {

// A file of /proc read whole; empty when it cannot be (its process just ended).
std::string ReadProcFile(const std::string& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, size_t(n));
    ::close(fd);
    return text;
}

// A GPU process of the group that the kernel holds stopped (SIGSTOP, a debugger).
bool GpuStopped(pid_t group) {
    DIR* proc = opendir("/proc");
    if (!proc)
        return false;
    bool stopped = false;
    while (const dirent* entry = readdir(proc)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9')
            continue;
        const std::string dir = std::string("/proc/") + entry->d_name;
        const std::string stat = ReadProcFile(dir + "/stat");
        // pid (name) state ppid pgrp ...; the name may hold anything, up to the last ')'.
        const size_t end = stat.rfind(')');
        char state = 0;
        long ppid = 0, pgrp = 0;
        if (end == std::string::npos || std::sscanf(stat.c_str() + end + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3 ||
            pgrp != group || (state != 'T' && state != 't'))
            continue;
        if (ReadProcFile(dir + "/cmdline").find("--type=gpu-process") != std::string::npos) {
            stopped = true;
            break;
        }
    }
    closedir(proc);
    return stopped;
}

}  // namespace

LivenessProbe::LivenessProbe(DevToolsConnection& connection, const capture::RendererLimits& limits)
    : connection_(connection), limits_(limits) {
    QObject::connect(&timer_, &QTimer::timeout, [this] { Tick(); });
}

void LivenessProbe::Start() {
    const Clock::time_point now = Clock::now();
    for (Asked* asked : {&browser_, &page_}) {
        asked->reply = PendingReply();
        asked->heard = now;
    }
    pageWatched_ = false;
    gpuStopped_.reset();
    timer_.setSingleShot(true);
    timer_.start(limits_.probe);
}

void LivenessProbe::WatchPage(const QString& pageSession) {
    page_.reply = PendingReply();
    page_.heard = Clock::now();
    page_.sessionId = pageSession;
    pageWatched_ = true;
}

void LivenessProbe::Tick() {
    const Clock::time_point now = Clock::now();
    // The GPU process first: the browser waits for a stopped one, and then answers nothing either.
    if (connection_.Failed() || !CheckGpu(now) || !Check(browser_, now) || (pageWatched_ && !Check(page_, now)))
        return;
    // The next tick, or sooner the moment one of them has been silent too long.
    auto next = limits_.probe;
    for (const Asked* asked : {&browser_, &page_})
        if (asked != &page_ || pageWatched_)
            next = std::min(next, std::chrono::ceil<std::chrono::milliseconds>(asked->heard + limits_.silence - now));
    timer_.start(std::max(next, std::chrono::milliseconds(1)));
}

bool LivenessProbe::Check(Asked& asked, Clock::time_point now) {
    if (!asked.reply.Empty() && asked.reply.Arrived())
        asked.reply = PendingReply();  // an error reply is an answer too
    if (asked.reply.Empty()) {
        // Answered, or not asked yet: silent since the last tick at most, also when
        // this one comes late, after a blocking call.
        asked.heard = std::max(asked.heard, now - limits_.probe);
        try {
            asked.reply = connection_.Request(asked.method, {}, asked.sessionId);
        } catch (const ERendererError&) {
            return false;
        }
        return true;
    }
    if (now - asked.heard < limits_.silence)
        return true;
    // A browser waits for its GPU process: a stopped one is the cause, however long
    // it has been seen so.
    if (gpuStopped_) {
        FailGpu();
        return false;
    }
    connection_.Fail(QStringLiteral("%1 did not answer for %2 s")
                         .arg(QString::fromLatin1(asked.who))
                         .arg(WholeSeconds(limits_.silence)));
    return false;
}

bool LivenessProbe::CheckGpu(Clock::time_point now) {
    if (group_ <= 0 || !GpuStopped(group_)) {
        gpuStopped_.reset();
        return true;
    }
    if (!gpuStopped_)
        gpuStopped_ = now;
    if (now - *gpuStopped_ < limits_.silence)
        return true;
    FailGpu();
    return false;
}

void LivenessProbe::FailGpu() {
    connection_.Fail(QStringLiteral("The web renderer's GPU process has been stopped for %1 s")
                         .arg(WholeSeconds(limits_.silence)));
}

}  // namespace tarvelo::browser
