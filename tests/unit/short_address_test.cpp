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

// Wherever the browser would read a password, and nowhere else: the rest of the
// address stays as it is.
TEST(ShortAddress, HidesThePasswordOfTheUserPart) {
    const struct {
        const char* address;
        const char* shown;
    } cases[] = {
        {"http://user:secret@host/", "http://user:***@host/"},
        {"https://user:se:cr@host:8080/p?q#f", "https://user:***@host:8080/p?q#f"},
        {"http://user:sec@ret@host/", "http://user:***@host/"},
        {"http://:secret@host/", "http://:***@host/"},
        {"HTTP:\\\\user:secret@host", "HTTP:\\\\user:***@host"},
        {" \thttp:user:secret@host/", " \thttp:user:***@host/"},
        {"foo://user:secret@host/", "foo://user:***@host/"},
        {"http://user@host/", "http://user@host/"},
        {"http://host/a:b@c", "http://host/a:b@c"},
        {"http://host?u=a:b@c", "http://host?u=a:b@c"},
        {"mailto:user:b@host", "mailto:user:b@host"},
        {"data:,user:b@host", "data:,user:b@host"},
        {"user:secret@host", "user:secret@host"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(HidePassword(c.address), c.shown);
        EXPECT_EQ(ShortAddress(c.address), c.shown);
    }
    // Hidden before the address is cut: no part of it is left.
    EXPECT_EQ(ShortAddress("http://u:" + Repeated("s", 300) + "@host/"), "http://u:***@host/");
}

}  // namespace
}  // namespace tarvelo
