// The timer that ends a break on the POSIX ports: a timerfd the comms thread can wait on.
#pragma once
#include <chrono>
#include "base/status.h"

class BreakTimer {
public:
    BreakTimer() = default;
    ~BreakTimer();
    BreakTimer(const BreakTimer&) = delete;
    BreakTimer& operator=(const BreakTimer&) = delete;

    // One descriptor (a timerfd), held from made() until destruction.
    static constexpr int descriptors = 1;

    // Makes the timer now, so that a port that opened has all it needs; or why it cannot (the
    // kind the system's error gives).
    Status made();
    // Runs out after length (made when first needed); or why it cannot, and then handle stays
    // as it was (-1 when the timer could not be made).
    Status start(std::chrono::milliseconds length);
    // Whether it has run out since it was started (and takes that note).
    bool elapsed();
    void cancel();
    int handle() const { return fd_; }

private:
    int fd_ = -1;
};
