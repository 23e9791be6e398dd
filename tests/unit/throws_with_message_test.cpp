// EXPECT_THROW_MSG must fail whenever the statement does not throw the error asked
// for with the very text asked for: a check that passed anyway would hide the faults
// of every test that uses it.
#include "support/ThrowsWithMessage.h"

#include <gtest/gtest-spi.h>

#include "common/Errors.h"

namespace {

TEST(ThrowsWithMessage, PassesOnlyForTheTypeOrOneDerivedFromItWithTheWholeText) {
    EXPECT_THROW_MSG(throw tarvelo::ERangeError("too large"), tarvelo::ERangeError, "too large");
    EXPECT_THROW_MSG(throw tarvelo::EStartError("cannot start"), tarvelo::ERendererError, "cannot start");

    EXPECT_NONFATAL_FAILURE(EXPECT_THROW_MSG((void)0, tarvelo::ERangeError, "too large"),
                            "(void)0 threw nothing; expected tarvelo::ERangeError with \"too large\"");
    EXPECT_NONFATAL_FAILURE(
        EXPECT_THROW_MSG(throw tarvelo::ERangeError("too large to write"), tarvelo::ERangeError, "too large"),
        "threw tarvelo::ERangeError with\n  \"too large to write\"\nexpected\n  \"too large\"");
    EXPECT_NONFATAL_FAILURE(EXPECT_THROW_MSG(throw tarvelo::ERangeError("x"), tarvelo::ERangeError, "x."), "expected");
    EXPECT_NONFATAL_FAILURE(EXPECT_THROW_MSG(throw tarvelo::ELoadError("too large"), tarvelo::ERangeError, "too large"),
                            "threw another exception than tarvelo::ERangeError: \"too large\"");
    EXPECT_NONFATAL_FAILURE(EXPECT_THROW_MSG(throw 7, tarvelo::ERangeError, "7"),
                            "threw something that is no std::exception");
    // A message streamed in is shown with the failure.
    EXPECT_NONFATAL_FAILURE(EXPECT_THROW_MSG((void)0, tarvelo::ERangeError, "x") << "case 3", "case 3");
}

}  // namespace
