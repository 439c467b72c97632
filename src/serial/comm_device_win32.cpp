// The Win32 serial port: overlapped ReadFile/WriteFile with manual-reset events, a FIFO of
// write requests, breaks held by SetCommBreak and timed by a waitable timer.
#include <windows.h>
#include <deque>
#include <vector>
#include "app/text.h"
#include "diag/log.h"
#include "serial/comm_device.h"

namespace {

WaitHandle handleOf(HANDLE h) { return {reinterpret_cast<intptr_t>(h), 0}; }

class Win32CommDevice final : public CommDevice {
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

    bool open(const std::u16string& name, int speed, int parity, int dataBits, int stopBits) override {
        close();
        name_ = name;
        haveName_ = true;
        const std::u16string path = u"\\\\.\\" + name;
        handle_ = CreateFileW(reinterpret_cast<LPCWSTR>(path.c_str()), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle_ == INVALID_HANDLE_VALUE) {
            logLine("Failed to open comm device: ", nameText(), " ", GetLastError());
            return false;
        }
        if (readEvent_ == nullptr) readEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        ZeroMemory(&readOverlapped_, sizeof readOverlapped_);
        readOverlapped_.hEvent = readEvent_;
        if (writeEvent_ == nullptr) writeEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        ZeroMemory(&writeOverlapped_, sizeof writeOverlapped_);
        writeOverlapped_.hEvent = writeEvent_;
        logLine("Opened comm device: ", nameText(), " speed: ", speed);
        return configure(speed, parity, dataBits, stopBits);
    }

    bool configure(int speed, int parity, int dataBits, int stopBits) override {
        if (handle_ == INVALID_HANDLE_VALUE) {
            configured_ = false;
            return false;
        }
        FlushFileBuffers(handle_);
        DCB dcb;
        ZeroMemory(&dcb, sizeof dcb);
        dcb.DCBlength = sizeof dcb;
        const char* failure = nullptr;
        if (!GetCommState(handle_, &dcb)) {
            failure = "Failed to retrieve comm device state: ";
        } else {
            dcb.BaudRate = static_cast<DWORD>(speed);
            dcb.ByteSize = static_cast<BYTE>(dataBits);
            dcb.StopBits = stopBits == 2 ? TWOSTOPBITS : ONESTOPBIT;
            if (parity == 0) dcb.Parity = NOPARITY;
            else if (parity == 1) dcb.Parity = EVENPARITY;
            else if (parity == 2) dcb.Parity = ODDPARITY;
            if (!SetCommState(handle_, &dcb)) {
                failure = "Failed to set comm device state: ";
            } else {
                COMMTIMEOUTS timeouts;
                timeouts.ReadIntervalTimeout = 5;
                timeouts.ReadTotalTimeoutMultiplier = 2;
                timeouts.ReadTotalTimeoutConstant = 5;
                timeouts.WriteTotalTimeoutMultiplier = 2;
                timeouts.WriteTotalTimeoutConstant = 5;
                if (!SetCommTimeouts(handle_, &timeouts)) failure = "Failed to set comm device timeouts: ";
            }
        }
        if (failure != nullptr) {
            const std::string name = nameText();
            close();
            logLine(failure, name);
            return false;
        }
        configured_ = true;
        logLine("Comm device ", nameText(), " parameters: ", std::dec, speed, ",", parityLetter(parity), ",",
                dataBits, ",", stopBits);
        return true;
    }

    bool close() override {
        if (handle_ != INVALID_HANDLE_VALUE) {
            logLine("Close comm device:", nameText());
            FlushFileBuffers(handle_);
            PurgeComm(handle_, PURGE_TXABORT | PURGE_RXABORT);
            CloseHandle(handle_);
            handle_ = INVALID_HANDLE_VALUE;
        }
        // Requests still queued belong to the port that was closed: they are dropped.
        queue_.clear();
        if (breakActive_) {
            breakActive_ = false;
            if (breakTimer_ != nullptr) CancelWaitableTimer(breakTimer_);
        }
        if (writeEvent_ != nullptr) ResetEvent(writeEvent_);
        name_.clear();
        haveName_ = false;
        configured_ = false;
        readPending_ = false;
        return true;
    }

    bool isConfigured() const override { return configured_; }
    bool isReadPending() const override { return readPending_; }
    WaitHandle readWaitHandle() const override { return handleOf(readEvent_); }
    WaitHandle writeWaitHandle() const override { return handleOf(breakActive_ ? breakTimer_ : writeEvent_); }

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
            logLine("GetOverlappedResult failed!");
            return -1;
        }
        return static_cast<int32_t>(n);
    }

    bool write(const uint8_t* bytes, uint32_t count) override {
        if (bytes == nullptr && count != 0) {
            if (count == 1) setRts();
            else if (count == 2) clearRts();
            return true;
        }
        Request request;
        if (count > 0) request.bytes.assign(bytes, bytes + count);
        queue_.push_back(std::move(request));
        if (queue_.size() == 1) startHead();
        return true;
    }

    int32_t finishWrite() override {
        DWORD n = 0;
        if (!breakActive_) {
            if (!GetOverlappedResult(handle_, &writeOverlapped_, &n, FALSE)) {
                logLine("GetOverlappedResult failed!");
                return -1;
            }
            ResetEvent(writeEvent_);
        }
        if (queue_.empty()) return 0;
        queue_.pop_front();
        if (!queue_.empty()) {
            startHead();
        } else if (breakActive_) {
            ClearCommBreak(handle_);
            breakActive_ = false;
        }
        return static_cast<int32_t>(n);
    }

    bool setRts() override {
        rtsOn_ = true;
        return EscapeCommFunction(handle_, SETRTS) != 0;
    }
    bool clearRts() override {
        rtsOn_ = false;
        return EscapeCommFunction(handle_, CLRRTS) != 0;
    }
    bool isRtsOn() const override { return rtsOn_; }
    bool isCtsOn() override {
        DWORD status = 0;
        return GetCommModemStatus(handle_, &status) && (status & MS_CTS_ON) != 0;
    }
    bool isWriteQueueEmpty() const override { return queue_.empty(); }
    intptr_t nativeHandle() const override { return reinterpret_cast<intptr_t>(handle_); }

private:
    struct Request {
        std::vector<uint8_t> bytes;  // empty: a break
    };

    void startHead() {
        Request& head = queue_.front();
        if (head.bytes.empty()) {
            SetCommBreak(handle_);
            if (breakTimer_ == nullptr) breakTimer_ = CreateWaitableTimerW(nullptr, TRUE, nullptr);
            LARGE_INTEGER due;
            due.QuadPart = -1000000;  // 100 ms
            SetWaitableTimer(breakTimer_, &due, 0, nullptr, nullptr, FALSE);
            breakActive_ = true;
            return;
        }
        if (breakActive_) {
            ClearCommBreak(handle_);
            breakActive_ = false;
        }
        WriteFile(handle_, head.bytes.data(), static_cast<DWORD>(head.bytes.size()), nullptr, &writeOverlapped_);
    }

    std::string nameText() const { return haveName_ ? utf16ToUtf8(name_) : std::string(); }

    std::u16string name_;
    bool haveName_ = false;
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    HANDLE readEvent_ = nullptr;
    OVERLAPPED readOverlapped_;
    HANDLE writeEvent_ = nullptr;
    OVERLAPPED writeOverlapped_;
    HANDLE breakTimer_ = nullptr;
    bool breakActive_ = false;
    std::deque<Request> queue_;
    bool configured_ = false;
    bool readPending_ = false;
    bool rtsOn_ = false;
};

}  // namespace

std::unique_ptr<CommDevice> createCommDevice() { return std::make_unique<Win32CommDevice>(); }
