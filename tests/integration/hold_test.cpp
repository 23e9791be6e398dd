// The hold reaches every document of the page and fails no good page: animations
// that never start, many animations, sections inside shadow roots and frames.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/TarveloTest.h"

using namespace tarvelo::test;

namespace {

HttpResponse Html(std::string body) {
    HttpResponse response;
    response.body = std::move(body);
    return response;
}

// n sections of content-visibility: auto, 200 rows each in its own blue; until they
// are revealed each is a placeholder of 10 rows.
std::string Sections(int n) {
    std::string all;
    for (int i = 0; i < n; ++i)
        all += "<section style='content-visibility: auto; contain-intrinsic-size: auto 10px'>"
               "<div style='height: 200px; background: rgb(0,0," + std::to_string(100 + i) + ")'></div></section>";
    return all;
}

constexpr Rgb kLime{0, 255, 0};

constexpr const char* kHead = "<!doctype html><style>body { margin: 0 } iframe { border: 0; display: block; "
                              "width: 800px }</style>";

class HoldTest : public TarveloTest {};

TEST_F(HoldTest, EveryDocumentIsReadiedAndNoGoodPageFailsInTheHold) {
    std::string many;
    for (int i = 0; i < 10000; ++i)
        many += "<i class='a' style='animation-duration: " + std::to_string(500 + i % 10 * 100) + "ms'></i>";
    server_.Route("/frame-sections", Html(kHead + Sections(20)));
    struct Case {
        const char* what;
        std::string page;
        int height;
        std::vector<std::pair<int, Rgb>> rows;  // colour at x = 10
    };
    const std::vector<Case> cases = {
        // Their animations never become ready: once waited for, they failed the run.
        {"timelines that never become active",
         std::string(kHead) +
             "<style>@keyframes f { from { background: #f00 } to { background: #00f } } div { height: 100px; "
             "background: #0f0; animation: f 1s linear infinite }</style>"
             "<div style='animation-timeline: none'></div><div style='animation-timeline: --nowhere'></div>"
             "<div style='overflow: hidden; animation-timeline: scroll(self)'></div>",
         600,
         {{250, kLime}}},
        {"10,000 running animations",
         std::string(kHead) +
             "<style>@keyframes f { from { background: #f00 } to { background: #00f } } "
             ".a { display: inline-block; width: 8px; height: 8px; animation: f 1s step-end infinite alternate }"
             "</style><div style='height: 1000px; overflow: hidden'>" + many +
             "</div><div style='height: 100px; background: #0f0'>",
         1100,
         {{1050, kLime}}},
        // 20 sections of 200 rows: 4,000 rows, not 20 placeholders of 10.
        {"sections in an open shadow root",
         std::string(kHead) + "<div><template shadowrootmode='open'>" + Sections(20) + "</template></div>", 4000,
         {{100, Rgb{0, 0, 100}}, {3999, Rgb{0, 0, 119}}}},
        {"sections in a frame far down",
         std::string(kHead) + "<div style='height: 3000px'></div><iframe src='/frame-sections' "
                              "style='height: 4000px'></iframe>",
         7000,
         {{3100, Rgb{0, 0, 100}}, {6999, Rgb{0, 0, 119}}}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string route = "/hold" + std::to_string(++n);
        server_.Route(route, Html(c.page));
        BmpPicture picture;
        const ::testing::AssertionResult captured = Capture(server_.Url(route), picture);
        EXPECT_TRUE(captured);
        if (!captured)
            continue;
        EXPECT_EQ(picture.Width(), 800);
        EXPECT_EQ(picture.Height(), c.height);
        for (const auto& [y, colour] : c.rows)
            EXPECT_EQ(picture.At(10, y), colour) << "row " << y;
    }
}

// A frame of another site runs in a renderer of its own; its animations stand still
// with the page's, so no band shows another moment of it than the others.
TEST_F(HoldTest, AFrameOfAnotherSiteShowsOneMomentInEveryBand) {
    const auto flip = [](int rows) {
        return Html(std::string(kHead) +
                    "<style>@keyframes f { 0%, 49.9% { background: #f00 } 50%, 100% { background: #00f } } "
                    "div { height: " + std::to_string(rows) + "px; animation: f 0.3s step-end infinite }</style><div>");
    };
    const auto frame = [](const std::string& url, int rows) {
        return Html(std::string(kHead) + "<iframe src='" + url + "' style='height: " + std::to_string(rows) +
                    "px'></iframe>");
    };
    server_.Route("/flip20000", flip(20000));
    server_.Route("/flip40000", flip(40000));
    // Below a screen of its own, in a section that is a placeholder until the
    // readying reveals it: its animation starts after the hold.
    server_.Route("/revealed",
                  Html(std::string(kHead) +
                       "<style>@keyframes f { 0%, 49.9% { background: #f00 } 50%, 100% { background: #00f } } "
                       "section { content-visibility: auto; contain-intrinsic-size: auto 10px } "
                       "div { height: 20000px; animation: f 0.3s step-end infinite }</style>"
                       "<p style='height: 1000px; margin: 0'></p><section><div></div></section>"));
    server_.Route("/other-site-revealed", frame(server_.OtherSiteUrl("/revealed"), 21000));
    server_.Route("/middle", frame(server_.OtherSiteUrl("/flip40000"), 40000));
    server_.Route("/other-site", frame(server_.OtherSiteUrl("/flip20000"), 20000));
    server_.Route("/nested", frame("/middle", 40000));
    struct Case {
        const char* what;
        const char* path;
        std::vector<int> rows;  // each side of every seam
    };
    const Case cases[] = {
        {"a frame of another site", "/other-site", {0, 16383, 16384, 19999}},
        {"another site's frame in one of the page's own", "/nested", {0, 16383, 16384, 32767, 32768, 39999}},
        {"an animation that the readying reveals in a frame of another site", "/other-site-revealed",
         {1000, 16383, 16384, 20999}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A few runs: a torn picture shows in most runs without the held moment.
        for (int run = 0; run < 3; ++run) {
            BmpPicture picture;
            ASSERT_TRUE(Capture(server_.Url(c.path), picture));
            const Rgb first = picture.At(10, c.rows.front());
            EXPECT_TRUE(first == kRed || first == kBlue) << first;
            for (const int y : c.rows)
                EXPECT_EQ(picture.At(10, y), first) << "row " << y;
        }
    }
}

// 755 sections of a heading and 158 words, as a long manual has them, against the
// same page without content-visibility: the same picture.
TEST_F(HoldTest, RevealedSectionsDrawThePageAsItIsWithoutThem) {
    const char* words[] = {"lorem", "ipsum", "dolor", "sit", "amet", "consectetur", "adipiscing", "elit"};
    std::string body;
    unsigned seed = 7;
    for (int i = 0; i < 755; ++i) {
        body += "<section><h2>Section " + std::to_string(i) + "</h2><p>";
        for (int w = 0; w < 158; ++w) {
            seed = seed * 1103515245u + 12345u;
            body += std::string(words[(seed >> 16) % 8]) + " ";
        }
        body += "</p></section>";
    }
    const std::string head = "<!doctype html><style>body { margin: 8px; font: 16px sans-serif } ";
    server_.Route("/plain", Html(head + "</style>" + body));
    server_.Route("/sections",
                  Html(head + "section { content-visibility: auto; contain-intrinsic-size: auto 500px }</style>" + body));
    BmpPicture plain, sections;
    ASSERT_TRUE(Capture(server_.Url("/plain"), plain));
    ASSERT_TRUE(Capture(server_.Url("/sections"), sections));
    ASSERT_GT(plain.Height(), 50000);
    EXPECT_EQ(sections.Width(), plain.Width());
    ASSERT_EQ(sections.Height(), plain.Height());
    int differing = 0;
    for (int y = 0; y < plain.Height(); y += 7)
        for (int x = 0; x < plain.Width(); x += 5)
            differing += !(plain.At(x, y) == sections.At(x, y));
    EXPECT_EQ(differing, 0);
}

}  // namespace
