#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>
#include "serial/port_list.h"
#ifndef _WIN32
#include <stdlib.h>
#endif

namespace {
// The names as the system's device-name list holds them: each followed by a zero unit.
std::u16string unitsOf(const std::vector<std::u16string>& names) {
    std::u16string units;
    for (const auto& n : names) {
        units += n;
        units.push_back(0);
    }
    return units;
}
}  // namespace

TEST(PortList, ComNameFilter) {
    const std::u16string long199 = u"COM" + std::u16string(196, u'7');
    const std::u16string long200 = u"COM" + std::u16string(197, u'7');
    const struct {
        const char* what;
        std::u16string units;
        std::vector<std::u16string> kept;
    } cases[] = {
        {"COM ports among other devices, in the system's order",
         unitsOf({u"COM3", u"LPT1", u"com10", u"COMX", u"AUX", u"COM1"}),
         {u"COM3", u"com10", u"COM1"}},
        {"the prefix in any case, no number", unitsOf({u"cOm"}), {u"cOm"}},
        {"at most 199 units", unitsOf({long200, long199}), {long199}},
        // A unit whose low byte is the code of a digit is not a digit.
        {"dotless i after COM", unitsOf({std::u16string(u"COM") + char16_t(0x0131)}), {}},
        {"fullwidth U after COM", unitsOf({std::u16string(u"COM") + char16_t(0xFF35)}), {}},
        {"too short, empty, a letter after the digits", unitsOf({u"CO", u"", u"COM1x"}), {}},
        // The system's list is cut after the units written: a name without its terminator is not taken.
        {"a name cut off at the end", std::u16string(u"COM1\0COM2", 9), {u"COM1"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PortList::filterComNames(c.units.data(), c.units.size()), c.kept) << c.what;
}

#ifndef _WIN32
namespace {

// A made-up /sys and /dev in a temporary folder, laid out as the kernel lays them out: the tty
// class entries are relative links into the device tree, each tty's "device" a relative link to
// the device that drives it, whose "driver" links to its driver.
struct SysfsTree {
    std::filesystem::path root;
    std::string classDir, devDir;

    SysfsTree() {
        char name[] = "/tmp/zrv-sysfs.XXXXXX";
        root = mkdtemp(name);
        classDir = (root / "sys/class/tty").string();
        devDir = (root / "dev").string();
        std::filesystem::create_directories(classDir);
        std::filesystem::create_directories(devDir);
    }
    ~SysfsTree() { std::filesystem::remove_all(root); }

    void text(const std::filesystem::path& file, const std::string& value) const {
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file) << value << "\n";
    }
    // The tty NAME at devices/DEVICE/tty/NAME; DEVICE empty: a virtual tty with no device behind it.
    void tty(const std::string& name, const std::string& device, const std::string& driver, bool node = true) const {
        const std::filesystem::path at = root / "sys/devices" / (device.empty() ? "virtual" : device) / "tty" / name;
        std::filesystem::create_directories(at);
        text(at / "dev", "188:0");
        std::filesystem::create_directory_symlink(std::filesystem::relative(at, classDir), std::filesystem::path(classDir) / name);
        if (!device.empty()) {
            std::filesystem::create_directory_symlink("../../../" + std::filesystem::path(device).filename().string(),
                                                      at / "device");
            const std::filesystem::path drivers = root / "sys/bus/drivers" / driver;
            std::filesystem::create_directories(drivers);
            if (!std::filesystem::exists(root / "sys/devices" / device / "driver"))
                std::filesystem::create_directory_symlink(std::filesystem::relative(drivers, root / "sys/devices" / device),
                                                          root / "sys/devices" / device / "driver");
        }
        if (node) std::ofstream(std::filesystem::path(devDir) / name) << "";
    }
    void usbDevice(const std::string& device, const std::string& vendor, const std::string& product,
                   const std::string& maker, const std::string& model, const std::string& serial) const {
        const std::filesystem::path at = root / "sys/devices" / device;
        text(at / "idVendor", vendor);
        text(at / "idProduct", product);
        text(at / "manufacturer", maker);
        text(at / "product", model);
        if (!serial.empty()) text(at / "serial", serial);
    }
    std::string node(const std::string& name) const { return devDir + "/" + name; }
};

// Two USB adapters (an FTDI-like chip behind its usb-serial port, a CDC modem on its interface),
// the board's first UART, empty UART slots, a virtual console and an adapter whose node is gone.
void buildComputer(const SysfsTree& tree) {
    const std::string usb = "pci0000:00/0000:00:14.0/usb1/";
    tree.usbDevice(usb + "1-1", "0403", "6001", "FTDI", "FT232R USB UART", "A1B2C3");
    tree.tty("ttyUSB0", usb + "1-1/1-1:1.0/ttyUSB0", "ftdi_sio");
    tree.usbDevice(usb + "1-2", "2341", "0043", "Arduino (www.arduino.cc)", "Uno", "");
    tree.tty("ttyACM0", usb + "1-2/1-2:1.0", "cdc_acm");
    tree.usbDevice(usb + "1-3", "067b", "2303", "Prolific", "USB-Serial Controller", "");
    tree.tty("ttyUSB1", usb + "1-3/1-3:1.0/ttyUSB1", "pl2303", false);  // unplugged: its node is gone
    tree.tty("ttyS0", "pnp0/00:05", "serial");
    tree.text(tree.classDir + "/ttyS0/type", "4");
    tree.tty("ttyS10", "platform/serial8250", "serial8250");
    tree.text(tree.classDir + "/ttyS10/type", "4");
    tree.tty("ttyS2", "platform/serial8250", "serial8250");
    tree.text(tree.classDir + "/ttyS2/type", "4");
    tree.tty("ttyS3", "platform/serial8250", "serial8250");
    tree.text(tree.classDir + "/ttyS3/type", "0");  // a UART slot without a UART
    tree.tty("ttyS4", "platform/serial8250", "serial8250");  // no type to tell
    tree.tty("tty0", "", "");
    tree.tty("console", "", "");
}

}  // namespace

TEST(PortList, SysfsFilterAndNaturalOrder) {
    SysfsTree tree;
    buildComputer(tree);
    PortList list;
    list.refreshFrom(tree.classDir, tree.devDir);
    std::vector<std::string> names;
    for (const auto& n : list.names()) names.emplace_back(n.begin(), n.end());
    EXPECT_EQ(names, (std::vector<std::string>{tree.node("ttyACM0"), tree.node("ttyS0"), tree.node("ttyS2"),
                                               tree.node("ttyS10"), tree.node("ttyUSB0")}));
}

TEST(PortList, DetailsFromTheDeviceTree) {
    SysfsTree tree;
    buildComputer(tree);
    const struct {
        const char* name;
        std::string driver, usbId, manufacturer, product, serial;
    } expected[] = {
        {"ttyACM0", "cdc_acm", "2341:0043", "Arduino (www.arduino.cc)", "Uno", ""},
        {"ttyS0", "serial", "", "", "", ""},
        {"ttyS2", "serial8250", "", "", "", ""},
        {"ttyS10", "serial8250", "", "", "", ""},
        {"ttyUSB0", "ftdi_sio", "0403:6001", "FTDI", "FT232R USB UART", "A1B2C3"},
    };
    const std::vector<PortInfo> ports = describePorts(tree.classDir, tree.devDir);
    ASSERT_EQ(ports.size(), std::size(expected));
    for (size_t i = 0; i < ports.size(); ++i) {
        const auto& want = expected[i];
        SCOPED_TRACE(want.name);
        EXPECT_EQ(ports[i].path, tree.node(want.name));
        EXPECT_EQ(ports[i].driver, want.driver);
        EXPECT_EQ(ports[i].usbId, want.usbId);
        EXPECT_EQ(ports[i].manufacturer, want.manufacturer);
        EXPECT_EQ(ports[i].product, want.product);
        EXPECT_EQ(ports[i].serial, want.serial);
    }
}
#endif
