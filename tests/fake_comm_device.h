// A CommDevice test double: records every write and configuration, delivers scripted input.
#pragma once
#include <cstring>
#include <deque>
#include <set>
#include <string>
#include <vector>
#include "serial/comm_device.h"

class FakeCommDevice : public CommDevice {
public:
    // Only some fields count for each kind: Data fills bytes, Open fills speed and name, Configure
    // speed, Close name, and Break none.
    struct Event {
        enum Kind { Data, Break, Configure, Open, Close } kind;
        std::vector<uint8_t> bytes;
        int speed = 0;
        std::u16string name;
    };

    std::set<std::u16string> openable;  // names that open; empty: every name opens
    std::vector<Event> events;
    std::deque<std::vector<uint8_t>> incoming;  // one chunk per completed read
    bool isOpen = false;
    int speed = 0;
    Parity parity = Parity::None;
    int dataBits = 0;
    std::u16string openName;

    Status open(const std::u16string& name, const LineSettings& line) override {
        close();
        if (!openable.empty() && openable.count(name) == 0)
            return error = Status::failure(ErrorKind::NotFound, "no such port");
        isOpen = true;
        openName = name;
        events.push_back({Event::Open, {}, static_cast<int>(line.speed), name});
        return configure(line);
    }
    Status configure(const LineSettings& line) override {
        if (!isOpen) return error = Status::failure(ErrorKind::Io, "the port is not open");
        if (failConfigure > 0) {
            --failConfigure;
            close();
            return error = Status::failure(ErrorKind::Unsupported, "Failed to set comm device state: ");
        }
        speed = static_cast<int>(line.speed);
        parity = line.parity;
        dataBits = line.dataBits;
        events.push_back({Event::Configure, {}, speed, {}});
        return {};
    }
    void close() override {
        if (isOpen) events.push_back({Event::Close, {}, 0, openName});
        isOpen = false;
        readPending = false;
    }
    bool isConfigured() const override { return isOpen; }
    bool isReadPending() const override { return readPending; }
    WaitHandle readWaitHandle() const override { return {1, 1}; }
    WaitHandle writeWaitHandle() const override { return {2, 4}; }
    WaitHandle startRead(uint8_t* buffer, uint32_t size) override {
        if (failStartRead) {  // as a port whose line is gone refuses to start a read
            error = Status::failure(ErrorKind::LineLost, "hang-up");
            return {};
        }
        readBuffer = buffer;
        readSize = size;
        readPending = true;
        return {1, 1};
    }
    int32_t finishRead() override {
        readPending = false;
        if (failReads > 0) {  // the read completes with a failure; a lost line loses its bytes
            --failReads;
            if (failReadKind == ErrorKind::LineLost && !incoming.empty()) incoming.pop_front();
            error = Status::failure(failReadKind, !failReadText.empty()                   ? failReadText
                                                  : failReadKind == ErrorKind::LineLost ? "hang-up"
                                                                                        : "Timeout.");
            return -1;
        }
        if (incoming.empty()) return 0;
        std::vector<uint8_t> chunk = std::move(incoming.front());
        incoming.pop_front();
        const size_t n = std::min<size_t>(chunk.size(), readSize);
        if (n > 0) std::memcpy(readBuffer, chunk.data(), n);  // an empty chunk: a read of no data
        return static_cast<int32_t>(n);
    }
    bool write(const uint8_t* bytes, uint32_t count) override {
        if (bytes == nullptr || count == 0) return false;
        events.push_back({Event::Data, std::vector<uint8_t>(bytes, bytes + count), 0, {}});
        ++pendingWrites;
        return true;
    }
    bool sendBreak(std::chrono::milliseconds) override {
        events.push_back({Event::Break, {}, 0, {}});
        ++pendingWrites;
        return true;
    }
    int32_t finishWrite() override {
        if (pendingWrites > 0) --pendingWrites;
        return 0;
    }
    bool setRts(bool) override { return false; }
    bool isRtsOn() const override { return false; }
    bool isCtsOn() override { return false; }
    bool isWriteQueueEmpty() const override { return pendingWrites == 0; }
    intptr_t nativeHandle() const override { return isOpen ? 3 : -1; }
    const Status& lastError() const override { return error; }

    // Every data byte written so far, breaks left out.
    std::vector<uint8_t> written() const {
        std::vector<uint8_t> out;
        for (const auto& e : events)
            if (e.kind == Event::Data) out.insert(out.end(), e.bytes.begin(), e.bytes.end());
        return out;
    }
    // Keeps one entry per write call, so a test can check how the data was split.
    std::vector<std::vector<uint8_t>> writes() const {
        std::vector<std::vector<uint8_t>> out;
        for (const auto& e : events)
            if (e.kind == Event::Data) out.push_back(e.bytes);
        return out;
    }
    void clearEvents() { events.clear(); }

    int pendingWrites = 0;
    int failReads = 0;      // reads still to fail
    bool failStartRead = false;  // reads cannot start: the line is gone
    ErrorKind failReadKind = ErrorKind::LineLost;
    std::string failReadText;  // the failed read's words, when not the kind's own
    int failConfigure = 0;  // line settings still to refuse (the port then closes, as a real one)
    // Holds the latest failure; a later success does not reset it.
    Status error;
    bool readPending = false;
    uint8_t* readBuffer = nullptr;
    uint32_t readSize = 0;
};
