// The name of a serial port on the network: a device server reached by TCP, with the line set
// through Telnet's COM-PORT-OPTION ("rfc2217://HOST:PORT") or fixed by the server
// ("tcp://HOST:PORT"). Text only: what the name resolves to is the network port's business.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

struct NetworkAddress {
    enum class Kind { Rfc2217, RawTcp } kind = Kind::Rfc2217;
    std::string host;
    std::string port;  // a TCP port number, 1 to 65535, in at most maxPortDigits digits
};

// How the names of the two kinds begin.
inline constexpr std::string_view rfc2217Scheme = "rfc2217://";
inline constexpr std::string_view rawTcpScheme = "tcp://";

// The most digits a port number is written with: 65535 has five. More are zeros in front, which
// add nothing, or a number above 65535, which the resolver would wrap (112847 is 47311 to it).
inline constexpr size_t maxPortDigits = 5;

// True when name starts with a network port's scheme (rfc2217:// or tcp://): such a name is a
// network port, or a mistake in one; never a local device.
bool hasNetworkScheme(std::string_view name);

// True when name is "rfc2217://HOST:PORT" or "tcp://HOST:PORT" (HOST may be [v6]) and PORT a
// port number; fills address. Otherwise false, and why (when given) says what is wrong with it.
bool parseNetworkPort(std::string_view name, NetworkAddress& address, std::string* why = nullptr);
bool isNetworkPortName(std::string_view name);

// Why a name with a network scheme is no network port ("the port number 99999 is above 65535");
// empty for a network port, and for a name without a network scheme.
std::string networkNameProblem(std::string_view name);
