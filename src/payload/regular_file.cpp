#include <cerrno>
#include <cstring>
#include "payload/regular_file.h"

namespace BinFile {

std::string notRegularFileText(const char* kind) { return std::string(kind) + ", not a regular file"; }

RegularFile::~RegularFile() {
    if (stream_ != nullptr) std::fclose(stream_);
}

std::FILE* RegularFile::release() {
    std::FILE* stream = stream_;
    stream_ = nullptr;
    return stream;
}

bool RegularFile::readAll(std::string& bytes, uint64_t limit) {
    bytes.clear();
    if (stream_ == nullptr) return false;
    if (size_ > limit) {
        why_ = "is " + std::to_string(size_) + " bytes: more than " + std::to_string(limit);
        return false;
    }
    // Read up to one byte past the limit, whatever the size said: a file that grows meanwhile is
    // refused, and one that tells no size (as some of /proc) is read for what it holds.
    char chunk[16384];
    errno = 0;
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, stream_)) > 0;) {
        bytes.append(chunk, n);
        if (bytes.size() > limit) {
            why_ = "holds more than " + std::to_string(limit) + " bytes";
            return false;
        }
    }
    if (std::ferror(stream_) != 0) {
        why_ = std::strerror(errno != 0 ? errno : EIO);
        return false;
    }
    return true;
}

}  // namespace BinFile
