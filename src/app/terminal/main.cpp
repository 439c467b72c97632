// zrvupdate for Linux: the same start-up and engine as the Windows tool, with a terminal front end.
#include <poll.h>
#include <atomic>
#include <signal.h>
#include <termios.h>
#include <unistd.h>
#include <cstdlib>
#include <iostream>
#include <string>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <iterator>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include "app/settings.h"
#include "app/exit_status.h"
#include "app/payload_info.h"
#include "app/settings_prompt.h"
#include "app/terminal/live_screen.h"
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
#include "serial/comm_device_posix.h"
#include "serial/port_list.h"

namespace {

// How long an unattended run looks for a clock unless --timeout says otherwise.
constexpr double defaultTimeoutSeconds = 60;

volatile sig_atomic_t interrupted = 0;
void onInterrupt(int) { interrupted = 1; }

// Keeps typed keys from echoing while the live lines are drawn (an echoed line end would move
// them down); the settings prompt turns the echo on while it asks. Restored at the end.
class KeyEcho {
public:
    explicit KeyEcho(bool manage) {
        if (manage && tcgetattr(0, &saved_) == 0) managed_ = true;
        set(false);
    }
    ~KeyEcho() {
        if (managed_) tcsetattr(0, TCSANOW, &saved_);
    }
    KeyEcho(const KeyEcho&) = delete;
    KeyEcho& operator=(const KeyEcho&) = delete;
    void set(bool on) {
        if (!managed_) return;
        termios t = saved_;
        if (on) t.c_lflag |= ECHO;
        else t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(0, TCSANOW, &t);
    }

private:
    termios saved_{};
    bool managed_ = false;
};

// Log lines for the terminal (--verbose): collected from any thread, shown by the main loop
// above the live lines.
class LogLines {
public:
    std::ostream& stream() { return stream_; }
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> lines;
        std::string text = buffer_.str();
        size_t start = 0;
        for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            lines.push_back(text.substr(start, end - start));
        buffer_.str(text.substr(start));
        buffer_.seekp(0, std::ios::end);
        return lines;
    }

private:
    class Buffer : public std::stringbuf {
    public:
        explicit Buffer(LogLines& owner) : owner_(owner) {}
    protected:
        std::streamsize xsputn(const char* s, std::streamsize n) override {
            std::lock_guard<std::mutex> lock(owner_.mutex_);
            owner_.buffer_.write(s, n);
            return n;
        }
        int_type overflow(int_type c) override {
            if (traits_type::eq_int_type(c, traits_type::eof())) return 0;
            std::lock_guard<std::mutex> lock(owner_.mutex_);
            owner_.buffer_.put(traits_type::to_char_type(c));
            return c;
        }
    private:
        LogLines& owner_;
    };
    std::mutex mutex_;
    std::ostringstream buffer_;
    Buffer streamBuffer_{*this};
    std::ostream stream_{&streamBuffer_};
};

// A JSON string: quotes, backslash and control characters escaped; UTF-8 passes as it is.
std::string jsonText(const std::u16string& text) {
    std::string out = "\"";
    for (const char c : utf16ToUtf8(text)) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

const char* outcomeName(UpgradeOutcome outcome) {
    switch (outcome) {
        case UpgradeOutcome::ClockFinished: return "clock-finished";
        case UpgradeOutcome::ClockFailed: return "clock-failed";
        case UpgradeOutcome::ClockNotConfirmed: return "clock-not-confirmed";
        case UpgradeOutcome::GpsFinished: return "gps-finished";
        case UpgradeOutcome::GpsFailed: return "gps-failed";
        case UpgradeOutcome::DataUnavailable: return "data-unavailable";
        case UpgradeOutcome::Closed: return "closed";
        case UpgradeOutcome::None: break;
    }
    return "none";
}

// One JSON object a line on standard output (the --json mode).
void emit(const std::string& object) {
    std::lock_guard<std::mutex> lock(logMutex());
    std::cout << object << std::endl;
}

// What the dialog would show: redrawn in place on a terminal (LiveScreen), as plain lines
// otherwise, or as JSON events.
class TerminalView {
public:
    using BlockBytes = std::function<uint32_t(uint32_t progressMax)>;
    TerminalView(bool automatic, bool interactive, bool json, BlockBytes blockBytes, LiveScreen* screen)
        : automatic_(automatic), interactive_(interactive), json_(json), blockBytes_(std::move(blockBytes)),
          screen_(screen) {}

    // Renders one message; returns the thread message the front end answers it with, or 0.
    uint32_t show(const UiMessage& m) {
        track(m);
        if (json_) showJson(m);
        else if (screen_ != nullptr) redraw();
        else showLines(m);
        if (m.kind == UiMessage::ButtonText && m.text == u"Ok") clockFound_ = true;
        if (!automatic_) return 0;
        // Unattended: start once the clock is identified, close once a result shows.
        if (m.kind == UiMessage::ButtonText && m.text == u"Ok" && !pressedStart_) {
            pressedStart_ = true;
            return MsgButtonPressed;
        }
        if (m.kind == UiMessage::Outcome && !pressedClose_) {
            pressedClose_ = true;
            return MsgButtonPressed;
        }
        return 0;
    }

    // A line of text that stays (a log line with --verbose, the settings prompt): above the
    // live lines on a terminal.
    void print(const std::string& text) {
        if (screen_ != nullptr) screen_->printAbove(text);
        else say(text);
    }
    // Leaves the live lines where they are (the settings prompt is written below them).
    void release() {
        if (screen_ != nullptr) screen_->release();
    }

    // A clock answered (or settings named its port): the button reads "Ok".
    bool clockFound() const { return clockFound_; }

private:
    void track(const UiMessage& m) {
        switch (m.kind) {
            case UiMessage::TitleText:
                if (!m.text.empty()) title_ = m.text;
                break;
            case UiMessage::StatusText: status_ = m.text; break;
            case UiMessage::ButtonText: button_ = m.text; break;
            case UiMessage::ButtonEnabled: enabled_ = m.value != 0; break;
            case UiMessage::ProgressRange:
                progressMax_ = m.value;
                position_ = 0;
                rangeStart_ = positionAt_ = monotonicNow();
                break;
            case UiMessage::ProgressPosition:
                position_ = m.value;
                positionAt_ = monotonicNow();
                break;
            default: break;
        }
    }

    // "[#####-----]  42%  210/500  11.2 kB/s  0:12 left"
    std::string progressText() const {
        if (progressMax_ <= 1) return {};
        const uint32_t total = progressMax_ - 1;
        const uint32_t done = std::min(position_, total);
        const int width = 30;
        const int filled = static_cast<int>(static_cast<uint64_t>(done) * width / total);
        std::string bar = "[" + std::string(static_cast<size_t>(filled), '#') + std::string(static_cast<size_t>(width - filled), '-') + "]";
        const double bytes = static_cast<double>(done) * blockBytes_(progressMax_);
        const double seconds = (positionAt_ - rangeStart_).toMilliseconds() / 1000.0;  // up to the last step
        const double rate = seconds > 0.2 ? bytes / seconds : 0;
        char text[128];
        std::snprintf(text, sizeof text, "%s %3u%%  %u/%u  %.1f kB/s", bar.c_str(),
                      static_cast<unsigned>(static_cast<uint64_t>(done) * 100 / total), done, total, rate / 1000);
        std::string line = text;
        if (rate > 0 && done < total) {
            const int left = static_cast<int>(static_cast<double>(total - done) * blockBytes_(progressMax_) / rate + 0.5);
            std::snprintf(text, sizeof text, "  %d:%02d left", left / 60, left % 60);
            line += text;
        }
        return line;
    }

    std::string hintText() const {
        std::string hint;
        if (interactive_ && !automatic_ && enabled_ && !button_.empty()) hint = "[Enter] " + utf16ToUtf8(button_) + "   ";
        return hint + (interactive_ ? "[q] quit" : "");
    }

    void redraw() {
        const std::string& b = screen_->bold();
        const std::string& n = screen_->normal();
        std::vector<std::string> lines = {"== " + b + utf16ToUtf8(title_) + n, ">> " + utf16ToUtf8(status_)};
        if (const std::string progress = progressText(); !progress.empty()) lines.push_back("   " + progress);
        lines.push_back("   " + hintText());
        screen_->draw(lines);
    }

    void showJson(const UiMessage& m) {
        switch (m.kind) {
            case UiMessage::TitleText:
                if (!m.text.empty()) emit("{\"event\":\"title\",\"text\":" + jsonText(m.text) + "}");
                break;
            case UiMessage::StatusText: emit("{\"event\":\"status\",\"text\":" + jsonText(m.text) + "}"); break;
            case UiMessage::ButtonText: emit("{\"event\":\"button\",\"label\":" + jsonText(m.text) + "}"); break;
            case UiMessage::ButtonEnabled:
                emit(std::string("{\"event\":\"button\",\"enabled\":") + (m.value != 0 ? "true" : "false") + "}");
                break;
            case UiMessage::OpenSettings: emit("{\"event\":\"settings-wanted\"}"); break;
            case UiMessage::ProgressPosition: {
                if (progressMax_ == 0) break;
                const uint64_t bytes = static_cast<uint64_t>(m.value) * blockBytes_(progressMax_);
                const double seconds = (monotonicNow() - rangeStart_).toMilliseconds() / 1000.0;
                char rate[32];
                std::snprintf(rate, sizeof rate, "%.0f", seconds > 0 ? static_cast<double>(bytes) / seconds : 0.0);
                emit("{\"event\":\"progress\",\"position\":" + std::to_string(m.value) +
                     ",\"total\":" + std::to_string(progressMax_ - 1) + ",\"bytes\":" + std::to_string(bytes) +
                     ",\"bytes_per_second\":" + rate + "}");
                break;
            }
            default: break;  // the result line ends the run
        }
    }

    // Without a terminal: a line per change of the title or status, a progress line at most
    // every few seconds (and at the start and end of a transfer).
    void showLines(const UiMessage& m) {
        switch (m.kind) {
            case UiMessage::TitleText:
                if (!m.text.empty() && m.text != shownTitle_) say("== " + utf16ToUtf8(m.text));
                if (!m.text.empty()) shownTitle_ = m.text;
                break;
            case UiMessage::StatusText:
                if (m.text != shownStatus_) say(">> " + utf16ToUtf8(m.text));
                shownStatus_ = m.text;
                break;
            case UiMessage::ButtonText:
            case UiMessage::ButtonEnabled:
                if (const std::string hint = hintText(); interactive_ && hint != shownHint_) {
                    shownHint_ = hint;
                    say("   " + hint);
                }
                break;
            case UiMessage::OpenSettings:
                if (automatic_ || !interactive_)
                    say("!! no clock found on the serial ports; check the cable, or name the port with --port and "
                        "the speed with --speed");
                break;
            case UiMessage::ProgressPosition: {
                const TimeValue now = monotonicNow();
                const bool ends = progressMax_ > 1 && position_ + 1 >= progressMax_;
                if (position_ == 0 || ends || now - lastProgressLine_ >= TimeValue(progressLineSeconds)) {
                    if (const std::string text = progressText(); !text.empty() && text != lastProgress_) say("   " + text);
                    lastProgress_ = progressText();
                    lastProgressLine_ = now;
                }
                break;
            }
            default: break;
        }
    }

    void say(const std::string& line) { logLineTo(std::cout, line); }

    // Plain lines: a progress line at most this often.
    static constexpr double progressLineSeconds = 5.0;

    bool automatic_;
    bool interactive_;
    bool json_;
    BlockBytes blockBytes_;
    LiveScreen* screen_;
    std::u16string title_, status_, button_, shownTitle_, shownStatus_;
    std::string shownHint_, lastProgress_;
    bool enabled_ = true;
    bool pressedStart_ = false;
    bool pressedClose_ = false;
    bool clockFound_ = false;
    uint32_t progressMax_ = 0;
    uint32_t position_ = 0;
    TimeValue rangeStart_;
    TimeValue positionAt_;
    TimeValue lastProgressLine_;
};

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

// "clock F2.20" when the identified clock (or receiver) runs the version the upgrade would send,
// else empty. Read right after the identification, when the engine waits for the button.
std::string alreadyCurrent(const PayloadSet& set, const DeviceLink& link) {
    if (set.clockLoaded()) {
        if (set.gpsLoaded()) return {};  // the receiver's version is not known before the clock upgrade
        for (const TxFile* f : {&set.xgateImage, &set.nonXgateImage})
            if (!f->empty() && sameVersion(link.clockVersion(), f->label)) return "clock " + link.clockVersion();
        return {};
    }
    if (set.gpsLoaded() && sameVersion(link.gpsVersion(), set.gpsImage.label)) return "GPS receiver " + link.gpsVersion();
    return {};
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

// Every port the scan would visit, one a line, with what sysfs knows of it.
int listPorts() {
    const auto ports = describePorts(ttyClassDir(), devDir());
    if (ports.empty()) std::cout << "no serial ports found\n";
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
        case CommandLineAction::ShowVersion: std::cout << versionBanner << std::endl; return 0;
        case CommandLineAction::ShowHelp: std::cout << linuxUsage(argv[0]); return 0;
        case CommandLineAction::UsageError:
            std::cerr << argv[0] << ": " << parsed.message << "\nTry '" << argv[0] << " --help' for more information.\n";
            return exit_status::usage;
        case CommandLineAction::Run: break;
    }
    if (options.listPorts) return listPorts();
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
    StartupContext context{settings, options, ports, set, *port, link, engine.state, true};
    // The log goes to test.log; to the terminal only with --verbose (never in JSON mode, where
    // standard output holds only events).
    context.logToStandardOutput = false;
    context.listPorts = [](PortList& list) { list.refreshFrom(ttyClassDir(), devDir()); };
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
    engine.state.probePending = false;  // as the progress window's initialisation leaves it
    engine.verifyClock = true;           // a clock upgrade ends with the clock's own word
    const bool interactive = isatty(0) != 0;
    // Bytes a progress step stands for: a GPS block or a clock record, known by the range.
    const size_t gpsBlocks = set.gpsImage.count();
    const uint32_t recordBytes = set.xgateImage.empty() ? 515u : 1027u;
    // A terminal shows the lines in place; log lines reach it only with --verbose.
    std::unique_ptr<LiveScreen> screen = options.json ? nullptr : LiveScreen::open();
    TerminalView view(automatic, interactive, options.json, [gpsBlocks, recordBytes](uint32_t progressMax) {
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
