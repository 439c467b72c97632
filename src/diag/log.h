// Diagnostic log: time-stamped lines to "test.log" and the standard output stream.
#pragma once
#include <cstdint>
#include <fstream>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>
#include "diag/time_value.h"

// A stream buffer that collects text and hands it over on a flush (sync) or when the buffer is
// full (overflow; inOverflow tells the two apart, since a full buffer ends no line).
class HandOverStreamBuf : public std::streambuf {
public:
    HandOverStreamBuf() = default;
    HandOverStreamBuf(const HandOverStreamBuf&) = delete;
    HandOverStreamBuf& operator=(const HandOverStreamBuf&) = delete;

protected:
    int sync() override { return handOver(); }
    int_type overflow(int_type c) override;
    // Passes on the text between pbase() and pptr(), then restarts the buffer.
    virtual int handOver() = 0;
    void restart() { setp(buffer_, buffer_ + sizeof buffer_); }

    bool inOverflow = false;

private:
    char buffer_[4096];
};

// Stamps every flushed line with the milliseconds within the current minute, writes a
// date line whenever the minute changes, and hands the text on to its target.
class DebugStreamBuf : public HandOverStreamBuf {
public:
    using StampClock = TimeValue (*)();
    explicit DebugStreamBuf(std::ostream* target);

    // The stamp clock is the wall clock; tests put their own in its place.
    void setStampClock(StampClock clock) { clock_ = clock; }

protected:
    int handOver() override;

private:
    void writeDateLine();

    std::ostream* target;
    TimeValue minuteStart;
    bool atLineStart = true;
    char pendingLineEnd = 0;
    int32_t continuationIndent = 7;
    StampClock clock_;
};

class DebugStream : public std::ostream {
public:
    explicit DebugStream(std::ostream* target);
    ~DebugStream() override = default;
    DebugStreamBuf& buffer() { return buf_; }

private:
    DebugStreamBuf buf_;
};

// Copies every byte to each of its sinks in turn.
class SplitStreamBuf : public HandOverStreamBuf {
public:
    SplitStreamBuf() = default;
    ~SplitStreamBuf() override;

    void addSink(std::ostream* sink) { sinks.push_back(sink); }
    bool removeSink(std::ostream* sink);

protected:
    int handOver() override;

private:
    std::vector<std::ostream*> sinks;
};

class SplitStream : public std::ostream {
public:
    SplitStream();
    ~SplitStream() override = default;
    SplitStreamBuf& buffer() { return buf_; }
    void addSink(std::ostream* sink) { buf_.addSink(sink); }
    bool removeSink(std::ostream* sink) { return buf_.removeSink(sink); }

private:
    SplitStreamBuf buf_;
};

// Bytes as two lowercase hex digits each, separated by single blanks.
struct HexDump {
    const void* data;
    uint32_t length;
};
std::ostream& operator<<(std::ostream& out, const HexDump& dump);

// The process-wide streams. They live until the very end of the process, so a late
// line from any destructor never meets a destroyed stream.
extern SplitStream& splitLog;
extern DebugStream& debugLog;

// Opens the log file by its UTF-16 name, empty, and attaches it as a sink (see openLogFile:
// on POSIX a log that another running tool holds is left alone and a numbered one is used);
// null detaches and closes it.
void setLogFile(const char16_t* name);
void addSink(std::ostream* sink);
bool removeSink(std::ostream* sink);
// Detaches and closes the log file, then flushes what is left; run at process exit.
void shutdownLog();

// Every line goes into debugLog as one unit under this lock.
std::mutex& logMutex();

template <typename... Parts>
void logLineTo(std::ostream& stream, const Parts&... parts) {
    std::lock_guard<std::mutex> lock(logMutex());
    (stream << ... << parts);
    stream << std::endl;
}

// A tag written before every diagnostic line of the calling thread ("[/dev/ttyUSB0] " for the
// comms thread of one port among several); empty unless set.
void setThreadLogTag(std::string tag);
const std::string& threadLogTag();

// One stamped line on the diagnostic log.
template <typename... Parts>
void logLine(const Parts&... parts) {
    logLineTo(debugLog, threadLogTag(), parts...);
}
