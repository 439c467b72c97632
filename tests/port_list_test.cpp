#include <gtest/gtest.h>
#include "serial/comm_device.h"
#include "serial/port_list.h"

namespace {
std::vector<std::u16string> filter(const std::vector<std::u16string>& names) {
    std::u16string units;
    for (const auto& n : names) {
        units += n;
        units.push_back(0);
    }
    return PortList::filterComNames(units.data(), units.size());
}
}  // namespace

TEST(PortList, ComNameFilter) {
    EXPECT_EQ(filter({u"COM3", u"LPT1", u"com10", u"COMX", u"AUX", u"COM1"}),
              (std::vector<std::u16string>{u"COM3", u"com10", u"COM1"}));
    EXPECT_EQ(filter({u"cOm"}), (std::vector<std::u16string>{u"cOm"}));
    const std::u16string long199 = u"COM" + std::u16string(196, u'7');
    const std::u16string long200 = u"COM" + std::u16string(197, u'7');
    EXPECT_EQ(filter({long200, long199}), (std::vector<std::u16string>{long199}));
    // A fourth unit whose low byte is the code of a digit is not a digit.
    EXPECT_TRUE(filter({std::u16string(u"COM") + char16_t(0x0131)}).empty());
    EXPECT_TRUE(filter({std::u16string(u"COM") + char16_t(0xFF35)}).empty());
    EXPECT_TRUE(filter({u"CO", u"", u"COM1x"}).empty());
    // The system's list is cut after the units written: a name without its terminator is not taken.
    const std::u16string units(u"COM1\0COM2", 9);
    EXPECT_EQ(PortList::filterComNames(units.data(), units.size()), (std::vector<std::u16string>{u"COM1"}));
}

TEST(PortList, RefreshGivesTheSameListTwice) {
    PortList list;
    list.refresh();
    const auto first = list.names();
    list.refresh();
    EXPECT_EQ(list.names(), first);
    list.clear();
    list.append(u"COM9");
    EXPECT_EQ(list.count(), 1u);
}

TEST(CommDevice, ParityLetters) {
    EXPECT_EQ(parityLetter(0), 'N');
    EXPECT_EQ(parityLetter(1), 'E');
    EXPECT_EQ(parityLetter(2), 'O');
    EXPECT_EQ(parityLetter(5), 'N');
}
