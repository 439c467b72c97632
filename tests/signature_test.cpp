// Signed upgrade archives, checked by the platform's crypto (libcrypto here, CNG under Wine,
// WebCrypto under Node for the web build), against archives and keys that openssl made
// (sign_fixture.sh).
#include <gtest/gtest.h>
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include "payload/archive.h"
#include "payload/crypto.h"
#include "payload/key_shape.h"
#include "payload/load_payloads.h"
#include "payload/signature.h"
#include "payload_fixtures.h"
#ifdef __EMSCRIPTEN__
#include <emscripten.h>
#endif

using fixtures::Bytes;

namespace {

#ifdef __EMSCRIPTEN__
// The web build's crypto is WebCrypto, which Node has from version 19 on: without it, these
// tests cannot run, and say so (77, ctest's SKIP_RETURN_CODE).
EM_JS(int, zrv_test_has_webcrypto, (), { return globalThis.crypto && globalThis.crypto.subtle ? 1 : 0; });
[[maybe_unused]] const bool webCryptoChecked = [] {
    if (zrv_test_has_webcrypto() == 0) {
        std::fprintf(stderr, "skipped: this Node has no WebCrypto (globalThis.crypto.subtle, Node 19 and later)\n");
        std::exit(77);
    }
    return true;
}();
#endif

std::string fixturePath(const std::string& name) {
    const char* dir = std::getenv("ZRV_SIGN_FIXTURE");
    std::string path = std::string(dir != nullptr ? dir : ZRV_BINARY_DIR "/tests/sigfixture") + "/" + name;
#ifdef _WIN32
    if (!path.empty() && path[0] == '/') path = "Z:" + path;  // the Unix file system under Wine
#endif
    return path;
}

Bytes readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Bytes fixture(const std::string& name) {
    Bytes bytes = readBytes(fixturePath(name));
    if (bytes.empty()) ADD_FAILURE() << "no fixture " << fixturePath(name) << " (built by the sign_fixture target)";
    return bytes;
}

PublicKey key(const std::string& name) {
    const Bytes pem = fixture(name + ".pem");
    PublicKey k;
    std::string why;
    EXPECT_TRUE(parsePublicKeyPem(std::string(pem.begin(), pem.end()), k, &why)) << why;
    return k;
}

std::string writeTemp(const std::string& name, const Bytes& bytes) {
    const std::string path = ::testing::TempDir() + name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
}

// The data of the first directory entry of a type, as offset and length.
ArchiveDirectoryEntry entryOf(const Bytes& archive, ArchiveEntryType type) {
    for (const auto& e : readArchiveDirectory(archive.data(), archive.size()))
        if (e.type == static_cast<uint8_t>(type)) return e;
    ADD_FAILURE() << "no entry of type " << static_cast<int>(type);
    return {};
}

Bytes flipped(Bytes bytes, size_t at) {
    bytes.at(at) ^= 0x01;
    return bytes;
}

Bytes flippedIn(const Bytes& archive, ArchiveEntryType type) {
    const ArchiveDirectoryEntry e = entryOf(archive, type);
    return flipped(archive, e.offset + e.length / 2);
}

// The archive's entries laid out anew (fixtures::makeArchive) with the old signature appended:
// what an attacker gets by dropping or re-ordering entries of a signed archive.
Bytes relaid(const Bytes& archive, const std::function<void(std::vector<fixtures::ArchiveEntry>&)>& change) {
    const ArchiveSignature signature = findArchiveSignature(archive.data(), archive.size());
    std::vector<fixtures::ArchiveEntry> entries;
    for (const auto& e : readArchiveDirectory(archive.data(), archive.size())) {
        const bool isSignature = e.type == static_cast<uint8_t>(ArchiveEntryType::Signature);
        fixtures::ArchiveEntry entry(e.type, e.version,
                                     isSignature ? Bytes() : Bytes(archive.begin() + e.offset, archive.begin() + e.offset + e.length));
        entry.name = e.name;
        entry.extra = {};
        entries.push_back(entry);
    }
    change(entries);
    Bytes out = fixtures::makeArchive(entries);
    out.insert(out.end(), signature.der.begin(), signature.der.end());
    return out;
}

struct TrustScope {
    explicit TrustScope(PayloadTrust trust) : saved(payloadTrust()) { payloadTrust() = std::move(trust); }
    ~TrustScope() { payloadTrust() = saved; }
    PayloadTrust saved;
};

const std::string notSigned(notSignedReason);
const std::string noKey(noTrustedKeyReason);

struct Case {
    const char* name;
    std::function<Bytes()> payload;
    const char* extension;
    std::vector<std::string> keys;  // trusted: fixture key names
    bool allowUnsigned;
    std::string refusal;  // empty: loads
};

TEST(SignedArchives, TableOfPayloadsAndTrust) {
    const Bytes signedA = fixture("signed-a.qor");
    ASSERT_FALSE(signedA.empty());
    const ArchiveSignature signature = findArchiveSignature(signedA.data(), signedA.size());
    ASSERT_TRUE(signature.present);
    // The test's own layout reproduces the signed bytes, so the relaid cases differ only as intended.
    ASSERT_EQ(relaid(signedA, [](auto&) {}), signedA);
    const ArchiveDirectoryEntry gps = entryOf(signedA, ArchiveEntryType::GpsImage);
    const Bytes looseGps(signedA.begin() + gps.offset, signedA.begin() + gps.offset + gps.length);
    // A refusal says what the signature record tells: a changed archive under a trusted key's
    // name, or the fingerprint of a key the tool does not trust.
    const std::string changed = noKey + ": the archive was changed after it was signed by trusted key " +
                                key("a").fingerprint + " (its signature does not match its contents)";
    const std::string otherKey = noKey + ": signed by a key this build does not trust (fingerprint " + key("c").fingerprint + ")";

    const Case cases[] = {
        {"signed and good", [&] { return signedA; }, "qor", {"a"}, false, ""},
        {"signed, tool without keys", [&] { return signedA; }, "qor", {}, false, ""},
        {"byte flipped in the XGATE clock records", [&] { return flippedIn(signedA, ArchiveEntryType::XgateRecords); }, "qor", {"a"}, false, changed},
        {"byte flipped in the non-XGATE clock records", [&] { return flippedIn(signedA, ArchiveEntryType::NonXgateRecords); }, "qor", {"a"}, false, changed},
        {"byte flipped in the GPS image", [&] { return flippedIn(signedA, ArchiveEntryType::GpsImage); }, "qor", {"a"}, false, changed},
        // A header that is no longer one makes no archive, and so no signature.
        {"byte flipped in the header", [&] { return flipped(signedA, 2); }, "qor", {"a"}, false, notSigned},
        {"byte flipped in a version", [&] { return flipped(signedA, 9); }, "qor", {"a"}, false, changed},
        {"byte flipped in the signature record", [&] { return flipped(signedA, signature.signedLength - 12); }, "qor", {"a"}, false, changed},
        {"byte flipped in the signature", [&] { return flipped(signedA, signedA.size() - 3); }, "qor", {"a"}, false, changed},
        {"entry removed", [&] { return relaid(signedA, [](auto& e) { e.erase(e.begin() + 1); }); }, "qor", {"a"}, false, changed},
        {"entries re-ordered", [&] { return relaid(signedA, [](auto& e) { std::swap(e[0], e[2]); }); }, "qor", {"a"}, false, changed},
        {"bytes appended", [&] { Bytes b = signedA; b.push_back(0); return b; }, "qor", {"a"}, false, changed},
        {"signature truncated", [&] { return Bytes(signedA.begin(), signedA.end() - 5); }, "qor", {"a"}, false, changed},
        {"signature empty", [&] { return Bytes(signedA.begin(), signedA.begin() + signature.signedLength); }, "qor", {"a"}, false, notSigned},
        {"signed by another key", [&] { return fixture("signed-c.qor"); }, "qor", {"a"}, false, otherKey},
        {"signed by another key, unsigned allowed", [&] { return fixture("signed-c.qor"); }, "qor", {"a"}, true, otherKey},
        {"two trusted keys, signed by the second", [&] { return fixture("signed-b.qor"); }, "qor", {"a", "b"}, false, ""},
        {"unsigned, keys built in", [&] { return fixture("unsigned.qor"); }, "qor", {"a", "b"}, false, notSigned},
        {"unsigned, no keys", [&] { return fixture("unsigned.qor"); }, "qor", {}, false, ""},
        {"unsigned, unsigned allowed", [&] { return fixture("unsigned.qor"); }, "qor", {"a"}, true, ""},
        {"loose GPS image, keys", [&] { return looseGps; }, "gps", {"a"}, false, notSigned},
        {"loose GPS image, no keys", [&] { return looseGps; }, "gps", {}, false, ""},
        {"loose GPS image, unsigned allowed", [&] { return looseGps; }, "gps", {"a"}, true, ""},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PayloadTrust trust;
        for (const std::string& k : c.keys) trust.keys.push_back(key(k));
        trust.allowUnsigned = c.allowUnsigned;
        TrustScope scope(trust);
        const std::string path = writeTemp("sig" + std::to_string(index++) + "." + c.extension, c.payload());
        PayloadSet set;
        Status why;
        const bool loaded = loadPayloads(set, path.c_str(), &why);
        if (c.refusal.empty()) {
            EXPECT_TRUE(loaded) << why.message();
            EXPECT_FALSE(set.gpsImage.empty());
        } else {
            EXPECT_FALSE(loaded);
            EXPECT_EQ(why.message(), c.refusal);
            EXPECT_TRUE(set.gpsImage.empty() && set.xgateImage.empty() && set.nonXgateImage.empty());
        }
    }
}

TEST(SignedArchives, FingerprintIsSha256OfThePublicKeyAndTheRecordNamesIt) {
    for (const char* name : {"a", "b"}) {
        const PublicKey k = key(name);
        const Bytes archive = fixture(std::string("signed-") + name + ".qor");
        EXPECT_EQ(findArchiveSignature(archive.data(), archive.size()).keyFingerprint, k.fingerprint);
        PayloadTrust trust;
        trust.keys = {key("a"), key("b")};
        EXPECT_EQ(trustedSigner(trust, archive), k.fingerprint);
        EXPECT_EQ(k.fingerprint.size(), 16u);
    }
    // SHA-256 of "abc", the standard's own example, and of no bytes.
    const uint8_t abc[] = {'a', 'b', 'c'};
    const crypto::Digest d = crypto::sha256(abc, 3);
    EXPECT_EQ(fixtures::hex(d.data(), d.size()), "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
    const crypto::Digest none = crypto::sha256(nullptr, 0);
    EXPECT_EQ(fixtures::hex(none.data(), none.size()), "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");
}

TEST(SignedArchives, KeysAndSignaturesThatAreNotP256AreRefused) {
    PublicKey k;
    std::string why;
    const Bytes pem = fixture("a.pem");
    std::string text(pem.begin(), pem.end());
    EXPECT_TRUE(parsePublicKeyPem(text, k, &why));
    EXPECT_FALSE(parsePublicKeyPem(fixtures::hex(pem.data(), 8), k, &why));
    EXPECT_EQ(why, "no public key (BEGIN PUBLIC KEY) in it");
    std::string cut = text;
    cut.erase(cut.find("END") - 12, 8);  // a shorter key
    EXPECT_FALSE(parsePublicKeyPem(cut, k, &why));
    // Keys that are not one usable P-256 key, as openssl writes them: each refused with its reason,
    // the build's check (pemKeyShape, at compile time) agreeing with the run time's.
    const struct {
        const char* file;
        KeyShape shape;
        const char* why;
    } refused[] = {
        {"rsa.pem", KeyShape::NotP256, "not a P-256 public key"},
        {"p384.pem", KeyShape::NotP256, "not a P-256 public key"},
        {"compressed.pem", KeyShape::Compressed, "compressed point"},
        {"two.pem", KeyShape::Several, "more than one public key"},
        {"offcurve.pem", KeyShape::P256, "does not lie on the P-256 curve"},
    };
    for (const auto& row : refused) {
        SCOPED_TRACE(row.file);
        const Bytes otherPem = fixture(row.file);
        const std::string otherText(otherPem.begin(), otherPem.end());
        EXPECT_EQ(pemKeyShape(otherText), row.shape);
        EXPECT_FALSE(parsePublicKeyPem(otherText, k, &why));
        EXPECT_NE(why.find(row.why), std::string::npos) << why;
    }
    static_assert(pemKeyShape("-----BEGIN PUBLIC KEY-----\nAAAA\n") == KeyShape::Unreadable);

    const Bytes archive = fixture("signed-a.qor");
    const ArchiveSignature s = findArchiveSignature(archive.data(), archive.size());
    uint8_t rs[64];
    ASSERT_TRUE(signatureFromDer(s.der.data(), s.der.size(), rs));
    Bytes longer = s.der;
    longer.push_back(0);
    EXPECT_FALSE(signatureFromDer(longer.data(), longer.size(), rs));
    EXPECT_FALSE(signatureFromDer(s.der.data(), s.der.size() - 1, rs));
    Bytes negative = s.der;
    negative[4] |= 0x80;  // r's first byte
    if (negative[3] == 33) negative[4] = 0x80;
    EXPECT_FALSE(signatureFromDer(negative.data(), negative.size(), rs));

    // Strict DER, as openssl checks it: an integer with a superfluous leading 00, or a length in
    // long form where the short one does, is no signature.
    const size_t rLength = s.der[3];
    const bool padR = s.der[4] != 0;  // r without a 00 of its own takes a superfluous one
    const size_t at = padR ? 3 : 4 + rLength + 1;
    Bytes padded = s.der;
    padded.insert(padded.begin() + static_cast<long>(at) + 1, 0x00);
    padded[at] += 1;
    padded[1] += 1;
    EXPECT_FALSE(signatureFromDer(padded.data(), padded.size(), rs));
    Bytes longForm = s.der;
    longForm.insert(longForm.begin() + 1, 0x81);
    EXPECT_FALSE(signatureFromDer(longForm.data(), longForm.size(), rs));
}

// Strict DER at the edges of its integers: a zero is one byte 00 (the last of the signature too),
// a 00 only before a byte with its top bit set, no integer of no bytes. A signature's r and s are
// the integers' values, each right-aligned in 32 bytes.
TEST(SignedArchives, SignatureIntegersAtTheirEdges) {
    const struct {
        const char* what;
        Bytes der;
        bool taken;
        uint8_t r, s;  // the last byte of each (the others are 0)
    } cases[] = {
        {"r = 0", {0x30, 6, 0x02, 1, 0x00, 0x02, 1, 0x01}, true, 0x00, 0x01},
        {"s = 0, the signature's last byte", {0x30, 6, 0x02, 1, 0x01, 0x02, 1, 0x00}, true, 0x01, 0x00},
        {"r = 0x80 after its 00", {0x30, 7, 0x02, 2, 0x00, 0x80, 0x02, 1, 0x01}, true, 0x80, 0x01},
        {"a superfluous 00 before 01", {0x30, 7, 0x02, 2, 0x00, 0x01, 0x02, 1, 0x01}, false, 0, 0},
        {"r negative", {0x30, 6, 0x02, 1, 0x80, 0x02, 1, 0x01}, false, 0, 0},
        {"r of no bytes", {0x30, 6, 0x02, 0, 0x02, 2, 0x01, 0x01}, false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes der = c.der;  // exactly as long as the signature: nothing to read past it
        uint8_t rs[64];
        ASSERT_EQ(signatureFromDer(der.data(), der.size(), rs), c.taken);
        if (!c.taken) continue;
        Bytes want(64, 0);
        want[31] = c.r;
        want[63] = c.s;
        EXPECT_EQ(Bytes(rs, rs + 64), want);
    }
}

// 256-bit numbers, big-endian, as keys and signatures hold them.
using Word = std::array<uint8_t, 32>;

Word word(const char* hex) {
    Word w{};
    const auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'A' + 10; };
    for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<uint8_t>(digit(hex[2 * i]) << 4 | digit(hex[2 * i + 1]));
    return w;
}
// a + b and a - b, modulo 2^256.
Word plus(const Word& a, const Word& b) {
    Word sum{};
    unsigned carry = 0;
    for (size_t i = sum.size(); i-- > 0;) {
        carry += a[i] + b[i];
        sum[i] = static_cast<uint8_t>(carry);
        carry >>= 8;
    }
    return sum;
}
Word minus(const Word& a, const Word& b) {
    Word difference{};
    int borrow = 0;
    for (size_t i = difference.size(); i-- > 0;) {
        const int d = a[i] - b[i] - borrow;
        difference[i] = static_cast<uint8_t>(d);
        borrow = d < 0;
    }
    return difference;
}

// The curve's prime p and its group's order n.
const Word primeP = word("FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF");
const Word orderN = word("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551");
const Word allOnes = word("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF");

// A message, a P-256 key (x then y) and a signature of the message (r then s), as the crypto seam
// takes them.
struct Signed {
    Bytes message;
    std::array<uint8_t, 64> key{};
    std::array<uint8_t, 64> rs{};

    Word part(size_t at) const {
        Word w;
        std::copy_n(at < 64 ? key.begin() + static_cast<long>(at) : rs.begin() + static_cast<long>(at - 64), 32, w.begin());
        return w;
    }
    void set(size_t at, const Word& w) {
        std::copy(w.begin(), w.end(), at < 64 ? key.begin() + static_cast<long>(at) : rs.begin() + static_cast<long>(at - 64));
    }
    bool verifies() const { return crypto::verifyP256(key.data(), message.data(), message.size(), rs.data()); }
};
// Where each number lies in part() and set().
constexpr size_t keyX = 0, keyY = 32, sigR = 64, sigS = 96;

Signed point(const Word& x, const Word& y) {
    Signed v;
    v.set(keyX, x);
    v.set(keyY, y);
    return v;
}

// Key a's signature of signed-a.qor, made by openssl (sign_fixture.sh).
Signed signedByA() {
    Signed v;
    const Bytes archive = fixture("signed-a.qor");
    const ArchiveSignature signature = findArchiveSignature(archive.data(), archive.size());
    EXPECT_TRUE(signature.present);
    v.message.assign(archive.begin(), archive.begin() + signature.signedLength);
    EXPECT_TRUE(signatureFromDer(signature.der.data(), signature.der.size(), v.rs.data()));
    const PublicKey k = key("a");
    std::copy(std::begin(k.xy), std::end(k.xy), v.key.begin());
    return v;
}

// A signature whose s is 1, so small that s + n still fits in 32 bytes: whether a back end takes
// s only below n, or reduces it modulo n first, shows. Made once, with the private key chosen for
// it: for a fixed nonce k (r = x(kG) mod n) and e = SHA-256 of the message, the key
// d = (k - e) / r mod n signs the message with s = 1; the point is dG. openssl accepts it
// (openssl dgst -sha256 -verify KEY.pem -signature SIG.der MESSAGE says "Verified OK") and
// refuses it with s = n + 1.
Signed signedWithSOne() {
    Signed v = point(word("6062FFD6E81465FB9FD9E091995CAF4DAE6A8928A512B35FAB9B70F4FFF57246"),
                     word("53E5ADDB8CC0C1A0875420FC59990DB7713C3283C0C2748CF3869CE4529F61AC"));
    const std::string text = "ECDSA P-256 with s = 1";
    v.message.assign(text.begin(), text.end());
    v.set(sigR, word("03B163F70C355463A1E7BEFBE3CCE8BFC49D4B8E45DA209515EBE300472C59F9"));
    v.set(sigS, word("0000000000000000000000000000000000000000000000000000000000000001"));
    return v;
}

// The point (x then y) of a P-256 key's PEM file, whether or not it lies on the curve.
std::array<uint8_t, 64> pointOf(const std::string& name) {
    const Bytes pem = fixture(name);
    uint8_t der[key_shape::uncompressedSize] = {};
    EXPECT_EQ(pemKeyShape(std::string_view(reinterpret_cast<const char*>(pem.data()), pem.size()), der), KeyShape::P256);
    std::array<uint8_t, 64> xy{};
    std::copy_n(der + key_shape::uncompressedSize - 64, 64, xy.begin());
    return xy;
}

void changeByte(Signed& v, size_t at) {
    if (at < 64) v.key[at] ^= 0x40;
    else v.rs[at - 64] ^= 0x40;
}

// The same answers from every back end (libcrypto, CNG, WebCrypto) for signatures that are not
// quite right. A high s (n - s) is a signature as good as s: libcrypto takes it, so all take it
// (a signature here only says whether a key signed the bytes; it names nothing, so that s and
// n - s both sign the same bytes does no harm).
TEST(P256Verification, TableOfSignatures) {
    const Signed byA = signedByA();
    const Signed sOne = signedWithSOne();
    ASSERT_FALSE(byA.message.empty());
    const Word zero{};
    const struct {
        const char* name;
        const Signed& from;
        std::function<void(Signed&)> change;
        bool verifies;
    } cases[] = {
        {"as openssl signed it", byA, [](Signed&) {}, true},
        {"high s: n - s", byA, [](Signed& v) { v.set(sigS, minus(orderN, v.part(sigS))); }, true},
        {"r = 0", byA, [&](Signed& v) { v.set(sigR, zero); }, false},
        {"s = 0", byA, [&](Signed& v) { v.set(sigS, zero); }, false},
        {"r = 0 and s = 0", byA, [&](Signed& v) { v.rs.fill(0); }, false},
        {"r = n", byA, [](Signed& v) { v.set(sigR, orderN); }, false},
        {"s = n", byA, [](Signed& v) { v.set(sigS, orderN); }, false},
        {"r = 2^256 - 1", byA, [](Signed& v) { v.set(sigR, allOnes); }, false},
        {"s = 2^256 - 1", byA, [](Signed& v) { v.set(sigS, allOnes); }, false},
        {"r and s swapped", byA, [](Signed& v) { std::rotate(v.rs.begin(), v.rs.begin() + 32, v.rs.end()); }, false},
        {"a byte changed in the message", byA, [](Signed& v) { v.message[v.message.size() / 2] ^= 0x40; }, false},
        {"the message's last byte changed", byA, [](Signed& v) { v.message.back() ^= 0x01; }, false},
        {"the message one byte shorter", byA, [](Signed& v) { v.message.pop_back(); }, false},
        {"the message one byte longer", byA, [](Signed& v) { v.message.push_back(0); }, false},
        {"no message", byA, [](Signed& v) { v.message.clear(); }, false},
        {"a byte changed in r", byA, [](Signed& v) { changeByte(v, sigR + 17); }, false},
        {"a byte changed in s", byA, [](Signed& v) { changeByte(v, sigS + 31); }, false},
        {"a byte changed in the key's x", byA, [](Signed& v) { changeByte(v, keyX + 5); }, false},
        {"a byte changed in the key's y", byA, [](Signed& v) { changeByte(v, keyY + 20); }, false},
        {"the key off the curve (offcurve.pem)", byA, [](Signed& v) { v.key = pointOf("offcurve.pem"); }, false},
        {"the key's mirror image (x, p - y): on the curve, not the signer", byA,
         [](Signed& v) { v.set(keyY, minus(primeP, v.part(keyY))); }, false},
        {"another key (b)", byA, [](Signed& v) { v.key = pointOf("b.pem"); }, false},
        {"s = 1, as signed", sOne, [](Signed&) {}, true},
        {"s = n + 1", sOne, [](Signed& v) { v.set(sigS, plus(orderN, v.part(sigS))); }, false},
        {"s = n - 1 (high s)", sOne, [](Signed& v) { v.set(sigS, minus(orderN, v.part(sigS))); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Signed v = c.from;
        c.change(v);
        EXPECT_EQ(v.verifies(), c.verifies);
    }
}

// Which points every back end takes as a key: the points of the curve, with x and y below p.
TEST(P256Verification, KeysArePointsOfTheCurve) {
    const Signed byA = signedByA();
    const Word x = byA.part(keyX), y = byA.part(keyY);
    // A point with a small x (5), so that x + p still fits in 32 bytes.
    const Word smallX = word("0000000000000000000000000000000000000000000000000000000000000005");
    const Word yForX5 = word("459243B9AA581806FE913BCE99817ADE11CA503C64D9A3C533415C083248FBCC");
    const Word zero{};
    Signed offCurve;
    offCurve.key = pointOf("offcurve.pem");  // key a with y's last byte changed
    const struct {
        const char* name;
        Signed key;
        bool valid;
    } cases[] = {
        {"key a", byA, true},
        {"key a's mirror image (x, p - y)", point(x, minus(primeP, y)), true},
        {"the key made for s = 1", signedWithSOne(), true},
        {"(5, y)", point(smallX, yForX5), true},
        {"(5 + p, y): x not below p", point(plus(smallX, primeP), yForX5), false},
        {"key a with y's last byte changed (offcurve.pem)", offCurve, false},
        {"key a with x + 256", point(plus(x, word("0000000000000000000000000000000000000000000000000000000000000100")), y), false},
        {"(0, 0)", point(zero, zero), false},
        {"(p, p)", point(primeP, primeP), false},
        {"(2^256 - 1, 2^256 - 1)", point(allOnes, allOnes), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(crypto::validP256Point(c.key.key.data()), c.valid);
    }
}

// The program with its payload, then (as a signing tool leaves it) zero bytes up to an 8-byte
// boundary and a certificate table that the PE header's security directory points at.
Bytes portableExecutable(const Bytes& payloadAndTrailer, bool signedExe) {
    Bytes exe(0x200, 0);
    exe[0] = 'M';
    exe[1] = 'Z';
    exe[0x3C] = 0x80;
    std::memcpy(exe.data() + 0x80, "PE\0\0", 4);
    exe[0x80 + 24] = 0x0B;  // PE32+
    exe[0x80 + 25] = 0x02;
    exe.insert(exe.end(), 5000, 0x90);
    exe.insert(exe.end(), payloadAndTrailer.begin(), payloadAndTrailer.end());
    if (signedExe) {
        while (exe.size() % 8 != 0) exe.push_back(0);
        const uint32_t tableAt = static_cast<uint32_t>(exe.size());
        const Bytes table = fixtures::pattern(1500, 3);
        exe.insert(exe.end(), table.begin(), table.end());
        const size_t directory = 0x80 + 24 + 112 + 4 * 8;
        for (int i = 0; i < 4; ++i) {
            exe[directory + static_cast<size_t>(i)] = static_cast<uint8_t>(tableAt >> (8 * i));
            exe[directory + 4 + static_cast<size_t>(i)] = static_cast<uint8_t>(table.size() >> (8 * i));
        }
    }
    return exe;
}

class ModuleOrigin : public PayloadOrigin {
public:
    explicit ModuleOrigin(std::string path) : path_(std::move(path)) {}
    bool findResource(Resource&) override { return false; }
    std::string modulePath() override { return path_; }

private:
    std::string path_;
};

TEST(SignedArchives, BundledPayloadIsFoundBeforeTheCertificateTableOfASignedExe) {
    const Bytes archive = fixture("signed-a.qor");
    for (const std::string caption : {"", "Vendor caption"}) {
        const std::string trailer = trailerText(archive.size(), "qor", caption);
        Bytes bundled = archive;
        bundled.insert(bundled.end(), trailer.begin(), trailer.end());
        for (bool signedExe : {false, true}) {
            SCOPED_TRACE(std::string(signedExe ? "signed" : "unsigned") + " exe, caption '" + caption + "'");
            const std::string path = writeTemp(signedExe ? "signed.exe" : "unsigned.exe", portableExecutable(bundled, signedExe));
            ModuleOrigin origin(path);
            PayloadTrust trust;
            trust.keys = {key("a")};
            TrustScope scope(trust);
            PayloadSet set;
            Status why;
            EXPECT_TRUE(loadPayloads(set, nullptr, origin, &why)) << why.message();
            EXPECT_EQ(set.xgateImage.count(), 2u);
            EXPECT_EQ(set.payloadCaption.has_value(), !caption.empty());
        }
    }
}

}  // namespace
