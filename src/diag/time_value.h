// Time values: whole seconds plus nanoseconds, for deadlines, waits and log stamps.
#pragma once
#include <cstdint>

// Comparisons look at seconds first and nanoseconds second, so they order values correctly only
// while nsec lies in 0..999999999.
struct TimeValue {
    int32_t sec = 0;
    int32_t nsec = 0;

    static constexpr int32_t maxSeconds = 0x7FFFFFFF;
    static const TimeValue zero;
    static const TimeValue maximum;

    constexpr TimeValue() = default;
    constexpr TimeValue(int32_t s, int32_t n) { assign(s, n); }
    explicit constexpr TimeValue(double seconds) { assign(seconds); }

    constexpr TimeValue& assign(int32_t s, int32_t n) {
        // Carries whole seconds out of n: (1, 1500000000) becomes 2 s and 500000000 ns. A negative
        // n is stored unchanged.
        if (n > 999999999) {
            sec = s + n / 1000000000;
            nsec = n % 1000000000;
        } else {
            sec = s;
            nsec = n;
        }
        return *this;
    }
    constexpr TimeValue& assign(double seconds) {
        // Truncates towards zero, and the rest becomes nanoseconds: 2.75 gives 2 and 750000000.
        // The whole part must fit in int32_t.
        sec = static_cast<int32_t>(seconds);
        nsec = static_cast<int32_t>((seconds - sec) * 1000000000.0);
        return *this;
    }

    constexpr int32_t seconds() const { return sec; }
    constexpr int32_t nanoseconds() const { return nsec; }
    // Milliseconds, the sub-millisecond part dropped. Callers keep values below ~24.8 days.
    constexpr int32_t toMilliseconds() const {
        // Unsigned arithmetic wraps where signed would overflow; 2147483 s and 647 ms is the
        // largest result that fits.
        return static_cast<int32_t>(static_cast<uint32_t>(sec) * 1000u + static_cast<uint32_t>(nsec / 1000000));
    }
    // Armed deadlines are the non-zero ones.
    constexpr bool isSet() const { return sec != 0 || nsec != 0; }

    constexpr TimeValue& operator+=(const TimeValue& b) {
        // Splits b's nanoseconds first, because addNormal makes at most one carry.
        addNormal(b.sec + b.nsec / 1000000000, b.nsec % 1000000000);
        return *this;
    }
    constexpr TimeValue& operator-=(const TimeValue& b) {
        subtractNormal(b.sec + b.nsec / 1000000000, b.nsec % 1000000000);
        return *this;
    }
    friend constexpr TimeValue operator+(TimeValue a, const TimeValue& b) { return a += b; }
    friend constexpr TimeValue operator-(TimeValue a, const TimeValue& b) { return a -= b; }

    friend constexpr bool operator==(const TimeValue& a, const TimeValue& b) { return a.sec == b.sec && a.nsec == b.nsec; }
    friend constexpr bool operator!=(const TimeValue& a, const TimeValue& b) { return !(a == b); }
    friend constexpr bool operator<(const TimeValue& a, const TimeValue& b) {
        return a.sec < b.sec || (a.sec == b.sec && a.nsec < b.nsec);
    }
    friend constexpr bool operator>(const TimeValue& a, const TimeValue& b) { return b < a; }
    friend constexpr bool operator<=(const TimeValue& a, const TimeValue& b) { return !(b < a); }
    friend constexpr bool operator>=(const TimeValue& a, const TimeValue& b) { return !(a < b); }

private:
    // Saturating add of (s, n), n in 0..999999999.
    constexpr void addNormal(int32_t s, int32_t n) {
        // Compares by subtraction, since sec + s could overflow; this needs sec to be zero or
        // more. Adding 1 s to maximum leaves maximum.
        if (s > maxSeconds - sec) {
            sec = maxSeconds;
            nsec = 999999999;
            return;
        }
        sec += s;
        // Two normal parts add up to at most 1999999998, which still fits in int32_t.
        nsec += n;
        if (nsec > 999999999) {
            if (sec < maxSeconds) {
                sec += 1;
                nsec -= 1000000000;
            } else {
                sec = maxSeconds;
                nsec = 999999999;
            }
        }
    }
    // Subtract (s, n), clamping at zero.
    constexpr void subtractNormal(int32_t s, int32_t n) {
        // Borrows a second when the nanoseconds fall short: 5.2 - 1.7 first becomes 4 s and 500
        // ms, then 3.5. With no second to borrow, the result is zero.
        if (n > nsec) {
            if (sec <= 0) {
                sec = 0;
                nsec = 0;
                return;
            }
            sec -= 1;
            nsec = nsec - n + 1000000000;
        } else {
            nsec -= n;
        }
        // Clamping drops the nanoseconds too: 2.5 - 3 gives zero, not 0.5.
        if (s > sec) {
            sec = 0;
            nsec = 0;
        } else {
            sec -= s;
        }
    }
};

// Defined after the struct because the type is incomplete inside it; inline allows the definition
// in every file that includes this header.
inline constexpr TimeValue TimeValue::zero{0, 0};
inline constexpr TimeValue TimeValue::maximum{0x7FFFFFFF, 999999999};
