// What is made of the Ports class's answers: USB ids read from device ids, and the listing
// merged from device names and devices. The ids are in the forms Windows gives them.
#include <gtest/gtest.h>
#include "serial/port_details.h"

TEST(PortDetails, UsbIdentityFromDeviceIds) {
    const struct {
        const char* what;
        std::vector<std::string> instanceIds, hardwareIds;
        std::string usbId, serial;
    } cases[] = {
        {"a USB device with a serial number", {"USB\\VID_0403&PID_6001\\A12345"}, {}, "0403:6001", "A12345"},
        {"hex digits in any case, shown in lower case", {"usb\\vid_1A86&pid_7523\\X"}, {}, "1a86:7523", "X"},
        // Windows makes up the last part of a device without a serial number: it holds '&'.
        {"no serial number", {"USB\\VID_1A86&PID_7523\\5&2A6B4C&0&3"}, {}, "1a86:7523", ""},
        // A vendor's bus driver names the USB ids with '+': the serial number is its parent's.
        {"a vendor's bus driver under its USB device",
         {"FTDIBUS\\VID_0403+PID_6001+A12345A\\0000", "USB\\VID_0403&PID_6001\\A12345", "USB\\ROOT_HUB30\\4&1"},
         {"FTDIBUS\\COMPORT&VID_0403&PID_6001"}, "0403:6001", "A12345"},
        {"a vendor's bus driver, its parent unknown", {"FTDIBUS\\VID_0403+PID_6001+A12345A\\0000"}, {}, "0403:6001", ""},
        {"an interface of a composite device: the device above it",
         {"USB\\VID_2341&PID_8036&MI_00\\6&3A5BD7D&0&0000", "USB\\VID_2341&PID_8036\\HIDPC"}, {}, "2341:8036",
         "HIDPC"},
        // The hub above a device without a serial number is not taken for the device.
        {"the nearest USB device only",
         {"USB\\VID_1A86&PID_7523\\5&2A6B4C&0&3", "USB\\VID_05E3&PID_0610\\HUB1"}, {}, "1a86:7523", ""},
        {"the hardware ids when no instance id names the device", {"ROOT\\PORTS\\0000"},
         {"USB\\VID_067B&PID_2303&REV_0300", "USB\\VID_067B&PID_2303"}, "067b:2303", ""},
        {"a built-in port", {"ACPI\\PNP0501\\1"}, {"ACPI\\PNP0501", "*PNP0501"}, "", ""},
        {"digits that are not hex, a product cut short", {"USB\\VID_04G3&PID_6001\\A", "USB\\VID_0403&PID_60"}, {}, "",
         ""},
        {"a vendor without a product next to it", {"USB\\VID_0403\\A12345", "USB\\VID_0403&REV_0600&PID_6001\\B"}, {},
         "", ""},
        {"nothing", {}, {}, "", ""},
    };
    for (const auto& c : cases) {
        const UsbIdentity got = usbIdentity(c.instanceIds, c.hardwareIds);
        EXPECT_EQ(got.usbId, c.usbId) << c.what;
        EXPECT_EQ(got.serial, c.serial) << c.what;
    }
}

TEST(PortDetails, ComNameOrder) {
    const struct {
        const char* a;
        const char* b;
    } ordered[] = {
        {"COM2", "COM10"}, {"COM9", "COM10"}, {"COM", "COM1"}, {"COM02", "COM10"},
        {"COM100", "COM199"}, {"COM1", "com2"}, {"com10", "COM11"},
        // The same number: by name, upper case first where only the case differs.
        {"COM02", "COM2"}, {"COM3", "com3"},
    };
    for (const auto& c : ordered) {
        EXPECT_TRUE(comNameLess(c.a, c.b)) << c.a << " before " << c.b;
        EXPECT_FALSE(comNameLess(c.b, c.a)) << c.a << " before " << c.b;
    }
    EXPECT_FALSE(comNameLess("COM3", "COM3"));
    // Far past any integer: still by the number.
    EXPECT_TRUE(comNameLess("COM" + std::string(40, '9'), "COM1" + std::string(40, '0')));
}

namespace {
PortsClassDevice device(std::string portName, std::string friendly, std::vector<std::string> instanceIds) {
    PortsClassDevice d;
    d.portName = std::move(portName);
    d.friendlyName = std::move(friendly);
    d.description = "USB Serial Port";
    d.manufacturer = "Maker";
    d.driver = "serialdrv";
    d.instanceIds = std::move(instanceIds);
    return d;
}
}  // namespace

TEST(PortDetails, MergedListing) {
    const std::vector<std::u16string> dosNames = {u"COM10", u"COM1", u"com3", u"COM2"};
    const std::vector<PortsClassDevice> devices = {
        device("COM3", "USB Serial Port (COM3)", {"USB\\VID_0403&PID_6001\\A12345"}),
        device("LPT1", "Printer Port (LPT1)", {"ACPI\\PNP0400\\1"}),
        // A device whose name the system has no device for: it is known, so it is listed.
        device("COM7", "Modem (COM7)", {"ACPI\\PNP0501\\2"}),
        // A second device claiming a name: the first one's details stay.
        device("COM3", "Stale (COM3)", {"USB\\VID_1111&PID_2222\\OLD"}),
        device("", "No port name", {"USB\\VID_3333&PID_4444\\N"}),
    };
    const std::vector<PortInfo> ports = mergeComPorts(dosNames, devices);
    std::vector<std::string> names;
    for (const PortInfo& p : ports) names.push_back(p.path);
    EXPECT_EQ(names, (std::vector<std::string>{"COM1", "COM2", "com3", "COM7", "COM10"}));
    ASSERT_EQ(ports.size(), 5u);
    const PortInfo& usb = ports[2];
    EXPECT_EQ(usb.friendlyName, "USB Serial Port (COM3)");
    EXPECT_EQ(usb.usbId, "0403:6001");
    EXPECT_EQ(usb.serial, "A12345");
    EXPECT_EQ(usb.product, "USB Serial Port");
    EXPECT_EQ(usb.manufacturer, "Maker");
    EXPECT_EQ(usb.driver, "serialdrv");
    EXPECT_EQ(ports[3].friendlyName, "Modem (COM7)");
    EXPECT_EQ(ports[3].usbId, "");
    for (size_t bare : {0u, 1u, 4u}) {
        EXPECT_EQ(ports[bare].friendlyName, "") << ports[bare].path;
        EXPECT_EQ(ports[bare].usbId, "") << ports[bare].path;
    }
    // Nothing is tried here: whether a port opens is for the system to say.
    for (const PortInfo& p : ports) EXPECT_FALSE(p.accessible || p.inUse) << p.path;
}

TEST(PortDetails, OnlyDevicesWhenTheNamesAreMissing) {
    const std::vector<PortInfo> ports = mergeComPorts({}, {device("COM4", "USB Serial Device (COM4)", {})});
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports[0].path, "COM4");
    EXPECT_EQ(ports[0].friendlyName, "USB Serial Device (COM4)");
    EXPECT_TRUE(mergeComPorts({}, {}).empty());
}

TEST(PortDetails, InUseSentence) { EXPECT_EQ(inUseSentence("COM3"), "COM3 is in use by another program"); }
