// SHA-256 and SHA-1 of report bytes (OpenSSL's libcrypto, which the HTTPS
// transport's libcurl already brings): the manifest's member hashes, the
// check of a downloaded report against its listing, and the page's own style
// hash for its Content-Security-Policy.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

// An incremental digest; add pieces, then take the hex or base64 form once.
struct zudiag_view_digest {
    evp_md_ctx_st *context = nullptr;
    bool failed = false;

    // sha1: SHA-1 instead of SHA-256.
    explicit zudiag_view_digest(bool sha1 = false);
    ~zudiag_view_digest();
    zudiag_view_digest(const zudiag_view_digest &) = delete;
    zudiag_view_digest &operator=(const zudiag_view_digest &) = delete;

    void add(const void *data, size_t size);
    // Lowercase hex, or "" when the digest could not be made.
    std::string hex();
    // Standard base64 with padding, or "".
    std::string base64();
};

// One-call forms.
std::string zudiag_view_sha256_hex(std::string_view bytes);
std::string zudiag_view_sha1_hex(std::string_view bytes);
std::string zudiag_view_sha256_base64(std::string_view bytes);
