/*
 * Checks how TimeValue builds, normalises, adds, subtracts and compares seconds with nanoseconds.
 * The tables hold finished results, computed while the array is built, and the loops compare both
 * parts separately, so a missed carry shows even where the total would be right.
 */
#include <gtest/gtest.h>
#include "diag/time_value.h"

namespace {
struct Case {
    TimeValue got;
    int32_t sec, nsec;
};
}  // namespace

// Excess nanoseconds carry into the seconds: (3, 1999999999) becomes (4, 999999999). Negative ones
// are not borrowed, so (3, -5) stays as given, and -1.5 is cut towards zero, leaving both parts
// negative.
TEST(TimeValue, ConstructionTruncatesAndCarries) {
    const Case cases[] = {
        {TimeValue(0.2), 0, 200000000},     {TimeValue(0.02), 0, 20000000},
        {TimeValue(12.5), 12, 500000000},   {TimeValue(0.5), 0, 500000000},
        {TimeValue(-1.5), -1, -500000000},  {TimeValue(3, 1999999999), 4, 999999999},
        {TimeValue(3, 999999999), 3, 999999999}, {TimeValue(3, -5), 3, -5},
        {TimeValue(), 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.got.sec, c.sec);
        EXPECT_EQ(c.got.nsec, c.nsec);
    }
    EXPECT_EQ(TimeValue(0.2).toMilliseconds(), 200);
    EXPECT_EQ(TimeValue(0.02).toMilliseconds(), 20);
    EXPECT_EQ(TimeValue(0.5).toMilliseconds(), 500);
    // Milliseconds are cut, not rounded: 999999 ns is one short of a millisecond and adds nothing.
    EXPECT_EQ(TimeValue(1, 999999).toMilliseconds(), 1000);
    EXPECT_EQ(TimeValue(0, 999999).toMilliseconds(), 0);
    TimeValue t;
    EXPECT_EQ(t.assign(2, 1500000000), TimeValue(3, 500000000));
    EXPECT_EQ(t.assign(0.25), TimeValue(0, 250000000));
}

// A sum whose seconds pass 2147483647 becomes the maximum in both parts, while a carry that just
// reaches that second is kept. A difference below zero becomes zero. In the last row 100 - 200
// borrows a second: 1000000000 - 100 = 999999900, with 3 - 1 - 1 = 1 second left.
TEST(TimeValue, AdditionSaturatesSubtractionClamps) {
    const Case cases[] = {
        {TimeValue(2147483646, 600000000) + TimeValue(0, 500000000), 2147483647, 100000000},
        {TimeValue(2147483647, 600000000) + TimeValue(0, 500000000), 2147483647, 999999999},
        {TimeValue(2147483000, 0) + TimeValue(1000, 0), 2147483647, 999999999},
        {TimeValue(1, 600000000) + TimeValue(2, 500000000), 4, 100000000},
        {TimeValue(5, 200) - TimeValue(5, 100), 0, 100},
        {TimeValue(5, 100) - TimeValue(5, 200), 0, 0},
        {TimeValue(0, 100) - TimeValue(0, 200), 0, 0},
        {TimeValue(3, 0) - TimeValue(4, 0), 0, 0},
        {TimeValue(3, 100) - TimeValue(1, 200), 1, 999999900},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.got.sec, c.sec);
        EXPECT_EQ(c.got.nsec, c.nsec);
    }
    EXPECT_EQ(TimeValue(2147483647, 999999999), TimeValue::maximum);
    // Compound operations change the left value and return it; two-operand ones change neither.
    TimeValue a(1, 0);
    const TimeValue b(0, 500000000);
    EXPECT_EQ((a += b), TimeValue(1, 500000000));
    EXPECT_EQ(a, TimeValue(1, 500000000));
    const TimeValue c = a - b;
    EXPECT_EQ(a, TimeValue(1, 500000000));
    EXPECT_EQ(c, TimeValue(1, 0));
}

TEST(TimeValue, ComparesLexicographically) {
    EXPECT_LT(TimeValue(1, 5), TimeValue(2, 0));
    EXPECT_GT(TimeValue(1, 5), TimeValue(1, 4));
    EXPECT_EQ(TimeValue(1, 5), TimeValue(1, 5));
    EXPECT_NE(TimeValue(1, 5), TimeValue(1, 6));
    EXPECT_LE(TimeValue(1, 5), TimeValue(1, 5));
    // The seconds decide first; nanoseconds count only when they are equal.
    EXPECT_GE(TimeValue(2, 0), TimeValue(1, 999999999));
    EXPECT_FALSE(TimeValue::zero.isSet());
    EXPECT_TRUE(TimeValue(0, 1).isSet());
}
