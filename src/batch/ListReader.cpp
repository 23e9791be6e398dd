#include "batch/ListReader.h"

#include "common/Errors.h"

#include <QSocketNotifier>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvelo::batch {
namespace {

// A piece a read: small enough that a line written to a pipe is seen at once.
constexpr size_t kPiece = 64 * 1024;

}  // namespace

ListReader::ListReader(const std::string& path, ListParser parser, QObject* parent)
    : QObject(parent), name_(path.empty() ? "standard input" : "the list '" + path + "'"),
      parser_(std::move(parser)) {
    const auto fail = [&](int error) {
        if (ownFd_ && fd_ >= 0)
            ::close(fd_);
        throw Exception("cannot read " + name_ + ": " + std::strerror(error));
    };
    if (path.empty()) {
        // Standard input is left blocking: its description may be the shell's too.
        // It is read only once it is ready.
        fd_ = 0;
    } else {
        // A FIFO opened without O_NONBLOCK would wait here for a writer, deaf to signals.
        fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ownFd_ = true;
        if (fd_ < 0)
            fail(errno);
    }
    struct stat info {};
    if (fstat(fd_, &info) != 0)
        fail(errno);
    if (S_ISDIR(info.st_mode))
        fail(EISDIR);
    notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &ListReader::ReadSome);
}

ListReader::~ListReader() { Close(); }

void ListReader::Close() {
    notifier_.reset();
    if (ownFd_ && fd_ >= 0)
        ::close(fd_);
    ownFd_ = false;
    ended_ = true;
}

Page ListReader::Take() {
    Page page = std::move(pages_.front());
    pages_.pop_front();
    Wanted();
    return page;
}

std::optional<size_t> ListReader::Left() const {
    if (!ended_ && !readWhole_)
        return std::nullopt;
    return pages_.size() + (!ended_ && parser_.Holding() ? 1 : 0);
}

void ListReader::Wanted() {
    if (notifier_)
        notifier_->setEnabled(!ended_ && pages_.empty());
}

void ListReader::ReadSome() {
    static thread_local std::string piece(kPiece, '\0');
    const ssize_t n = ::read(fd_, piece.data(), piece.size());
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    std::vector<Page> read;
    if (n > 0) {
        parser_.Feed(std::string_view(piece.data(), size_t(n)), read);
        struct stat info {};
        readWhole_ = fstat(fd_, &info) == 0 && S_ISREG(info.st_mode) && lseek(fd_, 0, SEEK_CUR) >= info.st_size;
        if (!parser_.Stopped().empty()) {
            error_ = parser_.Stopped();
            Close();
        }
    } else {
        if (n < 0)
            error_ = "cannot read " + name_ + ": " + std::strerror(errno);
        else
            parser_.Finish(read);
        Close();
    }
    for (Page& page : read)
        pages_.push_back(std::move(page));
    Wanted();
    if (!read.empty() || ended_)
        emit Arrived();
}

}  // namespace tarvelo::batch
