#pragma once
// The batch: the list, as it arrives, handed out to worker processes (the same
// program in its worker mode) a page at a time, their answers written to the report
// as they come. A worker that dies or falls silent fails only the page it held and
// is replaced; one that cannot be started at all leaves its place empty.
#include "batch/BatchInput.h"
#include "batch/Protocol.h"
#include "batch/Report.h"
#include "common/Errors.h"
#include "console/ProgressLine.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

class QProcess;

namespace tarvelo::batch {

class ListReader;
class GalleryWriter;

struct BatchLimits {
    // A worker that holds a page and says nothing for this long is killed, its page failed.
    std::chrono::milliseconds silence{30000};
    // Workers that do not end this long after they were asked to are killed: their
    // browsers die with them.
    std::chrono::milliseconds stopGrace{10000};
};

class Batch : public QObject {
    Q_OBJECT
public:
    // workerProgram: what runs a worker (this program itself unless a test says otherwise).
    Batch(const Options& options, ListReader& list, ReportFile report, QString workerProgram = {},
          BatchLimits limits = {});
    ~Batch() override;
    // Runs the batch to its end: 0 when every page was written, 2 when any failed or
    // the list could not be read to its end, 1 when the report could not be written,
    // 128 + the signal's number when a signal ended it.
    int Run();

private:
    struct Slot {
        QProcess* process = nullptr;
        bool ready = false;         // its worker runs: it said so
        bool retired = false;       // it could not be had: no worker takes this place again
        bool ending = false;        // its worker's end is being handled
        std::optional<Page> page;   // the page it holds
        bool taken = false;         // and its worker took it: it is under way
        QElapsedTimer heard;        // since its worker last said anything, or was given a page
        QElapsedTimer given;        // since it was given its page
        QByteArray received;
        QString fault;              // why the batch killed it, when it did
    };

    // Hands out what the list has to idle workers, fails what cannot be captured,
    // and ends the batch once everything is done.
    void Pump();
    Slot* IdleSlot();
    // Workers that the batch's pages need at most: the jobs, or for a list whose end
    // is known, only as many as take its pages in as few turns as the jobs would.
    int WorkersWanted() const;
    void StartWorker(Slot& slot);
    void Give(Slot& slot, Page page);
    void OnOutput(Slot& slot);
    // Takes the whole answers received so far.
    void Hear(Slot& slot);
    void OnEnded(Slot& slot, const QString& reason);
    void CheckSilence();
    void Report(const Page& page, double seconds, const Outcome& outcome);
    void Fail(const Page& page, const std::string& message, double seconds = 0);
    void Stop(int signal);
    void QuitWhenDone();
    int LiveWorkers() const;

    Options options_;
    ListReader& list_;
    ReportWriter report_;
    QString workerProgram_;
    BatchLimits limits_;
    std::vector<std::unique_ptr<Slot>> slots_;
    // Pages whose worker died before it took them, for another worker, once each.
    std::deque<Page> again_;
    int capacity_;               // workers at once, less those that could not be started
    QString startFailure_;       // why the last worker that could not be had could not
    int written_ = 0;
    int failed_ = 0;
    bool listFailed_ = false;
    bool stopping_ = false;
    QElapsedTimer clock_;
    console::ProgressLine progress_;
    std::unique_ptr<GalleryWriter> gallery_;  // with --gallery
};

}  // namespace tarvelo::batch
