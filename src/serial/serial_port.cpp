#include "serial/serial_port.h"
#include "base/text.h"
#include "diag/log.h"

std::string SerialPort::nameText() const { return haveName_ ? utf16ToUtf8(name_) : std::string(); }

std::string SerialPort::portSentence(const std::string& text) const { return "port " + nameText() + ": " + text; }

bool SerialPort::beginRead(bool readable, uint8_t* buffer, uint32_t size) {
    readPending_ = readable;
    if (!readable) {
        logLine("ReadFileEx returned false!");
        return false;
    }
    readBuffer_ = buffer;
    readSize_ = size;
    return true;
}

Status SerialPort::fail(Status status) {
    lastError_ = status;
    return status;
}

Status SerialPort::open(const std::u16string& name, const LineSettings& line) {
    close();
    name_ = name;
    haveName_ = true;
    if (Status opened = openDevice(name); !opened) return fail(std::move(opened));
    logLine("Opened comm device: ", nameText(), " speed: ", line.speed);
    return configure(line);
}

Status SerialPort::configure(const LineSettings& line) {
    if (!isDeviceOpen()) {
        configured_ = false;
        return fail(Status::failure(ErrorKind::Io, "cannot set the line: the port is not open"));
    }
    std::string logStep;
    if (Status applied = applyLine(line, logStep); !applied) {
        const std::string sentence = portSentence(applied.message());
        const std::string name = nameText();
        close();
        logLine(logStep, name);
        return fail(Status::failure(applied.kind(), sentence));
    }
    configured_ = true;
    logLine("Comm device ", nameText(), " parameters: ", std::dec, line.speed, ",", parityLetter(line.parity), ",",
            line.dataBits, ",", stopBitCount(line.stopBits));
    return {};
}

void SerialPort::close() {
    if (isDeviceOpen()) {
        logLine("Close comm device:", nameText());
        closeDevice();
    }
    // Requests still queued belong to the port that was closed: they are dropped.
    dropQueue();
    name_.clear();
    haveName_ = false;
    configured_ = false;
    readPending_ = false;
}

void SerialPort::dropQueue() {
    queue_.clear();
    breakActive_ = false;
    breakFailed_ = false;
    writesDropped();
}

bool SerialPort::write(const uint8_t* bytes, uint32_t count) {
    if (bytes == nullptr || count == 0) return false;  // nothing to send; an empty write is no break
    Request request;
    request.bytes.assign(bytes, bytes + count);
    queue_.push_back(std::move(request));
    if (queue_.size() == 1) startHead();
    return true;
}

bool SerialPort::sendBreak(std::chrono::milliseconds duration) {
    Request request;
    request.breakLength = duration;
    queue_.push_back(std::move(request));
    if (queue_.size() == 1) startHead();
    return true;
}

void SerialPort::startHead() {
    while (!queue_.empty()) {
        Request& head = queue_.front();
        if (head.isBreak()) {
            // A break that does not start is not held: the write handle then signals at once, and
            // finishWrite reports the failure.
            if (Status started = startBreak(head.breakLength); !started) {
                if (breakActive_) {  // the break before it ends here
                    stopBreak();
                    breakActive_ = false;
                }
                logLine("Comm device break failed: ", started.message());
                recordError(std::move(started));
                breakFailed_ = true;
                return;
            }
            breakActive_ = true;
            return;
        }
        if (breakActive_) {
            stopBreak();
            breakActive_ = false;
        }
        // A write the driver took whole at once needs no completion to wait for. A failure is
        // recorded by the backend and reported by finishWrite.
        if (startWrite(head) != Progress::Done) return;
        queue_.pop_front();
    }
}

int32_t SerialPort::finishWrite() {
    if (queue_.empty()) return 0;
    Request& head = queue_.front();
    int32_t count = 0;
    if (head.isBreak()) {
        if (breakFailed_) {
            // It never started: the requests behind it are dropped as after a failed write.
            dropQueue();
            return -1;
        }
        if (!breakElapsed()) return 0;  // still held
    } else {
        switch (continueWrite(head)) {
            case Progress::Pending: return 0;  // the line has not taken it all yet
            case Progress::Failed:
                // A port that fails a write fails the next one too: nothing is kept to retry.
                dropQueue();
                return -1;
            case Progress::Done: count = static_cast<int32_t>(head.written); break;
        }
    }
    queue_.pop_front();
    if (!queue_.empty()) {
        startHead();
    } else if (breakActive_) {
        stopBreak();
        breakActive_ = false;
    }
    return count;
}

bool SerialPort::setRts(bool on) {
    rtsOn_ = on;
    return applyRts(on);
}
