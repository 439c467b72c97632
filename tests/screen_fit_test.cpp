// The terminal's live lines fitted to a width: what gives way first, and that the status words
// are never cut.
#include <gtest/gtest.h>
#include "app/terminal/screen_fit.h"

namespace {

ProgressParts transfer() {
    ProgressParts p;
    p.fraction = 0.5;
    p.percent = " 50%";
    p.count = "23/46";
    p.rate = "5.7 kB/s";
    p.left = "0:05 left";
    return p;
}

TEST(ScreenFit, DisplayWidthCountsCodePointsAndSkipsEscapes) {
    EXPECT_EQ(displayWidth("abc"), 3u);
    EXPECT_EQ(displayWidth("\x1b[1mbold\x1b(B\x1b[m"), 4u);
    EXPECT_EQ(displayWidth("F2.20 \xc3\xa9t\xc3\xa9"), 9u);  // two two-byte letters
    EXPECT_EQ(displayWidth(""), 0u);
}

TEST(ScreenFit, KeepEndCutsFromTheLeft) {
    EXPECT_EQ(keepEnd("/dev/ttyUSB0", 20), "/dev/ttyUSB0");
    EXPECT_EQ(keepEnd("/dev/ttyUSB0", 12), "/dev/ttyUSB0");
    EXPECT_EQ(keepEnd("/dev/ttyUSB0", 8), "..tyUSB0");
    EXPECT_EQ(displayWidth(keepEnd("/dev/serial/by-id/usb-\xc3\xa9-if00-port0", 10)), 10u);
    EXPECT_EQ(keepEnd("/dev/serial/by-id/usb-\xc3\xa9-if00-port0", 10), "..00-port0");
}

TEST(ScreenFit, WrapBreaksAtSpacesUnderAnIndent) {
    struct Case {
        std::string text;
        size_t width;
        std::vector<std::string> lines;
    } cases[] = {
        {"ZRV Upgrade Failed.", 40, {"!! ZRV Upgrade Failed."}},
        {"ended by the user after record 12 of 46", 20,
         {"!! ended by the user", "   after record 12", "   of 46"}},
        // A word wider than a line is broken inside it.
        {"/dev/serial/by-id/usb-adapter-port0 gone", 16, {"!! /dev/serial/b", "   y-id/usb-adap", "   ter-port0", "   gone"}},
        // Spacing between words stays where they share a line.
        {"[Enter] Ok   [q] quit", 40, {"!! [Enter] Ok   [q] quit"}},
        {"[Enter] Ok   [q] quit", 14, {"!! [Enter] Ok", "   [q] quit"}},
        {"", 10, {"!! "}},
    };
    for (const Case& c : cases) {
        const std::vector<std::string> lines = wrapWords(c.text, c.width, "!! ", "   ");
        EXPECT_EQ(lines, c.lines) << c.text << " at " << c.width;
        for (const std::string& line : lines) EXPECT_LE(displayWidth(line), c.width) << line;
    }
}

// Parts go in the order: the bar shrinks, the rate goes, the count, the time left, the bar.
TEST(ScreenFit, ProgressDropsItsPartsInOrder) {
    struct Case {
        size_t width;
        std::string line;
    } cases[] = {
        {80, "[###############---------------]  50%  23/46  5.7 kB/s  0:05 left"},
        {52, "[########---------]  50%  23/46  5.7 kB/s  0:05 left"},   // the bar shrinks
        {45, "[#####-----]  50%  23/46  5.7 kB/s  0:05 left"},          // to its least
        {44, "[#########----------]  50%  23/46  0:05 left"},            // then the rate goes
        {35, "[#####-----]  50%  23/46  0:05 left"},
        {34, "[########--------]  50%  0:05 left"},                     // the count
        {28, "[#####-----]  50%  0:05 left"},
        {27, "[##########----------]  50%"},                            // the time left
        {17, "[#####-----]  50%"},
        {16, "50%"},                                                    // the bar
        {3, "50%"},
        {2, ""},
    };
    for (const Case& c : cases) {
        const std::string line = fitProgress(transfer(), c.width, 30);
        EXPECT_EQ(line, c.line) << "at " << c.width;
        EXPECT_LE(displayWidth(line), c.width);
    }
}

std::vector<FleetRow> fleet() {
    const char* ports[] = {"/dev/serial/by-id/usb-ZRV_Adapter_0A12B3-if00-port0", "/dev/serial/by-id/usb-ZRV_Adapter_0A12B3-if01-port0"};
    std::vector<FleetRow> rows;
    for (const char* port : ports) {
        FleetRow r;
        r.port = port;
        r.before = "F2.20";
        r.status = "Please Wait...";
        r.progress = transfer();
        r.hasProgress = true;
        rows.push_back(r);
    }
    rows[1].status = "ZRV Upgrade Not Confirmed.";
    rows[1].hasProgress = false;
    return rows;
}

// Then the BEFORE column goes, the port is shortened from the left, the percent goes, and the
// status words wrap below the port rather than being cut.
TEST(ScreenFit, FleetRowsGiveWayInOrder) {
    struct Case {
        size_t width;
        std::vector<std::string> lines;
    } cases[] = {
        {132,
         {"/dev/serial/by-id/usb-ZRV_Adapter_0A12B3-if00-port0  F2.20     Please Wait...  [#########---------]  50%  23/46  5.7 kB/s  0:05 left",
          "/dev/serial/by-id/usb-ZRV_Adapter_0A12B3-if01-port0  F2.20     ZRV Upgrade Not Confirmed."}},
        {100,
         {"/dev/serial/by-id/usb-ZRV_Adapter_0A12B3-if00-port0  F2.20     Please Wait...  [#######-------]  50%",
          "/dev/serial/by-id/usb-ZRV_Adapter_0A12B3-if01-port0  F2.20     ZRV Upgrade Not Confirmed."}},
        {80,
         {"/dev/serial/by-id/usb-ZRV_Adapter_0A12B3-if00-port0  Please Wait...  50%",
          "/dev/serial/by-id/usb-ZRV_Adapter_0A12B3-if01-port0  ZRV Upgrade Not Confirmed."}},
        {60,
         {"..-ZRV_Adapter_0A12B3-if00-port0  Please Wait...  50%",
          "..-ZRV_Adapter_0A12B3-if01-port0  ZRV Upgrade Not Confirmed."}},
        {36,
         {"..-port0  Please Wait...  50%", "..-port0  ZRV Upgrade Not Confirmed."}},
        {30, {"..-port0  Please Wait...  50%", "..-port0  ZRV Upgrade Not", "          Confirmed."}},
    };
    for (const Case& c : cases) {
        const std::vector<std::string> lines = fitFleetRows(fleet(), c.width);
        EXPECT_EQ(lines, c.lines) << "at " << c.width;
        for (const std::string& line : lines) EXPECT_LE(displayWidth(line), c.width) << line;
    }
}

}  // namespace
