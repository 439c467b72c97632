// The crypto seam: SHA-256 and ECDSA P-256 through the platform's own crypto (one file per
// platform: CNG on Windows, WebCrypto in the browser, libcrypto elsewhere). Keys and signatures
// cross it as raw bytes. In the browser each call waits for WebCrypto's answer under Asyncify
// (see crypto_web.cpp).
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>
#include "base/status.h"

namespace crypto {

using Digest = std::array<uint8_t, 32>;

Digest sha256(const uint8_t* data, size_t size);

// Whether rs (r then s, 32 bytes each) signs the SHA-256 of the message under the P-256 public
// key point xy (x then y, 32 bytes each).
bool verifyP256(const uint8_t* xy, const uint8_t* message, size_t size, const uint8_t* rs);

// Whether xy (x then y, 32 bytes each) is a point of the P-256 curve, usable as a public key.
bool validP256Point(const uint8_t* xy);

// Signs the message with the PEM private key (as openssl writes it): the signature in DER and
// the key's public half as SubjectPublicKeyInfo DER. Not every platform signs.
Status signP256(std::string_view privatePem, const uint8_t* message, size_t size, std::vector<uint8_t>& der,
                std::vector<uint8_t>& publicKeyDer);

}  // namespace crypto
