// The serial port in the browser: a port the user granted the page (navigator.serial), driven
// through the page's glue (ZrvWeb in web_serial.js). Opening, a new line (the API sets the line
// only when it opens a port, so a speed switch closes and reopens it) and a break's signal wait
// for the browser's promises; the engine's loop is unwound meanwhile (Asyncify). Received bytes
// gather in the page and are taken in finishRead; a write is handed to the port's stream and
// completes when the stream has taken it.
#include "serial/comm_device_web.h"
#include <emscripten.h>
#include <cstdlib>
#include <string>
#include "base/text.h"
#include "diag/log.h"
#include "serial/serial_port.h"

namespace {

// The page's signals, as wait handles (see thread_mailbox_web.cpp).
constexpr intptr_t receivedSignal = 1;
constexpr intptr_t writtenSignal = 2;
constexpr intptr_t breakSignal = 3;

// An empty text on success, else "KIND|message" (KIND: the ErrorKind's number).
EM_ASYNC_JS(char*, zrv_port_open, (const char* name, int speed, int parity, int dataBits, int stopBits), {
    return allocateUTF8(await ZrvWeb.open(UTF8ToString(name), speed, parity, dataBits, stopBits));
});
EM_ASYNC_JS(char*, zrv_port_reopen, (int speed, int parity, int dataBits, int stopBits), {
    return allocateUTF8(await ZrvWeb.reopen(speed, parity, dataBits, stopBits));
});
EM_ASYNC_JS(void, zrv_port_close, (), { await ZrvWeb.close(); });
EM_JS(int, zrv_port_is_open, (), { return ZrvWeb.isOpen() ? 1 : 0; });
// Bytes taken into buffer, 0 for none yet, -1 once the line is gone (zrv_port_error says why).
EM_JS(int, zrv_port_take, (uint8_t* buffer, int size), { return ZrvWeb.take(buffer, size); });
EM_JS(char*, zrv_port_error, (), { return allocateUTF8(ZrvWeb.lineError()); });
EM_JS(int, zrv_port_write_start, (const uint8_t* bytes, int count), { return ZrvWeb.writeStart(bytes, count); });
// 1 the write in flight completed, 0 it has not yet, -1 it failed (zrv_port_error says why).
EM_JS(int, zrv_port_write_state, (), { return ZrvWeb.writeState(); });
EM_ASYNC_JS(char*, zrv_port_break, (int on, int milliseconds), {
    return allocateUTF8(await ZrvWeb.setBreak(on != 0, milliseconds));
});
EM_JS(int, zrv_port_break_elapsed, (), { return ZrvWeb.breakElapsed() ? 1 : 0; });
EM_JS(void, zrv_port_break_cancel, (), { ZrvWeb.cancelBreak(); });
EM_ASYNC_JS(int, zrv_port_rts, (int on), { return await ZrvWeb.setRts(on != 0) ? 1 : 0; });

// Takes a text the glue made (malloc'ed).
std::string taken(char* text) {
    std::string s = text != nullptr ? text : "";
    std::free(text);
    return s;
}

// "KIND|message" as a Status; empty is success.
Status statusOf(const std::string& result) {
    if (result.empty()) return {};
    const size_t bar = result.find('|');
    if (bar == std::string::npos) return Status::failure(ErrorKind::Io, result);
    return Status::failure(static_cast<ErrorKind>(std::atoi(result.substr(0, bar).c_str())), result.substr(bar + 1));
}

int parityNumber(Parity parity) { return static_cast<int>(parity); }
int stopBitNumber(StopBits stop) { return stop == StopBits::Two ? 2 : 1; }

class WebCommDevice final : public SerialPort {
public:
    ~WebCommDevice() override {
        if (open_) zrv_port_close();
    }

    WaitHandle readWaitHandle() const override {
        if (!open_ || lost_) return {};
        return {receivedSignal, 1};
    }
    WaitHandle writeWaitHandle() const override {
        if (breakActive()) return {breakSignal, 1};
        return {writtenSignal, static_cast<int16_t>(open_ && !queue_.empty() ? 1 : 0)};
    }
    WaitHandle startRead(uint8_t* buffer, uint32_t size) override {
        if (!beginRead(open_ && !lost_, buffer, size)) return {};
        return {receivedSignal, 1};
    }
    int32_t finishRead() override {
        readPending_ = false;
        if (!open_ || readBuffer_ == nullptr) {
            recordError(Status::failure(ErrorKind::Io, portSentence(!open_ ? "cannot read: the port is not open"
                                                                           : "cannot finish a read: none was started")));
            return -1;
        }
        const int n = zrv_port_take(readBuffer_, static_cast<int>(readSize_));
        if (n >= 0) return n;
        lost_ = true;
        const std::string cause = taken(zrv_port_error());
        logLine("Comm device read failed: ", nameText(), " ", cause);
        recordError(Status::failure(ErrorKind::LineLost, portSentence(cause)));
        return -1;
    }
    bool isCtsOn() override { return false; }  // the page does not read the modem lines
    intptr_t nativeHandle() const override { return open_ ? receivedSignal : -1; }

private:
    Status openDevice(const std::u16string& name) override {
        const std::string text = utf16ToUtf8(name);
        // The line is set with the open (configure follows at once with the same line).
        pendingOpen_ = text;
        open_ = true;
        lost_ = false;
        return {};
    }

    Status applyLine(const LineSettings& line, std::string& logStep) override {
        std::string result;
        if (!pendingOpen_.empty()) {
            result = taken(zrv_port_open(pendingOpen_.c_str(), static_cast<int>(line.speed), parityNumber(line.parity),
                                         line.dataBits, stopBitNumber(line.stopBits)));
            pendingOpen_.clear();
            if (!result.empty()) open_ = false;
        } else {
            // Bytes still queued go out at the old speed before the port closes for the new one.
            result = taken(zrv_port_reopen(static_cast<int>(line.speed), parityNumber(line.parity), line.dataBits,
                                           stopBitNumber(line.stopBits)));
            if (!result.empty()) open_ = zrv_port_is_open() != 0;
        }
        if (result.empty()) return {};
        logStep = "Failed to set comm device state: ";
        return statusOf(result);
    }

    void closeDevice() override {
        zrv_port_close();
        open_ = false;
        pendingOpen_.clear();
    }
    bool isDeviceOpen() const override { return open_; }

    Progress startWrite(Request& request) override {
        if (!open_) {
            recordError(Status::failure(ErrorKind::Io, portSentence("cannot write: the port is not open")));
            return Progress::Failed;
        }
        if (zrv_port_write_start(request.bytes.data(), static_cast<int>(request.bytes.size())) < 0) return writeFailed();
        return Progress::Pending;
    }
    Progress continueWrite(Request& request) override {
        switch (zrv_port_write_state()) {
            case 0: return Progress::Pending;
            case 1: request.written = request.bytes.size(); return Progress::Done;
            default: return writeFailed();
        }
    }
    Progress writeFailed() {
        const std::string cause = taken(zrv_port_error());
        logLine("Comm device write failed: ", nameText(), " ", cause);
        recordError(Status::failure(ErrorKind::LineLost, portSentence("cannot write: " + cause)));
        return Progress::Failed;
    }

    Status startBreak(std::chrono::milliseconds length) override {
        const std::string what = "cannot start a break of " + std::to_string(length.count()) + " ms: ";
        if (!open_) return Status::failure(ErrorKind::Io, portSentence(what + "the port is not open"));
        const Status started = statusOf(taken(zrv_port_break(1, static_cast<int>(length.count()))));
        if (!started) return Status::failure(started.kind(), portSentence(what + started.message()));
        return {};
    }
    bool breakElapsed() override { return zrv_port_break_elapsed() != 0; }
    void stopBreak() override {
        if (!open_) return;
        const Status stopped = statusOf(taken(zrv_port_break(0, 0)));
        if (stopped) return;
        Status failed = Status::failure(stopped.kind(), portSentence("cannot end a break: " + stopped.message()));
        logLine("Comm device break failed: ", failed.message());
        recordError(std::move(failed));
    }
    void writesDropped() override { zrv_port_break_cancel(); }
    bool applyRts(bool on) override { return open_ && zrv_port_rts(on ? 1 : 0) != 0; }

    bool open_ = false;
    bool lost_ = false;
    std::string pendingOpen_;  // the port to open with the first line
};

}  // namespace

std::unique_ptr<CommDevice> createWebCommDevice() { return std::make_unique<WebCommDevice>(); }
