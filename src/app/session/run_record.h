// What one engine's typed events said, as every front end reads it: the ports that did not open,
// the identification, the transfer's bytes, the last retry and how the upgrade ended. Read and
// written on the front end's thread only.
#pragma once
#include <string>
#include <vector>
#include "engine/messages.h"
#include "payload/tx_file.h"

struct RunRecord {
    struct Passed {
        std::string port;
        Status why;
    };
    bool opened = false;             // a port opened and was asked
    std::vector<Passed> notOpened;   // ports that did not open, with the system's latest reason
    bool identified = false;
    std::string port;                // of the identification
    std::string clockVersion, gpsVersion;
    EngineEvent::Transfer transfer = EngineEvent::Transfer::None;
    uint64_t bytesDone = 0, bytesTotal = 0;
    std::string lastRetry;
    bool ended = false;
    UpgradeOutcome outcome = UpgradeOutcome::None;
    std::string cause;
    std::string verifiedVersion;     // the clock's version after its upgrade and reboot
    bool inBootLoader = false;       // a clock waits in its boot loader on the port (its key line came)
    bool bootLoaderXgate = false;    // and which kind of clock that key line named

    void take(const EngineEvent& event);
    // The version the identification answered: the clock's for a clock payload, else the receiver's.
    std::string versionBefore(const PayloadSet& payloads) const;
    // "port /dev/ttyUSB0: Permission denied" for each port that did not open, joined by "; ".
    std::string notOpenedText() const;
    // Why a run the user ended has no result: where the engine's close found the upgrade.
    // "an XGATE clock" or "a non-XGATE clock": the kind the boot loader's key line named.
    std::string bootLoaderKind() const { return bootLoaderXgate ? "an XGATE clock" : "a non-XGATE clock"; }
    std::string endedByUserCause() const { return cause.empty() ? "ended by the user before a result" : cause; }
};

// What an upgrade with this payload needs to send the identified clock: all the payload carries,
// one part of a combined payload (the other runs the payload's version already), or nothing.
enum class UpgradeParts { Payload, ClockOnly, ReceiverOnly, Nothing };
UpgradeParts partsNeeded(const PayloadSet& set, const RunRecord& record);

// Why this payload cannot finish the clock found in its boot loader ("the payload holds no image
// for a non-XGATE clock"), or empty when it carries that kind's records.
std::string bootLoaderRefusal(const PayloadSet& set, const RunRecord& record);

// "clock F2.20", "GPS receiver 0160" or "clock F2.30 and GPS receiver 0160" when the identified
// clock (and receiver) run the versions the upgrade would send, else empty.
std::string alreadyCurrent(const PayloadSet& set, const RunRecord& record);
// "clock F2.30 runs the payload's version; nothing sent" (both parts: "... run the payload's
// versions; ..."), for a clock alreadyCurrent found.
std::string nothingSentText(const PayloadSet& set, const std::string& current);

// What an upgrade with this payload would send to the identified clock: "clock" when its version
// differs from the payload's (either clock variant's), "GPS" when the receiver's does (or is not
// known); empty when it runs what the payload carries.
std::vector<std::string> partsToSend(const PayloadSet& set, const RunRecord& record);
