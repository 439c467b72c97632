// XMODEM-CRC against lrzsz: sx sends to the simulated receiver; our blocks go to rx.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include "fake_comm_device.h"
#include "payload_fixtures.h"
#include "protocol/device_link.h"
#include "sim_process.h"

using Bytes = std::vector<uint8_t>;

namespace {
void requireTool(const char* tool) {
    if (std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) != 0) {
        if (std::getenv("CI") != nullptr) FAIL() << tool << " is missing";
        GTEST_SKIP() << tool << " is not installed";
    }
}

// Starts a process with its standard input and output on the tty; returns its pid.
pid_t spawnOnTty(const std::string& tty, const std::vector<std::string>& argv, const std::string& dir = ".") {
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(tty.c_str(), O_RDWR | O_NOCTTY);
        dup2(fd, 0);
        dup2(fd, 1);
        const int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 2);
        if (chdir(dir.c_str()) != 0) _exit(126);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    return pid;
}

int waitExit(pid_t pid, int seconds) {
    for (int i = 0; i < seconds * 20; ++i) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -2;
}

// Writes straight to a pty master: the tool's DeviceLink talking to rx on the slave.
class MasterPort : public FakeCommDevice {
public:
    explicit MasterPort(int fd) : fd_(fd) {}
    bool write(const uint8_t* bytes, uint32_t count) override {
        size_t done = 0;
        while (done < count) {
            const ssize_t n = ::write(fd_, bytes + done, count - done);
            if (n > 0) done += static_cast<size_t>(n);
            else std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

private:
    int fd_;
};
}  // namespace

TEST(XmodemPeers, SimulatorReceivesWhatSxSends) {
    requireTool("sx");
    // A file of whole blocks and one that sx pads with 0x1A.
    for (size_t size : {size_t{128 * 40}, size_t{1000}}) {
        const Bytes file = fixtures::pattern(size, static_cast<uint32_t>(size));
        fixtures::writeFile("sx_input.bin", file);
        std::remove("sx_received.gps");
        SimProcess sim(ZRVSIM_PATH, {"--start-gps", "--any-speed", "--sessions", "1", "--seconds", "60", "--gps-image",
                                     "sx_received.gps"});
        ASSERT_FALSE(sim.tty.empty());
        const pid_t sx = spawnOnTty(sim.tty, {"sx", "-X", "sx_input.bin"});
        EXPECT_EQ(waitExit(sx, 60), 0);
        EXPECT_EQ(sim.waitFor(10), 0);  // it ends by itself after the finished transfer
        Bytes expected = file;
        expected.resize((size + 127) / 128 * 128, 0x1A);
        EXPECT_EQ(fixtures::readFile("sx_received.gps"), expected);
    }
}

TEST(XmodemPeers, RxReceivesOurBlocks) {
    requireTool("rx");
    int master = -1, slave = -1;
    char name[256];
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    termios t{};
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    std::remove("rx_output.bin");
    const pid_t rx = spawnOnTty(name, {"rx", "-c", "rx_output.bin"});
    MasterPort port(master);
    DeviceLink link(port);
    const Bytes data = fixtures::pattern(128 * 300, 5);  // block numbers wrap past 255
    uint8_t buffer[256];
    XmodemReply last = XmodemReply::Ack;
    // Reads the next reply the link recognises in its current state.
    auto awaitReply = [&](int seconds) {
        for (int i = 0; i < seconds * 100; ++i) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 10) > 0) {
                const ssize_t n = read(master, buffer, sizeof buffer);
                if (n <= 0) return false;
                const uint8_t* cursor = buffer;
                // Only the last reply counts; rx sends one per block.
                bool got = false;
                while (cursor < buffer + n) {
                    if (const LinkEvent e = link.parse(cursor, static_cast<uint32_t>(buffer + n - cursor))) {
                        got = true;
                        last = e.reply;
                    }
                }
                if (got) return true;
            }
        }
        return false;
    };
    link.awaitXmodemStart();
    ASSERT_TRUE(awaitReply(20));
    size_t block = 0;
    int tries = 0;
    while (block < 300 && tries < 2000) {
        ++tries;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));  // rx flushes its input after each reply
        link.sendXmodemBlock(static_cast<int>(block + 1), data.data() + block * 128);
        if (!awaitReply(20)) continue;  // rx NAKs after a quiet second
        if (last == XmodemReply::Ack) ++block;
        ASSERT_NE(last, XmodemReply::Cancel) << "rx cancelled at block " << block + 1;
    }
    ASSERT_EQ(block, 300u);
    for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // rx takes EOT after a quiet second
        link.sendEndOfTransfer();
        if (awaitReply(3) && last == XmodemReply::Ack) break;
    }
    EXPECT_EQ(waitExit(rx, 30), 0);
    EXPECT_EQ(fixtures::readFile("rx_output.bin"), data);
    close(master);
    close(slave);
}
