/*
 * Turns the text of one DevTools message into a reply or an event, told apart by a numeric id. The
 * full parse decides whether a message is valid; the peek reads only the leading bytes and keeps
 * no state, so either can be called without the other.
 */
#include "browser/DevToolsMessage.h"

#include <QJsonDocument>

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
        // The range is tested before the cast, since converting a double that qint64 cannot hold
        // is undefined. A fraction fails the last test: 1.5 casts to 1.
        if (value < 0 || value > 9007199254740992.0 || value != qint64(value))
            return message;
        message.id = qint64(value);
        const QJsonValue error = object.value(QLatin1String("error"));
        if (error.isObject()) {
            message.error = error.toObject().value(QLatin1String("message")).toString();
            // An empty error means success, so a failure without a message text needs one.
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

qint64 PeekReplyId(const QByteArray& text) {
    static const QByteArray prefix = QByteArrayLiteral("{\"id\":");
    if (!text.startsWith(prefix))
        return -1;
    const qsizetype first = prefix.size();
    qsizetype at = first;
    qint64 id = 0;
    // 15 digits stay below 2^53, where the parser stops taking ids.
    while (at < text.size() && at - first < 16 && text[at] >= '0' && text[at] <= '9')
        id = id * 10 + (text[at++] - '0');
    const qsizetype digits = at - first;
    // The loop takes up to 16 digits so that a longer id is refused here, not cut short. "12,"
    // gives 12; "012," and text ending after the digits give -1.
    if (digits == 0 || digits > 15 || (digits > 1 && text[first] == '0') || at == text.size() ||
        (text[at] != ',' && text[at] != '}'))
        return -1;
    return id;
}

}  // namespace tarvelo::browser
