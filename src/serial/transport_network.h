// The two rows of a device server on the network, the same on every platform that has them:
// its line set through RFC 2217 or fixed by the server (raw TCP). Only how many descriptors a
// port takes is the platform's.
#pragma once
#include "serial/network_address.h"
#include "serial/transport.h"

// The network port.
std::unique_ptr<CommDevice> createNetworkCommDevice();
// A network port's keys: every address and port its host resolves to (localhost, 127.1 and
// ::ffff:127.0.0.1 reach one server), or its name when it does not resolve (its open fails then).
// Each host is looked up once, all at once, within the bound of one open's lookup; interrupted is
// set when the interrupt handle ended the lookups.
std::vector<std::vector<std::string>> networkEndpoints(const std::vector<std::string>& names, WaitHandle interrupt,
                                                       bool& interrupted);

// A device server whose line the tool sets through Telnet's COM-PORT-OPTION.
constexpr Transport rfc2217Transport(int descriptors) {
    return {rfc2217Scheme, "rfc2217://HOST:PORT", networkNameProblem, isNetworkPortName, networkEndpoints, true,
            createNetworkCommDevice, descriptors};
}
// A device server that runs the line at its own settings.
constexpr Transport rawTcpTransport(int descriptors) {
    return {rawTcpScheme, "tcp://HOST:PORT", networkNameProblem, isNetworkPortName, networkEndpoints, true,
            createNetworkCommDevice, descriptors};
}
