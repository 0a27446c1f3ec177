#pragma once
// Tests wait for what they expect to happen, never for a fixed time: a
// loaded machine makes every guess of a time wrong one way or the other.

#include <chrono>
#include <thread>

namespace lumara_test {

// Asks pred every poll_ms until it holds or timeout_s pass; true as soon
// as it holds, else what it says at the end.
template <typename Predicate>
bool wait_until(Predicate pred, double timeout_s, int poll_ms = 50)
{
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(static_cast<long>(timeout_s * 1000));
    for (;;) {
        if (pred())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return static_cast<bool>(pred());
        std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
    }
}

}  // namespace lumara_test
