/*
 * Puts a failed load into words a reader can act on, from the browser's error word, the address,
 * the file system and the HTTP status. The functions keep no state between calls beyond constant
 * tables built on first use. For an aborted navigation the tracker first calls AbortReason and
 * then passes the result through Explained, so a sentence made by the first must match no pattern
 * of the second, which hands unknown text back unchanged. NoPageReason needs only the address, so
 * it can be asked before any load begins.
 */
#include "browser/LoadReasons.h"

#include "browser/Str.h"
#include "capture/Limits.h"
#include "common/ShortAddress.h"

#include <QFile>
#include <QStringList>
#include <QUrl>
#include <algorithm>
#include <cmath>
#include <map>
#include <sys/stat.h>

namespace tarvelo::browser {

QString Short(const QString& url) { return QString::fromStdString(ShortAddress(url.toStdString())); }

// An empty reason must come back empty: NavigationTracker::Answered takes any other result as a
// failed load.
QString Explained(const QString& reason, const QString& url) {
    const QString typed = url.trimmed();
    if (reason.startsWith(Str("Cannot navigate to invalid URL"))) {
        // Schemes that are valid without "://". "data:text/x" therefore keeps the browser's own
        // words, while "example.org/a" gets the advice to add a scheme.
        static const QStringList kSchemeless = {Str("about:"), Str("data:"), Str("javascript:"), Str("blob:"),
                                                Str("file:")};
        const bool schemeless = !typed.contains(Str("://")) &&
                                std::none_of(kSchemeless.begin(), kSchemeless.end(), [&](const QString& scheme) {
                                    return typed.startsWith(scheme, Qt::CaseInsensitive);
                                });
        return schemeless ? Str("Cannot navigate to invalid URL: an address needs its scheme, as http://example.org/")
                          : reason;
    }
    // A 401 to the address's user and password, or to an address with none.
    if (reason == Str("net::ERR_INVALID_AUTH_CREDENTIALS"))
        return QUrl(typed).userInfo().isEmpty()
                   ? Str("the server asks for a user name and password (HTTP 401), and the address gives none")
                   : Str("the server refused the credentials (HTTP 401)");
    if (reason == Str("net::ERR_UNSAFE_PORT"))
        return QStringLiteral("net::ERR_UNSAFE_PORT (the browser refuses port %1 as unsafe)").arg(QUrl(typed).port());
    // Keys are compared whole, so a code missing here falls through to the checks below. The
    // meanings are read as Latin-1, so keep them to plain ASCII.
    static const std::map<QString, const char*> kMeanings = {
        {Str("net::ERR_NAME_NOT_RESOLVED"), "the host name is not known here"},
        {Str("net::ERR_NAME_RESOLUTION_FAILED"), "the host name could not be looked up"},
        {Str("net::ERR_CONNECTION_REFUSED"), "nothing answers at that address and port"},
        {Str("net::ERR_CONNECTION_RESET"), "the server broke the connection off"},
        {Str("net::ERR_CONNECTION_CLOSED"), "the server closed the connection without an answer"},
        {Str("net::ERR_EMPTY_RESPONSE"), "the server closed the connection without an answer"},
        {Str("net::ERR_CONNECTION_TIMED_OUT"), "the server did not take the connection"},
        {Str("net::ERR_ADDRESS_UNREACHABLE"), "no route leads to that address"},
        {Str("net::ERR_INTERNET_DISCONNECTED"), "this machine has no network"},
        {Str("net::ERR_FILE_NOT_FOUND"), "no such file"},
        {Str("net::ERR_ACCESS_DENIED"), "this user may not read it"},
        {Str("net::ERR_TOO_MANY_REDIRECTS"), "its redirects go round in a circle, or on too long"},
        {Str("net::ERR_SSL_PROTOCOL_ERROR"), "the server's TLS is not what a browser speaks"},
    };
    if (const auto meaning = kMeanings.find(reason); meaning != kMeanings.end())
        return QStringLiteral("%1 (%2)").arg(reason, QString::fromLatin1(meaning->second));
    // A prefix test, because certificate errors are a family of codes that share one meaning.
    if (reason.startsWith(Str("net::ERR_CERT_")))
        return QStringLiteral("%1 (the site's certificate is not one this machine trusts for it)").arg(reason);
    return reason;
}

// The length is counted in UTF-8 bytes, not characters, so an "é" counts as two; exactly
// kMaxAddress bytes still passes.
QString NoPageReason(const QString& url) {
    // Chromium's own limit: past it the browser aborts the load with no reason given.
    if (url.toUtf8().size() > qsizetype(capture::kMaxAddress))
        return QString::fromStdString(capture::AddressTooLong());
    const QUrl address(url.trimmed());
    if (!address.isLocalFile())
        return {};
    // The browser lists a folder with a script, which is off: an empty list would
    // be no picture of it. A device or a socket is no document, and a FIFO would
    // leave the load waiting for a writer.
    struct stat info {};
    // stat follows symbolic links, so a link to a folder is reported as a folder. A path that
    // cannot be examined gives no reason here and is left for the browser to report.
    if (::stat(QFile::encodeName(address.toLocalFile()).constData(), &info) != 0)
        return {};
    if (S_ISDIR(info.st_mode))
        return Str("the address is a folder, not a page");
    if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode))
        return Str("the address is a device, not a page");
    if (S_ISSOCK(info.st_mode))
        return Str("the address is a socket, not a page");
    if (S_ISFIFO(info.st_mode))
        return Str("the file is a FIFO, not a page");
    return {};
}

// The order decides when several causes apply: the scheme comes first, then our own stop, then the
// status. A load that was stopped after a 204 is thus told as stopped.
QString AbortReason(const QString& url, std::optional<Deadline::Clock::duration> stoppedAfter, int status) {
    const QString scheme = QUrl(url.trimmed()).scheme().toLower();
    if (scheme == Str("javascript"))
        return Str("javascript: addresses run scripts, which are off");
    static const QStringList loadable = {Str("http"), Str("https"), Str("file"), Str("data"), Str("about"),
                                         Str("blob")};
    // An address without a scheme passes on to the later checks, as there is nothing to name in
    // this message.
    if (!scheme.isEmpty() && !loadable.contains(scheme))
        return QStringLiteral("%1: addresses cannot be loaded").arg(scheme);
    // A stop after 9.97 s reads as 10 s, and one after 10.02 s as 11 s; the floor of 1 keeps a
    // zero duration from reading as 0 s.
    if (stoppedAfter && (scheme == Str("http") || scheme == Str("https")))
        // Counted from our own ask, a moment after the load's limit began: up, to its whole second.
        return QStringLiteral("the server sent nothing in %1 s")
            .arg(std::max<long>(1, long(std::ceil(std::chrono::duration<double>(*stoppedAfter).count()))));
    if (stoppedAfter)
        return Str("nothing of it had arrived when its load was stopped at the time limit");
    if (status == 204 || status == 205)
        return QStringLiteral("the server sent no page (HTTP %1)").arg(status);
    // Must stay exactly this word: the tracker compares against it to mark the error as bare, and
    // Explained has no entry that would alter it.
    return Str("net::ERR_ABORTED");
}

// HTTP/2 and later carry no reason phrase: the usual one for the codes a page shows.
QString ReasonOf(int status) {
    static const std::map<int, const char*> kReasons = {
        {400, "Bad Request"}, {401, "Unauthorized"}, {403, "Forbidden"}, {404, "Not Found"},
        {405, "Method Not Allowed"}, {408, "Request Timeout"}, {410, "Gone"}, {429, "Too Many Requests"},
        {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
        {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"}};
    const auto reason = kReasons.find(status);
    // An unlisted code such as 418 gives an empty string, and NavigationTracker::Document then
    // reports the status with no text.
    return reason == kReasons.end() ? QString() : QString::fromLatin1(reason->second);
}

}  // namespace tarvelo::browser
