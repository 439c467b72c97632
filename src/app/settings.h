// The command line and the settings it fills, shared by both threads.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "app/option_table.h"
#include "engine/upgrade_settings.h"

struct CommandLineOptions {
    std::optional<std::string> payloadPath;
    std::optional<std::string> convertPath;
    std::optional<std::string> targetPort;
    // The Linux tool's own: unattended runs and how long they may look for a clock.
    bool automatic = false;
    std::optional<double> timeoutSeconds;
    bool listPorts = false;
    std::vector<std::string> probeServers;  // HOST:PORT of device servers --list-ports asks (--probe)
    bool json = false;  // events as JSON lines on standard output
    bool info = false;  // describe the payload and exit
    bool outcomes = false;  // list the exit statuses and outcomes and exit (--outcomes)
    bool verbose = false;  // log lines on the terminal too
    bool force = false;    // upgrade even a clock that already runs the payload's version
    // Every clock at once, one engine per port (--all); the ports named with --port, in order
    // (without --all at most one).
    bool all = false;
    std::vector<std::string> ports;
    // Ask every port (as --all would visit them) which clock answers and what it runs; upgrade
    // nothing (--query).
    bool query = false;
    // With --all: the ports also come from a file (--ports-from), at most this many clocks
    // upgrade at once (--jobs; 0: no limit), the first this many go first and alone (--canary),
    // and the summary is written to a file (--report, .json or .csv).
    std::optional<std::string> portsFrom;
    unsigned jobs = 0;
    unsigned canary = 0;
    std::optional<std::string> reportPath;
    // With --all or --query (Linux): the versions and outcomes in Prometheus' text format (--metrics).
    std::optional<std::string> metricsPath;
    // Public keys (PEM files) whose signed payloads the Linux tool takes (--trust), and whether it
    // takes unsigned ones as well (--allow-unsigned).
    std::vector<std::string> trustedKeys;
    bool allowUnsigned = false;
};

UpgradeSettings& serialSettings();
CommandLineOptions& commandLineOptions();

// In the order of the Parity values.
inline constexpr std::array<std::string_view, 3> parityNames = {"none", "even", "odd"};

// The desktop tool's answer to /V, as it has always been worded (its date is part of the text, not
// the build's: the Linux tool prints its name and version instead).
inline constexpr std::string_view versionBanner = "ZRV gps upgrade version 1.0 Oct  1 2013";

// The standard speed written as text (decimal digits, nothing else); 0 when none.
uint32_t speedFromText(std::string_view text);
// The first parity whose name begins with text (any letter case); none when no name does.
Parity parityFromText(std::string_view text);
// Whether text selects a parity name at all (the Linux front end refuses the rest).
bool parityTextMatches(std::string_view text);

// The "/" option rules, applied to the arguments after the program path.
CommandLineResult applyCommandLine(const std::vector<std::string>& args, UpgradeSettings& settings,
                                   CommandLineOptions& options);

#ifdef _WIN32
// Reads the process's own command line; prints the banner and exits for /V.
void parseCommandLine();
#endif
