// Host names of device servers looked up so that no resolver holds the caller past its bound or
// past an interrupt: the system's resolver runs on a thread of its own, which a lookup given up on
// leaves to finish by itself (it then frees what it found). The waiting and the sharing of the
// lookups are the same everywhere; the resolver call and its wait handle are the platform's.
#pragma once
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include "serial/comm_device.h"
#include "serial/network_address.h"
#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#endif

// One address the resolver found, in the list it gave (GetAddrInfoW's on Windows).
#if defined(_WIN32)
using FoundAddress = ADDRINFOW;
#else
using FoundAddress = addrinfo;
#endif

// What a host name and port resolve to.
struct Resolution {
    std::shared_ptr<const FoundAddress> addresses;  // the list the resolver gave; null when none
    int error = 0;             // the system's error number, when there is one (a time-out: the bound ran out)
    std::string why;           // why there are no addresses
    bool interrupted = false;  // the interrupt handle turned readable first
    // Every address and port found, as text that is one for one endpoint: "127.0.0.1:2001",
    // "[::1]:2001" (an IPv4 address mapped into IPv6 written as the IPv4 address).
    std::vector<std::string> endpoints() const;
};
struct LookupState;
class HostLookup {
public:
    // Starts looking up host (a name, or an address literal, which is answered at once) for port.
    HostLookup(const std::string& host, const std::string& port);
    ~HostLookup();
    HostLookup(const HostLookup&) = delete;
    HostLookup& operator=(const HostLookup&) = delete;
    bool isFor(const std::string& host, const std::string& port) const { return host == host_ && port == port_; }
    // Whether the answer is in (a wait then returns it at once).
    bool answered() const;
    // The answer, waiting for it until end and until interrupt (when valid) turns readable;
    // seconds is the bound end stands for, named in the cause of a lookup that ran out.
    Resolution await(std::chrono::steady_clock::time_point end, double seconds, WaitHandle interrupt) const;

private:
    // Why the wait ended before the answer came (the bound, the interrupt); empty why when it came.
    Resolution waitForAnswer(std::chrono::steady_clock::time_point end, double seconds, WaitHandle interrupt) const;
    Resolution answer() const;  // once answered

    std::string host_, port_;
    std::shared_ptr<LookupState> state_;
};
// Looks up every address's host at once (at most maxLookupsAtOnce running), all within seconds
// and until interrupt (when valid) turns readable: one answer per address, in their order.
std::vector<Resolution> resolveEach(const std::vector<NetworkAddress>& addresses, double seconds, WaitHandle interrupt);
// Lookups running at once in resolveEach: a fleet names a handful of device servers; each lookup
// holds a thread and the resolver's handles while it runs.
inline constexpr size_t maxLookupsAtOnce = 16;

// The addresses a connect to address tries, looked up until end: lookup is the port's last lookup,
// waited for again when it is of the same host and still unanswered (else replaced), and kept only
// while it is. An interrupted lookup's why is openInterrupted's words.
Resolution lookUpForConnect(std::optional<HostLookup>& lookup, const NetworkAddress& address,
                            std::chrono::steady_clock::time_point end, double seconds, WaitHandle interrupt);

// Whether host is an address literal ("127.0.0.1", "::1"), which needs no resolver.
bool isAddressLiteral(const std::string& host);
// "could not resolve HOST within 5 s": the cause of a lookup whose bound ran out.
std::string lookupTimedOut(const std::string& host, double seconds);
// The system's error number of a bound that ran out (ETIMEDOUT, WSAETIMEDOUT).
int timedOutError();
