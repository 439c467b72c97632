// The transports of the Linux tool: a local serial device, and a device server on the network.
#include "serial/transport.h"
#include <climits>
#include <cstdlib>
#include "serial/comm_device_network.h"
#include "serial/comm_device_posix.h"
#include "serial/transport_network.h"

namespace {

std::unique_ptr<CommDevice> localPort() { return std::make_unique<PosixCommDevice>(); }

bool isAbsolutePath(std::string_view name) { return !name.empty() && name[0] == '/'; }

// The device a local port name leads to: its resolved path (a by-id link and the device it names
// are one port).
std::string deviceOf(const std::string& name) {
    char resolved[PATH_MAX];
    return realpath(name.c_str(), resolved) != nullptr ? resolved : name;
}

std::vector<std::vector<std::string>> devicePaths(const std::vector<std::string>& names, WaitHandle, bool&) {
    std::vector<std::vector<std::string>> keys;
    for (const std::string& name : names) keys.push_back({deviceOf(name)});
    return keys;
}

constexpr int localDescriptors = PosixCommDevice::descriptorsHeld + PosixCommDevice::descriptorsWhileOpening;
constexpr int networkDescriptors = NetworkCommDevice::descriptorsHeld + NetworkCommDevice::descriptorsWhileOpening;

const Transport table[] = {
    // A serial device of this machine (/dev/ttyUSB0, a by-id link): any name of no scheme.
    {"", "a device path such as /dev/ttyUSB0", noNameProblem, isAbsolutePath, devicePaths, false, localPort,
     localDescriptors},
    rfc2217Transport(networkDescriptors),
    rawTcpTransport(networkDescriptors),
};

}  // namespace

std::span<const Transport> transports() { return table; }
