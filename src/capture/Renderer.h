#pragma once
// What the capture job needs of a web renderer. The real one drives Chromium
// (browser/ChromiumRenderer); unit tests drive the job with a scripted one.
#include "common/Deadline.h"

#include <QObject>
#include <QSize>
#include <QString>
#include <functional>

namespace tarvelo::image {
class PixelSurface;
}

namespace tarvelo::capture {

class Renderer : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~Renderer() override = default;

    // Starts loading url and returns at once; the load goes on in the background.
    // A refusal or a failed load shows in Failure() once it is known (an event of
    // the event loop's), or is thrown here.
    virtual void Navigate(const QString& url) = 0;
    // Stops the load in progress, as a browser's Stop button does.
    virtual void StopLoading() = 0;
    // The outer markup of the top-level document's root element.
    virtual QString RootMarkup() = 0;
    // The whole page's extent in CSS pixels, rounded up.
    virtual QSize PageExtent() = 0;
    // Lays the page out in a viewport of width x height.
    virtual void SetViewport(int width, int height) = 0;
    // Readies the loaded page for its picture and holds it at one moment: everything
    // a reader scrolling through it would see is laid out and decoded, no pointer
    // rests on it, and its clock (animations, transitions, media) stands still until
    // Release, so every stretch of rows that Draw paints shows the same moment.
    // Called after the delay, before the page is measured.
    virtual void Hold() = 0;
    // Lets the page's clock go on after Hold. Never throws: the picture is done.
    virtual void Release() = 0;
    // Paints the page's width x height pixels from its top-left corner. canvas()
    // gives the surface to paint into; it is asked for once the drawing is under
    // way, so making it overlaps the renderer's work. rowsDone(top, count) hears of
    // each stretch of rows as soon as it is painted.
    virtual void Draw(int width, int height, const std::function<image::PixelSurface&()>& canvas,
                      const std::function<void(int top, int count)>& rowsDone) = 0;
    // Empty while the renderer works; otherwise why it cannot go on.
    virtual QString Failure() const = 0;

    // The job's deadline for the step it is in: no question to the browser waits past it.
    void SetDeadline(Deadline deadline) { deadline_ = deadline; }
    const Deadline& JobDeadline() const { return deadline_; }

signals:
    // The top-level document of the last Navigate has completed.
    void DocumentComplete();

private:
    Deadline deadline_ = Deadline::Never();
};

}  // namespace tarvelo::capture
