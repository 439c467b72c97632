#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>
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

#ifndef _WIN32
TEST(PortList, SysfsFilterAndNaturalOrder) {
    // A made-up tty class folder: which ttys count as serial ports, and in which order.
    const std::string root = "port_list_tree";
    std::filesystem::remove_all(root);
    const auto tty = [&](const std::string& name, bool device, const char* uartType, bool node) {
        std::filesystem::create_directories(root + "/sys/" + name + (device ? "/device" : ""));
        if (uartType != nullptr) std::ofstream(root + "/sys/" + name + "/type") << uartType << "\n";
        std::filesystem::create_directories(root + "/dev");
        if (node) std::ofstream(root + "/dev/" + name) << "";
    };
    tty("ttyS10", true, "4", true);
    tty("ttyS2", true, "4", true);
    tty("ttyS3", true, "0", true);       // a UART slot without a UART
    tty("ttyS4", true, nullptr, true);   // no type to tell
    tty("ttyUSB0", true, nullptr, true);
    tty("ttyACM1", true, nullptr, false);  // no device node
    tty("tty0", false, nullptr, true);     // a virtual console: no device behind it
    tty("ttyACM0", true, nullptr, true);
    PortList list;
    list.refreshFrom(root + "/sys", root + "/dev");
    const std::string dev = root + "/dev/";
    auto name = [&](const char* n) {
        const std::string path = dev + n;
        return std::u16string(path.begin(), path.end());
    };
    EXPECT_EQ(list.names(), (std::vector<std::u16string>{name("ttyACM0"), name("ttyS2"), name("ttyS10"), name("ttyUSB0")}));
    std::filesystem::remove_all(root);
}
#endif

TEST(CommDevice, ParityLetters) {
    EXPECT_EQ(parityLetter(Parity::None), 'N');
    EXPECT_EQ(parityLetter(Parity::Even), 'E');
    EXPECT_EQ(parityLetter(Parity::Odd), 'O');
}
