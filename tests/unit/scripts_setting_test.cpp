// TARVELO_SCRIPTS and TARVELO_WAIT_FOR, and the batch's --scripts and --wait-for:
// what each takes, the message for anything else, and the browser's switch that
// follows them.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "batch/BatchInput.h"
#include "browser/ChromiumProcess.h"
#include "common/Errors.h"
#include "common/OnExit.h"
#include "common/ScriptsSetting.h"
#include "support/ScopedEnv.h"
#include "support/ThrowsWithMessage.h"

using namespace tarvelo;
using tarvelo::test::ScopedEnv;

namespace {

TEST(ScriptsSettingTest, TakesOnOrOffAndASelectorOnlyWithScriptsOn) {
    const struct {
        const char* scripts;  // nullptr: unset
        const char* waitFor;
        std::string wrong;
        bool on;
        std::string selector;
    } cases[] = {
        {nullptr, nullptr, "", false, ""},
        {"", "", "", false, ""},
        {"off", nullptr, "", false, ""},
        {"ON", nullptr, "", true, ""},
        {"on", "main > .ready", "", true, "main > .ready"},
        {"yes", nullptr, "TARVELO_SCRIPTS is 'yes'; it must be on or off (or unset, for off)", false, ""},
        {"on ", nullptr, "TARVELO_SCRIPTS is 'on '; it must be on or off (or unset, for off)", false, ""},
        {nullptr, "#app",
         "TARVELO_WAIT_FOR is '#app'; it waits for what the page's scripts make, and they run only with "
         "TARVELO_SCRIPTS=on (tarvelo-batch --scripts)",
         false, "#app"},
        {"on", "#a\n#b", "TARVELO_WAIT_FOR holds a control character; it must be a CSS selector on one line", true,
         ""},
    };
    const OnExit restored([] {
        SetPageScripts(false);
        SetAwaitedSelector("");
    });
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.scripts ? c.scripts : "(unset)") + " / " + (c.waitFor ? c.waitFor : "(unset)"));
        std::optional<ScopedEnv> scripts, waitFor;
        if (c.scripts)
            scripts.emplace(kScriptsVariable, c.scripts);
        if (c.waitFor)
            waitFor.emplace(kWaitForVariable, c.waitFor);
        SetPageScripts(false);
        SetAwaitedSelector("");
        EXPECT_EQ(ReadPageScripts(), c.wrong);
        EXPECT_EQ(PageScriptsOn(), c.on);
        EXPECT_EQ(AwaitedSelector(), c.selector);
    }
}

TEST(ScriptsSettingTest, TheBatchsOptionsAndTheBrowsersSwitch) {
    const char* args[] = {"tarvelo-batch", "--scripts", "--wait-for=#done", "out"};
    const batch::Options options = batch::ParseOptions(4, args);
    EXPECT_TRUE(options.scripts);
    EXPECT_EQ(options.waitFor, "#done");
    const char* none[] = {"tarvelo-batch", "out"};
    EXPECT_FALSE(batch::ParseOptions(2, none).scripts);
    EXPECT_FALSE(batch::ParseOptions(2, none).waitFor);
    const char* valued[] = {"tarvelo-batch", "--scripts=on", "out"};
    EXPECT_THROW_MSG(batch::ParseOptions(3, valued), EConvertError, "option --scripts takes no value");
    const char* empty[] = {"tarvelo-batch", "--wait-for", "", "out"};
    EXPECT_THROW_MSG(batch::ParseOptions(4, empty), EConvertError, "option --wait-for takes a CSS selector, not ''");

    const OnExit restored([] { SetPageScripts(false); });
    for (const bool on : {false, true}) {
        SCOPED_TRACE(on ? "scripts on" : "scripts off");
        SetPageScripts(on);
        const std::vector<std::string> switches = browser::ChromiumSwitches("/tmp/p", false, false);
        const auto blink = std::find_if(switches.begin(), switches.end(),
                                        [](const std::string& s) { return s.rfind("--blink-settings=", 0) == 0; });
        ASSERT_NE(blink, switches.end());
        EXPECT_EQ(blink->find("scriptEnabled=false,mainFrameClipsContent=false,") != std::string::npos, !on) << *blink;
        EXPECT_NE(blink->find("mainFrameClipsContent=false,primaryHoverType=2"), std::string::npos) << *blink;
    }
}

}  // namespace
