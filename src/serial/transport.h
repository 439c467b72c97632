// The ways this build reaches a clock's serial line, one row each in the platform's table: a local
// serial device; on Linux and Windows also a device server on the network, its line set through
// RFC 2217 or fixed by the server (raw TCP; transport_network.h). A port's name says which: the
// row whose scheme it begins with, else the one row without a scheme. A new transport is its port (a CommDevice of its own file)
// and one row in transport_posix.cpp, transport_win32.cpp or transport_web.cpp; the opening of
// ports, the checks of port names and the descriptors a run plans for follow from the table.
#pragma once
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include "serial/comm_device.h"

// For each name, the keys of the device it leads to, which are one for one device (a local
// device's resolved path; every address and port a device server's host resolves to), or the
// name itself when it leads nowhere known (its open fails then). Lookups end within the bound of
// one open's and once interrupt (when valid) turns readable, which sets interrupted.
using DeviceKeysOf = std::vector<std::vector<std::string>> (*)(const std::vector<std::string>& names,
                                                               WaitHandle interrupt, bool& interrupted);

struct Transport {
    // How its port names begin ("rfc2217://"); empty for the row that takes every other name.
    std::string_view scheme;
    // How a port of it is written, for a name refused ("a device path such as /dev/ttyUSB0").
    std::string_view spelling;
    // Why a name of this transport is no port of it ("the port number 99999 is above 65535"):
    // refused before anything opens. Empty when it may be one (its open finds out).
    std::string (*problem)(std::string_view name);
    // Whether a list of ports (a ports file) may name a port so: written in full, as the
    // transport's ports are named (a local device by its absolute path).
    bool (*listable)(std::string_view name);
    // The keys that tell two names of one device (a port given twice). Rows that share this
    // function are asked together: a fleet's device servers are looked up at once, in one bound.
    DeviceKeysOf keysOf;
    // Whether a refusal of two names as one port says what both reach: an address and port the
    // reader does not see in the names.
    bool saysWhatBothReach;
    // A port of this transport, opened later by name. Rows with the same function share one port
    // of a routed device (createCommDevice).
    std::unique_ptr<CommDevice> (*create)();
    // The most file descriptors a port of it takes at once: held while it is open, and for a
    // moment while it opens. 0 where the system sets no such limit for a run to plan for.
    int descriptors;
};

// This platform's table (one row without a scheme).
std::span<const Transport> transports();
// The row a port's name belongs to.
const Transport& transportOf(std::string_view name);

// Why name is no port of its transport (see Transport::problem); empty when it may be one.
std::string portNameProblem(std::string_view name);
// Whether a list of ports may hold name as it stands: one word (no blank) that its transport
// takes as written in full.
bool isPortListEntry(std::string_view name);
// How a port is written, every transport's way: "a device path such as /dev/ttyUSB0,
// rfc2217://HOST:PORT or tcp://HOST:PORT".
std::string portSpellings();

// The most descriptors a port of this name takes at once: held while it is open, and for a
// moment while it opens.
int portDescriptors(std::string_view name);

// The keys of the device each name leads to (see DeviceKeysOf), each transport's names asked at
// once.
std::vector<std::vector<std::string>> deviceKeys(const std::vector<std::string>& names, WaitHandle interrupt,
                                                 bool& interrupted);
// "A and B are one port" when two names of the list lead to the same device, else empty.
std::string portGivenTwice(const std::vector<std::string>& names, WaitHandle interrupt, bool& interrupted);

// For rows: a transport whose names only their open can check.
std::string noNameProblem(std::string_view name);
// For rows: keys that are the names themselves, where a port has one name.
std::vector<std::vector<std::string>> namesAsKeys(const std::vector<std::string>& names, WaitHandle interrupt,
                                                  bool& interrupted);
