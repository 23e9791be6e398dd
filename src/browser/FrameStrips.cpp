#include "browser/FrameStrips.h"

#include "browser/DevToolsConnection.h"
#include "browser/PageFrames.h"
#include "browser/PageScripts.h"
#include "browser/PageSession.h"
#include "browser/Screenshot.h"
#include "browser/Str.h"
#include "capture/Limits.h"
#include "common/DeviceScale.h"
#include "common/Errors.h"
#include "common/Trace.h"
#include "image/PixelSurface.h"

#include <QJsonArray>
#include <QJsonObject>
#include <algorithm>
#include <cmath>

namespace tarvelo::browser {
namespace {

namespace limits = capture::limits;
using Runs = FrameStrips::Runs;

Runs Without(const Runs& runs, int from, int to) {
    Runs out;
    for (const auto& [a, b] : runs) {
        if (b <= from || a >= to) {
            out.push_back({a, b});
            continue;
        }
        if (a < from)
            out.push_back({a, from});
        if (b > to)
            out.push_back({to, b});
    }
    return out;
}

Runs Inside(const Runs& runs, int from, int to) {
    Runs out;
    for (const auto& [a, b] : runs)
        if (std::min(b, to) > std::max(a, from))
            out.push_back({std::max(a, from), std::min(b, to)});
    return out;
}

Runs Merged(Runs runs) {
    std::sort(runs.begin(), runs.end());
    Runs out;
    for (const auto& [a, b] : runs) {
        if (b <= a)
            continue;
        if (!out.empty() && a <= out.back().second)
            out.back().second = std::max(out.back().second, b);
        else
            out.push_back({a, b});
    }
    return out;
}

bool Holds(const Runs& runs, int row) {
    return std::any_of(runs.begin(), runs.end(),
                       [row](const auto& run) { return run.first <= row && row < run.second; });
}

// The page is laid out in CSS rows, the picture in device rows (DeviceScale() a CSS
// row). Where a CSS edge falls within a device row: the first device row wholly
// below it, and the last one it touches, plus one.
int Below(double css) { return int(std::ceil(css * DeviceScale())); }
int Touched(double css) { return int(std::floor(css * DeviceScale())); }

// The device rows that touch the CSS rows of runs.
Runs Touching(const Runs& runs) {
    Runs out;
    for (const auto& [a, b] : runs)
        out.push_back({Touched(a), Below(b)});
    return out;
}

Runs ToRuns(const QJsonValue& value) {
    Runs runs;
    for (const QJsonValue& run : value.toArray())
        runs.push_back({run.toArray().at(0).toInt(), run.toArray().at(1).toInt()});
    return runs;
}

}  // namespace

FrameStrips::FrameStrips(PageSession& page, int width, int height, const std::vector<capture::Band>& plan,
                         Deadline deadline)
    : page_(page), width_(width), height_(height), plan_(plan), deadline_(deadline) {}

// Calls function on the page's object; its result as a value.
QJsonValue FrameStrips::CallOn(const QString& object, const char* function, const QJsonArray& arguments) {
    return page_
        .Call(Str("Runtime.callFunctionOn"),
                  {{Str("objectId"), object}, {Str("functionDeclaration"), Str(function)},
                   {Str("arguments"), arguments}, {Str("returnByValue"), true}},
                  deadline_)
        .value(Str("result")).toObject()
        .value(Str("value"));
}

// Of the pending rows, those drawn right with the page scrolled to y: in the
// layout viewport, or in the margins above and below it that a frame in view
// still draws, where no frame out of view lies and no fixed or sticky content
// came or went; only within the band of the first pending row. The page's rows
// and y are CSS rows; pending, band and what is drawn are the picture's, and a
// device row is drawn right only when all of it is.
FrameStrips::Runs FrameStrips::DrawnAt(const Runs& pending, int y, const Runs& moved, const capture::Band& band) const {
    const int view = page_.LayoutHeight();
    Runs drawn = Inside(pending, std::max(band.top, Below(y - margin_)),
                        std::min(band.top + band.rows, Touched(y + view + margin_)));
    for (const auto& [top, bottom] : frames_)
        if (top >= y + view || bottom <= y)
            drawn = Without(drawn, Touched(top), Below(bottom));
    for (const auto& [top, bottom] : moved)
        drawn = Without(drawn, Touched(top - kShadowRows), Below(bottom + kShadowRows));
    return drawn;
}

// The frames in renderers of their own that can show, with where they lie, each
// with the session and the world the hold found it in.
std::vector<FrameStrips::FrameSession> FrameStrips::ShownFrames() {
    const std::vector<PageFrames::Frame>& all = page_.Frames().Frames();
    // Each step for all of them at once. A frame whose element lies in another
    // such frame has no owner here: it is drawn as its parent is.
    std::vector<PendingReply> owners;
    for (const PageFrames::Frame& frame : all)
        owners.push_back(page_.Request(Str("DOM.getFrameOwner"), {{Str("frameId"), frame.target}}));
    std::vector<PendingReply> elements;
    for (PendingReply& owner : owners) {
        int node = 0;
        try {
            node = owner.Await(CallDeadline(deadline_, limits::kCall))
                       .value(Str("backendNodeId")).toInt();
        } catch (const EProtocolError&) {
        }
        elements.push_back(page_.Request(Str("DOM.resolveNode"), {{Str("backendNodeId"), node}}));
    }
    // In its own document's world, where the element lives.
    const QString shown = QStringLiteral("function(H) { return (%1)(this, H); }").arg(Str(kShownScript));
    std::vector<std::pair<const PageFrames::Frame*, PendingReply>> shownRows;
    for (size_t i = 0; i < all.size(); ++i) {
        QString element;
        try {
            element = elements[i].Await(CallDeadline(deadline_, limits::kCall))
                          .value(Str("object")).toObject()
                          .value(Str("objectId")).toString();
        } catch (const EProtocolError&) {
            continue;
        }
        const QJsonArray arguments = {QJsonObject{{Str("value"), height_}}};
        shownRows.emplace_back(&all[i], page_.Request(Str("Runtime.callFunctionOn"),
                                                              {{Str("objectId"), element},
                                                               {Str("functionDeclaration"), shown},
                                                               {Str("arguments"), arguments},
                                                               {Str("returnByValue"), true}}));
        page_.Request(Str("Runtime.releaseObject"), {{Str("objectId"), element}});
    }
    std::vector<FrameSession> frames;
    for (auto& [frame, reply] : shownRows) {
        const QJsonArray rows = reply.Await(CallDeadline(deadline_, limits::kCall))
                                    .value(Str("result")).toObject()
                                    .value(Str("value")).toArray();
        // Only frames that can show: one hidden or clipped away never draws.
        if (rows.size() != 2)
            continue;
        // Its document's world: the first the hold made in its session.
        const FrameWorld* world = page_.WorldIn(frame->session);
        FrameSession shownFrame;
        shownFrame.top = rows.at(0).toInt();
        shownFrame.bottom = rows.at(1).toInt();
        shownFrame.session = frame->session;
        shownFrame.world = world ? world->contextId : 0;
        shownFrame.answers = shownFrame.world != 0;
        frames.push_back(shownFrame);
    }
    return frames;
}

// Waits until the page, and each frame of its own now in view, has been drawn
// since the page was scrolled to y. A frame that does not tell in time is drawn
// as it stands.
void FrameStrips::AwaitDrawn(std::vector<FrameSession>& frames, int y) {
    // Two frames counted in a document are a rendering update it has been through;
    // one out of view gets none. (An animation's readiness says nothing here: on
    // a held clock it is ready at once.)
    const auto probe = [](qint64 world) {
        return QJsonObject{{Str("expression"), Str(kTwoFramesScript)}, {Str("awaitPromise"), true},
                           {Str("contextId"), world}};
    };
    if (const FrameWorld* top = page_.WorldIn(page_.Id()))
        page_.Call(Str("Runtime.evaluate"), probe(top->contextId), deadline_);
    std::vector<std::pair<FrameSession*, PendingReply>> asked;
    for (FrameSession& frame : frames)
        if (frame.answers && frame.top < y + page_.LayoutHeight() && frame.bottom > y)
            asked.emplace_back(&frame, page_.RequestIn(frame.session, Str("Runtime.evaluate"), probe(frame.world)));
    for (auto& [frame, reply] : asked) {
        try {
            reply.Await(CallDeadline(deadline_, kFrameDrawn));
        } catch (const ERendererError&) {
            if (page_.Failed())
                throw;
            frame->answers = false;
        }
    }
}

void FrameStrips::Capture() {
    const int view = page_.LayoutHeight();
    margin_ = (view * 15 + 99) / 100 - 1;  // one row less, for rounding
    const QString plan =
        page_
            .Call(Str("Runtime.evaluate"),
                      {{Str("expression"),
                        QStringLiteral("(%1)(%2, %3, %4)")
                            .arg(Str(kFramesScript)).arg(view).arg(height_).arg(Str(kShownScript))}},
                      deadline_)
            .value(Str("result")).toObject()
            .value(Str("objectId")).toString();
    if (plan.isEmpty())
        return;
    auto release = [&] { page_.Request(Str("Runtime.releaseObject"), {{Str("objectId"), plan}}); };
    try {
        const QJsonObject data = CallOn(plan, "function() { return this.data; }").toObject();
        const int home = data.value(Str("sy")).toInt();
        const int maxY = data.value(Str("maxY")).toInt();
        frames_ = ToRuns(data.value(Str("frames")));
        // The picture's rows that show a frame, less those the bands draw at home.
        Runs pending = Without(Inside(Merged(Touching(frames_)), 0, int(DevicePixels(height_))), Below(home),
                               Touched(home + view));
        if (!pending.empty() && page_.ShowRows(width_, view + 2 * margin_, deadline_)) {
            std::vector<FrameSession> frames = ShownFrames();
            CaptureStrips(plan, pending, maxY, frames);
            CallOn(plan, "function() { this.back(); }");
            // Frames in view at home that scrolling took out of it have let go of
            // what they drew: the first band waits until they have drawn again.
            AwaitDrawn(frames, home);
        }
    } catch (...) {
        try {
            CallOn(plan, "function() { this.back(); }");
            release();
        } catch (const Exception&) {
        }
        throw;
    }
    release();
    Trace("frames out of view drawn");
}

void FrameStrips::CaptureStrips(const QString& plan, Runs pending, int maxY, std::vector<FrameSession>& frames) {
    const int view = page_.LayoutHeight();
    int gap = -margin_;  // where in the view the longest run free of moved content lately began
    while (!pending.empty()) {
        const int first = pending.front().first;
        const capture::Band& band = *std::find_if(plan_.begin(), plan_.end(), [first](const capture::Band& b) {
            return b.top <= first && first < b.top + b.rows;
        });
        // The page's row that holds it, where the page is scrolled to.
        const int row = int(std::floor(first / DeviceScale()));
        Runs reach;
        std::vector<int> tried;
        bool captured = false;
        for (int y : {row - gap, row, row - view, row - view / 2, row - view + 1, row + 1}) {
            y = std::clamp(y, 0, maxY);
            if (std::find(tried.begin(), tried.end(), y) != tried.end() ||
                !Holds(DrawnAt(pending, y, {}, band), first))
                continue;
            tried.push_back(y);
            const QJsonObject there =
                CallOn(plan, "function(y) { return this.at(y); }", {QJsonObject{{Str("value"), y}}}).toObject();
            const int at = there.value(Str("y")).toInt();
            const Runs moved = ToRuns(there.value(Str("moved")));
            Runs free = {{-margin_, view + margin_}};
            for (const auto& [top, bottom] : moved)
                free = Without(free, top - kShadowRows - at, bottom + kShadowRows - at);
            if (!free.empty())
                gap = std::max_element(free.begin(), free.end(), [](const auto& a, const auto& b) {
                          return a.second - a.first < b.second - b.first;
                      })->first;
            const Runs drawn = DrawnAt(pending, at, moved, band);
            if (!Holds(drawn, first)) {
                reach.insert(reach.end(), drawn.begin(), drawn.end());
                continue;
            }
            AwaitDrawn(frames, at);
            Strip strip;
            strip.top = drawn.front().first;
            strip.rows = drawn.back().second - strip.top;
            strip.keep = drawn;
            strip.reply = page_.Screenshot(width_, strip.top, strip.rows, false)
                              .AwaitRaw(CallDeadline(deadline_, page_.Limits().band));
            for (const auto& [top, bottom] : drawn)
                pending = Without(pending, top, bottom);
            strips_.push_back(std::move(strip));
            captured = true;
            break;
        }
        if (!captured) {
            // Nowhere drawn right: left as the band draws it, up to where some place was.
            int end = pending.front().second;
            for (const auto& [top, bottom] : Merged(reach))
                if (top > first)
                    end = std::min(end, top);
            pending = Without(pending, first, end);
        }
    }
}

// Puts the strips of the band's rows over them.
void FrameStrips::Paste(const capture::Band& band, image::PixelSurface& surface, BandScratch& scratch) {
    bool pasted = false;
    for (Strip& strip : strips_) {
        if (strip.reply.isEmpty() || strip.top < band.top || strip.top >= band.top + band.rows)
            continue;
        // Decoded at the surface's depth, so its rows copy as they are.
        image::PixelSurface pixels(surface.Width(), strip.rows, surface.BitsPerPixel());
        DecodeScreenshotBand(strip.reply, 0, strip.rows, pixels, scratch);
        strip.reply = QByteArray();
        for (const auto& [top, bottom] : strip.keep)
            for (int y = top; y < bottom; ++y)
                std::copy_n(pixels.Row(y - strip.top), surface.Stride(), surface.Row(y));
        pasted = true;
    }
    if (pasted)
        Trace("frames out of view pasted");
}

}  // namespace tarvelo::browser
