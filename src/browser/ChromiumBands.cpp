#include "browser/ChromiumBands.h"

#include "browser/Bands.h"
#include "browser/DevToolsConnection.h"
#include "browser/FrameStrips.h"
#include "browser/PageSession.h"
#include "browser/Screenshot.h"
#include "common/DeviceScale.h"
#include "common/Errors.h"
#include "common/Trace.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace tarvelo::browser {
namespace {

// The page's bands, each asked for before the one before it is decoded, so the
// browser draws while Tarvelo decodes, copies and writes. They are captured one
// after the other: each moves the view. The page is width x height CSS pixels; the
// bands are planned in the picture's device pixels, so that a band's limits hold
// at any scale.
class ChromiumBands : public capture::BandSequence {
public:
    ChromiumBands(std::shared_ptr<PageSession> page, int width, int height, Deadline deadline)
        : page_(std::move(page)), width_(width), deviceWidth_(int(DevicePixels(width))),
          plan_(PlanBands(deviceWidth_, int(DevicePixels(height)))), deadline_(deadline),
          strips_(*page_, width, height, plan_, deadline) {
        DevToolsConnection* connection = page_->Connection();
        if (!connection)
            throw ERendererError("The web renderer is gone");
        messageLimit_ = connection->MessageLimit();
        if (plan_.empty())
            return;
        // The page's size is known: its bands are the longest answers from here on,
        // and the strips are no longer than a band.
        connection->SetMessageLimit(
            qsizetype(std::max<int64_t>(kMessageLimit, BandMessageLimit(deviceWidth_, plan_.front().rows))));
        // Before any band is asked for: it scrolls the page.
        strips_.Capture();
        // The page keeps its layout viewport (100vh stays a screen's height) while
        // the view the browser draws is made a band's rows tall, and the main frame
        // paints all of the page (mainFrameClipsContent=false): every band is then
        // drawn from the one layout. Capturing beyond the viewport lays the whole
        // page out again for each band, which costs seconds a band on long pages.
        tallView_ = page_->ShowRows(width, int(std::ceil(plan_.front().rows / DeviceScale())), deadline);
        Ask(plan_.front());
    }

    ~ChromiumBands() override {
        if (DevToolsConnection* connection = page_->Connection())
            connection->SetMessageLimit(messageLimit_);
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
            strips_.Paste(band, surface, scratch_);
            if (next_ == plan_.size() && tallView_)
                page_->SetViewport(width_, page_->LayoutHeight(), deadline_);
            return band;
        } catch (const ERendererError&) {
            page_->AwaitCrashReport();
            throw;
        }
    }

private:
    // Its answer is due a band's limit from when it is asked for, however long the
    // band before it takes to decode and write.
    void Ask(const capture::Band& band) {
        pending_ = page_->Screenshot(width_, band.top, band.rows, !tallView_);
        due_ = CallDeadline(deadline_, page_->Limits().band);
    }

    const std::shared_ptr<PageSession> page_;
    const int width_;        // CSS pixels, as the page is laid out
    const int deviceWidth_;  // the picture's
    const std::vector<capture::Band> plan_;
    const Deadline deadline_;
    FrameStrips strips_;
    qsizetype messageLimit_ = 0;  // the page's, given back when the bands are done
    bool tallView_ = false;
    size_t next_ = 0;       // the band that pending_ asked for
    PendingReply pending_;  // dropped with the sequence when a band fails: no reply kept
    Deadline due_ = Deadline::Never();
    BandScratch scratch_;
};

}  // namespace

std::unique_ptr<capture::BandSequence> DrawBands(std::shared_ptr<PageSession> page, int width, int height,
                                                 Deadline deadline) {
    return std::make_unique<ChromiumBands>(std::move(page), width, height, deadline);
}

}  // namespace tarvelo::browser
