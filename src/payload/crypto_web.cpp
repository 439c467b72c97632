// The crypto seam in the browser: SHA-256 and ECDSA P-256 verification in plain C++ (the field
// arithmetic in p256_field.h) (the
// browser's own crypto answers only asynchronously, and the loaders ask synchronously). Only
// public data passes through here (keys, signatures, payloads), so nothing needs constant time.
// The page does not sign.
#include <cstring>
#include "payload/crypto.h"
#include "payload/p256_field.h"

namespace crypto {
namespace {

constexpr uint32_t roundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5, 0xd807aa98, 0x12835b01,
    0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc,
    0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147,
    0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116, 0x1e376c08,
    0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3, 0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208,
    0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void compress(uint32_t state[8], const uint8_t* block) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i)
        w[i] = static_cast<uint32_t>(block[4 * i]) << 24 | static_cast<uint32_t>(block[4 * i + 1]) << 16 |
               static_cast<uint32_t>(block[4 * i + 2]) << 8 | block[4 * i + 3];
    for (int i = 16; i < 64; ++i) {
        const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4], f = state[5], g = state[6],
             h = state[7];
    for (int i = 0; i < 64; ++i) {
        const uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + roundConstants[i] + w[i];
        const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

}  // namespace

Digest sha256(const uint8_t* data, size_t size) {
    uint32_t state[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    size_t done = 0;
    for (; size - done >= 64; done += 64) compress(state, data + done);
    uint8_t tail[128] = {};
    const size_t rest = size - done;
    if (rest > 0) std::memcpy(tail, data + done, rest);
    tail[rest] = 0x80;
    const size_t tailSize = rest + 9 <= 64 ? 64 : 128;
    const uint64_t bits = static_cast<uint64_t>(size) * 8;
    for (int i = 0; i < 8; ++i) tail[tailSize - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
    compress(state, tail);
    if (tailSize == 128) compress(state, tail + 64);
    Digest digest{};
    for (int i = 0; i < 8; ++i)
        for (int k = 0; k < 4; ++k) digest[static_cast<size_t>(4 * i + k)] = static_cast<uint8_t>(state[i] >> (24 - 8 * k));
    return digest;
}

namespace {

using namespace p256;

// A point of the curve y^2 = x^3 - 3x + b in Jacobian coordinates (Montgomery form mod p); Z = 0
// is the point at infinity.
struct Point {
    U256 x{}, y{}, z{};
    bool infinite() const { return isZero(z); }
};

Point doublePoint(const Point& a) {
    const Modulus& f = fieldP();
    if (a.infinite() || isZero(a.y)) return {};
    const U256 delta = f.mul(a.z, a.z);
    const U256 gamma = f.mul(a.y, a.y);
    const U256 beta = f.mul(a.x, gamma);
    const U256 t = f.mul(f.subMod(a.x, delta), f.addMod(a.x, delta));
    const U256 alpha = f.addMod(f.addMod(t, t), t);
    const U256 beta2 = f.addMod(beta, beta);
    const U256 beta4 = f.addMod(beta2, beta2);
    const U256 beta8 = f.addMod(beta4, beta4);
    Point r;
    r.x = f.subMod(f.mul(alpha, alpha), beta8);
    const U256 yz = f.addMod(a.y, a.z);
    r.z = f.subMod(f.subMod(f.mul(yz, yz), gamma), delta);
    const U256 gamma2 = f.mul(gamma, gamma);
    U256 gamma8 = f.addMod(gamma2, gamma2);
    gamma8 = f.addMod(gamma8, gamma8);
    gamma8 = f.addMod(gamma8, gamma8);
    r.y = f.subMod(f.mul(alpha, f.subMod(beta4, r.x)), gamma8);
    return r;
}

Point addPoints(const Point& a, const Point& b) {
    const Modulus& f = fieldP();
    if (a.infinite()) return b;
    if (b.infinite()) return a;
    const U256 z1z1 = f.mul(a.z, a.z);
    const U256 z2z2 = f.mul(b.z, b.z);
    const U256 u1 = f.mul(a.x, z2z2);
    const U256 u2 = f.mul(b.x, z1z1);
    const U256 s1 = f.mul(a.y, f.mul(b.z, z2z2));
    const U256 s2 = f.mul(b.y, f.mul(a.z, z1z1));
    const U256 h = f.subMod(u2, u1);
    const U256 rHalf = f.subMod(s2, s1);
    if (isZero(h)) return isZero(rHalf) ? doublePoint(a) : Point{};
    const U256 h2 = f.addMod(h, h);
    const U256 i = f.mul(h2, h2);
    const U256 j = f.mul(h, i);
    const U256 r = f.addMod(rHalf, rHalf);
    const U256 v = f.mul(u1, i);
    Point out;
    out.x = f.subMod(f.subMod(f.mul(r, r), j), f.addMod(v, v));
    const U256 s1j = f.mul(s1, j);
    out.y = f.subMod(f.mul(r, f.subMod(v, out.x)), f.addMod(s1j, s1j));
    const U256 zz = f.addMod(a.z, b.z);
    out.z = f.mul(f.subMod(f.subMod(f.mul(zz, zz), z1z1), z2z2), h);
    return out;
}

bool bit(const U256& a, int i) { return (a[static_cast<size_t>(i / 32)] >> (i % 32)) & 1; }

}  // namespace

bool validP256Point(const uint8_t* xy) { return p256::pointOnCurve(xy); }

bool verifyP256(const uint8_t* xy, const uint8_t* message, size_t size, const uint8_t* rs) {
    const Modulus& f = fieldP();
    const Modulus& n = orderN();
    const U256 r = fromBigEndian(rs);
    const U256 s = fromBigEndian(rs + 32);
    if (isZero(r) || isZero(s) || compare(r, n.modulus()) >= 0 || compare(s, n.modulus()) >= 0) return false;
    // The key must be a point of the curve.
    if (!validP256Point(xy)) return false;
    const Point q{f.toMont(fromBigEndian(xy)), f.toMont(fromBigEndian(xy + 32)), f.one()};

    const Digest digest = sha256(message, size);
    U256 e = fromBigEndian(digest.data());
    if (compare(e, n.modulus()) >= 0) subtract(e, n.modulus());
    const U256 w = n.inverse(n.toMont(s));
    const U256 u1 = n.fromMont(n.mul(n.toMont(e), w));
    const U256 u2 = n.fromMont(n.mul(n.toMont(r), w));

    const Point g{f.toMont(fromHex("6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296")),
                  f.toMont(fromHex("4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5")), f.one()};
    const Point gq = addPoints(g, q);
    Point sum;
    for (int i = 255; i >= 0; --i) {
        sum = doublePoint(sum);
        const bool a = bit(u1, i), c = bit(u2, i);
        if (a && c) sum = addPoints(sum, gq);
        else if (a) sum = addPoints(sum, g);
        else if (c) sum = addPoints(sum, q);
    }
    if (sum.infinite()) return false;
    const U256 zInverse = f.inverse(sum.z);
    U256 x = f.fromMont(f.mul(sum.x, f.mul(zInverse, zInverse)));
    if (compare(x, n.modulus()) >= 0) subtract(x, n.modulus());
    return compare(x, r) == 0;
}

Status signP256(std::string_view, const uint8_t*, size_t, std::vector<uint8_t>&, std::vector<uint8_t>&) {
    return Status::failure(ErrorKind::Unsupported, "this build does not sign");
}

}  // namespace crypto
