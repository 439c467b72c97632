#include "base/file_write.h"
#include <cerrno>
#include <cstdio>
#include <cstring>

// The page: its files live in the runtime's own file system (none reaches the user's disk, and no
// other user shares it), which has no file modes to set or folders to flush; the file is written
// in place, and removed again when the write fails, so that nothing half written stays under its
// name.
Status writeFileWhole(const std::string& path, std::string_view bytes, std::optional<unsigned>) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return Status::failure(ErrorKind::Io, "cannot write " + path + ": " + std::strerror(errno));
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    int code = written ? 0 : errno;
    if (std::fclose(f) != 0 && code == 0) code = errno;
    if (!written && code == 0) code = ENOSPC;
    if (code == 0) return {};
    std::remove(path.c_str());
    return Status::failure(ErrorKind::Io, "cannot write " + path + ": " + std::strerror(code));
}
