#include "app/session/run_record.h"
#include "engine/status_lines.h"

void RunRecord::take(const EngineEvent& e) {
    switch (e.kind) {
        case EngineEvent::Kind::PortOpened: opened = true; break;
        case EngineEvent::Kind::PortNotOpened:
            // The scan comes by again: the latest reason is the one that holds.
            for (Passed& p : notOpened)
                if (p.port == e.port) {
                    p.why = e.status;
                    return;
                }
            notOpened.push_back({e.port, e.status});
            break;
        case EngineEvent::Kind::Identified:
            identified = true;
            port = e.port;
            clockVersion = e.clockVersion;
            gpsVersion = e.gpsVersion;
            break;
        case EngineEvent::Kind::TransferStarted:
        case EngineEvent::Kind::Progress:
            transfer = e.transfer;
            bytesDone = e.bytesDone;
            bytesTotal = e.bytesTotal;
            break;
        case EngineEvent::Kind::Retrying: lastRetry = e.text; break;
        case EngineEvent::Kind::PortSilent:
        case EngineEvent::Kind::PhaseChanged: break;
        case EngineEvent::Kind::Ended:
            ended = true;
            outcome = e.outcome;
            cause = e.cause;
            verifiedVersion = e.verifiedVersion;
            break;
        case EngineEvent::Kind::InBootLoader:
            inBootLoader = true;
            bootLoaderXgate = e.xgate;
            port = e.port;
            break;
    }
}

std::string bootLoaderRefusal(const PayloadSet& set, const RunRecord& record) {
    const TxFile& records = record.bootLoaderXgate ? set.xgateImage : set.nonXgateImage;
    if (!records.empty()) return {};
    return "the payload holds no clock image for " + record.bootLoaderKind();
}

std::string RunRecord::versionBefore(const PayloadSet& payloads) const {
    return payloads.clockLoaded() ? clockVersion : gpsVersion;
}

std::string RunRecord::notOpenedText() const {
    std::string text;
    for (const Passed& p : notOpened) {
        if (!text.empty()) text += "; ";
        // The port's own message names the port; a bare reason gets its name in front.
        const std::string& why = p.why.message();
        // For port COM3, a bare "Access denied" becomes "port COM3: Access denied", while a
        // message that contains "COM3" is kept as it is.
        text += why.find(p.port) != std::string::npos ? why : "port " + p.port + ": " + why;
    }
    return text;
}

namespace {
// Whether the clock version is that of either clock variant the payload carries.
bool runsPayloadClock(const PayloadSet& set, const std::string& version) {
    // Empty variants are skipped so that the label of a variant not loaded is never compared.
    for (const TxFile* f : {&set.xgateImage, &set.nonXgateImage})
        if (!f->empty() && sameVersion(version, f->label)) return true;
    return false;
}

// Whether the receiver's answer is the payload's GPS version (an unknown one is not).
bool runsPayloadGps(const PayloadSet& set, const std::string& version) {
    return !version.empty() && sameVersion(version, set.gpsImage.label);
}
}  // namespace

UpgradeParts partsNeeded(const PayloadSet& set, const RunRecord& record) {
    const bool clockNeeded = set.clockLoaded() && !runsPayloadClock(set, record.clockVersion);
    const bool gpsNeeded = set.gpsLoaded() && !runsPayloadGps(set, record.gpsVersion);
    // With nothing loaded there is nothing to be current with, so the answer is Payload and not
    // Nothing.
    if (!clockNeeded && !gpsNeeded) return set.clockLoaded() || set.gpsLoaded() ? UpgradeParts::Nothing : UpgradeParts::Payload;
    // A single part is named only for a combined payload. With labels F2.30 and 0160, a clock at
    // F2.20 with a receiver at 0160 gives ClockOnly; a payload holding just the clock gives
    // Payload.
    if (set.clockLoaded() && set.gpsLoaded() && clockNeeded != gpsNeeded)
        return clockNeeded ? UpgradeParts::ClockOnly : UpgradeParts::ReceiverOnly;
    return UpgradeParts::Payload;
}

std::string alreadyCurrent(const PayloadSet& set, const RunRecord& record) {
    // The empty text is the signal that something has to be sent.
    if (partsNeeded(set, record) != UpgradeParts::Nothing) return {};
    std::string text;
    if (set.clockLoaded()) text = "clock " + record.clockVersion;
    // The std::string is needed because two character pointers cannot be added.
    if (set.gpsLoaded()) text += (text.empty() ? "" : " and ") + std::string("GPS receiver ") + record.gpsVersion;
    return text;
}

std::string nothingSentText(const PayloadSet& set, const std::string& current) {
    const bool both = set.clockLoaded() && set.gpsLoaded();
    return current + (both ? " run the payload's versions" : " runs the payload's version") + "; nothing sent";
}

// Uses the same two tests as partsNeeded, so a change to what counts as needed must be made in
// both.
std::vector<std::string> partsToSend(const PayloadSet& set, const RunRecord& record) {
    std::vector<std::string> parts;
    if (set.clockLoaded() && !runsPayloadClock(set, record.clockVersion)) parts.push_back("clock");
    if (set.gpsLoaded() && !runsPayloadGps(set, record.gpsVersion)) parts.push_back("GPS");
    return parts;
}
