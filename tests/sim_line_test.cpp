// The simulated line: bytes at the line rate, an adapter's latency, batched hand-over; and the
// simulator carrying it on a real pseudo-terminal.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>
#include <chrono>
#include <string>
#include "protocol/protocol_bytes.h"
#include "sim_line.h"
#include "sim_process.h"

using Bytes = std::vector<uint8_t>;

namespace {
// Takes everything due by t; returns the bytes and the tag they came with.
Bytes takeAt(SimLine& line, double t, uint32_t* tag = nullptr) {
    Bytes out, all;
    uint32_t speed = 0;
    while (line.take(t, out, speed) > 0) {
        all.insert(all.end(), out.begin(), out.end());
        if (tag != nullptr) *tag = speed;
    }
    return all;
}
}  // namespace

TEST(SimLine, BytesFollowOneAnotherAtTheRateAndArriveTheLatencyLater) {
    SimLine line(0.005);
    const uint8_t abc[] = {'a', 'b', 'c'};
    line.put(abc, 3, 1.0, 1000, 9600);  // 1 ms a byte: the last bits of a, b, c leave at 1.001, 1.002, 1.003
    EXPECT_NEAR(line.nextWake(), 1.006, 1e-8);
    EXPECT_TRUE(takeAt(line, 1.0059).empty());
    EXPECT_EQ(takeAt(line, 1.0061), Bytes{'a'});
    // Written while c is still on the wire: d starts when c has left.
    const uint8_t d[] = {'d'};
    line.put(d, 1, 1.0015, 1000, 9600);
    EXPECT_EQ(takeAt(line, 1.0085), (Bytes{'b', 'c'}));
    EXPECT_EQ(takeAt(line, 1.0095), Bytes{'d'});
    EXPECT_TRUE(line.empty());
    EXPECT_EQ(line.nextWake(), SimLine::never);
    // An idle wire saves no time: a byte put later still takes its full byte time.
    line.put(d, 1, 2.0, 1000, 9600);
    EXPECT_NEAR(line.nextWake(), 2.006, 1e-8);
}

TEST(SimLine, AStreamIsHandedOverInBatchesAndItsLastByteOnTime) {
    SimLine line;  // no latency
    const Bytes stream(20, 'x');
    line.put(stream.data(), stream.size(), 0.0, 10000, 115200);  // 0.1 ms a byte, the last at 2.0 ms
    EXPECT_NEAR(line.nextWake(), 0.0001, 1e-8);
    EXPECT_EQ(takeAt(line, 0.0001 + 1e-9).size(), 1u);
    // Then no sooner than a batch later, but never past the last byte's time.
    EXPECT_NEAR(line.nextWake(), 0.0001 + SimLine::batch, 1e-8);
    EXPECT_EQ(takeAt(line, line.nextWake() + 1e-9).size(), 10u);
    EXPECT_NEAR(line.nextWake(), 0.002, 1e-8);
    EXPECT_EQ(takeAt(line, 0.002 + 1e-9).size(), 9u);
    EXPECT_TRUE(line.empty());
}

TEST(SimLine, RunsKeepTheSpeedTheyWereSentAtAndAnIdealLineCarriesAtOnce) {
    SimLine line;
    const uint8_t a[] = {1, 2}, b[] = {3};
    line.put(a, 2, 5.0, 0, 9600);
    line.put(b, 1, 5.0, 0, 115200);
    Bytes out;
    uint32_t speed = 0;
    ASSERT_EQ(line.take(5.0, out, speed), 2u);
    EXPECT_EQ(speed, 9600u);
    ASSERT_EQ(line.take(5.0, out, speed), 1u);
    EXPECT_EQ(speed, 115200u);
    EXPECT_EQ(out, Bytes{3});
    EXPECT_EQ(line.take(5.0, out, speed), 0u);
}

// zrvsim on a pseudo-terminal, paced at 115200 bit/s: a GPS version query and its reply take the
// wire time of both plus the latency twice.
TEST(SimLine, TheSimulatorDelaysEveryByteByItsLatencyBothWays) {
    for (const int latencyMs : {0, 40}) {
        SimProcess sim(ZRVSIM_PATH, {"--pace", "--speed", "115200", "--latency", std::to_string(latencyMs)});
        ASSERT_FALSE(sim.tty.empty());
        const int fd = sim.openLine(B115200);
        ASSERT_GE(fd, 0);
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(write(fd, wire::gpsVersionQuery.data(), wire::gpsVersionQuery.size()),
                  static_cast<ssize_t>(wire::gpsVersionQuery.size()));
        std::string reply;
        pollfd p{fd, POLLIN, 0};
        while (reply.find('\r') == std::string::npos && poll(&p, 1, 2000) > 0) {
            char buffer[64];
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n <= 0) break;
            reply.append(buffer, static_cast<size_t>(n));
        }
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        close(fd);
        ASSERT_NE(reply.find('\r'), std::string::npos) << "latency " << latencyMs;
        const double wire = static_cast<double>(wire::gpsVersionQuery.size() + reply.size()) / 11520.0;
        EXPECT_GE(took, wire + 2 * latencyMs / 1000.0) << "latency " << latencyMs;
    }
}
