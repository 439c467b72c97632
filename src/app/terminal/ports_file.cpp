#include "app/terminal/ports_file.h"
#include <cstdint>
#include "payload/regular_file.h"
#include "serial/transport.h"

namespace {

// The most a ports file may hold: ten thousand ports of a hundred characters each (a long host
// name, its port and a comment), more than one run can open at once.
constexpr uint64_t maxPortsFileBytes = 1024 * 1024;

// The word of a line without its comment and its blanks; empty for a blank line.
std::string wordOf(std::string line) {
    if (const size_t hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    const size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    return line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
}

// Why one line is no port (empty when it is one or is blank); its port, if any, added to ports.
std::string takeLine(const std::string& line, std::vector<std::string>& ports) {
    // A NUL would cut the name where the system reads it: the port opened would be another.
    if (line.find('\0') != std::string::npos) return "holds a NUL byte: not a port";
    const std::string name = wordOf(line);
    if (name.empty()) return {};
    if (const std::string why = portNameProblem(name); !why.empty())
        return "not a port: '" + name + "': " + why;
    if (!isPortListEntry(name)) return "not a port: '" + name + "' (" + portSpellings() + ")";
    ports.push_back(name);
    return {};
}

}  // namespace

std::string readPortsFile(const std::string& path, std::vector<std::string>& ports) {
    BinFile::RegularFile file(path);
    if (file.stream() == nullptr) return path + ": cannot be read (" + file.why() + ")";
    if (file.size() > maxPortsFileBytes)
        return path + ": is " + std::to_string(file.size()) + " bytes: more than a list of ports (at most " +
               std::to_string(maxPortsFileBytes) + " bytes)";
    std::string text;
    if (!file.readAll(text, maxPortsFileBytes)) return path + ": cannot be read (" + file.why() + ")";
    const size_t before = ports.size();
    size_t from = 0;
    for (int number = 1; from < text.size(); ++number) {
        size_t end = text.find('\n', from);
        if (end == std::string::npos) end = text.size();
        if (const std::string why = takeLine(text.substr(from, end - from), ports); !why.empty())
            return path + ":" + std::to_string(number) + ": " + why;
        from = end + 1;
    }
    // An empty list is no list: a run given none would scan every port of this machine instead.
    if (ports.size() == before)
        return path + ": names no port (one a line: " + portSpellings() + "; # comments and blank lines are ignored)";
    return {};
}
