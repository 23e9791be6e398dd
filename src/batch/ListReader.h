#pragma once
// The list as it arrives, from a file, a pipe, a FIFO or a terminal: read in the
// event loop, a piece at a time and only while no page waits for a worker, so that
// a producer's line starts its page at once and memory stays bounded whatever comes.
#include "batch/BatchInput.h"

#include <QObject>
#include <deque>
#include <memory>
#include <optional>
#include <string>

class QSocketNotifier;

namespace tarvelo::batch {

class ListReader : public QObject {
    Q_OBJECT
public:
    // path: the list, empty for standard input. Never blocks, not even on a FIFO
    // that no one writes yet. Throws EInOutError ("cannot read the list 'X': <the
    // system's reason>") when it cannot be read.
    ListReader(const std::string& path, ListParser parser, QObject* parent = nullptr);
    ~ListReader() override;

    // The list's file, for telling it from the report's.
    int Fd() const { return fd_; }

    // The next page read, if one has come; taking the last lets reading go on.
    const Page* Peek() const { return pages_.empty() ? nullptr : &pages_.front(); }
    Page Take();
    // Nothing more will come: the list ended, could not be read, or ran on too far.
    bool Ended() const { return ended_ && pages_.empty(); }
    // The pages still to come, where no more can come: those read and not yet taken,
    // once the list has ended or its file has been read to its end (a file that grows
    // later brings more); nullopt while more may come, as through a pipe.
    std::optional<size_t> Left() const;
    // Why it ended early: a read that failed or a line with no end; else empty.
    const std::string& Error() const { return error_; }
    // The number the list's next line would have.
    int32_t NextNumber() const { return parser_.NextNumber(); }
    // Reads no further.
    void Close();

signals:
    // Pages, or the end, have come.
    void Arrived();

private:
    void ReadSome();
    void Wanted();

    std::string name_;  // for messages
    int fd_ = -1;
    bool ownFd_ = false;
    ListParser parser_;
    std::deque<Page> pages_;
    bool ended_ = false;
    bool readWhole_ = false;  // the list's file is read to its end, as it is now
    std::string error_;
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace tarvelo::batch
