/*
 * Decodes each input into a Setup, cut points and data, then has parseCut parse the data twice and
 * compares the two Runs. Each pass gets its own link and fake port, and enter prepares the link
 * through its public commands, so the parser starts from what those leave behind. checkEvent holds
 * single replies against the bytes they ended on, while parseCut checks the cursor, state and
 * counters around each call. The first broken invariant stops the run.
 */
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>
#include "fuzz_support.h"
#include "fake_comm_device.h"
#include "protocol/device_link.h"
#include "protocol/protocol_bytes.h"

// What a clock sends, parsed in the receive state the first input byte puts the link into (by the
// command the engine sends for it, or by queued record frames for their echo). The second byte
// counts the split points that follow it (two bytes each); the rest is the clock's bytes, parsed
// once whole and once in pieces cut at those points. The parser never changes the state, never
// writes, never reads past its data, returns only the replies its state waits for, and a reply's
// place does not depend on how the bytes were cut (a version frame's event, which ends its call,
// does: there the versions taken must agree).
namespace {

using Bytes = std::vector<uint8_t>;

// The order is part of the input format: the low four bits of the first byte, modulo 11, pick the
// entry, so 10 gives AwaitRecordAck and 11 wraps to Idle. Reordering gives saved inputs another
// meaning.
constexpr LinkState states[] = {LinkState::Idle,
                                LinkState::AwaitGpsVersion,
                                LinkState::AwaitClockVersion,
                                LinkState::GpsUpgradeStarting,
                                LinkState::ClockUpgradeStarting,
                                LinkState::GpsTransferExit,
                                LinkState::AwaitXmodemStart,
                                LinkState::AwaitXmodemReply,
                                LinkState::AwaitGpsConfirmation,
                                LinkState::AwaitBootKey,
                                LinkState::AwaitRecordAck};
// Four entries, so the top two bits of the first byte are always a valid index. No length may be
// below 3, because enter copies a record's first three bytes.
constexpr uint16_t recordLengths[] = {3, 9, wire::nonXgateRecordSize, wire::xgateRecordSize};

struct Seen {
    LinkEvent event;
    size_t at;  // offset just past the reply
};

// Decoded once and handed to every enter call, so all links of one input are prepared alike.
struct Setup {
    LinkState state;
    unsigned records;  // record frames queued (AwaitRecordAck)
    uint16_t recordLength;
};

// The bytes depend only on length and index, so a second link queues the same records and expects
// the same echo. Index 0 starts 1, 32, 63 and index 1 starts 8, 39, 70, which tells neighbouring
// records apart.
Bytes record(uint16_t length, unsigned index) {
    Bytes r(length);
    for (size_t i = 0; i < r.size(); ++i) r[i] = static_cast<uint8_t>(i * 31 + index * 7 + 1);
    return r;
}

// Puts the link into the state as the engine does; returns the bytes the clock echoes back.
Bytes enter(DeviceLink& link, FakeCommDevice& port, const Setup& setup) {
    switch (setup.state) {
        case LinkState::AwaitGpsVersion: link.queryGpsVersion(); break;
        case LinkState::AwaitClockVersion: link.queryClockVersion(); break;
        case LinkState::GpsUpgradeStarting: link.startGpsUpgrade(); break;
        case LinkState::ClockUpgradeStarting: link.startClockUpgrade(); break;
        case LinkState::GpsTransferExit: link.exitGpsTransfer(); break;
        case LinkState::AwaitXmodemStart: link.awaitXmodemStart(); break;
        case LinkState::AwaitXmodemReply: link.sendEndOfTransfer(); break;
        case LinkState::AwaitGpsConfirmation: link.awaitConfirmation(); break;
        case LinkState::AwaitBootKey: link.requestBoot(); break;
        case LinkState::AwaitRecordAck: {
            Bytes expected;
            uint32_t queued = 0;
            for (unsigned i = 0; i < setup.records; ++i) {
                const Bytes r = record(setup.recordLength, i);
                const uint32_t frame = static_cast<uint32_t>(wire::recordFrameSize(r.size()));
                // Room is counted from the echo still pending, and the ring may hold at most
                // ringSize - 1 bytes.
                const bool fits = link.echoPending() + frame <= ringSize - 1;
                check(link.queueRecord(r.data(), setup.recordLength) == fits, "a record frame refused though it fits, or taken though it does not");
                // A refused frame must add nothing to the counts. The records share one length, so
                // after one refusal the rest are refused too, and each of those is still checked.
                if (!fits) continue;
                queued += frame;
                const std::string head = std::string(wire::recordData), write = std::string(wire::recordWrite);
                // The frame is put together here from its parts, not taken from the link, so a
                // change in queueRecord's layout shows as a difference: data command, whole
                // record, CR LF, write command, the record's first three bytes, CR LF.
                expected.insert(expected.end(), head.begin(), head.end());
                expected.insert(expected.end(), r.begin(), r.end());
                expected.insert(expected.end(), {wire::CR, wire::LF});
                expected.insert(expected.end(), write.begin(), write.end());
                expected.insert(expected.end(), r.begin(), r.begin() + 3);
                expected.insert(expected.end(), {wire::CR, wire::LF});
            }
            check(link.unsent() == queued && link.echoPending() == queued, "queued bytes miscounted");
            // If not even one frame fitted there is no echo to wait for. The link's state then
            // differs from setup.state, which is why parseCut must read it from the link.
            if (queued == 0) {
                link.setIdle();
                return {};
            }
            // Leaves only the paced writes in events for the loop below.
            port.clearEvents();
            while (link.unsent() > 0) check(link.sendPaced(), "sendPaced failed on an open port");
            Bytes sent;
            for (const FakeCommDevice::Event& e : port.events) {
                check(e.kind == FakeCommDevice::Event::Data && !e.bytes.empty() && e.bytes.size() <= paceChunk, "a paced write out of bounds");
                sent.insert(sent.end(), e.bytes.begin(), e.bytes.end());
            }
            check(sent == expected, "the ring sent other bytes than the queued frames");
            // Sent bytes leave unsent at once but stay in echoPending until the parser has matched
            // them.
            check(link.echoPending() == queued, "sending changed the echo still expected");
            return sent;
        }
        default: link.setIdle(); break;
    }
    return {};
}

// Upper case only: a version with a to f fails the check.
bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The checks every single reply must pass, whatever the cut.
void checkEvent(const LinkEvent& e, const Setup& setup, const DeviceLink& link, const Bytes& data, size_t at) {
    switch (e.kind) {
        case LinkEvent::Kind::Version: {
            check(setup.state == LinkState::AwaitGpsVersion || setup.state == LinkState::AwaitClockVersion,
                  "a version event outside a version query");
            if (setup.state == LinkState::AwaitGpsVersion) {
                check(link.gpsVersion().size() == 5 && link.gpsVersion()[2] == '.', "a GPS version not of the form xx.yy");
            } else {
                const std::string& v = link.clockVersion();
                // Without a point find returns npos, which fails dot <= 2 before the lengths are
                // worked out. F2.20 passes: dot is 2, two digits follow, and F and 2 are both hex.
                const size_t dot = v.find('.');
                check(dot >= 1 && dot <= 2 && v.size() - dot - 1 >= 1 && v.size() - dot - 1 <= 3, "a clock version of the wrong shape");
                for (size_t i = 0; i < v.size(); ++i) check(i == dot || (i < dot ? isHex(v[i]) : isDigit(v[i])), "a clock version with other characters");
            }
            break;
        }
        case LinkEvent::Kind::XmodemStart:
            check(setup.state == LinkState::AwaitXmodemStart && at > 0 && data[at - 1] == wire::CRC_REQUEST, "a start without its 'C'");
            break;
        case LinkEvent::Kind::XmodemReply: {
            check(setup.state == LinkState::AwaitXmodemReply && at > 0, "an XMODEM reply outside the transfer");
            const uint8_t b = data[at - 1];
            // Any byte but ACK, NAK and CAN maps to Restart here; the check below then allows only
            // CRC_REQUEST among those.
            const XmodemReply want = b == wire::ACK ? XmodemReply::Ack
                                     : b == wire::NAK ? XmodemReply::Nak
                                     : b == wire::CAN ? XmodemReply::Cancel
                                                      : XmodemReply::Restart;
            check((b == wire::ACK || b == wire::NAK || b == wire::CAN || b == wire::CRC_REQUEST) && e.reply == want, "an XMODEM reply other than its byte");
            break;
        }
        case LinkEvent::Kind::Confirmation: {
            check(setup.state == LinkState::AwaitGpsConfirmation && at >= 2 && data[at - 1] == wire::LF, "a confirmation not ended by LF");
            if (e.confirmedOk) {
                // The line's bytes, CRs left out: "ok" must be among them.
                std::string seen;
                // The search covers everything up to the reply, not just its last line. With CRs
                // dropped, o, CR, k counts as ok.
                for (size_t i = 0; i < at; ++i)
                    if (data[i] != wire::CR) seen += static_cast<char>(data[i]);
                check(seen.find("ok") != std::string::npos, "ok confirmed without an ok");
            }
            break;
        }
        case LinkEvent::Kind::BootKey:
            check(setup.state == LinkState::AwaitBootKey && at > 0 && data[at - 1] == wire::LF, "a boot key not ended by LF");
            check((e.clock == ClockKind::Xgate && e.recordSize == wire::xgateRecordSize) ||
                      (e.clock == ClockKind::NonXgate && e.recordSize == wire::nonXgateRecordSize),
                  "a boot key with the other clock's record size");
            break;
        case LinkEvent::Kind::RecordAcked:
            // The index at - 1 is in range because parseCut has already refused a reply that
            // consumed no bytes.
            check(setup.state == LinkState::AwaitRecordAck && link.echoPending() == 0 && data[at - 1] == wire::LF,
                  "a record acknowledged before its echo was complete");
            break;
        case LinkEvent::Kind::EchoMismatch:
            check(setup.state == LinkState::AwaitRecordAck && link.echoPending() > 0, "an echo mismatch with no echo expected");
            break;
        // parseCut leaves its loop on an event that tests false, so arriving here means one that
        // tests true yet has no kind.
        case LinkEvent::Kind::None: fail("an empty event returned as a reply");
    }
}

// What one pass produced, copied out because the link ends with parseCut.
struct Run {
    std::vector<Seen> events;
    std::string clockVersion, gpsVersion;
    int32_t echoFailures = 0;
    uint32_t echoPending = 0;
};

// Parses data cut at the given points (sorted), as the engine does: after a reply it goes on with
// the rest of what it read.
Run parseCut(const Setup& setup, const Bytes& data, const std::vector<size_t>& cuts) {
    FakeCommDevice port;
    DeviceLink link(port);
    // The returned echo is not needed: if the input asked for it, it already stands at the front
    // of data.
    enter(link, port, setup);
    // Drops the writes made by enter, or the check that parsing writes nothing would fail at once.
    port.clearEvents();
    const LinkState state = link.state();
    Run run;
    size_t from = 0;
    // The end of data closes the last piece, so no cuts means one piece. Equal cuts give an empty
    // piece: 10 bytes cut at 4 and 4 are parsed as 4, 0 and 6 bytes.
    std::vector<size_t> ends = cuts;
    ends.push_back(data.size());
    for (const size_t to : ends) {
        const uint8_t* cursor = data.data() + from;
        const uint8_t* const end = data.data() + to;
        for (;;) {
            const uint8_t* before = cursor;
            const uint32_t pendingBefore = link.echoPending();
            const int32_t failuresBefore = link.echoFailures();
            const uint32_t unsentBefore = link.unsent();
            const LinkEvent e = link.parse(cursor, static_cast<uint32_t>(end - cursor));
            check(cursor >= before && cursor <= end, "the cursor left its data");
            check(link.state() == state, "parsing changed the link's state");
            check(port.events.empty(), "parsing wrote to the port");
            check(link.frameLength() <= 255, "a frame longer than the reply buffer");
            check(link.echoPending() <= pendingBefore && link.unsent() == unsentBefore, "parsing grew the echo expected");
            check(link.echoFailures() == failuresBefore + (e.kind == LinkEvent::Kind::EchoMismatch ? 1 : 0),
                  "echo failures not counted one per mismatch");
            if (!e) {
                // The next piece starts at its cut, so bytes left here would be skipped without
                // notice.
                check(cursor == end, "no reply, yet data left unread");
                break;
            }
            // Each reply must move the cursor, which also guarantees that this loop ends.
            check(cursor > before, "a reply from no bytes");
            // Counted from the start of data, not of the piece, so that places can be compared
            // between cuts.
            const size_t at = static_cast<size_t>(cursor - data.data());
            checkEvent(e, setup, link, data, at);
            run.events.push_back({e, at});
            if (cursor == end) break;
        }
        from = to;
    }
    run.clockVersion = link.clockVersion();
    run.gpsVersion = link.gpsVersion();
    run.echoFailures = link.echoFailures();
    run.echoPending = link.echoPending();
    return run;
}

// All five fields count whatever the kind, so one the kind does not use must match too. Version
// texts are not part of the event and are compared through Run.
bool same(const LinkEvent& a, const LinkEvent& b) {
    return a.kind == b.kind && a.reply == b.reply && a.confirmedOk == b.confirmedOk && a.clock == b.clock &&
           a.recordSize == b.recordSize;
}

}  // namespace

// libFuzzer calls this once before the first input. A stream without a buffer discards its output;
// broken invariants go to stderr and still show.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A frame with a wrong checksum is reported on standard output: not here, many times a second.
    std::cout.rdbuf(nullptr);
    return 0;
}

// The first byte holds three choices. 0x9A, for example, gives state index 10 (AwaitRecordAck),
// two records, and length index 2 (nonXgateRecordSize).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    if (size < 2) return 0;
    const uint8_t pick = input[0];
    Setup setup;
    setup.state = states[(pick & 0x0F) % (sizeof states / sizeof states[0])];
    setup.records = ((pick >> 4) & 0x03) + 1;
    setup.recordLength = recordLengths[(pick >> 6) & 0x03];
    // The high bit does not disturb the count, as 128 is a multiple of 8: 0x83 means three cuts
    // with the echo in front.
    const size_t cutCount = input[1] % 8;
    size_t at = 2;
    std::vector<size_t> points;
    // Points are high byte first. A short input just yields fewer of them, and at never passes
    // size, so the data after it may be empty but not negative in length.
    for (size_t i = 0; i < cutCount && at + 2 <= size; ++i, at += 2) points.push_back(static_cast<size_t>(input[at]) << 8 | input[at + 1]);
    Bytes data(input + at, input + size);
    // Record acknowledgements: the exact echo first when the high bit of the cut count is set, so
    // the parse reaches what follows it.
    if (setup.state == LinkState::AwaitRecordAck && (input[1] & 0x80) != 0) {
        // This link serves only to produce the echo; parseCut prepares its own from the same
        // setup, and the records come out identical.
        FakeCommDevice port;
        DeviceLink link(port);
        const Bytes echo = enter(link, port, setup);
        data.insert(data.begin(), echo.begin(), echo.end());
    }
    std::vector<size_t> cuts;
    // Taken after the echo is inserted, so cuts can fall inside it. The modulus is size + 1 to
    // allow a cut at the very end: with 10 bytes, 25 becomes 3 and 10 stays 10.
    for (const size_t p : points) cuts.push_back(data.empty() ? 0 : p % (data.size() + 1));
    // parseCut needs ascending cuts; a smaller one after a larger would make a piece's length
    // negative and wrap in the cast to uint32_t.
    std::sort(cuts.begin(), cuts.end());

    const Run whole = parseCut(setup, data, {});
    const Run cut = parseCut(setup, data, cuts);
    check(whole.clockVersion == cut.clockVersion && whole.gpsVersion == cut.gpsVersion, "the versions taken depend on the cut");
    check(whole.echoFailures == cut.echoFailures && whole.echoPending == cut.echoPending, "the echo depends on the cut");
    const bool versionState = setup.state == LinkState::AwaitGpsVersion || setup.state == LinkState::AwaitClockVersion;
    // The number and places of version events may differ, so only whether there were any is
    // compared; the texts were held equal above.
    if (versionState) {
        check(whole.events.empty() == cut.events.empty(), "a version accepted in one cut and not in another");
    } else {
        // Must come before the loop, which indexes both lists by the size of the first.
        check(whole.events.size() == cut.events.size(), "the replies depend on the cut");
        for (size_t i = 0; i < whole.events.size(); ++i)
            check(same(whole.events[i].event, cut.events[i].event) && whole.events[i].at == cut.events[i].at,
                  "a reply differs between cuts");
    }
    return 0;
}
