/*
 * Turns text written to debugLog into stamped lines and copies them to several outputs. A flush
 * makes DebugStreamBuf::handOver stamp and filter the buffered text and write it to splitLog,
 * whose own handOver passes the bytes to its sinks. The sinks are raw pointers, so a stream must
 * be detached before it is destroyed, as setLogFile and shutdownLog do with the log file they
 * share. Both streams and the mutex outlive static destruction, which lets LogFile's destructor
 * still use them.
 */
#include "diag/log.h"
#include <cstring>
#include <iomanip>
#include <iostream>
#include <memory>
#include <new>
#include <string>
#include "base/text.h"
#include "diag/clock.h"
#include "diag/log_file.h"

namespace {

// Proleptic Gregorian calendar from days since 1970-01-01.
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    // Counts from 0000-03-01, so that a leap day falls at the end of its year. Day 0 becomes
    // 719468: era 4, year 369 of the era, day 306, which is January 1; the last line then moves
    // 1969 on to 1970.
    z += 719468;
    // Division truncates towards zero, so a negative z is shifted first to round down.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days before dividing by 365. The last term matters only on day 146096,
    // which would otherwise give year 400 instead of 399.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
}

}  // namespace

// handOver restarts the buffer, which makes room for c. The first write also comes through here,
// since no buffer is set until then.
HandOverStreamBuf::int_type HandOverStreamBuf::overflow(int_type c) {
    inOverflow = true;
    handOver();
    inOverflow = false;
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
    }
    return 0;
}

DebugStreamBuf::DebugStreamBuf(std::ostream* t) : target(t), clock_(&wallClockNow) {}

void DebugStreamBuf::writeDateLine() {
    const int64_t secs = minuteStart.sec;
    int64_t days = secs / 86400;
    int64_t rest = secs % 86400;
    // Before 1970 the remainder is negative: -60 becomes day -1 and 86340 seconds, that is
    // 23:59:00.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    int64_t year;
    unsigned month, day;
    civilFromDays(days, year, month, day);
    std::ostream& out = *target;
    out << std::dec << year << '/' << std::setfill('0') << std::setw(2) << month << '/' << std::setw(2) << day
        << ' ' << std::setw(2) << rest / 3600 << ':' << std::setw(2) << (rest / 60) % 60 << ':' << std::setw(2)
        << rest % 60 << std::endl;
}

int DebugStreamBuf::handOver() {
    const TimeValue now = clock_();
    std::ostream& out = *target;
    const std::ios_base::fmtflags flags = out.flags();
    const char fillChar = out.fill();
    if (atLineStart) {
        // minuteStart begins at zero, so the first line of a present-day clock gets a date line.
        if (now.sec / 60 != minuteStart.sec / 60) {
            minuteStart = TimeValue(now.sec - now.sec % 60, 0);
            writeDateLine();
        }
        // At 125.25 s the minute began at 120, and the stamp is 05250.
        out << ' ' << std::dec << std::setfill('0') << std::setw(5) << (now - minuteStart).toMilliseconds() << ' ';
        out.flags(flags);
        out.fill(fillChar);
        pendingLineEnd = 0;
    }
    for (char* p = pbase(); p != nullptr && p < pptr(); ++p) {
        const char c = *p;
        if (pendingLineEnd != 0) {
            // A CR LF pair in either order counts as one line end. pendingLineEnd outlives a full
            // buffer, so a pair split between two calls still counts once.
            if ((pendingLineEnd == '\r' && c == '\n') || (pendingLineEnd == '\n' && c == '\r')) continue;
            // The indent is as wide as the stamp with its two blanks, and is written only when
            // more text follows the line end.
            for (int32_t i = 0; i < continuationIndent; ++i) out.put(' ');
            pendingLineEnd = 0;
        }
        if (c == '\r' || c == '\n') {
            out << std::endl;
            pendingLineEnd = c;
        } else {
            const auto u = static_cast<unsigned char>(c);
            out.put(u >= 0x20 && u <= 0x7E ? c : '_');
        }
    }
    if (!inOverflow) out.flush();
    // After an overflow the line is still open, so its next piece gets no second stamp.
    atLineStart = !inOverflow;
    restart();
    return 0;
}

// The base is constructed before buf_, so it starts with no buffer; rdbuf then attaches it and
// clears the error state that a null buffer sets.
DebugStream::DebugStream(std::ostream* target) : std::ostream(nullptr), buf_(target) { rdbuf(&buf_); }

SplitStreamBuf::~SplitStreamBuf() {
    if (pbase() != nullptr && pptr() > pbase()) handOver();
}

// Removes every entry of this sink, even if it was added twice.
bool SplitStreamBuf::removeSink(std::ostream* sink) {
    const auto before = sinks.size();
    std::erase(sinks, sink);
    return sinks.size() != before;
}

int SplitStreamBuf::handOver() {
    const std::streamsize n = pbase() != nullptr ? pptr() - pbase() : 0;
    for (std::ostream* sink : sinks) {
        if (n > 0) sink->write(pbase(), n);
        if (!inOverflow) sink->flush();
        sink->clear();  // a failing sink drops what it is given, and stays usable for later lines
    }
    restart();
    return 0;
}

SplitStream::SplitStream() : std::ostream(nullptr) { rdbuf(&buf_); }

std::ostream& operator<<(std::ostream& out, const HexDump& dump) {
    const std::ios_base::fmtflags flags = out.flags();
    const auto* bytes = static_cast<const unsigned char*>(dump.data);
    out << std::hex << std::nouppercase << std::setfill('0');
    for (uint32_t i = 0; i < dump.length; ++i) {
        if (i != 0) out << ' ';
        // The cast prints a number instead of a character, and the width holds for one insertion
        // only: byte 10 gives "0a".
        out << std::setw(2) << static_cast<unsigned>(bytes[i]);
    }
    out.flags(flags);
    return out;
}

namespace {

// Storage that is constructed on first use and never destroyed.
template <typename T>
struct Immortal {
    // Raw bytes have no destructor to run, so the object inside survives static destruction.
    alignas(T) unsigned char storage[sizeof(T)];
    template <typename... A>
    explicit Immortal(A&&... a) {
        new (storage) T(std::forward<A>(a)...);
    }
    T& get() { return *std::launder(reinterpret_cast<T*>(storage)); }
};

SplitStream& makeSplitLog() {
    static Immortal<SplitStream> instance;
    return instance.get();
}

DebugStream& makeDebugLog() {
    // Fetching the split log here builds the target first, whichever stream is asked for first.
    static Immortal<DebugStream> instance(&makeSplitLog());
    return instance.get();
}

struct LogFile {
    std::unique_ptr<std::ostream> file;
    std::string name;
    // The members still exist while this body runs, so shutdownLog can reach them through
    // logFileHolder.
    ~LogFile() { shutdownLog(); }
};

LogFile& logFileHolder() {
    static LogFile holder;
    return holder;
}

}  // namespace

SplitStream& splitLog = makeSplitLog();
DebugStream& debugLog = makeDebugLog();

std::mutex& logMutex() {
    static Immortal<std::mutex> m;
    return m.get();
}

namespace {
thread_local std::string logTag;
}
void setThreadLogTag(std::string tag) { logTag = std::move(tag); }
const std::string& threadLogTag() { return logTag; }

void addSink(std::ostream* sink) { splitLog.addSink(sink); }
bool removeSink(std::ostream* sink) { return splitLog.removeSink(sink); }

void setLogFile(const char16_t* name) {
    LogFile& log = logFileHolder();
    if (log.file) {
        // Detach, close, then open: splitLog must not keep a dangling pointer, and on POSIX
        // closing an old descriptor of the same file later would drop the new lock.
        splitLog.removeSink(log.file.get());
        log.file.reset();
    }
    if (name == nullptr) return;
    log.file = openLogFile(utf16ToUtf8(std::u16string_view(name)), log.name);
    if (log.file) splitLog.addSink(log.file.get());
}

// The mutex is not recursive, so the caller must not hold it. A repeated call finds no file and
// only flushes.
void shutdownLog() {
    LogFile& log = logFileHolder();
    std::lock_guard<std::mutex> lock(logMutex());
    if (log.file) {
        splitLog.removeSink(log.file.get());
        log.file.reset();
    }
    splitLog.flush();
}
