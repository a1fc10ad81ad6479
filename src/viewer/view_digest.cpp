// Digests through libcrypto's EVP interface (see view_digest.h).
#include "viewer/view_digest.h"

#include <openssl/evp.h>

namespace {

// Finishes the context into bytes; false when it failed at any point.
bool finish(zudiag_view_digest *digest, unsigned char *out, unsigned int *length) {
    if (digest->failed || digest->context == nullptr ||
        EVP_DigestFinal_ex(digest->context, out, length) != 1) {
        // The failure sticks, so a later call stops at the first test and does not reach libcrypto
        // again.
        digest->failed = true;
        return false;
    }
    // A second finish would be undefined: the digest is spent.
    digest->failed = true;
    return true;
}

} // namespace

zudiag_view_digest::zudiag_view_digest(bool sha1) {
    // A failed allocation or setup throws nothing. It is kept in the flag, add then does nothing,
    // and the text forms return "".
    context = EVP_MD_CTX_new();
    failed = context == nullptr ||
             EVP_DigestInit_ex(context, sha1 ? EVP_sha1() : EVP_sha256(), nullptr) != 1;
}

zudiag_view_digest::~zudiag_view_digest() {
    EVP_MD_CTX_free(context);
}

void zudiag_view_digest::add(const void *data, size_t size) {
    // An empty piece leaves the digest unchanged, so it is skipped along with any null pointer an
    // empty view may carry. After hex or base64 the flag is set too, so later pieces are ignored.
    if (!failed && size != 0 && EVP_DigestUpdate(context, data, size) != 1) {
        failed = true;
    }
}

// Taking either form spends the digest: a second hex, or a base64 after it, returns "".
std::string zudiag_view_digest::hex() {
    unsigned char bytes[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!finish(this, bytes, &length)) {
        return "";
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; i++) {
        // The high half of the byte comes first, so 0xAF gives "af", and a 32-byte SHA-256 gives
        // 64 digits.
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 15];
    }
    return text;
}

std::string zudiag_view_digest::base64() {
    unsigned char bytes[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!finish(this, bytes, &length)) {
        return "";
    }
    // Base64 writes four characters for each three bytes begun, and EVP_EncodeBlock adds a
    // terminating zero, hence the extra byte. A SHA-256 of 32 bytes takes 4 * 11 = 44 characters.
    unsigned char text[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
    int written = EVP_EncodeBlock(text, bytes, (int)length);
    return written > 0 ? std::string((const char *)text, (size_t)written) : std::string();
}

std::string zudiag_view_sha256_hex(std::string_view bytes) {
    zudiag_view_digest digest;
    digest.add(bytes.data(), bytes.size());
    return digest.hex();
}

std::string zudiag_view_sha1_hex(std::string_view bytes) {
    zudiag_view_digest digest(true);
    digest.add(bytes.data(), bytes.size());
    return digest.hex();
}

std::string zudiag_view_sha256_base64(std::string_view bytes) {
    zudiag_view_digest digest;
    digest.add(bytes.data(), bytes.size());
    return digest.base64();
}
