#pragma once
// Frames of another origin are drawn only where they meet the layout viewport
// (Chromium throttles those out of it, and a frame in a renderer of its own draws
// no further than the viewport and a margin of 15 % around it), wherever the view
// the browser draws reaches. Their rows elsewhere are captured here as strips, with
// the page scrolled to them where scrolling changes nothing else, and put into
// their bands as the bands come.
#include "capture/Renderer.h"
#include "common/Deadline.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonValue>
#include <QString>
#include <chrono>
#include <utility>
#include <vector>

namespace tarvelo::image {
class PixelSurface;
}

namespace tarvelo::browser {

class BandScratch;
class PageSession;

class FrameStrips {
public:
    // Rows of the page as sorted, disjoint runs [first, second).
    using Runs = std::vector<std::pair<int, int>>;

    // plan: the bands, in the picture's device rows, that the page of width x height
    // CSS pixels is drawn in.
    FrameStrips(PageSession& page, int width, int height, const std::vector<capture::Band>& plan,
                Deadline deadline);

    // Captures the strips; before any band is asked for, as it scrolls the page.
    void Capture();
    // Puts the strips of the band's rows over them.
    void Paste(const capture::Band& band, image::PixelSurface& surface, BandScratch& scratch);

private:
    // The picture's rows captured with the page scrolled, and the runs among them
    // drawn right.
    struct Strip {
        int top = 0;
        int rows = 0;
        Runs keep;
        QByteArray reply;
    };

    // A frame in a renderer of its own, and its session, which tells when it has drawn.
    struct FrameSession {
        int top = 0;
        int bottom = 0;
        QString session;
        qint64 world = 0;     // a world of Tarvelo's own in its document, where frames are counted
        bool answers = true;  // false once it did not tell in time: not asked again
    };

    // How long a frame that comes into view may take to tell that it has drawn.
    static constexpr std::chrono::milliseconds kFrameDrawn{5000};
    // Shadows and outlines around the boxes of content that scrolling moves.
    static constexpr int kShadowRows = 16;

    // Calls function on the page's object; its result as a value.
    QJsonValue CallOn(const QString& object, const char* function, const QJsonArray& arguments = {});
    // Of the pending rows, those drawn right with the page scrolled to y.
    Runs DrawnAt(const Runs& pending, int y, const Runs& moved, const capture::Band& band) const;
    // The frames in renderers of their own that can show, with where they lie.
    std::vector<FrameSession> ShownFrames();
    // Waits until the page, and each frame of its own now in view, has been drawn
    // since the page was scrolled to y.
    void AwaitDrawn(std::vector<FrameSession>& frames, int y);
    void CaptureStrips(const QString& plan, Runs pending, int maxY, std::vector<FrameSession>& frames);

    PageSession& page_;
    const int width_;
    const int height_;
    const std::vector<capture::Band>& plan_;
    const Deadline deadline_;
    int margin_ = 0;  // rows above and below the layout viewport that frames in it draw
    Runs frames_;     // the rows of frames of another origin, in CSS rows
    std::vector<Strip> strips_;
};

}  // namespace tarvelo::browser
