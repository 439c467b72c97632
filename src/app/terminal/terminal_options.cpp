/*
 * Builds the terminal tool's option table, then applies a command line through it in two stages.
 * While the table parses, each option's setter writes into the caller's settings or options; the
 * setters written here return the reason for a refusal, or an empty string once the value is
 * stored. After that, applyTerminalCommandLine checks the filled objects for combinations that one
 * setter alone cannot judge, and turns down the first it meets. The help's opening and closing
 * texts draw on the payload type and exit status tables, so they follow changes made there.
 */
#include "app/terminal/terminal_options.h"
#include "app/exit_status.h"
#include "app/terminal/host_ports.h"
#include <filesystem>
#include <system_error>
#include "base/speeds.h"
#include "base/text.h"
#include "payload/payload_types.h"
#include "serial/network_address.h"

namespace {

// The most clocks --jobs and --canary count (far beyond the ports one machine serves).
constexpr long maxClocks = 100000;
// The longest --timeout: about eleven days.
constexpr double maxTimeoutSeconds = 1e6;

// "50, 75, ... or 4000000": every speed --speed takes.
std::string supportedSpeeds() {
    std::string text;
    for (size_t i = 0; i < standardSpeeds.size(); ++i) {
        // The separator goes before an entry, so the first has none and the last gets " or ":
        // three speeds a, b and c come out as "a, b or c".
        if (i > 0) text += i + 1 == standardSpeeds.size() ? " or " : ", ";
        text += std::to_string(standardSpeeds[i]);
    }
    return text;
}

std::string synopsis() {
    std::string types;
    // One line per known type, so a type added to payloadTypes() shows up in the help without a
    // change here.
    for (const PayloadType& type : payloadTypes())
        types += "  ." + std::string(type.extension) + "  " + std::string(type.description) + "\n";
    return "Usage: " + std::string(hostProgramName) + " [OPTION]... [PAYLOAD]\n"
           "Upgrade the firmware of a ZRV clock and of its GPS receiver over a serial line.\n"
           "\n"
           "PAYLOAD is a file of one of these types (by its extension); without it the\n"
           "payload appended to this program's own file is used.\n" +
           types + "\n";
}

// The column the exit statuses' meanings start at in the help ("  130  interrupted ...").
constexpr size_t statusColumn = 7;

std::string epilogue() {
    std::string text =
        "Every step is logged to test.log in the current directory. On a terminal the\n"
        "title, status and progress are redrawn in place (NO_COLOR and TERM=dumb are\n"
        "respected).\n"
        "\n"
        "Exit status:\n";
    for (const ExitStatusRow& row : exitStatusTable) {
        std::string number = std::to_string(row.status);
        // Padded to five characters, which with the two spaces put before it makes the seven of
        // statusColumn: "130" becomes "130  ". A status of more than five characters would be cut
        // short here.
        number.resize(statusColumn - 2, ' ');
        // The meaning wraps to what is left of the help's width after the status column, so the
        // indent added below does not push a line past helpTextWidth.
        const std::vector<std::string> lines = wrapText(row.meaning, helpTextWidth - statusColumn);
        // Only the first wrapped line carries the number; the following ones are indented by
        // statusColumn spaces so that the text stays in one column.
        for (size_t i = 0; i < lines.size(); ++i)
            text += (i == 0 ? "  " + number : std::string(statusColumn, ' ')) + lines[i] + "\n";
    }
    return text;
}

// A count of clocks (--jobs, --canary): 1 or more.
OptionApply clocks(unsigned& target) {
    // The setter keeps a reference to target, which must therefore outlive the table that holds
    // the setter.
    return [&target](const std::string& value) {
        long n = 0;
        // The lower bound of 1 keeps 0 free: applyTerminalCommandLine reads a count of 0 as an
        // option not given. The upper bound also makes the cast to unsigned below lossless.
        std::string why = parseWhole(value, 1, maxClocks, n);
        if (why.empty()) target = static_cast<unsigned>(n);
        return why;
    };
}

// A payload operand that names a port (a device node, or a device server's SCHEME://HOST:PORT,
// which no payload file is named like) is a --port forgotten.
bool namesPort(const std::string& operand) {
    std::error_code error;
    // The "://" test comes first, so a network port's name is not looked up in the file system.
    // With the error_code overload, a path that does not exist or cannot be examined counts as no
    // device instead of throwing.
    return operand.find("://") != std::string::npos || std::filesystem::is_character_file(operand, error);
}

// Why the payload operands cannot be taken: a port among them, or more than one payload. Empty
// when they can.
std::string operandsRefused(const std::vector<std::string>& given) {
    // Ports are looked for before payloads are counted, so a payload followed by /dev/ttyUSB0 is
    // answered with the hint about --port rather than with "two payloads given".
    for (const std::string& operand : given)
        if (namesPort(operand))
            return "'" + visibleText(operand) + "' names a port or device, not a payload file: a port is named with --port";
    if (given.size() > 1)
        return "two payloads given, '" + visibleText(given[0]) + "' and '" + visibleText(given[1]) +
               "': the upgrade takes one";
    return {};
}

}  // namespace

// The setters hold references to settings and options, so both must stay alive and in place for as
// long as the table is used to parse. A refused value leaves its target as it was, but options
// accepted earlier on the same command line stay stored.
OptionTable terminalOptionTable(std::string program, std::string version, UpgradeSettings& settings,
                                CommandLineOptions& options) {
    const OptionApply speed = [&settings](const std::string& value) -> std::string {
        const uint32_t rate = speedFromText(value);
        // speedFromText gives 0 for text that is no supported speed, so 0 cannot reach
        // settings.speed from here.
        if (rate == 0) return "'" + value + "' is not a supported speed (" + supportedSpeeds() + ")";
        settings.speed = rate;
        return {};
    };
    const OptionApply parity = [&settings](const std::string& value) -> std::string {
        // Checked before the conversion, so parityFromText is only handed text that names a
        // parity.
        if (!parityTextMatches(value)) return "'" + value + "' is not a parity (none, even or odd)";
        settings.parity = parityFromText(value);
        return {};
    };
    const OptionApply port = [&options](const std::string& value) {
        // A network port's number is checked here: the resolver would wrap one above 65535.
        if (const std::string why = networkNameProblem(value); !why.empty()) return "'" + visibleText(value) + "': " + why;
        // targetPort ends up as the last port given, while ports keeps every one in the order
        // given; the check for a repeated --port relies on that list.
        options.targetPort = value;
        options.ports.push_back(value);
        return std::string();
    };
    const OptionApply timeout = [&options](const std::string& value) {
        double seconds = 0;
        std::string why = parseReal(value, 0, maxTimeoutSeconds, seconds);
        // parseReal's range includes its lower end, so 0 needs a refusal of its own; in
        // SingleConfig a time-out of 0 means no bound at all.
        if (why.empty() && seconds == 0) why = "the time-out must be above 0 seconds";
        if (why.empty()) options.timeoutSeconds = seconds;
        return why;
    };
    const OptionApply report = [&options](const std::string& value) -> std::string {
        const size_t dot = value.rfind('.');
        // Only what follows the last dot counts: "run.2.json" gives "json". A name without a dot
        // gives an empty extension, which is refused like any other unknown one.
        const std::string ext = dot == std::string::npos ? "" : value.substr(dot + 1);
        if (!equalNoCase(ext, "json") && !equalNoCase(ext, "csv"))
            return "a report is JSON or CSV, chosen by the file's extension (.json, .csv), not '" + value + "'";
        options.reportPath = value;
        return {};
    };
    const OptionApply metrics = [&options](const std::string& value) -> std::string {
        const size_t dot = value.rfind('.');
        // Compared exactly, unlike the report's extension: "out.PROM" is refused while "out.JSON"
        // is taken as a report, because the collector matches file names ending in lower-case
        // .prom.
        if (dot == std::string::npos || value.substr(dot + 1) != "prom")
            return "metrics go to a file ending in .prom (the only files node_exporter's textfile collector reads), "
                   "not '" + value + "'";
        options.metricsPath = value;
        return {};
    };
    // Makes a setter for options whose text is taken unchecked. The inner lambda refers to the
    // caller's optional, not to this call's parameter, so it stays valid after the call returns.
    // Even an empty value sets the optional, and the later checks test only whether it is set.
    const auto text = [](std::optional<std::string>& target) -> OptionApply {
        return [&target](const std::string& value) {
            target = value;
            return std::string();
        };
    };
    // The rows give the heading, the short letter (0 where there is only a long name), the long
    // name, the value's name (empty for a flag), the help text and the setter. Rows with an empty
    // heading belong to the group above, so a row moved elsewhere can change groups.
    return OptionTable(
        std::move(program), synopsis(),
        {
            {"Port and line:", 't', "port", "DEVICE",
             "use this serial device only (for example " + std::string(hostPortExample) +
                 ", or a device server's port: rfc2217://HOST:PORT, "
             "tcp://HOST:PORT); with --all, one of the ports to upgrade (give it once per port)",
             port},
            {"", 's', "speed", "RATE", "user speed in bit/s (default 9600)", speed},
            {"", 'p', "parity", "PARITY", "none, even or odd (a leading part is enough; default none)", parity},
            {"", 'r', "recover", "", "recover mode: no identification query before a clock upgrade",
             optionFlag(settings.recover)},
            {"Unattended runs:", 'y', "yes", "",
             "start the upgrade once the clock is identified (at once in recover mode) and end with the result; a "
             "clock or receiver that already runs the payload's version is left alone (exit status 0)",
             optionFlag(options.automatic)},
            {"", 0, "force", "", "with --yes, upgrade even when the versions are the same", optionFlag(options.force)},
            {"", 0, "timeout", "SECONDS",
             "end when no clock has answered by then (default with --yes: 60); with --all or --query, how long "
             "each port has to answer (default 10)",
             timeout},
            {"Many clocks at once:", 0, "all", "",
             "upgrade every clock at once, each on its own port: the ports named with --port, else every port the "
             "tool would scan. A port where no clock answers within the time-out is left alone; the others start "
             "after one Enter (with --yes at once). A silent port is asked once for a clock waiting in its boot "
             "loader (an upgrade cut short), which the payload then finishes. With --recover (the ports named only) "
             "each port is sent the clock image without asking first",
             optionFlag(options.all)},
            {"", 0, "query", "",
             "ask every port (as --all would) which clock answers and which clock and GPS versions it runs, or "
             "which waits in its boot loader, and upgrade nothing; with a payload, tell what each clock would be sent",
             optionFlag(options.query)},
            {"", 0, "ports-from", "FILE",
             "with --all or --query, the ports listed in FILE too: one a line (a device, or an rfc2217:// or "
             "tcp:// port); # comments and blank lines are ignored, and a file that names no port is refused",
             text(options.portsFrom)},
            {"", 0, "jobs", "N", "with --all, at most N clocks upgrade at once; the others wait their turn",
             clocks(options.jobs)},
            {"", 0, "canary", "N",
             "with --all, the first N clocks (in the order given) upgrade first; the rest follow only when all N "
             "finished, else they are not started",
             clocks(options.canary)},
            {"", 0, "report", "FILE",
             "with --all, write the summary to FILE as JSON or CSV (by its extension), also when the run is "
             "interrupted; with --query, the inventory: every port with its clock's and GPS receiver's versions, "
             "what an upgrade would send, and why a port did not answer",
             report},
            {"", 0, "metrics", "FILE",
             "with --all or --query, write the versions (--query) or each clock's outcome (--all) to FILE in "
             "Prometheus' text format, for node_exporter's textfile collector (FILE ends in .prom)",
             metrics},
            {"Output:", 0, "json", "",
             "one JSON object a line on standard output for every event (title, status, button, progress with "
             "bytes and rate, retry), the last one the result with its exit status and cause; nothing else goes "
             "there",
             optionFlag(options.json)},
            {"", 'v', "verbose", "", "show the log lines too (they always go to test.log)", optionFlag(options.verbose)},
            {"Payload:", 'o', "convert", "FILE", "write the GPS payload as transmit blocks to FILE and exit",
             text(options.convertPath)},
            {"", 0, "trust", "PUB.pem",
             "take only payloads signed with this ECDSA P-256 public key or with a key built into the tool (give "
             "it once per key)",
             optionAppend(options.trustedKeys)},
            {"", 0, "allow-unsigned", "",
             "with trusted keys, take unsigned archives and loose image files too (an archive signed by another key "
             "is still refused)",
             optionFlag(options.allowUnsigned)},
            {"Information:", 0, "info", "", "tell what the payload holds and what the upgrade would send, and exit",
             optionFlag(options.info)},
            {"", 0, "outcomes", "",
             "list the exit statuses and every outcome the JSON result, the reports and the metrics name (with "
             "--json as one JSON object), and exit",
             optionFlag(options.outcomes)},
            {"", 0, "list-ports", "",
             "list the serial ports the tool would scan, with what the system knows of each, and exit",
             optionFlag(options.listPorts)},
            {"", 0, "probe", "HOST:PORT",
             "with --list-ports, also ask this serial device server whether it answers RFC 2217 (give it once per "
             "server)",
             optionAppend(options.probeServers)},
        },
        std::move(version), epilogue());
}

// The table must have been built on these same settings and options objects: parsing fills them
// through the table's setters, and the checks below read them directly.
CommandLineResult applyTerminalCommandLine(const OptionTable& table, const std::vector<std::string>& args,
                                           const UpgradeSettings& settings, CommandLineOptions& options) {
    std::vector<std::string> operands;
    const CommandLineResult parsed = table.parse(args, operands);
    // Any action other than Run goes back unchanged, before the operands and the combinations are
    // looked at.
    if (parsed.action != CommandLineAction::Run) return parsed;
    std::vector<std::string> given;
    // Empty operands are dropped, so an empty argument beside one file name still counts as one
    // payload.
    for (const std::string& operand : operands)
        if (!operand.empty()) given.push_back(operand);
    if (const std::string why = operandsRefused(given); !why.empty()) return table.refusal(why);
    // With no operand payloadPath is left untouched, the case in which the help promises the
    // payload appended to the program's file.
    if (!given.empty()) options.payloadPath = given.front();
    if (!options.probeServers.empty() && !options.listPorts) return table.refusal("--probe goes with --list-ports");
    // From here on --query and --all cannot both be set, so the checks below can treat them as
    // alternatives.
    if (options.query && (options.all || settings.recover || options.automatic || options.convertPath))
        return table.refusal("--query upgrades nothing: it goes without --all, --recover, --yes and --convert");
    // Repeats are counted, not distinct ports: the same device named twice already makes two.
    if (!options.all && !options.query && options.ports.size() > 1)
        return table.refusal("--port given more than once; add --all to upgrade the clocks on several ports");
    // Unlike the two checks that follow, this one does not let --query through: --query --jobs 4
    // is refused, since nothing is upgraded that would have to wait its turn.
    if (!options.all && (options.jobs || options.canary))
        return table.refusal("--jobs and --canary go with --all");
    if (!options.all && !options.query && (options.reportPath || options.metricsPath))
        return table.refusal("--report and --metrics go with --all or --query");
    if (!options.all && !options.query && options.portsFrom)
        return table.refusal("--ports-from goes with --all or --query");
    // Recover mode sends without asking first: only to the ports named, never to every port found.
    if (options.all && settings.recover && options.ports.empty() && !options.portsFrom)
        return table.refusal("--all --recover sends the clock image without asking first: name its ports with --port or "
                             "--ports-from");
    // A ports file has only been seen to be named by now; it is not opened here, so what it lists
    // plays no part in these checks.
    return {};
}
