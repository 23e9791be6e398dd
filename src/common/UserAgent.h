#pragma once
// The User-Agent the browser sends and navigator.userAgent tells: its own, or
// TARVELO_USER_AGENT (tarvelo-batch: --user-agent). Read once when the process starts.
#include <string>

namespace tarvelo {

constexpr const char* kUserAgentVariable = "TARVELO_USER_AGENT";

// Sets the user agent for the rest of the run (empty: the browser's own); what is
// wrong with it, naming the setting, or "".
std::string SetUserAgent(const std::string& setting, const std::string& value);

// SetUserAgent from TARVELO_USER_AGENT; unset or empty, the browser's own.
std::string ReadUserAgent();

const std::string& UserAgent();

}  // namespace tarvelo
