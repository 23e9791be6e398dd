#include "browser/ScriptGuard.h"

#include "browser/PageSession.h"
#include "browser/Str.h"
#include "common/Errors.h"
#include "common/ScriptsSetting.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace tarvelo::browser {
namespace {

namespace limits = capture::limits;

void Ignore(const QJsonObject&, const QString&) {}

// A string as a script's literal.
QString Literal(const std::string& text) {
    const QByteArray array = QJsonDocument(QJsonArray{QString::fromStdString(text)}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(array.mid(1, array.size() - 2));
}

QString BusyMessage() {
    return QStringLiteral("The page's script kept its renderer busy for %1 s without a pause, and was ended; "
                          "the page is not drawn")
        .arg(ScriptGuard::kBusyLimit.count() / 1000);
}

// "alert, confirm (2)": each kind once, in the order they came, with its count.
QString Kinds(const QStringList& all) {
    QStringList kinds;
    for (const QString& kind : all) {
        if (kinds.contains(kind))
            continue;
        const qsizetype count = all.count(kind);
        kinds.append(count > 1 ? QStringLiteral("%1 (%2)").arg(kind).arg(count) : kind);
    }
    return kinds.join(Str(", "));
}

}  // namespace

ScriptGuard::ScriptGuard(DevToolsConnection& connection) : connection_(connection), quiet_(connection) {
    QObject::connect(&timer_, &QTimer::timeout, [this] { Tick(); });
    // The browser tells of every new window, so that one the page opens is closed.
    connection_.Send(Str("Target.setDiscoverTargets"), {{Str("discover"), true}}, {}, Ignore);
}

void ScriptGuard::Attach(const QString& session, const QString& target, const QString& context, Deadline deadline) {
    page_ = session;
    target_ = target;
    quiet_.Watch(session, target);
    Begin();
    // Headless, the browser asks nobody and so refuses them anyway; said here, the page
    // is told so as a desktop browser's denial tells it, whatever the browser's defaults.
    std::vector<PendingReply> denied;
    for (const char* name : {"geolocation", "notifications", "camera", "microphone"}) {
        QJsonObject params{{Str("permission"), QJsonObject{{Str("name"), Str(name)}}}, {Str("setting"), Str("denied")}};
        if (!context.isEmpty())
            params.insert(Str("browserContextId"), context);
        denied.push_back(connection_.Request(Str("Browser.setPermission"), params));
    }
    PendingReply selector;
    if (!selectorChecked_ && !AwaitedSelector().empty())
        selector = connection_.Request(
            Str("Runtime.evaluate"),
            {{Str("expression"), Str("(s => { try { document.querySelector(s); return ''; } catch (e) { return 'no'; } })(") +
                                     Literal(AwaitedSelector()) + Str(")")},
             {Str("returnByValue"), true}},
            session);
    for (PendingReply& reply : denied) {
        try {
            reply.Await(CallDeadline(deadline, limits::kCall));
        } catch (const EProtocolError&) {
            // A browser without the call: its own refusal stands.
        }
    }
    if (selector.Empty())
        return;
    const bool none = !selector.Await(CallDeadline(deadline, limits::kCall))
                           .value(Str("result")).toObject()
                           .value(Str("value")).toString().isEmpty();
    if (none)
        throw EStartError(std::string(kWaitForVariable) + " is '" + AwaitedSelector() +
                          "', which the browser reads as no CSS selector");
    selectorChecked_ = true;
}

void ScriptGuard::Begin() {
    quiet_.Begin();
    dialogs_.clear();
    windows_ = 0;
    timer_.stop();
    asked_ = PendingReply();
    askedAt_.reset();
}

void ScriptGuard::WatchBusy() {
    asked_ = PendingReply();
    askedAt_.reset();
    timer_.start(1000);
}

void ScriptGuard::Tick() {
    if (connection_.Failed()) {
        timer_.stop();
        return;
    }
    if (!asked_.Empty() && asked_.Arrived()) {
        asked_ = PendingReply();  // an error reply is an answer too
        askedAt_.reset();
    }
    if (asked_.Empty()) {
        // Answered on the renderer's main thread, where the page's scripts run.
        asked_ = connection_.Request(Str("Runtime.evaluate"), {{Str("expression"), Str("0")}}, page_);
        askedAt_ = Clock::now();
    } else if (Clock::now() - *askedAt_ >= kBusyLimit) {
        EndBusy();
    }
}

void ScriptGuard::AwaitIdle(Deadline deadline) {
    timer_.stop();
    if (connection_.Failed())
        return;
    // Told at once, also in the middle of a script: from here no timer, frame
    // callback or handler of the page's runs, so none begins a loop later.
    PendingReply held = connection_.Request(Str("Emulation.setScriptExecutionDisabled"), {{Str("value"), true}}, page_);
    PendingReply idle = connection_.Request(Str("Runtime.evaluate"), {{Str("expression"), Str("0")}}, page_);
    const Clock::time_point now = Clock::now();
    const Clock::time_point busySince = askedAt_ && !asked_.Empty() && !asked_.Arrived() ? *askedAt_ : now;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(busySince + kBusyLimit - now);
    held.Await(CallDeadline(deadline, limits::kCall));
    try {
        idle.Await(CallDeadline(deadline, std::max(std::min(left, limits::kCall), std::chrono::milliseconds(1))));
    } catch (const EProtocolError&) {
        // An answer all the same.
    } catch (const ERendererError&) {
        if (connection_.Failed())
            throw;
        EndBusy();
        throw ERendererError(BusyMessage().toStdString());
    }
    asked_ = PendingReply();
    askedAt_.reset();
}

void ScriptGuard::EndBusy() {
    timer_.stop();
    // The script ends where it runs; the browser goes with the run.
    connection_.Send(Str("Runtime.terminateExecution"), {}, page_, Ignore);
    connection_.Fail(BusyMessage());
}

void ScriptGuard::OnArrival(const QString& method, const QJsonObject& params, const QString& sessionId) {
    quiet_.OnArrival(method, params, sessionId);
    if (method == Str("Page.javascriptDialogOpening") && sessionId == page_ && !page_.isEmpty()) {
        // Also a frame's, of another site too, is told in the page's session.
        const QString type = params.value(Str("type")).toString();
        QJsonObject answer{{Str("accept"), true}};
        if (type == Str("prompt"))
            answer.insert(Str("promptText"), params.value(Str("defaultPrompt")).toString());
        connection_.Send(Str("Page.handleJavaScriptDialog"), answer, sessionId, Ignore);
        dialogs_.append(type);
    } else if (method == Str("Target.targetCreated") && sessionId.isEmpty()) {
        const QJsonObject info = params.value(Str("targetInfo")).toObject();
        if (info.value(Str("type")).toString() == Str("page") && !target_.isEmpty() &&
            info.value(Str("openerId")).toString() == target_) {
            connection_.Send(Str("Target.closeTarget"), {{Str("targetId"), info.value(Str("targetId"))}}, {}, Ignore);
            ++windows_;
        }
    }
}

QStringList ScriptGuard::Notices() const {
    QStringList notices;
    if (!dialogs_.isEmpty())
        notices.append(dialogs_.size() == 1
                           ? QStringLiteral("The page's scripts opened a dialog, answered OK at once: %1.").arg(Kinds(dialogs_))
                           : QStringLiteral("The page's scripts opened %1 dialogs, each answered OK at once: %2.")
                                 .arg(dialogs_.size())
                                 .arg(Kinds(dialogs_)));
    if (windows_ > 0)
        notices.append(windows_ == 1 ? QStringLiteral("The page's scripts opened a window, closed at once.")
                                     : QStringLiteral("The page's scripts opened %1 windows, each closed at once.")
                                           .arg(windows_));
    return notices;
}

}  // namespace tarvelo::browser
