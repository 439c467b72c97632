/*
 * Turns the bytes received from the clock into LinkEvents and sends it command frames, XMODEM
 * blocks and echo-checked record frames. Sending a command or block, or queuing a record, sets
 * state_, which picks how parse reads what comes next: version frames through readFrame and
 * acceptFrame, text lines through readLine and lineComplete, XMODEM replies as single bytes.
 * Record bytes enter the ring in queueRecord, go out through sendPaced and keep their place until
 * parse has matched their echo. Both readers share line_ and lineLength_, where a partial reply
 * waits between calls.
 */
#include "protocol/device_link.h"
#include <array>
#include <cstring>
#include <iostream>
#include <sstream>
#include "diag/log.h"
#include "protocol/protocol_bytes.h"

namespace {
// CRC-16 with the polynomial 0x1021, a byte at a time: the table holds each byte's eight shifts.
constexpr std::array<uint16_t, 256> crcTable = [] {
    std::array<uint16_t, 256> table{};
    // For b = 1 the value starts as 0x0100, reaches 0x8000 after seven shifts, and the eighth
    // drops the top bit and leaves 0x1021.
    for (uint32_t b = 0; b < 256; ++b) {
        uint16_t crc = static_cast<uint16_t>(b << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
        table[b] = crc;
    }
    return table;
}();
}  // namespace

// The high byte of crc, XORed with the next data byte, picks the table entry while the low byte
// moves up. The single byte 0x01 gives 0x1021; no bytes give 0.
uint16_t crcXmodem(const uint8_t* data, size_t length) {
    uint16_t crc = 0;
    for (size_t i = 0; i < length; ++i) crc = static_cast<uint16_t>((crc << 8) ^ crcTable[((crc >> 8) ^ data[i]) & 0xFF]);
    return crc;
}

namespace {
bool startsWith(const uint8_t* data, uint32_t length, std::string_view text) {
    return length >= text.size() && std::memcmp(data, text.data(), text.size()) == 0;
}
}  // namespace

DeviceLink::DeviceLink(CommDevice& port) : port_(port) { resetFrame(); }

// Empties the transmit ring along with the frame position, so queued record bytes do not survive a
// frame reset. frameLength_ and the bytes in line_ are left alone: readFrame resets first and
// acceptFrame reads them afterwards.
void DeviceLink::resetFrame() {
    framePos_ = 0;
    lineLength_ = 0;
    unsent_ = 0;
    sendPos_ = 0;
    writePos_ = 0;
    echoPos_ = 0;
    echoPending_ = 0;
}

void DeviceLink::awaitConfirmation() {
    state_ = LinkState::AwaitGpsConfirmation;
    // What is left of an unfinished reply must not become the start of the confirmation line.
    lineLength_ = 0;
}

LinkEvent DeviceLink::parse(const uint8_t*& cursor, uint32_t count) {
    const uint8_t* end = cursor + count;
    switch (state_) {
        case LinkState::AwaitGpsVersion:
        case LinkState::AwaitClockVersion: return readFrame(cursor, end);
        case LinkState::AwaitXmodemStart:
            while (cursor < end)
                if (*cursor++ == wire::CRC_REQUEST) return {LinkEvent::Kind::XmodemStart};
            return {};
        case LinkState::AwaitXmodemReply:
            while (cursor < end) {
                LinkEvent event{LinkEvent::Kind::XmodemReply};
                switch (*cursor++) {
                    case wire::ACK: event.reply = XmodemReply::Ack; return event;
                    case wire::NAK: event.reply = XmodemReply::Nak; return event;
                    case wire::CAN: event.reply = XmodemReply::Cancel; return event;
                    case wire::CRC_REQUEST: event.reply = XmodemReply::Restart; return event;
                    default: break;
                }
            }
            return {};
        case LinkState::AwaitGpsConfirmation:
        case LinkState::AwaitBootKey: return readLine(cursor, end);
        case LinkState::AwaitRecordAck:
            // The echo is compared with the ring from echoPos_ on and does not enter line_; what
            // follows the last echoed byte in the same data goes on to readLine.
            while (cursor < end && echoPending_ > 0) {
                const uint8_t b = *cursor++;
                if (b != ring_[echoPos_]) {
                    ++echoFailures_;
                    logLine("ECHO FAILURE ", echoFailures_, "/", echoPending_);
                    return {LinkEvent::Kind::EchoMismatch};
                }
                echoPos_ = (echoPos_ + 1) % ringSize;
                if (--echoPending_ == 0) lineLength_ = 0;  // the acknowledgement starts clean
            }
            return readLine(cursor, end);
        default: cursor = end; return {};
    }
}

LinkEvent DeviceLink::readFrame(const uint8_t*& cursor, const uint8_t* end) {
    bool accepted = false;
    while (cursor < end) {
        const uint8_t b = *cursor++;
        if (framePos_ == 0) {
            // Bytes between frames, such as the LF after a frame's CR, are skipped here.
            if (b == wire::FRAME_MARK) framePos_ = 1;
            else resetFrame();
            continue;
        }
        if (framePos_ == 1) {
            if (b == wire::FRAME_MARK) {
                framePos_ = 2;
                minFrameEnd_ = 4;
            } else {
                resetFrame();
            }
            continue;
        }
        // Once line_ is full further bytes are dropped, but framePos_ counts on, so a CR still
        // ends the frame.
        if (lineLength_ < sizeof line_) line_[lineLength_++] = b;
        // A version reply's binary bytes may be 0x0D: a CR among its first four is data.
        if (framePos_ == 3 && lineLength_ >= 2 && line_[0] == 'P' && (line_[1] == 'v' || line_[1] == 'q')) minFrameEnd_ = 5;
        if (b == wire::CR && framePos_ > minFrameEnd_) {
            uint8_t x = 0;
            // The checksum is the XOR of the payload, so both together give 0; the loop bound
            // leaves out the CR. The payload 'P', 'v', 0x04, 0x12 has the checksum 0x30.
            for (uint32_t i = 0; i + 1 < lineLength_; ++i) x ^= line_[i];
            frameLength_ = lineLength_;
            resetFrame();
            if (x == 0) {
                if (acceptFrame()) accepted = true;
            } else {
                std::lock_guard<std::mutex> lock(logMutex());
                std::cout << "cs mismatch " << static_cast<char>(x) << std::endl;
            }
            continue;
        }
        ++framePos_;
    }
    return accepted ? LinkEvent{LinkEvent::Kind::Version} : LinkEvent{};
}

bool DeviceLink::acceptFrame() {
    // "Pq", 0x0B, 0x01, the four version characters, then the checksum and CR that frameLength
    // counts too.
    if (state_ == LinkState::AwaitGpsVersion && frameLength_ >= wire::gpsVersionReply.size() + 4 + 2 &&
        std::memcmp(line_, wire::gpsVersionReply.data(), wire::gpsVersionReply.size()) == 0) {
        // The characters "0510" become "05.10".
        gpsVersion_.assign({static_cast<char>(line_[4]), static_cast<char>(line_[5]), '.', static_cast<char>(line_[6]),
                            static_cast<char>(line_[7])});
        return true;
    }
    if (state_ == LinkState::AwaitClockVersion && frameLength_ >= 4 &&
        std::memcmp(line_, wire::clockVersionReply.data(), wire::clockVersionReply.size()) == 0) {
        logLine("version(", frameLength_, "): ", HexDump{line_, frameLength_});
        std::ostringstream text;
        // The first byte is written in hex, the second in decimal: 0x1A and 0x12 give "1A.18".
        text << std::uppercase << std::hex << static_cast<unsigned>(line_[2]) << '.' << std::dec
             << static_cast<unsigned>(line_[3]);
        clockVersion_ = text.str();
        return true;
    }
    return false;
}

// CR LF ends a line and neither is stored; an LF with no CR before it is data. A line that yields
// no event is dropped and reading goes on with the next one.
LinkEvent DeviceLink::readLine(const uint8_t*& cursor, const uint8_t* end) {
    while (cursor < end) {
        const uint8_t b = *cursor++;
        if (b == wire::CR) {
            crSeen_ = true;
            continue;
        }
        if (crSeen_ && b == wire::LF) {
            if (LinkEvent event = lineComplete()) return event;
            continue;
        }
        if (lineLength_ < sizeof line_) line_[lineLength_++] = b;
        // Only the boot loader's acknowledgement may have bytes between its CR and LF.
        if (state_ != LinkState::AwaitRecordAck) crSeen_ = false;
    }
    return {};
}

LinkEvent DeviceLink::lineComplete() {
    const uint32_t length = lineLength_;
    lineLength_ = 0;
    crSeen_ = false;
    switch (state_) {
        // Any completed line, even an empty one, gives a Confirmation; confirmedOk tells whether
        // it held "ok" in lower case.
        case LinkState::AwaitGpsConfirmation: {
            // The search stops at a zero byte, and at the end of the line itself.
            LinkEvent event{LinkEvent::Kind::Confirmation};
            for (uint32_t i = 0; i + 1 < length && line_[i] != 0; ++i)
                if (line_[i] == 'o' && line_[i + 1] == 'k') event.confirmedOk = true;
            return event;
        }
        case LinkState::AwaitBootKey: {
            // The buffer is not cleared between lines: the test is on the first four bytes it holds.
            logLine("got a line ", std::string(reinterpret_cast<const char*>(line_), 4));
            LinkEvent event{LinkEvent::Kind::BootKey};
            if (startsWith(line_, 4, wire::keyXgate)) {
                event.clock = ClockKind::Xgate;
                event.recordSize = wire::xgateRecordSize;
                logLine("got key response");
                return event;
            }
            if (startsWith(line_, 4, wire::keyNonXgate)) {
                event.clock = ClockKind::NonXgate;
                event.recordSize = wire::nonXgateRecordSize;
                logLine("got non xgate clock response");
                return event;
            }
            return {};
        }
        case LinkState::AwaitRecordAck:
            // The line's own length counts here, so an "@@Bw" left in the buffer cannot turn a
            // shorter line into an acknowledgement.
            if (startsWith(line_, length, wire::recordAck)) return {LinkEvent::Kind::RecordAcked};
            return {};
        default: return {};
    }
}

// The state moves on even when the port refuses the write, so callers must look at the result. The
// port copies the bytes, which lets sendXmodemBlock pass a local buffer.
bool DeviceLink::sendFrame(const uint8_t* bytes, uint32_t count, LinkState next) {
    const bool ok = port_.write(bytes, count);
    state_ = next;
    return ok;
}

bool DeviceLink::queryGpsVersion() {
    // While this stays empty, no reply to the new query has been accepted.
    gpsVersion_.clear();
    return sendFrame(wire::gpsVersionQuery, LinkState::AwaitGpsVersion);
}

bool DeviceLink::queryClockVersion() {
    gpsVersion_.clear();
    return sendFrame(wire::clockVersionQuery, LinkState::AwaitClockVersion);
}

bool DeviceLink::startClockUpgrade() { return sendFrame(wire::clockUpgradeCommand, LinkState::ClockUpgradeStarting); }
bool DeviceLink::startGpsUpgrade() { return sendFrame(wire::gpsUpgradeCommand, LinkState::GpsUpgradeStarting); }
bool DeviceLink::exitGpsTransfer() { return sendFrame(wire::gpsTransferExit, LinkState::GpsTransferExit); }

bool DeviceLink::requestBoot() {
    logLine("send upgrade start");
    return sendFrame(wire::bootRequest, LinkState::AwaitBootKey);
}

bool DeviceLink::sendEndOfTransfer() {
    static const uint8_t eot[] = {wire::EOT};
    return sendFrame(eot, 1, LinkState::AwaitXmodemReply);
}

// data must hold 128 bytes, as nothing is padded here. The number wraps at 256: block 257 goes out
// as 0x01 with the complement 0xFE.
bool DeviceLink::sendXmodemBlock(int number, const uint8_t* data) {
    uint8_t block[wire::xmodemBlockSize];
    block[0] = wire::SOH;
    block[1] = static_cast<uint8_t>(number & 0xFF);
    block[2] = static_cast<uint8_t>(~number & 0xFF);
    std::memcpy(block + 3, data, wire::xmodemDataSize);
    const uint16_t crc = crcXmodem(data, wire::xmodemDataSize);
    block[131] = static_cast<uint8_t>(crc >> 8);
    block[132] = static_cast<uint8_t>(crc & 0xFF);
    return sendFrame(block, sizeof block, LinkState::AwaitXmodemReply);
}

// Does not check for room: queueRecord must have done so. Both counts rise together, then unsent_
// falls as sendPaced takes bytes and echoPending_ as parse matches their echo.
void DeviceLink::queueBytes(const uint8_t* bytes, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        ring_[writePos_] = bytes[i];
        writePos_ = (writePos_ + 1) % ringSize;
        ++unsent_;
        ++echoPending_;
    }
}

// The record needs at least three bytes, since its first three are repeated in the write command.
bool DeviceLink::queueRecord(const uint8_t* record, uint16_t length) {
    static const uint8_t crlf[] = {wire::CR, wire::LF};
    const uint32_t frame = static_cast<uint32_t>(wire::recordFrameSize(length));
    // Every queued byte is held until its echo is back; a frame that does not fit beside the
    // echo still expected is refused whole rather than sent in part.
    if (echoPending_ + frame > ringSize - 1) return false;
    queueBytes(reinterpret_cast<const uint8_t*>(wire::recordData.data()), 4);
    queueBytes(record, length);
    queueBytes(crlf, 2);
    queueBytes(reinterpret_cast<const uint8_t*>(wire::recordWrite.data()), 4);
    queueBytes(record, 3);
    queueBytes(crlf, 2);
    state_ = LinkState::AwaitRecordAck;
    return true;
}

// A frame of 1042 bytes takes nine calls: eight of 128 bytes and one of 18. Bytes taken from the
// ring count as sent whatever the port answers.
bool DeviceLink::sendPaced() {
    uint8_t chunk[paceChunk];
    uint32_t n = 0;
    while (n < paceChunk && unsent_ > 0) {
        // The byte also stays in ring_, where parse compares it with its echo.
        chunk[n++] = ring_[sendPos_];
        sendPos_ = (sendPos_ + 1) % ringSize;
        --unsent_;
    }
    if (n == 0) return true;  // nothing to send
    return port_.write(chunk, n);
}
