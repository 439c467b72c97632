// The table of transports: which transport a name belongs to, the names each refuses and why,
// the keys that make two spellings of one device one port, and the port a name opens.
#include <gtest/gtest.h>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include "base/text.h"
#include "serial/transport.h"
#ifndef _WIN32
#include <unistd.h>
#include "serial/comm_device_network.h"
#include "serial/comm_device_posix.h"
#endif

namespace {

struct NameCase {
    const char* name;
    const char* scheme;   // of the transport it belongs to
    const char* problem;  // its transport's refusal ("" when it may be a port)
    bool listable;        // a ports file may hold it
};

void checkNames(const std::vector<NameCase>& cases) {
    for (const NameCase& c : cases) {
        EXPECT_EQ(transportOf(c.name).scheme, c.scheme) << c.name;
        EXPECT_EQ(portNameProblem(c.name), c.problem) << c.name;
        EXPECT_EQ(isPortListEntry(c.name), c.listable) << c.name;
    }
}

// Keys that are one for one device: the pairs of names given share a key, and no key of the
// first of a pair is a key of the next pair's names.
void expectOneKeyEach(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::vector<std::string> names;
    for (const auto& [a, b] : pairs) names.insert(names.end(), {a, b});
    bool interrupted = false;
    const std::vector<std::vector<std::string>> keys = deviceKeys(names, {}, interrupted);
    EXPECT_FALSE(interrupted);
    ASSERT_EQ(keys.size(), names.size());
    const auto shared = [&](size_t i, size_t j) {
        for (const std::string& key : keys[i])
            if (std::find(keys[j].begin(), keys[j].end(), key) != keys[j].end()) return true;
        return false;
    };
    for (size_t p = 0; p < pairs.size(); ++p) {
        EXPECT_TRUE(shared(2 * p, 2 * p + 1)) << names[2 * p] << " and " << names[2 * p + 1] << " have no key in common";
        if (p + 1 < pairs.size()) {
            EXPECT_FALSE(shared(2 * p, 2 * p + 2)) << names[2 * p] << " and " << names[2 * p + 2] << " share a key";
        }
    }
}

#ifdef _WIN32
constexpr bool localNamesNeedAPath = false;  // COM3 is a name a ports file may hold
constexpr const char* missingLocalPort = "COM199";
constexpr const char* missingLocalWords = "COM199";
#else
constexpr bool localNamesNeedAPath = true;  // a ports file names a device by its absolute path
constexpr const char* missingLocalPort = "/nonexistent/ttyUSB0";
constexpr const char* missingLocalWords = "No such file or directory";
#endif

}  // namespace

// Every name belongs to a row: the one without a scheme takes what no scheme claims.
TEST(Transport, OneRowTakesTheNamesOfNoScheme) {
    int unschemed = 0;
    for (const Transport& row : transports()) unschemed += row.scheme.empty() ? 1 : 0;
    EXPECT_EQ(unschemed, 1);
}

// The names of a device server, refused in the same words on every platform.
TEST(Transport, NetworkNamesAndTheirRefusals) {
    checkNames({
        {"tcp:/host:4001", "", "", !localNamesNeedAPath},
        {"rfc2217://host:2001", "rfc2217://", "", true},
        {"rfc2217://[::1]:2001", "rfc2217://", "", true},
        {"rfc2217://host:65536", "rfc2217://", "the port number 65536 is above 65535", false},
        {"rfc2217://host", "rfc2217://", "no port number after the host (HOST:PORT)", false},
        {"tcp://host:4001", "tcp://", "", true},
        {"tcp://:4001", "tcp://", "no host before the port number (HOST:PORT)", false},
        {"tcp://host:0", "tcp://", "the port number 0 names no port (1 to 65535)", false},
        {"tcp://host:0002001", "tcp://", "the port number 0002001 has more than 5 digits (write it as 2001)", false},
    });
}

// Two spellings of one device server's port give one key: a host's short and its mapped
// address, a port number with a zero in front, through either network transport. Address
// literals need no name server.
TEST(Transport, TwoSpellingsOfOneDeviceServerGiveOneKey) {
    expectOneKeyEach({
        {"rfc2217://127.0.0.1:2001", "rfc2217://127.1:02001"},
        {"tcp://127.0.0.1:2002", "rfc2217://[::ffff:127.0.0.1]:2002"},
        {"tcp://[::1]:2001", "rfc2217://[0:0:0:0:0:0:0:1]:2001"},
    });
    bool interrupted = false;
    EXPECT_EQ(portGivenTwice({"tcp://127.0.0.1:2001", "rfc2217://127.1:2001"}, {}, interrupted),
              "tcp://127.0.0.1:2001 and rfc2217://127.1:2001 are one port (both reach 127.0.0.1:2001)");
    EXPECT_EQ(portGivenTwice({"tcp://127.0.0.1:2001", "tcp://127.0.0.1:2002"}, {}, interrupted), "");
}

// A name opens a port of its own transport: each refuses in its own words a name it cannot open.
TEST(Transport, ANameOpensThePortOfItsTransport) {
    const std::pair<const char*, const char*> cases[] = {
        {missingLocalPort, missingLocalWords},
        {"tcp://host:0", "not a network port: the port number 0 names no port"},
        {missingLocalPort, missingLocalWords},
        {"rfc2217://host", "not a network port: no port number after the host"},
    };
    const std::unique_ptr<CommDevice> port = createCommDevice();
    for (const auto& [name, words] : cases) {
        const Status opened = port->open(utf8ToUtf16(std::string_view(name)), LineSettings{});
        EXPECT_FALSE(opened) << name;
        EXPECT_NE(opened.message().find(words), std::string::npos) << name << ": " << opened.message();
    }
}

#ifndef _WIN32
TEST(Transport, NamesAndTheirRefusals) {
    checkNames({
        {"/dev/ttyUSB0", "", "", true},
        {"/dev/serial/by-id/usb-FTDI_FT232R-if00-port0", "", "", true},
        {"ttyUSB0", "", "", false},  // --port takes it (its open looks for it); a ports file names a device in full
        {"/dev/tty USB0", "", "", false},
    });
    EXPECT_EQ(portSpellings(), "a device path such as /dev/ttyUSB0, rfc2217://HOST:PORT or tcp://HOST:PORT");
}

TEST(Transport, DescriptorsOfEachTransport) {
    const int local = PosixCommDevice::descriptorsHeld + PosixCommDevice::descriptorsWhileOpening;
    const int network = NetworkCommDevice::descriptorsHeld + NetworkCommDevice::descriptorsWhileOpening;
    EXPECT_EQ(portDescriptors("/dev/ttyUSB0"), local);
    EXPECT_EQ(portDescriptors("rfc2217://host:2001"), network);
    EXPECT_EQ(portDescriptors("tcp://host:4001"), network);
}

// Two spellings of one device give one key: a link and the device it names.
TEST(Transport, TwoSpellingsOfOneDeviceGiveOneKey) {
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / ("zrv-transport-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const std::string device = (folder / "ttyFAKE0").string(), other = (folder / "ttyFAKE1").string();
    const std::string link = (folder / "by-id-link").string();
    std::ofstream(device).put('\n');
    std::ofstream(other).put('\n');
    std::filesystem::create_symlink(device, link);
    expectOneKeyEach({{device, link}, {other, other}, {"tcp://127.0.0.1:2001", "tcp://127.1:2001"}});
    bool interrupted = false;
    EXPECT_EQ(portGivenTwice({device, "tcp://127.0.0.1:2001", link}, {}, interrupted), device + " and " + link + " are one port");
    EXPECT_EQ(portGivenTwice({other, other}, {}, interrupted), other + " is given twice");
    EXPECT_EQ(portGivenTwice({device, other, "tcp://127.0.0.1:2001", "tcp://127.0.0.1:2002"}, {}, interrupted), "");
    std::filesystem::remove_all(folder);
}
#else
// The COM ports, and beside them the device servers of the terminal tool (the desktop tool's scan
// offers COM ports only).
TEST(Transport, TheWindowsBuildHasItsSerialLineAndDeviceServers) {
    checkNames({
        {"COM3", "", "", true},
        {"", "", "", false},
    });
    EXPECT_EQ(portSpellings(), "a COM port such as COM3, rfc2217://HOST:PORT or tcp://HOST:PORT");
    expectOneKeyEach({{"COM3", "COM3"}, {"COM4", "COM4"}});
    for (const char* name : {"COM3", "rfc2217://host:2001", "tcp://host:4001"}) EXPECT_EQ(portDescriptors(name), 0) << name;
}
#endif
