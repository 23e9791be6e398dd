#include "common/ShortAddress.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvelo {
namespace {

std::string Repeated(const std::string& character, size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) text += character;
    return text;
}

// Characters are counted, not bytes: a cut by bytes would keep fewer of them, or
// split one, which a terminal shows as garbage.
TEST(ShortAddress, KeepsUpTo200CharactersAndCutsLongerOnesAtACharacter) {
    const struct {
        const char* what;
        std::string address;
        std::string shown;
    } cases[] = {
        {"empty", "", ""},
        {"200 characters", Repeated("a", 200), Repeated("a", 200)},
        {"201 characters", Repeated("a", 201), Repeated("a", 197) + "..."},
        {"200 characters of two bytes", Repeated("é", 200), Repeated("é", 200)},
        {"201 characters of two bytes", Repeated("é", 201), Repeated("é", 197) + "..."},
        {"characters of three and four bytes", Repeated("漢😀", 150), Repeated("漢😀", 98) + "漢..."},
        {"100 KB", "http://" + Repeated("a", 100 * 1024), "http://" + Repeated("a", 190) + "..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ShortAddress(c.address), c.shown);
    }
}

}  // namespace
}  // namespace tarvelo
