#include <cstddef>
#include <cstdint>
#include <string_view>
#include "payload/archive.h"
#include "payload/signature.h"

namespace {
// A public key only (its private half was thrown away): the check runs to the crypto call.
const char* const publicKey =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEPxU4QfsQIb8zlfa7PesSy6q+9sFX\n"
    "vIlASZRl6PzADMvrl+fWY7AvzhgD+qkhueJYazL8kAY2XxTCxKSC+RVT+A==\n"
    "-----END PUBLIC KEY-----\n";
}  // namespace

// The input as a signed archive, as a DER signature and as a PEM key; re-laying it for signing
// ends its directory with the empty signature record.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const PayloadTrust trust = [] {
        PayloadTrust t;
        PublicKey key;
        if (!parsePublicKeyPem(publicKey, key)) __builtin_trap();
        t.keys.push_back(key);
        return t;
    }();
    const ArchiveSignature signature = findArchiveSignature(data, size);
    if (signature.present && (signature.signedLength >= size || signature.der.size() != size - signature.signedLength))
        __builtin_trap();
    (void)checkPayloadTrust(trust, "qor", std::vector<uint8_t>(data, data + size));
    uint8_t rs[64];
    (void)signatureFromDer(data, size, rs);
    PublicKey key;
    if (parsePublicKeyPem(std::string_view(reinterpret_cast<const char*>(data), size), key) && key.der.size() != 91)
        __builtin_trap();
    if (!readArchiveDirectory(data, size).empty()) {
        const std::vector<uint8_t> body = archiveForSigning(data, size, "0123456789abcdef");
        const auto entries = readArchiveDirectory(body.data(), body.size());
        if (entries.empty() || entries.back().type != static_cast<uint8_t>(ArchiveEntryType::Signature) ||
            entries.back().offset != body.size())
            __builtin_trap();
    }
    return 0;
}
