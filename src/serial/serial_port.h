// What every serial backend shares: opening and configuring in order, with the log lines; the
// queue of writes and breaks; the RTS state and the last error. A backend adds only its system
// calls (the protected hooks) and its reads and wait handles.
#pragma once
#include <deque>
#include <vector>
#include "serial/comm_device.h"

class SerialPort : public CommDevice {
public:
    Status open(const std::u16string& name, const LineSettings& line) final;
    Status configure(const LineSettings& line) final;
    void close() final;
    bool isConfigured() const final { return configured_; }
    bool isReadPending() const final { return readPending_; }
    bool write(const uint8_t* bytes, uint32_t count) final;
    bool sendBreak(std::chrono::milliseconds duration) final;
    int32_t finishWrite() final;
    bool setRts(bool on) final;
    bool isRtsOn() const final { return rtsOn_; }
    bool isWriteQueueEmpty() const final { return queue_.empty(); }
    const Status& lastError() const final { return lastError_; }

protected:
    struct Request {
        std::vector<uint8_t> bytes;  // empty: a break
        size_t written = 0;
        std::chrono::milliseconds breakLength{0};
        bool isBreak() const { return bytes.empty(); }
    };
    enum class Progress { Done, Pending, Failed };

    // Opens the device; on failure writes its log line and returns why, naming the port.
    virtual Status openDevice(const std::u16string& name) = 0;
    // Sets the line on the open device. On failure sets logStep to the log text that names the
    // failed step ("Failed to set comm device state: ", the port's name follows it) and returns
    // what failed and why, in words that follow the port's name ("cannot set the line to
    // 115200 bit/s: Invalid argument").
    virtual Status applyLine(const LineSettings& line, std::string& logStep) = 0;
    virtual void closeDevice() = 0;
    virtual bool isDeviceOpen() const = 0;
    // Starts sending a request's bytes / goes on with it after its completion was signalled.
    virtual Progress startWrite(Request& request) = 0;
    virtual Progress continueWrite(Request& request) = 0;
    // Raises the break and starts its timer, or returns why it could not (the break is then not
    // held, and the queued break ends as a failed request); whether the timer has run out; lowers
    // the break.
    virtual Status startBreak(std::chrono::milliseconds length) = 0;
    virtual bool breakElapsed() = 0;
    virtual void stopBreak() = 0;
    // After the queue was dropped: cancels the break timer and the write completion signal.
    virtual void writesDropped() = 0;
    virtual bool applyRts(bool on) = 0;

    // A read into buffer starts when the port can deliver (readable): noted as pending, else a log
    // line and false (the POSIX backends, whose reads complete in finishRead).
    bool beginRead(bool readable, uint8_t* buffer, uint32_t size);

    // Records a failure as the last error.
    void recordError(Status status) { lastError_ = std::move(status); }
    // Records a failure and returns it.
    Status fail(Status status);
    std::string nameText() const;
    // "port NAME: " followed by text: a failure's whole sentence.
    std::string portSentence(const std::string& text) const;
    // A failed step of applyLine whose log line is the failure's own words ("WORDS: " and the name).
    static Status stepFailure(std::string& logStep, ErrorKind kind, std::string words) {
        logStep = words + ": ";
        return Status::failure(kind, std::move(words));
    }
    bool breakActive() const { return breakActive_; }

    bool readPending_ = false;
    uint8_t* readBuffer_ = nullptr;  // of the read begun last
    uint32_t readSize_ = 0;
    std::deque<Request> queue_;

private:
    void startHead();
    void dropQueue();

    std::u16string name_;
    bool haveName_ = false;
    bool configured_ = false;
    bool breakActive_ = false;
    bool breakFailed_ = false;  // the break at the head of the queue could not be started
    bool rtsOn_ = false;
    Status lastError_;
};
