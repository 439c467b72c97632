// zrvupdate for Linux: the same start-up and engine as the Windows tool, with a terminal front end.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include "app/exit_status.h"
#include "app/linux_options.h"
#include "app/payload_info.h"
#include "app/settings.h"
#include "app/startup.h"
#include "app/terminal/fleet.h"
#include "app/terminal/port_run.h"
#include "app/terminal/single.h"
#include "app/terminal/terminal_io.h"
#include "app/terminal/terminal_view.h"
#include "base/text.h"
#include "diag/log.h"
#include "payload/loaders.h"
#include "payload/signature.h"
#include "serial/comm_device_network.h"
#include "serial/comm_device_posix.h"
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
                cause_ = "cannot write " + report.subject;
                logLineTo(std::cerr, program_, ": ", visibleText(cause_));
                break;
            case StartupEnd::NoPorts:
                cause_ = "no serial port found";
                logLineTo(std::cerr, program_, ": No com ports detected. (name one with --port)");
                break;
            case StartupEnd::PortNotOpened:
                logLineTo(std::cerr, program_, ": Unable to open comm port. (", visibleText(cause_), ")");
                break;
            default: break;
        }
    }

private:
    std::string program_;
    std::string cause_;
};

// The public key of a --trust file; false with the reason (the system's, for a file that does not read).
bool readTrustedKey(const std::string& path, PublicKey& key, std::string& why) {
    // A PEM public key is a few hundred bytes; a file far larger is not one, and is not read whole.
    constexpr std::streamsize maxKeyFile = 64 * 1024;
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        why = "cannot be read (" + systemErrorText(errno != 0 ? errno : ENOENT) + ")";
        return false;
    }
    std::string pem(static_cast<size_t>(maxKeyFile) + 1, '\0');
    errno = 0;
    in.read(pem.data(), maxKeyFile + 1);
    if (in.bad() || (in.gcount() == 0 && errno != 0)) {  // a directory opens, then reads nothing (EISDIR)
        why = "cannot be read (" + systemErrorText(errno != 0 ? errno : EIO) + ")";
        return false;
    }
    pem.resize(static_cast<size_t>(in.gcount()));
    if (pem.size() > static_cast<size_t>(maxKeyFile)) {
        why = "larger than 64 KB: not a public key file";
        return false;
    }
    return parsePublicKeyPem(pem, key, &why);
}

// Where the system's serial ports are found; ZRV_SYS_CLASS_TTY and ZRV_DEV_DIR point elsewhere
// (a made-up system, for tests).
std::string ttyClassDir() {
    const char* dir = std::getenv("ZRV_SYS_CLASS_TTY");
    return dir != nullptr ? dir : "/sys/class/tty";
}
std::string devDir() {
    const char* dir = std::getenv("ZRV_DEV_DIR");
    return dir != nullptr ? dir : "/dev";
}

// Every port the scan would visit, one a line, with what sysfs knows of it; then the device
// servers named with --probe, and whether they answer RFC 2217.
int listPorts(const std::vector<std::string>& servers) {
    const auto ports = describePorts(ttyClassDir(), devDir());
    if (ports.empty() && servers.empty()) std::cout << "no serial ports found\n";
    for (const PortInfo& p : ports) {
        // Names and strings as the system and the adapter give them: shown escaped.
        std::cout << visibleText(p.path);
        if (!p.driver.empty()) std::cout << "  driver=" << visibleText(p.driver);
        if (!p.usbId.empty()) std::cout << "  usb=" << visibleText(p.usbId);
        if (!p.manufacturer.empty()) std::cout << "  manufacturer=\"" << visibleText(p.manufacturer) << "\"";
        if (!p.product.empty()) std::cout << "  product=\"" << visibleText(p.product) << "\"";
        if (!p.serial.empty()) std::cout << "  serial=\"" << visibleText(p.serial) << "\"";
        if (p.accessible) std::cout << "  access=yes";
        else if (!p.group.empty() && p.group != "root")
            std::cout << "  access=no (group " << p.group << ": sudo usermod -aG " << p.group << " $USER, then log in again)";
        else std::cout << "  access=no";
        std::cout << "\n";
    }
    for (const std::string& server : servers) {
        const ServerProbe probe = probeDeviceServer(server, 2.0);
        const std::string shown = visibleText(server);
        if (!probe.reachable) std::cout << shown << "  unreachable (" << visibleText(probe.why) << ")\n";
        else if (probe.rfc2217) std::cout << "rfc2217://" << shown << "  rfc2217=yes\n";
        else std::cout << "tcp://" << shown << "  rfc2217=no (raw TCP only: its line is the server's own)\n";
    }
    return exit_status::finished;
}

// The archive's own bytes, for its directory: the named .qor file, or the archive behind this
// program; empty for other payloads.
std::vector<uint8_t> archiveBytes(const CommandLineOptions& options) {
    std::string path = options.payloadPath.value_or("/proc/self/exe");
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (options.payloadPath) {
        const size_t dot = path.rfind('.');
        if (dot == std::string::npos || !equalNoCase(path.substr(dot + 1), "qor")) bytes.clear();
        return bytes;
    }
    Trailer trailer;
    if (bytes.size() <= 1024 || bytes.size() > 0xFFFFFFFFu ||
        !scanTrailer(bytes.data() + bytes.size() - 1024, static_cast<uint32_t>(bytes.size()), trailer) ||
        !equalNoCase(trailer.type, "qor"))
        return {};
    return std::vector<uint8_t>(bytes.begin() + (trailer.tagOffset - trailer.length), bytes.begin() + trailer.tagOffset);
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
    std::cout << visibleLines(describePayload(set, archiveBytes(options)));
    return exit_status::finished;
}

// The run's end before any engine ran: in JSON mode the last line says why.
int startupEnded(StartupEnd end, const CommandLineOptions& options, const std::string& cause) {
    const int status = exitStatusOf(end);
    if (options.json) emitResult(end == StartupEnd::Converted ? "converted" : "not-started", status, cause);
    return status;
}

FleetConfig fleetConfig(const PortRun& run, const CommandLineOptions& options, const char* program) {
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
    return fleet;
}

SingleConfig singleConfig(const CommandLineOptions& options, const char* program) {
    SingleConfig single;
    single.automatic = options.automatic;
    single.force = options.force;
    single.json = options.json;
    single.verbose = options.verbose;
    // An unattended run that finds no clock ends; so does any run given a time-out.
    single.timeoutSeconds = options.timeoutSeconds.value_or(options.automatic ? defaultTimeoutSeconds : 0);
    single.program = program;
    single.portDetails = [] {
        std::vector<std::string> details;
        for (const PortInfo& info : describePorts(ttyClassDir(), devDir())) details.push_back(info.path + "  " + info.driver);
        return details;
    };
    return single;
}

// Start-up as both programs run it, on the session's first port run: the log, the payload, the
// port list and (for one clock) the port opened and asked.
StartupEnd startUp(PortRun& run, CommandLineOptions& options, TerminalStartup& frontEnd) {
    StartupContext context{run.settings, options, run.ports, run.payloads, *run.session.device, run.session.link, run.session.engine, true};
    // The log goes to test.log; to the terminal only with --verbose (never in JSON mode, where
    // standard output holds only events).
    context.logToStandardOutput = false;
    context.listPorts = [](PortList& list) { list.refreshFrom(ttyClassDir(), devDir()); };
    context.payloadOptional = options.query;
    if (options.all || options.query) {
        // Every port named with --port, else every port of the scan list; each engine opens its own.
        if (!options.ports.empty()) {
            context.listPorts = [](PortList& list) {
                list.clear();
                for (const std::string& name : commandLineOptions().ports) list.append(utf8ToUtf16(name));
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

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    UpgradeSettings& settings = serialSettings();
    CommandLineOptions& options = commandLineOptions();
    options.targetPort.reset();
    const OptionTable table = linuxOptionTable(argv[0], std::string(versionBanner) + "\nzrvupdate " ZRV_VERSION_TEXT,
                                               settings, options);
    if (const auto end = table.conclude(applyLinuxCommandLine(table, args, settings, options))) return *end;
    for (const std::string& path : options.trustedKeys) {
        PublicKey key;
        std::string why;
        if (readTrustedKey(path, key, why)) {
            payloadTrust().keys.push_back(std::move(key));
            continue;
        }
        std::cerr << argv[0] << ": --trust " << visibleText(path) << ": " << why << "\n";
        return exit_status::usage;
    }
    payloadTrust().allowUnsigned = options.allowUnsigned;
    if (options.listPorts) return listPorts(options.probeServers);
    if (options.info) return showInfo(options, argv[0]);
    if (options.portsFrom) {
        if (const std::string why = readPortsFile(*options.portsFrom, options.ports); !why.empty()) {
            std::cerr << argv[0] << ": " << visibleText(why) << "\n";
            return exit_status::usage;
        }
    }
    setTtyClassDir(ttyClassDir());  // where an adapter's latency timer is found
    PortRun run(settings, {});
    TerminalStartup frontEnd(argv[0]);
    if (const StartupEnd end = startUp(run, options, frontEnd); end != StartupEnd::Ready)
        return startupEnded(end, options, frontEnd.cause());
    if (options.all || options.query) return runFleet(fleetConfig(run, options, argv[0]), run.payloads);
    return runSingle(run, singleConfig(options, argv[0]));
}
