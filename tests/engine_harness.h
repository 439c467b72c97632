// The engine in simulated time: a fake port, a scripted wait and a device model that answers
// what the engine writes. Everything runs on the test's thread, deterministically.
#pragma once
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>
#include "engine/upgrade_engine.h"
#include "fake_comm_device.h"
#include "payload/scramble.h"
#include "payload_fixtures.h"
#include "sim_clock.h"

class RecordingUi : public UiChannel {
public:
    std::vector<UiMessage> messages;
    bool button = true;
    void post(UiMessage m) override {
        if (m.kind == UiMessage::StatusText) statuses_.insert(m.text);
        if (m.kind == UiMessage::Event && m.event->kind == EngineEvent::Kind::Ended) ended_ = *m.event;
        messages.push_back(std::move(m));
    }
    bool hasButton() const override { return button; }
    bool hasProgressBar() const override { return true; }
    std::vector<std::u16string> texts(UiMessage::Kind kind) const {
        std::vector<std::u16string> out;
        for (const auto& m : messages)
            if (m.kind == kind) out.push_back(m.text);
        return out;
    }
    std::vector<uint32_t> values(UiMessage::Kind kind) const {
        std::vector<uint32_t> out;
        for (const auto& m : messages)
            if (m.kind == kind) out.push_back(m.value);
        return out;
    }
    bool sawStatus(const std::u16string& text) const { return statuses_.count(text) != 0; }
    // What the last Ended event said, as the front ends learn it (None before one).
    UpgradeOutcome outcome() const { return ended_.outcome; }
    const std::string& cause() const { return ended_.cause; }
    std::vector<EngineEvent> events(EngineEvent::Kind kind) const {
        std::vector<EngineEvent> out;
        for (const auto& m : messages)
            if (m.kind == UiMessage::Event && m.event->kind == kind) out.push_back(*m.event);
        return out;
    }

private:
    std::set<std::u16string> statuses_;
    EngineEvent ended_ = EngineEvent::ended({}, UpgradeOutcome::None, {});
};

class ScriptWaiter : public EngineWaiter {
public:
    using Bytes = std::vector<uint8_t>;
    // Called with every data write the engine makes, the port speed and the time.
    std::function<void(const Bytes&, int speed, TimeValue now)> device;
    // Called at every wait, so the device can act on its timers.
    std::function<void(TimeValue now)> tick;
    // Ends the engine's run (as a failed wait) once this holds.
    std::function<bool()> stopWhen;
    // Every data write with the time it was made.
    std::vector<std::pair<TimeValue, Bytes>> writeLog;
    // Message retrieval reports an error once a message is due.
    bool failTake = false;
    // False: writes are forgotten once the device has heard them (long runs keep no log).
    bool keepWriteLog = true;

    ScriptWaiter(FakeCommDevice& port, TimeValue& now) : port_(port), now_(now) {}
    void input(TimeValue at, Bytes bytes) { inputs_.insert({at, std::move(bytes)}); }
    void message(TimeValue at, uint32_t m) { messages_.insert({at, m}); }
    void limit(TimeValue at) { limit_ = at; }
    bool hitLimit() const { return hitLimit_; }

    Result wait(const WaitHandle*, int count, TimeValue timeout) override {
        if (stopWhen && stopWhen()) return Failed;
        feedDevice();
        if (count == 2 && port_.pendingWrites > 0) return WriteReady;
        if (Result r; due(count, r)) return r;
        // A real wait ends a little after its time-out, never on it.
        TimeValue next = now_ + timeout + TimeValue(0, 1000);
        if (count == 2 && port_.isOpen && !inputs_.empty() && inputs_.begin()->first < next) next = inputs_.begin()->first;
        if (!messages_.empty() && messages_.begin()->first < next) next = messages_.begin()->first;
        // A wait of no time only polls; the real clock still moves on a little.
        if (next <= now_) next = now_ + TimeValue(0, 100000);
        now_ = next;
        if (now_ > limit_) {
            hitLimit_ = true;
            return Failed;
        }
        if (tick) tick(now_);
        feedDevice();
        if (Result r; due(count, r)) return r;
        return Timeout;
    }
    int takeMessage(uint32_t& m) override {
        if (messages_.empty() || messages_.begin()->first > now_) return 0;
        if (failTake) return -1;
        m = messages_.begin()->second;
        messages_.erase(messages_.begin());
        return 1;
    }

private:
    bool due(int count, Result& r) {
        // Input for a closed port is lost.
        while (!port_.isOpen && !inputs_.empty() && inputs_.begin()->first <= now_) inputs_.erase(inputs_.begin());
        if (count == 2 && port_.readPending && !port_.incoming.empty()) {  // bytes a failed read left behind
            r = ReadReady;
            return true;
        }
        if (count == 2 && port_.readPending && !inputs_.empty() && inputs_.begin()->first <= now_) {
            port_.incoming.push_back(inputs_.begin()->second);
            inputs_.erase(inputs_.begin());
            r = ReadReady;
            return true;
        }
        if (!messages_.empty() && messages_.begin()->first <= now_) {
            r = Message;
            return true;
        }
        return false;
    }
    void feedDevice() {
        while (seen_ < port_.events.size()) {
            const auto& e = port_.events[seen_++];
            if (e.kind != FakeCommDevice::Event::Data) continue;
            if (keepWriteLog) writeLog.emplace_back(now_, e.bytes);
            if (device) device(e.bytes, port_.speed, now_);
        }
        if (!keepWriteLog) {
            port_.events.clear();
            seen_ = 0;
        }
    }

    FakeCommDevice& port_;
    TimeValue& now_;
    std::multimap<TimeValue, Bytes> inputs_;
    std::multimap<TimeValue, uint32_t> messages_;
    size_t seen_ = 0;
    TimeValue limit_ = TimeValue(100000, 0);
    bool hitLimit_ = false;
};


struct EngineBench {
    TimeValue now{1000, 0};
    FakeCommDevice port;
    PayloadSet payloads;
    DeviceLink link{port};
    UpgradeSettings settings;
    PortList ports;
    RecordingUi ui;
    ScriptWaiter waiter{port, now};
    UpgradeEngine engine;
    std::unique_ptr<SimClock> sim;
    std::u16string simPort;  // the port the simulated clock hangs on; empty: every port

    // choose sets the engine's options (the desktop tool's unless it changes them).
    using Choose = std::function<void(EngineOptions&)>;
    explicit EngineBench(std::vector<std::u16string> names = {u"COM1"}, const Choose& choose = {})
        : engine(port, link, payloads, settings, ports, [this] { return now; }, ui, waiter, chosen(choose)) {
        for (auto& n : names) ports.append(n);
        engine.probeEnded();  // as after the dialog's initialisation
    }

    // Puts a simulated clock on the line: it hears what is written at the port's speed and
    // answers after the time its bytes take on the line.
    void attachSim(SimConfig config) {
        sim = std::make_unique<SimClock>(config, now.sec);
        waiter.device = [this](const std::vector<uint8_t>& bytes, int speed, TimeValue t) {
            if (!simPort.empty() && port.openName != simPort) return;
            sim->receive(bytes.data(), bytes.size(), static_cast<uint32_t>(speed), seconds(t));
            flushSim(t);
        };
        waiter.tick = [this](TimeValue t) {
            sim->tick(seconds(t));
            flushSim(t);
        };
    }
    static EngineOptions chosen(const Choose& choose) {
        EngineOptions options;
        if (choose) choose(options);
        return options;
    }
    static double seconds(TimeValue t) { return t.sec + t.nsec / 1e9; }
    void flushSim(TimeValue t) {
        for (auto& o : sim->output()) {
            if (static_cast<int>(o.speed) != port.speed || !port.isOpen) continue;  // noise at the host
            const double lineTime = static_cast<double>(o.bytes.size()) * 10.0 / o.speed;
            waiter.input(t + TimeValue(0.001 + lineTime), o.bytes);
        }
        sim->output().clear();
    }
    // At the first tick at which when() holds, sets done and runs action (once).
    void onceWhen(bool& done, std::function<bool()> when, std::function<void(TimeValue)> action) {
        waiter.tick = [&done, when, action, tick = waiter.tick](TimeValue t) {
            if (tick) tick(t);
            if (!done && when()) {
                done = true;
                action(t);
            }
        };
    }
    int run(double limitSeconds = 600) {
        waiter.limit(now + TimeValue(limitSeconds));
        return engine.run();
    }
};

using Bytes = std::vector<uint8_t>;

inline void fill(TxFile& file, size_t count, uint32_t seed, const char* label) {
    for (size_t i = 0; i < count; ++i) {
        Bytes block = fixtures::pattern(static_cast<size_t>(file.blockSize()), seed + static_cast<uint32_t>(i));
        if (file.blockSize() == 1027) {  // a real record: key, page and address byte, scrambled
            block[1] = 0xFE;
            block[2] = static_cast<uint8_t>(i * 4);
            block[0] = static_cast<uint8_t>(i);
            scrambleBlock(block.data(), block.size());
        }
        file.append(block.data());
    }
    file.label = label;
}

inline std::vector<Bytes> blocksOf(const TxFile& file) {
    std::vector<Bytes> out;
    for (size_t i = 0; i < file.count(); ++i) out.emplace_back(file.block(i), file.block(i) + file.blockSize());
    return out;
}

inline std::vector<int> speeds(const FakeCommDevice& port) {
    std::vector<int> out;
    for (const auto& e : port.events)
        if (e.kind == FakeCommDevice::Event::Configure) out.push_back(e.speed);
    return out;
}

// Identifies, presses the button once identified, and stops when a final text is shown.
inline void pressOnceIdentified(EngineBench& b, const std::u16string& finalText) {
    b.waiter.stopWhen = [&b, finalText] { return b.ui.sawStatus(finalText); };
    bool pressed = false;
    b.waiter.tick = [&b, pressed, tick = b.waiter.tick](TimeValue t) mutable {
        if (tick) tick(t);
        if (!pressed && (!b.link.clockVersion().empty() || !b.link.gpsVersion().empty()) &&
            b.engine.phase() == EnginePhase::Ready && b.link.state() == LinkState::Idle && b.port.isOpen) {
            pressed = true;
            b.waiter.message(t, MsgButtonPressed);
        }
    };
}

