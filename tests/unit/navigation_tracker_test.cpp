// The top frame's navigations, fed to the tracker as sequences of what the browser
// answers and tells: at which step the document is complete, when navigations are
// to be blocked, and what the load's failure and the document's status turn out to be.
#include "browser/NavigationTracker.h"
#include "browser/Str.h"

#include <QJsonObject>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using tarvelo::browser::NavigationTracker;
using tarvelo::browser::Str;
using Clock = NavigationTracker::Clock;
using namespace std::chrono_literals;

namespace {

const QString kMain = Str("F1");
const QString kPage = Str("http://127.0.0.1/page");
const Clock::time_point kAsked = Clock::time_point{} + 1h;  // when each navigation is asked for

struct Rig {
    int completed = 0;
    int blocked = 0;
    std::vector<qint64> navigations;  // Begin's numbers, in order
    NavigationTracker tracker{{.complete = [this] { ++completed; }, .block = [this] { ++blocked; }}};
    Rig() { tracker.SetMainFrame(kMain); }
};

// One step of a sequence, and what it must set off at once: a completion, a block.
struct Step {
    std::string what;
    std::function<void(Rig&)> act;
    int completes = 0;
    int blocks = 0;

    Step Completes() const {
        Step step = *this;
        step.completes = 1;
        return step;
    }
    Step Blocks() const {
        Step step = *this;
        step.blocks = 1;
        return step;
    }
};
using Steps = std::vector<Step>;

Step Go(const QString& url = kPage) {
    return {"navigate to " + url.toStdString(),
            [url](Rig& rig) { rig.navigations.push_back(rig.tracker.Begin(url, kAsked)); }};
}
// The browser's answer to a Navigate: to the navigation-th (1 for the first), else to the last.
Step AnswerOf(std::optional<size_t> navigation, QJsonObject result, const QString& error = {},
              bool browserFailed = false) {
    return {"answer", [=](Rig& rig) {
                const qint64 number = rig.navigations.at(navigation ? *navigation - 1 : rig.navigations.size() - 1);
                rig.tracker.Answered(number, result, error, browserFailed);
            }};
}
Step Answer(QJsonObject result, const QString& error = {}) {
    return AnswerOf({}, std::move(result), error);
}
// A dead browser fails the call in flight.
Step DeadBrowsersAnswer() {
    return AnswerOf({}, {}, Str("Internal error"), true);
}
// The usual answer: the main frame gets a new document, whose request is loader.
Step Answered(const QString& loader = Str("L1")) {
    return Answer({{Str("frameId"), kMain}, {Str("loaderId"), loader}});
}
Step AnsweredWithError(const char* errorText) {
    return Answer({{Str("frameId"), kMain}, {Str("loaderId"), Str("L1")}, {Str("errorText"), Str(errorText)}});
}
Step StopAfter(Clock::duration after) {
    return {"our stop", [after](Rig& rig) { rig.tracker.Stopped(kAsked + after); }};
}
Step BlockNow() {
    return {"block", [](Rig& rig) { rig.tracker.Block(); }};
}
Step UnblockNow() {
    return {"unblock", [](Rig& rig) { rig.tracker.Unblock(); }};
}

Step Event(const char* method, QJsonObject params) {
    return {method, [method = Str(method), params](Rig& rig) { rig.tracker.OnEvent(method, params); }};
}
Step FrameStopped(const QString& frame = kMain) {
    return Event("Page.frameStoppedLoading", {{Str("frameId"), frame}});
}
Step FrameNavigated(const QString& frame = kMain) {
    return Event("Page.frameNavigated",
                 {{Str("frame"), QJsonObject{{Str("id"), frame}, {Str("loaderId"), Str("L?")}}}});
}
Step Scheduled(double delay) {
    return Event("Page.frameScheduledNavigation",
                 {{Str("frameId"), kMain}, {Str("delay"), delay}, {Str("reason"), Str("metaTagRefresh")}});
}
Step ScheduleCleared() {
    return Event("Page.frameClearedScheduledNavigation", {{Str("frameId"), kMain}});
}
Step Started(const QString& loader, const QString& url, const char* type = "differentDocument",
             const QString& frame = kMain) {
    return Event(
        "Page.frameStartedNavigating",
        {{Str("frameId"), frame}, {Str("loaderId"), loader}, {Str("url"), url}, {Str("navigationType"), Str(type)}});
}
Step LoadingFailed(const QString& request, const char* errorText) {
    return Event("Network.loadingFailed", {{Str("requestId"), request}, {Str("errorText"), Str(errorText)}});
}
Step Response(int status, const QString& url, const char* statusText = "", const char* type = "Document",
              const QString& frame = kMain) {
    return Event("Network.responseReceived",
                 {{Str("type"), Str(type)},
                  {Str("frameId"), frame},
                  {Str("response"),
                   QJsonObject{{Str("url"), url}, {Str("status"), status}, {Str("statusText"), Str(statusText)}}}});
}

Steps operator+(Steps steps, const Steps& more) {
    steps.insert(steps.end(), more.begin(), more.end());
    return steps;
}
// The page navigates on its own n times, to /1 .. /n.
Steps Follows(int n, int first = 1) {
    Steps steps;
    for (int i = first; i < first + n; ++i)
        steps.push_back(Started(Str("N%1").arg(i), Str("http://127.0.0.1/%1").arg(i)));
    return steps;
}

// What the tracker says after the last step.
struct After {
    std::string error = {};  // the load's failure
    bool bare = false;       // it said no more than net::ERR_ABORTED
    bool navigating = false;
    std::optional<std::string> url = {};  // the document followed, where it matters
    int status = 0;
    std::string statusText = {};
};

struct Case {
    const char* name;
    Steps steps;
    After after = {};
};

void Play(const Case& c) {
    SCOPED_TRACE(c.name);
    const After& want = c.after;
    Rig rig;
    for (size_t i = 0; i < c.steps.size(); ++i) {
        const Step& step = c.steps[i];
        SCOPED_TRACE("step " + std::to_string(i + 1) + ": " + step.what);
        const int completed = rig.completed, blocked = rig.blocked;
        step.act(rig);
        EXPECT_EQ(rig.completed - completed, step.completes);
        EXPECT_EQ(rig.blocked - blocked, step.blocks);
    }
    EXPECT_EQ(rig.tracker.LoadError().toStdString(), want.error);
    EXPECT_EQ(rig.tracker.LoadErrorBare(), want.bare);
    EXPECT_EQ(rig.tracker.Navigating(), want.navigating);
    if (want.url) {
        EXPECT_EQ(rig.tracker.DocumentUrl().toStdString(), *want.url);
    }
    const auto facts = rig.tracker.Document();
    EXPECT_EQ(facts.status, want.status);
    EXPECT_EQ(facts.statusText.toStdString(), want.statusText);
}

TEST(NavigationTracker, CompletesOnlyWhenTheDocumentItWaitsForHasStopped) {
    const QString next = Str("http://127.0.0.1/next");
    const Case cases[] = {
        {"a plain load", {Go(), Answered(), FrameStopped().Completes()}, {.url = "http://127.0.0.1/page"}},
        {"a move within the document is complete at its answer", {Go(), Answer({{Str("frameId"), kMain}}).Completes()}},
        {"the page before's stop, before the answer, is not the document's",
         {Go(), FrameStopped(), Answered(), FrameStopped().Completes()}},
        {"a subframe's stop", {Go(), Answered(), FrameStopped(Str("F2")), FrameStopped().Completes()}},
        {"a late answer to an older navigation is not the newer's",
         {Go(Str("http://127.0.0.1/older")), Go(), AnswerOf(1, {{Str("frameId"), kMain}}), FrameStopped(),
          Answered(Str("L2")), FrameStopped().Completes()},
         {.url = "http://127.0.0.1/page"}},
        {"before the answer, the page before's navigations are not followed",
         {Go(), Started(Str("X"), Str("http://127.0.0.1/before")), Scheduled(0), Answered(),
          FrameStopped().Completes()},
         {.url = "http://127.0.0.1/page"}},
        {"a 0-s refresh called off: complete at the clear",
         {Go(), Answered(), Scheduled(0), FrameStopped(), ScheduleCleared().Completes()}},
        {"a 0-s refresh called off before the stop: complete at the stop",
         {Go(), Answered(), Scheduled(0), ScheduleCleared(), FrameStopped().Completes()}},
        {"a 0-s refresh not yet begun is waited for",
         {Go(), Answered(), Scheduled(0), FrameStopped()},
         {.navigating = true}},
        {"a refresh of 2 s is not waited for", {Go(), Answered(), Scheduled(2), FrameStopped().Completes()}},
        // The browser clears the schedule as the refresh begins: that is no call-off.
        {"a 0-s refresh that begins: complete when the new document stops",
         {Go(), Answered(), Scheduled(0), FrameStopped(), Started(Str("L2"), next), ScheduleCleared(), FrameStopped(),
          FrameNavigated(), FrameStopped().Completes()},
         {.url = "http://127.0.0.1/next"}},
        {"a late stop of the document before a new navigation does not complete",
         {Go(), Answered(), Started(Str("L2"), next), FrameStopped(), FrameNavigated(), FrameStopped().Completes()},
         {.url = "http://127.0.0.1/next"}},
        {"a followed document's refresh called off before it stopped: complete at its stop",
         {Go(), Answered(), FrameStopped().Completes(), Started(Str("L2"), next), FrameNavigated(), Scheduled(0),
          ScheduleCleared(), FrameStopped().Completes()},
         {.url = "http://127.0.0.1/next"}},
        {"a later document that never comes, after the stop: complete at its abort",
         {Go(), Answered(), FrameStopped().Completes(), Started(Str("L2"), next),
          LoadingFailed(Str("L2"), "net::ERR_ABORTED").Completes()}},
        {"a later document that never comes, before the stop: complete at the stop",
         {Go(), Answered(), Started(Str("L2"), next), LoadingFailed(Str("L2"), "net::ERR_ABORTED"),
          FrameStopped().Completes()}},
        {"same-document navigations are not waited for",
         {Go(), Answered(), FrameStopped().Completes(), Started(Str("L1"), kPage + Str("#a"), "sameDocument"),
          Started(Str("L1"), kPage + Str("#b"), "historySameDocument"), FrameStopped().Completes()},
         {.url = "http://127.0.0.1/page"}},
        {"a reload is waited for",
         {Go(), Answered(), Started(Str("L2"), kPage, "reload"), FrameStopped()},
         {.navigating = true}},
    };
    for (const Case& c : cases)
        Play(c);
}

TEST(NavigationTracker, TheLoadFailsByTheAnswerOrByItsDocumentsOwnRequest) {
    const QString next = Str("http://127.0.0.1/next");
    const Case cases[] = {
        {"an error reply",
         {Go(Str("example.org")), Answer({}, Str("Cannot navigate to invalid URL"))},
         {.error = "Cannot load example.org: Cannot navigate to invalid URL: an address needs its scheme, as "
                   "http://example.org/"}},
        {"an error text in the answer, after its request failed",
         {Go(), LoadingFailed(Str("L1"), "net::ERR_CONNECTION_REFUSED"),
          AnsweredWithError("net::ERR_CONNECTION_REFUSED"), FrameStopped()},
         {.error =
              "Cannot load http://127.0.0.1/page: net::ERR_CONNECTION_REFUSED (nothing answers at that address and "
              "port)"}},
        {"a download",
         {Go(), Answer({{Str("frameId"), kMain}, {Str("loaderId"), Str("L1")}, {Str("isDownload"), true}})},
         {.error = "Cannot load http://127.0.0.1/page: the address is a download, not a page"}},
        {"a dead browser's error is not the load's, and brings no document",
         {Go(), DeadBrowsersAnswer(), FrameStopped()}},
        {"a bare abort",
         {Go(), AnsweredWithError("net::ERR_ABORTED")},
         {.error = "Cannot load http://127.0.0.1/page: net::ERR_ABORTED", .bare = true}},
        {"a bare abort after our stop, over http: up to the whole second",
         {Go(), StopAfter(59200ms), AnsweredWithError("net::ERR_ABORTED")},
         {.error = "Cannot load http://127.0.0.1/page: the server sent nothing in 60 s"}},
        {"a bare abort after our stop at once: at least 1 s",
         {Go(), StopAfter(0ms), AnsweredWithError("net::ERR_ABORTED")},
         {.error = "Cannot load http://127.0.0.1/page: the server sent nothing in 1 s"}},
        {"a bare abort after our stop, of a file",
         {Go(Str("file:///tmp/slow.html")), StopAfter(60s), AnsweredWithError("net::ERR_ABORTED")},
         {.error = "Cannot load file:///tmp/slow.html: nothing of it had arrived when its load was stopped at the time "
                   "limit"}},
        {"the stop of the navigation before is not this one's",
         {Go(), StopAfter(60s), Go(), AnsweredWithError("net::ERR_ABORTED")},
         {.error = "Cannot load http://127.0.0.1/page: net::ERR_ABORTED", .bare = true}},
        {"a 204 answer",
         {Go(), Response(204, kPage), AnsweredWithError("net::ERR_ABORTED")},
         {.error = "Cannot load http://127.0.0.1/page: the server sent no page (HTTP 204)", .status = 204}},
        {"a 205 answer",
         {Go(), Response(205, kPage, "Reset Content"), AnsweredWithError("net::ERR_ABORTED")},
         {.error = "Cannot load http://127.0.0.1/page: the server sent no page (HTTP 205)",
          .status = 205,
          .statusText = "Reset Content"}},
        {"the 204 of the navigation before is not this one's",
         {Go(), Response(204, kPage), Go(), AnsweredWithError("net::ERR_ABORTED")},
         {.error = "Cannot load http://127.0.0.1/page: net::ERR_ABORTED", .bare = true}},
        {"a subframe's 204 is not the document's",
         {Go(), Response(204, kPage, "", "Document", Str("F2")), AnsweredWithError("net::ERR_ABORTED")},
         {.error = "Cannot load http://127.0.0.1/page: net::ERR_ABORTED", .bare = true}},
        {"an abort of a javascript: address",
         {Go(Str("javascript:void(0)")), AnsweredWithError("net::ERR_ABORTED")},
         {.error = "Cannot load javascript:void(0): javascript: addresses run scripts, which are off"}},
        {"the document's request fails after the answer",
         {Go(), Answered(), LoadingFailed(Str("L1"), "net::ERR_CONNECTION_RESET"), FrameStopped().Completes()},
         {.error =
              "Cannot load http://127.0.0.1/page: net::ERR_CONNECTION_RESET (the server broke the connection off)"}},
        {"the document's request aborted with no stop of ours",
         {Go(), Answered(), LoadingFailed(Str("L1"), "net::ERR_ABORTED")},
         {.error = "Cannot load http://127.0.0.1/page: net::ERR_ABORTED", .bare = true}},
        {"the first failure stays",
         {Go(), Answered(), LoadingFailed(Str("L1"), "net::ERR_CONNECTION_RESET"),
          LoadingFailed(Str("L1"), "net::ERR_ABORTED")},
         {.error =
              "Cannot load http://127.0.0.1/page: net::ERR_CONNECTION_RESET (the server broke the connection off)"}},
        {"another request's failure",
         {Go(), Answered(), LoadingFailed(Str("R7"), "net::ERR_CONNECTION_RESET"), FrameStopped().Completes()}},
        {"the document's request ended by our stop",
         {Go(), Answered(), StopAfter(60s), LoadingFailed(Str("L1"), "net::ERR_ABORTED")}},
        {"a later document's failure names its address",
         {Go(), Answered(), FrameStopped().Completes(), Started(Str("L2"), next),
          LoadingFailed(Str("L2"), "net::ERR_EMPTY_RESPONSE")},
         {.error =
              "Cannot load http://127.0.0.1/next: net::ERR_EMPTY_RESPONSE (the server closed the connection without "
              "an answer)",
          .navigating = true}},
        // Once its document is in, an abort is a document that came in part.
        {"a later document aborted after it came",
         {Go(), Answered(), FrameStopped().Completes(), Started(Str("L2"), next), FrameNavigated(),
          LoadingFailed(Str("L2"), "net::ERR_ABORTED")},
         {.error = "Cannot load http://127.0.0.1/next: net::ERR_ABORTED", .bare = true}},
        {"the document before's failure, once a later one is followed",
         {Go(), Answered(), Started(Str("L2"), next), LoadingFailed(Str("L1"), "net::ERR_CONNECTION_RESET")},
         {.navigating = true}},
        {"a new navigation forgets the failure before",
         {Go(), AnsweredWithError("net::ERR_CONNECTION_RESET"), Go(), Answered(), FrameStopped().Completes()}},
    };
    for (const Case& c : cases)
        Play(c);
}

TEST(NavigationTracker, FollowsTheTopFramesNavigationsUntilBlockedAndKnowsItsDocumentsStatus) {
    constexpr int kMost = NavigationTracker::kMaxFollowed;
    const Step last = Follows(1, kMost).at(0).Blocks();
    const QString next = Str("http://127.0.0.1/next");
    const Case cases[] = {
        {"navigations of its own ask to block at the most followed, and are not followed after",
         Steps{Go(), Answered()} + Follows(kMost - 1) + Steps{last} + Follows(1, kMost + 1) +
             Steps{Scheduled(0), FrameStopped()},
         {.navigating = true, .url = "http://127.0.0.1/20"}},
        {"the count starts again at each navigation",
         Steps{Go(), Answered()} + Follows(kMost - 1) + Steps{Go(), Answered()} + Follows(kMost - 1),
         {.navigating = true}},
        {"a subframe's navigations are not followed",
         {Go(), Answered(), Started(Str("S"), Str("http://127.0.0.1/sub"), "differentDocument", Str("F2")),
          FrameStopped().Completes()},
         {.url = "http://127.0.0.1/page"}},
        {"blocked, what the page begins is not followed",
         {Go(), Answered(), BlockNow().Blocks(), Scheduled(0), Started(Str("L2"), next), FrameStopped().Completes(),
          BlockNow()},
         {.url = "http://127.0.0.1/page"}},
        {"unblocked, it is followed again and a new block is told",
         {Go(), BlockNow().Blocks(), UnblockNow(), Answered(), Started(Str("L2"), next), BlockNow().Blocks()},
         {.navigating = true, .url = "http://127.0.0.1/next"}},
        {"the status of a document over HTTP/2 is named",
         {Go(), Response(404, kPage), Answered(), FrameStopped().Completes()},
         {.status = 404, .statusText = "Not Found"}},
        {"the server's own reason is kept",
         {Go(), Response(404, kPage, "Nope"), Answered()},
         {.status = 404, .statusText = "Nope"}},
        {"a blank reason is named",
         {Go(), Response(503, Str("https://127.0.0.1/"), " ")},
         {.status = 503, .statusText = "Service Unavailable"}},
        {"a status HTTP has no name for", {Go(), Response(299, kPage)}, {.status = 299}},
        {"an image's response is not the document's",
         {Go(), Response(200, kPage, "OK"), Response(404, kPage, "", "Image")},
         {.status = 200, .statusText = "OK"}},
        {"a subframe's document is not the page's",
         {Go(), Response(200, kPage, "OK"), Response(404, kPage, "", "Document", Str("F2"))},
         {.status = 200, .statusText = "OK"}},
        {"a followed document's status is the page's",
         {Go(), Response(200, kPage, "OK"), Answered(), Started(Str("L2"), next), Response(410, next)},
         {.navigating = true, .status = 410, .statusText = "Gone"}},
        {"a file: has no status", {Go(Str("file:///tmp/a.html")), Response(200, Str("file:///tmp/a.html"), "OK")}},
        {"nor a file: a page over HTTP went on to",
         {Go(), Response(200, kPage, "OK"), Response(200, Str("file:///tmp/a.html"), "OK")}},
    };
    for (const Case& c : cases)
        Play(c);
}

}  // namespace
