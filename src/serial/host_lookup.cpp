/*
 * Runs host lookups against a deadline and turns the addresses found into comparable text. A wait
 * that stops early returns a Resolution with its cause in why; otherwise the lookup's stored
 * answer is returned. A connect can take up an unanswered lookup again on its next try instead of
 * starting another, while a list of addresses is looked up in batches that share one deadline.
 */
#include "serial/host_lookup.h"
#if !defined(_WIN32)
#include <arpa/inet.h>
#include <netinet/in.h>
#endif
#include <algorithm>
#include <cstring>
#include <sstream>
#include "serial/socket_link.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

// Counting in microseconds keeps fractions of a second: 0.25 becomes 250000.
SteadyClock::time_point after(double seconds) {
    return SteadyClock::now() + std::chrono::microseconds(static_cast<int64_t>(seconds * 1e6));
}

// How an IPv4 address mapped into IPv6 (::ffff:A.B.C.D) begins: 80 zero bits, then 16 one bits.
constexpr uint8_t v4MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

// "ADDRESS:PORT" for one address found ("[ADDRESS]:PORT" for IPv6), an IPv4 address mapped
// into IPv6 written as the IPv4 address; empty for another family.
std::string endpointText(const sockaddr* address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(v4->sin_port));
    }
    if (address->sa_family != AF_INET6) return {};
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    const std::string port = std::to_string(ntohs(v6->sin6_port));
    if (std::memcmp(v6->sin6_addr.s6_addr, v4MappedPrefix, sizeof v4MappedPrefix) == 0) {
        inet_ntop(AF_INET, v6->sin6_addr.s6_addr + sizeof v4MappedPrefix, text, sizeof text);
        return std::string(text) + ":" + port;
    }
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + port;
}

}  // namespace

std::vector<std::string> Resolution::endpoints() const {
    std::vector<std::string> found;
    // A null list gives an empty result; addresses of other families are skipped, and repeats are
    // kept.
    for (const FoundAddress* a = addresses.get(); a != nullptr; a = a->ai_next)
        if (std::string text = endpointText(a->ai_addr); !text.empty()) found.push_back(std::move(text));
    return found;
}

std::string lookupTimedOut(const std::string& host, double seconds) {
    std::ostringstream text;
    text << "could not resolve " << host << " within " << seconds << " s";
    return text.str();
}

Resolution HostLookup::await(SteadyClock::time_point end, double seconds, WaitHandle interrupt) const {
    // An empty why is the sign that the answer came in during the wait.
    if (!answered())
        if (Resolution stopped = waitForAnswer(end, seconds, interrupt); !stopped.why.empty()) return stopped;
    return answer();
}

Resolution lookUpForConnect(std::optional<HostLookup>& lookup, const NetworkAddress& address, SteadyClock::time_point end,
                            double seconds, WaitHandle interrupt) {
    // An answered lookup is replaced too, so a new connect gets fresh addresses.
    if (!lookup || !lookup->isFor(address.host, address.port) || lookup->answered()) lookup.emplace(address.host, address.port);
    Resolution resolved = lookup->await(end, seconds, interrupt);
    // The result is already held in resolved, so the lookup can go. One still unanswered stays for
    // the next call.
    if (lookup->answered()) lookup.reset();
    if (resolved.interrupted) resolved.why = openInterrupted;
    return resolved;
}

std::vector<Resolution> resolveEach(const std::vector<NetworkAddress>& addresses, double seconds, WaitHandle interrupt) {
    // Fixed once, so the bound covers the whole call and not each name or batch.
    const auto end = after(seconds);
    std::vector<Resolution> answers(addresses.size());
    // With 16 at once, 40 addresses run as 0-15, 16-31 and 32-39; a batch starts after the one
    // before it has been awaited.
    for (size_t first = 0; first < addresses.size(); first += maxLookupsAtOnce) {
        const size_t last = std::min(addresses.size(), first + maxLookupsAtOnce);
        std::vector<std::unique_ptr<HostLookup>> running;
        for (size_t i = first; i < last; ++i) {
            // Once the bound has run out, a name is not looked up (only to be given up at once).
            if (SteadyClock::now() >= end && !isAddressLiteral(addresses[i].host)) {
                answers[i].error = timedOutError();
                answers[i].why = lookupTimedOut(addresses[i].host, seconds);
                // The null entry keeps running[i - first] in step with addresses[i]; the waiting
                // loop skips it.
                running.emplace_back();
                continue;
            }
            running.push_back(std::make_unique<HostLookup>(addresses[i].host, addresses[i].port));
        }
        for (size_t i = first; i < last; ++i)
            if (running[i - first]) answers[i] = running[i - first]->await(end, seconds, interrupt);
    }
    return answers;
}
