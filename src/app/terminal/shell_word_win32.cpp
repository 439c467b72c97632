#include "app/terminal/port_run.h"

// As cmd.exe and the program's own command line read it back: as it stands when it holds only
// plain characters, else in double quotes (a quote inside escaped with a backslash and the
// backslashes before it, or before the closing quote, doubled: as CommandLineToArgvW reads it).
std::string shellWord(const std::string& word) {
    const bool plain = !word.empty() && word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                               "0123456789_-+=/.,:@\\") == std::string::npos;
    if (plain) return word;
    std::string quoted = "\"";
    size_t backslashes = 0;
    for (const char c : word) {
        if (c == '\\') {
            ++backslashes;
            quoted += c;
            continue;
        }
        if (c == '"') quoted += std::string(backslashes, '\\') + "\\";
        backslashes = 0;
        quoted += c;
    }
    return quoted + std::string(backslashes, '\\') + "\"";
}
