// The user's port settings and the command-line values shared by both threads.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct SerialSettings {
    std::u16string portName;  // empty: none
    uint32_t speed = 9600;
    int parity = 0;  // 0 none, 1 even, 2 odd
    int dataBits = 8;
    bool recover = false;
};

struct CommandLineOptions {
    std::optional<std::string> payloadPath;
    std::optional<std::string> convertPath;
    std::optional<std::string> targetPort;
};

SerialSettings& serialSettings();
CommandLineOptions& commandLineOptions();

inline constexpr std::array<std::string_view, 30> speedNames = {
    "50",     "75",     "110",    "134",     "150",     "200",     "300",     "600",     "1200",    "1800",
    "2400",   "4800",   "9600",   "19200",   "38400",   "57600",   "115200",  "230400",  "460800",  "500000",
    "576000", "921600", "1000000", "1152000", "1500000", "2000000", "2500000", "3000000", "3500000", "4000000"};
inline constexpr std::array<std::string_view, 3> parityNames = {"none", "even", "odd"};

inline constexpr std::string_view versionBanner = "ZRV gps upgrade version 1.0 Oct  1 2013";

// Speed of the first name of speedNames equal to text (any letter case); 0 when none.
uint32_t speedFromText(std::string_view text);
// Value of the first parity name that begins with text (any letter case); 0 when none.
int parityFromText(std::string_view text);
// Whether text selects a parity name at all (the Linux front end refuses the rest).
bool parityTextMatches(std::string_view text);

enum class CommandLineAction { Run, ShowVersion, ShowHelp, UsageError };

struct CommandLineResult {
    CommandLineAction action = CommandLineAction::Run;
    std::string message;  // the usage error
};

// The "/" option rules, applied to the arguments after the program path.
CommandLineResult applyCommandLine(const std::vector<std::string>& args, SerialSettings& settings,
                                   CommandLineOptions& options);

// The same options spelt the Linux way (-V, -r, -s RATE, -p PARITY, -t DEVICE, -o FILE, -h).
CommandLineResult applyLinuxCommandLine(const std::vector<std::string>& args, SerialSettings& settings,
                                        CommandLineOptions& options);
std::string linuxUsage(std::string_view program);

#ifdef _WIN32
// Reads the process's own command line; prints the banner and exits for /V.
void parseCommandLine();
#endif
