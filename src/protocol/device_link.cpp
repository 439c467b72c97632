#include "protocol/device_link.h"
#include <cstring>
#include <iostream>
#include <sstream>
#include "diag/log.h"

uint16_t crcXmodem(const uint8_t* data, size_t length) {
    uint16_t crc = 0;
    for (size_t i = 0; i < length; ++i) {
        crc = static_cast<uint16_t>(crc ^ (static_cast<uint16_t>(data[i]) << 8));
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
    }
    return crc;
}

DeviceLink::DeviceLink(CommDevice& p, PayloadSet& payloads) : port(p), payloads_(payloads) { resetFrame(); }

void DeviceLink::resetFrame() {
    framePos = 0;
    lineLength = 0;
    unsent = 0;
    sendPos = 0;
    writePos = 0;
    echoPos = 0;
    echoPending = 0;
}

bool DeviceLink::parse(const uint8_t*& cursor, uint32_t count) {
    const uint8_t* end = cursor + count;
    switch (state) {
        case AwaitGpsVersion:
        case AwaitClockVersion: return readFrame(cursor, end);
        case AwaitXmodemStart:
            while (cursor < end)
                if (*cursor++ == 'C') return true;
            return false;
        case AwaitXmodemReply:
            while (cursor < end) {
                switch (*cursor++) {
                    case 0x06: xmodemReply = 0; return true;
                    case 0x15: xmodemReply = 1; return true;
                    case 0x18: xmodemReply = 2; return true;
                    case 0x43: xmodemReply = 3; return true;
                    default: break;
                }
            }
            return false;
        case AwaitGpsConfirmation:
        case AwaitBootKey: return readLine(cursor, end);
        case AwaitRecordAck:
            while (cursor < end && echoPending > 0) {
                const uint8_t b = *cursor++;
                if (b != ring[echoPos]) {
                    recordAcked = false;
                    ++echoFailures;
                    logLine("ECHO FAILURE ", echoFailures, "/", echoPending);
                    return true;
                }
                echoPos = (echoPos + 1) % ringSize;
                if (--echoPending == 0) lineLength = 0;
            }
            return readLine(cursor, end);
        default: cursor = end; return false;
    }
}

bool DeviceLink::readFrame(const uint8_t*& cursor, const uint8_t* end) {
    bool accepted = false;
    while (cursor < end) {
        const uint8_t b = *cursor++;
        if (framePos == 0) {
            if (b == '@') framePos = 1;
            else resetFrame();
            continue;
        }
        if (framePos == 1) {
            if (b == '@') {
                framePos = 2;
                minFrameEnd = 4;
            } else {
                resetFrame();
            }
            continue;
        }
        if (lineLength < sizeof line) line[lineLength++] = b;
        if (framePos == 3 && lineLength >= 2 && line[0] == 'P' && (line[1] == 'v' || line[1] == 'q')) minFrameEnd = 5;
        if (b == 0x0D && framePos > minFrameEnd) {
            uint8_t x = 0;
            for (uint32_t i = 0; i + 1 < lineLength; ++i) x ^= line[i];
            frameLength = lineLength;
            resetFrame();
            if (x == 0) {
                if (acceptFrame()) accepted = true;
            } else {
                std::lock_guard<std::mutex> lock(logMutex());
                std::cout << "cs mismatch " << static_cast<char>(x) << std::endl;
            }
            continue;
        }
        ++framePos;
    }
    return accepted;
}

bool DeviceLink::acceptFrame() {
    // "Pq", 0x0B, 0x01, the four version characters, then the checksum and CR that
    // frameLength counts too.
    if (state == AwaitGpsVersion && frameLength >= 10 && line[0] == 0x50 && line[1] == 0x71 && line[2] == 0x0B &&
        line[3] == 0x01) {
        gpsVersion.assign({static_cast<char>(line[4]), static_cast<char>(line[5]), '.', static_cast<char>(line[6]),
                           static_cast<char>(line[7])});
        return true;
    }
    if (state == AwaitClockVersion && frameLength >= 4 && line[0] == 'P' && line[1] == 'v') {
        logLine("version(", frameLength, "): ", HexDump{line, frameLength});
        std::ostringstream text;
        text << std::uppercase << std::hex << static_cast<unsigned>(line[2]) << '.' << std::dec
             << static_cast<unsigned>(line[3]);
        clockVersion = text.str();
        return true;
    }
    return false;
}

bool DeviceLink::readLine(const uint8_t*& cursor, const uint8_t* end) {
    while (cursor < end) {
        const uint8_t b = *cursor++;
        if (b == 0x0D) {
            lineEnd = 10;
            continue;
        }
        if (lineEnd != 0 && b == lineEnd) {
            if (lineComplete()) return true;
            continue;
        }
        if (lineLength < sizeof line) line[lineLength++] = b;
        if (state != AwaitRecordAck) lineEnd = 0;
    }
    return false;
}

bool DeviceLink::lineComplete() {
    const uint32_t length = lineLength;
    lineLength = 0;
    lineEnd = 0;
    switch (state) {
        case AwaitGpsConfirmation: {
            // The search stops at a zero byte, and at the end of the line itself.
            bool found = false;
            for (uint32_t i = 0; i + 1 < length && line[i] != 0; ++i)
                if (line[i] == 'o' && line[i + 1] == 'k') found = true;
            confirmedOk = found;
            return true;
        }
        case AwaitBootKey: {
            logLine("got a line ", std::string(reinterpret_cast<const char*>(line), 4));
            if (std::memcmp(line, "@@Bx", 4) == 0) {
                recordSize = 1027;
                logLine("got key response");
                if (!payloads_.xgateImage.empty()) {
                    selectedClockPayload = &payloads_.xgateImage;
                    return true;
                }
            } else if (std::memcmp(line, "@@Br", 4) == 0) {
                recordSize = 515;
                logLine("got non xgate clock response");
                if (!payloads_.nonXgateImage.empty()) {
                    selectedClockPayload = &payloads_.nonXgateImage;
                    return true;
                }
            }
            return false;
        }
        case AwaitRecordAck:
            if (length >= 4 && std::memcmp(line, "@@Bw", 4) == 0) {
                recordAcked = true;
                return true;
            }
            return false;
        default: return false;
    }
}

bool DeviceLink::sendFrame(const uint8_t* bytes, uint32_t count, uint32_t newState) {
    const bool ok = port.write(bytes, count);
    state = newState;
    return ok;
}

bool DeviceLink::queryGpsVersion() {
    static const uint8_t frame[] = {0x10, 0x07, 0x50, 0x71, 0x02, 0x23, 0x0D, 0x0A};
    gpsVersion.clear();
    return sendFrame(frame, sizeof frame, AwaitGpsVersion);
}

bool DeviceLink::queryClockVersion() {
    static const uint8_t frame[] = {0x10, 0x07, 0x50, 0x76, 0x26, 0x0D, 0x0A};
    gpsVersion.clear();
    return sendFrame(frame, sizeof frame, AwaitClockVersion);
}

bool DeviceLink::startClockUpgrade() {
    static const uint8_t frame[] = {0x10, 0x07, 0x50, 0x61, 0x00, 0x31, 0x0D, 0x0A};
    return sendFrame(frame, sizeof frame, ClockUpgradeStarting);
}

bool DeviceLink::startGpsUpgrade() {
    static const uint8_t frame[] = {0x10, 0x07, 0x50, 0x75, 0x67, 0x42, 0x0D, 0x0A};
    return sendFrame(frame, sizeof frame, GpsUpgradeStarting);
}

bool DeviceLink::exitGpsTransfer() {
    static const uint8_t frame[] = {0x40, 0x40, 0x50, 0x75, 0x78, 0x5D, 0x0D, 0x0A};
    return sendFrame(frame, sizeof frame, GpsTransferExit);
}

bool DeviceLink::requestBoot() {
    static const uint8_t frame[] = {0x40, 0x40, 0x42, 0x52, 0x0D, 0x0A};
    logLine("send upgrade start");
    return sendFrame(frame, sizeof frame, AwaitBootKey);
}

bool DeviceLink::sendEndOfTransfer() {
    static const uint8_t eot[] = {0x04};
    return sendFrame(eot, 1, AwaitXmodemReply);
}

bool DeviceLink::sendXmodemBlock(int number, const uint8_t* data) {
    uint8_t block[133];
    block[0] = 0x01;
    block[1] = static_cast<uint8_t>(number & 0xFF);
    block[2] = static_cast<uint8_t>(~number & 0xFF);
    std::memcpy(block + 3, data, 128);
    const uint16_t crc = crcXmodem(data, 128);
    block[131] = static_cast<uint8_t>(crc >> 8);
    block[132] = static_cast<uint8_t>(crc & 0xFF);
    return sendFrame(block, sizeof block, AwaitXmodemReply);
}

bool DeviceLink::queueBytes(const uint8_t* bytes, uint32_t count) {
    if (echoPending + count > ringSize - 1) return false;
    for (uint32_t i = 0; i < count; ++i) {
        ring[writePos] = bytes[i];
        writePos = (writePos + 1) % ringSize;
        ++unsent;
        ++echoPending;
    }
    return true;
}

bool DeviceLink::queueRecord(int, uint16_t length, const uint8_t* record) {
    static const uint8_t data[] = {'@', '@', 'B', 'D'};
    static const uint8_t write[] = {'@', '@', 'B', 'W'};
    static const uint8_t crlf[] = {0x0D, 0x0A};
    queueBytes(data, 4);
    queueBytes(record, length);
    queueBytes(crlf, 2);
    queueBytes(write, 4);
    queueBytes(record, 3);
    const bool ok = queueBytes(crlf, 2);
    recordAcked = false;
    state = AwaitRecordAck;
    return ok;
}

bool DeviceLink::sendPaced() {
    uint8_t chunk[paceChunk];
    uint32_t n = 0;
    while (n < paceChunk && unsent > 0) {
        chunk[n++] = ring[sendPos];
        sendPos = (sendPos + 1) % ringSize;
        --unsent;
    }
    if (n == 0) return true;  // an empty write would be a break
    return port.write(chunk, n);
}
