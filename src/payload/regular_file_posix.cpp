#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include "payload/regular_file.h"

namespace BinFile {

namespace {
// What the path holds when it is no regular file, in the words of a refusal.
std::string kindOf(mode_t mode) {
    if (S_ISDIR(mode)) return std::strerror(EISDIR);
    if (S_ISFIFO(mode)) return notRegularFileText("a FIFO");
    if (S_ISCHR(mode)) return notRegularFileText("a character device");
    if (S_ISBLK(mode)) return notRegularFileText("a block device");
    if (S_ISSOCK(mode)) return notRegularFileText("a socket");
    return notRegularFileText("no file");
}
}  // namespace

RegularFile::RegularFile(const std::string& path) {
    // Not blocking: a FIFO opens at once (and is then refused) instead of waiting for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        why_ = std::strerror(errno);
        return;
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        why_ = S_ISREG(status.st_mode) || status.st_mode == 0 ? std::strerror(errno) : kindOf(status.st_mode);
        ::close(fd);
        return;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 || (stream_ = ::fdopen(fd, "rb")) == nullptr) {
        why_ = std::strerror(errno);
        ::close(fd);
        return;
    }
    size_ = static_cast<uint64_t>(status.st_size);
}

}  // namespace BinFile
