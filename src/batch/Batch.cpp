/*
 * Runs the listed pages through child processes and reports how each one ended. The free Run
 * checks options, environment, OUTDIR and list first, and refuses with code 1 before any worker
 * exists. Batch is then driven by Qt signals on one thread: StartWorker and Feed send a request,
 * OnOutput matches the answer to the page its slot holds, reports it and feeds the slot again, and
 * OnFinished replaces an ended worker while pages are queued. Once no slot has a process,
 * QuitWhenDone ends the event loop.
 */
#include "batch/Batch.h"

#include "batch/Worker.h"
#include "browser/ChromiumProcess.h"
#include "common/Errors.h"
#include "common/Interrupt.h"
#include "common/PictureFormat.h"
#include "common/StartViewport.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>
#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

#ifndef TARVELO_VERSION
// Has to be a string literal, since the version line joins it to its neighbours at compile time.
#define TARVELO_VERSION "unknown"
#endif

namespace tarvelo::batch {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitStartupFailed = 1;
// Serves twice: as the batch's own exit code, and as the code reported for a page that was refused
// or whose worker died.
constexpr int kExitFailed = 2;

// Workers that do not end this long after a signal are killed: their browsers die
// with them.
constexpr int kStopGraceMs = 10000;

// Returns the exit code, so that a failed check can print and leave Run in one statement.
int StartupError(const std::string& message, bool hint = false) {
    std::cerr << "tarvelo-batch: " << message << "\n";
    if (hint)
        std::cerr << "Try 'tarvelo-batch --help' for more information.\n";
    return kExitStartupFailed;
}

QString WorkerEnd(const QProcess& process) {
    if (process.exitStatus() == QProcess::CrashExit)
        return QStringLiteral("The capture's process ended unexpectedly (it was killed or crashed)");
    return QStringLiteral("The capture's process ended unexpectedly with exit code %1").arg(process.exitCode());
}

}  // namespace

Batch::Batch(const Options& options, std::vector<Page> pages, std::FILE* report)
    : options_(options), pages_(std::move(pages)), report_(report) {
    // The link gives the running program's full path, so workers start whatever argv[0], PATH or
    // the current folder say.
    workerProgram_ = QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
}

Batch::~Batch() = default;

int Batch::Run() {
    clock_.start();
    progress_.Start();
    // Lines the parser refused are reported before any worker starts; they count as done and
    // failed, so the totals still add up to the whole list.
    for (size_t i = 0; i < pages_.size(); ++i) {
        if (pages_[i].error.empty())
            queue_.push_back(int(i));
        else
            Report(pages_[i], kExitFailed, QString::fromStdString(pages_[i].error));
    }
    auto* interrupt = new QSocketNotifier(InterruptFd(), QSocketNotifier::Read, this);
    connect(interrupt, &QSocketNotifier::activated, this, [this, interrupt] {
        // Switched off first so that the stop runs once: the descriptor is not read here, and a
        // notifier keeps firing while its descriptor is readable.
        interrupt->setEnabled(false);
        OnInterrupt();
    });
    // Fixed before the loop, because StartWorker takes pages off queue_. Three pages with --jobs 8
    // give three workers; an empty queue gives none.
    const size_t workers = std::min(queue_.size(), size_t(options_.jobs > 0 ? options_.jobs : DefaultJobs()));
    for (size_t i = 0; i < workers; ++i) {
        // Slots live on the heap because the signal handlers keep references to them, which growth
        // of slots_ must not move.
        slots_.push_back(std::make_unique<Slot>());
        StartWorker(*slots_.back());
    }
    int code = 0;
    // Without a worker nothing would ever end the event loop, so it is not entered.
    if (!slots_.empty() && !InterruptSignal())
        code = QCoreApplication::exec();
    progress_.Clear();
    // A signal outranks failed pages: SIGINT, number 2, gives 130.
    if (InterruptSignal())
        return 128 + InterruptSignal();
    return code != 0 ? code : (failed_ > 0 ? kExitFailed : kExitOk);
}

void Batch::StartWorker(Slot& slot) {
    slot.process = new QProcess(this);
    slot.received.clear();
    slot.process->setReadChannel(QProcess::StandardOutput);
    slot.process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    connect(slot.process, &QProcess::readyReadStandardOutput, this, [this, &slot] { OnOutput(slot); });
    connect(slot.process, &QProcess::finished, this, [this, &slot] { OnFinished(slot); });
    slot.process->start(workerProgram_, {QStringLiteral("--worker")});
    // The process may still be starting; QProcess buffers what is written until it runs.
    Feed(slot);
}

void Batch::Feed(Slot& slot) {
    if (queue_.empty() || stopping_) {
        // The worker meets the end of its input, ends by itself, and OnFinished clears the slot.
        slot.process->closeWriteChannel();
        return;
    }
    slot.page = queue_.front();
    queue_.pop_front();
    const Page& page = pages_[size_t(slot.page)];
    // The path and address go in through one arg call: chained calls would take a "%4" inside the
    // path for the address's place.
    slot.process->write(QStringLiteral("%1\t%2\t%3\t%4\n")
                            .arg(page.line)
                            .arg(options_.delaySeconds)
                            .arg(QString::fromLocal8Bit(PathOf(page).c_str()),
                                 OneLine(QString::fromStdString(page.url)))
                            .toUtf8());
}

void Batch::OnOutput(Slot& slot) {
    slot.received += slot.process->readAllStandardOutput();
    // Output arrives in pieces of any size: only whole lines are taken, and the rest waits in
    // received for the next call.
    for (qsizetype end; (end = slot.received.indexOf('\n')) >= 0;) {
        const QStringList fields = QString::fromUtf8(slot.received.left(end)).split(QLatin1Char('\t'));
        slot.received.remove(0, end + 1);
        // Anything but an answer for the very page this slot holds is dropped, so stray output
        // cannot settle a page.
        if (slot.page < 0 || fields.size() != 3 || fields[0].toInt() != pages_[size_t(slot.page)].line)
            continue;
        const int page = std::exchange(slot.page, -1);
        Report(pages_[size_t(page)], fields[1].toInt(), fields[2]);
        Feed(slot);
    }
}

void Batch::OnFinished(Slot& slot) {
    // An answer written just before the worker ended may still be unread; taken first, it keeps
    // that page from being reported as failed.
    OnOutput(slot);
    if (slot.page >= 0 && !InterruptSignal()) {
        // Its page fails alone; the next ones go to a worker of its own.
        const int page = std::exchange(slot.page, -1);
        Report(pages_[size_t(page)], kExitFailed, WorkerEnd(*slot.process));
    }
    // This runs inside a signal of that same object, so it must outlive the call. The null pointer
    // marks the slot as idle for QuitWhenDone.
    slot.process->deleteLater();
    slot.process = nullptr;
    // The replacement has to start before QuitWhenDone looks, or the last idle slot would end the
    // loop with pages still queued.
    if (!queue_.empty() && !stopping_)
        StartWorker(slot);
    QuitWhenDone();
}

void Batch::QuitWhenDone() {
    for (const auto& slot : slots_)
        if (slot->process)
            return;
    // The 0 only ends the loop; Batch::Run derives the real code from failed_.
    QCoreApplication::exit(0);
}

std::string Batch::PathOf(const Page& page) const { return options_.outDir + "/" + page.file; }

void Batch::Report(const Page& page, int code, const QString& message) {
    ++done_;
    if (code != 0)
        ++failed_;
    // The terminal's line goes while a report line is printed under it.
    const bool sameTerminal = report_ == stdout && isatty(1) && isatty(2);
    if (sameTerminal)
        progress_.Clear();
    std::fprintf(report_, "%d\t%d\t%s\t%s\t%s\n", page.line, code, PathOf(page).c_str(),
                 OneLine(QString::fromStdString(page.url)).toLocal8Bit().constData(),
                 OneLine(message).toLocal8Bit().constData());
    // Whoever follows the report sees each page as it ends, not when the buffer fills.
    std::fflush(report_);
    // At least one millisecond, since refused lines can be reported at time 0 and would divide by
    // zero. Five pages after 2500 ms show as 2.0 pages/s.
    const double seconds = std::max(clock_.elapsed(), qint64(1)) / 1000.0;
    progress_.Show(QStringLiteral("%1 of %2 pages done, %3 failed, %4 pages/s")
                       .arg(done_)
                       .arg(pages_.size())
                       .arg(failed_)
                       .arg(done_ / seconds, 0, 'f', 1));
}

void Batch::OnInterrupt() {
    // The workers end their captures, close their browsers and remove their folders;
    // the batch ends once they all have.
    stopping_ = true;
    // With stopping_ set and the queue empty, OnFinished starts no replacement for the workers
    // that now end.
    queue_.clear();
    for (const auto& slot : slots_) {
        if (!slot->process)
            continue;
        // A pid of 0 means no running process, and kill would then signal the batch's whole
        // process group.
        if (const qint64 pid = slot->process->processId(); pid > 0)
            ::kill(pid_t(pid), InterruptSignal());
    }
    QTimer::singleShot(kStopGraceMs, this, [this] {
        for (const auto& slot : slots_)
            if (slot->process)
                slot->process->kill();
    });
    QuitWhenDone();
}

int Run(int argc, char** argv) {
    // Before any worker starts: a signal from here on ends the batch cleanly.
    InstallInterruptHandlers();
    Options options;
    try {
        options = ParseOptions(argc, argv);
    } catch (const Exception& error) {
        return StartupError(error.what(), true);
    }
    if (options.mode == Options::Mode::Worker)
        return RunWorker(argc, argv);
    if (options.mode == Options::Mode::Help) {
        std::cout << HelpText();
        return kExitOk;
    }
    if (options.mode == Options::Mode::Version) {
        std::cout << "tarvelo-batch (Tarvelo) " TARVELO_VERSION "\n";
        return kExitOk;
    }
    if (const std::string wrong = ReadStartViewport(); !wrong.empty())
        return StartupError(wrong);
    // The option, else the variable, as tarvelo reads it; the workers get it too.
    if (options.format)
        SetOutputFormat(*options.format);
    else if (const std::string wrong = ReadOutputFormat(); !wrong.empty())
        return StartupError(wrong);
    // Workers inherit the environment, so this has to come before the first one starts.
    setenv(kFormatVariable, FormatExtension(OutputFormat()), 1);
    // A folder that is not there yet is made, once nothing else stops the start.
    struct stat outStat {};
    // lstat sees a dangling link as present, so it is refused below and not taken for a folder to
    // make. Errors other than ENOENT are refused there too.
    const bool makeOutDir = lstat(options.outDir.c_str(), &outStat) != 0 && errno == ENOENT;
    if (!makeOutDir && (!QFileInfo(QString::fromLocal8Bit(options.outDir.c_str())).isDir() ||
                        access(options.outDir.c_str(), W_OK | X_OK) != 0))
        return StartupError("OUTDIR '" + options.outDir + "' is not a folder this user can write in");
    std::string text;
    if (options.list.empty()) {
        text.assign(std::istreambuf_iterator<char>(std::cin), {});
    } else {
        std::ifstream list(options.list, std::ios::binary);
        // Opening a folder for reading can succeed on Linux, hence the second test.
        if (!list.is_open() || QFileInfo(QString::fromLocal8Bit(options.list.c_str())).isDir())
            return StartupError("cannot read the list '" + options.list + "'");
        text.assign(std::istreambuf_iterator<char>(list), {});
    }
    // A signal during the reading of the list ends the run here, before OUTDIR is made.
    if (InterruptSignal())
        return 128 + InterruptSignal();
    if (browser::FindChromium().empty())
        return StartupError("no browser found: install chromium, or name one in CHROME_PATH");
    // The comma drops create_directories' result, which is false for a folder that already exists,
    // and tests the error code alone.
    if (std::error_code error; makeOutDir && (std::filesystem::create_directories(options.outDir, error), error))
        return StartupError("cannot make OUTDIR '" + options.outDir + "': " + error.message());
    std::FILE* report = stdout;
    // Opened after OUTDIR is made, so the report may lie inside it.
    if (!options.report.empty() && !(report = std::fopen(options.report.c_str(), "w")))
        return StartupError("cannot write the report '" + options.report + "'");
    int code;
    {
        // Qt keeps references to both for the application's lifetime, and gets the program's name
        // alone so that it reads none of the batch's options.
        static int qtArgc = 1;
        static char* qtArgv[] = {argv[0], nullptr};
        QCoreApplication application(qtArgc, qtArgv);
        Batch batch(options, ParseList(text, FormatExtension(OutputFormat())), report);
        code = batch.Run();
    }
    if (report != stdout)
        std::fclose(report);
    return code;
}

}  // namespace tarvelo::batch
