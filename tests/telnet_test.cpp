#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "serial/comm_device_network.h"
#include "serial/telnet.h"

using Bytes = std::vector<uint8_t>;
using namespace telnet;

namespace {
// The buffer is as long as the input, which relies on decoding never giving more bytes than it
// takes; the returned count then trims it.
Bytes decode(TelnetCodec& codec, const Bytes& in) {
    Bytes out(in.size());
    out.resize(codec.decode(in.data(), in.size(), out.data()));
    return out;
}
}  // namespace

// Data with IAC bytes survives escaping and decoding, also when a command or an escaped IAC is
// split between two receives.
TEST(Telnet, DataAndCommandsSplitAnywhere) {
    Bytes data;
    for (int i = 0; i < 256; ++i) data.push_back(static_cast<uint8_t>(i));
    // With the 255 that ends the ramp this makes four IAC in a row, eight on the wire, so cuts
    // also fall inside escaped pairs.
    data.insert(data.end(), {IAC, IAC, IAC});
    Bytes wire;
    TelnetCodec::escape(data.data(), data.size(), wire);
    // The rate is four bytes, highest first: 1 * 65536 + 194 * 256 = 115200.
    const Bytes baud = {IAC, SB, optComPort, serverOffset + setBaudRate, 0, 1, 194, 0, IAC, SE};
    // Index 10 lies between the data bytes 9 and 10, well ahead of the escaped pairs, so the
    // command splits none of them.
    wire.insert(wire.begin() + 10, baud.begin(), baud.end());
    // Both ends are included, so one of the two receives is empty at cut 0 and at the full length.
    for (size_t cut = 0; cut <= wire.size(); ++cut) {
        TelnetCodec codec;
        Bytes got = decode(codec, Bytes(wire.begin(), wire.begin() + static_cast<long>(cut)));
        const Bytes rest = decode(codec, Bytes(wire.begin() + static_cast<long>(cut), wire.end()));
        got.insert(got.end(), rest.begin(), rest.end());
        ASSERT_EQ(got, data) << "cut at " << cut;
        EXPECT_EQ(codec.confirmedSpeed(), 115200u);
        EXPECT_TRUE(codec.replies().empty());
    }
}

// What the server asks for is answered once; what it offers that the client does not use is
// refused; notices of the line and of a pause are kept.
TEST(Telnet, NegotiationAndNotices) {
    TelnetCodec codec;
    decode(codec, {IAC, DO, optComPort, IAC, WILL, optBinary, IAC, DO, 24, IAC, WILL, 1, IAC, DONT, optComPort});
    EXPECT_EQ(codec.replies(), (Bytes{IAC, WONT, 24, IAC, DONT, 1, IAC, WONT, optComPort}));
    EXPECT_FALSE(codec.comPortAccepted());
    // Emptied so that the check below sees only what the next decode adds.
    codec.replies().clear();
    decode(codec, {IAC, DO, optComPort, IAC, DO, optComPort});
    EXPECT_TRUE(codec.comPortAccepted());
    EXPECT_TRUE(codec.replies().empty());
    decode(codec, {IAC, SB, optComPort, serverOffset + notifyModemState, modemCts, IAC, SE, IAC, SB, optComPort,
                   serverOffset + flowSuspend, IAC, SE});
    EXPECT_EQ(codec.modemState(), modemCts);
    EXPECT_TRUE(codec.suspended());
    decode(codec, {IAC, SB, optComPort, serverOffset + flowResume, IAC, SE});
    EXPECT_FALSE(codec.suspended());
    // A subnegotiation too long to be a COM-PORT one is dropped whole; data after it passes.
    Bytes longSub = {IAC, SB, optComPort, serverOffset + setBaudRate};
    // The filler holds no IAC, so only the IAC SE after it can end the subnegotiation. Had its
    // first four bytes been taken as a rate, confirmedSpeed would be 0x07070707 and not 0.
    longSub.insert(longSub.end(), 100, 7);
    longSub.insert(longSub.end(), {IAC, SE, 'o', 'k'});
    EXPECT_EQ(decode(codec, longSub), (Bytes{'o', 'k'}));
    EXPECT_EQ(codec.confirmedSpeed(), 0u);
}

// What the server says that leaves the line other than asked is kept, its first word of it: the
// same whether the bytes come at once or one by one.
TEST(Telnet, LineFaults) {
    auto confirm = [](uint32_t speed) {
        const uint8_t value[4] = {static_cast<uint8_t>(speed >> 24), static_cast<uint8_t>(speed >> 16),
                                  static_cast<uint8_t>(speed >> 8), static_cast<uint8_t>(speed)};
        return TelnetCodec::comPortCommand(serverOffset + setBaudRate, value, sizeof value);  // escaped
    };
    auto cat = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    const Bytes confirm115200 = confirm(115200);
    const Bytes willBinary = {IAC, WILL, optBinary}, wontBinary = {IAC, WONT, optBinary};
    const Bytes dontBinary = {IAC, DONT, optBinary};
    const std::string textMode =
        "the device server refused binary mode (it sent CR NUL, as Telnet's text mode does, without agreeing to "
        "binary mode)";
    struct Case {
        const char* what;
        Bytes in;
        std::string fault;
    };
    const Case cases[] = {
        {"as asked, binary agreed, CR NUL as data", cat({willBinary, confirm115200, {'\r', 0, '\r', '\n'}}), ""},
        {"CR and NUL apart", cat({confirm115200, {'\r', 'x', 0, '\r', IAC, IAC, 0}}), ""},
        {"0 bit/s", confirm(0), "the device server runs the line at 0 bit/s, not 115200"},
        {"4294967295 bit/s", confirm(4294967295u), "the device server runs the line at 4294967295 bit/s, not 115200"},
        {"9600 after 115200", cat({confirm115200, confirm(9600)}),
         "the device server runs the line at 9600 bit/s, not 115200"},
        {"WONT BINARY", cat({wontBinary, confirm115200}), "the device server refused binary mode (it answered WONT BINARY)"},
        {"DONT BINARY after it agreed", cat({willBinary, confirm115200, dontBinary}),
         "the device server refused binary mode (it answered DONT BINARY)"},
        {"CR NUL before binary", cat({confirm115200, {'a', '\r', 0}, willBinary}), textMode},
        {"the first fault is kept", cat({confirm(9600), wontBinary}),
         "the device server runs the line at 9600 bit/s, not 115200"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TelnetCodec whole;
        whole.expectSpeed(115200);
        decode(whole, c.in);
        EXPECT_EQ(whole.lineFault(), c.fault);
        TelnetCodec bytewise;
        bytewise.expectSpeed(115200);
        for (const uint8_t b : c.in) decode(bytewise, {b});
        EXPECT_EQ(bytewise.lineFault(), c.fault);
    }
    // Without a speed asked (the probe of a server) any answer to the speed is taken as it comes.
    TelnetCodec probe;
    decode(probe, confirm(9600));
    EXPECT_EQ(probe.lineFault(), "");
    EXPECT_EQ(probe.confirmedSpeed(), 9600u);
}

TEST(Telnet, CommandsAreEscaped) {
    EXPECT_EQ(TelnetCodec::setBaud(9600), (Bytes{IAC, SB, optComPort, setBaudRate, 0, 0, 0x25, 0x80, IAC, SE}));
    // The lowest rate byte equals IAC and is doubled; single, it would be read together with the
    // IAC that opens the closing IAC SE.
    EXPECT_EQ(TelnetCodec::setBaud(0xFF), (Bytes{IAC, SB, optComPort, setBaudRate, 0, 0, 0, IAC, IAC, IAC, SE}));
}

// A port number the resolver would take wrongly (it wraps one above 65535: 112847 is 47311 to
// it) or not at all is refused with why, and so is a name that only starts like a network port.
TEST(NetworkPort, RefusedNamesSayWhy) {
    const std::pair<const char*, const char*> cases[] = {
        {"rfc2217://host:65536", "the port number 65536 is above 65535"},
        {"tcp://host:112847", "the port number 112847 is above 65535"},
        {"tcp://host:000000065536", "the port number 000000065536 is above 65535"},
        {"rfc2217://host:0", "the port number 0 names no port (1 to 65535)"},
        {"rfc2217://host:00000", "the port number 00000 names no port (1 to 65535)"},
        {"rfc2217://host:0002001", "the port number 0002001 has more than 5 digits (write it as 2001)"},
        {"tcp://host:40x1", "what follows the host's last colon is not a port number (HOST:PORT)"},
        {"tcp://host:+2001", "what follows the host's last colon is not a port number (HOST:PORT)"},
        {"rfc2217://host", "no port number after the host (HOST:PORT)"},
        {"tcp://:4001", "no host before the port number (HOST:PORT)"},
        {"rfc2217://[::1:7000", "an IPv6 host is written in brackets: [ADDRESS]:PORT"},
    };
    for (const auto& [name, why] : cases) {
        NetworkAddress a;
        std::string said;
        EXPECT_FALSE(parseNetworkPort(name, a, &said)) << name;
        EXPECT_EQ(said, why) << name;
        EXPECT_EQ(networkNameProblem(name), why) << name;
    }
    for (const char* fine : {"rfc2217://host:2001", "/dev/ttyUSB0", "ttyS0"}) EXPECT_EQ(networkNameProblem(fine), "") << fine;
}

TEST(NetworkPort, Names) {
    struct Case {
        const char* name;
        bool ok;
        NetworkAddress::Kind kind;
        const char* host;
        const char* port;
    };
    const Case cases[] = {
        {"rfc2217://10.0.0.5:2001", true, NetworkAddress::Kind::Rfc2217, "10.0.0.5", "2001"},
        {"tcp://server.example:4001", true, NetworkAddress::Kind::RawTcp, "server.example", "4001"},
        {"rfc2217://[::1]:7000", true, NetworkAddress::Kind::Rfc2217, "::1", "7000"},
        {"/dev/ttyUSB0", false, {}, "", ""},
        {"rfc2217://host", false, {}, "", ""},
        {"rfc2217://host:", false, {}, "", ""},
        {"tcp://:4001", false, {}, "", ""},
        {"tcp://host:40x1", false, {}, "", ""},
        {"rfc2217://[::1:7000", false, {}, "", ""},
        {"tcp://host:65535", true, NetworkAddress::Kind::RawTcp, "host", "65535"},
        {"tcp://host:02001", true, NetworkAddress::Kind::RawTcp, "host", "02001"},
    };
    for (const Case& c : cases) {
        NetworkAddress a;
        ASSERT_EQ(parseNetworkPort(c.name, a), c.ok) << c.name;
        if (!c.ok) continue;
        EXPECT_EQ(a.kind, c.kind) << c.name;
        EXPECT_EQ(a.host, c.host) << c.name;
        EXPECT_EQ(a.port, c.port) << c.name;
    }
}
