// TARVELO_SCALE and TARVELO_COLOR_SCHEME as both programs take them: a value that is
// none stops tarvelo and tarvelo-batch at start, naming the variable (or the batch's
// option) and what it accepts; the batch's options, else the variables, reach every
// worker.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/TarveloTest.h"

using namespace tarvelo::test;
namespace fs = std::filesystem;

namespace {

// Both programs end their message with these words, so they start at the semicolon that follows
// the quoted value and carry no final full stop: only tarvelo adds one.
const std::string kScaleWords = "; it must be a number from 0.25 to 4, as 2 or 1.5 (or unset, for 1)";
const std::string kSchemeWords = "; it must be light or dark (or unset, for light)";

// Adds a way to run tarvelo-batch to the fixture, so that a test can put both programs through the
// same settings.
class PageSettingsTest : public TarveloTest {
protected:
    // The options come by value because the folder and TMPDIR are overwritten here. Running in the
    // scratch folder lets tests pass bare names such as "out" and "list", and every run is checked
    // for leftovers, failed ones included.
    RunResult Batch(std::vector<std::string> args, RunOptions options) {
        options.cwd = scratch_.Path();
        options.tmpDir = TmpDir();
        RunResult result = RunProgram(TARVELO_BATCH_BINARY, std::move(args), options);
        EXPECT_TRUE(NothingLeftBehind(options.tmpDir));
        return result;
    }
};

TEST_F(PageSettingsTest, ABadValueStopsEitherProgramBeforeAnythingIsLoaded) {
    WriteFile(File("list"), server_.Url("/small.html") + "\n");
    // 0.24 and 4.01 lie just outside the accepted range of 0.25 to 4; abc is no number at all.
    const struct {
        const char* variable;
        const char* value;
        std::string words;
    } variables[] = {
        {"TARVELO_SCALE", "0.24", kScaleWords},
        {"TARVELO_SCALE", "4.01", kScaleWords},
        {"TARVELO_SCALE", "abc", kScaleWords},
        {"TARVELO_COLOR_SCHEME", "blue", kSchemeWords},
    };
    for (const auto& c : variables) {
        SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
        RunOptions options;
        options.env = {{c.variable, c.value}};
        // The part both programs share, as in "TARVELO_SCALE is '0.24'; it must be a number ...".
        // The exact comparisons below also prove that nothing else reaches standard error.
        const std::string message = std::string(c.variable) + " is '" + c.value + "'" + c.words;
        const RunResult single = Run({"out.bmp", server_.Url("/small.html"), "0"}, options);
        EXPECT_EQ(single.exitCode, 1) << single.Describe();
        EXPECT_EQ(single.err, message + ".\n");
        const RunResult batch = Batch({"out", "list"}, options);
        EXPECT_EQ(batch.exitCode, 1) << batch.Describe();
        EXPECT_EQ(batch.err, "tarvelo-batch: " + message + "\n");
    }
    // Both spellings are tried, --name=value and the value as an argument of its own, which may be
    // empty.
    const struct {
        std::vector<std::string> args;
        std::string said;
    } options[] = {
        {{"--scale=4.01"}, "option --scale takes a number from 0.25 to 4, not '4.01'"},
        {{"--scale", ""}, "option --scale takes a number from 0.25 to 4, not ''"},
        {{"--color-scheme=grey"}, "option --color-scheme takes light or dark, not 'grey'"},
    };
    for (const auto& c : options) {
        SCOPED_TRACE(c.said);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"out", "list"});
        const RunResult batch = Batch(args, {});
        EXPECT_EQ(batch.exitCode, 1) << batch.Describe();
        // Unlike a bad variable, a bad option is followed by the hint to --help.
        EXPECT_EQ(batch.err, "tarvelo-batch: " + c.said + "\nTry 'tarvelo-batch --help' for more information.\n");
    }
    // Checked once, after both loops: not one of the runs may have asked the server for the page,
    // nor left a picture or an output folder.
    EXPECT_TRUE(server_.Requests().empty());
    EXPECT_FALSE(fs::exists(File("out.bmp")));
    EXPECT_FALSE(fs::exists(File("out")));
}

// 800 x 600, with a block at its top left red in the light scheme and blue in the
// dark one.
TEST_F(PageSettingsTest, TheBatchsWorkersDrawAtItsScaleAndInItsScheme) {
    HttpResponse page;
    page.body = "<!DOCTYPE html><link rel=stylesheet href='/scheme/scheme.css'><div id=scheme></div>";
    server_.Route("/page", page);
    WriteFile(File("list"), server_.Url("/page") + "\n");
    // Widths are 800 times the scale: 1600 at 2, 400 at 0.5, 1200 at 1.5. In the last case the
    // variable holds abc, which would stop the start if the option did not replace it.
    const struct {
        const char* what;
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::string>> env;
        int width;
        Rgb block;
    } cases[] = {
        {"the options", {"--scale=2", "--color-scheme", "dark"}, {}, 1600, {0, 0, 200}},
        {"the variables", {}, {{"TARVELO_SCALE", "0.5"}, {"TARVELO_COLOR_SCHEME", "DARK"}}, 400, {0, 0, 200}},
        {"the options over the variables",
         {"--scale", "1.5", "--color-scheme=light"},
         {{"TARVELO_SCALE", "abc"}, {"TARVELO_COLOR_SCHEME", "dark"}},
         1200,
         {220, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this, a picture left by the case before could be read as this one's.
        fs::remove_all(File("out"));
        RunOptions options;
        options.env = c.env;
        std::vector<std::string> args = {"--jobs", "1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.insert(args.end(), {"out", "list"});
        const RunResult batch = Batch(args, options);
        ASSERT_EQ(batch.exitCode, 0) << batch.Describe();
        BmpPicture picture;
        ASSERT_TRUE(LoadBmp(File("out/1.bmp"), picture));
        EXPECT_EQ(picture.Width(), c.width);
        EXPECT_EQ(picture.Height(), c.width * 3 / 4);
        // The probe moves with the scale to stay on the same spot of the page, about (25, 12):
        // (50, 25) at 1600 wide, (12, 6) at 400.
        EXPECT_EQ(picture.At(c.width / 32, c.width / 64), c.block);
    }
}

}  // namespace
