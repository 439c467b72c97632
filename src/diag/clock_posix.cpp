/*
 * Supplies the clock readings from clock_gettime, converted to the units that ClockSource asks
 * for.
 */
#include <time.h>
#include "diag/clock.h"

namespace {
// CLOCK_MONOTONIC as a 1 GHz counter; CLOCK_REALTIME converted to 100-ns units since 1601.
class PosixClockSource final : public ClockSource {
public:
    bool queryCounterFrequency(int64_t& frequency) override {
        timespec ts{};
        // Only tests that the clock exists; the resolution is not used, because readCounter always
        // counts in nanoseconds.
        if (clock_getres(CLOCK_MONOTONIC, &ts) != 0) return false;
        frequency = 1000000000;
        return true;
    }
    int64_t readCounter() override {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    }
    uint32_t tickCount() override {
        // The narrowing cast produces the wrap at 2^32 milliseconds.
        return static_cast<uint32_t>(static_cast<uint64_t>(readCounter()) / 1000000u);
    }
    uint64_t systemTime() override {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        // Adds the seconds from 1601 to 1970 before scaling, the same offset that Clocks takes off
        // again.
        return (static_cast<uint64_t>(ts.tv_sec) + 11644473600ull) * 10000000ull +
               static_cast<uint64_t>(ts.tv_nsec) / 100u;
    }
};
}  // namespace

ClockSource& platformClockSource() {
    static PosixClockSource source;
    return source;
}
