/*
 * Runs both clocks from one counter where it is usable: the system time is read once as an anchor,
 * and the wall clock then advances by counted time, so later changes to the system time do not
 * show. Otherwise they use the tick count and the system time.
 */
#include "diag/clock.h"

void Clocks::initClocks() {
    std::call_once(once_, [this] { initialise(); });
}

void Clocks::initialise() {
    if (!counterUsable_ || counterFrequency_ != 0) return;
    int64_t frequency = 0;
    counterUsable_ = source_.queryCounterFrequency(frequency) && frequency != 0;
    if (!counterUsable_) return;
    counterFrequency_ = frequency;
    nsPerCount_ = 1000000000.0 / static_cast<double>(frequency);
    // Anchor the wall clock: read the system time once, then the counter right after it.
    counterUsable_ = false;
    // With the counter flagged off, this takes the system-time branch instead of using anchors
    // that are not set yet.
    wallAnchor_ = readWallClock();
    counterUsable_ = true;
    monotonicAnchor_ = readMonotonic();
}

TimeValue Clocks::monotonicNow() {
    initClocks();
    return readMonotonic();
}

TimeValue Clocks::readMonotonic() {
    if (counterUsable_) {
        const int64_t c = source_.readCounter();
        const auto s = static_cast<int32_t>(c / counterFrequency_);
        // At 10,000,000 counts a second, 25,000,000 counts give 2 s and 5,000,000 * 100 =
        // 500,000,000 ns.
        const auto n = static_cast<int32_t>(static_cast<double>(c % counterFrequency_) * nsPerCount_);
        return TimeValue(s, n);
    }
    const uint32_t m = source_.tickCount();
    return TimeValue(static_cast<int32_t>(m / 1000u), static_cast<int32_t>((m % 1000u) * 1000000u));
}

TimeValue Clocks::wallClockNow() {
    initClocks();
    return readWallClock();
}

TimeValue Clocks::readWallClock() {
    if (counterUsable_) return wallAnchor_ + (readMonotonic() - monotonicAnchor_);
    uint64_t u = source_.systemTime() / 10u;
    // Moves the epoch from 1601 to 1970, in microseconds.
    u -= 11644473600000000ull;
    return TimeValue(static_cast<int32_t>(u / 1000000u), static_cast<int32_t>((u % 1000000u) * 1000u));
}

namespace {
Clocks& processClocks() {
    static Clocks clocks(platformClockSource());
    return clocks;
}
}  // namespace

TimeValue monotonicNow() { return processClocks().monotonicNow(); }
TimeValue wallClockNow() { return processClocks().wallClockNow(); }
void initClocks() { processClocks().initClocks(); }
