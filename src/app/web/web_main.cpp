// The page's entry: the shared start-up and the engine, on the page's one thread. The engine's
// loop runs inside zrv_run, which the page calls as an asynchronous export: each wait of the
// loop hands the thread back to the browser (Asyncify), so the page's clicks and the port's
// streams are served in between. The page talks to the engine as the window does: through the
// thread messages it posts (queued on the page's side, see web_serial.js) and the settings it
// writes before posting MsgSettingsApplied; the engine's window messages come back through
// PageChannel.
#include <emscripten.h>
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>
#include "app/session/session.h"
#include "app/settings.h"
#include "app/startup.h"
#include "base/text.h"
#include "diag/log.h"
#include "payload/payload_bounds.h"

namespace {

EM_JS(void, zrv_page_message, (int kind, const char* text, unsigned value), {
    ZrvWeb.message(kind, UTF8ToString(text), value);
});
EM_JS(void, zrv_page_event,
      (int kind, const char* port, int outcome, const char* cause, const char* text, int transfer, unsigned blocksDone,
       unsigned blocksTotal, const char* clockVersion, const char* gpsVersion, const char* verifiedVersion),
      {
          ZrvWeb.event({
              kind: kind, port: UTF8ToString(port), outcome: outcome, cause: UTF8ToString(cause),
              text: UTF8ToString(text), transfer: transfer, blocksDone: blocksDone, blocksTotal: blocksTotal,
              clockVersion: UTF8ToString(clockVersion), gpsVersion: UTF8ToString(gpsVersion),
              verifiedVersion: UTF8ToString(verifiedVersion)
          });
      });
// Start-up's end; when Ready, what the payload holds: the archive's caption (empty without one),
// its parts with their versions ("clock F2.30, GPS 1.60"), and the GPS image's version.
EM_JS(void, zrv_page_startup_end,
      (int end, const char* subject, const char* reason, const char* caption, const char* contents,
       const char* gpsLabel),
      {
          ZrvWeb.startupEnded(end, UTF8ToString(subject), UTF8ToString(reason), {
              caption: UTF8ToString(caption), contents: UTF8ToString(contents), gpsLabel: UTF8ToString(gpsLabel)
          });
      });

// The parts of the loaded payload with their versions, for the page's upgrade-data line.
std::string payloadContentsText(const PayloadSet& set) {
    std::string text;
    const auto add = [&text](const char* what, const TxFile& file) {
        if (file.empty()) return;
        if (!text.empty()) text += ", ";
        text += what;
        if (!file.label.empty()) text += " " + file.label;
    };
    add("clock", set.xgateImage);
    add("clock (non-XGATE)", set.nonXgateImage);
    add("GPS", set.gpsImage);
    return text;
}

// The engine's window messages, handed to the page as they are posted (the page's own thread).
class PageChannel final : public UiChannel {
public:
    void post(UiMessage m) override {
        if (m.kind == UiMessage::Event && m.event) {
            const EngineEvent& e = *m.event;
            zrv_page_event(static_cast<int>(e.kind), e.port.c_str(), static_cast<int>(e.outcome), e.cause.c_str(),
                           e.text.c_str(), static_cast<int>(e.transfer), e.blocksDone, e.blocksTotal,
                           e.clockVersion.c_str(), e.gpsVersion.c_str(), e.verifiedVersion.c_str());
            return;
        }
        zrv_page_message(static_cast<int>(m.kind), utf16ToUtf8(m.text).c_str(), m.value);
    }
    // The page's bar follows the transfer events, blocks done of the payload's blocks, and so is
    // full at the end; the window's range (one more than the blocks) is for the desktop tool.
    bool hasProgressBar() const override { return false; }
};

// What start-up asks of the front end. The page chooses its payload file itself (its file
// input), so start-up never offers one; an early end goes to the page with its detail.
class PageStartup final : public StartupFrontEnd {
public:
    bool pickPayloadFile(PayloadSet&) override { return false; }
    void report(const StartupReport& report) override {
        if (report.end == StartupEnd::NoPorts) return;  // none granted yet: the page asks for one
        zrv_page_startup_end(static_cast<int>(report.end), report.subject.c_str(), report.status.message().c_str(), "",
                             "", "");
    }
};

// A clock upgrade ends with the clock's own word, as on Linux: after its reboot the clock is asked
// its version, which the page's last screen shows.
EngineOptions pageEngine() {
    EngineOptions options;
    options.verifyClock = true;
    return options;
}

struct Page {
    PageChannel ui;
    Session session{serialSettings(), portList(), payloads(), ui, pageEngine()};
    bool running = false;
};

Page& page() {
    static Page p;
    return p;
}

// The ports the user granted the page so far, in the order they were granted.
std::vector<std::string>& grantedPorts() {
    static std::vector<std::string> names;
    return names;
}

}  // namespace

extern "C" {

// A port the user granted (the page's name for it): the engine's scan visits it from now on.
EMSCRIPTEN_KEEPALIVE void zrv_add_port(const char* name) {
    std::vector<std::string>& granted = grantedPorts();
    if (std::find(granted.begin(), granted.end(), name) == granted.end()) granted.push_back(name);
    const std::u16string port = utf8ToUtf16(std::string_view(name));
    for (const std::u16string& listed : portList().names())
        if (listed == port) return;
    portList().append(port);
}

// The user's line before the first port opens (the settings panel as the page starts): the speed,
// and the parity (0 none, 1 even, 2 odd) with its data bits, as the settings dialog sets them.
EMSCRIPTEN_KEEPALIVE void zrv_set_line(unsigned speed, int parity) {
    UpgradeSettings& s = serialSettings();
    s.speed = speed;
    s.parity = parity == 1 ? Parity::Even : parity == 2 ? Parity::Odd : Parity::None;
    s.dataBits = s.parity == Parity::None ? 8 : 7;
}

// The settings panel's OK, as the settings dialog's: the port and the line. The page posts
// MsgSettingsApplied after it.
EMSCRIPTEN_KEEPALIVE void zrv_apply_settings(const char* port, unsigned speed, int parity) {
    logLine("settings ready .0");
    logLine("settings ready .1");
    serialSettings().portName = utf8ToUtf16(std::string_view(port));
    zrv_set_line(speed, parity);
}

// Why the page refuses a payload file of size bytes (the browser's File.size) before it reads a
// byte of it: larger than a clock takes, in the words every front end uses. Empty: it may be read.
EMSCRIPTEN_KEEPALIVE const char* zrv_payload_refused(double size) {
    static std::string why;
    why = size < 0 ? std::string() : payloadSizeAdmitted(static_cast<uint64_t>(size)).message();
    return why.c_str();
}

// Start-up with the payload file at path (in the page's file system), then the engine until it
// ends: 0 after an orderly end, -1 when its wait failed, 1 when start-up ended early (the page
// was told why). The page may call it again after an early end (another payload file).
EMSCRIPTEN_KEEPALIVE int zrv_run(const char* payloadPath) {
    Page& p = page();
    if (p.running) return -1;
    CommandLineOptions& options = commandLineOptions();
    options.payloadPath = std::string(payloadPath);
    payloads().clear();
    StartupContext context{serialSettings(), options, portList(), payloads(), *p.session.device, p.session.link,
                           p.session.engine};
    context.listPorts = [](PortList& ports) {
        ports.refresh();
        for (const std::string& name : grantedPorts()) ports.append(utf8ToUtf16(name));
    };
    // The engine's scan opens the granted ports (a port that does not open is passed, not an end).
    context.openPort = false;
    static PageStartup frontEnd;
    const StartupEnd end = runStartup(context, frontEnd);
    // No port granted yet is no end here: the page asks the user for one.
    if (end != StartupEnd::Ready && end != StartupEnd::NoPorts) return 1;
    const PayloadSet& set = payloads();
    const std::string caption = set.payloadCaption ? utf16ToUtf8(*set.payloadCaption) : std::string();
    const std::string gpsLabel = set.gpsImage.empty() ? std::string() : set.gpsImage.label;
    zrv_page_startup_end(static_cast<int>(StartupEnd::Ready), "", "", caption.c_str(),
                         payloadContentsText(set).c_str(), gpsLabel.c_str());
    p.running = true;
    p.session.prepare();
    const int result = p.session.engine.run();
    logLine("Comms thread finished");
    p.running = false;
    return result;
}

}  // extern "C"
