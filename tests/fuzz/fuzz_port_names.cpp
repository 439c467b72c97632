#include <sys/stat.h>
#include <unistd.h>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>
#include "fuzz_support.h"
#include "serial/comm_device_network.h"
#include "serial/port_list.h"

// The strings from outside that become port names: the system's device-name list filtered to COM
// ports (the input as UTF-16 units), a network port's name (the input as text), and the tty
// folders of sysfs named by the input's lines (a folder per line, with or without a device behind
// it, a device node and a UART type). Every name taken is one the rules allow and one the input
// holds, in the input's order (the ttys: in their natural order, ttyS2 before ttyS10), and none
// the rules refuse is left out.
namespace {

void checkComNames(const uint8_t* data, size_t size) {
    std::vector<char16_t> units(size / 2);
    for (size_t i = 0; i < units.size(); ++i) units[i] = static_cast<char16_t>(data[2 * i] | data[2 * i + 1] << 8);
    const std::vector<std::u16string> names = PortList::filterComNames(units.data(), units.size());
    // Every name that ends at a zero unit, in order: those the rules take must come out, in order.
    std::vector<std::u16string> expected;
    size_t start = 0;
    for (size_t i = 0; i < units.size(); ++i) {
        if (units[i] != 0) continue;
        const std::u16string name(units.data() + start, i - start);
        start = i + 1;
        bool ok = name.size() >= 3 && name.size() <= 199;
        for (size_t k = 0; ok && k < 3; ++k) ok = name[k] == u"com"[k] || name[k] == u"COM"[k];
        for (size_t k = 3; ok && k < name.size(); ++k) ok = name[k] >= u'0' && name[k] <= u'9';
        if (ok) expected.push_back(name);
    }
    check(names == expected, "the COM names taken are not those the rules allow");
}

void checkNetworkName(const uint8_t* data, size_t size) {
    const std::string_view name(reinterpret_cast<const char*>(data), size);
    NetworkAddress address;
    const bool parsed = parseNetworkPort(name, address);
    check(parsed == isNetworkPortName(name), "parse and test of a network name disagree");
    check(networkNameProblem(name).empty() == (parsed || !hasNetworkScheme(name)), "a refused network name without why");
    if (!parsed) return;
    const bool rfc2217 = name.rfind("rfc2217://", 0) == 0;
    check(rfc2217 || name.rfind("tcp://", 0) == 0, "a network name without its scheme");
    check(address.kind == (rfc2217 ? NetworkAddress::Kind::Rfc2217 : NetworkAddress::Kind::RawTcp), "the wrong kind of network port");
    check(!address.host.empty() && !address.port.empty(), "a network port without host or port");
    for (const char c : address.port) check(c >= '0' && c <= '9', "a network port number with other characters");
    check(address.port.size() <= maxPortDigits && std::stoul(address.port) >= 1 && std::stoul(address.port) <= 65535,
          "a network port number a resolver would wrap or refuse");
    // The name is the scheme, the host (bracketed as given), a colon and the port, nothing else.
    const std::string_view rest = name.substr(rfc2217 ? 10 : 6);
    const bool bracketed = !rest.empty() && rest[0] == '[';
    const std::string rebuilt = std::string(rfc2217 ? "rfc2217://" : "tcp://") +
                                (bracketed ? "[" + address.host + "]" : address.host) + ":" + address.port;
    check(rebuilt == name, "the host and port do not make up the name");
}

// A tty class folder and a device folder, named by the input's lines (at most eight).
void checkTtys(const uint8_t* data, size_t size) {
    const std::string root = scratchPath("tty");
    const std::string classDir = root + "/class", devDir = root + "/dev";
    mkdir(root.c_str(), 0700);
    mkdir(classDir.c_str(), 0700);
    mkdir(devDir.c_str(), 0700);
    // UART types as the kernel writes them and broken ones: whether each makes a ttyS a port.
    static const std::pair<const char*, bool> types[] = {{"4\n", true}, {"0\n", false}, {"unknown", false},
                                                         {" -3", true}, {"99999999999", false}, {"", false}};
    std::map<std::string, bool> created;  // name: a port by the rules
    std::set<std::string> made;
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (size_t from = 0; from < text.size() && made.size() < 8;) {
        size_t end = text.find('\n', from);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(from, std::min<size_t>(end - from, 41));
        from = end + 1;
        if (line.empty()) continue;
        const uint8_t flags = static_cast<uint8_t>(line[0]);
        std::string name = line.substr(1);
        for (char& c : name)
            if (c == '/' || c == 0) c = '_';
        if (name.empty() || name == "." || name == ".." || made.count(name) != 0) continue;
        const std::string sys = classDir + "/" + name;
        if (mkdir(sys.c_str(), 0700) != 0) continue;
        made.insert(name);
        const bool device = (flags & 1) != 0, node = (flags & 2) != 0;
        const auto& type = types[(flags >> 2) % (sizeof types / sizeof types[0])];
        const bool hasType = (flags & 0x20) != 0;
        if (device) mkdir((sys + "/device").c_str(), 0700);
        if (hasType) {
            if (std::FILE* f = std::fopen((sys + "/type").c_str(), "w")) {
                std::fputs(type.first, f);
                std::fclose(f);
            }
        }
        if (node) {
            if (std::FILE* f = std::fopen((devDir + "/" + name).c_str(), "w")) std::fclose(f);
        }
        const bool serialType = name.rfind("ttyS", 0) != 0 || (hasType && type.second);
        // A name starting with a dot is no tty entry.
        created[name] = name[0] != '.' && device && node && serialType;
    }
    PortList list;
    list.refreshFrom(classDir, devDir);
    std::set<std::string> listed;
    std::string previous;
    for (const std::u16string& wide : list.names()) {
        std::string path;
        for (const char16_t c : wide) path += static_cast<char>(c);
        check(path.rfind(devDir + "/", 0) == 0, "a port outside the device folder");
        const std::string name = path.substr(devDir.size() + 1);
        check(created.count(name) != 0 && created[name], "a tty listed that is no serial port");
        check(listed.insert(name).second, "a tty listed twice");
        // Natural order: the letters, then the number that ends the name.
        auto split = [](const std::string& s) {
            size_t i = s.size();
            while (i > 0 && s[i - 1] >= '0' && s[i - 1] <= '9') --i;
            return std::make_pair(s.substr(0, i), s.size() - i);
        };
        if (!previous.empty()) {
            const auto [a, aDigits] = split(previous);
            const auto [b, bDigits] = split(name);
            check(a <= b, "ttys not in the order of their letters");
            if (a == b && aDigits > 0 && bDigits > 0 && aDigits <= 9 && bDigits <= 9)
                check(std::stol(previous.substr(a.size())) <= std::stol(name.substr(b.size())), "ttys not in the order of their numbers");
        }
        previous = name;
    }
    for (const auto& [name, port] : created) check(!port || listed.count(name) != 0, "a serial port left out");
    for (const std::string& name : made) {
        const std::string sys = classDir + "/" + name;
        unlink((sys + "/type").c_str());
        rmdir((sys + "/device").c_str());
        rmdir(sys.c_str());
        unlink((devDir + "/" + name).c_str());
    }
    rmdir(classDir.c_str());
    rmdir(devDir.c_str());
    rmdir(root.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    checkComNames(data, size);
    checkNetworkName(data, size);
    if (size <= 400) checkTtys(data, size);
    return 0;
}
