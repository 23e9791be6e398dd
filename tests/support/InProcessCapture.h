#pragma once
// A capture job over a real Chromium in this process, for tests that give the job
// limits of their own, or that act on the page while the job waits for it: the
// renderer, the delay timer, a scripted host (Auto Size; it records the notices).
#include <gtest/gtest.h>

#include <QString>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "browser/ChromiumRenderer.h"
#include "capture/CaptureJob.h"
#include "capture/Limits.h"
#include "support/ScriptedHost.h"

namespace tarvelo::test {

class InProcessCapture {
public:
    // The browser's profile folder goes to tmpDir, TMPDIR until Close.
    explicit InProcessCapture(const std::string& tmpDir, capture::JobLimits limits = {},
                              capture::RendererLimits rendererLimits = {});
    ~InProcessCapture() = default;  // the renderer closes the browser
    InProcessCapture(const InProcessCapture&) = delete;
    InProcessCapture& operator=(const InProcessCapture&) = delete;

    browser::ChromiumRenderer& Renderer() { return renderer_; }
    ScriptedHost& Host() { return host_; }

    // Once the next capture waits for its page, holds it until seen() is true, then
    // calls act(). Meanwhile no event is processed: none of the job's timers (its
    // load limit) can fire before seen() holds, however slow the machine; the
    // browser's news waits in its queue, and the job gets all of it afterwards.
    // seen() must process no events itself: Markup() and the server's records do not.
    void OnceWaiting(std::function<bool()> seen, std::function<void()> act = {});
    // The page's markup as the job reads it ("": no root element yet); nothing where
    // the browser cannot tell, as between two documents.
    std::optional<QString> Markup();
    // The page's markup holds part.
    bool PageHolds(const QString& part);

    // The job's CapturePage at 32 bits a pixel, the browser started beforehand, so
    // its start is no part of the capture. Throws what the job throws.
    void Capture(const std::string& url, const std::string& file, int32_t delaySeconds = 0);

    // Closes the browser and gives TMPDIR back; nothing of the browser may be left.
    ::testing::AssertionResult Close();

private:
    // Set first and given back last, so that the browser sees it from its start.
    struct TmpDirScope {
        explicit TmpDirScope(const std::string& dir);
        ~TmpDirScope() { Restore(); }
        void Restore();
        std::optional<std::string> old;
        bool restored = false;
    };

    std::string tmpDir_;
    TmpDirScope tmpScope_;
    browser::ChromiumRenderer renderer_;
    QTimer timer2_;
    ScriptedHost host_;
    capture::CaptureJob job_;
    QTimer waiting_;  // fires when the job first processes events: it waits for the page
    std::function<bool()> seen_;
    std::function<void()> act_;
    bool held_ = false;
};

}  // namespace tarvelo::test
