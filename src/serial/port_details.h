// The COM ports of a Windows machine with what the system knows of each: the devices of the Ports
// class (SetupAPI) merged with the bare device names (QueryDosDevice), for listings. Reading the
// system is port_details_win32.cpp; what is made of its answers is here, portable, so that every
// build tests it.
#pragma once
#include <string>
#include <string_view>
#include <vector>
#include "serial/port_list.h"

// One device of the Ports class as SetupAPI describes it; an empty text is one it did not give.
struct PortsClassDevice {
    std::string portName;      // "PortName" of its device key: COM3 (the class holds LPT ports too)
    std::string friendlyName;  // "USB Serial Port (COM3)"
    std::string description;   // the driver's description of the device
    std::string manufacturer;  // the driver's manufacturer
    std::string driver;        // the driver's service name
    // Its own instance id, then those of the devices above it, nearest first:
    // FTDIBUS\VID_0403+PID_6001+A12345A\0000, USB\VID_0403&PID_6001\A12345, ...
    std::vector<std::string> instanceIds;
    std::vector<std::string> hardwareIds;  // USB\VID_0403&PID_6001&REV_0600, USB\VID_0403&PID_6001
};

// "0403:6001" (lower case, as on Linux) from an id that names VID_0403 and PID_6001, joined by '&'
// or '+'; empty when it names no vendor and product.
std::string usbIdFromDeviceId(std::string_view id);
// A USB device's own instance id (USB\VID_xxxx&PID_yyyy\...), not one of an interface (&MI_nn).
bool isUsbDeviceId(std::string_view id);
// The serial number a USB device's instance id ends with (USB\VID_0403&PID_6001\A12345 gives
// A12345); empty when the id is not a USB device's, or when Windows made that part up because
// the device has no serial number (such a part holds '&': 5&2a6b4c&0&3).
std::string usbSerialFromInstanceId(std::string_view id);

struct UsbIdentity {
    std::string usbId;   // vendor:product
    std::string serial;  // empty when the device has none
};
// The USB device behind a port: the nearest USB device among its instance ids (itself, its
// parents) gives both; without one, the first id, own or hardware, that names a vendor and product.
UsbIdentity usbIdentity(const std::vector<std::string>& instanceIds, const std::vector<std::string>& hardwareIds);

// COM2 before COM10: by the number after "COM", then by name.
bool comNameLess(std::string_view a, std::string_view b);

// Every COM port once: the system's device names (dosNames, already COM names) and the Ports
// class's devices whose PortName is a COM name, matched by name in any case, in comNameLess order.
// A device gives its name's entry its details; a name no device claims stays bare. Where both
// have the name, the device name's spelling is kept: it is what the system opens.
std::vector<PortInfo> mergeComPorts(const std::vector<std::u16string>& dosNames,
                                    const std::vector<PortsClassDevice>& devices);

// "COM3 is in use by another program".
std::string inUseSentence(std::string_view name);

#ifdef _WIN32
// The system's COM ports with their details, each tried for opening now (a port opened by
// another program reads as in use). Opening a port raises its DTR and RTS lines for a moment,
// as any program that opens it does.
std::vector<PortInfo> describeComPorts();
#endif
