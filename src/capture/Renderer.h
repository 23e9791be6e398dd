#pragma once
// What the capture job needs of a web renderer. The real one drives Chromium
// (browser/ChromiumRenderer); unit tests drive the job with a scripted one.
#include "common/Deadline.h"

#include <QObject>
#include <QSize>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

namespace tarvelo::image {
class PixelSurface;
}

namespace tarvelo::capture {

// The page held at one moment: its clock stands still while this value lives and
// goes on when it is gone, on every way out of the capture.
class HeldPage {
public:
    HeldPage() = default;
    explicit HeldPage(std::function<void()> release) : release_(std::move(release)) {}
    HeldPage(HeldPage&& other) noexcept : release_(std::exchange(other.release_, nullptr)) {}
    HeldPage& operator=(HeldPage&&) = delete;
    HeldPage(const HeldPage&) = delete;
    ~HeldPage() {
        if (release_)
            release_();
    }

private:
    std::function<void()> release_;  // never throws: the picture is done either way
};

// A stretch of the page's rows, from its top row.
struct Band {
    int top = 0;
    int rows = 0;
    bool operator==(const Band&) const = default;
};

// The page's rows as the renderer draws them, band by band, top to bottom.
class BandSequence {
public:
    virtual ~BandSequence() = default;
    // The number of bands in all.
    virtual int Count() const = 0;
    // The rows of the tallest band: a surface of that many rows can take any band.
    virtual int BandRows() const = 0;
    // Paints the next band into its rows of surface (the page's width; the whole
    // page's rows, or those of this band: see PixelSurface::FirstRow) and says which
    // they were; nothing once the last band is in.
    virtual std::optional<Band> Next(image::PixelSurface& surface) = 0;
};

// What the top-level document turned out to be, as far as it is known.
struct DocumentFacts {
    int status = 0;      // its HTTP status; 0 for file:, data: and the like
    QString statusText;  // the status's reason, as the server gave it or as HTTP names it
    QString url;         // its address, after redirects and the refreshes followed
};

// How far a page whose scripts run has settled since its document completed.
struct Settling {
    bool quiet = true;     // no request of the page or its frames in flight for a while
    bool found = true;     // the awaited selector matched the top document when last asked
    bool answered = true;  // and it has been asked since the wait began
};

// Every call that asks the browser something waits no longer than its deadline.
class Renderer : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~Renderer() override = default;

    // A capture begins: a browser that died during an earlier one is replaced here.
    // Any other call fails while the browser it would ask is dead, so that a death
    // in the middle of a capture never goes on with a new, blank page.
    virtual void NewCapture() {}
    // Starts loading url and returns at once; the load goes on in the background.
    // A refusal or a failed load shows in Failed() once it is known (an event of the
    // event loop's), or is thrown here.
    virtual void Navigate(const QString& url, Deadline deadline) = 0;
    // Stops the load in progress, as a browser's Stop button does.
    virtual void StopLoading() = 0;
    // The outer markup of the top-level document's root element.
    virtual QString RootMarkup(Deadline deadline) = 0;
    // The whole page's extent in CSS pixels, rounded up.
    virtual QSize PageExtent(Deadline deadline) = 0;
    // Lays the page out in a viewport of width x height.
    virtual void SetViewport(int width, int height, Deadline deadline) = 0;
    // Stops the page's clock (animations, transitions, media) until the HeldPage is
    // gone, so every band that Draw paints shows the same moment. Called after the
    // delay, before the page is readied and measured.
    virtual HeldPage Hold(Deadline deadline) = 0;
    // Readies the held page for its picture: everything a reader scrolling through
    // it would see, in every frame, is laid out and decoded, and no pointer rests on
    // it. Media found on the way stand still with the rest of the page.
    virtual void Prepare(Deadline deadline) = 0;
    // The page's width x height CSS pixels from its top-left corner, in bands of the
    // picture's rows: DevicePixels(width) x DevicePixels(height) device pixels
    // (common/DeviceScale.h). The first band is asked for at once, so the browser
    // draws it while the caller makes the surface it goes into.
    virtual std::unique_ptr<BandSequence> Draw(int width, int height, Deadline deadline) = 0;
    // A navigation of the top-level document began after the last DocumentComplete
    // (a refresh, also one of 0 s the document holds) and its document is not yet
    // complete. From Hold on, and after a page has navigated on its own many times,
    // none begins: the page keeps the document it shows.
    virtual bool Navigating() const { return false; }
    // After Prepare: no font was found to draw the page's text with.
    virtual bool FontsMissing() const { return false; }
    // The document of the last Navigate, as its root markup was last read.
    virtual DocumentFacts Document() const { return {}; }
    // With page scripts on: how far the page has settled since from. Asked over and
    // over while the job waits; the renderer keeps asking the page meanwhile and wakes
    // the event loop whenever the answer may have changed.
    virtual Settling Settle(Deadline::Clock::time_point from) {
        (void)from;
        return {};
    }
    // What the user should know of the page drawn (it needs the scripts that are off,
    // its scripts opened dialogs), a sentence each.
    virtual QStringList PageNotices() const { return {}; }
    // Takes in what the browser has told so far (a document that failed meanwhile)
    // without waiting and without the event loop: Failed() then knows it.
    virtual void CatchUp() {}
    // True once the renderer cannot go on: the load failed, or the browser did.
    virtual bool Failed() const = 0;
    // Throws why it cannot: ELoadError for a load that failed, ERendererError for a
    // browser that failed, refused or stopped. Returns while it works.
    virtual void ThrowIfFailed() const = 0;

signals:
    // The top-level document of the last Navigate has completed.
    void DocumentComplete();
};

}  // namespace tarvelo::capture
