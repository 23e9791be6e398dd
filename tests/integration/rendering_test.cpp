// What the pictures look like: page scripts never run (also in frames of other
// sites and after a second navigation), <noscript> is drawn, images and video
// frames are drawn, no scroll bar shows, and text is drawn with real glyphs.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "browser/ChromiumProcess.h"
#include "browser/ChromiumRenderer.h"
#include "browser/DevToolsConnection.h"
#include "capture/CaptureJob.h"
#include "support/ScriptedHost.h"
#include "support/TarveloTest.h"

using namespace tarvelo::test;
using namespace std::chrono_literals;

namespace {

const std::string kDir = TARVELO_FIXTURES "/rendering/";

constexpr Rgb kTeal{0, 128, 128};
constexpr Rgb kYellow{250, 200, 0};
constexpr Rgb kCream{250, 250, 210};

// The body of a script that, had it run, would leave its mark.
HttpResponse Script(const std::string& body) {
    HttpResponse response;
    response.contentType = "text/javascript";
    response.body = body;
    return response;
}

std::vector<std::string> ScriptRequests(const HttpServer& server) {
    std::vector<std::string> scripts;
    for (const std::string& path : server.Requests())
        if (path.size() > 3 && path.compare(path.size() - 3, 3, ".js") == 0)
            scripts.push_back(path);
    return scripts;
}

class RenderingTest : public TarveloTest {
protected:
    RenderingTest() {
        server_.Route("/rendering/head.js", Script("document.documentElement.style.background = 'red';"));
        server_.Route("/rendering/external.js",
                      Script("document.getElementById('external').style.background = 'red';"));
        server_.Route("/rendering/module.js",
                      Script("document.getElementById('module-src').style.background = 'red';"));
        server_.Route("/rendering/frame.js", Script("document.body.style.background = 'red';"));
    }

    // The origin of the server as another site than server_.Url's: localhost, not 127.0.0.1.
    std::string OtherSite() const { return "http://localhost:" + std::to_string(server_.Port()); }

    // A fixture with frames from another site ({{OTHER}}: that site's origin), served at route.
    std::string ServeWithFrames(const std::string& name, const std::string& other, const std::string& route) {
        HttpResponse page;
        page.body = ReadFile(kDir + name);
        EXPECT_FALSE(page.body.empty()) << name;
        for (size_t at; (at = page.body.find("{{OTHER}}")) != std::string::npos;)
            page.body.replace(at, 9, other);
        server_.Route(route, page);
        return route;
    }
};

// scripts.html: each block keeps its colour only if its script did not run.
const std::vector<Probe> kScriptBlocks = {
    {0, 0, Rgb{0, 128, 0}, "inline script"},
    {100, 0, Rgb{0, 0, 255}, "external script"},
    {200, 0, Rgb{200, 100, 50}, "inline module"},
    {300, 0, Rgb{100, 0, 160}, "external module"},
    {400, 0, Rgb{0, 128, 128}, "body onload"},
    {500, 0, Rgb{128, 128, 0}, "img onerror"},
    {600, 0, Rgb{0, 64, 128}, "timer"},
    {700, 0, Rgb{64, 0, 64}, "javascript: frame"},
    {0, 100, Rgb{160, 0, 160}, "<noscript> style in the head"},
    {100, 100, kYellow, "<noscript> block"},
    {200, 100, Rgb{0, 200, 200}, "javascript: link"},
};

void ExpectScriptBlocks(const BmpPicture& picture) {
    for (const Probe& block : kScriptBlocks)
        for (const auto& [dx, dy] : {std::pair{0, 0}, {99, 0}, {0, 99}, {99, 99}, {50, 50}})
            EXPECT_EQ(picture.At(block.x + dx, block.y + dy), block.colour)
                << block.what << " at (" << block.x + dx << "," << block.y + dy << ")";
    // The inline script would also paint the page itself.
    EXPECT_EQ(picture.At(799, 599), kWhite) << "page background";
    EXPECT_EQ(picture.At(300, 150), kWhite) << "page background";
}

TEST_F(RenderingTest, PageScriptsNeverRunAndNoscriptIsDrawn) {
    // The full browser is found first; the headless shell is what is left where it is
    // missing, and must keep scripts off as well.
    const std::pair<const char*, const char*> browsers[] = {
        {"the browser found first", ""},
        {"the headless shell", "/usr/lib/chromium/chromium-headless-shell"},
    };
    for (const auto& [what, path] : browsers) {
        SCOPED_TRACE(what);
        RunOptions options;
        if (*path) {
            if (::access(path, X_OK) != 0) continue;
            options.env.emplace_back("CHROME_PATH", path);
        }
        server_.ClearRequests();
        BmpPicture picture;
        // The timer is 0.1 s: a delay of 1 s would give it time to fire.
        ASSERT_TRUE(Capture(server_.Url("/rendering/scripts.html"), picture, "1", options));
        ASSERT_EQ(picture.Width(), 800);
        ASSERT_EQ(picture.Height(), 600);
        ExpectScriptBlocks(picture);
        // Not run, and not even fetched (not by the preload scanner either).
        EXPECT_EQ(ScriptRequests(server_), std::vector<std::string>{});
        // The page's other requests did go out.
        const std::vector<std::string> requests = server_.Requests();
        EXPECT_NE(std::find(requests.begin(), requests.end(), "/rendering/missing.png"), requests.end());
    }
}

// frames.html: a same-site frame at (0,0) and a frame from localhost at (300,0),
// each 200 x 150 of frame.html: teal, a yellow <noscript> corner, red had its script run.
const std::vector<Probe> kFrameProbes = {
    {100, 100, kTeal, "same-site frame"},   {199, 149, kTeal, "same-site frame"},
    {10, 10, kYellow, "same-site frame's <noscript>"},
    {400, 100, kTeal, "cross-site frame"},  {499, 149, kTeal, "cross-site frame"},
    {310, 10, kYellow, "cross-site frame's <noscript>"},
    {250, 75, kWhite, "page between the frames"},  {400, 150, kWhite, "page below the frame"},
};

TEST_F(RenderingTest, ScriptsInFramesOfTheSameAndOfAnotherSiteNeverRun) {
    BmpPicture picture;
    ASSERT_TRUE(Capture(server_.Url(ServeWithFrames("frames.html", OtherSite(), "/frames")), picture, "1"));
    ExpectPixels(picture, kFrameProbes);
    EXPECT_EQ(ScriptRequests(server_), std::vector<std::string>{});
}

TEST_F(RenderingTest, ImagePixelsAreInThePicture) {
    BmpPicture picture;
    ASSERT_TRUE(Capture(server_.Url("/rendering/image.html"), picture));
    ASSERT_EQ(picture.Width(), 800);
    ASSERT_EQ(picture.Height(), 2000);
    // quads.png's quarters, at its corners and centres, and the white around it.
    const Rgb topLeft{220, 20, 60}, topRight{30, 144, 255}, bottomLeft{255, 215, 0}, bottomRight{46, 139, 87};
    struct Placed {
        int x, y;
        const char* what;
    };
    for (const Placed& at : {Placed{50, 60, "<img>"}, Placed{200, 60, "CSS background"},
                             Placed{50, 1800, "lazy <img> far below the first viewport"}}) {
        SCOPED_TRACE(at.what);
        const int x = at.x, y = at.y;
        ExpectPixels(picture, {
            {x, y, topLeft, "top-left"},          {x + 19, y + 14, topLeft, "top-left"},
            {x + 20, y, topRight, "top-right"},   {x + 39, y + 14, topRight, "top-right"},
            {x, y + 15, bottomLeft, "bottom-left"},  {x + 19, y + 29, bottomLeft, "bottom-left"},
            {x + 20, y + 15, bottomRight, "bottom-right"},  {x + 39, y + 29, bottomRight, "bottom-right"},
            {x - 1, y, kWhite, "left of it"},     {x + 40, y + 29, kWhite, "right of it"},
            {x, y - 1, kWhite, "above it"},       {x + 39, y + 30, kWhite, "below it"},
        });
    }
}

TEST_F(RenderingTest, EdgesOfPagesAndFramesLargerThanTheirViewAreContentNotScrollBars) {
    BmpPicture picture;
    ASSERT_TRUE(Capture(server_.Url(ServeWithFrames("large.html", OtherSite(), "/large")), picture));
    ASSERT_EQ(picture.Width(), 1500);
    ASSERT_EQ(picture.Height(), 2000);
    const Rgb border{0, 0, 255};
    std::vector<Probe> probes = {
        // The page's blue border where its scroll bars and their corner would be.
        {1499, 0, border, "page's right edge"},     {1499, 1000, border, "page's right edge"},
        {1490, 1000, border, "page's right edge"},  {1499, 1999, border, "page's bottom-right corner"},
        {0, 1999, border, "page's bottom edge"},    {750, 1990, border, "page's bottom edge"},
        {1489, 1989, kCream, "page inside its border"},
        // Where the first 800 x 600 viewport's scroll bars were.
        {799, 300, kCream, "first viewport's right edge"},  {400, 599, kCream, "first viewport's bottom edge"},
        {790, 590, kCream, "first viewport's corner"},
        {400, 150, kCream, "page right of the box"},  {250, 300, kCream, "page below the box"},
    };
    // The scrolling box at (100,100) and the cross-site frame at (100,400), each 300 x 200.
    for (const auto& [top, what] : {std::pair{100, "scrolling box"}, std::pair{400, "cross-site frame"}}) {
        for (int y : {top, top + 100, top + 185, top + 199})
            for (int x : {385, 399})
                probes.push_back({x, y, kTeal, what});
        for (int x : {100, 250, 399})
            probes.push_back({x, top + 199, kTeal, what});
    }
    ExpectPixels(picture, probes);
}

bool Near(const Rgb& a, const Rgb& b, int tolerance) {
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
           std::abs(a.b - b.b) <= tolerance;
}

TEST_F(RenderingTest, AutoplayVideoPlaysAndItsFrameIsDrawn) {
    // Each clip is blue for 0.3 s, then green to its end at 1.5 s, where it stays:
    // green shows that it played, blue that it only loaded, white that it was not drawn.
    server_.Route("/rendering/clip.webm", {200, "video/webm", {}, ReadFile(kDir + "clip.webm")});
    server_.Route("/rendering/clip-sound.webm", {200, "video/webm", {}, ReadFile(kDir + "clip-sound.webm")});
    BmpPicture picture;
    ASSERT_TRUE(Capture(server_.Url("/rendering/video.html"), picture, "3"));
    const Rgb green{32, 160, 64};
    // The clip is coded in YUV, so its colours come back near, not exact. Probes stay
    // in the top rows: with scripts off the browser shows the controls at the bottom.
    for (const auto& [left, what] : {std::pair{0, "muted video"}, std::pair{200, "video with sound"}})
        for (const auto& [x, y] : {std::pair{10, 5}, {80, 10}, {150, 20}})
            EXPECT_TRUE(Near(picture.At(left + x, y), green, 24))
                << what << " at (" << left + x << "," << y << ") is " << picture.At(left + x, y);
    EXPECT_EQ(picture.At(180, 60), kWhite) << "page between the videos";
}

// ---- In this process: the renderer driven the way the window drives it, and the
// browser asked directly which fonts drew the text.

// The browser's profile goes into a TMPDIR of the test's own.
class RenderingInProcessTest : public RenderingTest {
protected:
    void SetUp() override {
        if (const char* old = std::getenv("TMPDIR")) oldTmp_ = old;
        setenv("TMPDIR", TmpDir().c_str(), 1);
    }
    void TearDown() override {
        if (oldTmp_) setenv("TMPDIR", oldTmp_->c_str(), 1);
        else unsetenv("TMPDIR");
        EXPECT_TRUE(NothingLeftBehind(TmpDir()));
    }
    std::optional<std::string> oldTmp_;
};

TEST_F(RenderingInProcessTest, ScriptsStayOffAfterASecondNavigationToAnotherSite) {
    tarvelo::browser::ChromiumRenderer renderer;
    QTimer timer2;
    ScriptedHost host;
    tarvelo::capture::CaptureJob job(renderer, timer2, host, 32);
    ASSERT_NO_THROW(job.CapturePage(QString::fromStdString(server_.Url("/blocks.html")), File("1.bmp"), 0));
    // From localhost now, so the page gets a new renderer process; the other site
    // for its frames is then 127.0.0.1.
    ServeWithFrames("frames.html", server_.Url(""), "/frames");
    for (const auto& [path, file] : {std::pair{"/rendering/scripts.html", File("2.bmp")},
                                     std::pair{"/frames", File("3.bmp")}}) {
        SCOPED_TRACE(path);
        ASSERT_NO_THROW(job.CapturePage(QString::fromStdString(OtherSite() + path), file, 1));
    }
    BmpPicture picture;
    ASSERT_TRUE(LoadBmp(File("2.bmp"), picture));
    ExpectScriptBlocks(picture);
    ASSERT_TRUE(LoadBmp(File("3.bmp"), picture));
    ExpectPixels(picture, kFrameProbes);
    EXPECT_EQ(ScriptRequests(server_), std::vector<std::string>{});
}

// One page of a browser of its own, driven over DevTools.
class Page {
public:
    Page()
        // The connection takes its own copies: the process closes its ends itself.
        : connection_(process_.TakeReadFd(), process_.TakeWriteFd()) {
        QString target;
        for (const QJsonValue& info : connection_.Call("Target.getTargets").value("targetInfos").toArray())
            if (info["type"].toString() == "page")
                target = info["targetId"].toString();
        if (target.isEmpty())
            target = connection_.Call("Target.createTarget", {{"url", "about:blank"}})["targetId"].toString();
        session_ = connection_.Call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}})
                       ["sessionId"].toString();
        for (const char* domain : {"Page.enable", "DOM.enable", "CSS.enable"})
            Call(domain);
    }

    QJsonObject Call(const QString& method, const QJsonObject& params = {}) {
        return connection_.Call(method, params, session_);
    }

    // Loads url and waits until its document has completed.
    ::testing::AssertionResult Open(const std::string& url) {
        const QJsonObject navigated = Call("Page.navigate", {{"url", QString::fromStdString(url)}});
        if (navigated.contains("errorText"))
            return ::testing::AssertionFailure() << url << ": " << navigated["errorText"].toString().toStdString();
        for (int i = 0; i < 400; ++i) {
            const QJsonObject state = Call("Runtime.evaluate", {{"expression", "document.readyState"},
                                                                {"returnByValue", true}});
            if (state["result"].toObject()["value"].toString() == "complete")
                return ::testing::AssertionSuccess();
            std::this_thread::sleep_for(50ms);
        }
        return ::testing::AssertionFailure() << url << " did not complete";
    }

    struct Font {
        std::string family;
        int glyphs;
    };
    // The platform fonts that drew the text of the element that selector finds.
    std::vector<Font> FontsOf(const std::string& selector) {
        const int root = Call("DOM.getDocument")["root"].toObject()["nodeId"].toInt();
        const int node = Call("DOM.querySelector", {{"nodeId", root}, {"selector", QString::fromStdString(selector)}})
                             ["nodeId"].toInt();
        std::vector<Font> fonts;
        if (node == 0)
            return fonts;
        for (const QJsonValue& font : Call("CSS.getPlatformFontsForNode", {{"nodeId", node}})["fonts"].toArray())
            fonts.push_back({font["familyName"].toString().toStdString(), font["glyphCount"].toInt()});
        return fonts;
    }

private:
    tarvelo::browser::ChromiumProcess process_;
    tarvelo::browser::DevToolsConnection connection_;
    QString session_;
};

std::ostream& operator<<(std::ostream& os, const std::vector<Page::Font>& fonts) {
    if (fonts.empty())
        return os << "no font";
    for (const Page::Font& font : fonts)
        os << "'" << font.family << "' (" << font.glyphs << " glyphs) ";
    return os;
}

TEST_F(RenderingInProcessTest, TextIsDrawnWithFontsThatHaveItsGlyphs) {
    struct Case {
        const char* selector;
        std::vector<std::string> families;  // each font that drew the text is one of these
    };
    const std::vector<std::string> cjk = {"Noto Sans CJK", "Noto Serif CJK"};
    const std::vector<Case> cases = {
        {"#ko", cjk}, {"#zh", cjk}, {"#zh-tw", cjk}, {"#ja", cjk}, {"#unmarked", cjk},
        {"#emoji", {"Noto Color Emoji"}},
        // Faces with the metrics of the one asked for, so text takes the room it was laid out for.
        {"#arial", {"Liberation Sans", "Arimo"}},
        {"#helvetica", {"Liberation Sans", "Arimo", "Nimbus Sans"}},
        {"#times", {"Liberation Serif", "Tinos"}},
    };
    Page page;
    ASSERT_TRUE(page.Open(server_.Url("/rendering/fonts.html")));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.selector);
        const std::vector<Page::Font> fonts = page.FontsOf(c.selector);
        int glyphs = 0;
        bool fitting = !fonts.empty();
        for (const Page::Font& font : fonts) {
            glyphs += font.glyphs;
            fitting = fitting && std::any_of(c.families.begin(), c.families.end(), [&](const std::string& f) {
                          return font.family.compare(0, f.size(), f) == 0;
                      });
        }
        EXPECT_TRUE(fitting) << fonts;
        EXPECT_GT(glyphs, 0) << fonts;
    }
}

}  // namespace
