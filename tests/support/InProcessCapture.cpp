#include "support/InProcessCapture.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "common/Errors.h"
#include "common/OnExit.h"
#include "support/Leftovers.h"

namespace tarvelo::test {
namespace {

// Long enough for any loaded machine; a hold that reaches it is a failure.
constexpr auto kHoldLimit = std::chrono::seconds(60);
// Any one question to the browser.
constexpr auto kCallLimit = std::chrono::seconds(30);

}  // namespace

InProcessCapture::TmpDirScope::TmpDirScope(const std::string& dir) {
    if (const char* value = std::getenv("TMPDIR")) old = value;
    setenv("TMPDIR", dir.c_str(), 1);
}

void InProcessCapture::TmpDirScope::Restore() {
    if (restored) return;
    restored = true;
    if (old) setenv("TMPDIR", old->c_str(), 1);
    else unsetenv("TMPDIR");
}

InProcessCapture::InProcessCapture(const std::string& tmpDir, capture::JobLimits limits,
                                   capture::RendererLimits rendererLimits)
    : tmpDir_(tmpDir), tmpScope_(tmpDir), renderer_(nullptr, {}, rendererLimits),
      job_(renderer_, timer2_, host_, 32, limits) {
    waiting_.setSingleShot(true);
    waiting_.setInterval(0);
    QObject::connect(&waiting_, &QTimer::timeout, [this] {
        held_ = true;
        const auto end = std::chrono::steady_clock::now() + kHoldLimit;
        while (!seen_()) {
            if (std::chrono::steady_clock::now() >= end) {
                ADD_FAILURE() << "what the test waits for did not come while the job waited for the page";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (act_) act_();
    });
}

void InProcessCapture::OnceWaiting(std::function<bool()> seen, std::function<void()> act) {
    seen_ = std::move(seen);
    act_ = std::move(act);
}

std::optional<QString> InProcessCapture::Markup() {
    try {
        return renderer_.RootMarkup(Deadline::In(kCallLimit));
    } catch (const Exception&) {
        return std::nullopt;
    }
}

bool InProcessCapture::PageHolds(const QString& part) {
    const std::optional<QString> markup = Markup();
    return markup && markup->contains(part);
}

void InProcessCapture::Capture(const std::string& url, const std::string& file, int32_t delaySeconds) {
    renderer_.RootMarkup(Deadline::In(kCallLimit));  // starts the browser and attaches its page
    held_ = false;
    // The job calls the renderer without processing events until it waits for the
    // page, after asking for it and starting its load limit: this fires then.
    if (seen_) waiting_.start();
    const OnExit disarm([this] { waiting_.stop(); });
    job_.CapturePage(QString::fromStdString(url), file, delaySeconds);
    if (seen_ && !held_) ADD_FAILURE() << "the job never waited for the page";
}

::testing::AssertionResult InProcessCapture::Close() {
    renderer_.Close();
    tmpScope_.Restore();
    return NothingLeftBehind(tmpDir_);
}

}  // namespace tarvelo::test
