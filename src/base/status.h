// The one error vocabulary of the serial and payload layers: what went wrong, as a kind the
// caller can act on, and a text (with the system's own wording where the system said it).
#pragma once
#include <string>
#include <utility>

enum class ErrorKind {
    None,
    NotFound,         // no such port or file
    AccessDenied,     // the user may not open it
    Busy,             // another program has it open
    Unsupported,      // a setting the device or the system does not take
    Io,               // a read, write or control call failed
    LineLost,         // the other end is gone (adapter unplugged, line hung up)
    BadFormat,        // the data does not parse
    NotTrusted,       // a payload that the trusted keys refuse (unsigned, or signed by another key)
    NoResources,      // this machine ran short: no descriptor or memory left for the process or the system
};

class [[nodiscard]] Status {
public:
    Status() = default;  // success
    static Status failure(ErrorKind kind, std::string message) { return Status(kind, std::move(message)); }

    bool ok() const { return kind_ == ErrorKind::None; }
    explicit operator bool() const { return ok(); }
    ErrorKind kind() const { return kind_; }
    const std::string& message() const { return message_; }

private:
    Status(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    ErrorKind kind_ = ErrorKind::None;
    std::string message_;
};

// The system's text for an error number (errno on POSIX, GetLastError on Windows).
std::string systemErrorText(int code);
// The system's last error number on this thread (errno, GetLastError).
int lastSystemError();
// Kind of a system error number: not found, access denied, busy, no resources, or I/O.
ErrorKind systemErrorKind(int code);
