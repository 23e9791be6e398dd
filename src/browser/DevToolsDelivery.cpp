#include "browser/DevToolsConnection.h"

// What waits for the event loop: the events read, and the replies to Send, handed on
// in the order the pipe brought them, never from inside a read.
namespace tarvelo::browser {

void DevToolsConnection::Send(const QString& method, const QJsonObject& params,
                              const QString& sessionId, ReplyHandler onReply) {
    if (Failed()) {
        // Answer through the event loop all the same, so callers see one path.
        Delivery failed;
        failed.message.id = nextId_++;
        failed.message.error = failure_;
        failed.onReply = std::move(onReply);
        queued_.push_back(std::move(failed));
        ScheduleDelivery();
        return;
    }
    Start(method, params, sessionId, Wanted::Handler, std::move(onReply));
}

void DevToolsConnection::DeliverNow() {
    if (!Failed())
        ReadOrFail(0);
    DeliverQueued();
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
        Delivery delivery = std::move(queued_.front());
        queued_.pop_front();
        const DevToolsMessage& message = delivery.message;
        if (message.id < 0)
            emit Event(message.method, message.body, message.sessionId);
        else if (delivery.onReply)
            delivery.onReply(message.body, message.error);
    }
}

void DevToolsConnection::OnReadable() {
    if (Failed())
        return;
    ReadOrFail(0);
    DeliverQueued();
}

}  // namespace tarvelo::browser
