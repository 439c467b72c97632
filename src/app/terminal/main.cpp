// zrvupdate for Linux: the same start-up and engine as the Windows tool, with a terminal front end.
#include <poll.h>
#include <atomic>
#include <signal.h>
#include <unistd.h>
#include <cstdlib>
#include <iostream>
#include <string>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>
#include "app/settings.h"
#include "version.h"
#include "app/exit_status.h"
#include "app/payload_info.h"
#include "app/settings_prompt.h"
#include "app/terminal/live_screen.h"
#include "app/terminal/terminal_io.h"
#include "app/terminal/terminal_view.h"
#include "app/terminal/fleet.h"
#include "app/startup.h"
#include "base/text.h"
#include "diag/clock.h"
#include "diag/log.h"
#include "app/terminal/ui_mailbox.h"
#include "engine/thread_mailbox.h"
#include "engine/status.h"
#include "engine/upgrade_engine.h"
#include "payload/loaders.h"
#include "serial/comm_device.h"
#include "serial/comm_device_network.h"
#include "serial/comm_device_posix.h"
#include "serial/port_list.h"

namespace {

// How long an unattended run looks for a clock unless --timeout says otherwise.
constexpr double defaultTimeoutSeconds = 60;
// How long every clock of a fleet (--all) has to answer unless --timeout says otherwise.
constexpr double defaultProbeSeconds = 10;

volatile sig_atomic_t interrupted = 0;
void onInterrupt(int) { interrupted = 1; }

// The terminal's part of the start-up: no file picker, and early ends as lines on standard error.
class TerminalStartup : public StartupFrontEnd {
public:
    explicit TerminalStartup(std::string program) : program_(std::move(program)) {}
    bool pickPayloadFile(PayloadSet&) override {
        logLineTo(std::cerr, program_, ": no upgrade data behind this program; name a payload file (see --help)");
        return false;
    }
    void report(StartupEnd end, const std::string& detail) override {
        switch (end) {
            case StartupEnd::PayloadNotLoaded: {
                const std::string& path = *commandLineOptions().payloadPath;
                logLineTo(std::cerr, "Unable to load upgrade data from ", path);
                logLineTo(std::cerr, program_, ": ", detail);
                break;
            }
            case StartupEnd::ConvertFailed: logLineTo(std::cerr, program_, ": cannot write ", detail); break;
            case StartupEnd::NoPorts:
                logLineTo(std::cerr, program_, ": No com ports detected. (name one with --port)");
                break;
            case StartupEnd::PortNotOpened:
                logLineTo(std::cerr, program_, ": Unable to open comm port. (", detail, ")");
                break;
            default: break;
        }
    }

private:
    std::string program_;
};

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
        std::cout << p.path;
        if (!p.driver.empty()) std::cout << "  driver=" << p.driver;
        if (!p.usbId.empty()) std::cout << "  usb=" << p.usbId;
        if (!p.manufacturer.empty()) std::cout << "  manufacturer=\"" << p.manufacturer << "\"";
        if (!p.product.empty()) std::cout << "  product=\"" << p.product << "\"";
        if (!p.serial.empty()) std::cout << "  serial=\"" << p.serial << "\"";
        if (p.accessible) std::cout << "  access=yes";
        else if (!p.group.empty() && p.group != "root")
            std::cout << "  access=no (group " << p.group << ": sudo usermod -aG " << p.group << " $USER, then log in again)";
        else std::cout << "  access=no";
        std::cout << "\n";
    }
    for (const std::string& server : servers) {
        const ServerProbe probe = probeDeviceServer(server, 2.0);
        if (!probe.reachable) std::cout << server << "  unreachable (" << probe.why << ")\n";
        else if (probe.rfc2217) std::cout << "rfc2217://" << server << "  rfc2217=yes\n";
        else std::cout << "tcp://" << server << "  rfc2217=no (raw TCP only: its line is the server's own)\n";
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
        logLineTo(std::cerr, program, ": ", options.payloadPath.value_or("the payload behind this program"), ": ",
                  why.message());
        return exit_status::noPayload;
    }
    std::cout << describePayload(set, archiveBytes(options));
    return exit_status::finished;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    UpgradeSettings& settings = serialSettings();
    CommandLineOptions& options = commandLineOptions();
    options.targetPort.reset();
    const CommandLineResult parsed = applyLinuxCommandLine(args, settings, options);
    switch (parsed.action) {
        case CommandLineAction::ShowVersion:
            std::cout << versionBanner << "\nzrvupdate " ZRV_VERSION_TEXT << std::endl;
            return 0;
        case CommandLineAction::ShowHelp: std::cout << linuxUsage(argv[0]); return 0;
        case CommandLineAction::UsageError:
            std::cerr << argv[0] << ": " << parsed.message << "\nTry '" << argv[0] << " --help' for more information.\n";
            return exit_status::usage;
        case CommandLineAction::Run: break;
    }
    if (options.listPorts) return listPorts(options.probeServers);
    if (options.info) return showInfo(options, argv[0]);
    const bool automatic = options.automatic;
    // An unattended run that finds no clock ends; so does any run given a time-out.
    const double timeout = options.timeoutSeconds.value_or(automatic ? defaultTimeoutSeconds : 0);
    PortList& ports = portList();
    PayloadSet& set = payloads();
    setTtyClassDir(ttyClassDir());  // where an adapter's latency timer is found
    auto port = createCommDevice();
    DeviceLink link(*port);
    UiMailbox ui;
    auto mailbox = createThreadMailbox();
    UpgradeEngine engine(*port, link, set, settings, ports, [] { return monotonicNow(); }, ui, *mailbox);

    TerminalStartup frontEnd(argv[0]);
    StartupContext context{settings, options, ports, set, *port, link, engine, true};
    // The log goes to test.log; to the terminal only with --verbose (never in JSON mode, where
    // standard output holds only events).
    context.logToStandardOutput = false;
    context.listPorts = [](PortList& list) { list.refreshFrom(ttyClassDir(), devDir()); };
    if (options.all) {
        // Every port named with --port, else every port of the scan list; each engine opens its own.
        if (!options.ports.empty()) {
            ports.clear();
            for (const std::string& name : options.ports) ports.append(utf8ToUtf16(name));
            context.listPorts = [](PortList&) {};
        }
        options.targetPort.reset();
        context.openPort = false;
    }
    LogLines logLines;
    if (options.verbose && !options.json) addSink(&logLines.stream());
    // The run's result: its exit status, and in JSON mode the last line.
    auto finish = [&](const char* outcome, int status) {
        if (options.json)
            emit(std::string("{\"event\":\"result\",\"outcome\":\"") + outcome + "\",\"exit\":" + std::to_string(status) + "}");
        return status;
    };
    if (const StartupEnd end = runStartup(context, frontEnd); end != StartupEnd::Ready) {
        for (const std::string& line : logLines.take()) std::cout << line << "\n";
        removeSink(&logLines.stream());
        return finish(end == StartupEnd::Converted ? "converted" : "not-started", exitStatusOf(end));
    }
    if (options.all) {
        removeSink(&logLines.stream());
        FleetConfig fleet;
        for (const std::u16string& name : ports.names()) fleet.ports.push_back(utf16ToUtf8(name));
        fleet.line = settings;
        fleet.probeSeconds = options.timeoutSeconds.value_or(defaultProbeSeconds);
        fleet.automatic = automatic;
        fleet.force = options.force;
        fleet.json = options.json;
        fleet.verbose = options.verbose;
        fleet.program = argv[0];
        return runFleet(fleet, set);
    }
    engine.probeEnded();  // as the progress window's initialisation leaves it
    engine.verifyClock = true;           // a clock upgrade ends with the clock's own word
    const bool interactive = isatty(0) != 0;
    // Bytes a progress step stands for: a GPS block or a clock record, known by the range.
    const size_t gpsBlocks = set.gpsImage.count();
    const uint32_t recordBytes = set.xgateImage.empty() ? 515u : 1027u;
    // A terminal shows the lines in place; log lines reach it only with --verbose.
    std::unique_ptr<LiveScreen> screen = options.json ? nullptr : LiveScreen::open();
    const TerminalView::Output output = options.json ? TerminalView::Output::Json
                                        : screen ? TerminalView::Output::Live
                                                 : TerminalView::Output::Lines;
    TerminalView view(automatic, interactive, output, [gpsBlocks, recordBytes](uint32_t progressMax) {
        return progressMax == gpsBlocks + 1 ? 128u : recordBytes;
    }, screen.get());
    KeyEcho echo(screen != nullptr && interactive);
    if (!settings.recover) view.show({UiMessage::ButtonText, u"Settings", 0});
    engine.refreshStatus();

    signal(SIGINT, onInterrupt);
    signal(SIGTERM, onInterrupt);
    int engineResult = 0;
    std::atomic<bool> engineDone{false};
    std::thread comms([&] {
        engineResult = engine.run();
        engineDone = true;
        ui.post({UiMessage::TitleText, {}, 0});  // wakes the loop below
    });
    // Recover mode asks the clock nothing, so there is no identification to wait for: an
    // unattended run presses the button at once (on a single port that starts the upgrade).
    if (automatic && settings.recover) mailbox->post(MsgButtonPressed);

    const TimeValue started = monotonicNow();
    bool closeSent = false;
    bool timedOut = false;
    bool skipped = false;
    bool keysOpen = interactive;
    std::string typed;  // keyboard input not yet ended by a line end
    std::optional<SettingsPrompt> prompt;  // made when first wanted: it reads the ports' details
    for (;;) {
        pollfd fds[2] = {{ui.waitHandle(), POLLIN, 0}, {keysOpen ? 0 : -1, POLLIN, 0}};
        poll(fds, 2, 200);
        UiMessage m;
        while (ui.take(m)) {
            uint32_t answer = view.show(m);
            // Unattended, a clock (or receiver) that already runs the payload's version is left
            // alone: nothing is sent (recover mode and --force upgrade anyway).
            if (answer == MsgButtonPressed && m.kind == UiMessage::ButtonText && automatic && !settings.recover &&
                !options.force && !skipped) {
                if (const std::string current = alreadyCurrent(set, link); !current.empty()) {
                    skipped = true;
                    answer = MsgDialogClosed;
                    view.print(">> already current: " + current + " runs the payload's version; nothing sent");
                    logLine("already current: ", current);
                }
            }
            if (answer != 0) mailbox->post(answer);
            // Where the window opens the settings dialog, a person at the terminal is asked.
            if (m.kind == UiMessage::OpenSettings && interactive && !automatic && !options.json) {
                if (!prompt) {
                    std::vector<std::string> details;
                    for (const PortInfo& info : describePorts(ttyClassDir(), devDir()))
                        details.push_back(info.path + "  " + info.driver);
                    if (details.size() != ports.count()) details.clear();  // the list was changed (--port)
                    prompt.emplace(settings, ports, std::move(details));
                }
                view.release();
                echo.set(true);
                std::cout << prompt->start() << std::flush;
            }
        }
        for (const std::string& line : logLines.take()) view.print(line);
        if (engineDone) break;
        if (interrupted && !closeSent) {
            closeSent = true;
            mailbox->post(MsgDialogClosed);
        }
        if (timeout > 0 && !closeSent && !view.clockFound() && monotonicNow() - started >= TimeValue(timeout)) {
            closeSent = true;
            timedOut = true;
            std::string tried;
            for (const auto& name : ports.names()) tried += (tried.empty() ? "" : ", ") + utf16ToUtf8(name);
            logLineTo(std::cerr, argv[0], ": no clock answered within ", timeout, " s on ", tried);
            mailbox->post(MsgDialogClosed);
        }
        if (fds[1].revents & (POLLIN | POLLHUP)) {
            char buffer[256];
            const ssize_t n = read(0, buffer, sizeof buffer);
            if (n <= 0) {
                keysOpen = false;  // end of input: no more keys, and no busy poll on it
            } else {
                typed.append(buffer, static_cast<size_t>(n));
                for (size_t end; (end = typed.find('\n')) != std::string::npos;) {
                    const std::string line = typed.substr(0, end);
                    typed.erase(0, end + 1);
                    if (prompt && prompt->isOpen()) {
                        const SettingsPrompt::Reply reply = prompt->answer(line);
                        std::cout << reply.text << std::flush;
                        if (reply.applied) mailbox->post(MsgSettingsApplied);
                        if (!prompt->isOpen()) {
                            view.release();  // the live lines go on below the answers
                            echo.set(false);
                        }
                    } else if (line == "q" || line == "Q") {
                        if (!closeSent) mailbox->post(MsgDialogClosed);
                        closeSent = true;
                    } else {
                        mailbox->post(MsgButtonPressed);
                    }
                }
            }
        }
    }
    comms.join();
    logLine("Comms thread finished");
    for (const std::string& line : logLines.take()) view.print(line);
    removeSink(&logLines.stream());
    if (engineResult != 0) return finish("failed", exit_status::failed);
    if (timedOut && engine.outcome == UpgradeOutcome::Closed) return finish("no-clock", exit_status::noClock);
    if (skipped && engine.outcome == UpgradeOutcome::Closed) return finish("already-current", exit_status::finished);
    return finish(outcomeName(engine.outcome), exitStatusOf(engine.outcome));
}
