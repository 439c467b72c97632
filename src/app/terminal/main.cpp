// zrvupdate for Linux: the same start-up and engine as the Windows tool, with a terminal front end.
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include "app/exit_status.h"
#include "app/payload_info.h"
#include "app/settings.h"
#include "app/session/outcomes.h"
#include "app/startup.h"
#include "app/terminal/fleet.h"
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
#include "serial/comm_device_posix.h"
#include "serial/port_list.h"
#include "version.h"

namespace {

// How long an unattended run looks for a clock unless --timeout says otherwise.
constexpr double defaultTimeoutSeconds = 60;
// How long every clock of a fleet (--all) has to answer unless --timeout says otherwise.
constexpr double defaultProbeSeconds = 10;

// Ctrl-C (or SIGTERM) while start-up runs, before the session's own handling takes over: noted,
// and a descriptor turns readable that the port watches while it opens (a network port's connect
// and its server's answer may take seconds), so that the open ends at once. At an interactive
// terminal a line "q" does the same, as it does once the session runs.
class StartupInterrupt {
public:
    StartupInterrupt() {
        raised_ = 0;
        eventFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        struct sigaction action {};
        action.sa_handler = onSignal;
        action.sa_flags = SA_RESTART;  // as signal(2) installs the session's handlers
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, nullptr);
        sigaction(SIGTERM, &action, nullptr);
        if (isatty(0) != 0) {
            stopFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
            if (stopFd_ >= 0) keys_ = std::thread([this] { readKeys(); });
        }
    }
    ~StartupInterrupt() {
        stopKeys();
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        const int fd = eventFd_;
        eventFd_ = -1;
        if (fd >= 0) ::close(fd);
    }
    StartupInterrupt(const StartupInterrupt&) = delete;
    StartupInterrupt& operator=(const StartupInterrupt&) = delete;

    // Readable once the user asked to end (invalid without its descriptor: nothing is watched).
    WaitHandle handle() const { return {eventFd_, POLLIN}; }
    static bool raised() { return raised_ != 0; }
    // The keyboard is the session's from here: lines typed while the port opened, other than
    // "q", are dropped (the window they would act on was not up yet).
    void stopKeys() {
        if (!keys_.joinable()) return;
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(stopFd_, &one, sizeof one);
        keys_.join();
        ::close(stopFd_);
        stopFd_ = -1;
    }

private:
    static void onSignal(int) { markRaised(); }
    // Async-signal-safe: a flag and a write(2).
    static void markRaised() {
        const int saved = errno;
        raised_ = 1;
        if (const int fd = eventFd_; fd >= 0) {
            const uint64_t one = 1;
            [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
        }
        errno = saved;
    }
    void readKeys() {
        KeyboardLines keys(true);
        while (!keys.ended()) {
            pollfd fds[2] = {{keys.fd(), POLLIN, 0}, {stopFd_, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
            if (fds[1].revents != 0) return;
            if (fds[0].revents == 0) continue;
            for (const std::string& line : keys.read())
                if (line == "q" || line == "Q") markRaised();
        }
    }

    // Lock-free atomics: written by the signal handler and by the keyboard's thread.
    static_assert(std::atomic<int>::is_always_lock_free);
    static inline std::atomic<int> raised_{0};
    static inline std::atomic<int> eventFd_{-1};
    int stopFd_ = -1;
    std::thread keys_;
};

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
            std::cout << "  access=no (group " << p.group << ": " << joinGroupAdvice(p.group) << ")";
        else std::cout << "  access=no";
        std::cout << "\n";
    }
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
    std::cout << visibleLines(describePayload(set, archiveBytes(options.payloadPath, "/proc/self/exe")));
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
    fleet.recoverArgs = recoverArgs(options);
    return fleet;
}

SingleConfig singleConfig(const CommandLineOptions& options, const char* program) {
    SingleConfig single;
    single.recoverArgs = recoverArgs(options);
    single.automatic = options.automatic;
    single.force = options.force;
    single.json = options.json;
    single.verbose = options.verbose;
    // An unattended run that finds no clock ends; so does any run given a time-out.
    single.timeoutSeconds = options.timeoutSeconds.value_or(options.automatic ? defaultTimeoutSeconds : 0);
    single.program = program;
    single.portDetails = [] {
        std::map<std::string, std::string> details;
        for (const PortInfo& info : describePorts(ttyClassDir(), devDir())) details[info.path] = info.path + "  " + info.driver;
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

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    UpgradeSettings& settings = serialSettings();
    CommandLineOptions& options = commandLineOptions();
    options.targetPort.reset();
    const OptionTable table = terminalOptionTable(argv[0], "zrvupdate " ZRV_VERSION_TEXT,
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
    StartupInterrupt interrupt;
    run.session.device->setInterruptHandle(interrupt.handle());
    const StartupEnd end = startUp(run, options, frontEnd);
    run.session.device->setInterruptHandle({});
    interrupt.stopKeys();
    if (StartupInterrupt::raised()) return startupInterrupted(end, options, run.settings);
    if (end != StartupEnd::Ready) return startupEnded(end, options, frontEnd.cause());
    if (options.all || options.query) {
        FleetConfig fleet = fleetConfig(run, options, argv[0]);
        fleet.interrupt = interrupt.handle();  // its ports' hosts are looked up before the engines start
        return runFleet(fleet, run.payloads);
    }
    return runSingle(run, singleConfig(options, argv[0]));
}
