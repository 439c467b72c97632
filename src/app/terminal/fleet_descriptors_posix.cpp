#include "app/terminal/fleet_descriptors.h"
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <cerrno>
#include <numeric>
#include "app/terminal/port_run.h"
#include "base/status.h"
#include "diag/log.h"

namespace {

// What the run opens besides its ports once it has counted what it holds (the standard streams,
// the log and what its caller left open), one at a time: the report or the metrics file while it
// is written, or the terminal database the live screen reads at the start.
constexpr rlim_t descriptorsOpenedLater = 1;
// Where /proc/self/fd cannot be read, the descriptor numbers asked one by one: far above what a
// caller leaves open, and still only milliseconds of fcntl() calls.
constexpr int descriptorsProbed = 65536;

// Descriptors the process holds now.
rlim_t openDescriptors() {
    if (DIR* dir = opendir("/proc/self/fd")) {
        rlim_t count = 0;
        while (const dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.') ++count;
        closedir(dir);
        return count - 1;  // the directory's own
    }
    rlim_t count = 0;
    for (int fd = 0; fd < descriptorsProbed; ++fd)
        if (fcntl(fd, F_GETFD) != -1) ++count;
    return count;
}

// What the run needs: what it holds, what it opens later and each port's share, in the order of
// the ports.
struct DescriptorNeed {
    rlim_t base = openDescriptors() + descriptorsOpenedLater;
    std::vector<rlim_t> ports;
    explicit DescriptorNeed(const std::vector<std::string>& names) {
        for (const std::string& name : names) ports.push_back(static_cast<rlim_t>(PortRun::descriptors(name)));
    }
    rlim_t total() const { return std::accumulate(ports.begin(), ports.end(), base); }
    // How many of the ports, the first ones, a limit leaves room for.
    size_t fitting(rlim_t limit) const {
        rlim_t used = base;
        size_t n = 0;
        while (n < ports.size() && used + ports[n] <= limit) used += ports[n++];
        return n;
    }
};

// Why the run cannot have its descriptors under limit, and what to do about it.
std::string tooFewDescriptors(const DescriptorNeed& need, rlim_t limit, const std::string& limitText) {
    const std::string needed = std::to_string(need.total());
    const size_t fit = need.fitting(limit);
    return std::to_string(need.ports.size()) + " ports need " + needed + " open descriptors and " + limitText +
           " allows " + std::to_string(limit) + ": " + (fit == 0 ? "none" : std::to_string(fit)) +
           " of them fit. Raise the hard limit (ulimit -Hn " + needed + " as root, LimitNOFILE=" + needed +
           " in a systemd unit, a nofile line in /etc/security/limits.conf, or prlimit --nofile=" + needed + ":" +
           needed + "), or split the ports into runs of at most " + std::to_string(fit);
}

}  // namespace

// Raises the soft limit on open descriptors, when the ports need more, as far as the hard limit
// allows; empty, or why the run cannot have them all.
std::string claimDescriptors(const std::vector<std::string>& ports) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return {};
    const DescriptorNeed need(ports);
    const rlim_t needed = need.total();
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= needed) return {};
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < needed)
        return tooFewDescriptors(need, limit.rlim_max, "the hard limit (ulimit -Hn)");
    const rlim_t was = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? needed : limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        const std::string why = systemErrorText(errno);
        return tooFewDescriptors(need, was, "the soft limit (ulimit -Sn), which cannot be raised (" + why + "),");
    }
    logLine("open descriptors: the limit raised from ", was, " to ", limit.rlim_cur, " for ", ports.size(),
            " ports, which need ", needed);
    return {};
}
