// Windows side of the serial test under Wine: drives the Win32 port on COM1 while the Linux
// side (serial_wine.py) holds the pseudo-terminal behind it and checks what arrives.
#include <windows.h>
#include <cstdio>
#include <string>
#include "serial/comm_device.h"
#include "log_capture.h"

namespace {

HANDLE h(const WaitHandle& w) { return reinterpret_cast<HANDLE>(w.value); }

// Sends text as several queued writes and completes each through the write handle.
bool sendQueued(CommDevice& port, const std::string& text) {
    const size_t third = text.size() / 3;
    const std::string parts[] = {text.substr(0, third), text.substr(third, third), text.substr(2 * third)};
    int expected = 0;
    for (const auto& p : parts) {
        if (p.empty()) continue;
        port.write(reinterpret_cast<const uint8_t*>(p.data()), static_cast<uint32_t>(p.size()));
        ++expected;
    }
    std::string done;
    for (int i = 0; i < expected; ++i) {
        if (WaitForSingleObject(h(port.writeWaitHandle()), 5000) != WAIT_OBJECT_0) return false;
        const int32_t n = port.finishWrite();
        if (n <= 0) return false;
        done += std::to_string(n) + " ";
    }
    std::printf("wrote %s\n", done.c_str());
    return port.isWriteQueueEmpty();
}

// Reads until a line feed arrives.
std::string readLine(CommDevice& port) {
    std::string line;
    uint8_t buffer[1024];
    for (int guard = 0; guard < 500; ++guard) {
        const WaitHandle w = port.startRead(buffer, sizeof buffer);
        if (!w.valid()) return "read failed";
        if (WaitForSingleObject(h(w), 10000) != WAIT_OBJECT_0) return "timeout";
        const int32_t n = port.finishRead();
        if (n < 0) return "finish failed";
        line.append(reinterpret_cast<char*>(buffer), static_cast<size_t>(n));
        if (line.find('\n') != std::string::npos) return line;
    }
    return line;
}

int fail(const char* what) {
    std::printf("FAIL %s\n", what);
    std::fflush(stdout);
    return 1;
}

int fail(const std::string& what) { return fail(what.c_str()); }

// Reads exactly count bytes.
std::string readBytes(CommDevice& port, size_t count) {
    std::string got;
    uint8_t buffer[1024];
    for (int guard = 0; guard < 500 && got.size() < count; ++guard) {
        const WaitHandle w = port.startRead(buffer, static_cast<uint32_t>(count - got.size()));
        if (!w.valid()) return "read failed";
        if (WaitForSingleObject(h(w), 10000) != WAIT_OBJECT_0) return "timeout";
        const int32_t n = port.finishRead();
        if (n < 0) return "finish failed";
        got.append(reinterpret_cast<char*>(buffer), static_cast<size_t>(n));
    }
    return got;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The port's failures: a port that does not open, and a port whose handle is gone under it (as
// a removed adapter's is): the read that cannot start, the write that fails and the line that
// cannot be set each leave a whole sentence with the system's reason, and the kind the engine
// acts on.
int failurePaths() {
    auto port = createCommDevice();
    if (const Status opened = port->open(u"COM9", {}); opened ||
        !(has(opened.message(), "COM9 could not be opened: ") && has(opened.message(), "(error ")))
        return fail("open COM9: " + opened.message());
    std::printf("%s\n", port->lastError().message().c_str());
    if (!port->open(u"COM1", {})) return fail("open COM1 again");
    CloseHandle(reinterpret_cast<HANDLE>(port->nativeHandle()));
    uint8_t buffer[16];
    LogCapture log;
    if (port->startRead(buffer, sizeof buffer).valid() || port->isReadPending()) return fail("a read started");
    if (!log.has("ReadFileEx returned false!")) return fail("no log line for the read");
    const Status& read = port->lastError();
    std::printf("%s\n", read.message().c_str());
    if (read.kind() != ErrorKind::LineLost || !has(read.message(), "Reading from COM1 failed: ") ||
        !has(read.message(), "(error 6)."))
        return fail("read start: " + read.message());
    const uint8_t c = 'C';
    port->write(&c, 1);
    if (WaitForSingleObject(h(port->writeWaitHandle()), 5000) != WAIT_OBJECT_0) return fail("failed write: no completion");
    if (port->finishWrite() != -1 || !port->isWriteQueueEmpty()) return fail("a write went through");
    const Status& write = port->lastError();
    std::printf("%s\n", write.message().c_str());
    if (write.kind() != ErrorKind::LineLost || !has(write.message(), "Writing to COM1 failed: ") ||
        !has(write.message(), "(error 6)."))
        return fail("write: " + write.message());
    const Status configured = port->configure({9600, Parity::None, 8, StopBits::One});
    std::printf("%s\n", configured.message().c_str());
    if (configured || configured.message().rfind("port COM1: cannot read the line's settings: ", 0) != 0 ||
        !has(configured.message(), "(error 6)"))
        return fail("configure: " + configured.message());
    if (port->isConfigured() || !log.has("Failed to retrieve comm device state: COM1\n"))
        return fail("configure: the port stays open or the log line differs: " + log.text());
    return 0;
}

}  // namespace

int main() {
    auto port = createCommDevice();
    if (!port->open(u"COM1", {})) return fail("open");
    if (!sendQueued(*port, "A9600,first part;second part;third\n")) return fail("send at 9600");
    if (readLine(*port) != "go115200\n") return fail("go 115200");
    if (!port->configure({115200, Parity::Even, 7, StopBits::One})) return fail("configure 115200");
    if (!sendQueued(*port, "B115200\n")) return fail("send at 115200");
    if (readLine(*port) != "done\n") return fail("done");
    // A break between two writes: the second follows it.
    const uint8_t c = 'C', d = 'D';
    port->write(&c, 1);
    port->sendBreak(std::chrono::milliseconds(100));
    port->write(&d, 1);
    const DWORD start = GetTickCount();
    DWORD breakEnd = 0;
    for (int i = 0; i < 3; ++i) {
        if (WaitForSingleObject(h(port->writeWaitHandle()), 5000) != WAIT_OBJECT_0) return fail("break wait");
        if (port->finishWrite() == 0) breakEnd = GetTickCount();
    }
    std::printf("break held %lu ms\n", static_cast<unsigned long>(breakEnd - start));
    if (breakEnd - start < 90) return fail("break too short");
    // Binary bytes both ways: the flow-control characters and 0xFF pass as data.
    const std::string binary("\x11\x13\xff\x00\r\n\x7f\x03\x1a\x11\x13", 11);
    if (readBytes(*port, binary.size()) != binary) return fail("binary bytes from the line");
    if (!sendQueued(*port, binary)) return fail("binary bytes to the line");
    port->close();
    port->close();
    if (failurePaths() != 0) return 1;
    std::printf("OK\n");
    std::fflush(stdout);
    return 0;
}
