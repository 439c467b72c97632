#include "base/file_write.h"
#include <cerrno>
#include <cstdio>
#include <cstring>
#include "base/text.h"

// Windows: the file is written in place, and removed again when the write fails, so that nothing
// half written stays under its name.
Status writeFileWhole(const std::string& path, std::string_view bytes, std::optional<unsigned>) {
    const std::u16string wide = utf8ToUtf16(path);
    const auto* name = reinterpret_cast<const wchar_t*>(wide.c_str());
    std::FILE* f = _wfopen(name, L"wb");
    // The C library's errno, not GetLastError: its text comes from strerror.
    if (f == nullptr) return Status::failure(ErrorKind::Io, "cannot write " + path + ": " + std::strerror(errno));
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    int code = written ? 0 : errno;
    if (std::fclose(f) != 0 && code == 0) code = errno;
    if (!written && code == 0) code = ENOSPC;
    if (code == 0) return {};
    _wremove(name);
    return Status::failure(ErrorKind::Io, "cannot write " + path + ": " + std::strerror(code));
}
