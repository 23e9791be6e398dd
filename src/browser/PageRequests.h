#pragma once
// The page's requests where Tarvelo has a say in them, in the page's session: the
// settings' cookies go into the page's browser context, for the browser to send
// where their domains, paths and secure flags say; the extra headers go with the
// requests to the page address's own origin, which Fetch pauses for them, and with
// no other (not after a redirect to another origin either); and while navigations
// are blocked its document requests fail as aborted. A frame of another site pauses
// only its documents (PageFrames), which fail too: every session's pauses come here.
#include "common/Deadline.h"

#include <QJsonObject>
#include <QString>

namespace tarvelo::browser {

class DevToolsConnection;

// The origin of an http: or https: address as the browser writes its requests'
// addresses, scheme://host[:port], the port only where it is not the scheme's own;
// empty for any other address.
QString RequestOrigin(const QString& url);

class PageRequests {
public:
    explicit PageRequests(DevToolsConnection& connection) : connection_(connection) {}

    // The page's session is about to load url: its browser context gets the cookies
    // (once), and from here its requests to url's origin get the headers. Throws
    // ELoadError when the browser refuses a cookie.
    void Load(const QString& session, const QString& url, Deadline deadline);
    // From here the page's document requests fail, until Unblock.
    void Block(const QString& session);
    void Unblock();
    // Fetch.requestPaused of any session, as it is read: it sends, never awaits.
    void OnPaused(const QJsonObject& params, const QString& session);

private:
    void SetCookies(Deadline deadline);
    // Fetch's patterns as they are now; nothing paused where there are none.
    QJsonObject Patterns() const;
    void Send(const QString& method, const QJsonObject& params);

    DevToolsConnection& connection_;
    QString session_;
    QString cookiesIn_;   // the session whose browser context has the cookies
    QString origin_;      // where the headers go; empty: nowhere
    bool blocking_ = false;
    bool pausing_ = false;  // Fetch is on in the session
};

}  // namespace tarvelo::browser
