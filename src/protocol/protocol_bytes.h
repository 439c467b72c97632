// The bytes and frames of the clock's serial contract, named once for the tool and its simulator.
#pragma once
#include <array>
#include <cstdint>
#include <string_view>

namespace wire {

// XMODEM-CRC.
inline constexpr uint8_t SOH = 0x01;
inline constexpr uint8_t EOT = 0x04;
inline constexpr uint8_t ACK = 0x06;
inline constexpr uint8_t NAK = 0x15;
inline constexpr uint8_t CAN = 0x18;
inline constexpr uint8_t CRC_REQUEST = 'C';  // the receiver asks for a CRC transfer
inline constexpr size_t xmodemDataSize = 128;
inline constexpr size_t xmodemBlockSize = 3 + xmodemDataSize + 2;  // SOH, number, complement, data, CRC

inline constexpr uint8_t CR = 0x0D;
inline constexpr uint8_t LF = 0x0A;
// Command frames start with DLE BEL (the tool's queries) or "@@"; replies start with "@@".
inline constexpr uint8_t DLE = 0x10;
inline constexpr uint8_t BEL = 0x07;
inline constexpr uint8_t FRAME_MARK = '@';

// The commands, byte for byte: payload, checksum (XOR of the payload), CR, LF.
inline constexpr std::array<uint8_t, 8> gpsVersionQuery = {DLE, BEL, 'P', 'q', 0x02, 0x23, CR, LF};
inline constexpr std::array<uint8_t, 7> clockVersionQuery = {DLE, BEL, 'P', 'v', 0x26, CR, LF};
inline constexpr std::array<uint8_t, 8> clockUpgradeCommand = {DLE, BEL, 'P', 'a', 0x00, 0x31, CR, LF};
inline constexpr std::array<uint8_t, 8> gpsUpgradeCommand = {DLE, BEL, 'P', 'u', 'g', 0x42, CR, LF};
inline constexpr std::array<uint8_t, 8> gpsTransferExit = {'@', '@', 'P', 'u', 'x', 0x5D, CR, LF};
inline constexpr std::array<uint8_t, 6> bootRequest = {'@', '@', 'B', 'R', CR, LF};

// The version replies begin with these payload bytes.
inline constexpr std::array<uint8_t, 2> clockVersionReply = {'P', 'v'};
inline constexpr std::array<uint8_t, 4> gpsVersionReply = {'P', 'q', 0x0B, 0x01};

// Boot loader lines and record frames.
inline constexpr std::string_view keyXgate = "@@Bx";     // XGATE clock: 1027-byte records
inline constexpr std::string_view keyNonXgate = "@@Br";  // other clocks: 515-byte records
inline constexpr std::string_view recordAck = "@@Bw";
inline constexpr std::string_view recordError = "@@Be";
inline constexpr std::string_view recordData = "@@BD";   // then the record, CR LF
inline constexpr std::string_view recordWrite = "@@BW";  // then the record's first three bytes, CR LF
inline constexpr uint16_t xgateRecordSize = 1027;
inline constexpr uint16_t nonXgateRecordSize = 515;
// A record frame on the wire: "@@BD", record, CR LF, "@@BW", three bytes, CR LF.
constexpr size_t recordFrameSize(size_t recordSize) { return 4 + recordSize + 2 + 4 + 3 + 2; }

}  // namespace wire
