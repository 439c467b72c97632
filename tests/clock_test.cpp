/*
 * Checks how Clocks turns raw time sources into seconds and nanoseconds, and when it falls back
 * from the counter to the tick count. A FakeSource supplies settable readings and counts the
 * calls, so tests can tell a remembered value from a fresh query. The last test uses the
 * platform's real clocks through the free functions.
 */
#include <gtest/gtest.h>
#include <thread>
#include <vector>
#include "diag/clock.h"

namespace {
class FakeSource : public ClockSource {
public:
    bool haveCounter = true;
    int64_t frequency = 1000;
    int64_t counter = 0;
    uint32_t ticks = 0;
    uint64_t system = 0;
    int frequencyQueries = 0;
    int systemReads = 0;
    // Fills in the frequency even when it returns false, so the fallback test proves that the
    // return value decides, not a zero frequency.
    bool queryCounterFrequency(int64_t& f) override {
        ++frequencyQueries;
        f = frequency;
        return haveCounter;
    }
    int64_t readCounter() override { return counter; }
    uint32_t tickCount() override { return ticks; }
    uint64_t systemTime() override {
        ++systemReads;
        return system;
    }
};
constexpr uint64_t epoch1970 = 116444736000000000ull;  // 100-ns units from 1601 to 1970
}  // namespace

TEST(Clocks, FallbackTickCountAndSystemTime) {
    FakeSource source;
    source.haveCounter = false;
    Clocks clocks(source);
    source.ticks = 123456;
    EXPECT_EQ(clocks.monotonicNow(), TimeValue(123, 456000000));
    source.ticks = 0xFFFFFFFFu;
    EXPECT_EQ(clocks.monotonicNow(), TimeValue(4294967, 295000000));
    source.system = epoch1970;
    EXPECT_EQ(clocks.wallClockNow(), TimeValue(0, 0));
    // The 11 extra units are 1100 ns, but 1000 is expected: wall time is cut to whole
    // microseconds.
    source.system = epoch1970 + 10000000 + 10 + 1;  // +1 s +1000 ns +100 ns
    EXPECT_EQ(clocks.wallClockNow(), TimeValue(1, 1000));
    EXPECT_FALSE(clocks.counterUsable());
    EXPECT_EQ(source.frequencyQueries, 1);  // never asked again
}

TEST(Clocks, CounterAnchorsTheWallClockOnce) {
    FakeSource source;
    // 10 counts at 3 per second are 3 s and 1 count left, worth 1000000000 / 3 = 333333333 ns.
    source.frequency = 3;  // odd frequency: remainder scaled by ns per count
    source.counter = 10;
    source.system = epoch1970 + 1000 * 10000000ull;  // 1000 s after 1970
    Clocks clocks(source);
    EXPECT_EQ(clocks.monotonicNow(), TimeValue(3, 333333333));
    EXPECT_EQ(clocks.wallClockNow(), TimeValue(1000, 0));
    source.counter = 16;                 // two seconds on
    source.system = epoch1970;           // a change of the system clock is not seen
    EXPECT_EQ(clocks.wallClockNow(), TimeValue(1002, 0));
    EXPECT_EQ(source.systemReads, 1);
    EXPECT_EQ(source.frequencyQueries, 1);
}

// The query succeeds here, yet dividing by this frequency is impossible, so the tick count must
// serve.
TEST(Clocks, ZeroFrequencyMeansFallback) {
    FakeSource source;
    source.frequency = 0;
    source.ticks = 1500;
    Clocks clocks(source);
    EXPECT_EQ(clocks.monotonicNow(), TimeValue(1, 500000000));
    EXPECT_FALSE(clocks.counterUsable());
}

TEST(Clocks, PlatformClocksAdvanceAndInitialiseOnceAcrossThreads) {
    std::vector<std::thread> threads;
    std::vector<TimeValue> seen(8);
    // Each thread writes its own element of a vector sized beforehand, so no lock is needed while
    // first calls may compete to initialise.
    for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&seen, i] { seen[i] = wallClockNow(); });
    for (auto& t : threads) t.join();
    for (const TimeValue& v : seen) EXPECT_GT(v.sec, 1600000000);  // after 2020
    const TimeValue a = monotonicNow();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const TimeValue b = monotonicNow();
    EXPECT_GE((b - a).toMilliseconds(), 15);
    EXPECT_GE(b.nsec, 0);
    EXPECT_LE(b.nsec, 999999999);
}
