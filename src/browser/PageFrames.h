#pragma once
// The page's documents as the hold step reaches them: the main frame and the frames
// inside it, those of the same site in the page's renderer, those of other sites in
// renderers of their own, each such renderer a session of the connection. Every
// frame gets a world of Tarvelo's own, where its scripts run apart from the page's.
#include "common/Deadline.h"

#include <QJsonObject>
#include <QString>
#include <vector>

namespace tarvelo::browser {

class DevToolsConnection;

// One frame's document, as a script reaches it.
struct FrameWorld {
    QString sessionId;
    qint64 contextId = 0;
};

// From here the session's document requests (its frames' navigations) are paused, for
// the connection's tap to fail each as aborted: the frames keep the documents they show.
void BlockDocumentRequests(DevToolsConnection& connection, const QString& session);

class PageFrames {
public:
    explicit PageFrames(DevToolsConnection& connection) : connection_(connection) {}

    // A new page session: its frames in other renderers attach to it as they load.
    void Watch(const QString& pageSession);
    // Target.attachedToTarget and Target.detachedFromTarget, of any of the sessions.
    void OnEvent(const QString& method, const QJsonObject& params);
    bool Owns(const QString& sessionId) const;

    // The page's session first, then those of the frames in other renderers.
    std::vector<QString> Sessions() const;
    // A frame in a renderer of its own: its session, and its target, which is also
    // the id of its frame in the page's tree.
    struct Frame {
        QString session;
        QString target;
    };
    const std::vector<Frame>& Frames() const { return frames_; }
    // A world in every frame of every session; each session's frames asked for together.
    // A frame that went away on the way is left out.
    std::vector<FrameWorld> MakeWorlds(Deadline deadline);

    // From here until ReleaseFrames the frames in other renderers are held as the
    // page is: the script runs, in Tarvelo's world, in every new document they get,
    // and in the document of a frame that attaches meanwhile; their document
    // requests are failed as aborted, so they keep the documents they show. The
    // frames' current documents are not touched.
    void HoldFrames(const char* script);
    void ReleaseFrames();
    // Each event as it is read, while the steps await their calls and OnEvent's
    // turn is still to come: a frame that attaches starts at once, without us. The
    // page's session also tells here which frames its renderer has.
    void OnArrival(const QString& method, const QJsonObject& params, const QString& sessionId);

private:
    void HoldFrame(const QString& session, bool now);

    DevToolsConnection& connection_;
    QString page_;
    // The frames of the page's renderer as its events tell them, main frame first:
    // what MakeWorlds goes by where the tree is deeper than one answer can describe.
    std::vector<QString> pageFrameIds_;
    std::vector<Frame> frames_;
    const char* newDocumentScript_ = nullptr;
    std::vector<QString> held_;  // the sessions HoldFrame reached
};

}  // namespace tarvelo::browser
