#include <emscripten.h>
#include <emscripten/html5.h>
#include <cmath>
#include "diag/clock.h"

namespace {
// The page's monotonic clock (performance.now, milliseconds with a fraction) as a 1 GHz counter;
// the wall clock (Date.now) converted to 100-ns units since 1601.
class WebClockSource final : public ClockSource {
public:
    bool queryCounterFrequency(int64_t& frequency) override {
        frequency = 1000000000;
        return true;
    }
    int64_t readCounter() override { return static_cast<int64_t>(std::llround(emscripten_get_now() * 1e6)); }
    uint32_t tickCount() override { return static_cast<uint32_t>(static_cast<uint64_t>(emscripten_get_now())); }
    uint64_t systemTime() override {
        const double ms = emscripten_date_now();
        return (static_cast<uint64_t>(ms) + 11644473600000ull) * 10000ull;
    }
};
}  // namespace

ClockSource& platformClockSource() {
    static WebClockSource source;
    return source;
}
