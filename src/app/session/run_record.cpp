#include "app/session/run_record.h"
#include "engine/status.h"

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
        case EngineEvent::Kind::Ended:
            ended = true;
            outcome = e.outcome;
            cause = e.cause;
            verifiedVersion = e.verifiedVersion;
            break;
    }
}

std::string RunRecord::before(const PayloadSet& payloads) const {
    return payloads.clockLoaded() ? clockVersion : gpsVersion;
}

std::string RunRecord::notOpenedText() const {
    std::string text;
    for (const Passed& p : notOpened) {
        if (!text.empty()) text += "; ";
        // The port's own message names the port; a bare reason gets its name in front.
        const std::string& why = p.why.message();
        text += why.find(p.port) != std::string::npos ? why : "port " + p.port + ": " + why;
    }
    return text;
}

namespace {
// Whether the clock version is that of either clock variant the payload carries.
bool runsPayloadClock(const PayloadSet& set, const std::string& version) {
    for (const TxFile* f : {&set.xgateImage, &set.nonXgateImage})
        if (!f->empty() && sameVersion(version, f->label)) return true;
    return false;
}
}  // namespace

std::string alreadyCurrent(const PayloadSet& set, const RunRecord& record) {
    if (set.clockLoaded()) {
        if (set.gpsLoaded()) return {};  // the receiver's version is not known before the clock upgrade
        return runsPayloadClock(set, record.clockVersion) ? "clock " + record.clockVersion : std::string();
    }
    if (set.gpsLoaded() && sameVersion(record.gpsVersion, set.gpsImage.label)) return "GPS receiver " + record.gpsVersion;
    return {};
}

std::vector<std::string> partsToSend(const PayloadSet& set, const RunRecord& record) {
    std::vector<std::string> parts;
    if (set.clockLoaded() && !runsPayloadClock(set, record.clockVersion)) parts.push_back("clock");
    if (set.gpsLoaded() && (record.gpsVersion.empty() || !sameVersion(record.gpsVersion, set.gpsImage.label)))
        parts.push_back("GPS");
    return parts;
}
