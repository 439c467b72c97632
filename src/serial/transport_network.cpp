#include "serial/transport_network.h"
#include <map>
#include "serial/comm_device_network.h"
#include "serial/host_lookup.h"

std::unique_ptr<CommDevice> createNetworkCommDevice() { return std::make_unique<NetworkCommDevice>(); }

std::vector<std::vector<std::string>> networkEndpoints(const std::vector<std::string>& names, WaitHandle interrupt,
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
