// Byte sources for the loaders: a disk file, a byte range of a file, or memory.
#pragma once
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>

namespace BinFile {

class DecodeException : public std::exception {
public:
    const char* what() const noexcept override { return "DecodeException"; }
};

class Reader {
public:
    virtual ~Reader() = default;
    virtual bool ok() = 0;
    virtual uint32_t read(void* buffer, uint32_t count) = 0;
    // Like fgets: at most size-1 bytes up to and including the first LF, then a NUL.
    virtual uint32_t readLine(char* buffer, uint32_t size) = 0;
    // Window of length bytes (-1: to the end) from offset; returns the position after it.
    virtual int32_t setRange(uint32_t offset, int32_t length) = 0;
    virtual int32_t position() = 0;
};

class FileReader final : public Reader {
public:
    explicit FileReader(const std::string& path);
    FileReader(const std::string& path, uint32_t start, uint32_t end);
    // The first end bytes of a stream opened already (a RegularFile's), which the reader now owns.
    FileReader(std::FILE* owned, uint32_t end);
    ~FileReader() override;
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;

    bool ok() override { return stream_ != nullptr; }
    uint32_t read(void* buffer, uint32_t count) override;
    uint32_t readLine(char* buffer, uint32_t size) override;
    int32_t setRange(uint32_t offset, int32_t length) override;
    int32_t position() override { return static_cast<int32_t>(position_); }

private:
    static constexpr uint32_t noEnd = 0xFFFFFFFFu;
    std::FILE* stream_ = nullptr;
    uint32_t base_ = 0;
    uint32_t position_ = 0;
    uint32_t windowEnd_ = noEnd;
    uint32_t sourceEnd_ = noEnd;
};

// Does not own its memory; never reads outside it, whatever window it is given.
class BufferReader final : public Reader {
public:
    BufferReader(const void* data, uint32_t length);
    bool ok() override { return cursor_ < windowEnd_; }
    uint32_t read(void* buffer, uint32_t count) override;
    uint32_t readLine(char* buffer, uint32_t size) override;
    int32_t setRange(uint32_t offset, int32_t length) override;
    int32_t position() override { return static_cast<int32_t>(cursor_ - start_); }

private:
    const uint8_t* start_;
    const uint8_t* cursor_;
    const uint8_t* windowEnd_;
    const uint8_t* end_;
};

// fopen with a UTF-8 path on every platform.
std::FILE* openFile(const std::string& path, const char* mode);
// Size of a file, or -1 when it does not exist or is not a regular file.
int64_t fileSize(const std::string& path);
// The C library's text for an errno value ("No such file or directory"): the same on every
// platform, where a Windows system message would need a Windows error code.
std::string errorText(int code);

}  // namespace BinFile
