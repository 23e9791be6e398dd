#pragma once
// An address as a message quotes it: a page's address may be 100 KB long, and the
// message is for a person to read; a password in it is for nobody to read.
#include <cstddef>
#include <string>
#include <string_view>

namespace tarvelo {

// The most characters of an address a message shows, the ellipsis included.
constexpr size_t kAddressInMessage = 200;

// The address with the password of its user part as *** (http://user:***@host/),
// where the browser would read one; else the address as it is.
std::string HidePassword(std::string_view address);

// The address, its password hidden, or its first characters and "..." when it has
// more than kAddressInMessage; UTF-8, never cut inside a character.
std::string ShortAddress(std::string_view address);

}  // namespace tarvelo
