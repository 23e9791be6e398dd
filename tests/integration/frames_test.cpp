// Frames come out as the page shows them wherever they lie: frames of another site
// (127.0.0.1 and localhost are two sites, so another renderer process) below the
// first screen, in its last screen, beside sticky and fixed content and inside a frame
// of the page's own site, as frames of that site do; and the page and its frames see
// a desktop's mouse.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/TarveloTest.h"

using namespace tarvelo::test;

namespace {

const std::string kDir = TARVELO_FIXTURES "/frames/";

// frame.html: green, with an orange first row and a blue last one.
constexpr Rgb kFrame{0, 160, 80};
constexpr Rgb kFrameTop{230, 120, 0};
constexpr Rgb kFrameBottom{0, 90, 200};
constexpr Rgb kNavy{0, 0, 128};
constexpr Rgb kMaroon{128, 0, 0};

// A frame's first, middle and last rows at both edges, from its top row.
std::vector<Probe> FrameRows(int top, int rows, const char* what) {
    std::vector<Probe> probes;
    for (int x : {0, 799}) {
        probes.push_back({x, top, kFrameTop, what});
        probes.push_back({x, top + rows / 2, kFrame, what});
        probes.push_back({x, top + rows - 1, kFrameBottom, what});
    }
    probes.push_back({400, top - 1, kWhite, "the page above the frame"});
    probes.push_back({400, top + rows, kWhite, "the page below the frame"});
    return probes;
}

std::vector<Probe> Join(std::vector<std::vector<Probe>> groups) {
    std::vector<Probe> all;
    for (const auto& group : groups)
        all.insert(all.end(), group.begin(), group.end());
    return all;
}

// pointer.css: four blocks of 100 x 100, green for a mouse, red for none, blue hovered.
std::vector<Probe> PointerBlocks(int top, const char* what) {
    std::vector<Probe> probes;
    for (int x : {50, 150, 250, 350})
        probes.push_back({x, top + 50, kFrame, what});
    return probes;
}

struct FramePage {
    const char* name;
    const char* fixture;
    bool otherSite;  // the frames from localhost, else from the page's own origin
    int height;
    std::vector<Probe> probes;
    friend void PrintTo(const FramePage& page, std::ostream* os) { *os << page.name; }
};

class FramesTest : public TarveloTest, public ::testing::WithParamInterface<FramePage> {
protected:
    // Serves the fixture, and the frame that holds another, with {{OTHER}} as the
    // frames' origin.
    std::string Serve(const FramePage& page) {
        const std::string origin = page.otherSite ? server_.OtherSiteUrl("") : server_.Url("");
        const std::pair<std::string, std::string> files[] = {{page.fixture, "/page"},
                                                             {"wrapper.html", "/frames/wrapper.html"}};
        for (const auto& [file, path] : files) {
            HttpResponse response;
            response.body = ReadFile(kDir + file);
            EXPECT_FALSE(response.body.empty()) << file;
            for (size_t at; (at = response.body.find("{{OTHER}}")) != std::string::npos;)
                response.body.replace(at, 9, origin);
            server_.Route(path, response);
        }
        return server_.Url("/page");
    }
};

TEST_P(FramesTest, DrawnAsThePageShowsThem) {
    const FramePage& page = GetParam();
    BmpPicture picture;
    ASSERT_TRUE(Capture(Serve(page), picture));
    ASSERT_EQ(picture.Width(), 800);
    ASSERT_EQ(picture.Height(), page.height);
    ExpectPixels(picture, page.probes);
}

INSTANTIATE_TEST_SUITE_P(
    Pages, FramesTest,
    ::testing::Values(
        // Chromium draws frames of another origin only near the layout viewport.
        FramePage{"OtherSiteBelowTheFirstScreen", "below.html", true, 19700,
                  Join({FrameRows(1000, 200, "frame at 1,000"), FrameRows(19200, 200, "frame in the last screen")})},
        // The control: frames of the page's own site were always drawn.
        FramePage{"OwnSiteBelowTheFirstScreen", "below.html", false, 19700,
                  Join({FrameRows(1000, 200, "frame at 1,000"), FrameRows(19200, 200, "frame in the last screen")})},
        // Drawn in and near the first screen only, the rest of it was blank.
        FramePage{"OtherSiteReachingIntoTheFirstScreen", "reaching.html", true, 3000,
                  Join({FrameRows(400, 1200, "frame from 400 to 1,600"),
                        {{400, 599, kFrame, "the frame at the first screen's end"},
                         {400, 700, kFrame, "the frame below the first screen"},
                         {400, 1300, kFrame, "the frame far below the first screen"}}})},
        // Scrolled to a frame, the page draws its sticky header and fixed footer
        // there: none of that may come into the frame's rows, and both stay at the top.
        FramePage{"OtherSiteBesideStickyAndFixedContent", "anchored.html", true, 3000,
                  Join({FrameRows(1500, 200, "frame at 1,500"), FrameRows(2700, 200, "frame in the last screen"),
                        {{400, 1530, kFrame, "frame at 1,500"},
                         {400, 1560, kFrame, "frame at 1,500"},
                         {400, 1650, kFrame, "frame at 1,500"},
                         {400, 2730, kFrame, "frame in the last screen"},
                         {400, 2850, kFrame, "frame in the last screen"},
                         {400, 0, kNavy, "sticky header"},
                         {400, 59, kNavy, "sticky header"},
                         {400, 60, kWhite, "below the sticky header"},
                         {400, 549, kWhite, "above the fixed footer"},
                         {400, 550, kMaroon, "fixed footer"},
                         {400, 599, kMaroon, "fixed footer"},
                         {400, 600, kWhite, "below the fixed footer"}}})},
        // Found and placed through a frame of the page's own origin.
        FramePage{"OtherSiteInsideAFrameOfTheOwnSite", "nested.html", true, 2500,
                  {{100, 1814, Rgb{250, 250, 210}, "the own frame above it"},
                   {100, 1815, kFrameTop, "frame at 1,815"},
                   {100, 1890, kFrame, "frame at 1,815"},
                   {699, 1890, kFrame, "frame at 1,815"},
                   {100, 1964, kFrameBottom, "frame at 1,815"},
                   {100, 1965, kWhite, "the own frame below it"},
                   {5, 1890, kNavy, "the own frame's border"}}},
        // Hover and pointer media features of a mouse, in the page, a frame of
        // another site and one of its own; and nothing drawn hovered.
        FramePage{"MediaQueriesSeeAMouse", "pointer-page.html", true, 600,
                  Join({PointerBlocks(0, "the page"), PointerBlocks(100, "frame of another site"),
                        PointerBlocks(200, "frame of the page's own site")})}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A page that frames itself ever deeper, each level at an address of its own (a
// frame at an address of its ancestors is refused): its frame tree is deeper than
// one protocol message can describe.
TEST_F(TarveloTest, AFrameTreePastTheProtocolsDepthIsDrawnAsItStands) {
    constexpr int kDepth = 200;
    server_.Route("/self", [](const std::string& query) {
        const int depth = query.rfind("d=", 0) == 0 ? std::atoi(query.c_str() + 2) : 0;
        HttpResponse response;
        response.body = "<!DOCTYPE html><html><body style=\"margin:0;background:rgb(0,0,128)\">";
        if (depth < kDepth)
            response.body += "<iframe src=\"/self?d=" + std::to_string(depth + 1) +
                             "\" style=\"border:0;display:block;width:100%;height:100vh\"></iframe>";
        response.body += "</body></html>";
        return response;
    });
    BmpPicture picture;
    ASSERT_TRUE(Capture(server_.Url("/self?d=1"), picture));
    EXPECT_EQ(picture.Width(), 800);
    ExpectPixels(picture, {{400, 300, kNavy, "the frames"}});
}

}  // namespace
