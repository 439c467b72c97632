// Catches what the diagnostic log and the standard streams receive during a test.
#pragma once
#include <iostream>
#include <sstream>
#include <string>
#include "diag/log.h"

class LogCapture {
public:
    LogCapture() { addSink(&log_); }
    // Unregisters while log_ still exists, so the log is not left with a dead stream.
    ~LogCapture() { removeSink(&log_); }
    std::string text() const { return log_.str(); }
    bool has(const std::string& s) const { return log_.str().find(s) != std::string::npos; }

private:
    std::ostringstream log_;
};

class StreamCapture {
public:
    // buffer_ is declared before old_, so it already exists when the initialiser of old_ swaps it
    // in.
    explicit StreamCapture(std::ostream& stream) : stream_(stream), old_(stream.rdbuf(buffer_.rdbuf())) {}
    ~StreamCapture() { stream_.rdbuf(old_); }
    std::string text() const { return buffer_.str(); }

private:
    std::ostream& stream_;
    std::ostringstream buffer_;
    std::streambuf* old_;
};
