// The Win32 serial port: overlapped ReadFile/WriteFile with manual-reset events, breaks held by
// SetCommBreak and timed by a waitable timer. The write queue is SerialPort's.
#include <windows.h>
#include "base/text.h"
#include "diag/log.h"
#include "serial/serial_port.h"

namespace {

WaitHandle handleOf(HANDLE h) { return {reinterpret_cast<intptr_t>(h), 0}; }

// What a failed read or write means: the errors drivers give once the device is unplugged mean
// the line is gone; a time-out (which some drivers report as a failure) and the rest do not.
Status ioFailure(int error) {
    switch (error) {
        case ERROR_DEVICE_REMOVED:
        case ERROR_BAD_COMMAND:
        case ERROR_GEN_FAILURE:
        case ERROR_ACCESS_DENIED:
        case ERROR_INVALID_HANDLE:
        case ERROR_DEV_NOT_EXIST:
        case ERROR_NOT_READY: return Status::failure(ErrorKind::LineLost, systemErrorText(error));
        default: return Status::failure(ErrorKind::Io, systemErrorText(error));
    }
}

// A failed step of setting the line: its log text, and what failed with the system's reason.
Status lineFailure(std::string& logStep, const char* step, ErrorKind kind, const std::string& what) {
    const int error = lastSystemError();
    logStep = step;
    return Status::failure(kind, what + systemErrorText(error));
}

class Win32CommDevice final : public SerialPort {
public:
    Win32CommDevice() {
        ZeroMemory(&readOverlapped_, sizeof readOverlapped_);
        ZeroMemory(&writeOverlapped_, sizeof writeOverlapped_);
    }
    ~Win32CommDevice() override {
        if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
        for (HANDLE h : {readEvent_, writeEvent_, breakTimer_})
            if (h != nullptr) CloseHandle(h);
    }
    Win32CommDevice(const Win32CommDevice&) = delete;
    Win32CommDevice& operator=(const Win32CommDevice&) = delete;

    WaitHandle readWaitHandle() const override { return handleOf(readEvent_); }
    WaitHandle writeWaitHandle() const override { return handleOf(breakActive() ? breakTimer_ : writeEvent_); }

    WaitHandle startRead(uint8_t* buffer, uint32_t size) override {
        SetCommMask(handle_, EV_RXCHAR);
        readPending_ = true;
        if (ReadFile(handle_, buffer, size, nullptr, &readOverlapped_) || GetLastError() == ERROR_IO_PENDING)
            return handleOf(readEvent_);
        readPending_ = false;
        logLine("ReadFileEx returned false!");
        return {};
    }

    int32_t finishRead() override {
        ResetEvent(readEvent_);
        readPending_ = false;
        DWORD n = 0;
        if (!GetOverlappedResult(handle_, &readOverlapped_, &n, FALSE)) {
            const int error = lastSystemError();
            logLine("GetOverlappedResult failed!");
            recordError(ioFailure(error));
            return -1;
        }
        return static_cast<int32_t>(n);
    }

    bool isCtsOn() override {
        DWORD status = 0;
        return GetCommModemStatus(handle_, &status) && (status & MS_CTS_ON) != 0;
    }
    intptr_t nativeHandle() const override { return reinterpret_cast<intptr_t>(handle_); }

private:
    Status openDevice(const std::u16string& name) override {
        const std::u16string path = u"\\\\.\\" + name;
        handle_ = CreateFileW(reinterpret_cast<LPCWSTR>(path.c_str()), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle_ == INVALID_HANDLE_VALUE) {
            const int error = lastSystemError();
            logLine("Failed to open comm device: ", utf16ToUtf8(name), " ", error);
            return Status::failure(systemErrorKind(error), utf16ToUtf8(name) + ": " + systemErrorText(error));
        }
        if (readEvent_ == nullptr) readEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        ZeroMemory(&readOverlapped_, sizeof readOverlapped_);
        readOverlapped_.hEvent = readEvent_;
        if (writeEvent_ == nullptr) writeEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        ZeroMemory(&writeOverlapped_, sizeof writeOverlapped_);
        writeOverlapped_.hEvent = writeEvent_;
        return {};
    }

    Status applyLine(const LineSettings& line, std::string& logStep) override {
        FlushFileBuffers(handle_);
        DCB dcb;
        ZeroMemory(&dcb, sizeof dcb);
        dcb.DCBlength = sizeof dcb;
        if (!GetCommState(handle_, &dcb)) return lineFailure(logStep, "Failed to retrieve comm device state: ", ErrorKind::Io, "cannot read the line's settings: ");
        dcb.BaudRate = static_cast<DWORD>(line.speed);
        dcb.ByteSize = static_cast<BYTE>(line.dataBits);
        dcb.StopBits = line.stopBits == StopBits::Two ? TWOSTOPBITS : ONESTOPBIT;
        switch (line.parity) {
            case Parity::None: dcb.Parity = NOPARITY; break;
            case Parity::Even: dcb.Parity = EVENPARITY; break;
            case Parity::Odd: dcb.Parity = ODDPARITY; break;
        }
        if (!SetCommState(handle_, &dcb))
            return lineFailure(logStep, "Failed to set comm device state: ", ErrorKind::Unsupported,
                               "cannot set the line to " + std::to_string(line.speed) + " bit/s: ");
        COMMTIMEOUTS timeouts;
        timeouts.ReadIntervalTimeout = 5;
        timeouts.ReadTotalTimeoutMultiplier = 2;
        timeouts.ReadTotalTimeoutConstant = 5;
        timeouts.WriteTotalTimeoutMultiplier = 2;
        timeouts.WriteTotalTimeoutConstant = 5;
        if (!SetCommTimeouts(handle_, &timeouts))
            return lineFailure(logStep, "Failed to set comm device timeouts: ", ErrorKind::Io, "cannot set the line's time-outs: ");
        return {};
    }

    void closeDevice() override {
        FlushFileBuffers(handle_);
        PurgeComm(handle_, PURGE_TXABORT | PURGE_RXABORT);
        CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
    }

    bool isDeviceOpen() const override { return handle_ != INVALID_HANDLE_VALUE; }
    bool gathersReads() const override { return true; }

    Progress startWrite(Request& request) override {
        if (WriteFile(handle_, request.bytes.data(), static_cast<DWORD>(request.bytes.size()), nullptr, &writeOverlapped_) ||
            GetLastError() == ERROR_IO_PENDING)
            return Progress::Pending;
        recordError(ioFailure(lastSystemError()));
        writeFailed_ = true;
        SetEvent(writeEvent_);  // the failure is collected by continueWrite
        return Progress::Failed;
    }

    Progress continueWrite(Request& request) override {
        if (writeFailed_) {
            writeFailed_ = false;
            ResetEvent(writeEvent_);
            logLine("WriteFile failed!");
            return Progress::Failed;
        }
        DWORD n = 0;
        if (!GetOverlappedResult(handle_, &writeOverlapped_, &n, FALSE)) {
            const int error = lastSystemError();
            if (error == ERROR_IO_INCOMPLETE) return Progress::Pending;
            logLine("GetOverlappedResult failed!");
            recordError(ioFailure(error));
            return Progress::Failed;
        }
        ResetEvent(writeEvent_);
        request.written = n;
        return Progress::Done;
    }

    Status startBreak(std::chrono::milliseconds length) override {
        SetCommBreak(handle_);
        if (breakTimer_ == nullptr) breakTimer_ = CreateWaitableTimerW(nullptr, TRUE, nullptr);
        LARGE_INTEGER due;
        due.QuadPart = -static_cast<LONGLONG>(length.count()) * 10000;  // 100-ns units, relative
        SetWaitableTimer(breakTimer_, &due, 0, nullptr, nullptr, FALSE);
        return {};
    }

    bool breakElapsed() override { return WaitForSingleObject(breakTimer_, 0) == WAIT_OBJECT_0; }
    void stopBreak() override { ClearCommBreak(handle_); }

    void writesDropped() override {
        writeFailed_ = false;
        if (breakTimer_ != nullptr) CancelWaitableTimer(breakTimer_);
        if (writeEvent_ != nullptr) ResetEvent(writeEvent_);
    }

    bool applyRts(bool on) override { return EscapeCommFunction(handle_, on ? SETRTS : CLRRTS) != 0; }

    HANDLE handle_ = INVALID_HANDLE_VALUE;
    HANDLE readEvent_ = nullptr;
    OVERLAPPED readOverlapped_;
    HANDLE writeEvent_ = nullptr;
    OVERLAPPED writeOverlapped_;
    HANDLE breakTimer_ = nullptr;
    bool writeFailed_ = false;  // WriteFile did not start: the next completion reports it
};

}  // namespace

std::unique_ptr<CommDevice> createCommDevice() { return std::make_unique<Win32CommDevice>(); }
