// Linux: the tty devices that are real serial ports, decided from sysfs as the common serial
// libraries do: a tty with a device behind it; ttyS* only when its UART type is not "unknown".
#include <dirent.h>
#include <errno.h>
#include <grp.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>
#include <algorithm>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>
#include "serial/port_list.h"

namespace {

bool exists(const std::string& path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0;
}

bool isSerialPort(const std::string& ttyClassDir, const std::string& devDir, const std::string& name) {
    const std::string sys = ttyClassDir + "/" + name;
    if (!exists(sys + "/device")) return false;
    if (name.rfind("ttyS", 0) == 0) {
        // Type 0 rules the port out, and so does a type file that is missing or does not start
        // with a number. Other names, such as ttyUSB0, skip this test.
        std::ifstream type(sys + "/type");
        int uart = 0;
        if (!(type >> uart) || uart == 0) return false;
    }
    return exists(devDir + "/" + name);
}

// ttyS2 before ttyS10: letters, then the number.
bool naturalLess(const std::string& a, const std::string& b) {
    // Gives the pair that orders the names: "ttyS10" becomes ("ttyS", 10), and a name without a
    // final number gets -1, which puts it before number 0 of the same letters.
    auto split = [](const std::string& s) {
        size_t i = s.size();
        while (i > 0 && s[i - 1] >= '0' && s[i - 1] <= '9') --i;
        // At most nine digits are converted, so the value fits even a 32-bit long and stol cannot
        // throw for range.
        const long number = i < s.size() ? std::stol(s.substr(i, 9)) : -1;
        return std::make_pair(s.substr(0, i), number);
    };
    return split(a) < split(b);
}

}  // namespace

void PortList::refresh() { refreshFrom("/sys/class/tty", "/dev"); }

void PortList::refreshFrom(const std::string& ttyClassDir, const std::string& devDir) {
    // Cleared first, so a folder that cannot be opened gives an empty list and not the old one.
    names_.clear();
    std::vector<std::string> found;
    if (DIR* dir = opendir(ttyClassDir.c_str())) {
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.empty() || name[0] == '.') continue;
            if (isSerialPort(ttyClassDir, devDir, name)) found.push_back(name);
        }
        closedir(dir);
    }
    std::sort(found.begin(), found.end(), naturalLess);
    for (const std::string& name : found) {
        const std::string path = devDir + "/" + name;
        // Widened byte by byte; describePorts narrows the path back the same way.
        names_.emplace_back(path.begin(), path.end());
    }
}

namespace {

// A file that is missing or cannot be read gives an empty string, so an attribute the device lacks
// leaves its field empty.
std::string firstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

std::string baseName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string groupName(gid_t gid) {
    // A group entry holds its member list, so a large group outgrows any fixed buffer: the buffer
    // doubles until the entry fits. 4 KiB holds a usual group with its members; 4 MiB, some
    // 400,000 member names, is far beyond any real group and bounds what a broken source costs.
    constexpr size_t firstBufferSize = 4096;
    constexpr size_t maxBufferSize = size_t{4} << 20;
    std::vector<char> buffer(firstBufferSize);
    for (;;) {
        group entry{};
        group* found = nullptr;
        const int error = getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found);
        if (error == 0) return found != nullptr ? found->gr_name : "";
        if (error != ERANGE || buffer.size() >= maxBufferSize) return {};
        buffer.resize(buffer.size() * 2);
    }
}

std::vector<PortInfo> describePorts(const std::string& ttyClassDir, const std::string& devDir) {
    PortList list;
    list.refreshFrom(ttyClassDir, devDir);
    std::vector<PortInfo> out;
    for (const std::u16string& wide : list.names()) {
        PortInfo info;
        info.path.assign(wide.begin(), wide.end());
        const std::string name = baseName(info.path);
        const std::string device = ttyClassDir + "/" + name + "/device";
        char resolved[PATH_MAX];
        if (const ssize_t n = readlink((device + "/driver").c_str(), resolved, sizeof resolved - 1); n > 0) {
            resolved[n] = 0;
            info.driver = baseName(resolved);
        }
        // A USB adapter: the USB device is the nearest folder above the tty's device that
        // carries idVendor and idProduct.
        if (realpath(device.c_str(), resolved) != nullptr) {
            for (std::string dir = resolved; dir.size() > 1; dir = dir.substr(0, dir.find_last_of('/'))) {
                if (!exists(dir + "/idVendor")) continue;
                info.usbId = firstLine(dir + "/idVendor") + ":" + firstLine(dir + "/idProduct");
                info.manufacturer = firstLine(dir + "/manufacturer");
                info.product = firstLine(dir + "/product");
                info.serial = firstLine(dir + "/serial");
                break;
            }
        }
        info.accessible = access(info.path.c_str(), R_OK | W_OK) == 0;
        struct stat st{};
        if (stat(info.path.c_str(), &st) == 0) info.group = groupName(st.st_gid);
        out.push_back(std::move(info));
    }
    return out;
}
