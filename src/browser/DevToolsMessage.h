#pragma once
// The browser's messages as the connection reads them: plain functions of the
// text, so they can be tested and fuzzed without a browser.
#include <QByteArray>
#include <QJsonObject>
#include <QString>

namespace tarvelo::browser {

// One message from the browser, as the connection routes it.
struct DevToolsMessage {
    qint64 id = -1;         // a reply's id; -1 for an event
    QString method;         // an event's name
    QString sessionId;      // the session it belongs to; empty for the browser itself
    QJsonObject body;       // a reply's result or an event's params
    QString error;          // a reply's error message; empty on success
    bool valid = false;     // false when the text was no DevTools message
};

DevToolsMessage ParseDevToolsMessage(const QByteArray& text);

// The browser writes a reply's id first, {"id":12,"result":...}, so where a reply
// goes is known before it is parsed. -1 when the text does not start that way.
qint64 PeekReplyId(const QByteArray& text);

}  // namespace tarvelo::browser
