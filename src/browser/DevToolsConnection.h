#pragma once
// One DevTools connection over the browser's pipe. Commands either block for their
// reply (Call) or get it later through the event loop (Send). Events that arrive
// while a Call blocks are queued and delivered through the event loop afterwards,
// so nothing re-enters the caller during a read.
//
// Every call sent and not yet answered or claimed has one entry in a registry,
// keyed by id, owned by the caller's PendingReply: a reply whose id has no entry
// (its handle was dropped, or it was never asked) is dropped as it arrives, and a
// failure empties the registry at once, so no reply is kept for nobody.
#include "browser/DevToolsMessage.h"
#include "browser/MessageFramer.h"
#include "capture/Limits.h"
#include "common/Deadline.h"
#include "common/Errors.h"

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>

class QSocketNotifier;

namespace tarvelo::browser {

// The browser answered a command with an error: the command exists but cannot do
// this here. A time-out or a closed pipe is an ERendererError of another kind.
class EProtocolError : public ERendererError {
public:
    using ERendererError::ERendererError;
    const char* ClassName() const override { return "EProtocolError"; }
};

// The longest message the browser may send, by what the run has asked: a longer one
// is no answer to anything, and ends the run before it fills memory.
// Before a page is loaded: the browser's targets, the page's session and set-up.
constexpr qsizetype kMessageLimit = qsizetype(16) << 20;
// From the load until the page is measured, messages carry the page's own text: the
// job reads the root markup whole (a page of 20 MB comes back as 22 MB), and the
// events of a frame loaded from a data: address name all of it.
constexpr qsizetype kPageMessageLimit = qsizetype(256) << 20;

class DevToolsConnection;

// A command sent and not yet answered. Move-only; dropped unanswered (its caller
// failed first, a time-out, Ctrl-C), it takes its id out of the registry, so the
// reply, which can be 100 MB, is dropped as it arrives.
class PendingReply {
public:
    PendingReply() = default;
    PendingReply(PendingReply&& other) noexcept { *this = std::move(other); }
    PendingReply& operator=(PendingReply&& other) noexcept;
    ~PendingReply() { Drop(); }
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    // The reply's result. Throws EProtocolError for an error reply, ERendererError
    // for a time-out or a closed pipe, EAbort when the run is interrupted. Once it
    // returns or throws, the handle is empty.
    QJsonObject Await(Deadline deadline);
    // The reply as the browser's own text, for a command sent with RequestRaw.
    QByteArray AwaitRaw(Deadline deadline);
    // Whether the reply is in, reading what the pipe holds without waiting; Await
    // then returns or throws at once.
    bool Arrived();
    bool Empty() const { return id_ < 0; }
    // The command's id, which its reply carries; -1 once empty.
    qint64 Id() const { return id_; }

private:
    friend class DevToolsConnection;
    PendingReply(DevToolsConnection* connection, qint64 id, QString method)
        : connection_(connection), id_(id), method_(std::move(method)) {}
    void Drop();

    QPointer<DevToolsConnection> connection_;
    qint64 id_ = -1;
    QString method_;
};

class DevToolsConnection : public QObject {
    Q_OBJECT
public:
    using ReplyHandler = std::function<void(const QJsonObject& result, const QString& error)>;

    // Takes ownership of both descriptors.
    DevToolsConnection(int readFd, int writeFd, QObject* parent = nullptr);
    ~DevToolsConnection() override;

    // Sends a command and waits for its reply, without processing window events;
    // throws as PendingReply::Await.
    QJsonObject Call(const QString& method, const QJsonObject& params = {}, const QString& sessionId = {},
                     Deadline deadline = Deadline::In(capture::limits::kCall));

    // The two halves of Call, so that several commands can be in flight at once.
    // Throws ERendererError once the connection has failed.
    PendingReply Request(const QString& method, const QJsonObject& params = {}, const QString& sessionId = {});
    // As Request, but the reply comes back as the browser's own text, not parsed: a
    // screenshot reply of 100 MB is decoded from it in place.
    PendingReply RequestRaw(const QString& method, const QJsonObject& params = {}, const QString& sessionId = {});

    // Sends a command; its reply goes to onReply through the event loop.
    void Send(const QString& method, const QJsonObject& params, const QString& sessionId,
              ReplyHandler onReply);

    // Told of each event as it is read, also while a call is awaited and the event
    // loop does not run (the Event signal comes later, through the loop): for what
    // cannot wait until the step is over. It may send, never await.
    using EventTap =
        std::function<void(const QString& method, const QJsonObject& params, const QString& sessionId)>;
    void SetEventTap(EventTap tap) { tap_ = std::move(tap); }

    // The longest message taken from now on (kMessageLimit at first); a longer one
    // fails the connection as soon as that many bytes of it are in.
    void SetMessageLimit(qsizetype bytes) { framer_.SetLimit(bytes); }
    qsizetype MessageLimit() const { return framer_.Limit(); }

    // From now on a wait also fails once the session it waits on has answered nothing
    // for this long while it owed an answer to a call a live process answers at once
    // (not one that waits for the page): however long each call may take, a browser
    // or renderer that stops fails the step that long after its last answer.
    void SetSilenceLimit(std::chrono::milliseconds limit) { silence_ = limit; }

    // The session of the page: a crash of its renderer, or the page's detachment,
    // fails every call. A crash in another session (a frame of another site) is only
    // that frame's. Empty: no page, and none of its news is a failure.
    void SetPageSession(const QString& sessionId) { pageSession_ = sessionId; }

    // Once set, every pending and later call fails with this text.
    void Fail(const QString& reason);
    // Reads the pipe until the connection fails or the deadline passes: a browser
    // that dies fails the call in flight first, and tells why a moment later. What
    // is read waits for the event loop as ever; no window event is processed.
    void AwaitFailure(Deadline deadline);
    // Reads what the pipe holds without waiting, and hands every event and reply
    // read so far to its receiver now, not through the event loop.
    void DeliverNow();
    bool Failed() const { return !failure_.isEmpty(); }
    QString Failure() const { return failure_; }

    // Calls in the registry: sent and neither answered through Send's handler nor
    // claimed by Await nor dropped, including those whose reply is in and held.
    size_t PendingCount() const { return pending_.size(); }

signals:
    void Event(const QString& method, const QJsonObject& params, const QString& sessionId);
    // The pipe closed or the connection failed; Failure() tells why.
    void Broken();

private:
    friend class PendingReply;
    enum class Wanted { Parsed, Raw, Handler };
    struct PendingCall {
        QString method;  // labels its errors
        QString sessionId;
        Deadline::Clock::time_point sent;  // a time-out says how long it went unanswered
        bool prompt = true;  // a live process answers it at once: its session owes it
        Wanted wanted = Wanted::Parsed;
        ReplyHandler onReply;  // Handler only
        bool arrived = false;
        DevToolsMessage reply;  // Parsed only
        QByteArray raw;         // Raw only: the browser's own text
    };
    // An event, or a Send() reply with its handler, waiting for the event loop.
    struct Delivery {
        DevToolsMessage message;
        ReplyHandler onReply;
    };

    // Enters the call in the registry, then sends it.
    qint64 Start(const QString& method, const QJsonObject& params, const QString& sessionId, Wanted wanted,
                 ReplyHandler onReply = {});
    PendingReply Pending(const QString& method, const QJsonObject& params, const QString& sessionId,
                         Wanted wanted);
    void Write(qint64 id, const QString& method, const QJsonObject& params, const QString& sessionId);
    // Reads what the pipe holds; waits up to timeoutMs for the first byte (0: no wait).
    // Returns false when the pipe has closed.
    bool ReadSome(int timeoutMs);
    // ReadSome, failing the connection when the pipe has closed; false then.
    bool ReadOrFail(int timeoutMs);
    void RouteText(QByteArray&& text);
    // Reads until the reply to id is in and takes its entry out of the registry;
    // throws as Await, and an entry whose wait throws is gone too.
    PendingCall TakeReply(qint64 id, const QString& method, Wanted wanted, Deadline deadline);
    // Past a deadline: reads what the pipe holds without waiting, and the rest of a
    // message begun while its bytes keep coming, until the reply to id is in.
    void ReadLate(qint64 id);
    // Takes the call out of the registry; unanswered, its late reply still shows its
    // session alive.
    void Forget(qint64 id);
    bool Arrived(qint64 id);
    // A reply on the session: it owes, from now, only what is still unanswered.
    void Answered(const QString& sessionId);
    void DroppedAnswered(qint64 id);
    // When the session will have owed an answer too long; Never while it owes none.
    Deadline SilenceDeadline(const QString& sessionId) const;
    void DeliverQueued();
    void ScheduleDelivery();
    void OnReadable();

    int readFd_;
    int writeFd_;
    qint64 nextId_ = 1;
    MessageFramer framer_;
    quint64 bytesRead_ = 0;  // tells ReadLate whether a read brought anything
    QSocketNotifier* notifier_ = nullptr;
    std::map<qint64, PendingCall> pending_;  // the registry
    std::map<qint64, QString> dropped_;      // calls forgotten unanswered, and their sessions
    // Each session that owes an answer, and since when it has answered nothing.
    std::map<QString, Deadline::Clock::time_point> owedSince_;
    std::chrono::milliseconds silence_ = std::chrono::milliseconds::max();
    std::deque<Delivery> queued_;
    bool deliveryScheduled_ = false;
    QString failure_;
    QString pageSession_;
    EventTap tap_;
};

}  // namespace tarvelo::browser
