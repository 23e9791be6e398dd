#include "browser/ChromiumBands.h"

#include "browser/Bands.h"
#include "browser/ChromiumRenderer.h"
#include "browser/DevToolsConnection.h"
#include "browser/PageFrames.h"
#include "browser/PageScripts.h"
#include "browser/Screenshot.h"
#include "browser/Str.h"
#include "capture/Limits.h"
#include "common/Errors.h"
#include "common/Trace.h"
#include "image/PixelSurface.h"

#include <QJsonArray>
#include <algorithm>
#include <vector>

namespace tarvelo::browser {
namespace {

namespace limits = capture::limits;


}  // namespace

// The page's bands, each asked for before the one before it is decoded, so the
// browser draws while Tarvelo decodes, copies and writes. They are captured one
// after the other: each moves the view.
class ChromiumBands : public capture::BandSequence {
public:
    ChromiumBands(ChromiumRenderer& renderer, int width, int height, Deadline deadline)
        : renderer_(renderer), width_(width), height_(height), plan_(PlanBands(width, height)),
          deadline_(deadline), messageLimit_(renderer.connection_->MessageLimit()) {
        if (plan_.empty())
            return;
        // The page's size is known: its bands are the longest answers from here on,
        // and the strips are no longer than a band.
        renderer_.connection_->SetMessageLimit(
            qsizetype(std::max<int64_t>(kMessageLimit, BandMessageLimit(width, plan_.front().rows))));
        // Before any band is asked for: it scrolls the page.
        DrawFramesOutOfView();
        // The page keeps its layout viewport (100vh stays a screen's height) while
        // the view the browser draws is made a band's rows tall, and the main frame
        // paints all of the page (mainFrameClipsContent=false): every band is then
        // drawn from the one layout. Capturing beyond the viewport lays the whole
        // page out again for each band, which costs seconds a band on long pages.
        tallView_ = renderer_.ShowRows(width, plan_.front().rows, deadline);
        Ask(plan_.front());
    }

    ~ChromiumBands() override {
        if (renderer_.connection_)
            renderer_.connection_->SetMessageLimit(messageLimit_);
    }

    int Count() const override { return int(plan_.size()); }
    int BandRows() const override {
        int rows = 0;
        for (const capture::Band& band : plan_) rows = std::max(rows, band.rows);
        return rows;
    }

    std::optional<capture::Band> Next(image::PixelSurface& surface) override {
        if (next_ == plan_.size())
            return std::nullopt;
        try {
            QByteArray reply = pending_.AwaitRaw(due_);
            const capture::Band band = plan_[next_++];
            if (next_ < plan_.size())
                Ask(plan_[next_]);
            Trace("band captured and transferred");
            DecodeScreenshotBand(reply, band.top, band.rows, surface, scratch_);
            Trace("band decoded");
            PasteStrips(band, surface);
            if (next_ == plan_.size() && tallView_)
                renderer_.SetViewport(width_, renderer_.layoutHeight_, deadline_);
            return band;
        } catch (const ERendererError&) {
            renderer_.AwaitCrashReport();
            throw;
        }
    }

private:
    // Rows of the page as sorted, disjoint runs [first, second).
    using Runs = std::vector<std::pair<int, int>>;

    // Rows captured with the page scrolled, and the runs among them drawn right.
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

    // The rows [top, bottom) of the page where a frame's element can show;
    // null where none can (hidden, clipped away, beside the page), or where it lies
    // is not known (below a frame of another origin).
    static constexpr const char* kShownScript = R"js((e, H) => {
  let n = e, w = e.ownerDocument.defaultView;
  const r = e.getBoundingClientRect();
  let area = [r.left, r.top, r.right, r.bottom];
  const cut = b => {
    area = [Math.max(area[0], b[0]), Math.max(area[1], b[1]), Math.min(area[2], b[2]), Math.min(area[3], b[3])];
  };
  for (;;) {
    if (!n.checkVisibility({visibilityProperty: true})) return null;
    const doc = n.ownerDocument;
    // The root's and the body's overflow is the viewport's, which scrolls.
    for (let a = n.parentElement; a && a !== doc.body && a !== doc.documentElement; a = a.parentElement) {
      const s = w.getComputedStyle(a), b = a.getBoundingClientRect();
      if (s.overflowX !== 'visible') cut([b.left, -Infinity, b.right, Infinity]);
      if (s.overflowY !== 'visible') cut([-Infinity, b.top, Infinity, b.bottom]);
    }
    if (w === w.top) break;
    const f = w.frameElement;
    if (!f) return null;
    const fr = f.getBoundingClientRect(), s = w.parent.getComputedStyle(f);
    const x = fr.left + f.clientLeft + parseFloat(s.paddingLeft), y = fr.top + f.clientTop + parseFloat(s.paddingTop);
    area = [area[0] + x, area[1] + y, area[2] + x, area[3] + y];
    cut([x, y, x + f.clientWidth, y + f.clientHeight]);
    n = f;
    w = w.parent;
  }
  cut([0, -w.scrollY, w.innerWidth, H - w.scrollY]);
  if (area[0] >= area[2] || area[1] >= area[3]) return null;
  return [Math.max(0, Math.floor(area[1] + w.scrollY)), Math.min(H, Math.ceil(area[3] + w.scrollY))];
})js";

    // The frames whose document the page cannot read (another origin: a renderer
    // process of its own, or one Chromium throttles) and the page's fixed and sticky
    // content, as an object kept for the capture; null when every such frame lies in
    // the layout viewport.
    static constexpr const char* kFramesScript = R"js((L, H, shown) => {
  try {
    const sx = scrollX, sy = scrollY, frames = [];
    const walk = doc => {
      for (const f of doc.querySelectorAll('iframe, frame, object, embed, fencedframe')) {
        let inner = null;
        try { inner = f.contentDocument; } catch (e) {}
        if (inner && inner.documentElement) {
          walk(inner);
        } else {
          const rows = shown(f, H);
          if (rows) frames.push(rows);
        }
      }
    };
    walk(document);
    if (!frames.some(([t, b]) => t < sy || b > sy + L)) return null;
    // What is drawn where the viewport is, not where it lies on the page.
    const moving = p => p === 'fixed' || p === 'sticky', anchored = [];
    let pseudo = false;
    for (const e of document.querySelectorAll('*')) {
      if (moving(getComputedStyle(e).position)) anchored.push(e);
      else pseudo = pseudo || moving(getComputedStyle(e, '::before').position) ||
                    moving(getComputedStyle(e, '::after').position);
    }
    const extent = () => anchored.map(e => {
      let t = Infinity, b = -Infinity;
      for (const n of [e, ...e.querySelectorAll('*')]) {
        const r = n.getBoundingClientRect();
        if (r.width > 0 || r.height > 0) { t = Math.min(t, r.top); b = Math.max(b, r.bottom); }
      }
      return t < b ? [Math.floor(t + scrollY), Math.ceil(b + scrollY)] : [0, 0];
    });
    const home = extent(), root = document.scrollingElement || document.documentElement;
    return {
      data: {sy: Math.round(sy), maxY: Math.round(Math.max(sy, root.scrollHeight - root.clientHeight)), frames},
      // Scrolls to y; the rows that such content left or came to, and where the page is.
      at(y) {
        scrollTo({left: sx, top: y, behavior: 'instant'});
        // A fixed or sticky pseudo-element has no box to measure: the whole view moves.
        const moved = pseudo ? [sy, scrollY].map(t => [Math.floor(t), Math.ceil(t + innerHeight)]) : [];
        extent().forEach((r, i) => {
          if (r[0] !== home[i][0] || r[1] !== home[i][1]) moved.push(home[i], r);
        });
        return {y: Math.round(scrollY), moved};
      },
      back() { scrollTo({left: sx, top: sy, behavior: 'instant'}); },
    };
  } catch (e) {
    return null;
  }
})js";

    static Runs Without(const Runs& runs, int from, int to) {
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

    static Runs Inside(const Runs& runs, int from, int to) {
        Runs out;
        for (const auto& [a, b] : runs)
            if (std::min(b, to) > std::max(a, from))
                out.push_back({std::max(a, from), std::min(b, to)});
        return out;
    }

    static Runs Merged(Runs runs) {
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

    static bool Holds(const Runs& runs, int row) {
        return std::any_of(runs.begin(), runs.end(),
                           [row](const auto& run) { return run.first <= row && row < run.second; });
    }

    static Runs ToRuns(const QJsonValue& value) {
        Runs runs;
        for (const QJsonValue& run : value.toArray())
            runs.push_back({run.toArray().at(0).toInt(), run.toArray().at(1).toInt()});
        return runs;
    }

    // Calls function on the page's object; its result as a value.
    QJsonValue CallOn(const QString& object, const char* function, const QJsonArray& arguments = {}) {
        return renderer_
            .PageCall(Str("Runtime.callFunctionOn"),
                      {{Str("objectId"), object}, {Str("functionDeclaration"), Str(function)},
                       {Str("arguments"), arguments}, {Str("returnByValue"), true}},
                      deadline_)
            .value(Str("result")).toObject()
            .value(Str("value"));
    }

    // Of the pending rows, those drawn right with the page scrolled to y: in the
    // layout viewport, or in the margins above and below it that a frame in view
    // still draws, where no frame out of view lies and no fixed or sticky content
    // came or went; only within the band of the first pending row.
    Runs DrawnAt(const Runs& pending, int y, const Runs& moved, const capture::Band& band) const {
        const int view = renderer_.layoutHeight_;
        Runs drawn = Inside(pending, std::max(band.top, y - margin_),
                            std::min(band.top + band.rows, y + view + margin_));
        for (const auto& [top, bottom] : frames_)
            if (top >= y + view || bottom <= y)
                drawn = Without(drawn, top, bottom);
        for (const auto& [top, bottom] : moved)
            drawn = Without(drawn, top - kShadowRows, bottom + kShadowRows);
        return drawn;
    }

    // The frames in renderers of their own that can show, with where they lie, each
    // with the session and the world the hold found it in.
    std::vector<FrameSession> ShownFrames() {
        const std::vector<PageFrames::Frame>& all = renderer_.frames_->Frames();
        // Each step for all of them at once. A frame whose element lies in another
        // such frame has no owner here: it is drawn as its parent is.
        std::vector<PendingReply> owners;
        for (const PageFrames::Frame& frame : all)
            owners.push_back(renderer_.PageRequest(Str("DOM.getFrameOwner"), {{Str("frameId"), frame.target}}));
        std::vector<PendingReply> elements;
        for (PendingReply& owner : owners) {
            int node = 0;
            try {
                node = owner.Await(ChromiumRenderer::CallDeadline(deadline_, limits::kCall))
                           .value(Str("backendNodeId")).toInt();
            } catch (const EProtocolError&) {
            }
            elements.push_back(renderer_.PageRequest(Str("DOM.resolveNode"), {{Str("backendNodeId"), node}}));
        }
        // In its own document's world, where the element lives.
        const QString shown = QStringLiteral("function(H) { return (%1)(this, H); }").arg(Str(kShownScript));
        std::vector<std::pair<const PageFrames::Frame*, PendingReply>> shownRows;
        for (size_t i = 0; i < all.size(); ++i) {
            QString element;
            try {
                element = elements[i].Await(ChromiumRenderer::CallDeadline(deadline_, limits::kCall))
                              .value(Str("object")).toObject()
                              .value(Str("objectId")).toString();
            } catch (const EProtocolError&) {
                continue;
            }
            const QJsonArray arguments = {QJsonObject{{Str("value"), height_}}};
            shownRows.emplace_back(&all[i], renderer_.PageRequest(Str("Runtime.callFunctionOn"),
                                                                  {{Str("objectId"), element},
                                                                   {Str("functionDeclaration"), shown},
                                                                   {Str("arguments"), arguments},
                                                                   {Str("returnByValue"), true}}));
            renderer_.PageRequest(Str("Runtime.releaseObject"), {{Str("objectId"), element}});
        }
        std::vector<FrameSession> frames;
        for (auto& [frame, reply] : shownRows) {
            const QJsonArray rows = reply.Await(ChromiumRenderer::CallDeadline(deadline_, limits::kCall))
                                        .value(Str("result")).toObject()
                                        .value(Str("value")).toArray();
            // Only frames that can show: one hidden or clipped away never draws.
            if (rows.size() != 2)
                continue;
            // Its document's world: the first the hold made in its session. (A name of
            // its own: clang 14 takes no structured binding into a lambda.)
            const QString& session = frame->session;
            const auto world = std::find_if(renderer_.worlds_.begin(), renderer_.worlds_.end(),
                                            [&](const FrameWorld& w) { return w.sessionId == session; });
            FrameSession shownFrame;
            shownFrame.top = rows.at(0).toInt();
            shownFrame.bottom = rows.at(1).toInt();
            shownFrame.session = frame->session;
            shownFrame.world = world != renderer_.worlds_.end() ? world->contextId : 0;
            shownFrame.answers = shownFrame.world != 0;
            frames.push_back(shownFrame);
        }
        return frames;
    }

    // Waits until the page, and each frame of its own now in view, has been drawn
    // since the page was scrolled to y. A frame that does not tell in time is drawn
    // as it stands.
    void AwaitDrawn(std::vector<FrameSession>& frames, int y) {
        // Two frames counted in a document are a rendering update it has been through;
        // one out of view gets none. (An animation's readiness says nothing here: on
        // a held clock it is ready at once.)
        const auto probe = [](qint64 world) {
            return QJsonObject{{Str("expression"), Str(kTwoFramesScript)}, {Str("awaitPromise"), true},
                               {Str("contextId"), world}};
        };
        const auto page = std::find_if(renderer_.worlds_.begin(), renderer_.worlds_.end(),
                                       [this](const FrameWorld& w) { return w.sessionId == renderer_.sessionId_; });
        if (page != renderer_.worlds_.end())
            renderer_.PageCall(Str("Runtime.evaluate"), probe(page->contextId), deadline_);
        std::vector<std::pair<FrameSession*, PendingReply>> asked;
        for (FrameSession& frame : frames)
            if (frame.answers && frame.top < y + renderer_.layoutHeight_ && frame.bottom > y)
                asked.emplace_back(&frame, renderer_.connection_->Request(Str("Runtime.evaluate"), probe(frame.world),
                                                                          frame.session));
        for (auto& [frame, reply] : asked) {
            try {
                reply.Await(ChromiumRenderer::CallDeadline(deadline_, kFrameDrawn));
            } catch (const ERendererError&) {
                if (renderer_.connection_->Failed())
                    throw;
                frame->answers = false;
            }
        }
    }

    // Frames of another origin are drawn only where they meet the layout viewport
    // (Chromium throttles those out of it, and a frame in a renderer of its own draws
    // no further than the viewport and a margin of 15 % around it), wherever the view
    // the browser draws reaches. Their rows elsewhere are captured here with the page
    // scrolled to them, where scrolling changes nothing else, and put into their bands.
    void DrawFramesOutOfView() {
        const int view = renderer_.layoutHeight_;
        margin_ = (view * 15 + 99) / 100 - 1;  // one row less, for rounding
        const QString plan =
            renderer_
                .PageCall(Str("Runtime.evaluate"),
                          {{Str("expression"),
                            QStringLiteral("(%1)(%2, %3, %4)")
                                .arg(Str(kFramesScript)).arg(view).arg(height_).arg(Str(kShownScript))}},
                          deadline_)
                .value(Str("result")).toObject()
                .value(Str("objectId")).toString();
        if (plan.isEmpty())
            return;
        auto release = [&] { renderer_.PageRequest(Str("Runtime.releaseObject"), {{Str("objectId"), plan}}); };
        try {
            const QJsonObject data = CallOn(plan, "function() { return this.data; }").toObject();
            const int home = data.value(Str("sy")).toInt();
            const int maxY = data.value(Str("maxY")).toInt();
            frames_ = ToRuns(data.value(Str("frames")));
            Runs pending = Without(Inside(Merged(frames_), 0, height_), home, home + view);
            if (!pending.empty() && renderer_.ShowRows(width_, view + 2 * margin_, deadline_)) {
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

    void CaptureStrips(const QString& plan, Runs pending, int maxY, std::vector<FrameSession>& frames) {
        const int view = renderer_.layoutHeight_;
        int gap = -margin_;  // where in the view the longest run free of moved content lately began
        while (!pending.empty()) {
            const int first = pending.front().first;
            const capture::Band& band = *std::find_if(plan_.begin(), plan_.end(), [first](const capture::Band& b) {
                return b.top <= first && first < b.top + b.rows;
            });
            Runs reach;
            std::vector<int> tried;
            bool captured = false;
            for (int y : {first - gap, first, first - view, first - view / 2, first - view + 1, first + 1}) {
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
                strip.reply = Capture(strip.top, strip.rows, false)
                                  .AwaitRaw(ChromiumRenderer::CallDeadline(deadline_, renderer_.limits_.band));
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
    void PasteStrips(const capture::Band& band, image::PixelSurface& surface) {
        bool pasted = false;
        for (Strip& strip : strips_) {
            if (strip.reply.isEmpty() || strip.top < band.top || strip.top >= band.top + band.rows)
                continue;
            // Decoded at the surface's depth, so its rows copy as they are.
            image::PixelSurface pixels(width_, strip.rows, surface.BitsPerPixel());
            DecodeScreenshotBand(strip.reply, 0, strip.rows, pixels, scratch_);
            strip.reply = QByteArray();
            for (const auto& [top, bottom] : strip.keep)
                for (int y = top; y < bottom; ++y)
                    std::copy_n(pixels.Row(y - strip.top), surface.Stride(), surface.Row(y));
            pasted = true;
        }
        if (pasted)
            Trace("frames out of view pasted");
    }

    PendingReply Capture(int top, int rows, bool beyondViewport) {
        return renderer_.connection_->RequestRaw(
            Str("Page.captureScreenshot"),
            {{Str("format"), Str("png")},
             {Str("optimizeForSpeed"), true},
             {Str("captureBeyondViewport"), beyondViewport},
             {Str("fromSurface"), true},
             {Str("clip"), QJsonObject{{Str("x"), 0}, {Str("y"), top}, {Str("width"), width_},
                                       {Str("height"), rows}, {Str("scale"), 1}}}},
            renderer_.sessionId_);
    }

    // Its answer is due a band's limit from when it is asked for, however long the
    // band before it takes to decode and write.
    void Ask(const capture::Band& band) {
        pending_ = Capture(band.top, band.rows, !tallView_);
        due_ = ChromiumRenderer::CallDeadline(deadline_, renderer_.limits_.band);
    }

    ChromiumRenderer& renderer_;
    const int width_;
    const int height_;
    const std::vector<capture::Band> plan_;
    const Deadline deadline_;
    const qsizetype messageLimit_;  // the page's, given back when the bands are done
    bool tallView_ = false;
    size_t next_ = 0;       // the band that pending_ asked for
    PendingReply pending_;  // dropped with the sequence when a band fails: no reply kept
    Deadline due_ = Deadline::Never();
    BandScratch scratch_;
    int margin_ = 0;        // rows above and below the layout viewport that frames in it draw
    Runs frames_;           // the rows of frames of another origin
    std::vector<Strip> strips_;
};

std::unique_ptr<capture::BandSequence> DrawBands(ChromiumRenderer& renderer, int width, int height,
                                                 Deadline deadline) {
    return std::make_unique<ChromiumBands>(renderer, width, height, deadline);
}

}  // namespace tarvelo::browser
