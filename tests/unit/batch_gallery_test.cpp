// The gallery's document and its names, built without running anything: whatever
// an address, a name or a message holds shows as text, and links lead only where
// they should.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "batch/BatchInput.h"
#include "batch/Gallery.h"

using namespace tarvelo::batch;

namespace {

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(GalleryTest, LinksLeadOnlyToThePagesOwnAddressOrToAFileOfTheFolder) {
    const struct {
        std::string url, href;
    } addresses[] = {
        {"http://a/?q=1&r=\"2\"", "http://a/?q=1&amp;r=&quot;2&quot;"},
        {"HTTPS://a/<x>", "HTTPS://a/&lt;x&gt;"},
        {"file:///home/me/it's.html", "file:///home/me/it&#39;s.html"},
        {"javascript:alert(1)", ""},
        {"JavaScript:alert(1)//http://a/", ""},
        {" http://a/", ""},
        {"data:text/html,<b>x</b>", ""},
        {"httpx://a/", ""},
        {"", ""},
    };
    for (const auto& a : addresses) {
        SCOPED_TRACE(a.url);
        EXPECT_EQ(AddressHref(a.url), a.href);
    }
    const struct {
        std::string name, href;
    } files[] = {
        {"12.bmp", "./12.bmp"},
        {"javascript:alert(1).bmp", "./javascript%3Aalert%281%29.bmp"},
        {"a b?c#d.png", "./a%20b%3Fc%23d.png"},
        {"\"><i>.bmp", "./%22%3E%3Ci%3E.bmp"},
        {"\xc3\xa9t\xc3\xa9~.bmp", "./%C3%A9t%C3%A9~.bmp"},
    };
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(FileHref(f.name), f.href);
    }
    EXPECT_EQ(HtmlEscape("<a href='x'>&amp;\"\x1b[2J</a>"),
              "&lt;a href=&#39;x&#39;&gt;&amp;amp;&quot;\\x1b[2J&lt;/a&gt;");
}

// Each row's texts from outside, as text: the markup they hold never reaches the
// document as markup, and a failed page is marked and says why.
TEST(GalleryTest, RowsShowEveryOutsideTextAsTextAndMarkFailures) {
    const std::string markup = "<div style=\"background:#f0f\">x</div>";
    const struct {
        const char* what;
        GalleryRow row;
        std::vector<std::string> shown;      // in the document, as it must be there
        std::vector<std::string> neverRaw;   // never in it as it is
    } cases[] = {
        {"an address with markup and quotes",
         {{1, "1.bmp", "http://a/?" + markup + "&'", ""}, 0.5, {0, 200, "http://a/?" + markup + "&'", 800, 600, "", "o/1.thumb.png"}},
         {"<a href=\"http://a/?&lt;div style=&quot;background:#f0f&quot;&gt;x&lt;/div&gt;&amp;&#39;\">",
          "<img src=\"./1.thumb.png\" width=\"400\" height=\"300\"", "800 &#xd7; 600<br><a href=\"./1.bmp\">1.bmp</a>"},
         {markup}},
        {"a failed page whose message holds markup",
         {{2, "2.bmp", "http://b/", ""}, 1.2, {2, 0, "", 0, 0, "Cannot load http://b/" + markup, ""}},
         {"<tr class=\"failed\"><td class=\"mark\">&#x2717; failed<br>line 2</td>",
          "<span class=\"none\">no picture</span>",
          "<td class=\"message\">Cannot load http://b/&lt;div style=&quot;background:#f0f&quot;&gt;x&lt;/div&gt;</td>"},
         {markup, "2.bmp"}},
        {"a javascript: address and a name of markup",
         {{3, "<b onclick='x'>.bmp", "javascript:alert(1)", ""}, 0, {0, 0, "javascript:alert(1)", 800, 600, "", "t"}},
         {"<td class=\"address\">javascript:alert(1)</td>", "&lt;b onclick=&#39;x&#39;&gt;.bmp</a>",
          "href=\"./%3Cb%20onclick%3D%27x%27%3E.bmp\""},
         {"href=\"javascript", "<b onclick"}},
        {"addresses with a password",
         {{5, "5.bmp", "http://user:secret@a/", ""}, 0, {0, 200, "http://user:secret@a/next", 800, 600, "", ""}},
         {"<a href=\"http://user:***@a/\">http://user:***@a/</a>",
          "&#x2192; <a href=\"http://user:***@a/next\">http://user:***@a/next</a>"},
         {"secret"}},
        {"a page the server answered with 404, and a redirect",
         {{4, "4.bmp", "http://c/", ""}, 0, {0, 404, "http://d/\"", 800, 600, "the server answered 404 Not Found", ""}},
         {"<tr class=\"warned\">", "&#x2192; <a href=\"http://d/&quot;\">http://d/&quot;</a>",
          "<span class=\"none\">no thumbnail</span>", "<td class=\"status\">404</td>"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string html = GalleryHtml("o", {c.row}, 600, {});
        for (const std::string& part : c.shown) EXPECT_TRUE(Has(html, part)) << part << "\nin\n" << html;
        for (const std::string& part : c.neverRaw) EXPECT_FALSE(Has(html, part)) << part << "\nin\n" << html;
    }
    // The document is whole, whatever the rows, and says where the batch is.
    const std::string ended = GalleryHtml("<o>", {}, 600, {true, 2});
    EXPECT_TRUE(ended.starts_with("<!DOCTYPE html>\n")) << ended;
    EXPECT_TRUE(ended.ends_with("</tbody>\n</table>\n</body>\n</html>\n")) << ended;
    EXPECT_TRUE(Has(ended, "<title>tarvelo-batch: &lt;o&gt;</title>"));
    EXPECT_TRUE(Has(ended, "0 pages: 0 written, 0 failed. The batch was stopped by SIGINT."));
    EXPECT_TRUE(Has(GalleryHtml("o", {}, 600, {}), "The batch goes on"));
}

// With thumbnails a page's thumbnail's name is its too: no line's picture or
// thumbnail takes another's place.
TEST(GalleryTest, NoPictureNorThumbnailTakesAnothersName) {
    const std::vector<Page> pages = [] {
        std::vector<Page> out;
        ListParser parser("png", 1, true);
        parser.Feed("a\thttp://1/\n"
                    "a.thumb\thttp://2/\n"        // a.thumb.png is line 1's thumbnail
                    "b.thumb\thttp://3/\n"
                    "b\thttp://4/\n"              // its thumbnail b.thumb.png is line 3's picture
                    "b\thttp://5/\n"              // line 4 failed: b.png is not its
                    "http://6/\n",
                    out);
        return out;
    }();
    const std::vector<std::string> errors = {"",
                                             "a.thumb.png is line 1's already",
                                             "",
                                             "its thumbnail b.thumb.png is line 3's already",
                                             "its thumbnail b.thumb.png is line 3's already",
                                             ""};
    ASSERT_EQ(pages.size(), errors.size());
    for (size_t i = 0; i < pages.size(); ++i) EXPECT_EQ(pages[i].error, errors[i]) << "line " << pages[i].line;
    EXPECT_EQ(ThumbnailName("6.png"), "6.thumb.png");
    EXPECT_EQ(ThumbnailName("x.y.bmp"), "x.y.thumb.png");
    // Without thumbnails the names are as ever.
    EXPECT_EQ(ParseList("a\thttp://1/\na.thumb\thttp://2/\n", "png")[1].error, "");
}

}  // namespace
