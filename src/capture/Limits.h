#pragma once
// Every time limit of a capture, in one place. They nest: the job sets the renderer
// a deadline for each of its steps, and no question to the browser waits past it.
namespace tarvelo::capture::limits {

// A page that has not finished loading by then is stopped, as the Stop button does,
// and captured as far as it came (a test may shorten it, see CaptureJob::LoadLimitMs).
constexpr int kLoadMs = 60000;
// After a stop the top document's stop event normally follows at once.
constexpr int kStopGraceMs = 5000;
// The browser's first answer after it was started.
constexpr int kStartMs = 30000;
// Any one question to the browser.
constexpr int kCallMs = 30000;
// Drawing and encoding one band of rows.
constexpr int kBandMs = 120000;
// Measuring, holding and drawing the whole page once the delay is over: the
// largest picture a BMP file holds takes a few minutes.
constexpr int kPictureMs = 600000;
// A call that fails because the browser died waits this long for the browser's
// own report, which says more than a broken pipe does.
constexpr int kCrashGraceMs = 500;

}  // namespace tarvelo::capture::limits
