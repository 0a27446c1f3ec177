/*
 * Polls a condition every 50 ms until it holds or the timeout passes; the condition is tested
 * before the clock, so even a zero timeout tries it once.
 */
#pragma once
#include <chrono>
#include <thread>

namespace bench {
template <typename F>
bool wait_for(F cond, double timeout_s)
{
    auto end = std::chrono::steady_clock::now() +
               std::chrono::milliseconds((long)(timeout_s * 1000));
    for (;;) {
        if (cond())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}
}  // namespace bench
