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

const char* usage =
    "Usage: zrvsim [OPTION]...\n"
    "A simulated ZRV clock with its GPS receiver. It creates a pseudo-terminal pair, prints the\n"
    "slave's path as the first line of standard output, and serves the clock's side of the serial\n"
    "line until stopped (SIGINT/SIGTERM) or until a limit below is reached.\n"
    "\n"
    "Line:\n"
    "  --device PATH           serve on this device instead of a new pseudo-terminal\n"
    "  --speed RATE            the user speed commands and version queries must come at (9600)\n"
    "  --any-speed             do not judge bytes by the speed the host has set\n"
    "  --pace                  carry bytes at the line rate (speed / 10 bytes per second)\n"
    "  --latency MS            deliver every byte MS milliseconds late, in both directions, as a\n"
    "                          USB serial adapter's latency timer does (0)\n"
    "Device:\n"
    "  --clock-version MM.mm   version reply: major in hex, minor in decimal (F2.20)\n"
    "  --gps-version DDDD      four characters of the GPS version reply (0150)\n"
    "  --non-xgate             answer the boot request with @@Br and take 515-byte records\n"
    "  --reboot-seconds S      silence after the last record before answering again (2)\n"
    "  --expect-records N      the clock upgrade ends after N records (default: a quiet interval)\n"
    "  --quiet-end S           the quiet interval that ends a clock upgrade (1)\n"
    "  --start-gps             start as a GPS receiver asking for an XMODEM-CRC transfer\n"
    "Faults:\n"
    "  --silent                answer nothing at all\n"
    "  --withhold-key K        leave the first K boot requests unanswered\n"
    "  --echo-fault R:N        corrupt the echo of byte N of record R\n"
    "  --drop-echo R:N         leave out the echo of byte N of record R\n"
    "  --nak-block B:K         answer block B with NAK K times (K = -1: every time)\n"
    "  --can-block B           answer block B with CAN (once)\n"
    "  --restart-block B       answer block B with 'C', as a restarted receiver (once)\n"
    "  --confirm-fail          end the GPS transfer with a confirmation line without \"ok\"\n"
    "  --confirm-never         acknowledge the end of transmission but send no confirmation line\n"
    "  --hold-c S              send no 'C' until S seconds after the first GPS upgrade command\n"
    "  --mute-after-byte N     after N received bytes take and answer nothing more (the line stays up)\n"
    "  --mute-after-reboot     do not come back from the reboot after a clock upgrade\n"
    "  --version-after-reboot MM.mm  answer this clock version after the reboot (an upgrade that did\n"
    "                          not take)\n"
    "  --close-at-byte N       close the line after N received bytes (an unplugged adapter)\n"
    "Limits and records:\n"
    "  --sessions N            exit after N finished upgrades (clock or GPS)\n"
    "  --seconds S             exit after S seconds\n"
    "  --records FILE          the clock records as received (on the wire), back to back\n"
    "  --clock-image FILE      the XGATE clock image rebuilt from the unscrambled records, as S3 records\n"
    "  --gps-image FILE        the GPS blocks received, 128 bytes each, back to back\n"
    "  --summary FILE          counts: records, blocks, echo bytes, NAKs, speeds seen, ...\n"
    "      --version           print the version and exit\n"
    "  -h, --help              this text\n";

uint32_t lineSpeed(int fd) {
    termios line{};
    tcgetattr(fd, &line);
    return speedOfTermios(cfgetospeed(&line));
}

// A clock version as MM.mm: major in hex, minor in decimal (F2.20).
bool clockVersion(const std::string& v, int& major, int& minor) {
    unsigned m = 0, n = 0;
    if (std::sscanf(v.c_str(), "%x.%u", &m, &n) != 2 || m > 255 || n > 255) return false;
    major = static_cast<int>(m);
    minor = static_cast<int>(n);
    return true;
}

bool pair(const std::string& v, int& a, int& b) { return std::sscanf(v.c_str(), "%d:%d", &a, &b) == 2; }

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

void save(const SimClock& sim, const Files& files) {
    auto writeBlocks = [](const std::string& path, const std::vector<std::vector<uint8_t>>& blocks) {
        if (path.empty()) return;
        std::ofstream out(path + ".tmp", std::ios::binary | std::ios::trunc);
        for (const auto& b : blocks) out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
        out.close();
        std::rename((path + ".tmp").c_str(), path.c_str());
    };
    writeBlocks(files.records, sim.records());
    writeBlocks(files.gpsImage, sim.gpsBlocks());
    if (!files.clockImage.empty()) {
        std::ofstream out(files.clockImage + ".tmp", std::ios::trunc);
        for (const auto& [address, data] : sim.clockImage()) {
            for (size_t off = 0; off < data.size(); off += 32) {
                const uint32_t a = address + static_cast<uint32_t>(off);
                std::vector<uint8_t> body = {37, static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(a >> 16),
                                             static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a)};
                body.insert(body.end(), data.begin() + static_cast<long>(off), data.begin() + static_cast<long>(off) + 32);
                unsigned sum = 0;
                for (uint8_t b : body) sum += b;
                body.push_back(static_cast<uint8_t>(~sum));
                out << "S3" << hex(body.data(), body.size()) << "\n";
            }
        }
        out.close();
        std::rename((files.clockImage + ".tmp").c_str(), files.clockImage.c_str());
    }
    if (!files.summary.empty()) {
        std::ofstream out(files.summary + ".tmp", std::ios::trunc);
        out << sim.summaryText();
        out.close();
        std::rename((files.summary + ".tmp").c_str(), files.summary.c_str());
    }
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
    std::vector<std::string> args(argv + 1, argv + argc);
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= args.size()) {
                std::cerr << "zrvsim: option " << a << " needs a value\n";
                std::exit(2);
            }
            return args[++i];
        };
        if (a == "-h" || a == "--help") {
            std::cout << usage;
            return 0;
        } else if (a == "--version") {
            std::cout << "zrvsim " ZRV_VERSION_TEXT "\n";
            return 0;
        } else if (a == "--device") device = value();
        else if (a == "--speed") config.userSpeed = static_cast<uint32_t>(std::stoul(value()));
        else if (a == "--any-speed") config.anySpeed = true;
        else if (a == "--pace") pace = true;
        else if (a == "--latency") latency = std::stod(value()) / 1000.0;
        else if (a == "--clock-version" || a == "--version-after-reboot") {
            int major = 0, minor = 0;
            if (!clockVersion(value(), major, minor)) {
                std::cerr << "zrvsim: " << a << " wants MM.mm\n";
                return 2;
            }
            if (a == "--clock-version") {
                config.clockMajor = static_cast<uint8_t>(major);
                config.clockMinor = static_cast<uint8_t>(minor);
            } else {
                config.afterRebootMajor = major;
                config.afterRebootMinor = minor;
            }
        } else if (a == "--gps-version") config.gpsVersion = value();
        else if (a == "--non-xgate") config.xgate = false;
        else if (a == "--reboot-seconds") config.rebootSeconds = std::stod(value());
        else if (a == "--expect-records") config.expectRecords = std::stoi(value());
        else if (a == "--quiet-end") config.quietEnd = std::stod(value());
        else if (a == "--start-gps") config.startInGps = true;
        else if (a == "--silent") config.silent = true;
        else if (a == "--withhold-key") config.withholdKey = std::stoi(value());
        else if (a == "--echo-fault") {
            if (!pair(value(), config.echoFaultRecord, config.echoFaultByte)) return 2;
        } else if (a == "--drop-echo") {
            if (!pair(value(), config.dropEchoRecord, config.dropEchoByte)) return 2;
        } else if (a == "--nak-block") {
            if (!pair(value(), config.nakBlock, config.nakCount)) return 2;
        } else if (a == "--can-block") config.canBlock = std::stoi(value());
        else if (a == "--restart-block") config.restartBlock = std::stoi(value());
        else if (a == "--confirm-fail") config.confirmFail = true;
        else if (a == "--confirm-never") config.confirmNever = true;
        else if (a == "--hold-c") config.holdOffer = std::stod(value());
        else if (a == "--mute-after-byte") config.muteAfterByte = std::stol(value());
        else if (a == "--mute-after-reboot") config.muteAfterReboot = true;
        else if (a == "--close-at-byte") closeAtByte = std::stol(value());
        else if (a == "--sessions") sessions = std::stoi(value());
        else if (a == "--seconds") seconds = std::stod(value());
        else if (a == "--records") files.records = value();
        else if (a == "--clock-image") files.clockImage = value();
        else if (a == "--gps-image") files.gpsImage = value();
        else if (a == "--summary") files.summary = value();
        else {
            std::cerr << "zrvsim: unknown option " << a << "\nTry 'zrvsim --help'.\n";
            return 2;
        }
    }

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
