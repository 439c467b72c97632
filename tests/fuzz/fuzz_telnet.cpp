#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>
#include "serial/telnet.h"

// What a device server sends, fed to the receive side in pieces whose sizes the first byte picks.
// Data never grows, every answer is a whole three-byte negotiation command, and escaped data
// decodes to itself on a fresh connection.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t piece = data[0] % 16 + 1;
    ++data;
    --size;
    TelnetCodec codec;
    std::vector<uint8_t> out(piece);
    for (size_t at = 0; at < size; at += piece) {
        const size_t n = size - at < piece ? size - at : piece;
        if (codec.decode(data + at, n, out.data()) > n) __builtin_trap();
    }
    const std::vector<uint8_t>& replies = codec.replies();
    if (replies.size() % 3 != 0) __builtin_trap();
    for (size_t i = 0; i < replies.size(); i += 3) {
        const uint8_t verb = replies[i + 1];
        if (replies[i] != telnet::IAC || verb < telnet::WONT) __builtin_trap();
    }
    std::vector<uint8_t> escaped;
    TelnetCodec::escape(data, size, escaped);
    TelnetCodec fresh;
    std::vector<uint8_t> back(escaped.size());
    const size_t n = fresh.decode(escaped.data(), escaped.size(), back.data());
    if (n != size || (size > 0 && std::memcmp(back.data(), data, size) != 0) || !fresh.replies().empty()) __builtin_trap();
    return 0;
}
