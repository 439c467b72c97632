#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <iostream>
#include <mutex>
#include "base/status.h"
#include "diag/log.h"
#include "diag/log_file.h"

namespace {

// Writes straight to a file descriptor it owns (and so keeps the descriptor's lock).
class DescriptorStreamBuf final : public HandOverStreamBuf {
public:
    explicit DescriptorStreamBuf(int fd) : fd_(fd) { restart(); }
    ~DescriptorStreamBuf() override {
        handOver();
        ::close(fd_);
    }

protected:
    int handOver() override {
        const char* p = pbase();
        const char* end = pptr();
        while (p != nullptr && p < end) {
            const ssize_t n = ::write(fd_, p, static_cast<size_t>(end - p));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // a full disk drops the rest of the line, as a stream would
            p += n;
        }
        restart();
        return 0;
    }

private:
    int fd_;
};

class DescriptorStream final : public std::ostream {
public:
    explicit DescriptorStream(int fd) : std::ostream(nullptr), buf_(fd) { rdbuf(&buf_); }

private:
    DescriptorStreamBuf buf_;
};

// "test.log", 2 -> "test-2.log".
std::string numberedName(const std::string& name, int number) {
    if (number == 1) return name;
    const size_t dot = name.rfind('.');
    const size_t slash = name.rfind('/');
    const bool hasExtension = dot != std::string::npos && dot != 0 && (slash == std::string::npos || dot > slash + 1);
    const std::string suffix = "-" + std::to_string(number);
    return hasExtension ? name.substr(0, dot) + suffix + name.substr(dot) : name + suffix;
}

// A write lock over the whole file; the descriptor's only lock of this file in this process, so
// it lasts until the descriptor closes. True too where the file system keeps no locks (ENOLCK,
// some network file systems): the log is then taken as it was before there were locks.
bool lockWhole(int fd) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    int result;
    while ((result = ::fcntl(fd, F_SETLK, &lock)) != 0 && errno == EINTR) {
    }
    return result == 0 || (errno != EACCES && errno != EAGAIN);
}

// The process that holds a lock on the file, or 0 when none is known (it ended meanwhile).
pid_t lockHolder(int fd) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (::fcntl(fd, F_GETLK, &lock) != 0 || lock.l_type == F_UNLCK) return 0;
    return lock.l_pid;
}

// Why the file behind FD is no log of ours to write (empty when it is): only a plain file with
// no other name. In a folder that other users write to, a FIFO would block or end the run, and a
// hard link would make the log empty a file somewhere else.
std::string notOwnLog(int fd) {
    struct stat file {};
    if (::fstat(fd, &file) != 0) return systemErrorText(errno);
    if (S_ISFIFO(file.st_mode)) return "it is a FIFO, not a file";
    if (!S_ISREG(file.st_mode)) return "it is not a plain file";
    if (file.st_nlink > 1) return "it is a plain file with another name (a hard link)";
    return {};
}

// Opens NAME for writing: never through a symbolic link (the last part of the name), never
// waiting on a FIFO; -1 with why otherwise.
int openLogName(const std::string& name, std::string& why) {
    // Never O_TRUNC: the file may be another run's log until the lock says otherwise.
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
    if (fd < 0) {
        // The kind of file says more than the error: a link refused gives ELOOP, or EACCES when
        // another user's link sits in a sticky folder; a FIFO without a reader ENXIO.
        const int code = errno;
        struct stat file {};
        const bool seen = ::lstat(name.c_str(), &file) == 0;
        why = seen && S_ISLNK(file.st_mode) ? "it is a symbolic link"
              : seen && S_ISFIFO(file.st_mode) ? "it is a FIFO, not a file"
                                                : systemErrorText(code);
        return -1;
    }
    why = notOwnLog(fd);
    if (why.empty() && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) why = systemErrorText(errno);
    if (why.empty()) return fd;
    ::close(fd);
    return -1;
}

// Opens NAME without emptying it and locks it: the descriptor, or -1 when it does not open
// (why says so) or another process holds its lock (holder names it, 0 when unknown).
int openLocked(const std::string& name, std::string& why, pid_t& holder) {
    holder = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int fd = openLogName(name, why);
        if (fd < 0) return -1;
        if (lockWhole(fd)) return fd;
        holder = lockHolder(fd);
        ::close(fd);
        if (holder != 0) break;  // else the lock ended between the two calls: once more
    }
    return -1;
}

// NAME as the user finds it: a relative name with the folder it was tried in.
std::string wherePath(const std::string& name) {
    if (!name.empty() && name[0] == '/') return name;
    char folder[PATH_MAX];
    if (::getcwd(folder, sizeof folder) == nullptr) return name;
    return std::string(folder) + (folder[1] != '\0' ? "/" : "") + name;
}

// A run whose log cannot be written goes on without it, and says so once on standard error.
void sayNoLog(const std::string& name, const std::string& why) {
    static std::once_flag said;
    std::call_once(said, [&] {
        std::cerr << "zrvupdate: cannot write the log " << wherePath(name) << ": " << why << "; going on without it"
                  << std::endl;
    });
}

}  // namespace

std::unique_ptr<std::ostream> openLogFile(const std::string& name, std::string& actualName) {
    // Far more runs in one folder than anyone starts; past them the run goes without a file.
    constexpr int maxLogFiles = 100;
    pid_t firstHolder = 0;
    for (int number = 1; number <= maxLogFiles; ++number) {
        const std::string candidate = numberedName(name, number);
        std::string why;
        pid_t holder = 0;
        const int fd = openLocked(candidate, why, holder);
        if (!why.empty()) {
            sayNoLog(candidate, why);
            return nullptr;
        }
        if (number == 1) firstHolder = holder;
        if (fd < 0) continue;
        // Emptied only now that it is this run's own. Should the file system refuse, the lines
        // overwrite the old ones from the start.
        if (::ftruncate(fd, 0) != 0) errno = 0;
        actualName = candidate;
        if (number > 1) {
            std::cerr << name << " is in use by another zrvupdate";
            if (firstHolder > 0) std::cerr << " (pid " << firstHolder << ")";
            std::cerr << ": this run logs to " << candidate << std::endl;
        }
        return std::make_unique<DescriptorStream>(fd);
    }
    sayNoLog(name, "it and " + numberedName(name, 2) + " to " + numberedName(name, maxLogFiles) +
                       " are all in use by other runs");
    return nullptr;
}

std::ostream& readerDiagnostics() { return debugLog; }

void keepReaderDiagnosticsInLog() {}  // they always are
