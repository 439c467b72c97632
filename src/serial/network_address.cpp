/*
 * Splits a network port name into kind, host and port, and explains in words why a name is
 * refused. The scheme picks the kind, the last colon separates host from port, and the port's
 * digits are checked before the result is filled in. The yes-or-no test and the problem text both
 * go through the same parser, so they agree on what is valid.
 */
#include "serial/network_address.h"

namespace {

constexpr unsigned long highestPort = 65535;

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Why port is no TCP port number; empty when it is one.
std::string portProblem(std::string_view port) {
    for (const char c : port)
        if (c < '0' || c > '9') return "what follows the host's last colon is not a port number (HOST:PORT)";
    // Leading zeros are set aside to judge the value: "0" and "000" leave no figures and name no
    // port.
    const size_t firstFigure = port.find_first_not_of('0');
    const std::string_view figures = firstFigure == std::string_view::npos ? std::string_view() : port.substr(firstFigure);
    const std::string given(port);
    if (figures.empty()) return "the port number " + given + " names no port (1 to " + std::to_string(highestPort) + ")";
    // The length is tested first, so stoul sees only short digit strings and cannot overflow.
    if (figures.size() > maxPortDigits || std::stoul(std::string(figures)) > highestPort)
        return "the port number " + given + " is above " + std::to_string(highestPort);
    // The value is fine here but zeros make the text too long. Fewer zeros pass, and the port is
    // then stored as written.
    if (port.size() > maxPortDigits)
        return "the port number " + given + " has more than " + std::to_string(maxPortDigits) + " digits (write it as " +
               std::string(figures) + ")";
    return {};
}

}  // namespace

bool hasNetworkScheme(std::string_view name) { return startsWith(name, rfc2217Scheme) || startsWith(name, rawTcpScheme); }

bool parseNetworkPort(std::string_view name, NetworkAddress& address, std::string* why) {
    // address is left untouched by a refusal, and why by a success.
    const auto refuse = [why](std::string text) {
        if (why != nullptr) *why = std::move(text);
        return false;
    };
    std::string_view rest;
    NetworkAddress::Kind kind = NetworkAddress::Kind::Rfc2217;
    if (startsWith(name, rfc2217Scheme)) {
        rest = name.substr(rfc2217Scheme.size());
    } else if (startsWith(name, rawTcpScheme)) {
        kind = NetworkAddress::Kind::RawTcp;
        rest = name.substr(rawTcpScheme.size());
    } else {
        return refuse("not rfc2217://HOST:PORT or tcp://HOST:PORT");
    }
    // Searching from the end keeps an IPv6 address whole: "[::1]:2001" splits into "[::1]" and
    // "2001".
    const size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos || colon + 1 == rest.size()) return refuse("no port number after the host (HOST:PORT)");
    if (colon == 0) return refuse("no host before the port number (HOST:PORT)");
    std::string_view host = rest.substr(0, colon);
    const std::string_view port = rest.substr(colon + 1);
    if (host.front() == '[') {
        // Three characters is the least that has something between the brackets, so "[]" is
        // refused.
        if (host.size() < 3 || host.back() != ']') return refuse("an IPv6 host is written in brackets: [ADDRESS]:PORT");
        host = host.substr(1, host.size() - 2);
    }
    if (std::string problem = portProblem(port); !problem.empty()) return refuse(std::move(problem));
    address.kind = kind;
    address.host = std::string(host);
    address.port = std::string(port);
    return true;
}

bool isNetworkPortName(std::string_view name) {
    NetworkAddress unused;
    return parseNetworkPort(name, unused);
}

std::string networkNameProblem(std::string_view name) {
    NetworkAddress unused;
    std::string why;
    // A name without a network scheme is no problem here, as it may be a local port; only one with
    // a scheme that fails to parse gets a text.
    if (!hasNetworkScheme(name) || parseNetworkPort(name, unused, &why)) return {};
    return why;
}
