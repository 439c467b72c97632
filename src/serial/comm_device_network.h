// Serial ports on the network (Linux): a device server reached by TCP, with the line set through
// Telnet's COM-PORT-OPTION ("rfc2217://HOST:PORT") or fixed by the server ("tcp://HOST:PORT").
#pragma once
#include <sys/types.h>
#include <string>
#include <string_view>
#include "serial/break_timer_posix.h"
#include "serial/serial_port.h"
#include "serial/telnet.h"

// The speed every upgrade needs on its line (the boot loader and the GPS transfer run at it):
// the one user speed a raw TCP port, whose speed the tool cannot change, can work with.
inline constexpr uint32_t networkFixedSpeed = 115200;

struct NetworkAddress {
    enum class Kind { Rfc2217, RawTcp } kind = Kind::Rfc2217;
    std::string host;
    std::string port;
};
// True when name is "rfc2217://HOST:PORT" or "tcp://HOST:PORT" (HOST may be [v6]); fills address.
bool parseNetworkPort(std::string_view name, NetworkAddress& address);
bool isNetworkPortName(std::string_view name);

class NetworkCommDevice final : public SerialPort {
public:
    NetworkCommDevice() = default;
    ~NetworkCommDevice() override;
    NetworkCommDevice(const NetworkCommDevice&) = delete;
    NetworkCommDevice& operator=(const NetworkCommDevice&) = delete;

    WaitHandle readWaitHandle() const override;
    WaitHandle writeWaitHandle() const override;
    WaitHandle startRead(uint8_t* buffer, uint32_t size) override;
    int32_t finishRead() override;
    bool isCtsOn() override { return (codec_.modemState() & telnet::modemCts) != 0; }
    intptr_t nativeHandle() const override { return socket_; }

    // While opening, a readable interrupt handle ends the connect and the wait for the server's
    // answer to the first line settings early ("... was interrupted"). A later line change (the
    // switch to the transfer speed during an upgrade) waits out its bound: a key press must not
    // turn into a failed upgrade.
    void setInterruptHandle(WaitHandle handle) override { interrupt_ = handle; }

    // Bounds of the connection's own waits: a device server on a working network connects and
    // answers a line setting within milliseconds; a slow one over a VPN within a second.
    static constexpr double defaultConnectSeconds = 5.0;
    static constexpr double defaultConfirmSeconds = 2.0;  // for the server's answer to a line setting
    void setBounds(double connectSeconds, double confirmSeconds) {
        connectSeconds_ = connectSeconds;
        confirmSeconds_ = confirmSeconds;
    }

private:
    Status openDevice(const std::u16string& name) override;
    Status applyLine(const LineSettings& line, std::string& logStep) override;
    void closeDevice() override;
    bool isDeviceOpen() const override { return socket_ >= 0; }
    Progress startWrite(Request& request) override;
    Progress continueWrite(Request& request) override;
    Status startBreak(std::chrono::milliseconds length) override;
    bool breakElapsed() override;
    void stopBreak() override;
    void writesDropped() override;
    bool applyRts(bool on) override;

    bool telnet() const { return address_.kind == NetworkAddress::Kind::Rfc2217; }
    // Queued before any later data; sent at once unless the server asked for a pause.
    Progress command(const std::vector<uint8_t>& bytes);
    Progress flush();  // sends what the socket takes now (nothing while the server asks for a pause)
    // Connects and greets the server; error is the system's error number of a failure (0: none).
    Status connect(const std::string& name, int& error);
    // Waits for the server's answer to the line settings just queued, keeping data that comes.
    Status awaitConfirmation(int baudRepliesBefore);
    // Whether the interrupt handle is watched now: while opening, not during a later line change.
    bool interruptible() const { return interrupt_.valid() && !isConfigured(); }
    // "NAME: what" for a Status of this port.
    std::string named(const std::string& what) const;
    // Reads what has arrived: its data (at most size bytes) to out, commands to the codec. The
    // count of data bytes, or -1 when the connection is gone (lastError says why).
    ssize_t receive(uint8_t* out, size_t size);
    // The connection failed in direction ("read", "write"): recorded as lastError.
    void lost(const char* direction, const std::string& cause);
    // Keeps readyEvent_ signalled exactly while pending_ holds data.
    void updateReady();
    static constexpr size_t receiveChunk = 4096;

    NetworkAddress address_;
    double connectSeconds_ = defaultConnectSeconds;
    double confirmSeconds_ = defaultConfirmSeconds;
    WaitHandle interrupt_;
    int socket_ = -1;
    int readyEvent_ = -1;   // readable while received data waits in pending_
    bool readySignalled_ = false;
    BreakTimer breakTimer_;
    bool hungUp_ = false;
    std::string lostCause_;  // the system's reason when the connection failed
    TelnetCodec codec_;
    std::vector<uint8_t> outgoing_;  // escaped data and commands not yet taken by the socket
    std::vector<uint8_t> pending_;   // data received while a line setting was confirmed
};

// Whether a device server at HOST:PORT answers the COM-PORT option within the bound.
struct ServerProbe {
    bool reachable = false;
    bool rfc2217 = false;
    std::string why;  // why it is not reachable
};
ServerProbe probeDeviceServer(const std::string& hostAndPort, double seconds);
