/*
 * Decides by an ECDSA P-256 signature whether a payload may be loaded, and signs archives so that
 * they pass. The Signature entry in an archive's directory splits the file at its offset: the
 * bytes before it are signed, and those from it to the end are the DER signature. Signing
 * therefore writes the directory with that entry first, then signs and appends; checking finds the
 * entry, unpacks r and s and tries the trusted keys. Key texts are noted during static
 * initialisation and parsed once, at the first payloadTrust() call, so one registered later is not
 * picked up.
 */
#include "payload/signature.h"
#include <algorithm>
#include <cstring>
#include "diag/log.h"
#include "payload/archive.h"
#include "payload/crypto.h"
#include "payload/key_shape.h"

namespace {

// Least significant byte first: 0x01020304 is stored as 04 03 02 01.
void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// The length has a single byte, so longer text is cut to 255. The size sum in archiveForSigning
// uses the same cap and must stay in step with it.
void putText(std::vector<uint8_t>& out, const std::string& text) {
    const size_t n = std::min<size_t>(text.size(), 255);
    out.push_back(static_cast<uint8_t>(n));
    out.insert(out.end(), text.begin(), text.begin() + static_cast<long>(n));
}

bool isArchive(std::string_view type) {
    return type.size() == 3 && (type[0] | 0x20) == 'q' && (type[1] | 0x20) == 'o' && (type[2] | 0x20) == 'r';
}

}  // namespace

// Writes to key only after the shape and the curve check have passed, so a refused text leaves it
// as it was.
bool parsePublicKeyPem(std::string_view pem, PublicKey& key, std::string* why) {
    uint8_t der[key_shape::uncompressedSize] = {};
    const KeyShape shape = pemKeyShape(pem, der);
    if (shape != KeyShape::P256) {
        if (why != nullptr) *why = std::string(keyShapeReason(shape));
        return false;
    }
    // The last 64 bytes of the DER are the point's x and y, 32 bytes each.
    const uint8_t* point = der + key_shape::uncompressedSize - 64;
    if (!crypto::validP256Point(point)) {
        if (why != nullptr) *why = "not usable: the public key's point does not lie on the P-256 curve";
        return false;
    }
    std::memcpy(key.xy, point, 64);
    key.der.assign(std::begin(der), std::end(der));
    key.fingerprint = keyFingerprint(key.der);
    return true;
}

bool signatureFromDer(const uint8_t* der, size_t size, uint8_t rs[64]) {
    // SEQUENCE { INTEGER r, INTEGER s } in strict DER, as openssl writes and checks it: short
    // lengths only (a P-256 signature is at most 72 bytes), each integer positive and minimal (a
    // leading 00 only where the next byte has its top bit set), nothing after the sequence.
    if (size < 8 || der[0] != 0x30 || der[1] >= 0x80 || static_cast<size_t>(der[1]) + 2 != size) return false;
    size_t pos = 2;
    for (int i = 0; i < 2; ++i) {
        if (pos + 2 > size || der[pos] != 0x02) return false;
        size_t n = der[pos + 1];
        pos += 2;
        // 33 allows for 32 bytes of value behind a leading 00.
        if (n == 0 || n > 33 || pos + n > size) return false;
        const uint8_t* value = der + pos;
        pos += n;
        if (value[0] & 0x80) return false;                              // negative
        if (n > 1 && value[0] == 0 && (value[1] & 0x80) == 0) return false;  // superfluous leading 00
        if (value[0] == 0) {
            ++value;
            --n;
        }
        if (n > 32) return false;
        // Right-aligned in 32 bytes: a 31-byte r gets one zero byte in front. As r is stored
        // before s is parsed, rs may be half filled when the result is false.
        uint8_t* half = rs + 32 * i;
        std::memset(half, 0, 32);
        std::memcpy(half + 32 - n, value, n);
    }
    return pos == size;
}

// Takes the first 8 bytes of the SHA-256 digest, giving 16 lower-case hex digits.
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

// The first Signature entry decides; if its offset lies inside the magic or past the data, the
// archive counts as unsigned. The signature runs to the end of the data whatever length the entry
// states, as archiveForSigning writes 0 there.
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

// Rebuilds the archive so that it ends exactly at the offset its new, last Signature entry names.
// Earlier Signature entries are dropped, and only the ranges of the remaining entries are copied.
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
    // The offsets are absolute, so the directory's size must be known before the first entry is
    // written. The extra 1 is the closing zero byte; an entry named "signature" with a 16-digit
    // version and no extra takes 37 bytes.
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
        // Must skip the same entries, and cut lengths the same way, as the loop above; otherwise
        // every later offset would point to the wrong bytes.
        if (&e == &entries.back() || e.offset == 0 || e.offset >= size) continue;
        out.insert(out.end(), data + e.offset, data + e.offset + std::min<size_t>(e.length, size - e.offset));
    }
    return out;
}

// Use signedArchive only on success: it is filled before the second signing, so a failure there
// leaves it without a signature.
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
    // Lands at the offset in the Signature entry, because the rebuilt archive ends there.
    signedArchive.insert(signedArchive.end(), der.begin(), der.end());
    return {};
}

namespace {
// The PEM texts of the keys compiled into this build, registered during static initialisation
// (before main, when nothing else is ready: they are only noted here and parsed on first use).
std::vector<const char*>& builtInPems() {
    // Local to the function, so it is constructed on first use, whichever source file's
    // registration runs first.
    static std::vector<const char*> pems;
    return pems;
}
}  // namespace

PayloadTrust& payloadTrust() {
    static PayloadTrust trust = [] {
        PayloadTrust made;
        // Counts the texts before parsing: of 2 texts with 1 refused, this stays 2 while keys
        // holds 1.
        made.builtInGiven = builtInPems().size();
        for (size_t i = 0; i < builtInPems().size(); ++i) {
            PublicKey key;
            std::string why;
            if (parsePublicKeyPem(builtInPems()[i], key, &why)) made.keys.push_back(std::move(key));
            else made.builtInRefused.push_back("built-in trusted key " + std::to_string(i + 1) + ": " + why);
        }
        return made;
    }();
    return trust;
}

namespace {
// Returns the trusted key that verifies the signature, as a pointer into trust.keys. signedAtAll
// reports that a signature entry was found even when its DER is malformed or no key fits, so the
// caller can tell a failed signature from none.
const PublicKey* matchingKey(const PayloadTrust& trust, const std::vector<uint8_t>& bytes, bool& signedAtAll) {
    const ArchiveSignature signature = findArchiveSignature(bytes.data(), bytes.size());
    signedAtAll = signature.present;
    uint8_t rs[64];
    if (!signature.present || !signatureFromDer(signature.der.data(), signature.der.size(), rs)) return nullptr;
    // Tries the keys in turn without regard to the fingerprint the archive names, which serves
    // only for messages.
    for (const PublicKey& key : trust.keys)
        if (crypto::verifyP256(key.xy, bytes.data(), signature.signedLength, rs)) return &key;
    return nullptr;
}
}  // namespace

std::string noUsableKeyReason(const PayloadTrust& trust) {
    return "this build was given " + std::to_string(trust.builtInGiven) +
           " trusted key(s) and none of them is usable, so it takes no payload";
}

// Words a refusal already made: the fingerprint in the archive only selects which explanation is
// given.
std::string untrustedSignatureReason(const PayloadTrust& trust, const ArchiveSignature& signature) {
    const std::string head = std::string(noTrustedKeyReason) + ": ";
    if (signature.keyFingerprint.empty())
        return head + "the signature names no key: the archive was changed after it was signed, or another key signed it";
    for (const PublicKey& key : trust.keys)
        if (key.fingerprint == signature.keyFingerprint)
            return head + "the archive was changed after it was signed by trusted key " + key.fingerprint +
                   " (its signature does not match its contents)";
    return head + "signed by a key this build does not trust (fingerprint " + signature.keyFingerprint + ")";
}

// Judges by the type alone, before the bytes are needed. An archive passes here even when no key
// is usable, since checkPayloadTrust decides on it from its contents.
Status checkPayloadTypeTrust(const PayloadTrust& trust, std::string_view type) {
    if (!trust.enforced() || isArchive(type)) return {};
    if (trust.keys.empty()) return Status::failure(ErrorKind::NotTrusted, noUsableKeyReason(trust));
    if (trust.allowUnsigned) return {};
    return Status::failure(ErrorKind::NotTrusted, std::string(notSignedReason));
}

Status checkPayloadTrust(const PayloadTrust& trust, std::string_view type, const std::vector<uint8_t>& bytes) {
    if (!trust.enforced()) return {};
    // A build made to take only signed payloads never falls back to taking everything.
    if (trust.keys.empty()) return Status::failure(ErrorKind::NotTrusted, noUsableKeyReason(trust));
    bool signedAtAll = false;
    if (isArchive(type)) {
        if (const PublicKey* key = matchingKey(trust, bytes, signedAtAll)) {
            logLine("signed by trusted key ", key->fingerprint);
            return {};
        }
    }
    // Comes before allowUnsigned: that setting admits payloads without a signature, not an archive
    // whose signature no trusted key verifies.
    if (signedAtAll)
        return Status::failure(ErrorKind::NotTrusted,
                               untrustedSignatureReason(trust, findArchiveSignature(bytes.data(), bytes.size())));
    if (trust.allowUnsigned) return {};
    return Status::failure(ErrorKind::NotTrusted, std::string(notSignedReason));
}

// Empty both for an unsigned archive and for one that no trusted key verifies.
std::string trustedSigner(const PayloadTrust& trust, const std::vector<uint8_t>& archive) {
    bool signedAtAll = false;
    const PublicKey* key = matchingKey(trust, archive, signedAtAll);
    return key != nullptr ? key->fingerprint : std::string();
}

// Copies only the pointers, so the texts must stay valid until payloadTrust() has parsed them.
BuiltInTrustedKeys::BuiltInTrustedKeys(const char* const* pems, size_t count) {
    builtInPems().insert(builtInPems().end(), pems, pems + count);
}
