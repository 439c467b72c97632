#include "base/file_write.h"
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <vector>

namespace {

// The process's umask, read without changing it (umask() sets it, and another thread may be
// creating a file at that moment); 022 where /proc does not say.
mode_t currentUmask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    return 022;
}

std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = ENOSPC;  // a write that takes nothing: the disk is full
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// The rename made lasting: the folder's entry flushed too. Where a file system cannot flush a
// folder, the file itself is already on the disk.
void syncFolder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

Status failed(const std::string& what, int code) {
    return Status::failure(systemErrorKind(code), what + ": " + systemErrorText(code));
}

}  // namespace

Status writeFileWhole(const std::string& path, std::string_view bytes, std::optional<unsigned> mode) {
    const std::string folder = folderOf(path);
    // Hidden, and not ending as the final name does: a collector or a copy that picks files by
    // their ending (*.prom, *.csv) passes over it.
    std::string pattern = folder + "/." + baseOf(path) + ".XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return failed("cannot write " + path + " (a temporary file in " + folder + ")", errno);
    const std::string temporary(name.data());
    const mode_t wanted = mode ? static_cast<mode_t>(*mode) : static_cast<mode_t>(0666 & ~currentUmask());
    int code = 0;
    std::string what = "cannot write " + path;
    if (::fchmod(fd, wanted) != 0 || !writeAll(fd, bytes) || ::fsync(fd) != 0) code = errno;
    if (::close(fd) != 0 && code == 0) code = errno;
    if (code == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) {
        code = errno;
        what = "cannot rename " + temporary + " to " + path;
    }
    if (code != 0) {
        ::unlink(temporary.c_str());
        return failed(what, code);
    }
    syncFolder(folder);
    return {};
}
