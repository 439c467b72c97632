// Host names looked up within a bound and until an interrupt: address literals at once (on Linux
// and Windows), and on Linux names in a private network namespace whose one name server
// (127.0.0.1:53) never answers, or answers every query that the name does not exist. The namespaces are taken in a child (the fork of a
// death test); the child says on standard error what did not hold, and exits 0 when all did.
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <poll.h>
#endif
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>
#include "log_capture.h"
#include "serial/comm_device_network.h"
#include "serial/host_lookup.h"

namespace {

constexpr const char* unknownHost = "zrv-server.example";
// The bound of the lookups that meet the silent server: the resolver itself waits 5 s a try.
constexpr double shortBound = 0.3;
// Only a guard against a hang: a passing lookup never waits this long.
constexpr double hangGuardSeconds = 20;

std::chrono::steady_clock::time_point after(double seconds) {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
}

TEST(HostLookup, LiteralsAndLocalNamesGiveTheirEndpoints) {
    struct Case {
        const char* host;
        const char* endpoint;  // one of the endpoints found
    };
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1:2001"},
        {"127.1", "127.0.0.1:2001"},
        {"::ffff:127.0.0.1", "127.0.0.1:2001"},  // mapped into IPv6: the same server
        {"::1", "[::1]:2001"},
        {"localhost", "127.0.0.1:2001"},  // from the hosts file
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        const HostLookup lookup(c.host, "02001");
        const Resolution answer = lookup.await(after(hangGuardSeconds), hangGuardSeconds, {});
        ASSERT_TRUE(answer.addresses) << answer.why;
        const std::vector<std::string> endpoints = answer.endpoints();
        EXPECT_NE(std::find(endpoints.begin(), endpoints.end(), c.endpoint), endpoints.end())
            << testing::PrintToString(endpoints);
    }
}

#if !defined(_WIN32)
// What the child checks; a line on standard error for each that did not hold.
class Checks {
public:
    void expect(bool held, const std::string& what) {
        if (held) return;
        std::cerr << "NOT HELD: " << what << "\n";
        failed_ = true;
    }
    void expectEqual(const std::string& got, const std::string& wanted, const std::string& what) {
        expect(got == wanted, what + ": got [" + got + "], wanted [" + wanted + "]");
    }
    [[noreturn]] void end() const { _exit(failed_ ? 1 : 0); }

private:
    bool failed_ = false;
};

[[noreturn]] void cannot(const std::string& step) {
    std::cerr << "SETUP: " << step << ": " << strerror(errno) << "\n";
    _exit(2);
}

bool takeNamespaces() {
    return unshare(CLONE_NEWNET | CLONE_NEWNS) == 0 || unshare(CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWNS) == 0;
}

bool namespacesPermitted() {
    const pid_t child = fork();
    if (child == 0) _exit(takeNamespaces() ? 0 : 1);
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

size_t threadCount() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

enum class NameServer { Silent, NoSuchName };

// In the child: a network of its own with the loopback up, an /etc/resolv.conf of its own that
// names 127.0.0.1, and the name server there.
void enterPrivateNetwork(NameServer kind) {
    if (!takeNamespaces()) cannot("unshare");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) cannot("mount --make-rprivate /");
    char conf[] = "/tmp/zrv-resolv-XXXXXX";
    const int fd = mkstemp(conf);
    // The resolver waits 30 s a try: a lookup the test gives up on is still running when it ends.
    const std::string text = "nameserver 127.0.0.1\noptions timeout:30\n";
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) cannot("resolv.conf");
    ::close(fd);
    if (mount(conf, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) cannot("mount --bind resolv.conf");
    unlink(conf);
    const int control = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq loopback{};
    std::strcpy(loopback.ifr_name, "lo");
    if (control < 0 || ioctl(control, SIOCGIFFLAGS, &loopback) != 0) cannot("the loopback's flags");
    loopback.ifr_flags = static_cast<short>(loopback.ifr_flags | IFF_UP);
    if (ioctl(control, SIOCSIFFLAGS, &loopback) != 0) cannot("the loopback up");
    const int server = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (server < 0 || bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) cannot("bind :53");
    if (kind == NameServer::Silent) return;  // queries wait in its buffer, never read
    std::thread([server] {
        for (;;) {
            uint8_t query[512];
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t n = recvfrom(server, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (n < 12) continue;
            query[2] |= 0x80;                                        // a response
            query[3] = static_cast<uint8_t>((query[3] & 0x70) | 0x80 | 3);  // recursion available, NXDOMAIN
            sendto(server, query, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), length);
        }
    }).detach();
}

// A lookup the name server never answers ends at its bound with the host and the bound; an
// interrupt ends it at once; an open of a port on that host fails with that cause; the hosts of
// a fleet are looked up at once, a literal among them answered.
void silentServerChecks() {
    enterPrivateNetwork(NameServer::Silent);
    Checks checks;
    const std::string timedOut = std::string("could not resolve ") + unknownHost + " within 0.3 s";
    {
        const HostLookup lookup(unknownHost, "2001");
        const Resolution answer = lookup.await(after(shortBound), shortBound, {});
        checks.expect(!answer.addresses, "an unanswered lookup found addresses");
        checks.expectEqual(answer.why, timedOut, "the cause at the bound");
        checks.expect(answer.error == ETIMEDOUT, "the error at the bound is " + std::to_string(answer.error));
        checks.expect(!lookup.answered(), "the resolver answered");
    }
    {
        const int interrupt = eventfd(1, EFD_CLOEXEC);
        const HostLookup lookup(unknownHost, "2001");
        const Resolution answer = lookup.await(after(hangGuardSeconds), hangGuardSeconds, {interrupt, POLLIN});
        checks.expect(answer.interrupted, "an interrupted lookup is not said to be: " + answer.why);
    }
    {
        LogCapture log;
        NetworkCommDevice port;
        port.setBounds(shortBound, shortBound);
        const std::string name = std::string("rfc2217://") + unknownHost + ":2001";
        const Status opened = port.open(std::u16string(name.begin(), name.end()), LineSettings{});
        checks.expectEqual(opened.message(), name + ": " + timedOut, "the open's cause");
        checks.expect(log.has("Failed to open comm device: " + name + " " + std::to_string(ETIMEDOUT)),
                      "the open is logged with its error number: " + log.text());
        // The next open waits for the lookup still running rather than starting another.
        const size_t threads = threadCount();
        const Status again = port.open(std::u16string(name.begin(), name.end()), LineSettings{});
        checks.expectEqual(again.message(), name + ": " + timedOut, "the next open's cause");
        checks.expect(threadCount() == threads, "the next open started another lookup");
    }
    {
        NetworkAddress named, literal;
        named.host = unknownHost;
        literal.host = "127.1";
        named.port = literal.port = "2001";
        const std::vector<Resolution> answers = resolveEach({named, literal}, shortBound, {});
        checks.expectEqual(answers.at(0).why, timedOut, "a fleet's unanswered host");
        checks.expect(answers.at(1).endpoints() == std::vector<std::string>{"127.0.0.1:2001"}, "a fleet's literal host");
    }
    checks.end();
}

// A name the server says does not exist fails with the resolver's own reason.
void noSuchNameChecks() {
    enterPrivateNetwork(NameServer::NoSuchName);
    Checks checks;
    const HostLookup lookup(unknownHost, "2001");
    const Resolution answer = lookup.await(after(hangGuardSeconds), hangGuardSeconds, {});
    checks.expect(!answer.addresses, "an unknown host found addresses");
    checks.expectEqual(answer.why, std::string("cannot resolve ") + unknownHost + " (" + gai_strerror(EAI_NONAME) + ")",
                       "the resolver's reason");
    checks.end();
}

TEST(HostLookup, BoundedAgainstANameServerThatNeverAnswers) {
    if (!namespacesPermitted()) GTEST_SKIP() << "no private network namespace may be taken here";
    EXPECT_EXIT(silentServerChecks(), testing::ExitedWithCode(0), "");
}

TEST(HostLookup, AnUnknownHostGivesTheResolversReason) {
    if (!namespacesPermitted()) GTEST_SKIP() << "no private network namespace may be taken here";
    EXPECT_EXIT(noSuchNameChecks(), testing::ExitedWithCode(0), "");
}

#endif

}  // namespace
