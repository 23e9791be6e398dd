#pragma once
// The capture job: one address to one BMP, PNG or JPEG file (see common/PictureFormat.h). It loads the page, waits for the
// document and the delay (processing events, so the window stays live), measures,
// sizes the viewport and the picture, has the page drawn and writes the file.
#include "capture/Limits.h"
#include "common/StartViewport.h"
#include "capture/Renderer.h"
#include "common/Deadline.h"
#include "common/PictureFormat.h"

#include <QObject>
#include <QSize>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class QTimer;

namespace tarvelo::image {
class PictureWriter;
class PageImage;
}  // namespace tarvelo::image

namespace tarvelo::capture {

// The outer markup of the top document's root, stored when a document completes.
// Only whether it is empty counts: it is the latch that ends the wait for a document.
extern QString LoadedHTML;
// Set when the delay timer fires.
extern bool DelayElapsed;

// The size choice as the window holds it when the job measures.
struct SizeChoice {
    bool manual = false;
    QString width;
    QString height;
};

// What the job asks of the window that runs it.
class CaptureHost {
public:
    virtual ~CaptureHost() = default;
    virtual SizeChoice ReadSizeChoice() const = 0;
    // True once the application is asked to quit: the waits end, the job goes on.
    virtual bool Terminating() const = 0;
    // Something the user should know that is no error.
    virtual void Notice(const QString& text) = 0;
    // How far the capture has come: loading, the delay's seconds left, the bands drawn.
    virtual void Progress(const QString& text) { (void)text; }
};

// What a capture found out about its page, as far as it came.
struct PageFacts {
    DocumentFacts document;
    QSize size;  // the picture's, once measured
};

// CapturePage runs the steps below in order; each step's calls to the renderer end
// by the deadline it is given, and no call outlives the job.
class CaptureJob : public QObject {
    Q_OBJECT
public:
    // timer2 is the delay timer; the job sets its interval and handles its ticks.
    CaptureJob(Renderer& renderer, QTimer& timer2, CaptureHost& host, int bitsPerPixel,
               JobLimits limits = {}, QObject* parent = nullptr);

    // Raises the error of the first step that fails; a run that returns wrote the file.
    void CapturePage(const QString& url, const std::string& fileName, int32_t delaySeconds);
    // Of the last CapturePage, also one that failed.
    const PageFacts& Facts() const { return facts_; }
    // Each capture's picture writer passes through this, when set, with the picture's
    // width and height: the batch's thumbnails see the rows as they are written.
    using WriterWrap = std::function<std::unique_ptr<image::PictureWriter>(std::unique_ptr<image::PictureWriter>,
                                                                           int32_t, int32_t)>;
    void SetWriterWrap(WriterWrap wrap) { wrap_ = std::move(wrap); }

private:
    // The steps, in the order CapturePage takes them.
    void CheckRequest(int32_t delaySeconds);
    void Load(const QString& url, Deadline deadline);
    void WaitForDocument(Deadline deadline);
    void WaitForScripts(Deadline deadline);
    void WaitOutDelay(int32_t delaySeconds);
    void FollowNavigation(Deadline deadline);
    HeldPage HoldPage(Deadline deadline);
    QSize Measure(Deadline deadline);
    void SizePicture(image::PageImage& image, QSize page);
    void DrawBands(image::PageImage& image, image::PictureWriter& writer, QSize page, Deadline deadline);
    void Write(image::PageImage& image, image::PictureWriter& writer);

    // The renderer's and the delay timer's news.
    void WB1DocumentComplete();
    void Timer2Timer();

    // Processes events, blocking while none arrives, until done() or a reason to stop.
    template <typename Done>
    void WaitUntil(Done done);
    QSize MeasureWholePage(Deadline deadline);
    void ThrowIfStopped();
    // Shows what the job waits for, with its seconds against the load's limit, every second.
    void TickLoadSeconds(QTimer& tick, const QString& what);
    int Depth() const;  // bits a pixel of the picture's surface

    Renderer& renderer_;
    QTimer& timer2_;
    CaptureHost& host_;
    int bitsPerPixel_;  // the display's, for a BMP
    PictureFormat format_ = PictureFormat::Bmp;  // the file name's, when a capture starts
    JobLimits limits_;
    bool documentCompleted_ = false;  // set by WB1DocumentComplete, read by WaitForDocument
    Deadline loadStop_ = Deadline::Never();  // when a load still going on is stopped
    QString stoppedNotice_;  // for the picture, of a load that was stopped
    QString loading_;  // the progress line's text while the page loads
    PageFacts facts_;
    ViewportSize start_;  // the viewport each capture lays the page out in first
    WriterWrap wrap_;
};

}  // namespace tarvelo::capture
