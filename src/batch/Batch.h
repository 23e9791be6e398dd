#pragma once
// The batch: the list handed out to worker processes (the same program in its
// worker mode) a page at a time, their answers written to the report as they come,
// and a worker that dies replaced, failing only the page it held.
#include "batch/BatchInput.h"
#include "ui/ProgressLine.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <cstdio>
#include <deque>
#include <memory>
#include <vector>

class QProcess;

namespace tarvelo::batch {

class Batch : public QObject {
    Q_OBJECT
public:
    // report: where the report lines go, open for writing.
    Batch(const Options& options, std::vector<Page> pages, std::FILE* report);
    ~Batch() override;
    // Runs the batch to its end: 0 when every page was written, 2 when any failed,
    // 128 + the signal's number when a signal ended it.
    int Run();

private:
    struct Slot {
        QProcess* process = nullptr;
        int page = -1;  // the index of the page it holds, or -1
        QByteArray received;
    };

    void StartWorker(Slot& slot);
    // Gives the slot's worker the next page, or lets it end when none is left.
    void Feed(Slot& slot);
    void OnOutput(Slot& slot);
    void OnFinished(Slot& slot);
    // Where the page's picture goes.
    std::string PathOf(const Page& page) const;
    void Report(const Page& page, int code, const QString& message);
    void OnInterrupt();
    void QuitWhenDone();

    Options options_;
    std::vector<Page> pages_;
    std::deque<int> queue_;  // pages not yet handed out
    std::vector<std::unique_ptr<Slot>> slots_;
    std::FILE* report_;
    int done_ = 0;
    int failed_ = 0;
    bool stopping_ = false;
    QElapsedTimer clock_;
    ui::ProgressLine progress_;
    QString workerProgram_;
};

// The whole process: its exit code.
int Run(int argc, char** argv);

}  // namespace tarvelo::batch
