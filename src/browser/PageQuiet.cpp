#include "browser/PageQuiet.h"

#include "browser/Str.h"
#include "common/ScriptsSetting.h"

#include <QJsonArray>
#include <algorithm>

namespace tarvelo::browser {

PageQuiet::PageQuiet(DevToolsConnection& connection) : connection_(connection) {
    // Its event alone is what ends a wait in the event loop.
    wake_.setSingleShot(true);
}

void PageQuiet::Watch(const QString& pageSession, const QString& mainFrame) {
    page_ = pageSession;
    mainFrame_ = mainFrame;
    sessions_ = {pageSession};
    Begin();
}

void PageQuiet::Begin() {
    inFlight_.clear();
    lastChange_ = Clock::now();
    world_ = 0;
    asking_ = found_ = false;
    askedAt_ = answeredAsked_ = {};
    ++generation_;
}

void PageQuiet::OnArrival(const QString& method, const QJsonObject& params, const QString& sessionId) {
    if (sessionId.isEmpty() || !sessions_.contains(sessionId))
        return;
    const QString request = params.value(Str("requestId")).toString();
    if (method == Str("Network.requestWillBeSent")) {
        // A redirect goes on under the same id.
        inFlight_.emplace(request, Request{sessionId, params.value(Str("frameId")).toString(),
                                           params.value(Str("loaderId")).toString()});
        lastChange_ = Clock::now();
    } else if (method == Str("Page.frameNavigated")) {
        // The requests of the document a frame leaves are dropped, some without a word
        // (its favicon's).
        const QJsonObject frame = params.value(Str("frame")).toObject();
        const QString id = frame.value(Str("id")).toString(), loader = frame.value(Str("loaderId")).toString();
        if (std::erase_if(inFlight_, [&](const auto& entry) {
                return entry.second.frame == id && entry.second.loader != loader;
            }) > 0)
            lastChange_ = Clock::now();
    } else if (method == Str("Network.loadingFinished") || method == Str("Network.loadingFailed")) {
        // A request that began elsewhere (before the domain was on) is not counted.
        if (inFlight_.erase(request) > 0)
            lastChange_ = Clock::now();
    } else if (method == Str("Target.attachedToTarget")) {
        const auto ignore = [](const QJsonObject&, const QString&) {};
        const QString target = params.value(Str("sessionId")).toString();
        // A frame of another site tells of its own requests in its own session, its
        // document's end among them: it waits at its start until they are heard.
        if (params.value(Str("targetInfo")).toObject().value(Str("type")).toString() == Str("iframe")) {
            sessions_.insert(target);
            connection_.Send(Str("Network.enable"),
                             {{Str("maxTotalBufferSize"), 0}, {Str("maxResourceBufferSize"), 0}}, target, ignore);
        }
        if (params.value(Str("waitingForDebugger")).toBool())
            connection_.Send(Str("Runtime.runIfWaitingForDebugger"), {}, target, ignore);
    } else if (method == Str("Target.detachedFromTarget")) {
        // A frame that went away takes its requests with it: none of them will end.
        const QString gone = params.value(Str("sessionId")).toString();
        sessions_.erase(gone);
        if (std::erase_if(inFlight_, [&](const auto& entry) { return entry.second.session == gone; }) > 0)
            lastChange_ = Clock::now();
    }
}

capture::Settling PageQuiet::Settle(Clock::time_point from) {
    const Clock::time_point now = Clock::now();
    capture::Settling settling;
    const Clock::time_point quietSince = std::max(from, lastChange_);
    settling.quiet = inFlight_.empty() && now - quietSince >= kQuietTime;
    if (inFlight_.empty() && !settling.quiet)
        WakeIn(std::chrono::ceil<std::chrono::milliseconds>(quietSince + kQuietTime - now));
    if (AwaitedSelector().empty())
        return settling;
    settling.found = found_;
    settling.answered = answeredAsked_ >= from;
    if (!asking_) {
        if (now - askedAt_ >= kAskEvery)
            Ask();
        else
            WakeIn(std::chrono::ceil<std::chrono::milliseconds>(askedAt_ + kAskEvery - now));
    }
    return settling;
}

void PageQuiet::Ask() {
    if (connection_.Failed())
        return;
    asking_ = true;
    askedAt_ = Clock::now();
    const quint64 generation = generation_;
    const Clock::time_point asked = askedAt_;
    if (world_ != 0) {
        AskInWorld(generation, asked);
        return;
    }
    // The page's own scripts cannot change what the question finds in a world of its own.
    connection_.Send(Str("Page.createIsolatedWorld"), {{Str("frameId"), mainFrame_}, {Str("worldName"), Str("tarvelo")}},
                     page_, [this, generation, asked](const QJsonObject& result, const QString& error) {
                         if (generation != generation_)
                             return;
                         world_ = error.isEmpty() ? qint64(result.value(Str("executionContextId")).toDouble()) : 0;
                         if (world_ == 0 || connection_.Failed())
                             asking_ = false;  // no document yet: asked again next time
                         else
                             AskInWorld(generation, asked);
                     });
}

void PageQuiet::AskInWorld(quint64 generation, Clock::time_point asked) {
    connection_.Send(
        Str("Runtime.callFunctionOn"),
        {{Str("functionDeclaration"), Str("s => document.querySelector(s) !== null")},
         {Str("executionContextId"), world_},
         {Str("arguments"), QJsonArray{QJsonObject{{Str("value"), QString::fromStdString(AwaitedSelector())}}}},
         {Str("returnByValue"), true}},
        page_, [this, generation, asked](const QJsonObject& result, const QString& error) {
            if (generation != generation_)
                return;
            asking_ = false;
            if (!error.isEmpty()) {
                world_ = 0;  // its document is gone: the next question makes a world in the new one
                return;
            }
            found_ = !result.contains(Str("exceptionDetails")) &&
                     result.value(Str("result")).toObject().value(Str("value")).toBool();
            answeredAsked_ = asked;
        });
}

void PageQuiet::WakeIn(std::chrono::milliseconds after) {
    after = std::max(after, std::chrono::milliseconds(1));
    if (!wake_.isActive() || wake_.remainingTimeAsDuration() > after)
        wake_.start(after);
}

}  // namespace tarvelo::browser
