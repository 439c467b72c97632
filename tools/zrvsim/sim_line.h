// One direction of the simulated serial line. Bytes go onto the wire one after another at the
// line rate, each starting when the one before it has left, and reach the far end a fixed latency
// after their last bit, as a USB serial adapter's latency timer holds them. Pure logic: the
// caller supplies the time.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <vector>

class SimLine {
public:
    static constexpr double never = std::numeric_limits<double>::infinity();
    // Bytes due within this long of the first due one are handed over together, so a stream of
    // bytes costs a wake-up per millisecond, not one per byte; the last byte queued is always
    // handed over on time.
    static constexpr double batch = 0.001;

    explicit SimLine(double latency = 0.0) : latency_(latency) {}

    // Puts count bytes on the wire at time now; rate in bytes per second, 0 for an ideal line
    // that carries them at once. speed is the tag they are delivered with (the host's speed when
    // they were sent).
    void put(const uint8_t* bytes, size_t count, double now, double rate, uint32_t speed) {
        if (count == 0) return;
        Run run;
        run.perByte = rate > 0 ? 1.0 / rate : 0.0;
        const double start = wireFree_ > now ? wireFree_ : now;
        run.firstDue = start + run.perByte + latency_;
        run.bytes.assign(bytes, bytes + count);
        run.speed = speed;
        wireFree_ = start + run.perByte * static_cast<double>(count);
        runs_.push_back(std::move(run));
    }

    bool empty() const { return runs_.empty(); }

    // When the next handing over should happen: the front byte's due time, held back to gather a
    // stream into batches, but never past the due time of the last byte queued.
    double nextWake() const {
        if (runs_.empty()) return never;
        const double first = dueOf(runs_.front(), runs_.front().taken);
        const Run& back = runs_.back();
        const double last = dueOf(back, back.bytes.size() - 1);
        double wake = first;
        if (lastTake_ + batch > wake) wake = lastTake_ + batch;
        return wake < last ? wake : last;
    }

    // Moves the bytes due by now, all of one speed tag, into out; returns how many. Call again
    // while it returns bytes: a run of another speed comes next.
    size_t take(double now, std::vector<uint8_t>& out, uint32_t& speed) {
        out.clear();
        while (!runs_.empty()) {
            Run& r = runs_.front();
            if (!out.empty() && r.speed != speed) break;
            size_t end = r.taken;
            while (end < r.bytes.size() && dueOf(r, end) <= now) ++end;
            if (end == r.taken) break;
            speed = r.speed;
            out.insert(out.end(), r.bytes.begin() + static_cast<long>(r.taken), r.bytes.begin() + static_cast<long>(end));
            r.taken = end;
            if (r.taken < r.bytes.size()) break;
            runs_.pop_front();
        }
        if (!out.empty()) lastTake_ = now;
        return out.size();
    }

private:
    struct Run {
        double firstDue = 0;
        double perByte = 0;
        std::vector<uint8_t> bytes;
        size_t taken = 0;
        uint32_t speed = 0;
    };
    static double dueOf(const Run& r, size_t index) { return r.firstDue + r.perByte * static_cast<double>(index); }

    double latency_;
    double wireFree_ = 0.0;
    double lastTake_ = -never;
    std::deque<Run> runs_;
};
