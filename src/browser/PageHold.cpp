#include "browser/PageHold.h"

#include "browser/DevToolsConnection.h"
#include "browser/PageScripts.h"
#include "browser/PageSession.h"
#include "browser/Str.h"
#include "capture/Limits.h"
#include "common/Errors.h"
#include "common/ScriptsSetting.h"
#include "common/Trace.h"

#include <QJsonArray>
#include <optional>
#include <string>
#include <vector>

namespace tarvelo::browser {
namespace {

namespace limits = capture::limits;

// One request to each of several sessions or worlds, answered together.
struct Fanned {
    QString sessionId;
    PendingReply reply;
};

// Awaits every reply. The page's failure is the step's. A frame of another site
// has a renderer of its own, which may be gone (an error reply) or stuck; either
// way it gets a short while more than the page's and then no more, and holds up no
// picture: its result is then empty.
std::vector<QJsonObject> AwaitAll(std::vector<Fanned>& calls, const PageSession& page, Deadline deadline) {
    std::vector<QJsonObject> results;
    std::optional<Deadline> frames;  // from the first frame's on
    for (Fanned& call : calls) {
        if (call.sessionId == page.Id()) {
            results.push_back(call.reply.Await(deadline));
            continue;
        }
        if (!frames)
            frames = deadline.Within(limits::kSettle);
        try {
            results.push_back(call.reply.Await(*frames));
        } catch (const ERendererError&) {
            if (page.Failed())
                throw;
            results.emplace_back();
        }
    }
    return results;
}

// Awaits what frames wait for, a short while at most: what a frame waits for
// settles within its frames; one that draws none (out of sight, throttled) is not
// waited for longer, and holds up no picture.
void AwaitSettled(std::vector<Fanned>& calls, const PageSession& page, Deadline deadline) {
    const Deadline settling = CallDeadline(deadline, limits::kSettle);
    for (Fanned& call : calls) {
        try {
            call.reply.Await(settling);
        } catch (const ERendererError&) {
            if (page.Failed())
                throw;
        }
    }
}

}  // namespace

capture::HeldPage HoldPage(PageSession& page, Deadline deadline, std::function<void()> release) {
    std::vector<FrameWorld>& worlds = page.Worlds();
    worlds = page.Frames().MakeWorlds(deadline);
    // Animations that have just been made start first: held before their start they
    // would be drawn as if they had none.
    std::vector<Fanned> frames;
    for (const FrameWorld& world : worlds)
        frames.push_back({world.sessionId, page.Evaluate(world, kTwoFramesOrUnseenScript, true)});
    AwaitSettled(frames, page, deadline);
    // CSS animations and transitions, and those that start later, stand still at
    // the moment they have reached, in the page and its frames of the same site.
    // Held before the page is readied, it also stops spending its time on them
    // meanwhile. In frames of other sites the running animations are paused.
    std::vector<Fanned> calls;
    calls.push_back({page.Id(), page.Request(Str("Animation.setPlaybackRate"), {{Str("playbackRate"), 0}})});
    for (const FrameWorld& world : worlds)
        if (world.sessionId != page.Id())
            calls.push_back({world.sessionId, page.Evaluate(world, kPauseAnimationsScript)});
    // Page scripts, where they run, stand still too: in the page since the renderer
    // waited for it to be idle (ScriptGuard::AwaitIdle), in the frames that HoldFrames
    // holds from here. No timer, frame callback or handler of theirs runs, while
    // Tarvelo's world still does.
    page.Frames().HoldFrames(kPauseAnimationsScript);
    // From here the clock goes on again when the value is gone, also when a reply
    // below fails: the browser keeps a held rate for the next page it loads.
    capture::HeldPage held(std::move(release));
    AwaitAll(calls, page, CallDeadline(deadline, limits::kCall));
    Trace("clock held");
    return held;
}

ReadiedPage ReadyPage(PageSession& page, Deadline deadline) {
    // No element is drawn in its :hover state: the pointer leaves the page (the
    // headless shell acts as if it rested on the top-left corner). The renderer may
    // take its time to say so (a page of 100,000 animations never does): the move
    // is made all the same, and the picture does not wait for the word.
    std::vector<Fanned> pointer;
    pointer.push_back({page.Id(), page.Request(Str("Input.dispatchMouseEvent"),
                                               {{Str("type"), Str("mouseMoved")}, {Str("x"), -1}, {Str("y"), -1}})});
    std::vector<FrameWorld>& worlds = page.Worlds();
    if (worlds.empty())
        worlds = page.Frames().MakeWorlds(deadline);
    // Every frame's document at once; each renderer takes its own in turn, and ends
    // a script that runs past the limit itself.
    std::vector<Fanned> readied;
    for (const FrameWorld& world : worlds)
        readied.push_back({world.sessionId, page.Evaluate(world, kPrepareScript, false, limits::kPrepare)});
    // A document that cannot be readied (a plain XML tree) is drawn as it is; one
    // whose readying ran out of time is no picture of the page.
    std::vector<QJsonObject> replies;
    try {
        replies = AwaitAll(readied, page, CallDeadline(deadline, limits::kCall));
    } catch (const EProtocolError& error) {
        if (std::string(error.what()).find("Execution was terminated") == std::string::npos)
            throw;
        throw ERendererError(QStringLiteral("The page could not be readied for its picture within %1 s")
                                 .arg(limits::kPrepare.count() / 1000)
                                 .toStdString());
    }
    std::vector<Fanned> settled;
    for (size_t i = 0; i < replies.size(); ++i) {
        const QString promise = replies[i].value(Str("result")).toObject().value(Str("objectId")).toString();
        if (!replies[i].contains(Str("exceptionDetails")) && !promise.isEmpty())
            settled.push_back({readied[i].sessionId,
                               page.RequestIn(readied[i].sessionId, Str("Runtime.awaitPromise"),
                                              {{Str("promiseObjectId"), promise}})});
    }
    PendingReply facts =
        page.Request(Str("Runtime.evaluate"), {{Str("expression"), Str(kPageFactsScript)}, {Str("returnByValue"), true}});
    Trace("documents readied");
    AwaitSettled(settled, page, deadline);
    AwaitSettled(pointer, page, deadline);
    const QJsonObject found =
        facts.Await(CallDeadline(deadline, limits::kCall)).value(Str("result")).toObject().value(Str("value")).toObject();
    const QJsonArray size = found.value(Str("image")).toArray();
    ReadiedPage readiedPage;
    readiedPage.imageSize = size.size() == 2 ? QSize(size[0].toInt(), size[1].toInt()) : QSize();
    readiedPage.fontsMissing = !found.value(Str("text")).toBool(true);
    readiedPage.scriptsWanted = found.value(Str("scripted")).toBool();
    Trace("images decoded");
    return readiedPage;
}

void ReleasePage(PageSession& page) {
    if (page.Failed())
        return;
    page.Frames().ReleaseFrames();
    try {
        std::vector<Fanned> calls;
        calls.push_back({page.Id(), page.Request(Str("Animation.setPlaybackRate"), {{Str("playbackRate"), 1}})});
        for (const FrameWorld& world : page.Worlds()) {
            if (world.sessionId != page.Id())
                calls.push_back({world.sessionId, page.Evaluate(world, kPlayAnimationsScript)});
            calls.push_back({world.sessionId, page.Evaluate(world, kRestartMediaScript)});
        }
        if (PageScriptsOn())
            for (const QString& session : page.Frames().Sessions())
                calls.push_back({session, page.RequestIn(session, Str("Emulation.setScriptExecutionDisabled"),
                                                         {{Str("value"), false}})});
        AwaitAll(calls, page, Deadline::In(limits::kCall));
    } catch (const Exception&) {
        // The picture is complete; a page that cannot go on is left to the next load.
    }
}

}  // namespace tarvelo::browser
