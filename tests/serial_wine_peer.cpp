// Windows side of the serial test under Wine: drives the Win32 port on COM1 while the Linux
// side (serial_wine.py) holds the pseudo-terminal behind it and checks what arrives.
#include <windows.h>
#include <cstdio>
#include <string>
#include "serial/comm_device.h"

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
    port->close();
    port->close();
    std::printf("OK\n");
    std::fflush(stdout);
    return 0;
}
