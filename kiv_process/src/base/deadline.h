// A time limit measured on the steady clock, for waits made of several polls.
#pragma once

#include <chrono>

namespace kiv::os {

class Deadline {
public:
    // milliseconds < 0: no deadline, and no reading of the clock, which a
    // run without a limit would pay for at each start for nothing.
    explicit Deadline(long long milliseconds)
        : none_(milliseconds < 0),
          at_(none_ ? Clock::time_point() : Clock::now() + std::chrono::milliseconds(milliseconds)) {}

    // Milliseconds left, rounded up so that no wait ends before the
    // deadline; -1 without one, 0 once it has passed.
    int left() const {
        if (none_) return -1;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(at_ - Clock::now()).count();
        return left <= 0 ? 0 : static_cast<int>(left < 0x7FFFFFFF ? left : 0x7FFFFFFF);
    }

private:
    using Clock = std::chrono::steady_clock;
    bool none_;
    Clock::time_point at_;
};

}  // namespace kiv::os
