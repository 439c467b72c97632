// The Win32 serial port: overlapped ReadFile/WriteFile with manual-reset events, breaks held by
// SetCommBreak and timed by a waitable timer. The write queue is SerialPort's.
#include "serial/comm_device_win32.h"
#include <windows.h>
#include "base/text.h"
#include "diag/log.h"
#include "serial/serial_port.h"

std::string systemReason(int error) {
    // Trailing full stops and spaces are cut so the number can follow the text: "Access is denied.
    // " with 5 gives "Access is denied (error 5)", and the caller ends the sentence itself.
    std::string text = systemErrorText(error);
    while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
    return text + " (error " + std::to_string(error) + ")";
}

// The errors drivers give once the device is unplugged mean the line is gone; a time-out (which
// some drivers report as a failure) and the rest do not.
Status ioFailure(int error, const std::string& operation) {
    const std::string sentence = operation + " failed: " + systemReason(error) + ".";
    switch (error) {
        case ERROR_DEVICE_REMOVED:
        case ERROR_BAD_COMMAND:
        case ERROR_GEN_FAILURE:
        case ERROR_ACCESS_DENIED:
        case ERROR_INVALID_HANDLE:
        case ERROR_DEV_NOT_EXIST:
        case ERROR_NOT_READY: return Status::failure(ErrorKind::LineLost, sentence);
        default: return Status::failure(ErrorKind::Io, sentence);
    }
}

namespace {

// Only lends the handle to a waiter; the device keeps ownership and closes it.
WaitHandle handleOf(HANDLE h) { return {reinterpret_cast<intptr_t>(h), 0}; }

// At most one read and one write are in flight, each with its own OVERLAPPED and event. Windows
// writes to these structures until the operation ends, so the object must not move or be copied
// meanwhile.
class Win32CommDevice final : public SerialPort {
public:
    Win32CommDevice() {
        ZeroMemory(&readOverlapped_, sizeof readOverlapped_);
        ZeroMemory(&writeOverlapped_, sizeof writeOverlapped_);
    }
    ~Win32CommDevice() override {
        if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
        // The events and the timer survive closeDevice for use by the next open, so they are
        // released only here.
        for (HANDLE h : {readEvent_, writeEvent_, breakTimer_})
            if (h != nullptr) CloseHandle(h);
    }
    Win32CommDevice(const Win32CommDevice&) = delete;
    Win32CommDevice& operator=(const Win32CommDevice&) = delete;

    WaitHandle readWaitHandle() const override { return handleOf(readEvent_); }
    // During a break the timer takes the place of the write event, so whoever waits for the
    // writing side wakes when the break is over.
    WaitHandle writeWaitHandle() const override { return handleOf(breakActive() ? breakTimer_ : writeEvent_); }

    WaitHandle startRead(uint8_t* buffer, uint32_t size) override {
        SetCommMask(handle_, EV_RXCHAR);
        readPending_ = true;
        // A read that completes at once is treated like a pending one: the event is signalled
        // either way, and finishRead collects the bytes. The count pointer is null because
        // GetOverlappedResult supplies the count.
        if (ReadFile(handle_, buffer, size, nullptr, &readOverlapped_) || GetLastError() == ERROR_IO_PENDING)
            return handleOf(readEvent_);
        // The error is fetched before logging, which could overwrite the thread's last error.
        const int error = lastSystemError();
        readPending_ = false;
        logLine("ReadFileEx returned false!");
        recordError(ioFailure(error, "Reading from " + nameText()));
        return {};
    }

    int32_t finishRead() override {
        ResetEvent(readEvent_);
        readPending_ = false;
        DWORD n = 0;
        // FALSE means no waiting, so this must run after the read event is signalled; a read still
        // in flight would be reported as a failure. A read whose time-out passed without a byte
        // succeeds with 0, which is distinct from the -1 of an error.
        if (!GetOverlappedResult(handle_, &readOverlapped_, &n, FALSE)) {
            const int error = lastSystemError();
            logLine("GetOverlappedResult failed!");
            recordError(ioFailure(error, "Reading from " + nameText()));
            return -1;
        }
        return static_cast<int32_t>(n);
    }

    bool isCtsOn() override {
        DWORD status = 0;
        // A failed status query counts as CTS off.
        return GetCommModemStatus(handle_, &status) && (status & MS_CTS_ON) != 0;
    }
    intptr_t nativeHandle() const override { return reinterpret_cast<intptr_t>(handle_); }

private:
    Status openDevice(const std::u16string& name) override {
        // COM3 is opened in the device namespace (COM10 and above have no other name); a name
        // already written there (\\.\COM3) is opened as it stands.
        const std::u16string deviceNamespace = u"\\\\.\\";
        const std::u16string path = name.starts_with(deviceNamespace) ? name : deviceNamespace + name;
        // Share mode 0 gives this handle the port exclusively, and FILE_FLAG_OVERLAPPED lets
        // ReadFile and WriteFile return before the transfer is done. On failure handle_ holds
        // INVALID_HANDLE_VALUE, so the port still counts as closed.
        handle_ = CreateFileW(reinterpret_cast<LPCWSTR>(path.c_str()), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle_ == INVALID_HANDLE_VALUE) {
            const int error = lastSystemError();
            logLine("Failed to open comm device: ", utf16ToUtf8(name), " ", error);
            return Status::failure(systemErrorKind(error),
                                   utf16ToUtf8(name) + " could not be opened: " + systemReason(error) + ".");
        }
        // Events are created by the first open and reused by later ones. They are manual-reset and
        // start unsignalled, so a completion stays visible until finishRead or continueWrite
        // resets it.
        if (readEvent_ == nullptr) readEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        // Clears what an operation of an earlier open left behind; the event has to be put back
        // afterwards.
        ZeroMemory(&readOverlapped_, sizeof readOverlapped_);
        readOverlapped_.hEvent = readEvent_;
        if (writeEvent_ == nullptr) writeEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        ZeroMemory(&writeOverlapped_, sizeof writeOverlapped_);
        writeOverlapped_.hEvent = writeEvent_;
        return {};
    }

    // A failed step: its log text (the port's name follows it there) and, for the user, what
    // failed with the system's reason (the port's name goes in front of it).
    static Status lineFailure(std::string& logStep, ErrorKind kind, const char* step, const std::string& what) {
        // Reads the thread's last error, so this must be called directly after the step that
        // failed.
        const int error = lastSystemError();
        logStep = step;
        return Status::failure(kind, what + ": " + systemReason(error));
    }

    Status applyLine(const LineSettings& line, std::string& logStep) override {
        // Waits until bytes already written have been sent, so they leave with the old settings.
        FlushFileBuffers(handle_);
        DCB dcb;
        ZeroMemory(&dcb, sizeof dcb);
        // GetCommState needs the structure's size filled in beforehand.
        dcb.DCBlength = sizeof dcb;
        if (!GetCommState(handle_, &dcb))
            return lineFailure(logStep, ErrorKind::Io, "Failed to retrieve comm device state: ",
                               "cannot read the line's settings");
        // The line carries binary data (echoes, XMODEM blocks and replies hold XON, XOFF and
        // every other byte): software flow control stays off whatever the driver reported, as
        // a device that nothing has configured yet reports it on. Every other field stays.
        dcb.fBinary = TRUE;
        dcb.fOutX = FALSE;
        dcb.fInX = FALSE;
        dcb.BaudRate = static_cast<DWORD>(line.speed);
        dcb.ByteSize = static_cast<BYTE>(line.dataBits);
        dcb.StopBits = line.stopBits == StopBits::Two ? TWOSTOPBITS : ONESTOPBIT;
        switch (line.parity) {
            case Parity::None: dcb.Parity = NOPARITY; break;
            case Parity::Even: dcb.Parity = EVENPARITY; break;
            case Parity::Odd: dcb.Parity = ODDPARITY; break;
        }
        // A refusal here is reported as Unsupported, since the driver was asked for a combination
        // it may not offer; the other steps report Io.
        if (!SetCommState(handle_, &dcb))
            return lineFailure(logStep, ErrorKind::Unsupported, "Failed to set comm device state: ",
                               "cannot set the line to " + std::to_string(line.speed) + "," +
                                   parityLetter(line.parity) + "," + std::to_string(line.dataBits) + "," +
                                   std::to_string(stopBitCount(line.stopBits)));
        COMMTIMEOUTS timeouts;
        // Times are in milliseconds. A read ends once 5 ms pass between two bytes, or at the
        // latest after 2 per requested byte plus 5: for 100 bytes, 100 * 2 + 5 = 205. Writes have
        // the same total limit but no gap rule.
        timeouts.ReadIntervalTimeout = 5;
        timeouts.ReadTotalTimeoutMultiplier = 2;
        timeouts.ReadTotalTimeoutConstant = 5;
        timeouts.WriteTotalTimeoutMultiplier = 2;
        timeouts.WriteTotalTimeoutConstant = 5;
        if (!SetCommTimeouts(handle_, &timeouts))
            return lineFailure(logStep, ErrorKind::Io, "Failed to set comm device timeouts: ",
                               "cannot set the line's time-outs");
        return {};
    }

    void closeDevice() override {
        // The order matters: the flush lets written bytes go out first, and only then does the
        // purge abort what is still outstanding. Purging first would cut off output.
        FlushFileBuffers(handle_);
        PurgeComm(handle_, PURGE_TXABORT | PURGE_RXABORT);
        CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
    }

    bool isDeviceOpen() const override { return handle_ != INVALID_HANDLE_VALUE; }
    // The time-outs set in applyLine let one read collect bytes until the line pauses, instead of
    // ending at the first byte.
    bool gathersReads() const override { return true; }

    Progress startWrite(Request& request) override {
        // Immediate success is also Pending, so every started write finishes through
        // continueWrite. The request's bytes must stay in place until then, as the driver reads
        // from them.
        if (WriteFile(handle_, request.bytes.data(), static_cast<DWORD>(request.bytes.size()), nullptr, &writeOverlapped_) ||
            GetLastError() == ERROR_IO_PENDING)
            return Progress::Pending;
        recordError(ioFailure(lastSystemError(), "Writing to " + nameText()));
        // No operation is in flight to signal the event, so it is signalled by hand; a wait on it
        // would otherwise not wake for this failure.
        writeFailed_ = true;
        SetEvent(writeEvent_);  // the failure is collected by continueWrite
        return Progress::Failed;
    }

    Progress continueWrite(Request& request) override {
        // The flag is consumed once. The error was already recorded when the write failed to
        // start, so here it is only logged.
        if (writeFailed_) {
            writeFailed_ = false;
            ResetEvent(writeEvent_);
            logLine("WriteFile failed!");
            return Progress::Failed;
        }
        DWORD n = 0;
        if (!GetOverlappedResult(handle_, &writeOverlapped_, &n, FALSE)) {
            const int error = lastSystemError();
            // The write is simply not finished yet; the event stays as it is and the caller asks
            // again later.
            if (error == ERROR_IO_INCOMPLETE) return Progress::Pending;
            logLine("GetOverlappedResult failed!");
            recordError(ioFailure(error, "Writing to " + nameText()));
            return Progress::Failed;
        }
        ResetEvent(writeEvent_);
        // The count comes from the driver and can be smaller than the request.
        request.written = n;
        return Progress::Done;
    }

    Status startBreak(std::chrono::milliseconds length) override {
        SetCommBreak(handle_);
        // Made by the first break and kept. Being manual-reset, it stays signalled after expiry,
        // so breakElapsed can be asked repeatedly until the timer is set again.
        if (breakTimer_ == nullptr) breakTimer_ = CreateWaitableTimerW(nullptr, TRUE, nullptr);
        LARGE_INTEGER due;
        // A negative due time counts from now: 250 ms becomes -2,500,000.
        due.QuadPart = -static_cast<LONGLONG>(length.count()) * 10000;  // 100-ns units, relative
        SetWaitableTimer(breakTimer_, &due, 0, nullptr, nullptr, FALSE);
        return {};
    }

    // A zero wait only polls. The timer exists once startBreak has run.
    bool breakElapsed() override { return WaitForSingleObject(breakTimer_, 0) == WAIT_OBJECT_0; }
    void stopBreak() override { ClearCommBreak(handle_); }

    void writesDropped() override {
        // Forgets a failed start, so it is not charged to the next write. The timer and event may
        // not exist yet, hence the checks. The break signal itself is ended by stopBreak.
        writeFailed_ = false;
        if (breakTimer_ != nullptr) CancelWaitableTimer(breakTimer_);
        if (writeEvent_ != nullptr) ResetEvent(writeEvent_);
    }

    bool applyRts(bool on) override { return EscapeCommFunction(handle_, on ? SETRTS : CLRRTS) != 0; }

    // Closed is INVALID_HANDLE_VALUE, which is what CreateFileW returns on failure; the events and
    // timer use null for not yet made.
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    HANDLE readEvent_ = nullptr;
    OVERLAPPED readOverlapped_;
    HANDLE writeEvent_ = nullptr;
    OVERLAPPED writeOverlapped_;
    HANDLE breakTimer_ = nullptr;
    bool writeFailed_ = false;  // WriteFile did not start: the next completion reports it
};

}  // namespace

std::unique_ptr<CommDevice> createWin32CommDevice() { return std::make_unique<Win32CommDevice>(); }
