// Deadlines nest: a step's limit never reaches past the job's around it.
#include <gtest/gtest.h>

#include "common/Deadline.h"

using tarvelo::Deadline;
using namespace std::chrono_literals;

namespace {

TEST(DeadlineTest, WithinIsTheSoonerOfItsOwnLimitAndTheOuterDeadline) {
    const struct {
        const char* what;
        Deadline outer;
        std::chrono::milliseconds limit;
        // Remaining() counts down while the test runs, so a row gives a range, not one exact
        // value: with no outer deadline and a 10 s limit, anything from 9 s to 10 s will do. The
        // lower bound of 0 ms also demands that a passed deadline reports nothing negative.
        std::chrono::milliseconds atMost, atLeast;
    } cases[] = {
        {"an outer deadline sooner than the limit", Deadline::In(100ms), 10s, 100ms, 0ms},
        {"a limit sooner than the outer deadline", Deadline::In(1h), 100ms, 100ms, 0ms},
        {"no outer deadline", Deadline::Never(), 10s, 10s, 9s},
        {"an outer deadline that has passed", Deadline::In(0ms), 10s, 0ms, 0ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Deadline inner = c.outer.Within(c.limit);
        EXPECT_FALSE(inner.IsNever());
        EXPECT_LE(inner.Remaining(), c.atMost);
        EXPECT_GE(inner.Remaining(), c.atLeast);
    }
}

}  // namespace
