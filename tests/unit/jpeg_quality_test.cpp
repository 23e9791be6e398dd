// TARVELO_QUALITY: what it takes, and what is refused (the program then does not start).
#include <gtest/gtest.h>

#include <optional>

#include "common/JpegQuality.h"

using tarvelo::ParseJpegQuality;

TEST(JpegQualityTest, TakesAWholeNumberFrom1To100AndRefusesTheRest) {
    const struct {
        const char* value;
        std::optional<int> quality;
    } cases[] = {
        {nullptr, 90}, {"", 90},           {"1", 1},          {"100", 100},      {"75", 75},
        {"0", std::nullopt},  {"101", std::nullopt}, {"1000", std::nullopt}, {"x", std::nullopt},
        {"075", std::nullopt}, {"+75", std::nullopt}, {"-1", std::nullopt},  {" 75", std::nullopt},
        {"75 ", std::nullopt}, {"7.5", std::nullopt}, {"0x10", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        EXPECT_EQ(ParseJpegQuality(c.value), c.quality);
    }
}
