// The crypto seam on Windows: CNG (bcrypt.dll), nothing bundled.
#include <windows.h>
#include <bcrypt.h>
#include <cstring>
#include "payload/crypto.h"
#include "payload/p256_field.h"

namespace crypto {
namespace {

constexpr NTSTATUS statusSuccess = 0;

class Algorithm {
public:
    explicit Algorithm(const wchar_t* name) {
        if (BCryptOpenAlgorithmProvider(&handle_, name, nullptr, 0) != statusSuccess) handle_ = nullptr;
    }
    ~Algorithm() {
        if (handle_ != nullptr) BCryptCloseAlgorithmProvider(handle_, 0);
    }
    Algorithm(const Algorithm&) = delete;
    Algorithm& operator=(const Algorithm&) = delete;
    BCRYPT_ALG_HANDLE get() const { return handle_; }

private:
    BCRYPT_ALG_HANDLE handle_ = nullptr;
};

bool hash(const uint8_t* data, size_t size, Digest& digest) {
    Algorithm sha(BCRYPT_SHA256_ALGORITHM);
    if (sha.get() == nullptr) return false;
    BCRYPT_HASH_HANDLE h = nullptr;
    if (BCryptCreateHash(sha.get(), &h, nullptr, 0, nullptr, 0, 0) != statusSuccess) return false;
    bool ok = true;
    // BCryptHashData takes a 32-bit length: feed large inputs in pieces.
    while (ok && size > 0) {
        const ULONG piece = size > 0x40000000u ? 0x40000000u : static_cast<ULONG>(size);
        ok = BCryptHashData(h, const_cast<PUCHAR>(data), piece, 0) == statusSuccess;
        data += piece;
        size -= piece;
    }
    ok = ok && BCryptFinishHash(h, digest.data(), static_cast<ULONG>(digest.size()), 0) == statusSuccess;
    BCryptDestroyHash(h);
    return ok;
}

}  // namespace

Digest sha256(const uint8_t* data, size_t size) {
    Digest digest{};
    if (!hash(data, size, digest)) digest.fill(0);
    return digest;
}

namespace {
// The key with the point xy, or null when CNG refuses it (a point off the curve).
BCRYPT_KEY_HANDLE importPublicKey(const Algorithm& ecdsa, const uint8_t* xy) {
    if (ecdsa.get() == nullptr) return nullptr;
    uint8_t blob[sizeof(BCRYPT_ECCKEY_BLOB) + 64];
    BCRYPT_ECCKEY_BLOB header{BCRYPT_ECDSA_PUBLIC_P256_MAGIC, 32};
    std::memcpy(blob, &header, sizeof header);
    std::memcpy(blob + sizeof header, xy, 64);
    BCRYPT_KEY_HANDLE key = nullptr;
    if (BCryptImportKeyPair(ecdsa.get(), nullptr, BCRYPT_ECCPUBLIC_BLOB, &key, blob, sizeof blob, 0) != statusSuccess)
        return nullptr;
    return key;
}
}  // namespace

// CNG checks the point when it imports a key, but not every implementation of it does: the point
// is checked here too.
bool validP256Point(const uint8_t* xy) {
    if (!p256::pointOnCurve(xy)) return false;
    Algorithm ecdsa(BCRYPT_ECDSA_P256_ALGORITHM);
    BCRYPT_KEY_HANDLE key = importPublicKey(ecdsa, xy);
    if (key == nullptr) return false;
    BCryptDestroyKey(key);
    return true;
}

bool verifyP256(const uint8_t* xy, const uint8_t* message, size_t size, const uint8_t* rs) {
    Digest digest{};
    if (!hash(message, size, digest)) return false;
    Algorithm ecdsa(BCRYPT_ECDSA_P256_ALGORITHM);
    BCRYPT_KEY_HANDLE key = importPublicKey(ecdsa, xy);
    if (key == nullptr) return false;
    const bool good = BCryptVerifySignature(key, nullptr, digest.data(), static_cast<ULONG>(digest.size()),
                                            const_cast<PUCHAR>(rs), 64, 0) == statusSuccess;
    BCryptDestroyKey(key);
    return good;
}

Status signP256(std::string_view, const uint8_t*, size_t, std::vector<uint8_t>&, std::vector<uint8_t>&) {
    return Status::failure(ErrorKind::Unsupported, "signing is done with zrvpack on Linux");
}

}  // namespace crypto
