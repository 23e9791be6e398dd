#include "browser/PageRequests.h"

#include "browser/DevToolsConnection.h"
#include "browser/PageSession.h"
#include "browser/Str.h"
#include "capture/Limits.h"
#include "common/CookieFile.h"
#include "common/Errors.h"
#include "common/RequestHeaders.h"

#include <QJsonArray>
#include <QUrl>
#include <vector>

namespace tarvelo::browser {
namespace {

namespace limits = capture::limits;

QString Utf8(const std::string& text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

// The host as an address writes it: an IPv6 address in brackets.
QString UrlHost(const QString& host) { return host.contains(QLatin1Char(':')) ? Str("[") + host + Str("]") : host; }

QJsonObject CookieParam(const Cookie& cookie) {
    QJsonObject param{{Str("name"), Utf8(cookie.name)},
                      {Str("value"), Utf8(cookie.value)},
                      {Str("path"), Utf8(cookie.path)},
                      {Str("secure"), cookie.secure},
                      {Str("httpOnly"), cookie.httpOnly},
                      // The file says nothing of the scheme and port that set it: the
                      // cookie goes where its domain, path and secure flag say.
                      {Str("sourceScheme"), Str("Unset")},
                      {Str("sourcePort"), -1}};
    const QString domain = Utf8(cookie.domain);
    if (cookie.includeSubdomains)
        param.insert(Str("domain"), Str(".") + domain);
    else  // without a domain, the cookie is its host's alone
        param.insert(Str("url"), (cookie.secure ? Str("https://") : Str("http://")) + domain + Utf8(cookie.path));
    if (cookie.expires > 0)
        param.insert(Str("expires"), double(cookie.expires));
    return param;
}

bool IsOurs(const QString& name) {
    for (const RequestHeader& header : RequestHeaders())
        if (name.compare(Utf8(header.name), Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

}  // namespace

QString RequestOrigin(const QString& url) {
    const QUrl address(url.trimmed());
    const QString scheme = address.scheme().toLower();
    if ((scheme != Str("http") && scheme != Str("https")) || address.host().isEmpty())
        return {};
    const int own = scheme == Str("https") ? 443 : 80;
    const int port = address.port(own);
    return scheme + Str("://") + UrlHost(address.host(QUrl::FullyEncoded).toLower()) +
           (port == own ? QString() : Str(":") + QString::number(port));
}

void PageRequests::Load(const QString& session, const QString& url, Deadline deadline) {
    if (session != session_) {
        session_ = session;
        blocking_ = pausing_ = false;
    }
    if (cookiesIn_ != session && !Cookies().empty()) {
        SetCookies(deadline);
        cookiesIn_ = session;
    }
    origin_ = RequestHeaders().empty() ? QString() : RequestOrigin(url);
    if (origin_.isEmpty() && !pausing_)
        return;
    // Awaited: the navigation's own request must find the origin paused.
    pausing_ = !origin_.isEmpty();
    connection_.Call(pausing_ ? Str("Fetch.enable") : Str("Fetch.disable"), pausing_ ? Patterns() : QJsonObject(),
                     session_, CallDeadline(deadline, limits::kCall));
}

void PageRequests::Block(const QString& session) {
    if (session != session_) {
        session_ = session;
        origin_.clear();
    }
    blocking_ = pausing_ = true;
    Send(Str("Fetch.enable"), Patterns());
}

void PageRequests::Unblock() {
    blocking_ = false;
    pausing_ = !origin_.isEmpty();
    Send(pausing_ ? Str("Fetch.enable") : Str("Fetch.disable"), pausing_ ? Patterns() : QJsonObject());
}

QJsonObject PageRequests::Patterns() const {
    QJsonArray patterns;
    if (blocking_)
        patterns.append(QJsonObject{{Str("resourceType"), Str("Document")}});
    if (!origin_.isEmpty()) {
        // Also where the address holds a user part; which requests get the headers is
        // told by their origin, exactly, when they pause.
        const qsizetype host = origin_.indexOf(Str("://")) + 3;
        patterns.append(QJsonObject{{Str("urlPattern"), origin_ + Str("/*")}});
        patterns.append(QJsonObject{{Str("urlPattern"), origin_.left(host) + Str("*@") + origin_.mid(host) + Str("/*")}});
    }
    return {{Str("patterns"), patterns}};
}

void PageRequests::OnPaused(const QJsonObject& params, const QString& session) {
    const QJsonValue id = params.value(Str("requestId"));
    // A document while navigations are blocked, or in a frame of another site, which
    // pauses nothing else: it fails, and the frame keeps the document it shows.
    if (params.value(Str("resourceType")).toString() == Str("Document") && (session != session_ || blocking_)) {
        connection_.Send(Str("Fetch.failRequest"), {{Str("requestId"), id}, {Str("errorReason"), Str("Aborted")}},
                         session, [](const QJsonObject&, const QString&) {});
        return;
    }
    QJsonObject resume{{Str("requestId"), id}};
    const QJsonObject request = params.value(Str("request")).toObject();
    if (session == session_ && !origin_.isEmpty() && RequestOrigin(request.value(Str("url")).toString()) == origin_) {
        // The request's own headers, ours in place of any of the same name.
        QJsonArray headers;
        const QJsonObject own = request.value(Str("headers")).toObject();
        for (auto header = own.begin(); header != own.end(); ++header)
            if (!IsOurs(header.key()))
                headers.append(QJsonObject{{Str("name"), header.key()}, {Str("value"), header.value()}});
        for (const RequestHeader& header : RequestHeaders())
            headers.append(QJsonObject{{Str("name"), Utf8(header.name)}, {Str("value"), Utf8(header.value)}});
        resume.insert(Str("headers"), headers);
    }
    connection_.Send(Str("Fetch.continueRequest"), resume, session, [](const QJsonObject&, const QString&) {});
}

void PageRequests::SetCookies(Deadline deadline) {
    const std::vector<Cookie>& cookies = Cookies();
    QJsonArray all;
    for (const Cookie& cookie : cookies)
        all.append(CookieParam(cookie));
    try {
        connection_.Call(Str("Network.setCookies"), {{Str("cookies"), all}}, session_,
                         CallDeadline(deadline, limits::kCall));
        return;
    } catch (const EProtocolError&) {
        // One the browser refuses refuses them all: each on its own says which.
    }
    std::vector<PendingReply> each;
    for (const Cookie& cookie : cookies)
        each.push_back(connection_.Request(Str("Network.setCookie"), CookieParam(cookie), session_));
    for (size_t i = 0; i < each.size(); ++i) {
        try {
            each[i].Await(CallDeadline(deadline, limits::kCall));
        } catch (const EProtocolError& error) {
            // The browser's own words, after "Protocol error (Network.setCookie): ".
            const std::string said = error.what();
            const size_t words = said.find("): ");
            throw ELoadError("The browser refuses the cookie on " + CookieOrigin(cookies[i]) + ": " +
                             (words == std::string::npos ? said : said.substr(words + 3)));
        }
    }
}

void PageRequests::Send(const QString& method, const QJsonObject& params) {
    connection_.Send(method, params, session_, [](const QJsonObject&, const QString&) {});
}

}  // namespace tarvelo::browser
