#include "app/settings.h"
#include <algorithm>
#include <cstdlib>
#include "base/speeds.h"
#include "base/text.h"
#include "payload/payload_types.h"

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
    for (uint32_t speed : standardSpeeds)
        if (text == std::to_string(speed)) return speed;
    return 0;
}

Parity parityFromText(std::string_view text) { return static_cast<Parity>(std::max(findParity(text), 0)); }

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
            pending = 0;
            for (size_t i = 1; i < arg.size(); ++i) {
                const char letter = arg[i];
                if (letter == 'V') return {CommandLineAction::ShowVersion, {}};
                if (letter == 'r') {
                    settings.recover = true;
                } else if (letter == 's' || letter == 't' || letter == 'p' || letter == 'o') {
                    pending = letter;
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

CommandLineResult applyLinuxCommandLine(const std::vector<std::string>& args, UpgradeSettings& settings,
                                        CommandLineOptions& options) {
    auto usageError = [](std::string message) {
        return CommandLineResult{CommandLineAction::UsageError, std::move(message)};
    };
    struct Option {
        char shortName;
        std::string_view longName;
        bool takesValue;
    };
    static constexpr Option table[] = {{'V', "version", false}, {'h', "help", false}, {'r', "recover", false},
                                       {'s', "speed", true},    {'p', "parity", true}, {'t', "port", true},
                                       {'o', "convert", true},  {'y', "yes", false},   {'T', "timeout", true},
                                       {'L', "list-ports", false}, {'J', "json", false}, {'I', "info", false},
                                       {'v', "verbose", false}, {'F', "force", false}, {'A', "all", false},
                                       {'P', "probe", true}, {'K', "trust", true}, {'U', "allow-unsigned", false},
                                       {'R', "ports-from", true}, {'j', "jobs", true}, {'C', "canary", true},
                                       {'W', "report", true}, {'Q', "query", false}};
    // A count of clocks (--jobs, --canary): 1 or more.
    auto count = [](const std::string& option, const std::string& value, unsigned& out) -> std::string {
        char* end = nullptr;
        const long n = std::strtol(value.c_str(), &end, 10);
        if (value.empty() || *end != '\0' || n < 1 || n > 100000)
            return "--" + option + " wants a number of clocks (1 or more), not '" + value + "'";
        out = static_cast<unsigned>(n);
        return {};
    };
    auto apply = [&](char name, const std::string& value) -> std::string {
        switch (name) {
            case 's': {
                const uint32_t speed = speedFromText(value);
                if (speed == 0) return "unsupported speed '" + value + "'";
                settings.speed = speed;
                break;
            }
            case 'p':
                if (!parityTextMatches(value)) return "unknown parity '" + value + "' (none, even or odd)";
                settings.parity = parityFromText(value);
                break;
            case 't':
                options.targetPort = value;
                options.ports.push_back(value);
                break;
            case 'o': options.convertPath = value; break;
            case 'r': settings.recover = true; break;
            case 'A': options.all = true; break;
            case 'Q': options.query = true; break;
            case 'y': options.automatic = true; break;
            case 'L': options.listPorts = true; break;
            case 'P': options.probeServers.push_back(value); break;
            case 'K': options.trustedKeys.push_back(value); break;
            case 'U': options.allowUnsigned = true; break;
            case 'J': options.json = true; break;
            case 'I': options.info = true; break;
            case 'v': options.verbose = true; break;
            case 'F': options.force = true; break;
            case 'R': options.portsFrom = value; break;
            case 'j': return count("jobs", value, options.jobs);
            case 'C': return count("canary", value, options.canary);
            case 'W': {
                const size_t dot = value.rfind('.');
                const std::string ext = dot == std::string::npos ? "" : value.substr(dot + 1);
                if (!equalNoCase(ext, "json") && !equalNoCase(ext, "csv"))
                    return "--report writes JSON or CSV, chosen by the file's extension (.json, .csv), not '" + value + "'";
                options.reportPath = value;
                break;
            }
            case 'T': {
                char* end = nullptr;
                const double seconds = std::strtod(value.c_str(), &end);
                if (value.empty() || *end != '\0' || !(seconds > 0) || seconds > 1e6)
                    return "--timeout wants a number of seconds above 0, not '" + value + "'";
                options.timeoutSeconds = seconds;
                break;
            }
            default: break;
        }
        return {};
    };
    bool showVersion = false;
    bool showHelp = false;
    bool positionalOnly = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (positionalOnly || arg.size() < 2 || arg[0] != '-') {
            if (!arg.empty()) options.payloadPath = arg;
            continue;
        }
        if (arg == "--") {
            positionalOnly = true;
            continue;
        }
        // Collect (option, inline value) pairs from a long option or a cluster of short ones.
        if (arg[1] == '-') {
            const std::string body = arg.substr(2);
            const size_t eq = body.find('=');
            const std::string name = body.substr(0, eq);
            const Option* opt = nullptr;
            for (const Option& o : table)
                if (o.longName == name) opt = &o;
            if (opt == nullptr) return usageError("unknown option '--" + name + "'");
            std::string value;
            if (opt->takesValue) {
                if (eq != std::string::npos) value = body.substr(eq + 1);
                else if (i + 1 < args.size()) value = args[++i];
                else return usageError("option '--" + name + "' needs a value");
            } else if (eq != std::string::npos) {
                return usageError("option '--" + name + "' takes no value");
            }
            if (opt->shortName == 'V') showVersion = true;
            else if (opt->shortName == 'h') showHelp = true;
            else if (std::string error = apply(opt->shortName, value); !error.empty()) return usageError(error);
            continue;
        }
        for (size_t k = 1; k < arg.size(); ++k) {
            const Option* opt = nullptr;
            for (const Option& o : table)
                if (o.shortName == arg[k]) opt = &o;
            if (opt == nullptr || std::string_view("TLJIFAPKURCWQ").find(opt->shortName) != std::string_view::npos)  // long only
                return usageError(std::string("unknown option '-") + arg[k] + "'");
            if (opt->shortName == 'V') {
                showVersion = true;
                continue;
            }
            if (opt->shortName == 'h') {
                showHelp = true;
                continue;
            }
            std::string value;
            if (opt->takesValue) {
                if (k + 1 < arg.size()) value = arg.substr(k + 1);
                else if (i + 1 < args.size()) value = args[++i];
                else return usageError(std::string("option '-") + arg[k] + "' needs a value");
            }
            if (std::string error = apply(opt->shortName, value); !error.empty()) return usageError(error);
            if (opt->takesValue) break;
        }
    }
    if (showHelp) return {CommandLineAction::ShowHelp, {}};
    if (showVersion) return {CommandLineAction::ShowVersion, {}};
    if (!options.probeServers.empty() && !options.listPorts) return usageError("--probe goes with --list-ports");
    if (options.query && (options.all || settings.recover || options.automatic || options.convertPath))
        return usageError("--query upgrades nothing: it goes without --all, --recover, --yes and --convert");
    if (!options.all && !options.query && options.ports.size() > 1)
        return usageError("--port given more than once; add --all to upgrade the clocks on several ports");
    if (!options.all && (options.jobs || options.canary || options.reportPath))
        return usageError("--jobs, --canary and --report go with --all");
    if (!options.all && !options.query && options.portsFrom) return usageError("--ports-from goes with --all or --query");
    // Recover mode sends without asking first: never to every port at once.
    if (options.all && settings.recover) return usageError("--all upgrades only clocks that answer; it cannot recover");
    return {};
}

std::string linuxUsage(std::string_view program) {
    std::string p(program);
    std::string types;
    for (const PayloadType& type : payloadTypes())
        types += "  ." + std::string(type.extension) + "  " + std::string(type.description) + "\n";
    return "Usage: " + p +
           " [OPTION]... [PAYLOAD]\n"
           "Upgrade the firmware of a ZRV clock and of its GPS receiver over a serial line.\n"
           "\n"
           "PAYLOAD is a file of one of these types (by its extension); without it the payload\n"
           "appended to this program's own file is used.\n" +
           types +
           "\n"
           "  -t, --port DEVICE     use this serial device only (for example /dev/ttyUSB0, or a device\n"
           "                        server's port: rfc2217://HOST:PORT, tcp://HOST:PORT); with --all,\n"
           "                        one of the ports to upgrade (give it once per port)\n"
           "      --all             upgrade every clock at once, each on its own port: the ports named\n"
           "                        with --port, else every port the tool would scan. A port where no\n"
           "                        clock answers within the time-out (--timeout, default 10 s) is left\n"
           "                        alone; the others start after one Enter (with --yes at once)\n"
           "      --query           ask every port (as --all would) which clock answers and which clock\n"
           "                        and GPS versions it runs, and upgrade nothing; with a payload, tell\n"
           "                        what each clock would be sent\n"
           "      --ports-from FILE with --all or --query, the ports listed in FILE too: one a line (a device or\n"
           "                        rfc2217:// or tcp:// port); # comments and blank lines are ignored\n"
           "      --jobs N          with --all, at most N clocks upgrade at once; the others wait their turn\n"
           "      --canary N        with --all, the first N clocks (in the order given) upgrade first; the\n"
           "                        rest follow only when all N finished, else they are not started\n"
           "      --report FILE     with --all, write the summary to FILE as JSON or CSV (by its extension),\n"
           "                        also when the run is interrupted\n"
           "  -s, --speed RATE      user speed in bit/s (default 9600)\n"
           "  -p, --parity PARITY   none, even or odd (a leading part is enough; default none)\n"
           "  -r, --recover         recover mode: no identification query before a clock upgrade\n"
           "  -o, --convert FILE    write the GPS payload as transmit blocks to FILE and exit\n"
           "  -y, --yes             unattended: start the upgrade once the clock is identified (at once\n"
           "                        in recover mode) and end with the result; a clock or receiver that\n"
           "                        already runs the payload's version is left alone (exit status 0)\n"
           "      --force           with --yes, upgrade even when the versions are the same\n"
           "      --timeout SECONDS end when no clock has answered by then (default with --yes: 60)\n"
           "      --json            one JSON object a line on standard output for every event (title,\n"
           "                        status, button, progress with bytes and rate, retry), the last one\n"
           "                        the result with its exit status and cause; nothing else goes there\n"
           "  -v, --verbose         show the log lines too (they always go to test.log)\n"
           "      --info            tell what the payload holds and what the upgrade would send, and exit\n"
           "      --list-ports      list the serial ports the tool would scan, with what the system\n"
           "                        knows of each, and exit\n"
           "      --probe HOST:PORT with --list-ports, also ask this serial device server whether it\n"
           "                        answers RFC 2217 (give it once per server)\n"
           "      --trust PUB.pem   take only payloads signed with this ECDSA P-256 public key or with a\n"
           "                        key built into the tool (give it once per key)\n"
           "      --allow-unsigned  with trusted keys, take unsigned archives and loose image files\n"
           "                        too (an archive signed by another key is still refused)\n"
           "  -V, --version         print the version and exit\n"
           "  -h, --help            print this help and exit\n"
           "\n"
           "Every step is logged to test.log in the current directory. On a terminal the title, status\n"
           "and progress are redrawn in place (NO_COLOR and TERM=dumb are respected).\n"
           "\n"
           "Exit status:\n"
           "  0    the upgrade finished (--all: every clock that answered finished; --query: every port\n"
           "       answered)\n"
           "  1    the upgrade failed (or the convert output could not be written)\n"
           "  2    usage error\n"
           "  3    no payload, or the payload does not load (or is not signed by a trusted key)\n"
           "  4    no serial port, or the port cannot be opened\n"
           "  5    no clock answered (before --timeout; --query: on no port)\n"
           "  6    after the reboot the clock runs another version than the payload's, or is silent\n"
           "  7    --query: some ports answered, not all\n"
           "  130  interrupted (q, Ctrl-C) before a result\n";
}
