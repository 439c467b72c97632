#include <unistd.h>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
#include "app/terminal/ports_file.h"
#include "fuzz_support.h"
#include "serial/comm_device_network.h"

// A --ports-from file. The ports already given stay first; every port taken is a whole word of
// its line (no blank, no comment), a device path or a network port, in the file's order; without
// a failure every line with a word is taken, and a failure names a line of the file holding a
// NUL or a word that is no port, the lines before it taken. A file that names no port is refused.
namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

bool isPort(const std::string& name) {
    NetworkAddress address;
    return !name.empty() && name.find_first_of(" \t") == std::string::npos &&
           (name[0] == '/' || parseNetworkPort(name, address));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string path = scratchPath("ports");
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) return 0;
    const bool written = std::fwrite(data, 1, size, out) == size;
    std::fclose(out);
    if (!written) return 0;

    std::vector<std::string> ports = {"/dev/ttyGIVEN"};
    const std::string why = readPortsFile(path, ports);
    unlink(path.c_str());
    check(!ports.empty() && ports[0] == "/dev/ttyGIVEN", "a port given before the file was lost");

    // The file's lines as getline splits them, each with its word: the text before a comment,
    // blanks trimmed.
    std::vector<std::string> words;
    std::vector<bool> nul;
    for (size_t from = 0; from < text.size();) {
        size_t end = text.find('\n', from);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(from, end - from);
        from = end + 1;
        nul.push_back(line.find('\0') != std::string::npos);
        line = line.substr(0, line.find('#'));
        size_t first = 0, last = line.size();
        while (first < last && blank(line[first])) ++first;
        while (last > first && blank(line[last - 1])) --last;
        words.push_back(line.substr(first, last - first));
    }

    size_t taken = 1;
    for (size_t i = 0; i < words.size(); ++i) {
        if (nul[i]) {
            // A NUL anywhere in a line refuses it: a name cut at it would be another port.
            check(why == path + ":" + std::to_string(i + 1) + ": holds a NUL byte: not a port", "a NUL not refused by its line");
            check(taken == ports.size(), "ports taken after a line with a NUL");
            return 0;
        }
        if (words[i].empty()) continue;
        if (!isPort(words[i])) {
            // The first line with a word that is no port ends the reading and is named.
            const std::string start = path + ":" + std::to_string(i + 1) + ": not a port: '" + words[i] + "'";
            check(why.rfind(start, 0) == 0, "a bad line not named by its number and word");
            check(taken == ports.size(), "ports taken after a bad line");
            return 0;
        }
        check(taken < ports.size() && ports[taken] == words[i], "a port line not taken as it stands");
        const std::string& port = ports[taken];
        check(port.find_first_of(" \t\n#") == std::string::npos, "a port with a blank, a line end or a comment in it");
        ++taken;
    }
    check(taken == ports.size(), "more ports taken than the file lists");
    if (taken == 1) {
        check(why.rfind(path + ": names no port", 0) == 0, "a file that names no port not refused as such");
        return 0;
    }
    check(why.empty(), "a file of good lines refused");
    return 0;
}
