// The crypto seam in the browser (and in Node, where the WebAssembly build's tests run): WebCrypto,
// crypto.subtle, nothing bundled. WebCrypto answers with promises, so each function here waits for
// its answer under Asyncify (EM_ASYNC_JS): the module unwinds at the call and is rewound when the
// promise settles. They may be called only where the module can unwind, which on the page is
// inside zrv_run (start-up parses the built-in keys and loads the payload there, the signature
// check included) and in the tests inside main. EM_ASYNC_JS functions are Asyncify imports of
// their own, and the link (-sASYNCIFY) instruments every function that may reach one. The page
// does not sign.
#include <emscripten.h>
#include "payload/crypto.h"

namespace {

// Each copies what it reads from the module's memory before its first wait: the page's other
// calls into the module may grow the memory while this one waits.

// SHA-256 of the bytes into digest (32 bytes): 1, or 0 when WebCrypto is not there.
EM_ASYNC_JS(int, zrv_webcrypto_sha256, (const uint8_t* data, size_t size, uint8_t* digest), {
    const subtle = globalThis.crypto && globalThis.crypto.subtle;
    if (!subtle) {
        err('no WebCrypto (crypto.subtle): SHA-256 and signatures cannot be checked here');
        return 0;
    }
    const bytes = HEAPU8.slice(data >>> 0, (data >>> 0) + (size >>> 0));
    try {
        HEAPU8.set(new Uint8Array(await subtle.digest('SHA-256', bytes)), digest >>> 0);
        return 1;
    } catch (e) {
        err('SHA-256: ' + e);
        return 0;
    }
});

// Whether WebCrypto takes the point xy (x then y, 32 bytes each) as a P-256 key: 1, or 0 when it
// refuses it (DataError, for a point off the curve, the coordinates not below p included).
EM_ASYNC_JS(int, zrv_webcrypto_p256_key, (const uint8_t* xy), {
    const subtle = globalThis.crypto && globalThis.crypto.subtle;
    if (!subtle) {
        err('no WebCrypto (crypto.subtle): keys cannot be checked here');
        return 0;
    }
    const point = new Uint8Array(65);
    point[0] = 4;  // uncompressed: 04, x, y
    point.set(HEAPU8.subarray(xy >>> 0, (xy >>> 0) + 64), 1);
    try {
        await subtle.importKey('raw', point, {name: 'ECDSA', namedCurve: 'P-256'}, false, ['verify']);
        return 1;
    } catch (e) {
        return 0;
    }
});

// Whether rs (r then s, 32 bytes each) signs the message under the key xy: 1, or 0 when it does
// not or WebCrypto refuses the key.
EM_ASYNC_JS(int, zrv_webcrypto_p256_verify, (const uint8_t* xy, const uint8_t* message, size_t size, const uint8_t* rs), {
    const subtle = globalThis.crypto && globalThis.crypto.subtle;
    if (!subtle) {
        err('no WebCrypto (crypto.subtle): signatures cannot be checked here');
        return 0;
    }
    const point = new Uint8Array(65);
    point[0] = 4;
    point.set(HEAPU8.subarray(xy >>> 0, (xy >>> 0) + 64), 1);
    const signature = HEAPU8.slice(rs >>> 0, (rs >>> 0) + 64);
    const signed = HEAPU8.slice(message >>> 0, (message >>> 0) + (size >>> 0));
    let key;
    try {
        key = await subtle.importKey('raw', point, {name: 'ECDSA', namedCurve: 'P-256'}, false, ['verify']);
    } catch (e) {
        return 0;  // no point of the curve
    }
    try {
        return await subtle.verify({name: 'ECDSA', hash: 'SHA-256'}, key, signature, signed) ? 1 : 0;
    } catch (e) {
        err('ECDSA: ' + e);
        return 0;
    }
});

}  // namespace

namespace crypto {

Digest sha256(const uint8_t* data, size_t size) {
    Digest digest{};
    if (zrv_webcrypto_sha256(data, size, digest.data()) != 1) digest.fill(0);
    return digest;
}

bool validP256Point(const uint8_t* xy) { return zrv_webcrypto_p256_key(xy) == 1; }

// WebCrypto takes the signature as r then s, 32 bytes each, as it is here. It refuses r or s of 0
// or not below the group order, and takes a high s (n - s), as libcrypto and CNG do.
bool verifyP256(const uint8_t* xy, const uint8_t* message, size_t size, const uint8_t* rs) {
    return zrv_webcrypto_p256_verify(xy, message, size, rs) == 1;
}

Status signP256(std::string_view, const uint8_t*, size_t, std::vector<uint8_t>&, std::vector<uint8_t>&) {
    return Status::failure(ErrorKind::Unsupported, "this build does not sign");
}

}  // namespace crypto
