// zrvupdate for Linux terminals and zrvupdate-cli.exe for Windows consoles: the same start-up and
// engine as the Windows desktop tool, with a terminal front end.
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include "app/exit_status.h"
#include "app/payload_info.h"
#include "app/settings.h"
#include "app/session/outcomes.h"
#include "app/startup.h"
#include "app/terminal/fleet.h"
#include "app/terminal/front_end_wait.h"
#include "app/terminal/host_ports.h"
#include "app/terminal/port_run.h"
#include "app/terminal/ports_file.h"
#include "app/terminal/single.h"
#include "app/terminal/terminal_io.h"
#include "app/terminal/terminal_options.h"
#include "app/terminal/terminal_view.h"
#include "base/text.h"
#include "diag/log.h"
#include "payload/load_payloads.h"
#include "payload/regular_file.h"
#include "payload/signature.h"
#include "payload/trailer.h"
#include "serial/comm_device_network.h"
#include "serial/port_list.h"
#include "version.h"

namespace {

// How long an unattended run looks for a clock unless --timeout says otherwise.
constexpr double defaultTimeoutSeconds = 60;
// How long every clock of a fleet (--all) has to answer unless --timeout says otherwise.
constexpr double defaultProbeSeconds = 10;

// The terminal's part of the start-up: no file picker, and early ends as lines on standard error.
class TerminalStartup : public StartupFrontEnd {
public:
    explicit TerminalStartup(std::string program) : program_(std::move(program)) {}
    bool pickPayloadFile(PayloadSet&) override {
        cause_ = "no upgrade data behind this program; name a payload file (see --help)";
        logLineTo(std::cerr, program_, ": ", cause_);
        return false;
    }
    // Why start-up ended early, for the JSON result.
    const std::string& cause() const { return cause_; }
    void report(const StartupReport& report) override {
        cause_ = report.text();
        switch (report.end) {
            case StartupEnd::PayloadNotLoaded:
                logLineTo(std::cerr, "Unable to load upgrade data from ", visibleText(report.subject));
                logLineTo(std::cerr, program_, ": ", visibleText(cause_));
                break;
            case StartupEnd::ConvertFailed:
                // The reason names the file.
                cause_ = report.status.ok() ? "cannot write " + report.subject : report.status.message();
                logLineTo(std::cerr, program_, ": ", visibleText(cause_));
                break;
            case StartupEnd::NoPorts:
                cause_ = "no serial port found";
                logLineTo(std::cerr, program_, ": No com ports detected. (name one with --port)");
                break;
            case StartupEnd::PortNotOpened:
                // An open the user cut short is no failure to report: the run ends as interrupted.
                if (StartupInterrupt::raised()) break;
                logLineTo(std::cerr, program_, ": Unable to open comm port. (", visibleText(cause_), ")");
                break;
            default: break;
        }
    }

private:
    std::string program_;
    std::string cause_;
};

// The public key of a --trust file; false with the reason (the system's, for a file that does not
// read; a FIFO or a device is refused before it is read).
bool readTrustedKey(const std::string& path, PublicKey& key, std::string& why) {
    // A PEM public key is a few hundred bytes; a file far larger is not one, and is not read whole.
    constexpr uint64_t maxKeyFile = 64 * 1024;
    BinFile::RegularFile file(path);
    std::string pem;
    if (file.size() > maxKeyFile) {
        why = "larger than 64 KB: not a public key file";
        return false;
    }
    if (!file.readAll(pem, maxKeyFile)) {
        why = "cannot be read (" + file.why() + ")";
        return false;
    }
    return parsePublicKeyPem(pem, key, &why);
}

// Every port the scan would visit, one a line, with what the system knows of it; then the device
// servers named with --probe, and whether they answer RFC 2217.
int listPorts(const std::vector<std::string>& servers) {
    if (!printHostPorts() && servers.empty()) std::cout << "no serial ports found\n";
    for (const std::string& server : servers) {
        const ServerProbe probe = probeDeviceServer(server, 2.0);
        const std::string shown = visibleText(server);
        if (!probe.reachable) std::cout << shown << "  unreachable (" << visibleText(probe.why) << ")\n";
        else if (probe.rfc2217) std::cout << rfc2217Scheme << shown << "  rfc2217=yes\n";
        else std::cout << rawTcpScheme << shown << "  rfc2217=no (raw TCP only: its line is the server's own)\n";
    }
    return exit_status::finished;
}

int showInfo(const CommandLineOptions& options, const std::string& program) {
    PayloadSet set;
    Status why;
    const char* path = options.payloadPath ? options.payloadPath->c_str() : nullptr;
    if (!loadPayloads(set, path, &why)) {
        logLineTo(std::cerr, program, ": ", visibleText(options.payloadPath.value_or("the payload behind this program")),
                  ": ", visibleText(why.message()));
        return exit_status::noPayload;
    }
    // Versions, names and the caption come from the file: each line shown escaped.
    std::cout << visibleLines(describePayload(set, archiveBytes(options.payloadPath, ownExecutable())));
    return exit_status::finished;
}

// The run's end before any engine ran: in JSON mode the last line says why.
int startupEnded(StartupEnd end, const CommandLineOptions& options, const std::string& cause) {
    const int status = exitStatusOf(end);
    if (options.json) emitResult(end == StartupEnd::Converted ? Outcome::Converted : Outcome::NotStarted, status, cause);
    return status;
}

// What follows the port in the command that finishes an upgrade left in the boot loader: the
// options that load the same payload, and its file.
std::string recoverArgs(const CommandLineOptions& options) {
    std::string args;
    for (const std::string& key : options.trustedKeys) args += " --trust " + shellWord(key);
    if (options.allowUnsigned) args += " --allow-unsigned";
    if (options.payloadPath) args += " " + shellWord(*options.payloadPath);
    return args;
}

// The run's end when the user interrupted start-up: as an interrupt ends it later on, exit
// status 130 and, in JSON mode, the result line of a run ended before a result (a single clock's
// "closed", a fleet's or a query's "interrupted").
int startupInterrupted(StartupEnd end, const CommandLineOptions& options, const UpgradeSettings& settings) {
    std::string cause = "ended by the user before a result";
    if (end == StartupEnd::PortNotOpened) cause = "ended by the user while " + utf16ToUtf8(settings.portName) + " was opening";
    logLine("interrupted: ", cause);
    const bool manyPorts = options.all || options.query;
    if (options.json)
        emitResult(manyPorts ? Outcome::Interrupted : Outcome::Closed, cause);
    return exit_status::interrupted;
}

FleetConfig fleetConfig(const PortRun& run, const CommandLineOptions& options, const std::string& program) {
    FleetConfig fleet;
    for (const std::u16string& name : run.ports.names()) fleet.ports.push_back(utf16ToUtf8(name));
    fleet.line = run.settings;
    fleet.probeSeconds = options.timeoutSeconds.value_or(defaultProbeSeconds);
    fleet.query = options.query;
    fleet.automatic = options.automatic;
    fleet.force = options.force;
    fleet.jobs = options.jobs;
    fleet.canary = options.canary;
    fleet.reportPath = options.reportPath.value_or("");
    fleet.metricsPath = options.metricsPath.value_or("");
    fleet.json = options.json;
    fleet.verbose = options.verbose;
    fleet.program = program;
    fleet.recoverArgs = recoverArgs(options);
    return fleet;
}

SingleConfig singleConfig(const CommandLineOptions& options, const std::string& program) {
    SingleConfig single;
    single.recoverArgs = recoverArgs(options);
    single.automatic = options.automatic;
    single.force = options.force;
    single.json = options.json;
    single.verbose = options.verbose;
    // An unattended run that finds no clock ends; so does any run given a time-out.
    single.timeoutSeconds = options.timeoutSeconds.value_or(options.automatic ? defaultTimeoutSeconds : 0);
    single.program = program;
    single.portDetails = hostPortDetails;
    return single;
}

// Start-up as both programs run it, on the session's first port run: the log, the payload, the
// port list and (for one clock) the port opened and asked.
StartupEnd startUp(PortRun& run, CommandLineOptions& options, TerminalStartup& frontEnd) {
    StartupContext context{run.settings, options, run.ports, run.payloads, *run.session.device, run.session.link, run.session.engine, true};
    // The log goes to test.log; to the terminal only with --verbose (never in JSON mode, where
    // standard output holds only events).
    context.logToStandardOutput = false;
    context.listPorts = refreshHostPorts;
    context.payloadOptional = options.query;
    if (options.all || options.query) {
        // Every port named with --port, else every port of the scan list; each engine opens its own.
        if (!options.ports.empty()) {
            context.listPorts = [&options](PortList& list) {
                list.clear();
                for (const std::string& name : options.ports) list.append(utf8ToUtf16(name));
            };
        }
        options.targetPort.reset();
        context.openPort = false;
    }
    LogLines logLines;
    if (options.verbose && !options.json) addSink(&logLines.stream());
    const StartupEnd end = runStartup(context, frontEnd);
    removeSink(&logLines.stream());
    if (end != StartupEnd::Ready)
        for (const std::string& line : logLines.take()) std::cout << line << "\n";
    return end;
}

// The run, from its arguments to its exit status.
int runTerminal(const std::string& program, const std::vector<std::string>& args) {
    UpgradeSettings& settings = serialSettings();
    CommandLineOptions& options = commandLineOptions();
    options.targetPort.reset();
    const OptionTable table = terminalOptionTable(program, "zrvupdate " ZRV_VERSION_TEXT,
                                                 settings, options);
    if (const auto end = table.conclude(applyTerminalCommandLine(table, args, settings, options))) return *end;
    if (options.outcomes) {
        std::cout << (options.json ? outcomesJson() + "\n" : outcomesText()) << std::flush;
        return exit_status::finished;
    }
    for (const std::string& path : options.trustedKeys) {
        PublicKey key;
        std::string why;
        if (readTrustedKey(path, key, why)) {
            payloadTrust().keys.push_back(std::move(key));
            continue;
        }
        std::cerr << program << ": --trust " << visibleText(path) << ": " << why << "\n";
        return exit_status::usage;
    }
    payloadTrust().allowUnsigned = options.allowUnsigned;
    if (options.listPorts) return listPorts(options.probeServers);
    if (options.info) return showInfo(options, program);
    if (options.portsFrom) {
        if (const std::string why = readPortsFile(*options.portsFrom, options.ports); !why.empty()) {
            std::cerr << program << ": " << visibleText(why) << "\n";
            return exit_status::usage;
        }
    }
    prepareHostPorts();
    PortRun run(settings, {});
    TerminalStartup frontEnd(program);
    StartupInterrupt interrupt;
    run.session.device->setInterruptHandle(interrupt.handle());
    const StartupEnd end = startUp(run, options, frontEnd);
    run.session.device->setInterruptHandle({});
    interrupt.stopKeys();
    if (StartupInterrupt::raised()) return startupInterrupted(end, options, run.settings);
    if (end != StartupEnd::Ready) return startupEnded(end, options, frontEnd.cause());
    if (options.all || options.query) {
        FleetConfig fleet = fleetConfig(run, options, program);
        fleet.interrupt = interrupt.handle();  // its ports' hosts are looked up before the engines start
        return runFleet(fleet, run.payloads);
    }
    return runSingle(run, singleConfig(options, program));
}

}  // namespace

int main(int argc, char** argv) {
    prepareConsole();
    const std::vector<std::string> args = programArguments(argc, argv);
    const int status = runTerminal(args.empty() ? "zrvupdate" : args.front(), {args.begin() + (args.empty() ? 0 : 1), args.end()});
    InterruptSignals::runWritten();
    return status;
}
