#include "serial/host_lookup.h"
#include <algorithm>
#include <sstream>
#include "serial/socket_link.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

SteadyClock::time_point after(double seconds) {
    return SteadyClock::now() + std::chrono::microseconds(static_cast<int64_t>(seconds * 1e6));
}

}  // namespace

std::string lookupTimedOut(const std::string& host, double seconds) {
    std::ostringstream text;
    text << "could not resolve " << host << " within " << seconds << " s";
    return text.str();
}

Resolution HostLookup::await(SteadyClock::time_point end, double seconds, WaitHandle interrupt) const {
    if (!answered())
        if (Resolution stopped = waitForAnswer(end, seconds, interrupt); !stopped.why.empty()) return stopped;
    return answer();
}

Resolution lookUpForConnect(std::optional<HostLookup>& lookup, const NetworkAddress& address, SteadyClock::time_point end,
                            double seconds, WaitHandle interrupt) {
    if (!lookup || !lookup->isFor(address.host, address.port) || lookup->answered()) lookup.emplace(address.host, address.port);
    Resolution resolved = lookup->await(end, seconds, interrupt);
    if (lookup->answered()) lookup.reset();
    if (resolved.interrupted) resolved.why = openInterrupted;
    return resolved;
}

std::vector<Resolution> resolveEach(const std::vector<NetworkAddress>& addresses, double seconds, WaitHandle interrupt) {
    const auto end = after(seconds);
    std::vector<Resolution> answers(addresses.size());
    for (size_t first = 0; first < addresses.size(); first += maxLookupsAtOnce) {
        const size_t last = std::min(addresses.size(), first + maxLookupsAtOnce);
        std::vector<std::unique_ptr<HostLookup>> running;
        for (size_t i = first; i < last; ++i) {
            // Once the bound has run out, a name is not looked up (only to be given up at once).
            if (SteadyClock::now() >= end && !isAddressLiteral(addresses[i].host)) {
                answers[i].error = timedOutError();
                answers[i].why = lookupTimedOut(addresses[i].host, seconds);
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
