// Serial ports on the network: a device server reached by TCP, with the line set through
// Telnet's COM-PORT-OPTION ("rfc2217://HOST:PORT") or fixed by the server ("tcp://HOST:PORT").
// The port's logic is the same on every platform; its socket and waits are the platform's
// SocketLink.
#pragma once
#include <chrono>
#include <memory>
#include <string>
#include <vector>
#include "serial/network_address.h"
#include "serial/serial_port.h"
#include "serial/socket_link.h"
#include "serial/telnet.h"
#if !defined(_WIN32)
#include "serial/socket_link_posix.h"
#endif

// The speed every upgrade needs on its line (the boot loader and the GPS transfer run at it):
// the one user speed a raw TCP port, whose speed the tool cannot change, can work with.
inline constexpr uint32_t networkFixedSpeed = 115200;

class NetworkCommDevice final : public SerialPort {
public:
    NetworkCommDevice();
    ~NetworkCommDevice() override;
    NetworkCommDevice(const NetworkCommDevice&) = delete;
    NetworkCommDevice& operator=(const NetworkCommDevice&) = delete;

    WaitHandle readWaitHandle() const override;
    WaitHandle writeWaitHandle() const override;
    WaitHandle startRead(uint8_t* buffer, uint32_t size) override;
    int32_t finishRead() override;
    bool isCtsOn() override { return (codec_.modemState() & telnet::modemCts) != 0; }
    intptr_t nativeHandle() const override { return link_->nativeHandle(); }

    // While opening, a readable interrupt handle ends the connect and the wait for the server's
    // answer to the first line settings early ("opening was interrupted"). A later line change (the
    // switch to the transfer speed during an upgrade) waits out its bound: a key press must not
    // turn into a failed upgrade.
    void setInterruptHandle(WaitHandle handle) override { interrupt_ = handle; }

    // Bounds of the connection's own waits: a device server on a working network connects and
    // answers a line setting within milliseconds; a slow one over a VPN within a second.
    static constexpr double defaultConnectSeconds = 5.0;
    static constexpr double defaultConfirmSeconds = 2.0;  // for the server's answer to a line setting
    // How long what is queued for the server may wait for the socket to take it all (a server that
    // stops reading, or holds a pause). The upgrade writes a record chunk or an XMODEM block at a
    // time and waits for its answer, so a working server has taken it within milliseconds; a line
    // held longer than the 10 s an XMODEM block may wait for its answer could not carry the upgrade.
    static constexpr double defaultStallSeconds = 10.0;
    void setBounds(double connectSeconds, double confirmSeconds, double stallSeconds = defaultStallSeconds) {
        connectSeconds_ = connectSeconds;
        confirmSeconds_ = confirmSeconds;
        stallSeconds_ = stallSeconds;
    }

    // Answers to the server's option negotiation that may wait for it to read them. A server
    // negotiates a handful of options once (3 bytes an answer); 4 KiB of answers it has not taken
    // means it keeps asking without reading, and keeping them all would grow without end.
    static constexpr size_t maxUnsentReplies = 4096;
    // Data kept while the line settings wait for their answer: a line at 115200 bit/s delivers
    // 23 KB in the 2 s the answer may take; more than 64 KiB is a server flooding, not a line.
    static constexpr size_t maxHeldData = 65536;

#if !defined(_WIN32)
    // Descriptors an open port holds, and holds more while it opens: its link's.
    static constexpr int descriptorsHeld = PosixSocketLink::descriptorsHeld;
    static constexpr int descriptorsWhileOpening = PosixSocketLink::descriptorsWhileOpening;
#endif

private:
    Status openDevice(const std::u16string& name) override;
    Status applyLine(const LineSettings& line, std::string& logStep) override;
    void closeDevice() override;
    bool isDeviceOpen() const override { return link_->isOpen(); }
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
    // Waits for the server's answer to the line settings just queued, keeping data that comes;
    // fails (Unsupported) as soon as the server says the line runs other than asked.
    Status awaitConfirmation(int baudRepliesBefore);
    // Whether the interrupt handle is watched now: while opening, not during a later line change.
    bool interruptible() const { return interrupt_.valid() && !isConfigured(); }
    // "NAME: what" for a Status of this port.
    std::string named(const std::string& what) const;
    // Reads what has arrived: its data (at most size bytes) to out, commands to the codec. The
    // count of data bytes, or -1 when the connection is gone (lastError says why).
    int64_t receive(uint8_t* out, size_t size);
    // The connection failed in direction ("read", "write"): recorded as lastError, of kind
    // LineLost, or Unsupported when the server runs the line other than it was set.
    void lost(const char* direction, const std::string& cause, ErrorKind kind = ErrorKind::LineLost);
    bool lineRefused() const { return hungUp_ && lastError().kind() == ErrorKind::Unsupported; }
    // Keeps the link's data handle signalled exactly while pending_ holds data.
    void updateReady() { link_->signalData(!pending_.empty()); }
    // After a flush: starts the bound of what is left for the server to take, or stops it when
    // nothing is; fails the connection once it has run out. False when it has.
    bool checkStall();
    // Keeps the link watching the socket for room exactly while there is something to send.
    void watchWrites() { link_->watchRoom(!outgoing_.empty() && !codec_.suspended()); }
    void armStallTimer(std::chrono::milliseconds length);
    static constexpr size_t receiveChunk = 4096;

    NetworkAddress address_;
    std::unique_ptr<SocketLink> link_;
    double connectSeconds_ = defaultConnectSeconds;
    double confirmSeconds_ = defaultConfirmSeconds;
    double stallSeconds_ = defaultStallSeconds;
    WaitHandle interrupt_;
    bool stallRunning_ = false;  // stallDeadline_ holds for what waits in outgoing_
    bool stallArmed_ = false;    // the link's wake runs (it ends a write nothing else wakes)
    std::chrono::steady_clock::time_point stallDeadline_;
    size_t unsentReplies_ = 0;  // option replies queued since the socket last took everything
    bool hungUp_ = false;
    std::string lostCause_;  // the system's reason when the connection failed
    TelnetCodec codec_;
    // Escaped data and commands not yet taken by the socket: the request being written (the
    // upgrade's are an XMODEM block at most), commands, and at most maxUnsentReplies of option
    // replies, for at most stallSeconds_ before the connection ends.
    std::vector<uint8_t> outgoing_;
    std::vector<uint8_t> pending_;  // data received while a line setting was confirmed (maxHeldData)
};

// Whether a device server at HOST:PORT answers the COM-PORT option within the bound.
struct ServerProbe {
    bool reachable = false;
    bool rfc2217 = false;
    std::string why;  // why it is not reachable
};
ServerProbe probeDeviceServer(const std::string& hostAndPort, double seconds);
