#include "common/IntText.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/Errors.h"
#include "support/ThrowsWithMessage.h"

namespace tarvelo {
namespace {

using std::string_literals::operator""s;

// The value is the signed result, so hex rows from $80000000 up are listed with the negative
// number that has the same 32 bits: $FFFFFFFF is -1.
struct Accepted {
    std::string text;
    int32_t value;
};

TEST(StrToInt, AcceptsDecimalAndHex) {
    const std::vector<Accepted> cases = {
        {"5", 5}, {"+5", 5}, {"-5", -5}, {"007", 7}, {"-0", 0}, {"+0", 0}, {"0", 0},
        {"  5", 5}, {"   -12", -12},
        {"2147483647", INT32_MAX}, {"-2147483648", INT32_MIN},
        {"0002147483647", INT32_MAX}, {std::string(40, '0'), 0},
        {"$A", 10}, {"$a", 10}, {"x10", 16}, {"0x10", 16}, {"X1f", 31}, {"0XfF", 255},
        {"  $A", 10}, {"$0", 0}, {"0x0", 0}, {"$AbCdEf", 0xABCDEF},
        {"$7FFFFFFF", INT32_MAX}, {"$80000000", INT32_MIN}, {"$FFFFFFFF", -1},
        // Leading zeros are not significant digits.
        {"$000000001", 1}, {"0x00000000FFFFFFFF", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.text));
        EXPECT_EQ(StrToInt(c.text), c.value);
        // No row has the value 12345, so a call that returned true without storing a result would
        // fail the check below.
        int32_t out = 12345;
        EXPECT_TRUE(TryStrToInt(c.text, out));
        EXPECT_EQ(out, c.value);
    }
}

TEST(StrToInt, RejectsEverythingElse) {
    // The s suffix keeps the length of texts with a NUL: without it "5\0" would shrink to the
    // valid "5". Some literals are split because an escape would otherwise swallow the digit after
    // it, as in "\0" "5". 4294967301 is 2^32 + 5 and would come out as 5 if the arithmetic
    // wrapped.
    const std::vector<std::string> cases = {
        // nothing to convert
        "", "   ", "+", "-", "$", "x", "X", "0x", "0X", "  $",
        // signs and spaces in the wrong place
        "+-5", "--5", "-+5", "- 5", "-$1", "+$1", "-0x1", "$-1", "$ 1", "0x 1",
        // only character 32 counts as a leading space, and nothing may follow
        "\t5", "\n5", "\v5", "5 ", "5\t", "$A ", "5\n",
        // other characters
        "1e3", "1.5", "five", "abc", "$1G", "0x1g", "00x1", "0x0x1", "$$1", "5-",
        "1,000", "1_000",
        // embedded NUL must not end the text early
        "5\0"s, "\0" "5"s, "$1\0"s,
        // non-ASCII: Arabic-Indic three, fullwidth five, no-break space, Latin-1
        "\xD9\xA3", "\xEF\xBC\x95", "5\xC2\xA0", "\xA0" "5", "\xB2",
        // out of range
        "2147483648", "-2147483649", "21474836470", "4294967296", "4294967301",
        "99999999999999999999", "$100000000", "0x123456789", "$FFFFFFFFF",
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(::testing::PrintToString(text));
        EXPECT_THROW(StrToInt(text), EConvertError);
        // A refused text must leave the caller's variable as it was.
        int32_t out = 12345;
        EXPECT_FALSE(TryStrToInt(text, out));
        EXPECT_EQ(out, 12345);
    }
}

// Before each digit the value so far may be at most 214748364.
TEST(StrToInt, DecimalOverflowDecidedDigitByDigit) {
    // The two signs end at different digits, because the negative range reaches one further:
    // 2147483648 is refused while -2147483648 is accepted.
    for (int digit = 0; digit <= 9; ++digit) {
        const std::string positive = "214748364" + std::to_string(digit);
        const std::string negative = "-" + positive;
        SCOPED_TRACE(positive);
        int32_t out = 0;
        EXPECT_EQ(TryStrToInt(positive, out), digit <= 7);
        // The sum is formed only for digits that fit; 2147483640 + 8 would overflow int in the
        // test itself.
        if (digit <= 7) {
            EXPECT_EQ(out, 2147483640 + digit);
        }
        EXPECT_EQ(TryStrToInt(negative, out), digit <= 8);
        if (digit <= 8) {
            EXPECT_EQ(out, -2147483640 - digit);
        }
    }
    int32_t out = 0;
    EXPECT_FALSE(TryStrToInt("2147483650", out));   // 214748365 before the last digit
    EXPECT_FALSE(TryStrToInt("-2147483650", out));
    EXPECT_TRUE(TryStrToInt("214748364", out));
}

TEST(StrToInt, ErrorMessageQuotesTheWholeText) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"abc", "'abc' is not a valid integer value"},
        {"", "'' is not a valid integer value"},
        {"  12 ", "'  12 ' is not a valid integer value"},
        {"2147483648", "'2147483648' is not a valid integer value"},
        {"%s", "'%s' is not a valid integer value"},
    };
    for (const auto& [text, message] : cases)
        EXPECT_THROW_MSG(StrToInt(text), EConvertError, message) << "for " << text;
}

}  // namespace
}  // namespace tarvelo
