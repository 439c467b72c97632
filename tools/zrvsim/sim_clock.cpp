/*
 * Plays the device's part in a serial upgrade: receive() takes the host's bytes with the line
 * speed in use, tick() does what depends on time, and both queue replies in out_ for the caller to
 * drain. One mode_ decides which parser a byte goes to: command frames, boot loader record frames
 * or XMODEM blocks. A command frame moves the clock from normal running into an upgrade; finishing
 * records leads through a timed reboot back to normal, finishing a GPS transfer leads there
 * directly. Configured faults are woven into the same paths, some tracked by flags or counters so
 * that a retry can succeed. The caller passes in the time, so it should call tick() by
 * nextDeadline().
 */
#include "sim_clock.h"
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <iomanip>
#include <sstream>
#include "payload/scramble.h"
#include "protocol/device_link.h"
#include "protocol/protocol_bytes.h"
#include "firmware_tag.h"

namespace {
using wire::ACK;
using wire::CAN;
using wire::EOT;
using wire::NAK;
using wire::SOH;
// Speed of the boot loader and of the GPS transfer; just normal mode and the command replies use
// userSpeed.
constexpr uint32_t fastSpeed = 115200;
const std::string bootRequest(wire::bootRequest.begin(), wire::bootRequest.end());
// The transfer exit is recognised by its first five bytes; the rest is read as a command.
const std::string exitCommand(wire::gpsTransferExit.begin(), wire::gpsTransferExit.begin() + 5);

// The check byte is the XOR of the payload alone, without the "@@". Payload "Pv" gives 0x50 ^ 0x76
// = 0x26, so XOR over payload and check byte together is 0, which is how normalByte() tests the
// frames it receives.
std::vector<uint8_t> versionFrame(std::vector<uint8_t> payload) {
    uint8_t x = 0;
    for (uint8_t b : payload) x ^= b;
    std::vector<uint8_t> out = {'@', '@'};
    out.insert(out.end(), payload.begin(), payload.end());
    out.push_back(x);
    out.push_back(wire::CR);
    out.push_back(wire::LF);
    return out;
}
}  // namespace

// The trailing %c is there to catch leftovers: "F2.20" converts two items and gives 242 and 20,
// while "F2.20a" converts three and is refused. The outputs are written on success alone, so a
// caller's values survive a failed parse.
bool parseClockVersion(const std::string& v, int& major, int& minor) {
    unsigned m = 0, n = 0;
    char rest = 0;
    if (std::sscanf(v.c_str(), "%x.%u%c", &m, &n, &rest) != 2 || m > 255 || n > 255) return false;
    major = static_cast<int>(m);
    minor = static_cast<int>(n);
    return true;
}

// Each part is padded on the left, so "1.6" becomes "0106", not "0160". A second dot lands in the
// minor part and fails the digit test. Four characters without a dot pass through unchecked,
// whatever they are.
std::string gpsReplyVersion(const std::string& version) {
    const size_t dot = version.find('.');
    if (dot == std::string::npos) return version.size() == 4 ? version : std::string();
    const std::string major = version.substr(0, dot), minor = version.substr(dot + 1);
    const auto digits = [](const std::string& part) {
        return !part.empty() && part.size() <= 2 &&
               std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (!digits(major) || !digits(minor)) return {};
    return std::string(2 - major.size(), '0') + major + std::string(2 - minor.size(), '0') + minor;
}

// With both start options set, the boot loader wins because its mode is assigned last.
SimClock::SimClock(SimConfig config, double now) : config_(std::move(config)) {
    if (config_.startInGps) enterGpsOffer(now);
    // Where a cut upgrade leaves a clock: its boot loader waits for a boot request or a record,
    // and answers no version query.
    if (config_.startInBootLoader) mode_ = Mode::BootRecords;
}

uint32_t SimClock::expectedSpeed() const {
    switch (mode_) {
        case Mode::Normal: return config_.userSpeed;
        case Mode::Rebooting: return 0;
        default: return fastSpeed;
    }
}

// Joins bytes to the last queued chunk when the speed is the same, so a new chunk marks a change
// of speed and the order of sending is kept. Once muted, new output is dropped here, but what is
// already queued stays.
void SimClock::send(const std::vector<uint8_t>& bytes, uint32_t speed) {
    if (muted_) return;
    if (!out_.empty() && out_.back().speed == speed) {
        out_.back().bytes.insert(out_.back().bytes.end(), bytes.begin(), bytes.end());
        return;
    }
    out_.push_back({bytes, speed});
}

// Mode and expected speed are looked up anew for each byte, since one byte can change both. With
// userSpeed 9600 and anySpeed off, bytes that follow the boot command in the same 9600 chunk
// already count as noise, because the boot loader listens at 115200.
void SimClock::receive(const uint8_t* data, size_t count, uint32_t hostSpeed, double now) {
    if (count == 0) return;
    summary_.speedsSeen.insert(hostSpeed);
    // Set before the silent and noise checks, so noise also postpones the quiet interval that ends
    // a clock upgrade.
    lastByte_ = now;
    if (config_.silent) return;
    for (size_t i = 0; i < count; ++i) {
        // Tested per byte because the limit can fall inside a chunk. With muteAfterByte 3, three
        // bytes are handled and the fourth mutes the clock; 0 mutes it at the first byte.
        if (config_.muteAfterByte >= 0 && received_ >= config_.muteAfterByte) muted_ = true;
        if (muted_) return;
        ++received_;
        const uint8_t b = data[i];
        // Bytes sent during the reboot are lost but still count towards muteAfterByte; they are
        // not counted as noise.
        if (mode_ == Mode::Rebooting) continue;
        if (!config_.anySpeed && hostSpeed != expectedSpeed()) {
            // Sent at another speed than the device listens at: noise on the line.
            ++summary_.noiseIn;
            // A command frame broken by noise must start again. Boot frames and XMODEM blocks
            // under way keep the bytes they have.
            frame_.clear();
            continue;
        }
        switch (mode_) {
            case Mode::Normal: normalByte(b, now); break;
            case Mode::BootRequest:
            case Mode::BootRecords: bootByte(b, now); break;
            case Mode::GpsOffer:
            case Mode::GpsTransfer:
                lastTransferByte_ = now;
                gpsByte(b);
                break;
            case Mode::Rebooting: break;
        }
    }
}

void SimClock::tick(double now) {
    if (muted_) return;
    // Nothing resets chattering_, so from here on the timers below no longer run.
    if (chattering_) {
        if (now >= nextChatter_) {
            send({'.'}, fastSpeed);
            nextChatter_ = now + 1.0;
        }
        return;
    }
    // The new version is taken on here, not when the records arrive, so a clock cut off before its
    // reboot keeps its old one.
    if (mode_ == Mode::Rebooting && now >= modeUntil_) {
        mode_ = Mode::Normal;
        if (config_.muteAfterReboot) muted_ = true;
        rebooted_ = true;
        runNewClockFirmware();
    }
    // A receiver whose sender fell silent mid-transfer gives the transfer up, as an XMODEM
    // receiver does, and the clock answers again.
    if (mode_ == Mode::GpsTransfer && now - lastTransferByte_ >= transferGiveUp) {
        mode_ = Mode::Normal;
        block_.clear();
        exitLine_.clear();
    }
    // Both times must have passed: nextOffer_ spaces the requests, holdUntil_ holds back the
    // first. nextDeadline() returns the later of the two for the same reason.
    if (mode_ == Mode::GpsOffer && now >= nextOffer_ && now >= holdUntil_) {
        send({wire::CRC_REQUEST}, fastSpeed);
        nextOffer_ = now + config_.offerInterval;
    }
    // Without a record count, silence marks the end. A partly received frame blocks this, so a
    // host that stalls mid-record does not set off the reboot. With the defaults, a last byte at
    // 12.0 s starts the reboot at 13.0 and ends it at 15.0.
    if (mode_ == Mode::BootRecords && config_.expectRecords == 0 && sessionRecords_ > 0 && bootFrame_.empty() &&
        now - lastByte_ >= config_.quietEnd)
        startReboot(now);
}

// Mirrors the conditions in tick() and must change along with them: a caller that sleeps until
// this time would otherwise wake late or wake with nothing to do. The time returned may already
// have passed.
double SimClock::nextDeadline() const {
    const double never = std::numeric_limits<double>::infinity();
    if (muted_) return never;
    if (chattering_) return nextChatter_;
    switch (mode_) {
        case Mode::Rebooting: return modeUntil_;
        case Mode::GpsOffer: return std::max(nextOffer_, holdUntil_);
        case Mode::GpsTransfer: return lastTransferByte_ + transferGiveUp;
        case Mode::BootRecords:
            if (config_.expectRecords == 0 && sessionRecords_ > 0 && bootFrame_.empty()) return lastByte_ + config_.quietEnd;
            return never;
        default: return never;
    }
}

// Collects a command frame behind either two-byte prefix; bytes outside a frame are ignored.
void SimClock::normalByte(uint8_t b, double now) {
    if (frame_.empty()) {
        if (b == 0x10 || b == '@') frame_.push_back(b);
        return;
    }
    if (frame_.size() == 1) {
        if ((frame_[0] == 0x10 && b == 0x07) || (frame_[0] == '@' && b == '@')) frame_.push_back(b);
        else frame_.clear();
        return;
    }
    frame_.push_back(b);
    // Bounds a frame whose CR LF never comes; the parser then waits for a new prefix.
    if (frame_.size() > 64) {
        frame_.clear();
        return;
    }
    const size_t n = frame_.size();
    // Five bytes is the shortest frame: prefix, check byte, CR, LF. The CR LF test comes on each
    // byte, so that pair inside a payload ends the frame early.
    if (b == wire::LF && frame_[n - 2] == wire::CR && n >= 5) {
        uint8_t x = 0;
        // The range takes in the check byte, so an intact frame gives 0. A bad one is dropped
        // without a reply.
        for (size_t i = 2; i < n - 2; ++i) x ^= frame_[i];
        std::vector<uint8_t> payload(frame_.begin() + 2, frame_.end() - 3);
        frame_.clear();
        if (x == 0) command(payload, now);
    }
}

void SimClock::command(const std::vector<uint8_t>& p, double now) {
    // Matches the whole payload, length included; a payload that fits no command gets no answer.
    auto is = [&p](std::initializer_list<uint8_t> bytes) {
        return p.size() == bytes.size() && std::equal(bytes.begin(), bytes.end(), p.begin());
    };
    if (is({'P', 'v'})) {
        ++summary_.versionQueries;
        send(versionFrame({wire::clockVersionReply[0], wire::clockVersionReply[1], config_.clockMajor, config_.clockMinor}),
             config_.userSpeed);
    } else if (is({'P', 'q', 0x02})) {
        ++summary_.versionQueries;
        // The query is counted even when the receiver stays mute, so the summary shows that the
        // host asked.
        if (rebooted_ && config_.receiverMuteAfterReboot) return;
        std::vector<uint8_t> reply(wire::gpsVersionReply.begin(), wire::gpsVersionReply.end());
        // Forces the reply to four characters: a shorter version is filled with '0' on the right,
        // a longer one is cut.
        for (size_t i = 0; i < 4; ++i) reply.push_back(i < config_.gpsVersion.size() ? config_.gpsVersion[i] : '0');
        send(versionFrame(reply), config_.userSpeed);
    } else if (is({'P', 'a', 0x00})) {
        mode_ = Mode::BootRequest;
        // records_ keeps growing over repeated upgrades, so this index keeps the later version
        // search away from an earlier upgrade's records.
        upgradeFirstRecord_ = records_.size();
        bootFrame_.clear();
    } else if (is({'P', 'u', 'g'})) {
        enterGpsOffer(now);
    }
}

void SimClock::bootByte(uint8_t b, double now) {
    const size_t recordSize = config_.xgate ? wire::xgateRecordSize : wire::nonXgateRecordSize;
    if (mode_ == Mode::BootRequest) {
        bootFrame_.push_back(b);
        // Compares what has arrived with the same length of the request, so a wrong byte shows at
        // once. That byte may itself open a new request, hence the second look at '@'.
        if (bootRequest.compare(0, bootFrame_.size(), std::string(bootFrame_.begin(), bootFrame_.end())) != 0) {
            bootFrame_.clear();
            if (b == '@') bootFrame_.push_back(b);
            return;
        }
        if (bootFrame_.size() < bootRequest.size()) return;
        bootFrame_.clear();
        ++summary_.bootRequests;
        // Stays in this mode so that the host can ask again: with withholdKey 2, the third request
        // gets the key.
        if (withheld_ < config_.withholdKey) {
            ++withheld_;
            return;
        }
        ++summary_.keysSent;
        sessionRecords_ = 0;
        sendText(std::string(config_.xgate ? wire::keyXgate : wire::keyNonXgate) + "\r\n", fastSpeed);
        mode_ = Mode::BootRecords;
        return;
    }
    // Record frames: every byte is echoed as it arrives, the first four once they are known to
    // start a record. A boot request again (its key was lost on the way) is not echoed: it is
    // answered with the key once its line is complete.
    if (records_.empty() && bootFrame_.empty()) recordsStart_ = now;
    bootFrame_.push_back(b);
    const size_t n = bootFrame_.size();
    if (n < 4) return;
    if (n == 4) {
        if (std::memcmp(bootFrame_.data(), wire::recordData.data(), 4) == 0) {
            for (size_t i = 0; i < 4; ++i) echo(bootFrame_[i], static_cast<int>(i) + 1);
        } else if (std::memcmp(bootFrame_.data(), bootRequest.data(), 4) == 0) {
            // The four bytes stay in bootFrame_, and the request matcher carries on with the
            // fifth.
            mode_ = Mode::BootRequest;
            return;
        } else {
            // Slides the four-byte window on by one: the other three bytes stay and the next one
            // completes a new window. The byte let go is echoed as index 1, so an echo fault set
            // for byte 1 can strike on it.
            echo(bootFrame_.front(), 1);
            bootFrame_.erase(bootFrame_.begin());  // look for the frame start again
        }
        return;
    }
    echo(b, static_cast<int>(n));
    // The size test comes first because the comparison walks back a full request length through
    // the frame.
    if (n > bootRequest.size() && std::equal(bootRequest.rbegin(), bootRequest.rend(), bootFrame_.rbegin())) {
        // A boot request within a record frame: the host gave the record up (its line was lost
        // mid-record) and asks again. The frame is dropped and the request answered.
        bootFrame_.clear();
        mode_ = Mode::BootRequest;
        // Replays the request from an empty frame through the request branch above, so key
        // counting and withholding work as for one that arrived on its own. Its bytes have already
        // been echoed as part of the record.
        for (const char c : bootRequest) bootByte(static_cast<uint8_t>(c), now);
        return;
    }
    if (n == wire::recordFrameSize(recordSize)) recordFrameDone(now);
}

// Echoes byte INDEX (from 1) of the record frame under way, as the faults asked for say.
void SimClock::echo(uint8_t b, int index) {
    // Counts stored records over all sessions, so a record sent again after a failure keeps its
    // number. The once-only flags then let the second try through. Numbers start at 1, which makes
    // a setting of 0 mean no fault.
    const int record = static_cast<int>(records_.size()) + 1;
    ++summary_.echoBytes;
    if (record == config_.dropEchoRecord && index == config_.dropEchoByte && !dropEchoDone_) {
        dropEchoDone_ = true;
        return;  // left out
    }
    const bool corrupt = record == config_.echoFaultRecord && index == config_.echoFaultByte && !echoFaultDone_;
    echoFaultDone_ = echoFaultDone_ || corrupt;
    // XOR with a nonzero mask ensures that the echo differs from the byte received.
    send({corrupt ? static_cast<uint8_t>(b ^ 0x5A) : b}, fastSpeed);
}

void SimClock::recordFrameDone(double now) {
    const size_t rs = config_.xgate ? wire::xgateRecordSize : wire::nonXgateRecordSize;
    const std::vector<uint8_t>& f = bootFrame_;
    // Layout, with rs the record size: 4 lead bytes, the record, CR LF, 4 write bytes, the
    // record's first 3 bytes again, CR LF. That is 15 + rs bytes, or 1042 for a 1027-byte record.
    // The repeated bytes are compared as they came over the wire, before unscrambling.
    const bool layoutOk = f[4 + rs] == wire::CR && f[5 + rs] == wire::LF &&
                          std::memcmp(&f[6 + rs], wire::recordWrite.data(), 4) == 0 &&
                          std::memcmp(&f[10 + rs], &f[4], 3) == 0 && f[13 + rs] == wire::CR && f[14 + rs] == wire::LF;
    if (!layoutOk) {
        ++summary_.layoutErrors;
        sendText(std::string(wire::recordError) + "\r\n", fastSpeed);
        bootFrame_.clear();
        return;
    }
    std::vector<uint8_t> record(f.begin() + 4, f.begin() + 4 + static_cast<long>(rs));
    bootFrame_.clear();
    if (config_.xgate) {
        // Works on a copy because records_ must keep the bytes as received; runNewClockFirmware()
        // unscrambles them again.
        std::vector<uint8_t> plain = record;
        scrambleBlock(plain.data(), plain.size());
        // Bytes 1 and 2 form the address with a zero low byte: 0x12 and 0x34 give 0x123400. A
        // record sent again for the same address replaces its image entry, while records_ holds
        // both.
        const uint32_t address = static_cast<uint32_t>(plain[1]) << 16 | static_cast<uint32_t>(plain[2]) << 8;
        clockImage_[address] = std::vector<uint8_t>(plain.begin() + 3, plain.end());
    }
    records_.push_back(std::move(record));
    ++sessionRecords_;
    ++summary_.records;
    summary_.recordsSeconds = now - recordsStart_;
    summary_.recordsFrom = recordsStart_;
    summary_.recordsTo = now;
    // The record is already stored and counted, but the return skips both the acknowledgement and
    // the reboot check.
    if (static_cast<int>(records_.size()) == config_.chatterRecord) {
        chattering_ = true;
        nextChatter_ = now + 1.0;
        return;
    }
    // Queued before the reboot starts, so the host still gets the acknowledgement of the last
    // record.
    sendText(std::string(wire::recordAck) + "\r\n", fastSpeed);
    if (config_.expectRecords > 0 && sessionRecords_ >= config_.expectRecords) startReboot(now);
}

void SimClock::startReboot(double now) {
    mode_ = Mode::Rebooting;
    modeUntil_ = now + config_.rebootSeconds;
    ++summary_.sessions;
}

// After the reboot the clock runs what it was sent: the version given for it, else the one its
// firmware names (a tag within one record's data), else, with no tag, the version it had.
void SimClock::runNewClockFirmware() {
    if (config_.keepVersion) return;
    // A negative major means that no version is known yet. A configured one skips the search;
    // otherwise the first record with a readable tag ends it. keepVersion overrides both.
    int major = config_.afterRebootMajor, minor = config_.afterRebootMinor;
    for (size_t r = upgradeFirstRecord_; r < records_.size() && major < 0; ++r) {
        std::vector<uint8_t> data = records_[r];
        if (config_.xgate) scrambleBlock(data.data(), data.size());
        if (!parseClockVersion(taggedVersion(data.data(), data.size(), clockFirmwareTag), major, minor)) major = -1;
    }
    if (major < 0) return;
    config_.clockMajor = static_cast<uint8_t>(major);
    config_.clockMinor = static_cast<uint8_t>(minor);
}

// A receiver that confirmed its image runs the version that image names (a tag within one block).
void SimClock::runNewGpsFirmware() {
    if (config_.keepVersion) return;
    for (const auto& block : gpsBlocks_) {
        // A tag that gpsReplyVersion() cannot convert yields an empty string, and the search goes
        // on with the next block.
        const std::string version = gpsReplyVersion(taggedVersion(block.data(), block.size(), gpsFirmwareTag));
        if (!version.empty()) {
            config_.gpsVersion = version;
            return;
        }
    }
}

void SimClock::enterGpsOffer(double now) {
    // Set once, so repeating the command cannot extend the hold. With holdOffer 5, a command at 10
    // s holds until 15; another at 12 moves nextOffer_ to 12.5, and the first request still goes
    // out at 15.
    if (holdUntil_ < 0) holdUntil_ = now + config_.holdOffer;
    mode_ = Mode::GpsOffer;
    nextOffer_ = now + config_.offerDelay;
    expected_ = 1;
    gpsBlocks_.clear();
    block_.clear();
    exitLine_.clear();
    // These transfer faults are armed again by each GPS upgrade command, unlike the echo faults,
    // which strike once in the clock's lifetime.
    nakLeft_ = config_.nakCount;
    canDone_ = false;
    restartDone_ = false;
}

void SimClock::gpsByte(uint8_t b) {
    // A block under way takes each byte first, so an '@', SOH or EOT within its data is not read
    // as control.
    if (!block_.empty()) {
        block_.push_back(b);
        if (block_.size() == wire::xmodemBlockSize) blockDone();
        return;
    }
    if (!exitLine_.empty() || b == '@') {
        exitLine_.push_back(static_cast<char>(b));
        if (exitCommand.compare(0, exitLine_.size(), exitLine_) != 0) {
            exitLine_.clear();
        } else if (exitLine_ == exitCommand) {
            exitLine_.clear();
            ++summary_.transferExits;
            mode_ = Mode::Normal;
            // normalByte() continues as if it had seen the prefix itself. If the rest comes at a
            // speed other than userSpeed and anySpeed is off, receive() counts it as noise and
            // clears this again.
            frame_.assign({'@', '@'});  // the rest of the frame is read as a command and ignored
        }
        return;
    }
    if (b == SOH) {
        // Restarts the transfer time when block 1 is sent again, after a NAK or a cancel.
        if (expected_ == 1) transferStart_ = lastByte_;
        block_.push_back(b);
        // Leaving the offer mode stops the periodic requests and starts the give-up timer.
        mode_ = Mode::GpsTransfer;
    } else if (b == EOT && mode_ == Mode::GpsTransfer) {
        ++summary_.eots;
        summary_.transferSeconds = lastByte_ - transferStart_;
        send({ACK}, fastSpeed);
        if (!config_.confirmNever)
            sendText(config_.confirmFail ? "GPS update failed\r\n" : "GPS update ok\r\n", fastSpeed);
        if (!config_.confirmNever && !config_.confirmFail) runNewGpsFirmware();
        ++summary_.sessions;
        mode_ = Mode::Normal;
    }
}

// Offsets in the block: 0 SOH, 1 number, 2 its complement, 3 to 130 the 128 data bytes, 131 and
// 132 the CRC with the high byte first.
void SimClock::blockDone() {
    const uint8_t number = block_[1];
    const uint8_t complement = block_[2];
    const uint16_t crc = static_cast<uint16_t>(block_[131] << 8 | block_[132]);
    std::vector<uint8_t> data(block_.begin() + 3, block_.begin() + 131);
    block_.clear();
    // Number and complement must XOR to 0xFF, as 0x01 and 0xFE do. A damaged block leaves
    // expected_ alone, so the same block can be sent again.
    if (static_cast<uint8_t>(number ^ complement) != 0xFF || crcXmodem(data.data(), data.size()) != crc) {
        ++summary_.naks;
        send({NAK}, fastSpeed);
        return;
    }
    // The wire number is one byte and wraps, while expected_ counts on: block 256 arrives as 0 and
    // block 257 as 1. The fault settings compare with the full count, so they can name blocks past
    // 255.
    if (number == static_cast<uint8_t>(expected_)) {
        // With nakCount 2, the first two good copies are refused and the third passes on to the
        // tests below. Several faults set for one block therefore strike in this order.
        if (expected_ == config_.nakBlock && (config_.nakCount < 0 || nakLeft_ > 0)) {
            --nakLeft_;
            ++summary_.naks;
            send({NAK}, fastSpeed);
        } else if (expected_ == config_.canBlock && !canDone_) {
            canDone_ = true;
            ++summary_.cans;
            send({CAN, CAN}, fastSpeed);
            // The mode stays GpsTransfer, so no new request goes out; the sender must begin again
            // at block 1 before the give-up time.
            expected_ = 1;
            gpsBlocks_.clear();
        } else if (expected_ == config_.restartBlock && !restartDone_) {
            restartDone_ = true;
            send({wire::CRC_REQUEST}, fastSpeed);
            expected_ = 1;
            gpsBlocks_.clear();
        } else {
            gpsBlocks_.push_back(std::move(data));
            ++summary_.blocks;
            ++expected_;
            send({ACK}, fastSpeed);
        }
        return;
    }
    // The sender missed the ACK and repeated the block: it is acknowledged again but not stored
    // twice. The test for expected_ > 1 keeps a block numbered 0 from passing as a duplicate
    // before block 1.
    if (expected_ > 1 && number == static_cast<uint8_t>(expected_ - 1)) {
        ++summary_.duplicates;
        send({ACK}, fastSpeed);
        return;
    }
    // Any other number means the two sides are out of step, so the blocks so far are discarded and
    // the transfer is cancelled.
    ++summary_.cans;
    send({CAN, CAN}, fastSpeed);
    expected_ = 1;
    gpsBlocks_.clear();
}

// The casts make the stream print numbers, not characters. The minor part is not padded: 0xF2 and
// 5 give "F2.5", which parseClockVersion() reads back as the same pair.
std::string SimClock::clockVersionText() const {
    std::ostringstream text;
    text << std::uppercase << std::hex << static_cast<unsigned>(config_.clockMajor) << '.' << std::dec
         << static_cast<unsigned>(config_.clockMinor);
    return text.str();
}

std::string SimClock::summaryText() const {
    std::ostringstream s;
    const SimSummary& m = summary_;
    s << "records=" << m.records << "\nblocks=" << m.blocks << "\necho_bytes=" << m.echoBytes << "\nnaks=" << m.naks
      << "\ncans=" << m.cans << "\nduplicates=" << m.duplicates << "\neots=" << m.eots
      << "\nboot_requests=" << m.bootRequests << "\nkeys=" << m.keysSent << "\nlayout_errors=" << m.layoutErrors
      << "\nnoise_in=" << m.noiseIn << "\nnoise_out=" << m.noiseOut << "\nsessions=" << m.sessions
      << "\nversion_queries=" << m.versionQueries << "\ntransfer_exits=" << m.transferExits << "\ntransfer_seconds=" << m.transferSeconds
      << "\nrecords_seconds=" << m.recordsSeconds << std::fixed << std::setprecision(3) << "\nrecords_from=" << m.recordsFrom
      << "\nrecords_to=" << m.recordsTo << std::defaultfloat << "\nclock_version=" << clockVersionText()
      << "\ngps_version=";
    for (const char c : config_.gpsVersion) {
        const auto u = static_cast<unsigned char>(c);
        // The backslash is escaped too, as \x5c, so that an escape in the output cannot be
        // confused with version text.
        if (u >= 0x20 && u < 0x7F && c != '\\') s << c;
        else s << "\\x" << std::hex << std::setw(2) << std::setfill('0') << static_cast<unsigned>(u) << std::dec;
    }
    if (!turnarounds_.empty()) {
        std::vector<double> sorted = turnarounds_;
        std::sort(sorted.begin(), sorted.end());
        // The middle value in microseconds; for an even count it is the upper of the two, the
        // third of four. With no measurements the line is left out.
        s << "\nhost_turnaround_us=" << sorted[sorted.size() / 2] * 1e6;
    }
    s << "\nspeeds=";
    bool first = true;
    // The set yields the speeds in ascending order without repeats, and includes those whose bytes
    // were counted as noise.
    for (uint32_t speed : m.speedsSeen) {
        s << (first ? "" : ",") << speed;
        first = false;
    }
    s << "\n";
    return s.str();
}
