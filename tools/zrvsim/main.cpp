// zrvsim: a simulated ZRV clock on a pseudo-terminal (or a given serial device).
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/prctl.h>
#include <signal.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include "version.h"
#include <string>
#include <vector>
#include <type_traits>
#include "app/option_table.h"
#include "base/file_write.h"
#include "serial/comm_device_posix.h"
#include "sim_clock.h"
#include "sim_line.h"

namespace {

volatile sig_atomic_t stopRequested = 0;
void onSignal(int) { stopRequested = 1; }

double now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

uint32_t lineSpeed(int fd) {
    termios line{};
    tcgetattr(fd, &line);
    return speedOfTermios(cfgetospeed(&line));
}

// Two whole numbers as A:B, each within its range; why not otherwise.
std::string pair(const std::string& v, long maxA, long minB, int& a, int& b) {
    const size_t colon = v.find(':');
    long x = 0, y = 0;
    if (colon == std::string::npos || !parseWhole(v.substr(0, colon), 1, maxA, x).empty() ||
        !parseWhole(v.substr(colon + 1), minB, 1L << 30, y).empty())
        return "two numbers as A:B are wanted, not '" + v + "'";
    a = static_cast<int>(x);
    b = static_cast<int>(y);
    return {};
}

std::string hex(const uint8_t* p, size_t n) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s.push_back(digits[p[i] >> 4]);
        s.push_back(digits[p[i] & 15]);
    }
    return s;
}

struct Files {
    std::string records, clockImage, gpsImage, summary;
};

// Each file written whole (a test reads it as soon as it is there); one that cannot be written is
// said on standard error.
void saveFile(const std::string& path, const std::string& bytes) {
    if (path.empty()) return;
    if (const Status written = writeFileWhole(path, bytes); !written) std::cerr << "zrvsim: " << written.message() << "\n";
}

std::string joined(const std::vector<std::vector<uint8_t>>& blocks) {
    std::string bytes;
    for (const auto& b : blocks) bytes.append(b.begin(), b.end());
    return bytes;
}

// The clock's memory as S3 records of 32 bytes.
std::string clockImageText(const SimClock& sim) {
    std::string text;
    for (const auto& [address, data] : sim.clockImage()) {
        for (size_t off = 0; off < data.size(); off += 32) {
            const uint32_t a = address + static_cast<uint32_t>(off);
            std::vector<uint8_t> body = {37, static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(a >> 16),
                                         static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a)};
            body.insert(body.end(), data.begin() + static_cast<long>(off), data.begin() + static_cast<long>(off) + 32);
            unsigned sum = 0;
            for (uint8_t b : body) sum += b;
            body.push_back(static_cast<uint8_t>(~sum));
            text += "S3" + hex(body.data(), body.size()) + "\n";
        }
    }
    return text;
}

void save(const SimClock& sim, const Files& files) {
    saveFile(files.records, joined(sim.records()));
    saveFile(files.gpsImage, joined(sim.gpsBlocks()));
    if (!files.clockImage.empty()) saveFile(files.clockImage, clockImageText(sim));
    saveFile(files.summary, sim.summaryText());
}

}  // namespace

int main(int argc, char** argv) {
    SimConfig config;
    Files files;
    std::string device;
    bool pace = false;
    double latency = 0;
    long closeAtByte = -1;
    int sessions = 0;
    double seconds = 0;
    // Setters for the table's rows: a whole number or a real number within its range into target.
    const auto whole = [](auto& target, long min, long max) {
        return [&target, min, max](const std::string& v) -> std::string {
            long n = 0;
            const std::string why = parseWhole(v, min, max, n);
            if (!why.empty()) return why;
            target = static_cast<std::remove_reference_t<decltype(target)>>(n);
            return {};
        };
    };
    const auto real = [](double& target, double min, double max, double scale = 1.0) {
        return [&target, min, max, scale](const std::string& v) -> std::string {
            double x = 0;
            const std::string why = parseReal(v, min, max, x);
            if (!why.empty()) return why;
            target = x * scale;
            return {};
        };
    };
    const auto version = [](uint8_t* major, uint8_t* minor, int* afterMajor, int* afterMinor) {
        return [=](const std::string& v) -> std::string {
            int m = 0, n = 0;
            if (!parseClockVersion(v, m, n)) return "a clock version is MM.mm (major in hex, minor in decimal), not '" + v + "'";
            if (major != nullptr) *major = static_cast<uint8_t>(m), *minor = static_cast<uint8_t>(n);
            else *afterMajor = m, *afterMinor = n;
            return {};
        };
    };
    const auto pairOf = [](int& a, int& b, long maxA, long minB) {
        return [=, &a, &b](const std::string& v) { return pair(v, maxA, minB, a, b); };
    };
    constexpr long many = 1L << 30;
    const OptionTable options(
        "zrvsim",
        "Usage: zrvsim [OPTION]...\n"
        "A simulated ZRV clock with its GPS receiver. It creates a pseudo-terminal pair, prints the\n"
        "slave's path as the first line of standard output, and serves the clock's side of the serial\n"
        "line until stopped (SIGINT/SIGTERM) or until a limit below is reached.\n\n",
        {
            {"Line:", 0, "device", "PATH", "serve on this device instead of a new pseudo-terminal", optionText(device)},
            {"", 0, "speed", "RATE", "the user speed commands and version queries must come at (9600)",
             whole(config.userSpeed, 50, 4000000)},
            {"", 0, "any-speed", "", "do not judge bytes by the speed the host has set", optionFlag(config.anySpeed)},
            {"", 0, "pace", "", "carry bytes at the line rate (speed / 10 bytes per second)", optionFlag(pace)},
            {"", 0, "latency", "MS",
             "deliver every byte MS milliseconds late, in both directions, as a USB serial adapter's latency timer does (0)",
             real(latency, 0, 10000, 1 / 1000.0)},
            {"Device:", 0, "clock-version", "MM.mm", "version reply: major in hex, minor in decimal (F2.20)",
             version(&config.clockMajor, &config.clockMinor, nullptr, nullptr)},
            {"", 0, "gps-version", "DDDD", "four characters of the GPS version reply (0150)", optionText(config.gpsVersion)},
            {"", 0, "non-xgate", "", "answer the boot request with @@Br and take 515-byte records",
             optionFlag(config.xgate, false)},
            {"", 0, "reboot-seconds", "S", "silence after the last record before answering again (2)",
             real(config.rebootSeconds, 0, 3600)},
            {"", 0, "expect-records", "N",
             "the clock upgrade ends after N records since the boot loader's key (default: a quiet interval)",
             whole(config.expectRecords, 0, many)},
            {"", 0, "quiet-end", "S", "the quiet interval that ends a clock upgrade (1)", real(config.quietEnd, 0, 3600)},
            {"", 0, "start-gps", "", "start as a GPS receiver asking for an XMODEM-CRC transfer", optionFlag(config.startInGps)},
            {"", 0, "start-in-boot-loader", "",
             "start in the boot loader, as a clock whose upgrade was cut: no version answers until its records are in",
             optionFlag(config.startInBootLoader)},
            {"Faults:", 0, "silent", "", "answer nothing at all", optionFlag(config.silent)},
            {"", 0, "withhold-key", "K", "leave the first K boot requests unanswered", whole(config.withholdKey, 0, many)},
            {"", 0, "echo-fault", "R:N", "corrupt the echo of byte N of record R (once)",
             pairOf(config.echoFaultRecord, config.echoFaultByte, many, 1)},
            {"", 0, "drop-echo", "R:N", "leave out the echo of byte N of record R (once)",
             pairOf(config.dropEchoRecord, config.dropEchoByte, many, 1)},
            {"", 0, "nak-block", "B:K", "answer block B with NAK K times (K = -1: every time)",
             pairOf(config.nakBlock, config.nakCount, many, -1)},
            {"", 0, "can-block", "B", "answer block B with CAN (once)", whole(config.canBlock, 1, many)},
            {"", 0, "restart-block", "B", "answer block B with 'C', as a restarted receiver (once)",
             whole(config.restartBlock, 1, many)},
            {"", 0, "confirm-fail", "", "end the GPS transfer with a confirmation line without \"ok\"",
             optionFlag(config.confirmFail)},
            {"", 0, "confirm-never", "", "acknowledge the end of transmission but send no confirmation line",
             optionFlag(config.confirmNever)},
            {"", 0, "hold-c", "S", "send no 'C' until S seconds after the first GPS upgrade command",
             real(config.holdOffer, 0, 3600)},
            {"", 0, "mute-after-byte", "N", "after N received bytes take and answer nothing more (the line stays up)",
             whole(config.muteAfterByte, 0, 1L << 40)},
            {"", 0, "mute-after-reboot", "", "do not come back from the reboot after a clock upgrade",
             optionFlag(config.muteAfterReboot)},
            {"", 0, "receiver-mute-after-reboot", "", "come back from the reboot, but without the GPS receiver",
             optionFlag(config.receiverMuteAfterReboot)},
            {"", 0, "version-after-reboot", "MM.mm",
             "answer this clock version after the reboot (default: the version its new firmware names)",
             version(nullptr, nullptr, &config.afterRebootMajor, &config.afterRebootMinor)},
            {"", 0, "keep-version", "",
             "stay on the old versions after an upgrade: firmware that did not take (clock and GPS receiver)",
             optionFlag(config.keepVersion)},
            {"", 0, "close-at-byte", "N", "close the line after N received bytes (an unplugged adapter)",
             whole(closeAtByte, 0, 1L << 40)},
            {"Limits and records:", 0, "sessions", "N", "exit after N finished upgrades (clock or GPS)",
             whole(sessions, 0, many)},
            {"", 0, "seconds", "S", "exit after S seconds", real(seconds, 0, 1e7)},
            {"", 0, "records", "FILE", "the clock records as received (on the wire), back to back", optionText(files.records)},
            {"", 0, "clock-image", "FILE", "the XGATE clock image rebuilt from the unscrambled records, as S3 records",
             optionText(files.clockImage)},
            {"", 0, "gps-image", "FILE", "the GPS blocks received, 128 bytes each, back to back", optionText(files.gpsImage)},
            {"", 0, "summary", "FILE", "counts: records, blocks, echo bytes, NAKs, speeds seen, ...", optionText(files.summary)},
        },
        "zrvsim " ZRV_VERSION_TEXT);
    std::vector<std::string> operands;
    if (const auto end = options.conclude(options.parse(argc, argv, operands))) return *end;
    if (!operands.empty()) return options.refuse("unexpected argument " + operands.front());
    if (config.keepVersion && config.afterRebootMajor >= 0)
        return options.refuse("--keep-version and --version-after-reboot contradict each other: give one");

    int master = -1;
    int slave = -1;
    if (device.empty()) {
        char name[256];
        if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
            std::perror("zrvsim: openpty");
            return 1;
        }
        // The slave is the host's side of the line: it keeps the settings a fresh device has
        // (canonical input, echo, XON/XOFF, output processing) until the host sets the line up,
        // as a serial port that nothing has configured yet. The simulator keeps it open so the
        // line stays up while the host closes and reopens the port; it only reads its speed.
        device = name;
    } else {
        master = open(device.c_str(), O_RDWR | O_NOCTTY);
        if (master < 0) {
            std::perror(("zrvsim: " + device).c_str());
            return 1;
        }
        termios t{};
        tcgetattr(master, &t);
        cfmakeraw(&t);
        tcsetattr(master, TCSANOW, &t);
    }
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    // The stop handlers are in place before the path is printed: whoever reads the path may stop
    // the simulator at once. No SA_RESTART, so a stop interrupts the poll instead of waiting it out.
    struct sigaction stop {};
    stop.sa_handler = onSignal;
    sigemptyset(&stop.sa_mask);
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);
    signal(SIGPIPE, SIG_IGN);
    std::cout << device << std::endl;

    const double start = now();
    SimClock sim(config, start);
    // The line's timing is what is simulated: sleeps end with no slack, and a timed wake-up is
    // asked for as much earlier as they have been coming late (learnt as the simulator runs, at
    // most 0.3 ms), so bytes reach the host on time rather than a scheduler's delay after it.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    double lead = 0;
    double lastWrite = -1;  // when the last bytes went to the host, until it answers
    SimLine inbound(latency), outbound(latency);
    long received = 0;
    int savedSessions = 0;
    double stopAt = 0;
    std::vector<uint8_t> unwritten;  // handed over to the host but not yet taken by the pty
    std::vector<uint8_t> bytes;
    uint8_t buffer[4096];
    // The line rate in bytes per second at the host's speed; 0 without pacing.
    auto rateAt = [&](uint32_t hostSpeed) { return pace ? (hostSpeed != 0 ? hostSpeed : config.userSpeed) / 10.0 : 0.0; };
    for (;;) {
        // Sleep until the line or the clock has something due, or the host writes.
        double wakeAt = std::min({inbound.nextWake(), outbound.nextWake(), sim.nextDeadline()});
        if (stopAt != 0) wakeAt = std::min(wakeAt, stopAt);
        if (seconds > 0) wakeAt = std::min(wakeAt, start + seconds);
        const double sleepUntil = wakeAt - lead;
        const double left = std::clamp(sleepUntil - now(), 0.0, 1.0);
        timespec timeout{static_cast<time_t>(left), static_cast<long>((left - static_cast<double>(static_cast<time_t>(left))) * 1e9)};
        pollfd p{master, static_cast<short>(POLLIN | (unwritten.empty() ? 0 : POLLOUT)), 0};
        const int ready = ppoll(&p, 1, &timeout, nullptr);
        double t = now();
        double due = t;
        if (ready == 0) {
            if (left > 0 && left < 1.0) lead = std::clamp(0.9 * lead + 0.1 * (t - sleepUntil), 0.0, 0.0003);
            // A timed wake-up hands over what it was set for, even when it came a little early.
            if (wakeAt - t <= lead) due = std::max(t, wakeAt);
        }
        // The speed is sampled as the bytes are taken: the host may switch it at any moment.
        const uint32_t hostSpeed = lineSpeed(master);
        if (ready > 0 && (p.revents & POLLIN) != 0) {
            for (;;) {
                const ssize_t n = read(master, buffer, sizeof buffer);
                if (n <= 0) break;
                inbound.put(buffer, static_cast<size_t>(n), t, rateAt(hostSpeed), hostSpeed);
                if (lastWrite >= 0) sim.noteHostTurnaround(t - lastWrite);
                lastWrite = -1;
            }
        }
        uint32_t speed = 0;
        while (inbound.take(due, bytes, speed) > 0) {
            const long n = static_cast<long>(bytes.size());
            if (closeAtByte >= 0 && received + n >= closeAtByte) {
                sim.receive(bytes.data(), static_cast<size_t>(closeAtByte - received), speed, t);
                std::cerr << "zrvsim: closing the line at byte " << closeAtByte << std::endl;
                close(master);
                if (slave >= 0) close(slave);
                save(sim, files);
                std::cerr << sim.summaryText();
                return 0;
            }
            received += n;
            sim.receive(bytes.data(), bytes.size(), speed, t);
        }
        sim.tick(t);
        // Output goes onto the wire at the host's present speed; bytes sent at a speed the host
        // is not set to reach it as noise, so they are lost.
        for (auto& out : sim.output()) {
            if (!config.anySpeed && out.speed != hostSpeed) {
                sim.addNoiseOut(static_cast<long>(out.bytes.size()));
                continue;
            }
            outbound.put(out.bytes.data(), out.bytes.size(), t, rateAt(hostSpeed), out.speed);
        }
        sim.output().clear();
        while (outbound.take(due, bytes, speed) > 0) unwritten.insert(unwritten.end(), bytes.begin(), bytes.end());
        if (!unwritten.empty()) {
            const double before = now();  // the host may answer before write() returns
            const ssize_t w = write(master, unwritten.data(), unwritten.size());
            if (w > 0) {
                unwritten.erase(unwritten.begin(), unwritten.begin() + w);
                lastWrite = before;
            }
        }
        // The files are written when an upgrade ends and at exit, not at every block.
        if (sim.summary().sessions != savedSessions) {
            savedSessions = sim.summary().sessions;
            save(sim, files);
        }
        t = now();
        if (sessions > 0 && sim.summary().sessions >= sessions && stopAt == 0) stopAt = t + 1.0;
        const bool drained = sim.output().empty() && outbound.empty() && unwritten.empty();
        if ((stopAt != 0 && t >= stopAt && drained) || (seconds > 0 && t - start >= seconds) || stopRequested) break;
    }
    save(sim, files);
    std::cerr << sim.summaryText();
    close(master);
    if (slave >= 0) close(slave);
    return 0;
}
