#include "util/hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <zlib.h>

#include <cstdlib>

namespace qv {

// OpenSSL's digest calls fail only on allocation failure or a broken build;
// neither can be reported meaningfully from a hash, so they end the process.
static void require(int ok) {
    if (!ok) std::abort();
}

// Fetched once: naming the algorithm at every init makes OpenSSL look it up
// in its provider tables again each time.
static const EVP_MD* sha256_method() {
    static const EVP_MD* const md = [] {
        EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        require(fetched != nullptr);
        return fetched;
    }();
    return md;
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    require(ctx_ != nullptr);
    reset();
}

void Sha256::reset() { require(EVP_DigestInit_ex2(static_cast<EVP_MD_CTX*>(ctx_), sha256_method(), nullptr)); }

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(ByteSpan data) {
    require(EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()));
}

Digest Sha256::finish() {
    Digest d;
    unsigned int len = 0;
    require(EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), d.data(), &len));
    return d;
}

Digest sha256(std::initializer_list<ByteSpan> parts) {
    // One context per thread, set up again for every digest.
    thread_local Sha256 h;
    h.reset();
    for (ByteSpan p : parts) h.update(p);
    return h.finish();
}

// Fetched once, as the digest is.
static EVP_MAC* hmac_method() {
    static EVP_MAC* const mac = [] {
        EVP_MAC* fetched = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        require(fetched != nullptr);
        return fetched;
    }();
    return mac;
}

HmacSha256::HmacSha256(ByteSpan key) : ctx_(EVP_MAC_CTX_new(hmac_method())) {
    require(ctx_ != nullptr);
    char digest_name[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string("digest", digest_name, 0),
        OSSL_PARAM_construct_end(),
    };
    require(EVP_MAC_init(static_cast<EVP_MAC_CTX*>(ctx_), key.data(), key.size(), params));
}

HmacSha256::~HmacSha256() { EVP_MAC_CTX_free(static_cast<EVP_MAC_CTX*>(ctx_)); }

// Without a key, init starts again from the keyed state the context keeps.
void HmacSha256::restart() { require(EVP_MAC_init(static_cast<EVP_MAC_CTX*>(ctx_), nullptr, 0, nullptr)); }

void HmacSha256::update(ByteSpan data) {
    require(EVP_MAC_update(static_cast<EVP_MAC_CTX*>(ctx_), data.data(), data.size()));
}

Digest HmacSha256::finish() {
    Digest d;
    size_t len = 0;
    require(EVP_MAC_final(static_cast<EVP_MAC_CTX*>(ctx_), d.data(), &len, d.size()));
    return d;
}

Digest hmac_sha256(ByteSpan key, std::initializer_list<ByteSpan> parts) {
    HmacSha256 mac(key);
    for (ByteSpan p : parts) mac.update(p);
    return mac.finish();
}

uint32_t crc32(ByteSpan data, uint32_t seed) {
    uLong crc = seed;
    const uint8_t* p = data.data();
    size_t n = data.size();
    while (n > 0) {  // zlib takes a uInt length
        uInt chunk = n > 0x40000000u ? 0x40000000u : uInt(n);
        crc = ::crc32(crc, p, chunk);
        p += chunk;
        n -= chunk;
    }
    return uint32_t(crc);
}

bool equal_constant_time(ByteSpan a, ByteSpan b) {
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void wipe(void* p, size_t n) { OPENSSL_cleanse(p, n); }

}  // namespace qv
