#include "payload/signature.h"
#include <algorithm>
#include <cstring>
#include "diag/log.h"
#include "payload/archive.h"
#include "payload/crypto.h"

namespace {

// SubjectPublicKeyInfo of a P-256 key up to its uncompressed point (0x04, x, y follow).
constexpr uint8_t p256KeyPrefix[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01, 0x06,
                                     0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00, 0x04};

bool base64Decode(std::string_view text, std::vector<uint8_t>& out) {
    uint32_t bits = 0;
    int count = 0;
    bool padded = false;
    for (char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        else if (c >= '0' && c <= '9') v = c - '0' + 52;
        else if (c == '+') v = 62;
        else if (c == '/') v = 63;
        else if (c == '=') {
            padded = true;
            continue;
        } else if (c == '\r' || c == '\n' || c == ' ' || c == '\t') continue;
        else return false;
        if (padded) return false;  // nothing after the padding
        bits = (bits << 6) | static_cast<uint32_t>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<uint8_t>(bits >> count));
        }
    }
    return true;
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void putText(std::vector<uint8_t>& out, const std::string& text) {
    const size_t n = std::min<size_t>(text.size(), 255);
    out.push_back(static_cast<uint8_t>(n));
    out.insert(out.end(), text.begin(), text.begin() + static_cast<long>(n));
}

bool isArchive(std::string_view type) {
    return type.size() == 3 && (type[0] | 0x20) == 'q' && (type[1] | 0x20) == 'o' && (type[2] | 0x20) == 'r';
}

}  // namespace

bool parsePublicKeyPem(std::string_view pem, PublicKey& key, std::string* why) {
    auto fail = [&](const char* reason) {
        if (why != nullptr) *why = reason;
        return false;
    };
    constexpr std::string_view begin = "-----BEGIN PUBLIC KEY-----", end = "-----END PUBLIC KEY-----";
    const size_t from = pem.find(begin);
    if (from == std::string_view::npos) return fail("no public key (BEGIN PUBLIC KEY) in it");
    const size_t to = pem.find(end, from);
    if (to == std::string_view::npos) return fail("the public key has no END line");
    std::vector<uint8_t> der;
    if (!base64Decode(pem.substr(from + begin.size(), to - from - begin.size()), der))
        return fail("the public key is not base64");
    if (der.size() != sizeof p256KeyPrefix + 64 || !std::equal(std::begin(p256KeyPrefix), std::end(p256KeyPrefix), der.begin()))
        return fail("not an ECDSA P-256 public key");
    std::memcpy(key.xy, der.data() + sizeof p256KeyPrefix, 64);
    key.fingerprint = keyFingerprint(der);
    key.der = std::move(der);
    return true;
}

bool signatureFromDer(const uint8_t* der, size_t size, uint8_t rs[64]) {
    // SEQUENCE { INTEGER r, INTEGER s }, short lengths only (a P-256 signature is at most 72 bytes).
    if (size < 8 || der[0] != 0x30 || der[1] >= 0x80 || static_cast<size_t>(der[1]) + 2 != size) return false;
    size_t pos = 2;
    for (int i = 0; i < 2; ++i) {
        if (pos + 2 > size || der[pos] != 0x02) return false;
        size_t n = der[pos + 1];
        pos += 2;
        if (n == 0 || n > 33 || pos + n > size) return false;
        const uint8_t* value = der + pos;
        pos += n;
        if (value[0] & 0x80) return false;  // negative
        while (n > 0 && value[0] == 0) {
            ++value;
            --n;
        }
        if (n > 32) return false;
        uint8_t* half = rs + 32 * i;
        std::memset(half, 0, 32);
        std::memcpy(half + 32 - n, value, n);
    }
    return pos == size;
}

std::string keyFingerprint(const std::vector<uint8_t>& publicKeyDer) {
    const crypto::Digest digest = crypto::sha256(publicKeyDer.data(), publicKeyDer.size());
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < 8; ++i) {
        text.push_back(digits[digest[static_cast<size_t>(i)] >> 4]);
        text.push_back(digits[digest[static_cast<size_t>(i)] & 15]);
    }
    return text;
}

ArchiveSignature findArchiveSignature(const uint8_t* data, size_t size) {
    ArchiveSignature found;
    for (const ArchiveDirectoryEntry& e : readArchiveDirectory(data, size)) {
        if (e.type != static_cast<uint8_t>(ArchiveEntryType::Signature)) continue;
        if (e.offset < archiveMagic.size() || e.offset >= size) return found;
        found.present = true;
        found.signedLength = e.offset;
        found.der.assign(data + e.offset, data + size);
        found.keyFingerprint = e.version;
        return found;
    }
    return found;
}

std::vector<uint8_t> archiveForSigning(const uint8_t* data, size_t size, std::string_view fingerprint) {
    std::vector<ArchiveDirectoryEntry> entries = readArchiveDirectory(data, size);
    std::erase_if(entries, [](const ArchiveDirectoryEntry& e) {
        return e.type == static_cast<uint8_t>(ArchiveEntryType::Signature);
    });
    ArchiveDirectoryEntry signature;
    signature.type = static_cast<uint8_t>(ArchiveEntryType::Signature);
    signature.name = "signature";
    signature.version = std::string(fingerprint);
    entries.push_back(signature);
    size_t directorySize = archiveMagic.size() + 1;
    for (const ArchiveDirectoryEntry& e : entries)
        directorySize += 1 + 1 + std::min<size_t>(e.name.size(), 255) + 1 + std::min<size_t>(e.version.size(), 255) + 8 +
                         1 + std::min<size_t>(e.extra.size(), 255);
    std::vector<uint8_t> out(archiveMagic.begin(), archiveMagic.end());
    uint32_t offset = static_cast<uint32_t>(directorySize);
    for (const ArchiveDirectoryEntry& e : entries) {
        const bool last = &e == &entries.back();
        // An entry whose bytes lie outside the archive keeps nothing (as the loader reads it).
        const uint32_t length =
            last || e.offset == 0 || e.offset >= size ? 0 : static_cast<uint32_t>(std::min<size_t>(e.length, size - e.offset));
        out.push_back(e.type);
        putText(out, e.name);
        putText(out, e.version);
        put32(out, e.offset == 0 && !last ? 0 : offset);
        put32(out, length);
        putText(out, e.extra);
        offset += length;
    }
    out.push_back(0);
    for (const ArchiveDirectoryEntry& e : entries) {
        if (&e == &entries.back() || e.offset == 0 || e.offset >= size) continue;
        out.insert(out.end(), data + e.offset, data + e.offset + std::min<size_t>(e.length, size - e.offset));
    }
    return out;
}

Status signArchive(const std::vector<uint8_t>& archive, std::string_view privatePem, std::vector<uint8_t>& signedArchive) {
    if (readArchiveDirectory(archive.data(), archive.size()).empty())
        return Status::failure(ErrorKind::BadFormat, "not an upgrade archive");
    // The key's fingerprint goes into the signed bytes: sign once to learn the key, then the real thing.
    std::vector<uint8_t> der, publicKeyDer;
    if (Status probe = crypto::signP256(privatePem, archive.data(), archive.size(), der, publicKeyDer); !probe)
        return probe;
    signedArchive = archiveForSigning(archive.data(), archive.size(), keyFingerprint(publicKeyDer));
    if (Status signedOk = crypto::signP256(privatePem, signedArchive.data(), signedArchive.size(), der, publicKeyDer);
        !signedOk)
        return signedOk;
    signedArchive.insert(signedArchive.end(), der.begin(), der.end());
    return {};
}

PayloadTrust& payloadTrust() {
    static PayloadTrust trust;
    return trust;
}

namespace {
const PublicKey* matchingKey(const PayloadTrust& trust, const std::vector<uint8_t>& bytes, bool& signedAtAll) {
    const ArchiveSignature signature = findArchiveSignature(bytes.data(), bytes.size());
    signedAtAll = signature.present;
    uint8_t rs[64];
    if (!signature.present || !signatureFromDer(signature.der.data(), signature.der.size(), rs)) return nullptr;
    for (const PublicKey& key : trust.keys)
        if (crypto::verifyP256(key.xy, bytes.data(), signature.signedLength, rs)) return &key;
    return nullptr;
}
}  // namespace

Status checkPayloadTrust(const PayloadTrust& trust, std::string_view type, const std::vector<uint8_t>& bytes) {
    if (trust.keys.empty()) return {};
    bool signedAtAll = false;
    if (isArchive(type)) {
        if (const PublicKey* key = matchingKey(trust, bytes, signedAtAll)) {
            logLine("signed by trusted key ", key->fingerprint);
            return {};
        }
    }
    if (signedAtAll) return Status::failure(ErrorKind::BadFormat, std::string(noTrustedKeyReason));
    if (trust.allowUnsigned) return {};
    return Status::failure(ErrorKind::BadFormat, std::string(notSignedReason));
}

std::string trustedSigner(const PayloadTrust& trust, const std::vector<uint8_t>& archive) {
    bool signedAtAll = false;
    const PublicKey* key = matchingKey(trust, archive, signedAtAll);
    return key != nullptr ? key->fingerprint : std::string();
}

BuiltInTrustedKeys::BuiltInTrustedKeys(const char* const* pems, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        PublicKey key;
        std::string why;
        // The build checks the files it takes the keys from; a key that still does not parse is logged.
        if (!parsePublicKeyPem(pems[i], key, &why)) logLine("built-in trusted key ", i + 1, " ignored: ", why);
        else payloadTrust().keys.push_back(std::move(key));
    }
}
