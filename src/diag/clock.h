// The monotonic clock and the wall clock, read through a replaceable clock source.
#pragma once
#include <cstdint>
#include <mutex>
#include "diag/time_value.h"

// The four platform readings the clocks are built from.
class ClockSource {
public:
    virtual ~ClockSource() = default;
    // High-resolution counter frequency in counts per second; false when there is none.
    virtual bool queryCounterFrequency(int64_t& frequency) = 0;
    virtual int64_t readCounter() = 0;
    // Milliseconds since system start, wrapping at 2^32.
    virtual uint32_t tickCount() = 0;
    // UTC as 100-ns units since 1601-01-01.
    virtual uint64_t systemTime() = 0;
};

// The platform's source (QueryPerformanceCounter etc. on Windows, clock_gettime on POSIX).
ClockSource& platformClockSource();

// Clock state with its anchoring rule. One instance per process serves monotonicNow and
// wallClockNow; tests build their own on a source of their own.
class Clocks {
public:
    explicit Clocks(ClockSource& source) : source_(source) {}

    TimeValue monotonicNow();
    TimeValue wallClockNow();
    void initClocks();

    bool counterUsable() const { return counterUsable_; }

private:
    void initialise();
    TimeValue readMonotonic();
    TimeValue readWallClock();

    ClockSource& source_;
    bool counterUsable_ = true;
    int64_t counterFrequency_ = 0;
    double nsPerCount_ = 0.0;
    TimeValue wallAnchor_;
    TimeValue monotonicAnchor_;
    std::once_flag once_;
};

TimeValue monotonicNow();
TimeValue wallClockNow();
void initClocks();
