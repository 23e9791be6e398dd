#include "batch/Batch.h"

#include "batch/Gallery.h"
#include "batch/ListReader.h"
#include "batch/Summary.h"
#include "browser/ChromiumProcess.h"
#include "capture/Limits.h"
#include "common/Interrupt.h"

#include <QCoreApplication>
#include <QProcess>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <csignal>
#include <iostream>
#include <unistd.h>
#include <utility>

namespace tarvelo::batch {
namespace {

QString WorkerEnd(const QProcess& process) {
    if (process.exitStatus() == QProcess::CrashExit)
        return QStringLiteral("The capture's process ended unexpectedly (it was killed or crashed)");
    return QStringLiteral("The capture's process ended unexpectedly with exit code %1").arg(process.exitCode());
}

}  // namespace

Batch::Batch(const Options& options, ListReader& list, ReportFile report, QString workerProgram, BatchLimits limits)
    : options_(options), list_(list), report_(std::move(report)),
      // Its own image, even once its file is replaced or removed: workers always
      // speak the batch's own protocol.
      workerProgram_(workerProgram.isEmpty() ? QStringLiteral("/proc/self/exe") : workerProgram),
      limits_(limits), capacity_(options.jobs > 0 ? options.jobs : DefaultJobs()) {
    if (options_.gallery)
        gallery_ = std::make_unique<GalleryWriter>(options_.outDir);
}

Batch::~Batch() = default;

int Batch::Run() {
    clock_.start();
    progress_.Start();
    if (!report_.Write(std::string(kReportHeader) + "\n")) {
        std::cerr << "tarvelo-batch: " << report_.Error() << "\n";
        return kExitStartupFailed;
    }
    if (gallery_ && !gallery_->Start()) {
        std::cerr << "tarvelo-batch: " << gallery_->Error() << "\n";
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
    // A gallery that cannot be written at the end says so, as a report would.
    const bool galleryFailed = gallery_ && !gallery_->Finish(InterruptSignal());
    if (galleryFailed)
        std::cerr << "tarvelo-batch: " << gallery_->Error() << "\n";
    if (!isatty(2) || !report_.Error().empty())
        std::cerr << Summary({written_, failed_, double(clock_.elapsed()) / 1000.0, InterruptSignal(), report_.Name(),
                              report_.Error()})
                  << std::flush;
    if (InterruptSignal())
        return 128 + InterruptSignal();
    if (!report_.Error().empty() || galleryFailed)
        return kExitStartupFailed;
    return failed_ > 0 || listFailed_ ? kExitRunFailed : kExitOk;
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
        EncodeRequest({page.line, options_.delaySeconds, PicturePath(options_.outDir, page), page.url,
                       options_.gallery ? options_.outDir + "/" + ThumbnailName(page.file) : std::string()})));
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

void Batch::Fail(const Page& page, const std::string& message, double seconds) {
    Outcome outcome;
    outcome.code = kExitRunFailed;
    outcome.message = message;
    Report(page, seconds, outcome);
}

void Batch::Report(const Page& page, double seconds, const Outcome& outcome) {
    if (!report_.Error().empty())
        return;
    // The terminal's line goes while a report line is printed under it.
    if (report_.ToStandardOutput() && isatty(1) && isatty(2))
        progress_.Clear();
    if (!report_.Write(ReportRow(options_.outDir, page, seconds, outcome))) {
        // Nothing more can be told: the batch ends, what it wrote so far stays.
        Stop(SIGTERM);
        return;
    }
    if (gallery_)
        gallery_->Add(page, seconds, outcome);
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

}  // namespace tarvelo::batch
