// The upgrade benchmark.
//
// On the line: the tool's GPS and clock upgrades against zrvsim carrying bytes at 115200 bit/s
// with a USB adapter's latency (1 ms and 16 ms each way), lrzsz's sx sending the same GPS image to
// the same simulated receiver, the floors the line allows, and the CPU time the engine's thread
// used. In simulated time: the engine's own cost per block and the peak memory for large images,
// and the load of an 8 MB archive. The fleet: 1, 4 and 8 clocks upgraded at once by one
// zrvupdate --all. The GPS upgrade through ser2net beside the local line. The site: 16 and 64
// clocks behind one ser2net upgraded by one zrvupdate --all --ports-from, and --jobs 8 over 64
// against eight runs of eight. The last line is for scripts.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <dirent.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include "app/terminal/ui_mailbox.h"
#include "base/text.h"
#include "diag/clock.h"
#include "engine/thread_mailbox.h"
#include "engine/upgrade_engine.h"
#include "engine_harness.h"
#include "payload/archive.h"
#include "payload/load_payloads.h"
#include "payload/scramble.h"
#include "payload_fixtures.h"
#include "serial/comm_device.h"
#include "sim_process.h"

namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr double lineRate = 11520.0;  // bytes per second at 115200 bit/s
constexpr int gpsBlocks = 500;
constexpr int clockRecords = 46;
// A site's clocks get fewer records: the reboot wait (12.5 s a clock) already sets the pace of
// --jobs 8 over 64 clocks, and eight waves of eight.
constexpr int siteRecords = 16;
// Each row on the line is run this many times and its median shown: a virtual machine's
// scheduler makes single runs vary by several per cent.
constexpr int repeats = 3;

// The run with the median of key(run) (the runs themselves are kept whole, so their figures
// belong together).
template <typename Run, typename Key>
Run medianRun(std::vector<Run> runs, Key key) {
    std::sort(runs.begin(), runs.end(), [&](const Run& a, const Run& b) { return key(a) < key(b); });
    return runs[runs.size() / 2];
}

double secondsOf(const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; }

// CPU time in user space (the program's own code) and in the kernel on its behalf.
struct CpuTimes {
    double user = 0;
    double system = 0;
    double total() const { return user + system; }
    CpuTimes operator-(const CpuTimes& o) const { return {user - o.user, system - o.system}; }
    CpuTimes operator+(const CpuTimes& o) const { return {user + o.user, system + o.system}; }
};

CpuTimes threadTimes() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return {secondsOf(usage.ru_utime), secondsOf(usage.ru_stime)};
}

double seconds(SteadyClock::duration d) { return std::chrono::duration<double>(d).count(); }

// Passes everything to the real port; notes the time and the engine thread's CPU time when the
// first record frame or XMODEM block leaves.
class TimedPort : public CommDevice {
public:
    explicit TimedPort(CommDevice& inner) : inner_(inner) {}
    SteadyClock::time_point firstTransfer{};
    CpuTimes cpuAtFirstTransfer;
    Status open(const std::u16string& n, const LineSettings& l) override { return inner_.open(n, l); }
    Status configure(const LineSettings& l) override { return inner_.configure(l); }
    void close() override { inner_.close(); }
    bool isConfigured() const override { return inner_.isConfigured(); }
    bool isReadPending() const override { return inner_.isReadPending(); }
    WaitHandle readWaitHandle() const override { return inner_.readWaitHandle(); }
    WaitHandle writeWaitHandle() const override { return inner_.writeWaitHandle(); }
    WaitHandle startRead(uint8_t* b, uint32_t s) override { return inner_.startRead(b, s); }
    int32_t finishRead() override { return inner_.finishRead(); }
    bool write(const uint8_t* bytes, uint32_t count) override {
        const bool record = count >= 4 && std::memcmp(bytes, "@@BD", 4) == 0;
        const bool block = count == 133 && bytes[0] == 0x01;
        if ((record || block) && firstTransfer == SteadyClock::time_point{}) {
            firstTransfer = SteadyClock::now();
            cpuAtFirstTransfer = threadTimes();
        }
        return inner_.write(bytes, count);
    }
    int32_t finishWrite() override { return inner_.finishWrite(); }
    bool sendBreak(std::chrono::milliseconds d) override { return inner_.sendBreak(d); }
    bool setRts(bool on) override { return inner_.setRts(on); }
    bool isRtsOn() const override { return inner_.isRtsOn(); }
    bool isCtsOn() override { return inner_.isCtsOn(); }
    bool isWriteQueueEmpty() const override { return inner_.isWriteQueueEmpty(); }
    intptr_t nativeHandle() const override { return inner_.nativeHandle(); }
    const Status& lastError() const override { return inner_.lastError(); }
    bool gathersReads() const override { return inner_.gathersReads(); }

private:
    CommDevice& inner_;
};

// The terminal's mailbox, noting the time and the engine thread's CPU time when the final text is
// posted (on the engine's thread). The benchmark's front end waits for texts only: progress
// positions are not passed on, so they do not wake it.
class TimedUi : public UiMailbox {
public:
    explicit TimedUi(std::u16string finalText) : finalText_(std::move(finalText)) {}
    SteadyClock::time_point finished{};
    CpuTimes cpuAtFinish;
    void post(UiMessage message) override {
        if (message.kind == UiMessage::StatusText && message.text == finalText_ && finished == SteadyClock::time_point{}) {
            finished = SteadyClock::now();
            cpuAtFinish = threadTimes();
        }
        if (message.kind == UiMessage::StatusText) UiMailbox::post(std::move(message));
    }

private:
    std::u16string finalText_;
};

std::string tempDir;

// A value from zrvsim's summary file ("key=value" lines); -1 when it is not there.
double summaryValue(const std::string& path, const std::string& key) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + "=", 0) == 0) return std::stod(line.substr(key.size() + 1));
    return -1;
}

std::vector<std::string> lineOptions(double latencyMs, const std::string& summary) {
    char latency[32];
    std::snprintf(latency, sizeof latency, "%g", latencyMs);
    return {"--pace", "--latency", latency, "--summary", summary};
}

struct ToolRun {
    bool ok = false;
    double wall = 0;        // first record or block to the final text, as the tool sees it
    CpuTimes cpu;           // the engine thread's CPU time in that window
    double lineSeconds = 0; // the GPS transfer's line time, as the simulated receiver saw it
    double turnaround = 0;  // the median time from a reply's arrival to the next block, in µs
    CpuTimes simCpu;        // zrvsim's whole run
    double simWall = 0;
    std::u16string lastText;
};

// A free TCP port on the loopback for each of count listeners (all held while they are picked, so
// no two are the same); empty when the system gives none.
std::vector<int> freePorts(size_t count) {
    std::vector<int> probes, ports;
    for (size_t i = 0; i < count; ++i) {
        const int probe = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (probe < 0) break;
        probes.push_back(probe);
        if (bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            break;
        ports.push_back(ntohs(address.sin_port));
    }
    for (const int probe : probes) close(probe);
    if (ports.size() != count) ports.clear();
    return ports;
}

// One ser2net in front of pseudo-terminals, serving each with RFC 2217 on its own port of the
// loopback, all from one configuration file. Its character delay (gathering bytes from the line
// for a while before they go to the network) is off, as the README advises for upgrades: every
// XMODEM reply would wait for it.
class Ser2net {
public:
    // The port names the tool uses, one a line; empty when ser2net did not start.
    std::vector<std::string> start(const std::vector<std::string>& ttys) {
        const std::vector<int> ports = freePorts(ttys.size());
        if (ports.empty()) return {};
        const std::string config = tempDir + "/ser2net.yaml";
        {
            std::ofstream out(config);
            for (size_t i = 0; i < ttys.size(); ++i)
                out << "connection: &clock" << i << "\n  accepter: telnet(rfc2217),tcp,127.0.0.1," << ports[i]
                    << "\n  connector: serialdev," << ttys[i] << ",9600n81,local"
                    << "\n  options:\n    chardelay: false\n\n";
        }
        pid_ = fork();
        if (pid_ == 0) {
            const int devnull = open("/dev/null", O_RDWR);
            dup2(devnull, 1);
            dup2(devnull, 2);
            close_range(3, ~0U, 0);
            execlp("ser2net", "ser2net", "-n", "-c", config.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        // Listening once a connection to its last port is taken (and let go at once): the
        // accepters are set up in the order of the file.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(ports.back()));
        bool up = false;
        for (int i = 0; i < 200 && !up; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM, 0);
            up = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
            close(fd);
            if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!up) return {};
        std::vector<std::string> names;
        for (const int port : ports) names.push_back("rfc2217://127.0.0.1:" + std::to_string(port));
        return names;
    }
    std::string start(const std::string& tty) {
        const std::vector<std::string> names = start(std::vector<std::string>{tty});
        return names.empty() ? std::string() : names.front();
    }
    // ser2net's CPU time; valid after stop().
    CpuTimes cpu;
    // SIGTERM, and SIGKILL when it has not ended 10 s later: a ser2net short of descriptors
    // was seen to let a SIGTERM pass.
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        rusage usage{};
        bool ended = false;
        for (int i = 0; i < 500 && !ended; ++i) {
            ended = wait4(pid_, nullptr, WNOHANG, &usage) == pid_;
            if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!ended) {
            kill(pid_, SIGKILL);
            wait4(pid_, nullptr, 0, &usage);
        }
        cpu = {secondsOf(usage.ru_utime), secondsOf(usage.ru_stime)};
        pid_ = -1;
    }
    ~Ser2net() { stop(); }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// Each run loads its own payloads: a finished clock upgrade releases the clock payload. With
// network set, the tool reaches the simulated clock through ser2net.
ToolRun runTool(const char* simPath, const std::function<void(PayloadSet&)>& load, double latencyMs, std::vector<std::string> simOptions,
                const std::u16string& finalText, bool network = false) {
    const std::string summary = tempDir + "/tool.summary";
    std::remove(summary.c_str());
    std::vector<std::string> options = lineOptions(latencyMs, summary);
    options.insert(options.end(), simOptions.begin(), simOptions.end());
    const auto simStart = SteadyClock::now();
    SimProcess sim(simPath, options);
    ToolRun result;
    if (sim.tty.empty()) return result;
    PayloadSet payloads;
    load(payloads);
    auto real = createCommDevice();
    TimedPort port(*real);
    DeviceLink link(port);
    UpgradeSettings settings;
    PortList ports;
    Ser2net server;
    const std::string portName = network ? server.start(sim.tty) : sim.tty;
    if (portName.empty()) return result;
    ports.append(utf8ToUtf16(portName));
    TimedUi ui(finalText);
    auto mailbox = createThreadMailbox();
    UpgradeEngine engine(port, link, payloads, settings, ports, [] { return monotonicNow(); }, ui, *mailbox);
    engine.probeEnded();
    std::thread thread([&] { engine.run(); });
    bool started = false;
    bool finished = false;
    const auto deadline = SteadyClock::now() + std::chrono::seconds(120);
    while (!finished && SteadyClock::now() < deadline) {
        // Sleeps until the engine posts something: no polling of the mailbox.
        pollfd p{ui.waitHandle(), POLLIN, 0};
        poll(&p, 1, 1000);
        UiMessage msg;
        while (ui.take(msg)) {
            if (msg.kind != UiMessage::StatusText) continue;
            result.lastText = msg.text;
            if (!started && msg.text.rfind(u"Target ", 0) == 0) {
                started = true;
                mailbox->post(MsgButtonPressed);
            }
            if (msg.text == finalText) finished = true;
        }
    }
    mailbox->post(MsgDialogClosed);
    thread.join();
    port.close();
    sim.stop();
    result.simCpu = {secondsOf(sim.usage.ru_utime), secondsOf(sim.usage.ru_stime)};
    result.simWall = seconds(SteadyClock::now() - simStart);
    result.ok = finished && ui.finished != SteadyClock::time_point{};
    if (result.ok) {
        result.wall = seconds(ui.finished - port.firstTransfer);
        result.cpu = ui.cpuAtFinish - port.cpuAtFirstTransfer;
        result.lineSeconds = summaryValue(summary, "transfer_seconds");
        result.turnaround = summaryValue(summary, "host_turnaround_us");
    }
    return result;
}

struct SxRun {
    double lineSeconds = -1;  // the transfer's line time as the receiver saw it; -1: it failed
    CpuTimes cpu;             // sx's whole run
    double turnaround = 0;
};

// lrzsz's sx sends the file to zrvsim's receiver on a line set to 115200 bit/s.
SxRun runSx(const char* simPath, const std::string& file, double latencyMs, int blocks) {
    SxRun result;
    const std::string summary = tempDir + "/sx.summary";
    std::remove(summary.c_str());
    std::vector<std::string> options = lineOptions(latencyMs, summary);
    for (const char* o : {"--start-gps", "--any-speed", "--sessions", "1", "--seconds", "120"}) options.push_back(o);
    SimProcess sim(simPath, options);
    if (sim.tty.empty()) return result;
    const int fd = sim.openLine(B115200);
    if (fd < 0) return result;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fd, 0);
        dup2(fd, 1);
        const int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 2);
        execlp("sx", "sx", "-X", file.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fd);
    int status = -1;
    rusage usage{};
    bool ended = false;
    for (int i = 0; i < 120 * 20 && !ended; ++i) {
        ended = wait4(pid, &status, WNOHANG, &usage) == pid;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!ended) {
        kill(pid, SIGKILL);
        wait4(pid, &status, 0, &usage);
    }
    sim.waitFor(10);
    sim.stop();
    if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || summaryValue(summary, "blocks") != blocks) return result;
    result.lineSeconds = summaryValue(summary, "transfer_seconds");
    result.turnaround = summaryValue(summary, "host_turnaround_us");
    result.cpu = {secondsOf(usage.ru_utime), secondsOf(usage.ru_stime)};
    return result;
}

// Runs work in a child process; returns what it printed and its peak resident set in MB.
std::string inChild(const std::function<std::string()>& work, double& peakMb) {
    int out[2];
    if (pipe(out) != 0) return {};
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        close(out[0]);
        const int devnull = open("/dev/null", O_WRONLY);  // the loaders' and the engine's log lines
        dup2(devnull, 1);
        dup2(devnull, 2);
        const std::string text = work();
        [[maybe_unused]] ssize_t n = write(out[1], text.data(), text.size());
        _exit(0);
    }
    close(out[1]);
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    peakMb = static_cast<double>(usage.ru_maxrss) / 1024.0;
    return text;
}

// The engine against the simulated clock in simulated time (a test double port, no pacing): the
// engine thread's CPU time per block with the simulated clock's own time taken out.
std::string scaleRun(bool gps, int count) {
    EngineBench b;
    if (gps) fill(b.payloads.gpsImage, static_cast<size_t>(count), 11, "1.51");
    else fill(b.payloads.xgateImage, static_cast<size_t>(count), 12, "F2.20");
    SimConfig config;
    config.expectRecords = gps ? 0 : count;
    b.attachSim(config);
    b.waiter.keepWriteLog = false;
    pressOnceIdentified(b, gps ? u"GPS Upgrade Finished." : u"ZRV Upgrade Finished.");
    double deviceSeconds = 0;
    auto timed = [&deviceSeconds](auto inner) {
        return [&deviceSeconds, inner](auto&&... args) {
            const auto start = SteadyClock::now();
            inner(args...);
            deviceSeconds += seconds(SteadyClock::now() - start);
        };
    };
    b.waiter.device = timed(b.waiter.device);
    b.waiter.tick = timed(b.waiter.tick);
    const CpuTimes cpu0 = threadTimes();
    b.run(1e6);
    const double cpu = (threadTimes() - cpu0).total() - deviceSeconds;
    const bool ok = b.ui.sawStatus(gps ? u"GPS Upgrade Finished." : u"ZRV Upgrade Finished.");
    std::ostringstream s;
    s << (ok ? 1 : 0) << ' ' << cpu / count * 1e6;
    return s.str();
}

// Loads the archive as the tool does; its load time in seconds and the blocks it holds.
std::string loadRun(const std::string& path) {
    PayloadSet set;
    const auto start = SteadyClock::now();
    const bool ok = loadPayloads(set, path.c_str());
    const double took = seconds(SteadyClock::now() - start);
    std::ostringstream s;
    s << (ok ? 1 : 0) << ' ' << took << ' ' << set.xgateImage.count() << ' ' << set.gpsImage.count();
    return s.str();
}

// An archive of about 8 MB: ROM image text of 2,000 lines (about 4 MB, parsed and converted into
// records while loading; the lines go round the clock's three 16 KB windows, a later line
// replacing an earlier one) and a ready GPS image of 4 MB.
std::string writeLargeArchive(size_t& bytes) {
    std::string rom;
    for (uint32_t i = 0; i < 2000; ++i) {
        const uint32_t window = i / 16 % 3;  // pages 0xFD, 0xFE, 0xFF at 0x8000
        rom += fixtures::romLine((0xFD + window) << 16 | (0x8000 + i % 16 * 1024), fixtures::pattern(1024, i)) + "\r\n";
    }
    const fixtures::Bytes gps = fixtures::makeGpsImage(4 * 1024 * 1024);
    const fixtures::Bytes archive = fixtures::makeArchive(
        {{static_cast<uint8_t>(ArchiveEntryType::XgateRomImage), "F2.30", fixtures::Bytes(rom.begin(), rom.end())},
         {static_cast<uint8_t>(ArchiveEntryType::GpsImage), "1.52", gps}});
    bytes = archive.size();
    return fixtures::writeFile(tempDir + "/large.qor", archive);
}

struct FleetRun {
    bool ok = false;
    double wall = 0;     // the tool's whole run: probe, records, reboot wait, check of the version
    double records = 0;  // the slowest clock's records, first byte to last record, as it received them
    CpuTimes cpu;        // the tool's whole process
};

// zrvupdate --all --yes against n simulated clocks on lines paced at 115200 bit/s with 1 ms of
// adapter latency, each upgraded with the same clock archive.
// Starts the tool with args in the temporary folder (its test.log goes there), its standard
// output into output, nothing else inherited.
pid_t startTool(std::vector<std::string>& args, const std::string& output) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    if (chdir(tempDir.c_str()) != 0) _exit(127);
    const int devnull = open("/dev/null", O_RDWR);
    const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(devnull, 0);
    dup2(out, 1);
    dup2(devnull, 2);
    close_range(3, ~0U, 0);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
}

FleetRun runFleet(const char* simPath, const std::string& toolPath, const std::string& archive, int n) {
    FleetRun result;
    std::vector<std::unique_ptr<SimProcess>> sims;
    std::vector<std::string> args = {toolPath, "--all", "--yes", "--json", "--timeout", "10"};
    for (int i = 0; i < n; ++i) {
        std::vector<std::string> options = lineOptions(1.0, tempDir + "/fleet" + std::to_string(i) + ".summary");
        for (const char* o : {"--expect-records", "46", "--reboot-seconds", "1", "--version-after-reboot", "F2.30"})
            options.push_back(o);
        sims.push_back(std::make_unique<SimProcess>(simPath, options));
        if (sims.back()->tty.empty()) return result;
        args.push_back("--port");
        args.push_back(sims.back()->tty);
    }
    args.push_back(archive);
    const auto start = SteadyClock::now();
    const pid_t pid = startTool(args, "/dev/null");
    int status = -1;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    result.wall = seconds(SteadyClock::now() - start);
    result.cpu = {secondsOf(usage.ru_utime), secondsOf(usage.ru_stime)};
    for (int i = 0; i < n; ++i) {
        sims[static_cast<size_t>(i)]->stop();
        result.records =
            std::max(result.records, summaryValue(tempDir + "/fleet" + std::to_string(i) + ".summary", "records_seconds"));
    }
    result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return result;
}

// A site: clocks behind one ser2net, each on its own paced line (115200 bit/s, 1 ms of adapter
// latency) and its own RFC 2217 port, all started before the runs that use them.
class Site {
public:
    Site(const char* simPath, int n, int records, const std::string& tag) {
        std::vector<std::string> ttys;
        for (int i = 0; i < n; ++i) {
            const std::string summary = tempDir + "/" + tag + std::to_string(i) + ".summary";
            std::remove(summary.c_str());  // an earlier row's
            std::vector<std::string> options = lineOptions(1.0, summary);
            for (const std::string& o : {std::string("--expect-records"), std::to_string(records), std::string("--reboot-seconds"),
                                         std::string("1"), std::string("--version-after-reboot"), std::string("F2.30")})
                options.push_back(o);
            summaries_.push_back(summary);
            sims_.push_back(std::make_unique<SimProcess>(simPath, options));
            if (sims_.back()->tty.empty()) return;
            ttys.push_back(sims_.back()->tty);
        }
        ports = server_.start(ttys);
    }
    bool ready() const { return !ports.empty(); }
    pid_t serverPid() const { return server_.pid(); }
    std::vector<pid_t> simPids() const {
        std::vector<pid_t> pids;
        for (const auto& sim : sims_) pids.push_back(sim->pid);
        return pids;
    }

    // Stops the simulators and ser2net; the slowest clock's records (first byte to last record, as
    // it received them), and the CPU time of the simulators and of ser2net.
    void stop(double& records, CpuTimes& simCpu, CpuTimes& serverCpu) {
        for (size_t i = 0; i < sims_.size(); ++i) {
            sims_[i]->stop();
            simCpu = simCpu + CpuTimes{secondsOf(sims_[i]->usage.ru_utime), secondsOf(sims_[i]->usage.ru_stime)};
            records = std::max(records, summaryValue(summaries_[i], "records_seconds"));
        }
        server_.stop();
        serverCpu = server_.cpu;
    }

    std::vector<std::string> ports;

private:
    std::vector<std::unique_ptr<SimProcess>> sims_;
    std::vector<std::string> summaries_;
    Ser2net server_;
};

struct SiteRun {
    bool ok = false;
    int status = -1;        // the tool's exit status (-1: a signal, -2: killed at the bound)
    double wall = 0;        // the tool's whole runs, added up
    double records = 0;     // the slowest clock's records
    CpuTimes cpu;           // the tool's processes, added up
    double peakMb = 0;      // the tool's peak resident set (the largest of its runs)
    long threads = 0;       // the most threads the tool had at once
    long descriptors = 0;   // the most open descriptors the tool had at once
    long serverDescriptors = 0;  // the same of ser2net
    double peakCores = 0;   // the most CPU the tool, ser2net and the simulators used together in half a
                            // second, in CPUs
    CpuTimes simCpu;        // all simulators
    CpuTimes serverCpu;     // ser2net
    int finished = 0;       // clocks that ended with "ZRV Upgrade Finished."
    std::string cause;      // the first port that did not finish, or the tool's last word
};

long countEntries(const std::string& folder) {
    long n = 0;
    if (DIR* d = opendir(folder.c_str())) {
        while (const dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

// One zrvupdate --all --yes --ports-from FILE over ports (with --jobs when jobs > 0), its threads
// and descriptors looked at every 20 ms while it runs. Adds its figures to run.
// The CPU time so far of the processes, in clock ticks (utime and stime of /proc/PID/stat).
double ticksOf(const std::vector<pid_t>& pids) {
    double total = 0;
    for (const pid_t pid : pids) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        std::getline(in, text);
        const size_t end = text.rfind(')');  // the command's name may hold spaces
        if (end == std::string::npos) continue;
        std::istringstream fields(text.substr(end + 2));
        std::string field;
        for (int i = 3; i <= 15 && fields >> field; ++i)
            if (i >= 14) total += std::stod(field);
    }
    return total;
}

void runSiteTool(const std::string& toolPath, const std::string& archive, const std::vector<std::string>& ports, int jobs,
                 pid_t serverPid, const std::vector<pid_t>& sims, SiteRun& run) {
    const std::string list = tempDir + "/ports.txt", output = tempDir + "/site.json";
    {
        std::ofstream out(list);
        out << "# the site's clocks, one RFC 2217 port each\n";
        for (const std::string& p : ports) out << p << "\n";
    }
    std::vector<std::string> args = {toolPath, "--all", "--yes", "--json", "--timeout", "10", "--ports-from", list};
    if (jobs > 0) {
        args.push_back("--jobs");
        args.push_back(std::to_string(jobs));
    }
    args.push_back(archive);
    const auto start = SteadyClock::now();
    const pid_t pid = startTool(args, output);
    int status = -1;
    rusage usage{};
    const std::string proc = "/proc/" + std::to_string(pid), serverProc = "/proc/" + std::to_string(serverPid);
    std::vector<pid_t> ours = sims;
    ours.push_back(serverPid);
    ours.push_back(pid);
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    double ticks = ticksOf(ours);
    auto ticksAt = start;
    const auto bound = start + std::chrono::seconds(600);
    bool ended = false;
    while (!ended) {
        ended = wait4(pid, &status, WNOHANG, &usage) == pid;
        if (ended) break;
        std::ifstream statusFile(proc + "/status");
        for (std::string line; std::getline(statusFile, line);)
            if (line.rfind("Threads:", 0) == 0) run.threads = std::max(run.threads, std::stol(line.substr(8)));
        run.descriptors = std::max(run.descriptors, countEntries(proc + "/fd"));
        run.serverDescriptors = std::max(run.serverDescriptors, countEntries(serverProc + "/fd"));
        if (const auto now = SteadyClock::now(); now - ticksAt >= std::chrono::milliseconds(500)) {
            const double used = ticksOf(ours);
            run.peakCores = std::max(run.peakCores, (used - ticks) / tick / seconds(now - ticksAt));
            ticks = used;
            ticksAt = now;
        }
        if (SteadyClock::now() > bound) {
            kill(pid, SIGKILL);
            wait4(pid, &status, 0, &usage);
            run.status = -2;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    run.wall += seconds(SteadyClock::now() - start);
    run.cpu = run.cpu + CpuTimes{secondsOf(usage.ru_utime), secondsOf(usage.ru_stime)};
    run.peakMb = std::max(run.peakMb, static_cast<double>(usage.ru_maxrss) / 1024.0);
    const int code = ended ? (WIFEXITED(status) ? WEXITSTATUS(status) : -1) : -2;
    if (code != 0 && run.status == 0) run.status = code;
    // Every port ends with its port-result event; the first that did not finish gives its cause,
    // else the run's result does.
    std::ifstream in(output);
    std::string line, last;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        last = line;
        if (line.find("\"event\":\"port-result\"") == std::string::npos) continue;
        if (line.find("\"outcome\":\"clock-finished\"") != std::string::npos) ++run.finished;
        else if (run.cause.empty()) run.cause = line;
    }
    if (code != 0 && run.cause.empty()) run.cause = last.empty() ? "no output" : last;
}

// n clocks behind one ser2net: all at once (jobs 0), at most jobs at once, or in waves of
// waveSize clocks, one zrvupdate --all each, their figures added up.
SiteRun runSite(const char* simPath, const std::string& toolPath, const std::string& archive, int records, int n, int jobs,
                int waveSize = 0) {
    SiteRun run;
    run.status = 0;
    Site site(simPath, n, records, "site");
    if (!site.ready()) {
        run.status = -3;
        run.cause = "the simulators or ser2net did not start";
        return run;
    }
    if (waveSize <= 0) runSiteTool(toolPath, archive, site.ports, jobs, site.serverPid(), site.simPids(), run);
    for (int first = 0; waveSize > 0 && first < n; first += waveSize) {
        const auto from = site.ports.begin() + first;
        runSiteTool(toolPath, archive, std::vector<std::string>(from, from + std::min(waveSize, n - first)), 0, site.serverPid(),
                    site.simPids(), run);
    }
    site.stop(run.records, run.simCpu, run.serverCpu);
    run.ok = run.status == 0 && run.finished == n;
    return run;
}

// The folder of this program (zrvupdate is built beside it).
std::string ownFolder() {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    std::string p(path, static_cast<size_t>(n));
    return p.substr(0, p.rfind('/'));
}

}  // namespace

int main(int argc, char** argv) {
    const char* simPath = argc > 1 ? argv[1] : "zrvsim";
    // A second argument picks rows (to profile one of them): gps, clock, fleet, network, site or
    // scale. Counts of clocks after "site" run the site rows at those counts (all at once).
    const std::string only = argc > 2 ? argv[2] : "";
    // Everything (the engine, zrvsim, sx) runs on one CPU. On a virtual machine, waking a process
    // on the other CPU costs more than the work it is woken for, and where the scheduler puts
    // each of them changes from run to run; a sender and a simulated clock that take turns lose
    // nothing by sharing a CPU.
    cpu_set_t allowed;
    int cpu = -1;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0)
        for (int c = 0; c < CPU_SETSIZE && cpu < 0; ++c)
            if (CPU_ISSET(c, &allowed)) cpu = c;
    if (cpu >= 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        sched_setaffinity(0, sizeof one, &one);
    }
    char dirTemplate[] = "/tmp/zrvbench.XXXXXX";
    if (mkdtemp(dirTemplate) == nullptr) return 1;
    tempDir = dirTemplate;

    auto clock = [](PayloadSet& set) { fill(set.xgateImage, clockRecords, 21, "F2.20"); };
    auto gps = [](PayloadSet& set) { fill(set.gpsImage, gpsBlocks, 22, "1.51"); };
    PayloadSet gpsSet;
    gps(gpsSet);
    fixtures::Bytes image;
    for (const auto& block : blocksOf(gpsSet.gpsImage)) image.insert(image.end(), block.begin(), block.end());
    const std::string sxFile = fixtures::writeFile(tempDir + "/gps.bin", image);

    const bool haveSx = std::system("command -v sx >/dev/null 2>&1") == 0;
    const bool haveSer2net = std::system("command -v ser2net >/dev/null 2>&1") == 0;
    std::printf("line: 115200 bit/s, adapter latency each way; %d GPS blocks, %d XGATE records; median of %d runs;\n"
                "all processes on CPU %d\n",
                gpsBlocks, clockRecords, repeats, cpu);
    std::printf("%-6s %7s %8s %8s %8s %10s %8s  %-26s %s\n", "", "latency", "tool s", "sx s", "floor s", "tool/floor",
                "tool/sx", "engine cpu: user + system", "sx cpu");
    const double latencies[] = {1.0, 16.0};
    double gpsRatio[2] = {0, 0}, clockRatio[2] = {0, 0}, vsSx[2] = {0, 0};
    double cpuShare = 0;
    bool ok = true;
    auto cpuText = [](const CpuTimes& cpu, double wall) {
        char text[64];
        std::snprintf(text, sizeof text, "%.3f + %.3f s (%.2f %%)", cpu.user, cpu.system, 100 * cpu.total() / wall);
        return std::string(text);
    };
    for (int i = 0; i < 2 && (only.empty() || only == "gps"); ++i) {
        const double latency = latencies[i] / 1000.0;
        std::vector<ToolRun> tools;
        std::vector<SxRun> sxs;
        for (int r = 0; r < repeats; ++r) {
            tools.push_back(runTool(simPath, gps, latencies[i], {}, u"GPS Upgrade Finished."));
            if (haveSx) sxs.push_back(runSx(simPath, sxFile, latencies[i], gpsBlocks));
        }
        const ToolRun tool = medianRun(tools, [](const ToolRun& t) { return t.ok ? t.lineSeconds : 1e9; });
        const SxRun sx = haveSx ? medianRun(sxs, [](const SxRun& x) { return x.lineSeconds > 0 ? x.lineSeconds : 1e9; }) : SxRun{};
        const double floor = gpsBlocks * (133.0 / lineRate + 2 * latency);
        ok = ok && tool.ok && tool.lineSeconds > 0;
        if (!tool.ok) std::printf("GPS upgrade at %.0f ms did not finish: %s\n", latencies[i], utf16ToUtf8(tool.lastText).c_str());
        gpsRatio[i] = tool.lineSeconds / floor;
        vsSx[i] = sx.lineSeconds > 0 ? tool.lineSeconds / sx.lineSeconds : 0;
        if (tool.ok) cpuShare = std::max(cpuShare, tool.cpu.total() / tool.wall);
        char sxText[16] = "-", vsText[16] = "-";
        std::string sxCpu = "-";
        if (sx.lineSeconds > 0) {
            std::snprintf(sxText, sizeof sxText, "%.3f", sx.lineSeconds);
            std::snprintf(vsText, sizeof vsText, "%.3f", vsSx[i]);
            sxCpu = cpuText(sx.cpu, sx.lineSeconds);
        }
        std::printf("%-6s %4.0f ms %8.3f %8s %8.3f %10.3f %8s  %-26s %s\n", "gps", latencies[i], tool.lineSeconds, sxText,
                    floor, gpsRatio[i], vsText, cpuText(tool.cpu, tool.wall).c_str(), sxCpu.c_str());
        std::printf("%-6s %7s turnaround from a reply to the next block: tool %.0f us, sx %.0f us; zrvsim cpu %s\n", "",
                    "", tool.turnaround, sx.turnaround, cpuText(tool.simCpu, tool.simWall).c_str());
    }
    for (int i = 0; i < 2 && (only.empty() || only == "clock"); ++i) {
        std::vector<ToolRun> tools;
        for (int r = 0; r < repeats; ++r)
            tools.push_back(runTool(simPath, clock, latencies[i], {"--expect-records", std::to_string(clockRecords)},
                                    u"ZRV Upgrade Finished."));
        const ToolRun tool = medianRun(tools, [](const ToolRun& t) { return t.ok ? t.wall : 1e9; });
        // Nine 0.02 s gaps a record: eight between its nine chunks, and the one after its last
        // chunk that also holds back the next record's first.
        const double floor = clockRecords * 9 * 0.02;
        ok = ok && tool.ok;
        if (!tool.ok) std::printf("clock upgrade at %.0f ms did not finish: %s\n", latencies[i], utf16ToUtf8(tool.lastText).c_str());
        clockRatio[i] = tool.wall / floor;
        if (tool.ok) cpuShare = std::max(cpuShare, tool.cpu.total() / tool.wall);
        std::printf("%-6s %4.0f ms %8.3f %8s %8.3f %10.3f %8s  %-26s %s\n", "clock", latencies[i], tool.wall, "-", floor,
                    clockRatio[i], "-", cpuText(tool.cpu, tool.wall).c_str(), "-");
    }
    if (!haveSx) std::printf("(sx of lrzsz is not installed: no side-by-side figures)\n");

    // The GPS upgrade through ser2net (RFC 2217 on the loopback) beside the local line.
    double networkRatio = 0;
    if ((only.empty() || only == "network") && haveSer2net) {
        std::vector<ToolRun> local, remote;
        for (int r = 0; r < repeats; ++r) {
            local.push_back(runTool(simPath, gps, 1.0, {}, u"GPS Upgrade Finished."));
            remote.push_back(runTool(simPath, gps, 1.0, {}, u"GPS Upgrade Finished.", true));
        }
        auto key = [](const ToolRun& t) { return t.ok ? t.lineSeconds : 1e9; };
        const ToolRun l = medianRun(local, key), n = medianRun(remote, key);
        ok = ok && l.ok && n.ok;
        networkRatio = l.ok && n.ok ? n.lineSeconds / l.lineSeconds : 0;
        std::printf("\nnetwork: GPS upgrade, %d blocks at 115200 bit/s with 1 ms latency, through ser2net (RFC 2217 on the\n"
                    "loopback) beside the local line; median of %d runs\n", gpsBlocks, repeats);
        std::printf("  local %.3f s   ser2net %.3f s   ser2net/local %.3f   engine cpu through ser2net %s%s\n",
                    l.lineSeconds, n.lineSeconds, networkRatio, cpuText(n.cpu, n.wall).c_str(),
                    n.ok ? "" : "  DID NOT FINISH");
    } else if (only.empty() || only == "network") {
        std::printf("(ser2net is not installed: no network row)\n");
    }

    // The fleet: N clocks upgraded at once by one zrvupdate --all, each on its own line.
    double fleetRatio = 0;
    if (only.empty() || only == "fleet") {
        PayloadSet clockSet;
        fill(clockSet.xgateImage, clockRecords, 21, "F2.30");
        const auto bytes = writeArchive({{ArchiveEntryType::XgateRecords, "ZRV", "F2.30", &clockSet.xgateImage}});
        const std::string archive = fixtures::writeFile(tempDir + "/fleet.qor", fixtures::Bytes(bytes.begin(), bytes.end()));
        const std::string toolPath = ownFolder() + "/zrvupdate";
        std::printf("\nfleet: zrvupdate --all, %d records a clock at 115200 bit/s with 1 ms latency, the reboot and the\n"
                    "check of the version included; median of %d runs\n", clockRecords, repeats);
        std::printf("  %7s %8s %10s %10s %12s  %s\n", "clocks", "wall s", "wall/one", "records s", "records/one",
                    "tool cpu: user + system");
        FleetRun one;
        for (const int n : {1, 4, 8}) {
            std::vector<FleetRun> runs;
            for (int r = 0; r < repeats; ++r) runs.push_back(runFleet(simPath, toolPath, archive, n));
            const FleetRun run = medianRun(runs, [](const FleetRun& f) { return f.ok ? f.wall : 1e9; });
            ok = ok && run.ok;
            if (n == 1) one = run;
            const double ratio = one.wall > 0 ? run.wall / one.wall : 0;
            if (n == 8) fleetRatio = ratio;
            std::printf("  %7d %8.3f %10.3f %10.3f %12.3f  %s%s\n", n, run.wall, ratio, run.records,
                        one.records > 0 ? run.records / one.records : 0, cpuText(run.cpu, run.wall).c_str(),
                        run.ok ? "" : "  DID NOT FINISH");
        }
    }

    // The site: clocks behind one ser2net (one RFC 2217 port each), upgraded by one
    // zrvupdate --all --ports-from FILE, relative to one clock through the same kind of server;
    // --jobs 8 over 64 clocks against 8 waves of 8. Counts given after "site" run those instead.
    double siteRatio = 0, jobsRatio = 0;
    if ((only.empty() || only == "site") && haveSer2net) {
        PayloadSet siteSet;
        fill(siteSet.xgateImage, siteRecords, 23, "F2.30");
        const auto bytes = writeArchive({{ArchiveEntryType::XgateRecords, "ZRV", "F2.30", &siteSet.xgateImage}});
        const std::string archive = fixtures::writeFile(tempDir + "/site.qor", fixtures::Bytes(bytes.begin(), bytes.end()));
        const std::string toolPath = ownFolder() + "/zrvupdate";
        std::vector<int> counts;
        for (int a = 3; a < argc; ++a) counts.push_back(std::atoi(argv[a]));
        const bool chosen = !counts.empty();
        if (!chosen) counts = {16, 64};
        // The simulators pace 64 lines and more: they, ser2net and the tool share every CPU here.
        if (sched_setaffinity(0, sizeof allowed, &allowed) != 0) std::printf("(could not give back every CPU)\n");
        rlimit files{};
        getrlimit(RLIMIT_NOFILE, &files);
        std::printf("\nsite: zrvupdate --all --ports-from FILE, clocks behind one ser2net (RFC 2217, one port each),\n"
                    "%d records a clock at 115200 bit/s with 1 ms latency, the reboot and the check of the version\n"
                    "included; one run a row, on %ld CPUs, descriptors limited to %llu\n",
                    siteRecords, sysconf(_SC_NPROCESSORS_ONLN), static_cast<unsigned long long>(files.rlim_cur));
        std::printf("  %-18s %8s %9s %9s %8s %12s %8s %7s %5s %8s %6s  %s\n", "clocks", "wall s", "wall/one", "records s",
                    "rec/one", "cpu/clock ms", "peak MB", "threads", "fds", "s2n fds", "cores", "zrvsim + ser2net cpu");
        auto print = [](const std::string& label, int n, const SiteRun& run, const SiteRun& one, double wallOne) {
            const double ratio = wallOne > 0 ? run.wall / wallOne : 0;
            std::printf("  %-18s %8.3f %9.3f %9.3f %8.3f %12.1f %8.1f %7ld %5ld %8ld %6.2f  %.1f + %.1f s\n", label.c_str(),
                        run.wall, ratio, run.records, one.records > 0 ? run.records / one.records : 0,
                        1000 * run.cpu.total() / n, run.peakMb, run.threads, run.descriptors, run.serverDescriptors,
                        run.peakCores, run.simCpu.total(), run.serverCpu.total());
            if (!run.ok)
                std::printf("  DID NOT FINISH: %d of %d clocks finished, exit status %d; %s\n", run.finished, n, run.status,
                            run.cause.c_str());
            return ratio;
        };
        const SiteRun one = runSite(simPath, toolPath, archive, siteRecords, 1, 0);
        ok = ok && one.ok;
        print("1", 1, one, one, one.wall);
        for (const int n : counts) {
            const SiteRun run = runSite(simPath, toolPath, archive, siteRecords, n, 0);
            ok = ok && run.ok;
            const double ratio = print(std::to_string(n) + " at once", n, run, one, one.wall);
            if (n == 64) siteRatio = ratio;
        }
        if (!chosen) {
            const SiteRun jobs = runSite(simPath, toolPath, archive, siteRecords, 64, 8);
            const SiteRun waves = runSite(simPath, toolPath, archive, siteRecords, 64, 0, 8);
            ok = ok && jobs.ok && waves.ok;
            print("64, 8 waves of 8", 64, waves, one, one.wall);
            print("64 with --jobs 8", 64, jobs, one, one.wall);
            jobsRatio = waves.wall > 0 ? jobs.wall / waves.wall : 0;
            std::printf("  --jobs 8 over the sum of the waves: %.3f\n", jobsRatio);
        }
        if (cpu >= 0) {
            cpu_set_t oneCpu;
            CPU_ZERO(&oneCpu);
            CPU_SET(cpu, &oneCpu);
            sched_setaffinity(0, sizeof oneCpu, &oneCpu);
        }
    } else if (only == "site") {
        std::printf("(ser2net is not installed: no site rows)\n");
    }

    if (!only.empty() && only != "scale") {
        if (std::system(("rm -rf " + tempDir).c_str()) != 0) std::printf("could not remove %s\n", tempDir.c_str());
        return ok ? 0 : 1;
    }
    std::printf("\nscale, in simulated time (test double port, no pacing):\n");
    for (const auto& [isGps, count] : {std::pair{true, 7000}, std::pair{true, 70000}, std::pair{false, 200}, std::pair{false, 2000}}) {
        double peak = 0;
        std::istringstream in(inChild([&] { return scaleRun(isGps, count); }, peak));
        int done = 0;
        double perBlock = 0;
        in >> done >> perBlock;
        ok = ok && done == 1;
        const double payloadMb = count * (isGps ? 128.0 : 1027.0) / (1024 * 1024);
        std::printf("  %-5s %6d %-7s engine %6.2f us each, peak RSS %6.1f MB (payload %5.1f MB)%s\n",
                    isGps ? "gps" : "clock", count, isGps ? "blocks" : "records", perBlock, peak, payloadMb,
                    done == 1 ? "" : "  DID NOT FINISH");
    }
    size_t archiveBytes = 0;
    const std::string archive = writeLargeArchive(archiveBytes);
    double peak = 0;
    std::istringstream in(inChild([&] { return loadRun(archive); }, peak));
    int loaded = 0;
    double took = 0;
    size_t records = 0, blocks = 0;
    in >> loaded >> took >> records >> blocks;
    ok = ok && loaded == 1;
    std::printf("  archive %.1f MB: loaded in %.3f s (%zu records, %zu GPS blocks), peak RSS %.1f MB\n",
                static_cast<double>(archiveBytes) / (1024 * 1024), took, records, blocks, peak);

    if (std::system(("rm -rf " + tempDir).c_str()) != 0) std::printf("could not remove %s\n", tempDir.c_str());
    if (!ok) {
        std::printf("an upgrade or load did not finish\n");
        return 1;
    }
    if (!only.empty()) return 0;  // the line rows did not run
    std::printf("clock_ratio=%.3f gps_ratio=%.3f gps_ratio_16ms=%.3f vs_sx=%.3f cpu_share=%.4f fleet_ratio_8=%.3f "
                "network_ratio=%.3f site_ratio_64=%.3f jobs_ratio=%.3f\n",
                clockRatio[0], gpsRatio[0], gpsRatio[1], vsSx[0], cpuShare, fleetRatio, networkRatio, siteRatio, jobsRatio);
    return 0;
}
