#pragma once
// EXPECT_THROW_MSG(statement, Type, message): the statement throws a Type (or a class
// derived from it) whose what() is exactly message. The messages are what the user
// reads, so the whole text is compared; a failure says what was thrown instead, and
// the test goes on, as after any EXPECT_. More may be streamed in with <<.
#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <utility>

namespace tarvelo::test {

// What EXPECT_THROW_MSG saw of its statement.
class ThrowCheck {
public:
    ThrowCheck(const char* statement, const char* type, std::string expected)
        : statement_(statement), type_(type), expected_(std::move(expected)) {}

    // Always true: the macro's else, which reports, is reached only by its goto.
    explicit operator bool() const { return true; }

    void Caught(const char* what) {
        thrown_ = true;
        if (what != expected_)
            failure_ = statement_ + " threw " + type_ + " with\n  \"" + what + "\"\nexpected\n  \"" + expected_ + "\"";
    }
    void CaughtOther(const char* what) {
        thrown_ = true;
        failure_ = statement_ + " threw " + (what ? "another exception than " + type_ + ": \"" + what + "\""
                                                  : std::string("something that is no std::exception"));
    }
    // Whether the statement failed to throw as expected; Failure() then says how.
    bool Failed() {
        if (!thrown_)
            failure_ = statement_ + " threw nothing; expected " + type_ + " with \"" + expected_ + "\"";
        return !failure_.empty();
    }
    const std::string& Failure() const { return failure_; }

private:
    std::string statement_;
    std::string type_;
    std::string expected_;
    bool thrown_ = false;
    std::string failure_;
};

}  // namespace tarvelo::test

// The statement runs in place, not in a lambda, so that it may use anything in scope.
// The switch keeps a caller's if/else from taking this if's else as its own; the
// label is numbered apart for each use, so that two may share a line. The failure is
// reported as gtest's own checks report theirs, a streamed message on a line of its own.
#define EXPECT_THROW_MSG(statement, Type, message) \
    TARVELO_THROW_MSG_(statement, Type, message, #statement, #Type, __COUNTER__)
#define TARVELO_THROW_MSG_(statement, Type, message, shown, shownType, n) \
    TARVELO_THROW_MSG2_(statement, Type, message, shown, shownType, n)
#define TARVELO_THROW_MSG2_(statement, Type, message, shown, shownType, n)               \
    switch (0)                                                                           \
    case 0:                                                                              \
    default:                                                                             \
        if (::tarvelo::test::ThrowCheck tarvelo_check_{shown, shownType, message}) {     \
            try {                                                                        \
                statement;                                                               \
            } catch (const Type& tarvelo_error_) {                                       \
                tarvelo_check_.Caught(tarvelo_error_.what());                            \
            } catch (const std::exception& tarvelo_error_) {                             \
                tarvelo_check_.CaughtOther(tarvelo_error_.what());                       \
            } catch (...) {                                                              \
                tarvelo_check_.CaughtOther(nullptr);                                     \
            }                                                                            \
            if (tarvelo_check_.Failed())                                                 \
                goto tarvelo_throw_failed_##n;                                           \
        } else                                                                           \
            tarvelo_throw_failed_##n : GTEST_NONFATAL_FAILURE_(tarvelo_check_.Failure().c_str())
