/*
 * Sends DevTools commands over a pipe and matches what comes back to a registry of calls keyed by
 * id. Start enters a call and writes it; ReadSome drains the pipe, the framer cuts the bytes into
 * messages, and RouteText takes each to its entry, the event tap or the delivery queue. A blocking
 * wait in TakeReply drives the same reads itself, so it needs no event loop, and schedules
 * delivery of what was queued meanwhile. Fail keeps the first reason and empties the registry,
 * after which waits throw that reason. Beside the registry, owedSince_ tracks how long a session
 * has left prompt calls unanswered.
 */
#include "browser/DevToolsConnection.h"

#include "browser/DevToolsMessage.h"
#include "common/Errors.h"
#include "common/Interrupt.h"
#include "common/LifeSign.h"

#include <QJsonDocument>
#include <QSocketNotifier>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace tarvelo::browser {

using capture::WholeSeconds;

namespace {

// The longest a call waits in one piece (see ShowLife).
constexpr int kLifeSliceMs = 1000;
// Past a deadline, the rest of a message begun is waited for while it keeps coming:
// no longer than this for each next piece, nor than the whole for all of it.
constexpr int kLatePieceMs = 200;
constexpr std::chrono::milliseconds kLateWhole = std::chrono::seconds(5);

// Calls whose answer waits for the page itself (a promise, a frame drawn after
// input, a navigation's response) say nothing of whether the process is alive.
bool WaitsForThePage(const QString& method, const QJsonObject& params) {
    // A command such as Runtime.evaluate waits for the page only when sent with awaitPromise true;
    // without that parameter toBool() gives false and the call counts as prompt.
    return method == QLatin1String("Runtime.awaitPromise") || method.startsWith(QLatin1String("Input.")) ||
           method == QLatin1String("Page.navigate") || params.value(QLatin1String("awaitPromise")).toBool();
}

}  // namespace

DevToolsConnection::DevToolsConnection(int readFd, int writeFd, QObject* parent)
    : QObject(parent), readFd_(readFd), writeFd_(writeFd) {
    // ReadSome reads until the pipe is empty, which it learns from EAGAIN; on a blocking
    // descriptor that last read would hang.
    fcntl(readFd_, F_SETFL, fcntl(readFd_, F_GETFL) | O_NONBLOCK);
    framer_.SetLimit(kMessageLimit);
    notifier_ = new QSocketNotifier(readFd_, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &DevToolsConnection::OnReadable);
}

DevToolsConnection::~DevToolsConnection() {
    // The notifier goes before its descriptor is closed, so it never watches a closed or reused
    // number.
    delete notifier_;
    ::close(readFd_);
    ::close(writeFd_);
}

qint64 DevToolsConnection::Start(const QString& method, const QJsonObject& params,
                                 const QString& sessionId, Wanted wanted, ReplyHandler onReply) {
    const qint64 id = nextId_++;
    PendingCall& call = pending_[id];
    call.method = method;
    call.sessionId = sessionId;
    call.sent = Deadline::Clock::now();
    call.prompt = !WaitsForThePage(method, params);
    // try_emplace keeps an earlier time: a session that already owes an answer gains no extra time
    // from being asked something more.
    if (call.prompt)
        owedSince_.try_emplace(sessionId, call.sent);
    call.wanted = wanted;
    call.onReply = std::move(onReply);
    // Entered before it is written, so a write that fails fails this call with the rest.
    Write(id, method, params, sessionId);
    return id;
}

// Blocks until the whole message is written, or fails the connection. That can empty the registry,
// so a caller must not use a reference to its entry afterwards.
void DevToolsConnection::Write(qint64 id, const QString& method, const QJsonObject& params,
                               const QString& sessionId) {
    QJsonObject object{{QStringLiteral("id"), id}, {QStringLiteral("method"), method}};
    if (!params.isEmpty())
        object.insert(QStringLiteral("params"), params);
    if (!sessionId.isEmpty())
        object.insert(QStringLiteral("sessionId"), sessionId);
    QByteArray text = QJsonDocument(object).toJson(QJsonDocument::Compact);
    // A zero byte ends each message on the DevTools pipe; compact JSON escapes control characters,
    // so none occurs inside the text.
    text.append('\0');
    const char* data = text.constData();
    qsizetype left = text.size();
    // One write may take only part of a long message, so data and left move on by what was taken;
    // a signal before any byte went out just repeats the write.
    while (left > 0 && !Failed()) {
        const ssize_t n = ::write(writeFd_, data, size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            Fail(QStringLiteral("The web renderer stopped unexpectedly"));
            break;
        }
        data += n;
        left -= n;
    }
}

PendingReply& PendingReply::operator=(PendingReply&& other) noexcept {
    if (this != &other) {
        // The call held so far is forgotten first; otherwise its entry would stay in the registry
        // with no handle to claim it.
        Drop();
        connection_ = std::move(other.connection_);
        id_ = std::exchange(other.id_, -1);
        method_ = std::move(other.method_);
    }
    return *this;
}

void PendingReply::Drop() {
    // The QPointer is null once the connection is destroyed, so a handle may outlive it.
    if (id_ >= 0 && connection_)
        connection_->Forget(id_);
    id_ = -1;
}

QJsonObject PendingReply::Await(Deadline deadline) {
    if (!connection_)
        throw ERendererError("The web renderer is gone");
    // The id is given up before the wait, since TakeReply removes the entry whether it returns or
    // throws; the destructor then has nothing left to forget.
    const auto call = connection_->TakeReply(std::exchange(id_, -1), method_,
                                             DevToolsConnection::Wanted::Parsed, deadline);
    if (!call.reply.error.isEmpty())
        throw EProtocolError(
            QStringLiteral("Protocol error (%1): %2").arg(call.method, call.reply.error).toStdString());
    return call.reply.body;
}

bool PendingReply::Arrived() { return id_ >= 0 && connection_ && connection_->Arrived(id_); }

QByteArray PendingReply::AwaitRaw(Deadline deadline) {
    if (!connection_)
        throw ERendererError("The web renderer is gone");
    // An error reply is not turned into an EProtocolError here: it comes back as text like any
    // other, and the caller has to look for it there.
    return connection_->TakeReply(std::exchange(id_, -1), method_, DevToolsConnection::Wanted::Raw, deadline).raw;
}

QJsonObject DevToolsConnection::Call(const QString& method, const QJsonObject& params,
                                     const QString& sessionId, Deadline deadline) {
    return Request(method, params, sessionId).Await(deadline);
}

PendingReply DevToolsConnection::Pending(const QString& method, const QJsonObject& params,
                                         const QString& sessionId, Wanted wanted) {
    if (Failed())
        throw ERendererError(failure_.toStdString());
    // If the write inside Start fails, the handle is still returned; its entry is already gone,
    // and awaiting it throws the failure text.
    return PendingReply(this, Start(method, params, sessionId, wanted), method);
}

PendingReply DevToolsConnection::Request(const QString& method, const QJsonObject& params,
                                         const QString& sessionId) {
    return Pending(method, params, sessionId, Wanted::Parsed);
}

PendingReply DevToolsConnection::RequestRaw(const QString& method, const QJsonObject& params,
                                            const QString& sessionId) {
    return Pending(method, params, sessionId, Wanted::Raw);
}

DevToolsConnection::PendingCall DevToolsConnection::TakeReply(qint64 id, const QString& method,
                                                              Wanted wanted, Deadline deadline) {
    auto entry = pending_.find(id);
    if (entry == pending_.end() || entry->second.wanted != wanted) {
        // Its handle is spent: nobody else can claim it.
        Forget(id);
        ScheduleDelivery();
        // Fail() empties the registry; any other missing id was never asked this way.
        throw ERendererError(Failed() ? failure_.toStdString()
                                      : QStringLiteral("No reply to %1 is awaited as call %2")
                                            .arg(method)
                                            .arg(id)
                                            .toStdString());
    }
    try {
        bool readLate = false;
        for (;;) {
            // Looked up anew each round, because a read can fail the connection and clear the
            // registry, which leaves the earlier iterator dangling.
            entry = pending_.find(id);
            if (entry == pending_.end())
                throw ERendererError(failure_.toStdString());
            if (entry->second.arrived) {
                PendingCall call = std::move(entry->second);
                pending_.erase(entry);
                ScheduleDelivery();
                return call;
            }
            ThrowIfInterrupted();
            // Worked out again each round, as every answer on the session moves it: with a limit
            // of 10 s, an answer at 4 s while another call is still owed puts it at 14 s.
            const Deadline silent = SilenceDeadline(entry->second.sessionId);
            if (deadline.Passed() || silent.Passed()) {
                // This process may have been stopped while the browser answered: what
                // the pipe holds is heard before the call is late.
                if (!readLate) {
                    // One late read for each expiry. If it brings the reply, or an answer that
                    // moves the silence deadline on, the loop carries on; if not, the next round
                    // throws.
                    readLate = true;
                    ReadLate(id);
                    continue;
                }
                // How long it went unanswered since it was sent, in whole seconds.
                const long waited = WholeSeconds(Deadline::Clock::now() - entry->second.sent);
                QString text = QStringLiteral("The web renderer did not answer %1 within %2 s")
                                   .arg(entry->second.method)
                                   .arg(waited);
                // Here the session's silence ended the wait, not the call's own deadline. With a
                // limit of 10 s, a call sent 7 s after an unanswered one fails after about 3 s, so
                // the text gives both times.
                if (!deadline.Passed() && waited < WholeSeconds(silence_))
                    text += QStringLiteral(", nor anything else for %1 s").arg(WholeSeconds(silence_));
                throw ERendererError(text.toStdString());
            }
            readLate = false;
            // A second at a time, so that whoever watches this process sees it wait.
            ShowLife();
            // The result can be ignored: a closed pipe has cleared the registry, so the next round
            // throws. An interrupt also ends the poll early, and the next round raises it.
            ReadOrFail(std::min({deadline.RemainingMs(), silent.RemainingMs(), kLifeSliceMs}));
        }
    } catch (...) {
        // Nobody waits for this id any more: its reply, when it comes, is dropped.
        Forget(id);
        // Events read during the wait are still queued and must reach their receivers even though
        // this call failed.
        ScheduleDelivery();
        throw;
    }
}

void DevToolsConnection::ReadLate(qint64 id) {
    const Deadline whole = Deadline::In(kLateWhole);
    // The first pass does not wait at all. Later ones wait up to 200 ms, cut to what is left of
    // the 5 s: at 4.9 s, no more than 100 ms. A pass that brings no bytes, or leaves no message
    // half read, ends it.
    for (int waitMs = 0;; waitMs = std::min(kLatePieceMs, whole.RemainingMs())) {
        const quint64 before = bytesRead_;
        if (!ReadOrFail(waitMs))
            return;
        const auto entry = pending_.find(id);
        if (entry == pending_.end() || entry->second.arrived || framer_.Pending() == 0 ||
            bytesRead_ == before || whole.Passed())
            return;
    }
}

void DevToolsConnection::Forget(qint64 id) {
    const auto entry = pending_.find(id);
    if (entry == pending_.end())
        return;
    // Only a prompt call still unanswered is remembered. Its session's owed time is left alone,
    // since giving up on a call is no sign of life.
    if (entry->second.prompt && !entry->second.arrived)
        dropped_.emplace(id, entry->second.sessionId);
    pending_.erase(entry);
}

void DevToolsConnection::Answered(const QString& sessionId) {
    // The call just answered must already be marked arrived or erased when this runs, or it would
    // count as still owed and keep the silence clock running.
    const bool owes = std::any_of(pending_.begin(), pending_.end(), [&](const auto& entry) {
        return entry.second.sessionId == sessionId && entry.second.prompt && !entry.second.arrived;
    });
    if (owes)
        owedSince_[sessionId] = Deadline::Clock::now();
    else
        owedSince_.erase(sessionId);
}

Deadline DevToolsConnection::SilenceDeadline(const QString& sessionId) const {
    const auto owed = owedSince_.find(sessionId);
    // The maximum stands for no limit and must not be added to a time point, where it could
    // overflow.
    if (owed == owedSince_.end() || silence_ == std::chrono::milliseconds::max())
        return Deadline::Never();
    return Deadline::At(owed->second + silence_);
}

bool DevToolsConnection::Arrived(qint64 id) {
    // No read is needed in either case: a missing entry gives false, a reply already in gives
    // true.
    if (const auto entry = pending_.find(id); entry == pending_.end() || entry->second.arrived)
        return entry != pending_.end();
    ReadOrFail(0);
    ScheduleDelivery();
    const auto entry = pending_.find(id);
    return entry != pending_.end() && entry->second.arrived;
}

void DevToolsConnection::AwaitFailure(Deadline deadline) {
    while (!Failed() && !deadline.Passed()) {
        ReadOrFail(std::min(deadline.RemainingMs(), kLifeSliceMs));
        ShowLife();
    }
    ScheduleDelivery();
}

void DevToolsConnection::Fail(const QString& reason) {
    if (Failed())
        return;
    failure_ = reason;
    // A closed pipe stays readable, so an enabled notifier would fire again on every turn of the
    // event loop.
    notifier_->setEnabled(false);
    // Every call still waiting fails now: Send()'s through the event loop, an Await
    // as it finds its entry gone.
    for (auto& [id, call] : pending_) {
        if (call.wanted != Wanted::Handler)
            continue;
        Delivery failed;
        failed.message.id = id;
        failed.message.error = reason;
        failed.onReply = std::move(call.onReply);
        queued_.push_back(std::move(failed));
    }
    pending_.clear();
    dropped_.clear();
    owedSince_.clear();
    ScheduleDelivery();
    // Emitted last, so that a slot called directly finds the reason set and the registry empty.
    emit Broken();
}

bool DevToolsConnection::ReadOrFail(int timeoutMs) {
    if (ReadSome(timeoutMs))
        return true;
    Fail(QStringLiteral("The web renderer stopped unexpectedly"));
    return false;
}

// A time-out, an interrupt and a failed poll all return true, as none of them means the pipe has
// closed; callers loop and check their own conditions.
bool DevToolsConnection::ReadSome(int timeoutMs) {
    pollfd fds[2] = {{readFd_, POLLIN, 0}, {InterruptFd(), POLLIN, 0}};
    const int ready = ::poll(fds, fds[1].fd >= 0 ? 2 : 1, timeoutMs);
    if (ready <= 0 || !(fds[0].revents & (POLLIN | POLLHUP | POLLERR)))
        return true;
    static thread_local std::vector<char> chunk(1 << 20);
    std::vector<QByteArray> messages;
    bool open = true;
    for (;;) {
        const ssize_t n = ::read(readFd_, chunk.data(), chunk.size());
        if (n > 0) {
            bytesRead_ += quint64(n);
            // Past the limit nothing more is read: the pipe fills and the browser waits.
            if (!framer_.Feed(chunk.data(), n, messages))
                break;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // Zero bytes means the other end has closed; EAGAIN only that the pipe is empty for now.
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            open = false;
        break;
    }
    // What came before a close is still routed. A crash event among it sets its own, more exact
    // reason, which the general one from ReadOrFail then cannot replace.
    for (QByteArray& text : messages)
        RouteText(std::move(text));
    // The limit is rounded up to whole MB: 16 MB shows as 16, one byte more as 17.
    if (framer_.Overflowed())
        Fail(QStringLiteral("The web renderer sent a message of more than %1 MB, longer than any "
                            "answer to what it was asked")
                 .arg((framer_.Limit() + (1 << 20) - 1) >> 20));
    return open;
}

void DevToolsConnection::RouteText(QByteArray&& text) {
    // The id is read without parsing the whole text, so a large reply nobody wants, or one wanted
    // raw, costs no JSON parse. A negative result means an event or a form the peek cannot read,
    // and the full parse below decides.
    const qint64 peeked = PeekReplyId(text);
    if (peeked >= 0) {
        const auto entry = pending_.find(peeked);
        if (entry == pending_.end()) {
            DroppedAnswered(peeked);
            return;  // nobody waits for it: dropped unparsed
        }
        if (entry->second.wanted == Wanted::Raw) {
            entry->second.raw = std::move(text);
            entry->second.arrived = true;
            Answered(entry->second.sessionId);
            return;
        }
    }
    DevToolsMessage message = ParseDevToolsMessage(text);
    if (!message.valid)
        return;
    if (message.id < 0) {
        // With a page session set, an Inspector.targetCrashed from another session stays a plain
        // event, while Target.targetCrashed counts as a crash whatever session it comes on.
        const bool crashed = (message.method == QLatin1String("Inspector.targetCrashed") &&
                              (message.sessionId.isEmpty() || pageSession_.isEmpty() ||
                               message.sessionId == pageSession_)) ||
                             message.method == QLatin1String("Target.targetCrashed");
        // The browser tells of a detached page on its own session, naming the page's;
        // a frame of another site that goes away is told of on the page's session.
        const bool detached =
            !pageSession_.isEmpty() &&
            ((message.method == QLatin1String("Target.detachedFromTarget") &&
              message.body.value(QLatin1String("sessionId")).toString() == pageSession_) ||
             (message.method == QLatin1String("Inspector.detached") && message.sessionId == pageSession_));
        // Runs before the message is moved into the queue on the next step, which would leave it
        // empty.
        if (tap_)
            tap_(message.method, message.body, message.sessionId);
        // Queued before any Fail below, so receivers hear of the crash or detachment ahead of the
        // failed replies it causes.
        queued_.push_back({std::move(message), {}});
        if (crashed)
            Fail(QStringLiteral("The web page's renderer crashed"));
        else if (detached)
            Fail(QStringLiteral("The web renderer closed the page unexpectedly"));
        return;
    }
    const auto entry = pending_.find(message.id);
    if (entry == pending_.end()) {
        DroppedAnswered(message.id);
        return;
    }
    PendingCall& call = entry->second;
    // A copy, because the handler case erases the entry that call refers to before Answered needs
    // the session.
    const QString sessionId = call.sessionId;
    switch (call.wanted) {
    case Wanted::Raw:  // a reply in a form the peek does not read
        call.raw = std::move(text);
        call.arrived = true;
        break;
    case Wanted::Parsed:
        call.reply = std::move(message);
        call.arrived = true;
        break;
    case Wanted::Handler:
        // Queued behind the events read before it, so the order on the pipe holds.
        queued_.push_back({std::move(message), std::move(call.onReply)});
        pending_.erase(entry);
        break;
    }
    Answered(sessionId);
}

// A late reply to a forgotten call still proves its session alive. If call 5 timed out and is
// answered 3 s later, the silence clock restarts then, or stops if nothing prompt is still
// pending. Ids not kept in dropped_ are ignored.
void DevToolsConnection::DroppedAnswered(qint64 id) {
    if (const auto dropped = dropped_.find(id); dropped != dropped_.end()) {
        const QString sessionId = dropped->second;
        dropped_.erase(dropped);
        Answered(sessionId);
    }
}

}  // namespace tarvelo::browser
