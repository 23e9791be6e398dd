#pragma once
// Runs a clean-up when the scope ends, on every way out, errors included.
#include <utility>

namespace tarvelo {

template <typename F>
class OnExit {
public:
    explicit OnExit(F f) : f_(std::move(f)) {}
    ~OnExit() { f_(); }
    OnExit(const OnExit&) = delete;
    OnExit& operator=(const OnExit&) = delete;

private:
    F f_;
};

}  // namespace tarvelo
