#pragma once
// Whether the page's own scripts run: off, as pages have always been drawn here, or
// on when TARVELO_SCRIPTS=on asks for it; and, with them on, a CSS selector that
// TARVELO_WAIT_FOR names for the page to show before it is drawn. Read once when the
// process starts; the rest of the run asks PageScriptsOn() and AwaitedSelector().
#include <optional>
#include <string>

namespace tarvelo {

constexpr const char* kScriptsVariable = "TARVELO_SCRIPTS";
constexpr const char* kWaitForVariable = "TARVELO_WAIT_FOR";

// Unset, empty or "off" is off, "on" is on, in any case; nothing for anything else.
std::optional<bool> ParseScripts(const char* value);
// Unset or empty is none; a selector on one line (no control character) is itself.
std::optional<std::string> ParseSelector(const char* value);

bool PageScriptsOn();
void SetPageScripts(bool on);
// Empty: none.
const std::string& AwaitedSelector();
void SetAwaitedSelector(std::string selector);

// Sets both from TARVELO_SCRIPTS and TARVELO_WAIT_FOR; what is wrong with them, or ""
// (a program that gets a message does not start). A selector with scripts off is
// wrong: nothing could make it appear once the document is in.
std::string ReadPageScripts();

}  // namespace tarvelo
