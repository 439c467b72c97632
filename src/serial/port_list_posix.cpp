// Linux: the tty devices that are real serial ports, decided from sysfs as the common serial
// libraries do: a tty with a device behind it; ttyS* only when its UART type is not "unknown".
#include <dirent.h>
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
        std::ifstream type(sys + "/type");
        int uart = 0;
        if (!(type >> uart) || uart == 0) return false;
    }
    return exists(devDir + "/" + name);
}

// ttyS2 before ttyS10: letters, then the number.
bool naturalLess(const std::string& a, const std::string& b) {
    auto split = [](const std::string& s) {
        size_t i = s.size();
        while (i > 0 && s[i - 1] >= '0' && s[i - 1] <= '9') --i;
        const long number = i < s.size() ? std::stol(s.substr(i, 9)) : -1;
        return std::make_pair(s.substr(0, i), number);
    };
    return split(a) < split(b);
}

}  // namespace

void PortList::refresh() { refreshFrom("/sys/class/tty", "/dev"); }

void PortList::refreshFrom(const std::string& ttyClassDir, const std::string& devDir) {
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
        names_.emplace_back(path.begin(), path.end());
    }
}
