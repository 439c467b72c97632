// The protocol context between the tool and the clock: receive parser, command frames,
// the echo-checked transmit ring for record frames, and XMODEM-CRC blocks.
#pragma once
#include <cstdint>
#include <string>
#include "payload/tx_file.h"
#include "serial/comm_device.h"

// Receive states; the engine stores these numbers directly.
enum LinkState : uint32_t {
    Idle = 0,
    AwaitGpsVersion = 1,
    AwaitClockVersion = 2,
    GpsUpgradeStarting = 3,
    ClockUpgradeStarting = 4,
    GpsTransferExit = 5,
    AwaitXmodemStart = 6,
    AwaitXmodemReply = 7,
    AwaitGpsConfirmation = 8,
    AwaitBootKey = 9,
    AwaitRecordAck = 10,
    AwaitReboot = 11,
};

inline constexpr uint32_t paceChunk = 128;
inline constexpr uint32_t ringSize = 2048;

// CRC-16/XMODEM: polynomial 0x1021, initial 0, MSB first, no reflection, no final XOR.
uint16_t crcXmodem(const uint8_t* data, size_t length);

class DeviceLink {
public:
    DeviceLink(CommDevice& port, PayloadSet& payloads);
    DeviceLink(const DeviceLink&) = delete;
    DeviceLink& operator=(const DeviceLink&) = delete;

    // Consumes received bytes from cursor (count of them left); true when a reply for the
    // current state is complete (see the state table).
    bool parse(const uint8_t*& cursor, uint32_t count);
    void resetFrame();

    bool queryGpsVersion();
    bool queryClockVersion();
    bool startClockUpgrade();
    bool startGpsUpgrade();
    bool exitGpsTransfer();
    bool requestBoot();
    bool sendEndOfTransfer();
    bool sendXmodemBlock(int number, const uint8_t* data);

    bool queueBytes(const uint8_t* bytes, uint32_t count);
    bool queueRecord(int number, uint16_t length, const uint8_t* record);
    bool sendPaced();

    uint32_t state = Idle;
    uint8_t ring[ringSize] = {};
    uint32_t unsent = 0;
    uint32_t sendPos = 0;
    uint32_t writePos = 0;
    uint32_t echoPos = 0;
    uint32_t echoPending = 0;
    int32_t echoFailures = 0;
    uint8_t line[255] = {};
    uint32_t framePos = 0;
    uint32_t frameLength = 0;
    uint32_t lineLength = 0;
    CommDevice& port;
    int32_t xmodemReply = 0;
    bool confirmedOk = false;
    bool recordAcked = false;
    std::string clockVersion;
    std::string gpsVersion;
    uint32_t minFrameEnd = 4;
    int32_t lineEnd = 0;

    // Decided by the boot key reply: the record size and the payload the clock upgrade sends.
    int32_t recordSize = 0;
    TxFile* selectedClockPayload = nullptr;

private:
    bool sendFrame(const uint8_t* bytes, uint32_t count, uint32_t newState);
    bool readFrame(const uint8_t*& cursor, const uint8_t* end);
    bool readLine(const uint8_t*& cursor, const uint8_t* end);
    bool acceptFrame();
    bool lineComplete();

    PayloadSet& payloads_;
};
