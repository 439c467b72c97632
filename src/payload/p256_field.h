// Arithmetic modulo the P-256 field prime: 256-bit numbers and Montgomery multiplication, enough
// to check that a public key is a point of the curve where the platform's crypto may not check it
// itself (CNG on Windows: not every implementation of it does).
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

namespace crypto::p256 {

// 256-bit numbers as eight 32-bit limbs, least significant first.
using U256 = std::array<uint32_t, 8>;

inline U256 fromBigEndian(const uint8_t* bytes) {
    U256 a{};
    for (int i = 0; i < 8; ++i)
        a[static_cast<size_t>(7 - i)] = static_cast<uint32_t>(bytes[4 * i]) << 24 | static_cast<uint32_t>(bytes[4 * i + 1]) << 16 |
                                        static_cast<uint32_t>(bytes[4 * i + 2]) << 8 | bytes[4 * i + 3];
    return a;
}

inline U256 fromHex(const char* hex) {
    uint8_t bytes[32];
    const auto digit = [](char c) { return static_cast<uint8_t>(c <= '9' ? c - '0' : c - 'A' + 10); };
    for (int i = 0; i < 32; ++i) bytes[i] = static_cast<uint8_t>(digit(hex[2 * i]) << 4 | digit(hex[2 * i + 1]));
    return fromBigEndian(bytes);
}

inline int compare(const U256& a, const U256& b) {
    for (int i = 7; i >= 0; --i) {
        const size_t k = static_cast<size_t>(i);
        if (a[k] != b[k]) return a[k] < b[k] ? -1 : 1;
    }
    return 0;
}

// a - b, and whether it borrowed.
inline uint32_t subtract(U256& a, const U256& b) {
    uint64_t borrow = 0;
    for (size_t i = 0; i < 8; ++i) {
        const uint64_t d = static_cast<uint64_t>(a[i]) - b[i] - borrow;
        a[i] = static_cast<uint32_t>(d);
        borrow = (d >> 32) & 1;
    }
    return static_cast<uint32_t>(borrow);
}

inline uint32_t add(U256& a, const U256& b) {
    uint64_t carry = 0;
    for (size_t i = 0; i < 8; ++i) {
        const uint64_t s = static_cast<uint64_t>(a[i]) + b[i] + carry;
        a[i] = static_cast<uint32_t>(s);
        carry = s >> 32;
    }
    return static_cast<uint32_t>(carry);
}

// Arithmetic modulo an odd m below 2^256 in Montgomery form (R = 2^256).
class Modulus {
public:
    explicit Modulus(const U256& m) : m_(m) {
        uint32_t inverse = 1;  // m^-1 mod 2^32 by Newton's iteration
        for (int i = 0; i < 5; ++i) inverse *= 2 - m[0] * inverse;
        minusInverse_ = 0 - inverse;
        r2_ = U256{};
        subtract(r2_, m);  // 2^256 - m: R mod m, as 2^256 < 2m for the modulus used here
        for (int i = 0; i < 256; ++i) r2_ = addMod(r2_, r2_);  // R * 2^256 = R^2 mod m
    }

    const U256& modulus() const { return m_; }

    U256 addMod(U256 a, const U256& b) const {
        const uint32_t carry = add(a, b);
        if (carry != 0 || compare(a, m_) >= 0) subtract(a, m_);
        return a;
    }
    U256 subMod(U256 a, const U256& b) const {
        if (subtract(a, b) != 0) add(a, m_);
        return a;
    }
    // a * b / R mod m (both below m).
    U256 mul(const U256& a, const U256& b) const {
        uint32_t t[10] = {};
        for (size_t i = 0; i < 8; ++i) {
            uint64_t c = 0;
            for (size_t j = 0; j < 8; ++j) {
                const uint64_t x = static_cast<uint64_t>(t[j]) + static_cast<uint64_t>(a[j]) * b[i] + c;
                t[j] = static_cast<uint32_t>(x);
                c = x >> 32;
            }
            uint64_t x = static_cast<uint64_t>(t[8]) + c;
            t[8] = static_cast<uint32_t>(x);
            t[9] = static_cast<uint32_t>(x >> 32);
            const uint32_t q = t[0] * minusInverse_;
            x = static_cast<uint64_t>(t[0]) + static_cast<uint64_t>(q) * m_[0];
            c = x >> 32;
            for (size_t j = 1; j < 8; ++j) {
                x = static_cast<uint64_t>(t[j]) + static_cast<uint64_t>(q) * m_[j] + c;
                t[j - 1] = static_cast<uint32_t>(x);
                c = x >> 32;
            }
            x = static_cast<uint64_t>(t[8]) + c;
            t[7] = static_cast<uint32_t>(x);
            t[8] = t[9] + static_cast<uint32_t>(x >> 32);
        }
        U256 r;
        for (size_t i = 0; i < 8; ++i) r[i] = t[i];
        if (t[8] != 0 || compare(r, m_) >= 0) subtract(r, m_);
        return r;
    }
    U256 toMont(const U256& a) const { return mul(a, r2_); }

private:
    U256 m_;
    uint32_t minusInverse_ = 0;
    U256 r2_;
};

inline const Modulus& fieldP() {
    static const Modulus p(fromHex("FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF"));
    return p;
}

// Whether xy (x then y, 32 bytes each, big-endian) satisfies y^2 = x^3 - 3x + b mod p with x
// and y below p: a point of the curve (the point at infinity has no such form).
inline bool pointOnCurve(const uint8_t* xy) {
    const Modulus& f = fieldP();
    const U256 qx = fromBigEndian(xy);
    const U256 qy = fromBigEndian(xy + 32);
    if (compare(qx, f.modulus()) >= 0 || compare(qy, f.modulus()) >= 0) return false;
    const U256 b = f.toMont(fromHex("5AC635D8AA3A93E7B3EBBD55769886BC651D06B0CC53B0F63BCE3C3E27D2604B"));
    const U256 x = f.toMont(qx), y = f.toMont(qy);
    const U256 x3 = f.mul(f.mul(x, x), x);
    const U256 threeX = f.addMod(f.addMod(x, x), x);
    return compare(f.mul(y, y), f.addMod(f.subMod(x3, threeX), b)) == 0;
}

}  // namespace crypto::p256
