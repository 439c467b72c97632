/*
 * Holds the process-wide settings and options and fills a given pair from slash-style arguments.
 * Speed and parity texts are turned into values by lookup, with a fallback where nothing matches.
 */
#include "app/settings.h"
#include <algorithm>
#include "base/speeds.h"
#include "base/text.h"

// Created on the first call and shared by all callers; changes made through the reference are seen
// everywhere.
UpgradeSettings& serialSettings() {
    static UpgradeSettings settings;
    return settings;
}

CommandLineOptions& commandLineOptions() {
    static CommandLineOptions options;
    return options;
}

namespace {
// Index of the first parity name that begins with text, or -1.
int findParity(std::string_view text) {
    for (size_t i = 0; i < parityNames.size(); ++i)
        if (text.size() <= parityNames[i].size() && equalNoCase(text, parityNames[i].substr(0, text.size())))
            return static_cast<int>(i);
    return -1;
}
}  // namespace

uint32_t speedFromText(std::string_view text) {
    // The text must match exactly: a leading zero or a trailing space gives 0.
    for (uint32_t speed : standardSpeeds)
        if (text == std::to_string(speed)) return speed;
    return 0;
}

// The index is cast directly, so parityNames must keep the order of Parity. Unmatched text falls
// back to the first parity; parityTextMatches tells the two cases apart.
Parity parityFromText(std::string_view text) { return static_cast<Parity>(std::max(findParity(text), 0)); }

// Empty text is ruled out here because it is a prefix of every name.
bool parityTextMatches(std::string_view text) { return !text.empty() && findParity(text) >= 0; }

CommandLineResult applyCommandLine(const std::vector<std::string>& args, UpgradeSettings& settings,
                                   CommandLineOptions& options) {
    char pending = 0;
    auto applyValue = [&](const std::string& value) {
        switch (pending) {
            case 's': settings.speed = speedFromText(value); break;
            case 'p': settings.parity = parityFromText(value); break;
            case 't': options.targetPort = value; break;
            case 'o': options.convertPath = value; break;
            default: break;
        }
        pending = 0;
    };
    for (const std::string& arg : args) {
        if (!arg.empty() && arg[0] == '/') {
            // A new slash argument drops a letter still waiting for its value.
            pending = 0;
            for (size_t i = 1; i < arg.size(); ++i) {
                const char letter = arg[i];
                if (letter == 'V') return {CommandLineAction::ShowVersion, {}};
                if (letter == 'r') {
                    settings.recover = true;
                } else if (letter == 's' || letter == 't' || letter == 'p' || letter == 'o') {
                    pending = letter;
                    // The rest of the argument is the value, so "/rs9600" sets recover and then
                    // the speed, while "/s 9600" leaves the letter pending for the next argument.
                    const std::string rest = arg.substr(i + 1);
                    if (!rest.empty()) applyValue(rest);
                    break;
                }
            }
            continue;
        }
        if (arg.empty()) continue;
        if (pending != 0) applyValue(arg);
        else options.payloadPath = arg;
    }
    return {};
}
