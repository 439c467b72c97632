// A file that the tool reads in full (a payload, a list of ports, a key) is opened only when it is
// a regular file: a FIFO would hold the open until some writer came, and a device (/dev/zero)
// would read without end, so both are refused before a byte is read. The size is the file's at
// the open: every read of it stops there, whatever is appended later.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

namespace BinFile {

class RegularFile {
public:
    // Opened for reading in binary mode; on failure stream() is null and why() says why.
    explicit RegularFile(const std::string& path);
    ~RegularFile();
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;

    std::FILE* stream() const { return stream_; }
    uint64_t size() const { return size_; }
    // The system's reason ("No such file or directory", "Is a directory", "Permission denied"),
    // or what the path is instead of a file ("a FIFO, not a regular file").
    const std::string& why() const { return why_; }
    // Reads the file whole when it holds at most limit bytes: false with why() set otherwise
    // ("is N bytes: more than M") or when a read fails (the system's reason).
    bool readAll(std::string& bytes, uint64_t limit);
    // The stream, now the caller's to close.
    std::FILE* release();

private:
    std::FILE* stream_ = nullptr;
    uint64_t size_ = 0;
    std::string why_;
};

// What a file type other than a regular file is called in a refusal.
std::string notRegularFileText(const char* kind);

}  // namespace BinFile
