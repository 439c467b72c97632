// What a PEM text holds, decided without crypto and at compile time as well: the build checks
// every key it compiles in with this (static_assert), so a keyed build whose key the tool could
// not use does not exist; the tool checks --trust files with the same rules at run time.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

enum class KeyShape {
    P256,        // one ECDSA P-256 public key with its point uncompressed: the one shape taken
    NoKey,       // no "BEGIN PUBLIC KEY" block
    Unreadable,  // an END line missing, or text between the lines that is not base64
    Compressed,  // a P-256 key whose point is written compressed (x and the sign of y)
    NotP256,     // a public key of another kind or curve (RSA, P-384, ...)
    Several,     // more than one public key
};

namespace key_shape {

inline constexpr std::string_view beginLine = "-----BEGIN PUBLIC KEY-----";
inline constexpr std::string_view endLine = "-----END PUBLIC KEY-----";

// SubjectPublicKeyInfo of a P-256 key: SEQUENCE { SEQUENCE { id-ecPublicKey, prime256v1 },
// BIT STRING { 00, point } }, the parts before the point's first byte.
inline constexpr uint8_t algorithm[] = {0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01,
                                        0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
inline constexpr size_t uncompressedSize = 2 + sizeof algorithm + 3 + 65;  // 91 bytes
inline constexpr size_t compressedSize = 2 + sizeof algorithm + 3 + 33;    // 59 bytes
// A P-256 key's DER is 91 bytes; anything much longer is not one (and is not decoded further).
inline constexpr size_t maxDer = 512;

constexpr int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Decodes base64 (line breaks and blanks between the groups allowed, padding only at the end)
// into out; the byte count, or -1 when the text is not base64 or longer than maxDer bytes.
constexpr long decodeBase64(std::string_view text, uint8_t (&out)[maxDer]) {
    uint32_t bits = 0;
    int pending = 0;
    size_t count = 0;
    bool padded = false;
    for (char c : text) {
        if (c == '\r' || c == '\n' || c == ' ' || c == '\t') continue;
        if (c == '=') {
            padded = true;
            continue;
        }
        const int v = base64Value(c);
        if (v < 0 || padded) return -1;
        bits = (bits << 6) | static_cast<uint32_t>(v);
        pending += 6;
        if (pending >= 8) {
            pending -= 8;
            if (count == maxDer) return -1;
            out[count++] = static_cast<uint8_t>(bits >> pending);
        }
    }
    return static_cast<long>(count);
}

constexpr bool startsWithAlgorithm(const uint8_t* der, size_t size, uint8_t totalLength, uint8_t bitStringLength) {
    if (size != static_cast<size_t>(totalLength) + 2 || der[0] != 0x30 || der[1] != totalLength) return false;
    for (size_t i = 0; i < sizeof algorithm; ++i)
        if (der[2 + i] != algorithm[i]) return false;
    const size_t at = 2 + sizeof algorithm;
    return der[at] == 0x03 && der[at + 1] == bitStringLength && der[at + 2] == 0x00;
}

}  // namespace key_shape

// The shape of the public key in a PEM text. der (optional, key_shape::uncompressedSize bytes)
// receives the key's DER when the shape is P256.
constexpr KeyShape pemKeyShape(std::string_view pem, uint8_t* der = nullptr) {
    using namespace key_shape;
    const size_t from = pem.find(beginLine);
    if (from == std::string_view::npos) return KeyShape::NoKey;
    const size_t to = pem.find(endLine, from);
    if (to == std::string_view::npos) return KeyShape::Unreadable;
    if (pem.find(beginLine, to) != std::string_view::npos) return KeyShape::Several;
    uint8_t bytes[maxDer] = {};
    const long n = decodeBase64(pem.substr(from + beginLine.size(), to - from - beginLine.size()), bytes);
    if (n < 0) return KeyShape::Unreadable;
    const size_t size = static_cast<size_t>(n);
    if (startsWithAlgorithm(bytes, size, uncompressedSize - 2, 66) && bytes[uncompressedSize - 65] == 0x04) {
        if (der != nullptr)
            for (size_t i = 0; i < size; ++i) der[i] = bytes[i];
        return KeyShape::P256;
    }
    const uint8_t tag = size == compressedSize ? bytes[compressedSize - 33] : 0;
    if (startsWithAlgorithm(bytes, size, compressedSize - 2, 34) && (tag == 0x02 || tag == 0x03))
        return KeyShape::Compressed;
    return KeyShape::NotP256;
}

// Why a key of this shape is not taken (empty for P256).
constexpr std::string_view keyShapeReason(KeyShape shape) {
    switch (shape) {
        case KeyShape::P256: return {};
        case KeyShape::NoKey: return "no public key (BEGIN PUBLIC KEY) in it";
        case KeyShape::Unreadable: return "the public key is not readable PEM (END line missing or not base64)";
        case KeyShape::Compressed:
            return "not usable: the P-256 public key is a compressed point "
                   "(openssl ec -pubin -in KEY -pubout -conv_form uncompressed writes it whole)";
        case KeyShape::NotP256: return "not a P-256 public key (an ECDSA key on the prime256v1 curve is needed)";
        case KeyShape::Several: return "holds more than one public key (give each key in a file of its own)";
    }
    return "not a public key";
}
