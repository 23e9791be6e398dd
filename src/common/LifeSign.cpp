/*
 * Calls the function that was set, at most once a second.
 */
#include "common/LifeSign.h"

#include <chrono>

namespace tarvelo {
namespace {

void (*g_sign)() = nullptr;
std::chrono::steady_clock::time_point g_last;

}  // namespace

void SetLifeSign(void (*sign)()) {
    g_sign = sign;
    // Forgets the last sign, so a new function does not wait out the old one's second.
    g_last = {};
}

void ShowLife() {
    if (!g_sign)
        return;
    const auto now = std::chrono::steady_clock::now();
    if (now - g_last < std::chrono::seconds(1))
        return;
    g_last = now;
    g_sign();
}

}  // namespace tarvelo
