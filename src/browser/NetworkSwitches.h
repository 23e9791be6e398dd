#pragma once
// The browser's switches for what its requests carry and where they go: the user
// agent and the proxies of the run's settings (common/UserAgent, common/ProxySettings).
#include <string>
#include <vector>

namespace tarvelo::browser {

// None without any of those settings: the browser then does as it always did.
std::vector<std::string> NetworkSwitches();

// The environment without the settings that hold secrets (the headers' values),
// which the browser and the pages' renderers have no use for.
std::vector<std::string> WithoutSecrets(std::vector<std::string> environment);

}  // namespace tarvelo::browser
