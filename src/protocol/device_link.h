// The protocol context between the tool and the clock: receive parser, command frames,
// the echo-checked transmit ring for record frames, and XMODEM-CRC blocks.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include "serial/comm_device.h"

// What the link is waiting for, and so how it reads received bytes. Set by the commands when
// they are sent and by the engine when it acts on a reply; the parser never changes it.
enum class LinkState {
    Idle,                  // bytes are skipped
    AwaitGpsVersion,       // a "Pq" version frame
    AwaitClockVersion,     // a "Pv" version frame
    GpsUpgradeStarting,    // bytes skipped; the engine moves on by time
    ClockUpgradeStarting,  // bytes skipped; the engine moves on by time
    GpsTransferExit,       // bytes skipped; the engine moves on by time
    AwaitXmodemStart,      // the receiver's 'C'
    AwaitXmodemReply,      // ACK, NAK, CAN or 'C'
    AwaitGpsConfirmation,  // one text line
    AwaitBootKey,          // "@@Bx" or "@@Br"
    AwaitRecordAck,        // the record frame's echo, then "@@Bw"
};

enum class XmodemReply { Ack, Nak, Cancel, Restart };
enum class ClockKind { Xgate, NonXgate };

// A reply the parser completed.
struct LinkEvent {
    enum class Kind {
        None,
        Version,       // clockVersion or gpsVersion holds the version it carried
        XmodemStart,   // the receiver's 'C'
        XmodemReply,   // reply
        Confirmation,  // confirmedOk
        BootKey,       // clock, recordSize
        RecordAcked,   // "@@Bw" after a complete echo
        EchoMismatch,  // an echoed byte differed from what was sent
    };
    Kind kind = Kind::None;
    XmodemReply reply = XmodemReply::Ack;
    bool confirmedOk = false;
    ClockKind clock = ClockKind::Xgate;
    uint16_t recordSize = 0;
    explicit operator bool() const { return kind != Kind::None; }
};

inline constexpr uint32_t paceChunk = 128;  // bytes of the ring handed to the port at a time
inline constexpr uint32_t ringSize = 2048;

// CRC-16/XMODEM: polynomial 0x1021, initial 0, MSB first, no reflection, no final XOR.
uint16_t crcXmodem(const uint8_t* data, size_t length);

class DeviceLink {
public:
    explicit DeviceLink(CommDevice& port);
    DeviceLink(const DeviceLink&) = delete;
    DeviceLink& operator=(const DeviceLink&) = delete;

    // Consumes received bytes from cursor (count of them left). While a reply is awaited in the
    // states from AwaitXmodemStart on, it stops just past the first complete reply and returns
    // it; version frames are read to the end of the data (the last accepted one counts). None
    // when the data ended first: a partial reply is kept for the next call.
    LinkEvent parse(const uint8_t*& cursor, uint32_t count);

    LinkState state() const { return state_; }
    // The engine's own moves: nothing awaited; the receiver's 'C'; the confirmation line.
    void setIdle() { state_ = LinkState::Idle; }
    void awaitXmodemStart() { state_ = LinkState::AwaitXmodemStart; }
    void awaitConfirmation();

    bool queryGpsVersion();
    bool queryClockVersion();
    bool startClockUpgrade();
    bool startGpsUpgrade();
    bool exitGpsTransfer();
    bool requestBoot();
    bool sendEndOfTransfer();
    bool sendXmodemBlock(int number, const uint8_t* data);

    // Queues a record frame into the ring, whole or not at all; it goes out by sendPaced.
    bool queueRecord(const uint8_t* record, uint16_t length);
    // Hands at most paceChunk queued bytes to the port.
    bool sendPaced();
    uint32_t unsent() const { return unsent_; }
    uint32_t echoPending() const { return echoPending_; }

    const std::string& clockVersion() const { return clockVersion_; }
    const std::string& gpsVersion() const { return gpsVersion_; }
    int32_t echoFailures() const { return echoFailures_; }
    // Bytes of the last frame that ended with CR, the CR included.
    uint32_t frameLength() const { return frameLength_; }

private:
    bool sendFrame(const uint8_t* bytes, uint32_t count, LinkState next);
    template <size_t N>
    bool sendFrame(const std::array<uint8_t, N>& frame, LinkState next) {
        return sendFrame(frame.data(), static_cast<uint32_t>(N), next);
    }
    void queueBytes(const uint8_t* bytes, uint32_t count);
    void resetFrame();
    LinkEvent readFrame(const uint8_t*& cursor, const uint8_t* end);
    LinkEvent readLine(const uint8_t*& cursor, const uint8_t* end);
    bool acceptFrame();
    LinkEvent lineComplete();

    CommDevice& port_;
    LinkState state_ = LinkState::Idle;
    // The transmit ring: queued record bytes, sent in paced chunks, then echoed back.
    uint8_t ring_[ringSize] = {};
    uint32_t unsent_ = 0;
    uint32_t sendPos_ = 0;
    uint32_t writePos_ = 0;
    uint32_t echoPos_ = 0;
    uint32_t echoPending_ = 0;
    int32_t echoFailures_ = 0;  // since the program started; never reset
    // The reply buffer, shared by the frame reader and the line reader.
    uint8_t line_[255] = {};
    uint32_t lineLength_ = 0;
    uint32_t framePos_ = 0;     // 0: before "@@", 1: one '@', n >= 2: n - 2 bytes taken after "@@"
    uint32_t frameLength_ = 0;
    uint32_t minFrameEnd_ = 4;  // framePos a CR must exceed to end a frame
    bool crSeen_ = false;       // a CR came: an LF now completes the line
    std::string clockVersion_;
    std::string gpsVersion_;
};
