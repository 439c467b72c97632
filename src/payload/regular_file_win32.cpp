/*
 * Opens a UTF-8 path for binary reading through the wide-character runtime and keeps the stream
 * only when it is a regular file.
 */
#include <sys/stat.h>
#include <sys/types.h>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include "base/text.h"
#include "payload/regular_file.h"

namespace BinFile {

RegularFile::RegularFile(const std::string& path) {
    // A folder does not open with _wfopen at all (EACCES): it is named for what it is.
    std::error_code ec;
    const std::filesystem::path p(std::u8string(path.begin(), path.end()));
    // With ec given, a failing query does not throw but counts as no folder, and _wfopen then
    // supplies the reason.
    if (std::filesystem::is_directory(p, ec)) {
        why_ = std::strerror(EISDIR);
        return;
    }
    const std::u16string wide = utf8ToUtf16(path);
    errno = 0;
    std::FILE* stream = _wfopen(reinterpret_cast<const wchar_t*>(wide.c_str()), L"rb");
    if (stream == nullptr) {
        why_ = std::strerror(errno != 0 ? errno : ENOENT);
        return;
    }
    struct _stat64 status {};
    if (_fstat64(_fileno(stream), &status) != 0 || (status.st_mode & _S_IFMT) != _S_IFREG) {
        why_ = (status.st_mode & _S_IFMT) == _S_IFCHR ? notRegularFileText("a device") : notRegularFileText("no file");
        std::fclose(stream);
        return;
    }
    // Set only after the checks, so the destructor closes an accepted stream and the refusal above
    // closes its own.
    stream_ = stream;
    size_ = static_cast<uint64_t>(status.st_size);
}

}  // namespace BinFile
