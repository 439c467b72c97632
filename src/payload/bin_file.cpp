#include "payload/bin_file.h"
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#ifdef _WIN32
#include "base/text.h"
#endif

namespace BinFile {

std::FILE* openFile(const std::string& path, const char* mode) {
#ifdef _WIN32
    // wchar_t has 16 bits on Windows, so the UTF-16 units can be passed on as they are.
    const std::u16string wide = utf8ToUtf16(path);
    const std::u16string wideMode = utf8ToUtf16(std::string_view(mode));
    return _wfopen(reinterpret_cast<const wchar_t*>(wide.c_str()), reinterpret_cast<const wchar_t*>(wideMode.c_str()));
#else
    return std::fopen(path.c_str(), mode);
#endif
}

int64_t fileSize(const std::string& path) {
    std::error_code ec;
    // A u8string makes the path read the bytes as UTF-8 instead of the platform's narrow encoding.
    const std::filesystem::path p(std::u8string(path.begin(), path.end()));
    if (!std::filesystem::is_regular_file(p, ec)) return -1;
    const auto size = std::filesystem::file_size(p, ec);
    return ec ? -1 : static_cast<int64_t>(size);
}

std::string errorText(int code) { return std::strerror(code); }

FileReader::FileReader(const std::string& path) : stream_(openFile(path, "rb")) {}

FileReader::FileReader(const std::string& path, uint32_t start, uint32_t end)
    : stream_(openFile(path, "rb")), base_(start), position_(start), windowEnd_(end), sourceEnd_(end) {
    // A freshly opened stream already stands at 0. If the seek fails, the stream is closed and set
    // to null, so that ok() reports the failure and the destructor does not close it again.
    if (stream_ == nullptr || start == 0) return;
    if (std::fseek(stream_, static_cast<long>(start), SEEK_SET) != 0) {
        std::fclose(stream_);
        stream_ = nullptr;
        return;
    }
    position_ = static_cast<uint32_t>(std::ftell(stream_));
}

FileReader::FileReader(std::FILE* owned, uint32_t end) : stream_(owned), windowEnd_(end), sourceEnd_(end) {}

FileReader::~FileReader() {
    if (stream_ != nullptr) std::fclose(stream_);
}

uint32_t FileReader::read(void* buffer, uint32_t count) {
    if (stream_ == nullptr || position_ >= windowEnd_) return 0;
    // With a range of 100 to 150, a first read of 64 bytes asks for 50 and the next returns 0.
    const uint32_t n = std::min(count, windowEnd_ - position_);
    const auto got = static_cast<uint32_t>(std::fread(buffer, 1, n, stream_));
    position_ += got;
    return got;
}

uint32_t FileReader::readLine(char* buffer, uint32_t size) {
    if (size == 0) return 0;
    buffer[0] = '\0';
    // A size of 1 has room only for the NUL.
    if (stream_ == nullptr || size < 2 || position_ >= windowEnd_) return 0;
    uint32_t n = 0;
    while (n < size - 1 && position_ < windowEnd_) {
        const int c = std::fgetc(stream_);
        if (c == EOF) break;
        ++position_;
        buffer[n++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    buffer[n] = '\0';
    return n;
}

int32_t FileReader::setRange(uint32_t offset, int32_t length) {
    if (stream_ == nullptr) return static_cast<int32_t>(position_);
    // Added in 64 bits so that a large offset cannot wrap. With base_ 100, offset 20 and length
    // 30, the position becomes 120 and the window ends at 150, or at sourceEnd_ if that is lower.
    const uint64_t target = static_cast<uint64_t>(base_) + offset;
    if (target > sourceEnd_ || std::fseek(stream_, static_cast<long>(target), SEEK_SET) != 0) {
        // A window that starts beyond the source delivers nothing.
        windowEnd_ = position_;
        return static_cast<int32_t>(position_);
    }
    position_ = static_cast<uint32_t>(std::ftell(stream_));
    if (length == -1) {
        windowEnd_ = sourceEnd_;
    } else {
        const uint64_t end = target + static_cast<uint32_t>(length);
        windowEnd_ = static_cast<uint32_t>(std::min<uint64_t>(end, sourceEnd_));
    }
    return static_cast<int32_t>(position_);
}

BufferReader::BufferReader(const void* data, uint32_t length)
    : start_(static_cast<const uint8_t*>(data)), cursor_(start_), windowEnd_(start_ + length), end_(start_ + length) {}

uint32_t BufferReader::read(void* buffer, uint32_t count) {
    if (cursor_ >= windowEnd_) return 0;
    const auto n = static_cast<uint32_t>(std::min<size_t>(count, static_cast<size_t>(windowEnd_ - cursor_)));
    std::memcpy(buffer, cursor_, n);
    cursor_ += n;
    return n;
}

uint32_t BufferReader::readLine(char* buffer, uint32_t size) {
    if (size == 0) return 0;
    buffer[0] = '\0';
    if (cursor_ >= windowEnd_) return 0;
    // Bounds the line by both the buffer and the window, so the loop needs no other check.
    const size_t limit = std::min<size_t>(size - 1, static_cast<size_t>(windowEnd_ - cursor_));
    size_t n = 0;
    while (n < limit) {
        const uint8_t c = cursor_[n++];
        if (c == '\n') break;
    }
    std::memcpy(buffer, cursor_, n);
    buffer[n] = '\0';
    cursor_ += n;
    return static_cast<uint32_t>(n);
}

int32_t BufferReader::setRange(uint32_t offset, int32_t length) {
    // The window is cut at the end of the buffer: nothing outside it is ever read.
    const size_t size = static_cast<size_t>(end_ - start_);
    // In a 100-byte buffer, offset 90 with length 20 leaves the 10 bytes from 90 to 100; offset
    // 120 puts the cursor at the end and the window is empty.
    if (offset < size) cursor_ = start_ + offset;
    else cursor_ = end_;
    if (length == -1) {
        windowEnd_ = end_;
    } else {
        const uint64_t end = static_cast<uint64_t>(offset) + static_cast<uint32_t>(length);
        windowEnd_ = start_ + std::min<uint64_t>(end, size);
    }
    return static_cast<int32_t>(cursor_ - start_);
}

}  // namespace BinFile
