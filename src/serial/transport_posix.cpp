// The transports of the Linux tool: a local serial device, and a device server on the network.
#include "serial/transport.h"
#include <climits>
#include <cstdlib>
#include <map>
#include "serial/comm_device_network.h"
#include "serial/comm_device_posix.h"

namespace {

std::unique_ptr<CommDevice> localPort() { return std::make_unique<PosixCommDevice>(); }
std::unique_ptr<CommDevice> networkPort() { return std::make_unique<NetworkCommDevice>(); }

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

// A network port's keys: every address and port its host resolves to (localhost, 127.1 and
// ::ffff:127.0.0.1 reach one server), or its name when it does not resolve (its open fails then).
// Each host is looked up once, all at once, within the bound of one open's lookup; interrupted is
// set when the interrupt handle ended the lookups.
std::vector<std::vector<std::string>> endpoints(const std::vector<std::string>& names, WaitHandle interrupt,
                                                bool& interrupted) {
    std::vector<std::vector<std::string>> keys(names.size());
    std::vector<NetworkAddress> hosts;
    std::map<std::pair<std::string, std::string>, size_t> hostIndex;
    std::vector<size_t> hostOf(names.size(), hosts.max_size());
    for (size_t i = 0; i < names.size(); ++i) {
        NetworkAddress address;
        if (!parseNetworkPort(names[i], address)) {
            keys[i] = {names[i]};
            continue;
        }
        const auto [at, added] = hostIndex.emplace(std::pair{address.host, address.port}, hosts.size());
        if (added) hosts.push_back(address);
        hostOf[i] = at->second;
    }
    const std::vector<Resolution> answers = resolveEach(hosts, NetworkCommDevice::defaultConnectSeconds, interrupt);
    for (size_t i = 0; i < names.size(); ++i) {
        if (hostOf[i] >= answers.size()) continue;
        const Resolution& answer = answers[hostOf[i]];
        if (answer.interrupted) interrupted = true;
        keys[i] = answer.endpoints();
        if (keys[i].empty()) keys[i] = {names[i]};
    }
    return keys;
}

constexpr int localDescriptors = PosixCommDevice::descriptorsHeld + PosixCommDevice::descriptorsWhileOpening;
constexpr int networkDescriptors = NetworkCommDevice::descriptorsHeld + NetworkCommDevice::descriptorsWhileOpening;

const Transport table[] = {
    // A serial device of this machine (/dev/ttyUSB0, a by-id link): any name of no scheme.
    {"", "a device path such as /dev/ttyUSB0", noNameProblem, isAbsolutePath, devicePaths, false, localPort,
     localDescriptors},
    // A device server whose line the tool sets through Telnet's COM-PORT-OPTION.
    {rfc2217Scheme, "rfc2217://HOST:PORT", networkNameProblem, isNetworkPortName, endpoints, true, networkPort,
     networkDescriptors},
    // A device server that runs the line at its own settings.
    {rawTcpScheme, "tcp://HOST:PORT", networkNameProblem, isNetworkPortName, endpoints, true, networkPort,
     networkDescriptors},
};

}  // namespace

std::span<const Transport> transports() { return table; }
