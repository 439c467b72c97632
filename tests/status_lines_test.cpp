#include <gtest/gtest.h>
#include "engine/status_lines.h"
#include <memory>

namespace {
// The payloads live as long as the test; make() hands out references to them.
std::vector<std::unique_ptr<PayloadSet>> sets;
PayloadSet& make(bool xgate, bool nonXgate, bool gps) {
    PayloadSet& p = *sets.emplace_back(std::make_unique<PayloadSet>());
    p.xgateImage.label = "F2.20";
    p.nonXgateImage.label = "E1.13";
    p.gpsImage.label = "1.50";
    if (xgate) p.xgateImage.append(nullptr);
    if (nonXgate) p.nonXgateImage.append(nullptr);
    if (gps) p.gpsImage.append(nullptr);
    return p;
}
}  // namespace

TEST(Status, TitleTable) {
    const bool normal = false, recover = true;
    EXPECT_EQ(composeTitle(make(true, true, true), normal), u"Combined Upgrade (ZRV F2.20/E1.13, GPS 1.50).");
    EXPECT_EQ(composeTitle(make(true, true, false), normal), u"Upgrade ZRV (ZRV F2.20/E1.13, GPS 1.50).");
    EXPECT_EQ(composeTitle(make(false, true, false), recover), u"Recover ZRV (ZRV /E1.13, GPS 1.50).");
    PayloadSet& noGpsLabel = make(true, true, false);
    noGpsLabel.gpsImage.label.clear();
    EXPECT_EQ(composeTitle(noGpsLabel, normal), u"Upgrade ZRV (New F2.20/E1.13).");
    PayloadSet& recoverNon = make(false, true, false);
    recoverNon.gpsImage.label.clear();
    EXPECT_EQ(composeTitle(recoverNon, recover), u"Recover ZRV (New /E1.13).");
    EXPECT_EQ(composeTitle(make(false, false, true), recover), u"Upgrade Embedded GPS (New 1.50)");
    PayloadSet& bare = make(false, false, true);
    bare.gpsImage.label.clear();
    EXPECT_EQ(composeTitle(bare, normal), u"Upgrade Embedded GPS...");
}

TEST(Status, StatusLineTable) {
    const std::u16string port = u"COM3";
    const auto row = [](StatusLine l) { return std::make_tuple(l.unchanged, l.text, l.buttonEnabled); };
    EXPECT_EQ(row(composeStatus(make(true, false, true), port, false, true, "F2.20", "")),
              std::make_tuple(false, std::u16string(u"Waiting for reboot."), false));
    EXPECT_EQ(row(composeStatus(make(true, false, false), port, false, false, "F2.20", "")),
              std::make_tuple(false, std::u16string(u"Target COM3 (F2.20)"), true));
    EXPECT_EQ(row(composeStatus(make(true, false, false), port, true, false, "", "")),
              std::make_tuple(false, std::u16string(u"Target: COM3"), true));
    EXPECT_EQ(row(composeStatus(make(true, false, false), port, false, false, "", "01.50")),
              std::make_tuple(false, std::u16string(u"Searching.."), true));
    EXPECT_TRUE(composeStatus(make(false, false, false), port, false, false, "", "").unchanged);
    EXPECT_FALSE(composeStatus(make(false, false, false), port, false, false, "", "").buttonEnabled);
    EXPECT_EQ(row(composeStatus(make(false, false, true), port, false, false, "", "01.50")),
              std::make_tuple(false, std::u16string(u"Target COM3 (01.50)"), true));
    EXPECT_EQ(row(composeStatus(make(false, false, true), port, false, false, "", "")),
              std::make_tuple(false, std::u16string(u"Searching.."), true));
}

TEST(Status, LongLinesAreCutWithoutBreakingSurrogatePairs) {
    const std::u16string longName = u"COM" + std::u16string(196, u'1');
    const std::u16string line = formatStatus(u"Scanning (%s)...", longName);
    EXPECT_EQ(line.size(), 49u);
    EXPECT_EQ(line.substr(0, 13), u"Scanning (COM");
    // 46 units of text, then an emoji (two units) at units 47..48 of which only one would fit.
    std::u16string pair = std::u16string(48, u'x') + u"\U0001F600";
    const std::u16string cut = fitStatusBuffer(pair);
    EXPECT_EQ(cut, std::u16string(48, u'x'));
    EXPECT_EQ(fitStatusBuffer(u"short"), u"short");
}

TEST(Versions, ComparedAsAPersonReadsThem) {
    EXPECT_TRUE(sameVersion("F2.20", "F2.20"));
    EXPECT_TRUE(sameVersion("f2.20", "F2.20"));
    EXPECT_TRUE(sameVersion("01.50", "1.50"));
    EXPECT_TRUE(sameVersion("1.050", "01.50"));
    EXPECT_FALSE(sameVersion("F2.2", "F2.20"));
    EXPECT_FALSE(sameVersion("F2.20", "F2.30"));
    EXPECT_FALSE(sameVersion("E1.13", "F1.13"));
    EXPECT_FALSE(sameVersion("", ""));
}
