// One renderer captures page after page, as the window does run after run. Each
// capture holds the page's clock while it is drawn; the browser keeps a held rate
// for the next document it loads, so a clock not let go would leave the next
// page's animations standing at their start.
#include <gtest/gtest.h>

#include <QTimer>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "browser/ChromiumRenderer.h"
#include "capture/CaptureJob.h"
#include "support/BmpReader.h"
#include "support/HttpServer.h"
#include "support/Leftovers.h"
#include "support/Scratch.h"
#include "support/ScriptedHost.h"

using namespace tarvelo::test;

namespace {

// Red from the page's start, blue from half a second on.
constexpr const char* kTurningPage = R"(<!doctype html>
<html><head><style>
  html, body { margin: 0; background: #fff; }
  @keyframes turn { from { background: rgb(255,0,0); } to { background: rgb(0,0,255); } }
  #box { width: 200px; height: 100px; animation: turn 0.5s step-end forwards; }
</style></head><body><div id="box"></div></body></html>)";

class HeldPageTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directory(tmpDir_);
        // The renderer puts its profile folder in TMPDIR: one of this test's own.
        if (const char* old = std::getenv("TMPDIR"))
            oldTmp_ = old;
        setenv("TMPDIR", tmpDir_.c_str(), 1);
    }
    void TearDown() override {
        if (oldTmp_)
            setenv("TMPDIR", oldTmp_->c_str(), 1);
        else
            unsetenv("TMPDIR");
        EXPECT_TRUE(NothingLeftBehind(tmpDir_));
    }

    ScratchDir scratch_;
    std::string tmpDir_ = scratch_.File("tmp");
    std::optional<std::string> oldTmp_;
    HttpServer server_;
};

TEST_F(HeldPageTest, TheNextCaptureOnTheSameRendererSeesItsPageMove) {
    HttpResponse page;
    page.body = kTurningPage;
    server_.Route("/turning", page);
    const QString url = QString::fromStdString(server_.Url("/turning"));

    tarvelo::browser::ChromiumRenderer renderer;
    QTimer timer2;
    ScriptedHost host;
    tarvelo::capture::CaptureJob job(renderer, timer2, host, 32);
    for (int capture = 1; capture <= 2; ++capture) {
        SCOPED_TRACE("capture " + std::to_string(capture));
        const std::string file = scratch_.File("capture" + std::to_string(capture) + ".bmp");
        // A second's delay: the box has turned by the time the page is held.
        job.CapturePage(url, file, 1);
        BmpPicture picture;
        ASSERT_TRUE(LoadBmp(file, picture));
        EXPECT_EQ(picture.At(100, 50), kBlue) << "the box did not turn: the page's clock stood still";
    }
}

}  // namespace
