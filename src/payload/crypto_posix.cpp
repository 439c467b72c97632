// The crypto seam on Linux: OpenSSL's libcrypto.
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <memory>
#include "payload/crypto.h"

namespace crypto {
namespace {

// One deleter for all the libcrypto types used here: the pointer's type selects the matching free
// function.
struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
    void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

// SubjectPublicKeyInfo of a P-256 key up to its uncompressed point.
constexpr uint8_t p256KeyPrefix[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01, 0x06,
                                     0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00, 0x04};

// Takes the oldest queued error as text, then empties the queue so that a later failure is not
// reported with a stale cause.
std::string lastError() {
    const unsigned long code = ERR_get_error();
    char text[256] = "unknown error";
    if (code != 0) ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    return text;
}

}  // namespace

Digest sha256(const uint8_t* data, size_t size) {
    Digest digest{};
    unsigned int n = 0;
    EVP_Digest(data, size, digest.data(), &n, EVP_sha256(), nullptr);
    return digest;
}

// The key with the point xy; empty when libcrypto refuses it (a point off the curve).
Owned<EVP_PKEY> publicKey(const uint8_t* xy) {
    uint8_t spki[sizeof p256KeyPrefix + 64];
    std::copy(std::begin(p256KeyPrefix), std::end(p256KeyPrefix), spki);
    std::copy(xy, xy + 64, spki + sizeof p256KeyPrefix);
    // d2i_PUBKEY advances the pointer it is given, so it gets a separate variable.
    const unsigned char* p = spki;
    Owned<EVP_PKEY> key(d2i_PUBKEY(nullptr, &p, static_cast<long>(sizeof spki)));
    // A refused point leaves errors in the queue, which would otherwise turn up in a later
    // lastError().
    ERR_clear_error();
    return key;
}

bool validP256Point(const uint8_t* xy) { return publicKey(xy) != nullptr; }

// EVP_DigestVerify expects an ECDSA signature in DER, so the raw r and s are first put into an
// ECDSA_SIG and encoded from there.
bool verifyP256(const uint8_t* xy, const uint8_t* message, size_t size, const uint8_t* rs) {
    Owned<EVP_PKEY> key = publicKey(xy);
    Owned<ECDSA_SIG> sig(ECDSA_SIG_new());
    if (!key || !sig) {
        ERR_clear_error();
        return false;
    }
    BIGNUM* r = BN_bin2bn(rs, 32, nullptr);
    BIGNUM* s = BN_bin2bn(rs + 32, 32, nullptr);
    // ECDSA_SIG_set0 takes ownership of r and s only when it succeeds. On failure they are still
    // ours to free, and BN_free accepts null.
    if (r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return false;
    }
    // With a null pointer, i2d_ECDSA_SIG allocates the buffer itself, hence the OPENSSL_free
    // below.
    unsigned char* der = nullptr;
    const int derLength = i2d_ECDSA_SIG(sig.get(), &der);
    Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    // Only 1 means a valid signature: a mismatch gives 0 and other errors may give a negative
    // value, so the results are not tested as booleans.
    const bool good = derLength > 0 && ctx &&
                      EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
                      EVP_DigestVerify(ctx.get(), der, static_cast<size_t>(derLength), message, size) == 1;
    OPENSSL_free(der);
    ERR_clear_error();
    return good;
}

Status signP256(std::string_view privatePem, const uint8_t* message, size_t size, std::vector<uint8_t>& der,
                std::vector<uint8_t>& publicKeyDer) {
    Owned<BIO> bio(BIO_new_mem_buf(privatePem.data(), static_cast<int>(privatePem.size())));
    Owned<EVP_PKEY> key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key) return Status::failure(ErrorKind::BadFormat, "not a private key (" + lastError() + ")");
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC || EVP_PKEY_get_bits(key.get()) != 256)
        return Status::failure(ErrorKind::BadFormat, "not an ECDSA P-256 private key");
    unsigned char* spki = nullptr;
    const int spkiLength = i2d_PUBKEY(key.get(), &spki);
    if (spkiLength <= 0) return Status::failure(ErrorKind::BadFormat, "no public key: " + lastError());
    // Filled before the signing starts, so a failure further down leaves publicKeyDer set. Callers
    // should go by the returned Status, not by the outputs.
    publicKeyDer.assign(spki, spki + spkiLength);
    OPENSSL_free(spki);
    Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    size_t length = 0;
    // The call with a null buffer only asks for the largest size the signature can have.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &length, message, size) != 1)
        return Status::failure(ErrorKind::Io, "cannot sign: " + lastError());
    der.resize(length);
    if (EVP_DigestSign(ctx.get(), der.data(), &length, message, size) != 1)
        return Status::failure(ErrorKind::Io, "cannot sign: " + lastError());
    // The DER length varies with the values of r and s. For P-256 the size asked for can be 72
    // while 70 bytes are written, and the unused tail must not stay in the signature.
    der.resize(length);
    return {};
}

}  // namespace crypto
