// Telnet with the COM-PORT-OPTION (a serial port on a network device server): the receive side
// separates data from commands, answers option negotiation and records what the server says
// about the line; the send side escapes data and builds COM-PORT commands. No sockets here.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace telnet {
inline constexpr uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;
inline constexpr uint8_t optBinary = 0, optSuppressGoAhead = 3, optComPort = 44;
// COM-PORT commands from the client; the server answers each with the command + 100.
inline constexpr uint8_t setBaudRate = 1, setDataSize = 2, setParity = 3, setStopSize = 4, setControl = 5;
inline constexpr uint8_t notifyLineState = 6, notifyModemState = 7, flowSuspend = 8, flowResume = 9;
inline constexpr uint8_t serverOffset = 100;
// SET-CONTROL values.
inline constexpr uint8_t controlBreakOn = 5, controlBreakOff = 6, controlRtsOn = 11, controlRtsOff = 12;
// Modem state bits (NOTIFY-MODEMSTATE).
inline constexpr uint8_t modemCts = 0x10;
}  // namespace telnet

class TelnetCodec {
public:
    // What the client offers when it connects: binary both ways, no go-ahead, COM-PORT.
    static std::vector<uint8_t> greeting();
    // Data with every IAC byte doubled, appended to out.
    static void escape(const uint8_t* data, size_t size, std::vector<uint8_t>& out);
    // IAC SB COM-PORT command value... IAC SE, the value escaped.
    static std::vector<uint8_t> comPortCommand(uint8_t command, const uint8_t* value, size_t size);
    static std::vector<uint8_t> setBaud(uint32_t speed);

    // Takes received bytes; writes the data among them to out (at most size bytes: data is never
    // longer than what carried it) and returns how many. Commands split over several calls are
    // completed by later ones. Answers to the server collect in replies().
    size_t decode(const uint8_t* in, size_t size, uint8_t* out);

    std::vector<uint8_t>& replies() { return replies_; }
    // The server agreed to the COM-PORT option (DO COM-PORT-OPTION).
    bool comPortAccepted() const { return comPort_ == State::Yes; }
    // The speed the server last confirmed (its answer to SET-BAUDRATE); 0 before any.
    uint32_t confirmedSpeed() const { return confirmedSpeed_; }
    int baudReplies() const { return baudReplies_; }
    uint8_t modemState() const { return modemState_; }
    // The server asked for a pause in the data it gets (FLOWCONTROL-SUSPEND) and not yet for more.
    bool suspended() const { return suspended_; }

    // The speed the line is being set to: every later answer to SET-BAUDRATE must confirm it.
    void expectSpeed(uint32_t speed) {
        expectedSpeed_ = speed;
        speedExpected_ = true;
    }
    // Why the line does not run as asked, by the server's first word that says so (empty while
    // none did): an answer to SET-BAUDRATE other than the speed expected; a refusal of binary mode
    // (WONT or DONT BINARY); or CR NUL in the data before the server agreed to send binary, which
    // is how Telnet's text mode sends a CR: such a line changes the bytes it carries.
    const std::string& lineFault() const { return lineFault_; }

private:
    enum class Mode { Data, Iac, Option, Sub, SubIac };
    enum class State : uint8_t { No, Yes };
    void negotiate(uint8_t verb, uint8_t option);
    void subnegotiation();
    void noteData(uint8_t byte);  // a data byte, for the CR NUL of text mode
    void fault(std::string why) {
        if (lineFault_.empty()) lineFault_ = std::move(why);
    }

    Mode mode_ = Mode::Data;
    uint8_t verb_ = 0;
    std::vector<uint8_t> sub_;
    bool subOverflow_ = false;
    State comPort_ = State::No;
    // Per option: what this side does (WILL) and what the server does (DO of ours).
    State ours_[256] = {};
    State theirs_[256] = {};
    std::vector<uint8_t> replies_;
    uint32_t confirmedSpeed_ = 0;
    int baudReplies_ = 0;
    uint8_t modemState_ = 0;
    bool suspended_ = false;
    uint32_t expectedSpeed_ = 0;
    bool speedExpected_ = false;
    bool afterCr_ = false;  // the last data byte was a CR
    std::string lineFault_;
};
