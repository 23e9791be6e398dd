#include "browser/PageFrames.h"

#include "browser/DevToolsConnection.h"
#include "browser/Str.h"
#include "capture/Limits.h"
#include "common/ScriptsSetting.h"

#include <QJsonArray>
#include <algorithm>

namespace tarvelo::browser {
namespace {


// Depth first, a parent's id before its children's. A missing key reads as an empty object or
// array, so the recursion ends at a frame without children; a node without a frame still adds an
// empty id.
void CollectFrames(const QJsonObject& tree, std::vector<QString>& ids) {
    ids.push_back(tree.value(Str("frame")).toObject().value(Str("id")).toString());
    for (const QJsonValue& child : tree.value(Str("childFrames")).toArray())
        CollectFrames(child.toObject(), ids);
}

// Frames of other sites are attached as they appear, also inside one another; they
// run at once, never waiting for us. With page scripts on they wait until their
// requests are watched (PageQuiet), which lets them go at once.
void AutoAttach(DevToolsConnection& connection, const QString& session) {
    connection.Send(Str("Target.setAutoAttach"),
                    {{Str("autoAttach"), true}, {Str("waitForDebuggerOnStart"), PageScriptsOn()}, {Str("flatten"), true}},
                    session, [](const QJsonObject&, const QString&) {});
}

}  // namespace

void BlockDocumentRequests(DevToolsConnection& connection, const QString& session) {
    // The pattern names no address, so documents from any address match, while images, scripts and
    // styles load on unhindered.
    connection.Send(Str("Fetch.enable"),
                    {{Str("patterns"), QJsonArray{QJsonObject{{Str("resourceType"), Str("Document")}}}}}, session,
                    [](const QJsonObject&, const QString&) {});
}

void PageFrames::Watch(const QString& pageSession) {
    page_ = pageSession;
    frames_.clear();
    pageFrameIds_.clear();
    AutoAttach(connection_, page_);
}

void PageFrames::OnEvent(const QString& method, const QJsonObject& params) {
    const QString session = params.value(Str("sessionId")).toString();
    if (method == Str("Target.attachedToTarget")) {
        // Workers and other targets have no document to draw. A session already listed is passed
        // over, or it would get its worlds twice.
        if (params.value(Str("targetInfo")).toObject().value(Str("type")).toString() != Str("iframe") ||
            Owns(session))
            return;
        frames_.push_back({session, params.value(Str("targetInfo")).toObject().value(Str("targetId")).toString()});
        // Auto-attach covers only what hangs directly below a session, so each new frame needs its
        // own call for the frames nested in it to be seen.
        AutoAttach(connection_, session);
    } else if (method == Str("Target.detachedFromTarget")) {
        std::erase_if(frames_, [&](const Frame& frame) { return frame.session == session; });
    }
}

bool PageFrames::Owns(const QString& sessionId) const {
    return std::any_of(frames_.begin(), frames_.end(), [&](const Frame& frame) { return frame.session == sessionId; });
}

std::vector<QString> PageFrames::Sessions() const {
    std::vector<QString> sessions{page_};
    for (const Frame& frame : frames_)
        sessions.push_back(frame.session);
    return sessions;
}

std::vector<FrameWorld> PageFrames::MakeWorlds(Deadline deadline) {
    const Deadline each = deadline.Within(capture::limits::kCall);
    const Deadline frames = each.Within(capture::limits::kSettle);
    std::vector<std::pair<QString, PendingReply>> trees;
    for (const QString& session : Sessions())
        trees.emplace_back(session, connection_.Request(Str("Page.getFrameTree"), {}, session));
    std::vector<std::pair<QString, PendingReply>> worlds;
    for (auto& [session, tree] : trees) {
        std::vector<QString> ids;
        try {
            CollectFrames(tree.Await(session == page_ ? each : frames).value(Str("frameTree")).toObject(), ids);
        } catch (const EProtocolError&) {
            // A tree nested deeper than the browser can put in one answer: the page's
            // frames are known from its events; a frame's own renderer is drawn as it stands.
            if (session != page_)
                continue;
            if (pageFrameIds_.empty())
                throw;
            ids = pageFrameIds_;
        } catch (const ERendererError&) {
            // A frame of another site whose renderer went away or is stuck is drawn as
            // it stands; the page's own failure is the step's.
            if (session == page_ || connection_.Failed())
                throw;
            continue;
        }
        for (const QString& id : ids)
            worlds.emplace_back(session, connection_.Request(Str("Page.createIsolatedWorld"),
                                                             {{Str("frameId"), id},
                                                              {Str("worldName"), Str("tarvelo")},
                                                              {Str("grantUniveralAccess"), true}},
                                                             session));
    }
    std::vector<FrameWorld> made;
    for (auto& [session, world] : worlds) {
        try {
            const QJsonObject world_made = world.Await(session == page_ ? each : frames);
            made.push_back({session, qint64(world_made.value(Str("executionContextId")).toDouble())});
        } catch (const EProtocolError&) {
            // A frame that is gone, or has no document yet: nothing of it to ready.
        } catch (const ERendererError&) {
            if (session == page_ || connection_.Failed())
                throw;
        }
    }
    return made;
}

void PageFrames::HoldFrames(const char* script) {
    // Only the pointer is kept, so the text must live until ReleaseFrames. While it is set,
    // OnArrival holds new frames too.
    newDocumentScript_ = script;
    for (const Frame& frame : frames_)
        HoldFrame(frame.session, false);
}

void PageFrames::ReleaseFrames() {
    // What the frames were given stays with them: their sessions end with the next
    // load of the page, which no frame of this one outlives.
    newDocumentScript_ = nullptr;
    // Emptied so that a later hold sets up its sessions anew instead of taking them for done.
    held_.clear();
}

void PageFrames::OnArrival(const QString& method, const QJsonObject& params, const QString& sessionId) {
    if (sessionId == page_ && !page_.isEmpty()) {
        if (method == Str("Page.frameAttached")) {
            const QString id = params.value(Str("frameId")).toString();
            if (std::find(pageFrameIds_.begin(), pageFrameIds_.end(), id) == pageFrameIds_.end())
                pageFrameIds_.push_back(id);
        } else if (method == Str("Page.frameNavigated")) {
            const QJsonObject frame = params.value(Str("frame")).toObject();
            const QString id = frame.value(Str("id")).toString();
            if (!frame.contains(Str("parentId")))
                pageFrameIds_ = {id};  // a new document: the frames of the one before are gone
            else if (std::find(pageFrameIds_.begin(), pageFrameIds_.end(), id) == pageFrameIds_.end())
                pageFrameIds_.push_back(id);
        } else if (method == Str("Page.frameDetached")) {
            // Gone, or moved to a renderer of its own (a swap), where its session tells of it.
            std::erase(pageFrameIds_, params.value(Str("frameId")).toString());
        }
    }
    if (newDocumentScript_ && method == Str("Target.attachedToTarget") &&
        params.value(Str("targetInfo")).toObject().value(Str("type")).toString() == Str("iframe"))
        HoldFrame(params.value(Str("sessionId")).toString(), true);
}

void PageFrames::HoldFrame(const QString& session, bool now) {
    if (std::find(held_.begin(), held_.end(), session) != held_.end())
        return;
    held_.push_back(session);
    const auto ignore = [](const QJsonObject&, const QString&) {};
    BlockDocumentRequests(connection_, session);
    // Without the domain on, the session keeps the script and never runs it.
    connection_.Send(Str("Page.enable"), {}, session, ignore);
    connection_.Send(Str("Page.addScriptToEvaluateOnNewDocument"),
                     {{Str("source"), Str(newDocumentScript_)}, {Str("worldName"), Str("tarvelo")},
                      {Str("runImmediately"), now}},
                     session, ignore);
    // Page scripts stand still in it as in the page (PageHold); ReleasePage lets them go.
    if (PageScriptsOn())
        connection_.Send(Str("Emulation.setScriptExecutionDisabled"), {{Str("value"), true}}, session, ignore);
}

}  // namespace tarvelo::browser
