#include "app/payload_info.h"
#include <algorithm>
#include <cstdio>
#include <cstring>
#include "base/text.h"
#include "engine/upgrade_engine.h"
#include "payload/archive.h"
#include "payload/load_payloads.h"
#include "payload/payload_origin.h"
#include "payload/trailer.h"
#include "payload/payload_bounds.h"
#include "payload/regular_file.h"
#include "payload/scramble.h"
#include "payload/signature.h"
#include "protocol/device_link.h"
#include "protocol/protocol_bytes.h"

namespace {

// The line rate the boot loader and the GPS transfer run at, in bytes a second (10 bits a byte).
constexpr double fastBytesPerSecond = fastSpeed / 10.0;
// The pacing of record frames: a chunk of paceChunk bytes every paceInterval.
constexpr double chunkBytes = paceChunk;
// An XMODEM block on the line and the receiver's one-byte reply to it.
constexpr double xmodemBlockBytes = wire::xmodemBlockSize + 1;

// digits is a minimum width filled with zeros; a longer value is not cut. A uint32_t needs at most
// eight digits.
std::string hex(uint32_t value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "%0*X", digits, value);
    return text;
}

std::string seconds(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", value);
    return text;
}

// Needs four readable bytes. Each is widened before its shift, because a uint8_t would become a
// signed int and a top byte of 0x80 or more would not fit after 24 bits.
uint32_t bigEndian(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Time to send the records: each frame goes out in paced chunks, the next after its echo.
double clockSeconds(const TxFile& records) {
    const double frame = static_cast<double>(wire::recordFrameSize(static_cast<size_t>(records.blockSize())));
    const double chunks = static_cast<double>(static_cast<int>((frame + chunkBytes - 1) / chunkBytes));
    return static_cast<double>(records.count()) * chunks * paceInterval;
}

double gpsSeconds(const TxFile& image) {
    // The wait at the user speed after the GPS upgrade command (the receiver's 'C' mostly comes at
    // once after it), then the blocks and their replies.
    return gpsCommandWait + static_cast<double>(image.count()) * xmodemBlockBytes / fastBytesPerSecond;
}

std::string clockLines(const char* name, const TxFile& records) {
    if (records.empty()) return {};
    std::string text = std::string("clock records, ") + name + ": " + std::to_string(records.count()) + " of " +
                       std::to_string(records.blockSize()) + " bytes, version " +
                       (records.label.empty() ? "-" : records.label);
    if (records.blockSize() == 1027) {
        // Opposite extremes, so that the first record sets both ends of the range.
        uint32_t low = 0xFFFFFFFF, high = 0;
        for (size_t i = 0; i < records.count(); ++i) {
            uint8_t plain[1027];
            std::memcpy(plain, records.block(i), sizeof plain);
            scrambleBlock(plain, sizeof plain);
            // Bytes 1 and 2 are the upper bytes of a 24-bit address whose low byte is zero: 7F 04
            // gives 7F0400, and the record's last address is 7F07FF. Gaps between records do not
            // show in the printed range.
            const uint32_t address = static_cast<uint32_t>(plain[1]) << 16 | static_cast<uint32_t>(plain[2]) << 8;
            low = std::min(low, address);
            high = std::max(high, address + 1023);
        }
        text += ", addresses " + hex(low, 6) + "-" + hex(high, 6);
    }
    return text + ", about " + seconds(clockSeconds(records)) + " to send\n";
}

// The bytes of a window of a file opened already; empty when they do not read whole.
std::vector<uint8_t> readWindow(std::FILE* stream, uint64_t from, uint64_t length) {
    std::vector<uint8_t> bytes(static_cast<size_t>(length));
    if (std::fseek(stream, static_cast<long>(from), SEEK_SET) != 0 ||
        std::fread(bytes.data(), 1, bytes.size(), stream) != bytes.size())
        return {};
    return bytes;
}

}  // namespace

std::vector<uint8_t> archiveBytes(const std::optional<std::string>& payloadPath, const std::string& modulePath) {
    if (payloadPath) {
        const size_t dot = payloadPath->rfind('.');
        if (dot == std::string::npos || !equalNoCase(payloadPath->substr(dot + 1), "qor")) return {};
    }
    const BinFile::RegularFile file(payloadPath.value_or(modulePath));
    if (file.stream() == nullptr) return {};
    if (payloadPath) return file.size() > maxPayloadBytes ? std::vector<uint8_t>() : readWindow(file.stream(), 0, file.size());
    if (file.size() <= 1024 || file.size() > 0xFFFFFFFFu) return {};
    const std::vector<uint8_t> tail = readWindow(file.stream(), file.size() - 1024, 1024);
    Trailer trailer;
    if (tail.empty() || !scanTrailer(tail.data(), static_cast<uint32_t>(file.size()), trailer) ||
        !equalNoCase(trailer.type, "qor") || trailer.length > maxPayloadBytes)
        return {};
    return readWindow(file.stream(), trailer.tagOffset - trailer.length, trailer.length);
}

std::string describePayload(const PayloadSet& set, const std::vector<uint8_t>& archive) {
    std::string text;
    const auto entries = readArchiveDirectory(archive.data(), archive.size());
    if (!entries.empty()) {
        bool xgateRecords = false;
        for (const auto& e : entries) xgateRecords = xgateRecords || e.type == static_cast<uint8_t>(ArchiveEntryType::XgateRecords);
        text += "archive entries:\n";
        for (const auto& e : entries) {
            const auto type = static_cast<ArchiveEntryType>(e.type);
            std::string use = "used";
            if (type == ArchiveEntryType::Signature) use = "covers the bytes before it";
            else if (e.type != 1 && e.type != 4 && e.type != 13 && e.type != 14) use = "ignored (unknown type)";
            else if (e.offset == 0) use = "ignored (no data)";
            else if (type == ArchiveEntryType::XgateRomImage && xgateRecords) use = "replaced by the XGATE clock records";
            const std::string name = e.type == 1 || e.type == 4 || e.type == 13 || e.type == 14 || e.type == 83
                                         ? archiveEntryName(type)
                                                                                                  : "type " + std::to_string(e.type);
            text += "  " + name + "  version " + (e.version.empty() ? "-" : e.version) +
                    (e.name.empty() ? "" : "  name " + e.name) + "  " + std::to_string(e.length) + " bytes  " + use + "\n";
        }
    }
    text += clockLines("XGATE clocks", set.xgateImage);
    text += clockLines("non-XGATE clocks", set.nonXgateImage);
    if (!set.gpsImage.empty()) {
        uint8_t header[128];
        std::memcpy(header, set.gpsImage.block(0), sizeof header);
        scrambleBlock(header, sizeof header);
        const bool marked = std::memcmp(header + 3, gpsImageMarker.data(), gpsImageMarker.size()) == 0;
        text += "GPS image: " + std::to_string(set.gpsImage.count()) + " blocks of 128 bytes (header included), version " +
                (set.gpsImage.label.empty() ? "-" : set.gpsImage.label) + ", marker " + (marked ? "ok" : "MISSING");
        if (marked) text += ", start " + hex(bigEndian(header + 13), 8) + ", span " + std::to_string(bigEndian(header + 17)) + " bytes";
        text += ", about " + seconds(gpsSeconds(set.gpsImage)) + " to send\n";
    }
    const ArchiveSignature signature = findArchiveSignature(archive.data(), archive.size());
    if (!signature.present) {
        text += "signature: unsigned\n";
    } else {
        // The offset is where the signature bytes begin: the bytes before it are what was signed.
        const std::string signer = trustedSigner(payloadTrust(), archive);
        text += "signature: signed, key " + (signature.keyFingerprint.empty() ? "-" : signature.keyFingerprint) +
                ", at offset " + std::to_string(signature.signedLength);
        if (!signer.empty()) text += " (checked: trusted key " + signer + ")";
        else if (payloadTrust().enforced()) text += " (refused: " + untrustedSignatureReason(payloadTrust(), signature) + ")";
        text += "\n";
    }
    if (set.payloadCaption) text += "caption: " + utf16ToUtf8(*set.payloadCaption) + "\n";
    double total = 0;
    const TxFile& clock = set.xgateImage.empty() ? set.nonXgateImage : set.xgateImage;
    // The clock's records follow its boot key line (within bootKeyWindow); a GPS upgrade after them
    // waits for the clock's reboot.
    if (!clock.empty()) total += bootKeyWindow + clockSeconds(clock);
    if (!set.gpsImage.empty()) total += gpsSeconds(set.gpsImage) + (clock.empty() ? 0 : clockRebootWait);
    text += "the upgrade takes about " + seconds(total) + " at " + std::to_string(fastSpeed) + " bit/s" +
            (!clock.empty() && !set.gpsImage.empty() ? " (with the " + seconds(clockRebootWait) + " reboot wait)" : "") +
            "\n";
    return text;
}
