// TARVELO_COLOR_SCHEME through the built program: prefers-color-scheme answers it in
// the page, in a frame of another site (a renderer of its own) and in one of the
// page's own site, and the browser's form controls, scroll areas and the page's
// canvas are drawn in that scheme where the page allows both.
#include <gtest/gtest.h>

#include <string>

#include "support/TarveloTest.h"

using namespace tarvelo::test;

namespace {

bool Light(const Rgb& c) { return c.r >= 200 && c.g >= 200 && c.b >= 200; }
bool Dark(const Rgb& c) { return c.r <= 80 && c.g <= 80 && c.b <= 80; }

class ColorSchemeTest : public TarveloTest {};

TEST_F(ColorSchemeTest, TheSchemeIsAnsweredInThePageAndInEveryFrame) {
    HttpResponse page;
    page.body = ReadFile(TARVELO_FIXTURES "/scheme/page.html");
    for (size_t at; (at = page.body.find("{{OTHER}}")) != std::string::npos;)
        page.body.replace(at, 9, server_.OtherSiteUrl(""));
    server_.Route("/page", page);
    const struct {
        const char* value;  // nullptr: unset
        bool dark;
    } cases[] = {{nullptr, false}, {"light", false}, {"dark", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        RunOptions options;
        if (c.value)
            options.env = {{"TARVELO_COLOR_SCHEME", c.value}};
        BmpPicture picture;
        ASSERT_TRUE(Capture(server_.Url("/page"), picture, "0", options));
        const auto scheme = c.dark ? Dark : Light;
        for (const auto& [x, where] : {std::pair{50, "the page"}, {250, "the frame of another site"},
                                      {450, "the frame of the page's site"}}) {
            SCOPED_TRACE(where);
            EXPECT_EQ(picture.At(x, 25), c.dark ? (Rgb{0, 0, 200}) : (Rgb{220, 0, 0})) << "prefers-color-scheme";
            EXPECT_PRED1(scheme, picture.At(x, 75)) << "an input";
            EXPECT_PRED1(scheme, picture.At(x, 125)) << "a text area";
            EXPECT_PRED1(scheme, picture.At(x, 175)) << "a scroll area";
        }
        EXPECT_PRED1(scheme, picture.At(700, 400)) << "the page's canvas";
    }
}

}  // namespace
