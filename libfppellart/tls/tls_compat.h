// The few mbed TLS calls whose form depends on the library's major version.
// The layer is built against mbed TLS 2.28; these wrappers are the only
// place that names version-specific fields or signatures.
#pragma once

#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/version.h>

#if MBEDTLS_VERSION_MAJOR != 2
#error "the TLS layer is written for mbed TLS 2.28"
#endif

namespace tlscompat {

// The handshake state number that means "over" (16 in mbed TLS 2.28).
constexpr int kHandshakeOver = MBEDTLS_SSL_HANDSHAKE_OVER;
static_assert(kHandshakeOver == 16, "handshake-over state number");

// Current handshake state of a session.
inline int State(const mbedtls_ssl_context* ssl) { return ssl->state; }

// Allows TLS 1.2 only (protocol version 3.3).
inline void PinTls12(mbedtls_ssl_config* conf) {
    mbedtls_ssl_conf_min_version(conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
    mbedtls_ssl_conf_max_version(conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
}

// Parses a private key without password.
inline int ParseKey(mbedtls_pk_context* pk, const unsigned char* key, size_t length) {
    return mbedtls_pk_parse_key(pk, key, length, nullptr, 0);
}

// The limit on incoming fragments.
inline size_t InputMaxFragment(const mbedtls_ssl_context* ssl) { return mbedtls_ssl_get_input_max_frag_len(ssl); }

}  // namespace tlscompat
