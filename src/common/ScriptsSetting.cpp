#include "common/ScriptsSetting.h"

#include "common/Setting.h"

#include <algorithm>
#include <cstdlib>
#include <strings.h>

namespace tarvelo {
namespace {
bool g_scripts = false;
std::string g_selector;
}  // namespace

std::optional<bool> ParseScripts(const char* value) {
    if (!value || !*value || strcasecmp(value, "off") == 0)
        return false;
    if (strcasecmp(value, "on") == 0)
        return true;
    return std::nullopt;
}

std::optional<std::string> ParseSelector(const char* value) {
    const std::string selector = value ? value : "";
    // It is shown in messages as it is given.
    if (std::any_of(selector.begin(), selector.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }))
        return std::nullopt;
    return selector;
}

bool PageScriptsOn() { return g_scripts; }
void SetPageScripts(bool on) { g_scripts = on; }
const std::string& AwaitedSelector() { return g_selector; }
void SetAwaitedSelector(std::string selector) { g_selector = std::move(selector); }

std::string ReadPageScripts() {
    if (std::string wrong = ReadSetting(kScriptsVariable, ParseScripts, SetPageScripts, "on or off (or unset, for off)");
        !wrong.empty())
        return wrong;
    // Not through ReadSetting: its message would show the control character raw.
    const std::optional<std::string> selector = ParseSelector(std::getenv(kWaitForVariable));
    if (!selector)
        return std::string(kWaitForVariable) + " holds a control character; it must be a CSS selector on one line";
    SetAwaitedSelector(*selector);
    if (!g_selector.empty() && !g_scripts)
        return std::string(kWaitForVariable) + " is '" + g_selector + "'; it waits for what the page's scripts make, " +
               "and they run only with " + kScriptsVariable + "=on (tarvelo-batch --scripts)";
    return {};
}

}  // namespace tarvelo
