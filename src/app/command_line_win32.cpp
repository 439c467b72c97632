/*
 * Turns the process's wide command line into UTF-8 arguments, applies them to the serial settings
 * and options, and ends the process early when the version was asked for.
 */
#include <windows.h>
#include <shellapi.h>
#include <cstdio>
#include <cstdlib>
#include "app/settings.h"
#include "base/text.h"

void parseCommandLine() {
    int count = 0;
    LPWSTR* list = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> args;
    // Starts at 1 to skip the program's name; a null list leaves args empty.
    for (int i = 1; list != nullptr && i < count; ++i)
        args.push_back(utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(list[i]))));
    if (list != nullptr) LocalFree(list);
    const CommandLineResult result = applyCommandLine(args, serialSettings(), commandLineOptions());
    if (result.action == CommandLineAction::ShowVersion) {
        std::fwrite(versionBanner.data(), 1, versionBanner.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
        std::exit(0);
    }
}
