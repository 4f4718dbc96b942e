// The TLS layer: one TLS 1.2 endpoint per process over transport callbacks
// supplied by the caller. It configures mbed TLS from a parameter record,
// drives the handshake in bounded steps, reads and writes application data
// and reports through the security log.
//
// Threads: set-up, handshake, read, write and release are serialised by one
// process-wide lock, so a release can never free the session under a
// running read; the transport callbacks run inside those calls. The state
// query takes no lock: the link's frame reader asks for it while a
// handshake (holding the lock) waits for the very records it delivers.
#pragma once

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <cstddef>
#include <cstdint>

#include "security/sec_log.h"

extern "C" {

// Transport callbacks: bytes received or sent, or a negative TLS library
// code. A receive callback that returns 0 reports "nothing arrived".
typedef int (*SecTlsRecvFn)(void* context, unsigned char* buffer, size_t length);
typedef int (*SecTlsSendFn)(void* context, const unsigned char* buffer, size_t length);

enum : uint32_t {
    SEC_TLS_MODE_PSK = 1,
    SEC_TLS_MODE_CERT_RSA = 2,
    SEC_TLS_MODE_CERT_ECDSA = 4,
};

enum : uint32_t {
    SEC_TLS_CLIENT = 1,
    SEC_TLS_SERVER = 2,
};

// Parameter record of SecTlsInit, read only during the call.
typedef struct SecTlsParam {
    uint32_t mode;  // 1 pre-shared key; 2 and 4 certificates; others no credentials
    SecTlsRecvFn f_recv;
    SecTlsSendFn f_send;
    void* transport;
    uint32_t logThreshold;  // security log threshold and source of the library's debug level
    SecLogCallback f_debug_print;
    const uint8_t* buf1;  // mode 1: the pre-shared key; modes 2 and 4: the CA root certificate
    uint64_t len1;
    const uint8_t* buf2;  // modes 2 and 4: the self CA certificate
    uint64_t len2;
    const uint8_t* buf3;  // modes 2 and 4: the endpoint's own certificate
    uint64_t len3;
    const uint8_t* buf4;  // modes 2 and 4: the endpoint's private key (no password)
    uint64_t len4;
} SecTlsParam;

// The process-wide endpoint (zero-filled when released).
typedef struct SecTlsContext {
    mbedtls_ssl_context ssl;
    mbedtls_ssl_config conf;
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context ctrDrbg;
    mbedtls_x509_crt caChain;
    mbedtls_x509_crt ownChain;
    mbedtls_pk_context pkey;
    int suites[2];  // a client's one suite, then 0
    // Not part of the library's state: a copy of the handshake state kept
    // for lock-free readers, and whether the session is set up.
    int32_t stateMirror;
    uint32_t ready;
} SecTlsContext;

// The identity a client presents with the pre-shared key.
#define SEC_TLS_PSK_IDENTITY "Sojkiq_gcwvqyal"

int32_t SecTlsInit(const SecTlsParam* param, uint32_t endpoint);
// 0 when the handshake is over, else a negative code (-0x400401: the
// transport would block, call again once data has arrived; -0x60000C: the
// receive callback delivered nothing).
int32_t SecTlsHandshake(uint32_t* state);
int32_t SecTlsRead(uint8_t* buffer, uint32_t length);
int32_t SecTlsWrite(const uint8_t* buffer, uint32_t length);
// The handshake state number (16: over). Lock-free.
int32_t SecTlsGetState(void);
// Whether a read would deliver data without the transport: non-zero while
// the endpoint holds decrypted data not yet read or received bytes not yet
// processed. 0 when no session is set up.
uint32_t SecTlsPending(void);
void SecTlsExit(void);

// The context operations behind the entry points, each on the given
// context (the entry points pass the process-wide one).
int32_t tls_init(const SecTlsParam* param, SecTlsContext* ctx, uint32_t endpoint);
int32_t tls_handshake(SecTlsContext* ctx, uint32_t* state);
int32_t tls_read(SecTlsContext* ctx, uint8_t* buffer, uint32_t length);
int32_t tls_write(SecTlsContext* ctx, const uint8_t* buffer, uint32_t length);
int32_t tls_get_state(const SecTlsContext* ctx);
void tls_ctx_free(SecTlsContext* ctx);

}  // extern "C"
