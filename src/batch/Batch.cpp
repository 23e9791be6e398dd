#include "batch/Batch.h"

#include "batch/ListReader.h"
#include "batch/Worker.h"
#include "browser/ChromiumProcess.h"
#include "capture/Limits.h"
#include "common/Errors.h"
#include "common/Interrupt.h"
#include "common/PictureFormat.h"
#include "common/Printable.h"
#include "common/StartViewport.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>
#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

#ifndef TARVELO_VERSION
#define TARVELO_VERSION "unknown"
#endif

namespace tarvelo::batch {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitStartupFailed = 1;
constexpr int kExitFailed = 2;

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

// A message in the report: on one line, nothing raw that a terminal would act on.
// Addresses and files keep even their tabs, escaped.
std::string MessageCell(const std::string& text) {
    return Printable(OneLine(QString::fromStdString(text)).toStdString());
}

// Why the report may not go where it was asked to: it would replace the list, or
// a picture the batch writes; empty when it may.
std::string ReportClash(const std::string& report, int listFd, const std::string& outDir,
                        const std::string& extension) {
    namespace fs = std::filesystem;
    struct stat reportInfo {}, listInfo {};
    if (stat(report.c_str(), &reportInfo) == 0 && S_ISREG(reportInfo.st_mode) && fstat(listFd, &listInfo) == 0 &&
        reportInfo.st_dev == listInfo.st_dev && reportInfo.st_ino == listInfo.st_ino)
        return "the report '" + report + "' is the list itself, which it would replace";
    std::error_code error;
    const fs::path where = fs::weakly_canonical(fs::absolute(report, error), error);
    const fs::path folder = fs::weakly_canonical(fs::absolute(outDir, error), error);
    if (error)
        return {};
    if (where == folder)
        return "the report '" + report + "' is OUTDIR";
    if (where.parent_path() == folder && where.extension() == "." + extension)
        return "the report '" + report + "' may be the name of a picture of this batch (OUTDIR's *." + extension +
               " are its pictures)";
    return {};
}

}  // namespace

const char* const Batch::kReportHeader = "line\tcode\tfile\turl\tstatus\tfinal_url\twidth\theight\tseconds\tmessage";

Batch::Batch(const Options& options, ListReader& list, ReportFile report, QString workerProgram, BatchLimits limits)
    : options_(options), list_(list), report_(std::move(report)),
      // Its own image, even once its file is replaced or removed: workers always
      // speak the batch's own protocol.
      workerProgram_(workerProgram.isEmpty() ? QStringLiteral("/proc/self/exe") : workerProgram),
      limits_(limits), capacity_(options.jobs > 0 ? options.jobs : DefaultJobs()) {}

Batch::~Batch() = default;

int Batch::Run() {
    clock_.start();
    progress_.Start();
    if (!WriteReport(std::string(kReportHeader) + "\n")) {
        std::cerr << "tarvelo-batch: " << reportError_ << "\n";
        return kExitStartupFailed;
    }
    auto* interrupt = new QSocketNotifier(InterruptFd(), QSocketNotifier::Read, this);
    connect(interrupt, &QSocketNotifier::activated, this, [this, interrupt] {
        interrupt->setEnabled(false);
        Stop(InterruptSignal());
    });
    auto* silence = new QTimer(this);
    connect(silence, &QTimer::timeout, this, &Batch::CheckSilence);
    silence->start(1000);
    connect(&list_, &ListReader::Arrived, this, &Batch::Pump);
    if (!InterruptSignal())
        QCoreApplication::exec();
    progress_.Clear();
    // The profile folders of workers killed with their browsers.
    browser::RemoveStaleProfiles();
    if (!isatty(2) || !reportError_.empty())
        std::cerr << Summary() << std::flush;
    if (InterruptSignal())
        return 128 + InterruptSignal();
    if (!reportError_.empty())
        return kExitStartupFailed;
    return failed_ > 0 || listFailed_ ? kExitFailed : kExitOk;
}

std::string Batch::Summary() const {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", double(clock_.elapsed()) / 1000.0);
    std::string text;
    if (!reportError_.empty())
        text += "tarvelo-batch: " + reportError_ + "\n";
    text += "tarvelo-batch: ";
    if (const int signal = InterruptSignal(); signal != 0) {
        const char* name = sigabbrev_np(signal);
        text += "stopped by " + (name ? "SIG" + std::string(name) : "signal " + std::to_string(signal)) + ": ";
    }
    text += std::to_string(written_) + (written_ == 1 ? " page" : " pages") + " written, " + std::to_string(failed_) +
            " failed, in " + seconds + " s; the report is " +
            (report_.name.empty() ? std::string("on standard output") : "in '" + Printable(report_.name) + "'") + "\n";
    return text;
}

int Batch::LiveWorkers() const {
    int live = 0;
    for (const auto& slot : slots_)
        live += slot->process != nullptr;
    return live;
}

Batch::Slot* Batch::IdleSlot() {
    for (const auto& slot : slots_)
        if (slot->process && !slot->page)
            return slot.get();
    if (LiveWorkers() >= WorkersWanted())
        return nullptr;
    Slot* free = nullptr;
    for (const auto& slot : slots_)
        if (!slot->process && !slot->retired && !slot->ending)
            free = slot.get();
    if (!free) {
        slots_.push_back(std::make_unique<Slot>());
        free = slots_.back().get();
    }
    StartWorker(*free);
    return free;
}

int Batch::WorkersWanted() const {
    const std::optional<size_t> coming = list_.Left();
    if (!coming || capacity_ <= 0)
        return capacity_;
    // Every page of the batch, done, under way or waiting. 20 pages take 3 turns of 8
    // workers or of 7: the eighth worker's browser would only add its start (a third
    // of a second of processor), and no page sooner.
    qint64 pages = qint64(written_) + failed_ + qint64(again_.size()) + qint64(*coming);
    for (const auto& slot : slots_)
        pages += slot->page.has_value();
    const qint64 turns = (pages + capacity_ - 1) / capacity_;
    return turns > 0 ? int((pages + turns - 1) / turns) : capacity_;
}

void Batch::Pump() {
    while (!stopping_ && !again_.empty()) {
        Slot* slot = capacity_ > 0 ? IdleSlot() : nullptr;
        if (capacity_ > 0 && !slot)
            break;
        Page page = std::move(again_.front());
        again_.pop_front();
        if (slot)
            Give(*slot, std::move(page));
        else
            Fail(page, "no capture process can be started: " + startFailure_.toStdString());
    }
    while (!stopping_ && again_.empty()) {
        const Page* next = list_.Peek();
        if (!next)
            break;
        if (!next->error.empty()) {
            const Page page = list_.Take();
            Fail(page, page.error);
            continue;
        }
        if (capacity_ == 0) {
            // No worker can be had: the rest of the list fails, each page saying why.
            Fail(list_.Take(), "no capture process can be started: " + startFailure_.toStdString());
            continue;
        }
        Slot* slot = IdleSlot();
        if (!slot)
            break;
        Give(*slot, list_.Take());
    }
    if (stopping_ || !list_.Ended() || !again_.empty())
        return;
    if (!list_.Error().empty() && !listFailed_) {
        listFailed_ = true;
        Page where;
        where.line = list_.NextNumber();
        Fail(where, list_.Error());
    }
    for (const auto& slot : slots_)
        if (slot->process && !slot->page)
            slot->process->closeWriteChannel();
    QuitWhenDone();
}

void Batch::StartWorker(Slot& slot) {
    QProcess* process = slot.process = new QProcess(this);
    slot.ready = false;
    slot.received.clear();
    slot.fault.clear();
    slot.heard.start();
    process->setReadChannel(QProcess::StandardOutput);
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Each answered only for the worker it came from, and through the event loop, so
    // that a worker that fails to start is not ended inside the call that starts it.
    connect(process, &QProcess::readyReadStandardOutput, this, [this, &slot, process] {
        if (slot.process == process)
            OnOutput(slot);
    });
    connect(
        process, &QProcess::finished, this,
        [this, &slot, process] {
            if (slot.process == process)
                OnEnded(slot, WorkerEnd(*process));
        },
        Qt::QueuedConnection);
    connect(
        process, &QProcess::errorOccurred, this,
        [this, &slot, process](QProcess::ProcessError error) {
            // A worker that started reports its end through finished.
            if (error == QProcess::FailedToStart && slot.process == process)
                OnEnded(slot, QStringLiteral("The capture's process cannot be started: %1").arg(process->errorString()));
        },
        Qt::QueuedConnection);
    process->start(workerProgram_, {QStringLiteral("--worker")});
}

void Batch::Give(Slot& slot, Page page) {
    slot.heard.start();
    slot.given.start();
    slot.taken = false;
    // One that could not be started fails this page once its error is heard.
    if (slot.process->state() != QProcess::NotRunning)
        slot.process->write(QByteArray::fromStdString(
        EncodeRequest({page.line, options_.delaySeconds, PathOf(page), page.url})));
    slot.page = std::move(page);
}

void Batch::OnOutput(Slot& slot) {
    slot.received += slot.process->readAllStandardOutput();
    Hear(slot);
}

void Batch::Hear(Slot& slot) {
    for (qsizetype end; (end = slot.received.indexOf('\n')) >= 0;) {
        const std::optional<Answer> answer =
            DecodeAnswer(std::string_view(slot.received.constData(), size_t(end)));
        slot.received.remove(0, end + 1);
        if (!answer)
            continue;
        slot.heard.start();
        if (answer->kind == Answer::Kind::Ready)
            slot.ready = true;
        if (answer->kind == Answer::Kind::Took)
            slot.taken = true;
        if (answer->kind != Answer::Kind::Done || !slot.page)
            continue;
        const Page page = std::move(*slot.page);
        slot.page.reset();
        Report(page, double(slot.given.elapsed()) / 1000.0, answer->outcome);
        Pump();
    }
}

void Batch::OnEnded(Slot& slot, const QString& reason) {
    // What it said before its end counts; no page goes to it meanwhile, nor a new
    // worker into its place.
    QProcess* process = std::exchange(slot.process, nullptr);
    slot.received += process->readAllStandardOutput();
    process->deleteLater();
    slot.ending = true;
    Hear(slot);
    slot.ending = false;
    const QString why = slot.fault.isEmpty() ? reason : slot.fault;
    // One that never said it runs cannot be had: its place stays empty.
    if (!slot.ready && !stopping_) {
        slot.retired = true;
        --capacity_;
        startFailure_ = why;
    }
    if (slot.page && !stopping_) {
        Page page = std::move(*slot.page);
        slot.page.reset();
        if (!slot.taken && !std::exchange(page.handedOn, true))
            again_.push_back(std::move(page));
        else
            Fail(page, why.toStdString(), double(slot.given.elapsed()) / 1000.0);
    }
    slot.page.reset();
    Pump();
    QuitWhenDone();
}

void Batch::CheckSilence() {
    for (const auto& slot : slots_) {
        if (!slot->process || !slot->page || !slot->fault.isEmpty() ||
            slot->heard.elapsed() < limits_.silence.count())
            continue;
        // Stopped, or stuck where no limit of its own ends it: its browser dies with it.
        slot->fault = QStringLiteral("the capture stopped answering for %1 s")
                          .arg(capture::WholeSeconds(limits_.silence));
        slot->process->kill();
    }
}

std::string Batch::PathOf(const Page& page) const { return options_.outDir + "/" + page.file; }

void Batch::Fail(const Page& page, const std::string& message, double seconds) {
    Outcome outcome;
    outcome.code = kExitFailed;
    outcome.message = message;
    Report(page, seconds, outcome);
}

void Batch::Report(const Page& page, double seconds, const Outcome& outcome) {
    if (!reportError_.empty())
        return;
    // The terminal's line goes while a report line is printed under it.
    if (report_.file == stdout && isatty(1) && isatty(2))
        progress_.Clear();
    char time[32];
    std::snprintf(time, sizeof time, "%.1f", seconds);
    const auto number = [](int value) { return value > 0 ? std::to_string(value) : std::string(); };
    const std::string row = std::to_string(page.line) + "\t" + std::to_string(outcome.code) + "\t" +
                            (page.file.empty() ? std::string() : Printable(PathOf(page))) + "\t" + Printable(page.url) +
                            "\t" + number(outcome.status) + "\t" + Printable(outcome.shown) + "\t" +
                            number(outcome.width) + "\t" + number(outcome.height) + "\t" + time + "\t" +
                            MessageCell(outcome.message) + "\n";
    if (!WriteReport(row)) {
        // Nothing more can be told: the batch ends, what it wrote so far stays.
        Stop(SIGTERM);
        return;
    }
    ++(outcome.code == 0 ? written_ : failed_);
    const int done = written_ + failed_;
    const double elapsed = std::max(clock_.elapsed(), qint64(1)) / 1000.0;
    int working = 0;
    for (const auto& slot : slots_)
        working += slot->page.has_value();
    progress_.Show(QStringLiteral("%1 pages done, %2 failed, %3 at work, %4 pages/s")
                       .arg(done)
                       .arg(failed_)
                       .arg(working)
                       .arg(done / elapsed, 0, 'f', 1));
}

bool Batch::WriteReport(const std::string& text) {
    if (std::fputs(text.c_str(), report_.file) >= 0 && std::fflush(report_.file) == 0)
        return true;
    reportError_ = "cannot write the report " +
                   (report_.name.empty() ? std::string("to standard output") : "'" + report_.name + "'") + ": " +
                   std::strerror(errno);
    return false;
}

void Batch::Stop(int signal) {
    if (std::exchange(stopping_, true))
        return;
    // The workers end their captures, close their browsers and remove their folders;
    // the batch ends once they all have.
    list_.Close();
    for (const auto& slot : slots_) {
        if (!slot->process)
            continue;
        if (const qint64 pid = slot->process->processId(); pid > 0)
            ::kill(pid_t(pid), signal);
    }
    QTimer::singleShot(limits_.stopGrace, this, [this] {
        for (const auto& slot : slots_)
            if (slot->process)
                slot->process->kill();
    });
    QuitWhenDone();
}

void Batch::QuitWhenDone() {
    if (LiveWorkers() > 0 || (!stopping_ && (!list_.Ended() || !again_.empty())))
        return;
    QCoreApplication::exit(0);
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
    const std::string extension = FormatExtension(OutputFormat());
    setenv(kFormatVariable, extension.c_str(), 1);
    // A folder that is not there yet is made, once nothing else stops the start.
    struct stat outStat {};
    const bool makeOutDir = lstat(options.outDir.c_str(), &outStat) != 0 && errno == ENOENT;
    if (!makeOutDir && (!QFileInfo(QString::fromLocal8Bit(options.outDir.c_str())).isDir() ||
                        access(options.outDir.c_str(), W_OK | X_OK) != 0))
        return StartupError("OUTDIR '" + options.outDir + "' is not a folder this user can write in");
    static int qtArgc = 1;
    static char* qtArgv[] = {argv[0], nullptr};
    QCoreApplication application(qtArgc, qtArgv);
    std::unique_ptr<ListReader> list;
    try {
        list = std::make_unique<ListReader>(options.list, ListParser(extension, options.numberFrom));
    } catch (const Exception& error) {
        return StartupError(error.what());
    }
    if (browser::FindChromium().empty())
        return StartupError("no browser found: install chromium, or name one in CHROME_PATH");
    ReportFile report;
    if (!options.report.empty()) {
        if (const std::string clash = ReportClash(options.report, list->Fd(), options.outDir, extension);
            !clash.empty())
            return StartupError(clash);
        report.name = options.report;
    }
    if (std::error_code error; makeOutDir && (std::filesystem::create_directories(options.outDir, error), error))
        return StartupError("cannot make OUTDIR '" + options.outDir + "': " + error.message());
    if (!report.name.empty()) {
        const int fd = ::open(report.name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0 || !(report.file = fdopen(fd, "w")))
            return StartupError("cannot write the report '" + report.name + "': " + std::strerror(errno));
    }
    int code;
    {
        Batch batch(options, *list, report);
        code = batch.Run();
    }
    if (report.file != stdout)
        std::fclose(report.file);
    return code;
}

}  // namespace tarvelo::batch
