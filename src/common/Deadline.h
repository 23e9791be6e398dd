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

    static Deadline Never() { return Deadline(Clock::time_point::max()); }
    static Deadline In(int64_t ms) { return Never().Within(ms); }

    // The sooner of this deadline and ms from now.
    Deadline Within(int64_t ms) const {
        const Clock::time_point now = Clock::now();
        const auto left = at_ == Clock::time_point::max() ? Clock::duration::max() : at_ - now;
        return left <= std::chrono::milliseconds(ms) ? *this : Deadline(now + std::chrono::milliseconds(ms));
    }
    // Milliseconds left, 0 once passed; INT_MAX when it lies further ahead.
    int RemainingMs() const {
        if (at_ == Clock::time_point::max())
            return INT_MAX;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(at_ - Clock::now()).count();
        return int(std::clamp<int64_t>(left, 0, INT_MAX));
    }
    bool Passed() const { return RemainingMs() == 0; }

private:
    explicit Deadline(Clock::time_point at) : at_(at) {}
    Clock::time_point at_;
};

}  // namespace tarvelo
