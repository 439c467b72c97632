/*
 * Turns the byte stream of a Telnet connection into plain serial data and back. Received bytes run
 * through decode(), a state machine that passes data on, hands option verbs to negotiate() and
 * completed COM-PORT answers to subnegotiation(). Its state lives in the members, so a command may
 * be cut at any byte between two calls. Answers to the server pile up in replies_, which this
 * class never empties; the caller has to take and clear them. The greeting must be sent first,
 * since negotiate() treats the server's agreement to those offers as needing no answer.
 */
#include "serial/telnet.h"
#include <string>

using namespace telnet;

namespace {
// Subnegotiations longer than this are dropped whole (a COM-PORT one has at most 6 bytes).
constexpr size_t subLimit = 64;

bool supported(uint8_t option) { return option == optBinary || option == optSuppressGoAhead || option == optComPort; }
}  // namespace

std::vector<uint8_t> TelnetCodec::greeting() {
    return {IAC, WILL, optBinary, IAC, DO, optBinary, IAC, WILL, optSuppressGoAhead,
            IAC, DO,   optSuppressGoAhead, IAC, WILL, optComPort};
}

void TelnetCodec::escape(const uint8_t* data, size_t size, std::vector<uint8_t>& out) {
    for (size_t i = 0; i < size; ++i) {
        out.push_back(data[i]);
        if (data[i] == IAC) out.push_back(IAC);
    }
}

// Only the value is escaped; the framing IACs must stay single, or the receiver would read them as
// data.
std::vector<uint8_t> TelnetCodec::comPortCommand(uint8_t command, const uint8_t* value, size_t size) {
    std::vector<uint8_t> out = {IAC, SB, optComPort, command};
    escape(value, size, out);
    out.push_back(IAC);
    out.push_back(SE);
    return out;
}

// The speed goes out as four bytes, highest first: 115200 is 00 01 C2 00, framed as FF FA 2C 01 00
// 01 C2 00 FF F0.
std::vector<uint8_t> TelnetCodec::setBaud(uint32_t speed) {
    const uint8_t value[4] = {static_cast<uint8_t>(speed >> 24), static_cast<uint8_t>(speed >> 16),
                              static_cast<uint8_t>(speed >> 8), static_cast<uint8_t>(speed)};
    return comPortCommand(setBaudRate, value, sizeof value);
}

size_t TelnetCodec::decode(const uint8_t* in, size_t size, uint8_t* out) {
    size_t n = 0;
    for (size_t i = 0; i < size; ++i) {
        // Each byte yields at most one byte of output: 41 FF FF 42 becomes 41 FF 42, and n is 3.
        const uint8_t b = in[i];
        switch (mode_) {
            case Mode::Data:
                if (b == IAC) {
                    mode_ = Mode::Iac;
                } else {
                    noteData(b);
                    out[n++] = b;
                }
                break;
            case Mode::Iac:
                if (b == IAC) {
                    noteData(IAC);
                    out[n++] = IAC;
                    mode_ = Mode::Data;
                } else if (b == WILL || b == WONT || b == DO || b == DONT) {
                    verb_ = b;
                    mode_ = Mode::Option;
                } else if (b == SB) {
                    sub_.clear();
                    subOverflow_ = false;
                    mode_ = Mode::Sub;
                } else {
                    mode_ = Mode::Data;  // NOP, GA, AYT and the like carry nothing for the line
                }
                break;
            case Mode::Option:
                negotiate(verb_, b);
                mode_ = Mode::Data;
                break;
            case Mode::Sub:
                // An overlong subnegotiation is still followed to its IAC SE, so that its
                // remaining bytes do not leak into the data.
                if (b == IAC) mode_ = Mode::SubIac;
                else if (sub_.size() < subLimit) sub_.push_back(b);
                else subOverflow_ = true;
                break;
            case Mode::SubIac:
                if (b == SE) {
                    if (!subOverflow_) subnegotiation();
                    mode_ = Mode::Data;
                } else if (b == IAC) {
                    if (sub_.size() < subLimit) sub_.push_back(IAC);
                    else subOverflow_ = true;
                    mode_ = Mode::Sub;
                } else {
                    mode_ = Mode::Data;  // a broken subnegotiation: dropped
                }
                break;
        }
    }
    return n;
}

void TelnetCodec::noteData(uint8_t byte) {
    // afterCr_ outlives a call, so a CR ending one block and a NUL opening the next still count as
    // a pair.
    if (afterCr_ && byte == 0 && theirs_[optBinary] != State::Yes)
        fault("the device server refused binary mode (it sent CR NUL, as Telnet's text mode does, without agreeing "
              "to binary mode)");
    afterCr_ = byte == '\r';
}

// Answers only a change of state, so two sides never loop on each other's answers.
void TelnetCodec::negotiate(uint8_t verb, uint8_t option) {
    auto reply = [this](uint8_t v, uint8_t o) { replies_.insert(replies_.end(), {IAC, v, o}); };
    switch (verb) {
        case DO:
            // The supported options were all offered in the greeting: agreeing needs no answer.
            if (supported(option)) {
                ours_[option] = State::Yes;
                if (option == optComPort) comPort_ = State::Yes;
            } else {
                // An unsupported option is refused each time it is requested: DO 1 is answered FF
                // FC 01.
                reply(WONT, option);
            }
            break;
        case DONT:
            if (option == optComPort) comPort_ = State::No;
            if (option == optBinary) fault("the device server refused binary mode (it answered DONT BINARY)");
            // A DONT that turns down the greeting's offer finds the state still No and gets no
            // answer; only withdrawing an earlier agreement is acknowledged.
            if (ours_[option] == State::Yes) {
                ours_[option] = State::No;
                reply(WONT, option);
            }
            break;
        case WILL:
            // Binary and no go-ahead were asked for in the greeting; anything else is refused.
            if (option == optBinary || option == optSuppressGoAhead) theirs_[option] = State::Yes;
            else reply(DONT, option);
            break;
        case WONT:
            if (option == optBinary) fault("the device server refused binary mode (it answered WONT BINARY)");
            if (theirs_[option] == State::Yes) {
                theirs_[option] = State::No;
                reply(DONT, option);
            }
            break;
        default: break;
    }
}

void TelnetCodec::subnegotiation() {
    // At least option and command must be there, which also keeps the size - 2 below from wrapping
    // around.
    if (sub_.size() < 2 || sub_[0] != optComPort) return;
    const uint8_t command = sub_[1];
    const uint8_t* value = sub_.data() + 2;
    const size_t size = sub_.size() - 2;
    switch (command) {
        case serverOffset + setBaudRate:
            if (size == 4) {
                // The high bytes are widened to unsigned before shifting; 00 01 C2 00 gives 65536
                // + 49664 = 115200.
                confirmedSpeed_ = static_cast<uint32_t>(value[0]) << 24 | static_cast<uint32_t>(value[1]) << 16 |
                                  static_cast<uint32_t>(value[2]) << 8 | value[3];
                // Counted even when the speed is unchanged, so a repeated confirmation can be told
                // from none.
                ++baudReplies_;
                if (speedExpected_ && confirmedSpeed_ != expectedSpeed_)
                    fault("the device server runs the line at " + std::to_string(confirmedSpeed_) + " bit/s, not " +
                          std::to_string(expectedSpeed_));
            }
            break;
        case serverOffset + notifyModemState:
            if (size >= 1) modemState_ = value[0];
            break;
        case serverOffset + flowSuspend: suspended_ = true; break;
        case serverOffset + flowResume: suspended_ = false; break;
        default: break;  // the other answers confirm what was asked; the line state is not used
    }
}
