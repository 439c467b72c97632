/*
 * Reads the Windows performance counter, tick count and system time for ClockSource, through one
 * instance built on the first call.
 */
#include <windows.h>
#include "diag/clock.h"

namespace {
class Win32ClockSource final : public ClockSource {
public:
    bool queryCounterFrequency(int64_t& frequency) override {
        LARGE_INTEGER f;
        if (!QueryPerformanceFrequency(&f)) return false;
        frequency = f.QuadPart;
        return true;
    }
    int64_t readCounter() override {
        LARGE_INTEGER c;
        QueryPerformanceCounter(&c);
        return c.QuadPart;
    }
    uint32_t tickCount() override { return GetTickCount(); }
    uint64_t systemTime() override {
        FILETIME ft;
        GetSystemTimeAsFileTime(&ft);
        // Joins both halves into one count; without the cast, the 32-bit shift would be undefined.
        return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    }
};
}  // namespace

ClockSource& platformClockSource() {
    static Win32ClockSource source;
    return source;
}
