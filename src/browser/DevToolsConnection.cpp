#include "browser/DevToolsConnection.h"

#include "common/Errors.h"
#include "common/Interrupt.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QSocketNotifier>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace tarvelo::browser {

DevToolsMessage ParseDevToolsMessage(const QByteArray& text) {
    DevToolsMessage message;
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(text, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return message;
    const QJsonObject object = document.object();
    message.sessionId = object.value(QLatin1String("sessionId")).toString();
    const QJsonValue id = object.value(QLatin1String("id"));
    if (id.isDouble()) {
        const double value = id.toDouble();
        if (value < 0 || value > 9007199254740992.0 || value != qint64(value))
            return message;
        message.id = qint64(value);
        const QJsonValue error = object.value(QLatin1String("error"));
        if (error.isObject()) {
            message.error = error.toObject().value(QLatin1String("message")).toString();
            if (message.error.isEmpty())
                message.error = QStringLiteral("unknown error");
        } else {
            message.body = object.value(QLatin1String("result")).toObject();
        }
        message.valid = true;
        return message;
    }
    const QJsonValue method = object.value(QLatin1String("method"));
    if (!method.isString())
        return message;
    message.method = method.toString();
    message.body = object.value(QLatin1String("params")).toObject();
    message.valid = true;
    return message;
}

DevToolsConnection::DevToolsConnection(int readFd, int writeFd, QObject* parent)
    : QObject(parent), readFd_(readFd), writeFd_(writeFd) {
    fcntl(readFd_, F_SETFL, fcntl(readFd_, F_GETFL) | O_NONBLOCK);
    notifier_ = new QSocketNotifier(readFd_, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &DevToolsConnection::OnReadable);
}

DevToolsConnection::~DevToolsConnection() {
    delete notifier_;
    ::close(readFd_);
    ::close(writeFd_);
}

qint64 DevToolsConnection::Write(const QString& method, const QJsonObject& params,
                                 const QString& sessionId) {
    const qint64 id = nextId_++;
    QJsonObject object{{QStringLiteral("id"), id}, {QStringLiteral("method"), method}};
    if (!params.isEmpty())
        object.insert(QStringLiteral("params"), params);
    if (!sessionId.isEmpty())
        object.insert(QStringLiteral("sessionId"), sessionId);
    QByteArray text = QJsonDocument(object).toJson(QJsonDocument::Compact);
    text.append('\0');
    const char* data = text.constData();
    qsizetype left = text.size();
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
    return id;
}

QJsonObject DevToolsConnection::Call(const QString& method, const QJsonObject& params,
                                     const QString& sessionId, int timeoutMs) {
    return Await(Request(method, params, sessionId), method, timeoutMs);
}

qint64 DevToolsConnection::Request(const QString& method, const QJsonObject& params,
                                   const QString& sessionId) {
    if (Failed())
        throw ERendererError(failure_.toStdString());
    return Write(method, params, sessionId);
}

QJsonObject DevToolsConnection::Await(qint64 id, const QString& method, int timeoutMs) {
    WaitForReply(id, method, timeoutMs);
    DevToolsMessage message = std::move(replies_[id]);
    replies_.erase(id);
    if (!message.error.isEmpty())
        throw ERendererError(
            QStringLiteral("Protocol error (%1): %2").arg(method, message.error).toStdString());
    return message.body;
}

qint64 DevToolsConnection::RequestRaw(const QString& method, const QJsonObject& params,
                                      const QString& sessionId) {
    const qint64 id = Request(method, params, sessionId);
    rawIds_.insert(id);
    return id;
}

QByteArray DevToolsConnection::AwaitRaw(qint64 id, const QString& method, int timeoutMs) {
    try {
        WaitForReply(id, method, timeoutMs);
    } catch (...) {
        rawIds_.erase(id);
        throw;
    }
    rawIds_.erase(id);
    QByteArray text = std::move(rawReplies_[id]);
    rawReplies_.erase(id);
    return text;
}

void DevToolsConnection::WaitForReply(qint64 id, const QString& method, int timeoutMs) {
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        if (replies_.count(id) || rawReplies_.count(id)) {
            ScheduleDelivery();
            return;
        }
        if (Failed()) {
            ScheduleDelivery();
            throw ERendererError(failure_.toStdString());
        }
        ThrowIfInterrupted();
        const qint64 left = timeoutMs - clock.elapsed();
        if (left <= 0) {
            ScheduleDelivery();
            throw ERendererError(QStringLiteral("The web renderer did not answer %1 within %2 s")
                                     .arg(method)
                                     .arg(timeoutMs / 1000.0)
                                     .toStdString());
        }
        if (!ReadSome(int(left)))
            Fail(QStringLiteral("The web renderer stopped unexpectedly"));
    }
}

void DevToolsConnection::Send(const QString& method, const QJsonObject& params,
                              const QString& sessionId, ReplyHandler onReply) {
    if (Failed()) {
        // Answer through the event loop all the same, so callers see one path.
        DevToolsMessage message;
        message.id = nextId_++;
        message.error = failure_;
        handlers_[message.id] = std::move(onReply);
        queued_.push_back(std::move(message));
        ScheduleDelivery();
        return;
    }
    const qint64 id = Write(method, params, sessionId);
    handlers_[id] = std::move(onReply);
}

void DevToolsConnection::Fail(const QString& reason) {
    if (Failed())
        return;
    failure_ = reason;
    notifier_->setEnabled(false);
    // Every call still waiting for a reply gets the failure.
    for (auto& [id, handler] : handlers_) {
        DevToolsMessage message;
        message.id = id;
        message.error = reason;
        queued_.push_back(std::move(message));
    }
    ScheduleDelivery();
    emit Broken();
}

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
            framer_.Feed(chunk.data(), n, messages);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            open = false;
        break;
    }
    for (QByteArray& text : messages)
        RouteText(std::move(text));
    return open;
}

void DevToolsConnection::RouteText(QByteArray&& text) {
    if (!rawIds_.empty()) {
        // The browser writes a reply's id first: {"id":12,"result":...
        static const QByteArray prefix = QByteArrayLiteral("{\"id\":");
        if (text.startsWith(prefix)) {
            qint64 id = 0;
            qsizetype at = prefix.size();
            while (at < text.size() && at < 24 && text[at] >= '0' && text[at] <= '9')
                id = id * 10 + (text[at++] - '0');
            if (rawIds_.count(id)) {
                rawReplies_[id] = std::move(text);
                return;
            }
        }
    }
    DevToolsMessage message = ParseDevToolsMessage(text);
    if (message.valid)
        Route(std::move(message));
}

void DevToolsConnection::Route(DevToolsMessage&& message) {
    if (message.id < 0) {
        if (message.method == QLatin1String("Inspector.targetCrashed") ||
            message.method == QLatin1String("Target.targetCrashed")) {
            queued_.push_back(std::move(message));
            Fail(QStringLiteral("The web page's renderer crashed"));
            return;
        }
        queued_.push_back(std::move(message));
        return;
    }
    if (handlers_.count(message.id))
        queued_.push_back(std::move(message));
    else
        replies_[message.id] = std::move(message);
}

void DevToolsConnection::ScheduleDelivery() {
    if (deliveryScheduled_ || queued_.empty())
        return;
    deliveryScheduled_ = true;
    QMetaObject::invokeMethod(this, &DevToolsConnection::DeliverQueued, Qt::QueuedConnection);
}

void DevToolsConnection::DeliverQueued() {
    deliveryScheduled_ = false;
    while (!queued_.empty()) {
        DevToolsMessage message = std::move(queued_.front());
        queued_.pop_front();
        if (message.id >= 0) {
            auto handler = handlers_.find(message.id);
            if (handler == handlers_.end())
                continue;
            ReplyHandler onReply = std::move(handler->second);
            handlers_.erase(handler);
            onReply(message.body, message.error);
        } else {
            emit Event(message.method, message.body, message.sessionId);
        }
    }
}

void DevToolsConnection::OnReadable() {
    if (Failed())
        return;
    if (!ReadSome(0))
        Fail(QStringLiteral("The web renderer stopped unexpectedly"));
    DeliverQueued();
}

}  // namespace tarvelo::browser
