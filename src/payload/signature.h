// Signed upgrade archives. The signature is an archive entry of its own type (older tools skip
// it): the last directory record, whose offset is where the signature bytes begin. Everything
// before that offset (the header, the whole directory with the signature record, every other
// entry's bytes) is signed; from the offset to the archive's end lies the ECDSA P-256 signature
// over SHA-256 of those bytes, DER-encoded as `openssl dgst -sha256 -sign` writes it. The record's
// length field is 0 and its version holds the signing key's fingerprint.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>
#include "base/status.h"

struct PublicKey {
    std::vector<uint8_t> der;  // SubjectPublicKeyInfo
    uint8_t xy[64] = {};       // the point, x then y
    std::string fingerprint;   // SHA-256 of der, first 16 hex digits
};

// A P-256 public key from PEM ("BEGIN PUBLIC KEY"): one key, its point uncompressed and on the
// curve; false with the reason when it is none.
bool parsePublicKeyPem(std::string_view pem, PublicKey& key, std::string* why = nullptr);
// r and s (32 bytes each) from a DER ECDSA signature; false unless it is exactly one, in strict DER.
bool signatureFromDer(const uint8_t* der, size_t size, uint8_t rs[64]);
// First 16 hex digits of SHA-256 of a public key's DER.
std::string keyFingerprint(const std::vector<uint8_t>& publicKeyDer);

struct ArchiveSignature {
    bool present = false;         // a signature record with signature bytes
    uint32_t signedLength = 0;    // bytes [0, signedLength) are signed
    std::vector<uint8_t> der;     // the signature bytes
    std::string keyFingerprint;   // as the record names it
};
ArchiveSignature findArchiveSignature(const uint8_t* data, size_t size);

// The archive without a signature (an older one dropped), laid out anew with an empty
// signature record at the end of its directory: sign the result, then append the signature.
std::vector<uint8_t> archiveForSigning(const uint8_t* data, size_t size, std::string_view fingerprint);
// Signs an archive (an older signature is replaced); the signed archive, or the reason.
Status signArchive(const std::vector<uint8_t>& archive, std::string_view privatePem, std::vector<uint8_t>& signedArchive);

inline constexpr std::string_view notSignedReason = "not signed";
inline constexpr std::string_view noTrustedKeyReason = "signature does not match any trusted key";

// Which payloads this tool takes. Without keys, all of them; with keys, only archives signed by
// one of the keys (unsigned ones and loose image files as well when unsigned ones are allowed).
// A build given keys of which none is usable takes nothing at all.
struct PayloadTrust {
    std::vector<PublicKey> keys;
    bool allowUnsigned = false;
    size_t builtInGiven = 0;                  // keys compiled into this build
    std::vector<std::string> builtInRefused;  // "built-in trusted key N: why", for the log
    bool enforced() const { return !keys.empty() || builtInGiven > 0; }
};
// The process's trust: the built-in keys parsed on first use (the program adds --trust keys).
PayloadTrust& payloadTrust();
// Why a build given keys, none of them usable, refuses every payload.
std::string noUsableKeyReason(const PayloadTrust& trust);
// Why a signed archive that no trusted key checks is refused: noTrustedKeyReason, then what the
// signature record tells. It names the signing key: a key the trust does not hold, or one of its
// keys, whose signature then no longer fits the bytes (changed after signing).
std::string untrustedSignatureReason(const PayloadTrust& trust, const ArchiveSignature& signature);

// Whether the trust can take a payload of this type (its extension) at all, before a byte of it
// is read: a loose image file can never carry a signature. An archive passes, to be checked by
// its bytes.
Status checkPayloadTypeTrust(const PayloadTrust& trust, std::string_view type);
// Whether the trust takes a payload of this type (its extension) holding these bytes.
Status checkPayloadTrust(const PayloadTrust& trust, std::string_view type, const std::vector<uint8_t>& bytes);
// The fingerprint of the trusted key whose signature the archive carries; empty when none.
std::string trustedSigner(const PayloadTrust& trust, const std::vector<uint8_t>& archive);

// Built-in keys (a table generated at build time) register themselves before main; they are
// parsed when payloadTrust() is first asked.
struct BuiltInTrustedKeys {
    BuiltInTrustedKeys(const char* const* pems, size_t count);
};
