#pragma once
// A moment that a wait may not pass. Deadlines nest: a step's is the sooner of its
// own limit and the one of the job around it, so no wait outlives the job's.
#include <algorithm>
#include <chrono>
#include <climits>

namespace tarvelo {

class Deadline {
public:
    using Clock = std::chrono::steady_clock;
    using milliseconds = std::chrono::milliseconds;

    static Deadline Never() { return Deadline(Clock::time_point::max()); }
    static Deadline In(milliseconds limit) { return Never().Within(limit); }
    static Deadline At(Clock::time_point at) { return Deadline(at); }

    // The sooner of this deadline and limit from now.
    Deadline Within(milliseconds limit) const {
        const Clock::time_point now = Clock::now();
        return IsNever() || at_ - now > limit ? Deadline(now + limit) : *this;
    }
    bool IsNever() const { return at_ == Clock::time_point::max(); }
    // Time left, 0 once passed; milliseconds::max() for a deadline that never comes.
    milliseconds Remaining() const {
        if (IsNever())
            return milliseconds::max();
        return std::max(std::chrono::duration_cast<milliseconds>(at_ - Clock::now()), milliseconds(0));
    }
    // Remaining() for calls that take an int (poll, QTimer): INT_MAX when further ahead.
    int RemainingMs() const { return int(std::min<milliseconds::rep>(Remaining().count(), INT_MAX)); }
    bool Passed() const { return Remaining() == milliseconds(0); }

private:
    explicit Deadline(Clock::time_point at) : at_(at) {}
    Clock::time_point at_;
};

}  // namespace tarvelo
