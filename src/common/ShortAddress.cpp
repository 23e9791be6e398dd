#include "common/ShortAddress.h"

namespace tarvelo {

std::string ShortAddress(std::string_view address) {
    constexpr std::string_view kEllipsis = "...";
    size_t characters = 0;
    size_t cut = 0;
    for (size_t at = 0; at < address.size(); ++at) {
        // A character starts at every byte that does not continue one.
        if ((static_cast<unsigned char>(address[at]) & 0xC0) == 0x80)
            continue;
        if (characters == kAddressInMessage - kEllipsis.size())
            cut = at;
        if (++characters > kAddressInMessage)
            return std::string(address.substr(0, cut)) + std::string(kEllipsis);
    }
    return std::string(address);
}

}  // namespace tarvelo
