#include "app/startup.h"
#include <cstdlib>
#include <ctime>
#include <iostream>
#include "base/text.h"
#include "diag/clock.h"
#include "diag/log.h"
#include "payload/load_payloads.h"
#include "payload/payload_origin.h"
#include "payload/signature.h"

namespace {

// The log line that marks the start of a run: the desktop tool keeps its own words, the other
// front ends say what happened.
#ifdef _WIN32
constexpr const char* runStartedLine = "good to go";
#else
constexpr const char* runStartedLine = "run started";
#endif

// A named file is the sole source tried: if it does not load, neither the program's own data nor
// the file picker stands in for it.
StartupEnd loadPayload(StartupContext& c, StartupFrontEnd& frontEnd) {
    if (c.options.payloadPath) {
        Status why;
        if (loadPayloads(c.payloads, c.options.payloadPath->c_str(), &why)) return StartupEnd::Ready;
        frontEnd.report({StartupEnd::PayloadNotLoaded, *c.options.payloadPath, why});
        return StartupEnd::PayloadNotLoaded;
    }
    Status why;
    if (loadPayloads(c.payloads, nullptr, &why)) return StartupEnd::Ready;
    // Tested before the trust check below, so a run that can do without a payload also goes on
    // when its own data is refused.
    if (c.payloadOptional) {
        logLine("no upgrade data behind this program (", why.message(), "): nothing to compare with");
        // Starts again from a fresh set, so nothing a failed load put there is kept.
        c.payloads = PayloadSet{};
        return StartupEnd::Ready;
    }
    if (why.kind() == ErrorKind::NotTrusted) {
        // The program carries upgrade data that its trusted keys refuse: the reason, not a file
        // picker that would hide it.
        frontEnd.report({StartupEnd::PayloadNotLoaded, payloadName(c.options), why});
        return StartupEnd::PayloadNotLoaded;
    }
    logLine("looking for upgrade file");
    if (frontEnd.pickPayloadFile(c.payloads)) return StartupEnd::Ready;
    return StartupEnd::NoPayload;
}

// The one port to use, opened, with its first identification query on the line.
StartupEnd openSinglePort(StartupContext& c, StartupFrontEnd& frontEnd) {
    if (c.options.targetPort) {
        c.settings.portName = utf8ToUtf16(*c.options.targetPort);
        c.ports.clear();
        c.ports.append(c.settings.portName);
    } else {
        c.settings.portName = c.ports.at(0);
    }
    if (const Status opened = c.port.open(c.settings.portName, c.settings.line()); !opened) {
        frontEnd.report({StartupEnd::PortNotOpened, utf16ToUtf8(c.settings.portName), opened});
        return StartupEnd::PortNotOpened;
    }
    if (c.payloads.clockLoaded()) {
        if (c.settings.recover) {
            c.engine.probeEnded();  // recover mode: the clock is not asked
            return StartupEnd::Ready;
        }
        c.link.queryClockVersion();
    } else if (c.payloads.gpsLoaded()) {
        c.link.queryGpsVersion();
    } else {
        return StartupEnd::Ready;
    }
    c.engine.probeStarted(monotonicNow() + TimeValue(probeWindow));  // as the scan's own probes
    return StartupEnd::Ready;
}

}  // namespace

// A subject "a.bin" with the reason "not found" gives "a.bin: not found"; with neither, the text
// is empty.
std::string StartupReport::text() const {
    const std::string& reason = status.message();
    if (subject.empty() || end == StartupEnd::PortNotOpened) return reason.empty() ? subject : reason;
    return reason.empty() ? subject : subject + ": " + reason;
}

std::string payloadName(const CommandLineOptions& options) {
    return options.payloadPath ? *options.payloadPath : platformPayloadOrigin().modulePath();
}

StartupEnd runStartup(StartupContext& c, StartupFrontEnd& frontEnd) {
    setLogFile(u"test.log");
    removeSink(&std::cout);  // once, however often start-up runs (tests)
    if (c.logToStandardOutput) addSink(&std::cout);
    // Before any payload is loaded: the GPS block builder draws from it.
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    for (const std::string& refused : payloadTrust().builtInRefused) logLine(refused);
    logLine(runStartedLine);
    c.listPorts(c.ports);
    if (const StartupEnd loaded = loadPayload(c, frontEnd); loaded != StartupEnd::Ready) return loaded;
    if (c.options.convertPath) {
        logLine("converting to ", *c.options.convertPath);
        const Status written = writeConvertOutput(c.payloads, *c.options.convertPath);
        if (written) return StartupEnd::Converted;
        frontEnd.report({StartupEnd::ConvertFailed, *c.options.convertPath, written});
        return StartupEnd::ConvertFailed;
    }
    if (c.ports.empty() && !(c.targetMayBeUnlisted && c.options.targetPort)) {
        frontEnd.report({StartupEnd::NoPorts, {}, {}});
        return StartupEnd::NoPorts;
    }
    if (c.openPort && (c.ports.count() == 1 || c.options.targetPort)) {
        if (const StartupEnd opened = openSinglePort(c, frontEnd); opened != StartupEnd::Ready) return opened;
    }
    return StartupEnd::Ready;
}
