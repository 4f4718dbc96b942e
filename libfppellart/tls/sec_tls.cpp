// The TLS layer over mbed TLS: one endpoint per process, configured from a
// parameter record, with a bounded handshake and application data reads and
// writes.
#include "tls/sec_tls.h"

#include <mbedtls/debug.h>
#include <mbedtls/error.h>
#include <mbedtls/ssl_ciphersuites.h>
#include <pthread.h>

#include <cstddef>
#include <cstring>

#include "security/sec_errors.h"
#include "tls/tls_compat.h"

namespace {

// Holds the one session that every exported Sec call works on: SecTlsInit fills it,
// SecTlsHandshake drives it until the handshake is over, SecTlsRead and SecTlsWrite then move
// data, and SecTlsExit empties it. Its zero-filled start matters, because tls_init frees the
// context before building it, and the library's free functions need zeroed or initialised
// structures, not random bytes.
SecTlsContext g_ctx;  // zero-filled at load
// Serialises set-up, handshake, read, write and release (never the state
// query). Transport callbacks run under it and must not call back in.
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;

// Holds g_lock for one scope, so every return path releases it. Copying is deleted because a
// second object would unlock the same mutex twice.
class Guard {
 public:
    Guard() { pthread_mutex_lock(&g_lock); }
    ~Guard() { pthread_mutex_unlock(&g_lock); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
};

// The suites a server agrees on, in order of preference.
const int kServerSuites[] = {
    MBEDTLS_TLS_PSK_WITH_AES_128_CBC_SHA256,
    MBEDTLS_TLS_DHE_RSA_WITH_AES_128_CBC_SHA256,
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256,
    MBEDTLS_TLS_PSK_WITH_AES_128_GCM_SHA256,
    0,
};

// Mixed into the generator's seed for client and server alike. Its 18 characters are passed
// without the terminating zero.
constexpr char kPersonalisation[] = "pellart_tls_client";
// How many times one tls_handshake call may find the transport not ready before it hands control
// back to the caller.
constexpr int kHandshakeRuns = 10;
constexpr size_t kErrorTextSize = 100;
constexpr size_t kPeerInfoSize = 5120;
constexpr size_t kVerifyInfoSize = 512;

// The library's debug levels that may be enabled: above 2 it prints key
// material and record contents.
constexpr int kMaxLibraryDebugLevel = 2;

// The magnitude of an error code for hex output, so -0x7200 prints as 7200 behind a literal minus
// sign. Negating in unsigned arithmetic keeps even the smallest int defined, where a plain -code
// would overflow.
unsigned Abs(int code) { return code < 0 ? 0u - static_cast<unsigned>(code) : static_cast<unsigned>(code); }

// Copies the library's handshake state into stateMirror. Callers hold the lock when the context is
// shared; the release store pairs with the acquire load in Mirror, so a reader needs no lock and
// never touches ctx->ssl.
void Publish(SecTlsContext* ctx) {
    __atomic_store_n(&ctx->stateMirror, static_cast<int32_t>(tlscompat::State(&ctx->ssl)), __ATOMIC_RELEASE);
}

int32_t Mirror(const SecTlsContext* ctx) { return __atomic_load_n(&ctx->stateMirror, __ATOMIC_ACQUIRE); }

// The library's debug threshold for a log threshold.
int LibraryDebugLevel(uint32_t threshold) {
    // Worked through: a threshold of 7 or less gives 0, 8 gives 1, and 9, 10 or more all give 2.
    if (threshold <= 7) {
        SEC_LOGT("Would not print any TLS Internal log.");
        return 0;
    }
    if (threshold == 8) {
        SEC_LOGT("Will print TLS Internal [ LEVEL 1 ] log.");
        return 1;
    }
    if (threshold == 9) {
        SEC_LOGT("Will print TLS Internal [ LEVEL 2 ] log.");
    } else {
        SEC_LOGT("Will ONLY print TLS Internal [ LEVEL 2 ] log.");
    }
    return kMaxLibraryDebugLevel;
}

// The end of a failed set-up: the error's text, then a clean context.
int32_t InitFailed(SecTlsContext* ctx, int code) {
    // One byte larger than the size given to the library and zeroed, so the text is terminated in
    // any case.
    char text[kErrorTextSize + 1] = {};
    mbedtls_strerror(code, text, kErrorTextSize);
    SEC_LOGE("[FAILED] Last error was: -0x%X - %s\n\n", Abs(code), text);
    SEC_LOGE("[FAILED] <= tls_server_init error occurred  . Cleaning up...");
    // The code was passed by value and its text is already logged, so wiping the context loses
    // nothing the caller needs. ready is 0 afterwards, and reads and writes are refused until a
    // new set-up succeeds.
    tls_ctx_free(ctx);
    return code;
}

// Parses one certificate (PEM with its terminating zero, or DER) into a
// chain; 0 or a negative code.
int ParseCert(mbedtls_x509_crt* chain, const uint8_t* data, uint64_t length) {
    if (data == nullptr || length == 0) return MBEDTLS_ERR_X509_BAD_INPUT_DATA;
    const int ret = mbedtls_x509_crt_parse(chain, data, static_cast<size_t>(length));
    // A positive result counts certificates of a bundle that did not parse.
    return ret > 0 ? MBEDTLS_ERR_X509_CERT_UNKNOWN_FORMAT : ret;
}

// Appends the certificate in buf2 to a chain that may already hold others, since the library's
// parser adds to the end. LoadCertificates calls it once for the trusted chain and once for the
// chain sent to the peer.
int LoadSelfCa(mbedtls_x509_crt* chain, const SecTlsParam* param) {
    SEC_LOGT("Loading the Self CA root certificate ...");
    const int ret = ParseCert(chain, param->buf2, param->len2);
    if (ret != 0) {
        SEC_LOGE("[FAILED]  !  self ca mbedtls_x509_crt_parse returned -0x%x", Abs(ret));
        return ret;
    }
    SEC_LOGT("Load the Self CA root certificate ok");
    return 0;
}

// Certificates and key of modes 2 and 4.
int LoadCertificates(SecTlsContext* ctx, const SecTlsParam* param) {
    SEC_LOGT("Loading the CA root certificate ...");
    // In the certificate modes buf1 is the CA root, buf2 the self CA, buf3 the own certificate and
    // buf4 its private key. In PSK mode buf1 is the pre-shared key instead. A failure part way
    // leaves a partly filled chain, which InitFailed frees.
    int ret = ParseCert(&ctx->caChain, param->buf1, param->len1);
    if (ret != 0) {
        SEC_LOGE("[FAILED]  !  ca root mbedtls_x509_crt_parse returned -0x%x", Abs(ret));
        return ret;
    }
    SEC_LOGT("Load the CA root certificate ok");
    if ((ret = LoadSelfCa(&ctx->caChain, param)) != 0) return ret;
    SEC_LOGT("  . Loading the client/server cert. and key...");
    ret = ParseCert(&ctx->ownChain, param->buf3, param->len3);
    if (ret != 0) {
        SEC_LOGE(" [FAILED] ! mbedtls_x509_crt_parse returned -0x%x", Abs(ret));
        return ret;
    }
    // The own certificate has to be parsed first: the private key belongs to the head of this
    // chain, and the certificates after it only help the peer build a path to its root.
    if ((ret = LoadSelfCa(&ctx->ownChain, param)) != 0) return ret;
    ret = param->buf4 == nullptr || param->len4 == 0
              ? MBEDTLS_ERR_PK_BAD_INPUT_DATA
              : tlscompat::ParseKey(&ctx->pkey, param->buf4, static_cast<size_t>(param->len4));
    if (ret != 0) {
        SEC_LOGE("[FAILED] ! mbedtls_pk_parse_key returned -0x%x", Abs(ret));
        return ret;
    }
    SEC_LOGT(" ok");
    return 0;
}

// Credentials and suites (step after the library defaults).
int ConfigureCredentials(SecTlsContext* ctx, const SecTlsParam* param, uint32_t endpoint) {
    int clientSuite = 0;
    int ret = 0;
    switch (param->mode) {
        case SEC_TLS_MODE_PSK:
            // An empty key is refused here. The library makes its own copy of the key, so buf1
            // need not outlive the set-up; the identity goes in without its terminating zero.
            ret = param->buf1 == nullptr || param->len1 == 0
                      ? MBEDTLS_ERR_SSL_BAD_INPUT_DATA
                      : mbedtls_ssl_conf_psk(&ctx->conf, param->buf1, static_cast<size_t>(param->len1),
                                             reinterpret_cast<const unsigned char*>(SEC_TLS_PSK_IDENTITY),
                                             sizeof(SEC_TLS_PSK_IDENTITY) - 1);
            if (ret != 0) {
                SEC_LOGE("[FAILED] mbedtls_ssl_conf_psk failed with ret: -0x%X.", Abs(ret));
                return ret;
            }
            clientSuite = MBEDTLS_TLS_PSK_WITH_AES_128_GCM_SHA256;
            break;
        case SEC_TLS_MODE_CERT_RSA:
        case SEC_TLS_MODE_CERT_ECDSA:
            // The configuration keeps pointers to the chains and the key, not copies. They
            // therefore live in the context and may be freed only when the session is finished
            // with.
            mbedtls_ssl_conf_ca_chain(&ctx->conf, &ctx->caChain, nullptr);
            ret = mbedtls_ssl_conf_own_cert(&ctx->conf, &ctx->ownChain, &ctx->pkey);
            if (ret != 0) {
                SEC_LOGE(" [FAILED] ! mbedtls_ssl_conf_own_cert returned -0x%x", Abs(ret));
                return ret;
            }
            clientSuite = param->mode == SEC_TLS_MODE_CERT_RSA ? MBEDTLS_TLS_DHE_RSA_WITH_AES_128_GCM_SHA256
                                                               : MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256;
            break;
        default:
            break;
    }
    if (endpoint == SEC_TLS_CLIENT) {
        // A client offers exactly one suite, chosen by the mode. The zero-terminated list sits in
        // the context because the library stores only its address; a local array would be gone by
        // the time of the handshake.
        ctx->suites[0] = clientSuite;
        ctx->suites[1] = 0;
        mbedtls_ssl_conf_ciphersuites(&ctx->conf, ctx->suites);
    } else {
        mbedtls_ssl_conf_ciphersuites(&ctx->conf, kServerSuites);
    }
    return 0;
}

// One run of the library's handshake: steps until it is over or a step
// fails, publishing the state after each step for the lock-free readers.
int RunHandshake(SecTlsContext* ctx) {
    int ret = 0;
    while (tlscompat::State(&ctx->ssl) != tlscompat::kHandshakeOver) {
        ret = mbedtls_ssl_handshake_step(&ctx->ssl);
        // Published before the result is checked, so that a step which fails or must wait also
        // leaves its state visible to SecTlsGetState.
        Publish(ctx);
        if (ret != 0) break;
    }
    return ret;
}

int32_t HandshakeExit(SecTlsContext* ctx, uint32_t* state, int32_t result) {
    const int32_t st = tlscompat::State(&ctx->ssl);
    *state = static_cast<uint32_t>(st);
    SEC_LOGT("<= SecTlsHandshake. [STATE]:%d.", st);
    return result;
}

// A failure the callers know by its own code (steps still to be retried,
// peer verification, nothing received).
int32_t HandshakeFailed(SecTlsContext* ctx, uint32_t* state, int32_t code) {
    SEC_LOGE("SERVER STATE:%d ret 0x%x means:%s.", tlscompat::State(&ctx->ssl), Abs(code), SecGetErrorText(code));
    return HandshakeExit(ctx, state, code);
}

void LogPeerCertificate(const mbedtls_ssl_context* ssl) {
    const mbedtls_x509_crt* peer = mbedtls_ssl_get_peer_cert(ssl);
    // A PSK handshake exchanges no certificates, so there is nothing to print.
    if (peer == nullptr) return;
    // Static to keep 5120 bytes off the caller's stack, and one per thread so that threads do not
    // share it. It outlives the call, hence the clearing before each use.
    static thread_local char info[kPeerInfoSize];
    memset(info, 0, sizeof(info));
    SEC_LOGT("  . Peer certificate information    ...\n");
    mbedtls_x509_crt_info(info, sizeof(info) - 1, "      ", peer);
    SEC_LOGT("%s\n", info);
}

// One read or write of application data.
struct Direction {
    // Format strings whose arguments are fixed in Transfer: one text for again, a hex number and a
    // text for failed, two integers for exit. The format warning is switched off there, so a
    // changed string must be matched by hand.
    const char* again;
    const char* failed;
    const char* exit;
};
const Direction kRead = {"[FAILED] ! mbedtls want read again(%s)",
                         "[FAILED] ! mbedtls_ssl_read ret(abs): 0x%X, means:%s.",
                         "<= tls_read exit with ret:%d tls [SERVER STATE]:%d."};
const Direction kWrite = {"[FAILED] ! mbedtls want write again(%s)",
                          "[FAILED] ! mbedtls_ssl_write ret(abs): 0x%X, means:%s.",
                          "<= tls_write exit with ret:%d tls [SERVER STATE]:%d."};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
int32_t Transfer(SecTlsContext* ctx, uint8_t* buffer, uint32_t length, const Direction& d) {
    // ready is 0 before a successful tls_init and after tls_ctx_free, which makes this the check
    // against using a context that has no session.
    if (ctx == nullptr || buffer == nullptr || ctx->ready == 0) {
        SEC_LOGE("[FAILED] ! Input invalid parameter.");
        return SEC_ERR_INVALID_PARAM;
    }
    // Before the handshake is over the library would run the handshake from
    // the reading or writing thread.
    if (tlscompat::State(&ctx->ssl) != tlscompat::kHandshakeOver) {
        SEC_LOGE("[FAILED] ! %s", SecGetErrorText(SEC_ERR_TLS_NOT_OVER));
        return SEC_ERR_TLS_NOT_OVER;
    }
    // The direction is recognised by the address of the constant, not by its contents. Passing a
    // copy of kRead would select the write branch.
    int ret = &d == &kRead ? mbedtls_ssl_read(&ctx->ssl, buffer, length)
                           : mbedtls_ssl_write(&ctx->ssl, buffer, length);
    if (ret == MBEDTLS_ERR_SSL_WANT_READ || ret == MBEDTLS_ERR_SSL_WANT_WRITE) {
        SEC_LOGE(d.again, SecGetErrorText(ret));
        // Both wait codes become one code meaning try again; after a write, the library expects
        // the same buffer and length on the retry. Other negative codes go back unchanged, and
        // zero or a positive count passes through, which may be less than the length asked for.
        ret = SEC_ERR_TLS_AGAIN;
    } else if (ret < 0) {
        SEC_LOGE(d.failed, Abs(ret), SecGetErrorText(ret));
    }
    Publish(ctx);
    SEC_LOGT(d.exit, ret, tlscompat::State(&ctx->ssl));
    return ret;
}
#pragma GCC diagnostic pop

}  // namespace

extern "C" {

int32_t tls_init(const SecTlsParam* param, SecTlsContext* ctx, uint32_t endpoint) {
    SEC_LOGT("=> tls_client_init");
    // Checked before the old session is touched: a call with a missing parameter or callback
    // leaves a working context as it was, whereas any later failure, even a wrong endpoint, has
    // already dropped it.
    if (param == nullptr || ctx == nullptr || param->f_recv == nullptr || param->f_send == nullptr ||
        param->f_debug_print == nullptr) {
        SEC_LOGE("[FAILED] Input parameter INVALID. pst_para:0x%p, f_recv:0x%p, f_send:0x%p, f_debug_print:0x%p.",
                 static_cast<const void*>(param),
                 param != nullptr ? reinterpret_cast<void*>(param->f_recv) : nullptr,
                 param != nullptr ? reinterpret_cast<void*>(param->f_send) : nullptr,
                 param != nullptr ? reinterpret_cast<void*>(param->f_debug_print) : nullptr);
        return SEC_ERR_INVALID_PARAM;
    }
    for (const int* id = kServerSuites; *id != 0; ++id)
        SEC_LOGT("supported ciphersuite:%s.\n", mbedtls_ssl_get_ciphersuite_name(*id));

    tls_ctx_free(ctx);
    if (endpoint != SEC_TLS_CLIENT && endpoint != SEC_TLS_SERVER) {
        SEC_LOGE("[FAILED] ! Input invalid endpoint type, not server or client");
        return InitFailed(ctx, SEC_ERR_INVALID_PARAM);
    }

    // Every structure is initialised before the first step that can fail, so InitFailed can free
    // all of them wherever the set-up stops.
    mbedtls_ssl_init(&ctx->ssl);
    mbedtls_ssl_config_init(&ctx->conf);
    mbedtls_ctr_drbg_init(&ctx->ctrDrbg);
    mbedtls_entropy_init(&ctx->entropy);
    mbedtls_x509_crt_init(&ctx->caChain);
    mbedtls_x509_crt_init(&ctx->ownChain);
    mbedtls_pk_init(&ctx->pkey);

    SecLogSetup(param->logThreshold, param->f_debug_print);
    mbedtls_debug_set_threshold(LibraryDebugLevel(param->logThreshold));

    SEC_LOGT(" Seeding the random number generator...");
    // The generator remembers the address of ctx->entropy for later reseeding, and the
    // configuration likewise points into the context. A context must not be copied or moved once
    // it has been set up.
    int ret = mbedtls_ctr_drbg_seed(&ctx->ctrDrbg, mbedtls_entropy_func, &ctx->entropy,
                                    reinterpret_cast<const unsigned char*>(kPersonalisation),
                                    sizeof(kPersonalisation) - 1);
    if (ret != 0) {
        SEC_LOGE(" [FAILED]  ! mbedtls_ctr_drbg_seed returned -0x%x", Abs(ret));
        return InitFailed(ctx, ret);
    }
    SEC_LOGT(" ok\n");

    if (param->mode == SEC_TLS_MODE_CERT_RSA || param->mode == SEC_TLS_MODE_CERT_ECDSA) {
        if ((ret = LoadCertificates(ctx, param)) != 0) return InitFailed(ctx, ret);
    }

    SEC_LOGT("Setting up the TLS structure...");
    // Has to precede the other configuration calls, because the defaults fill in authentication
    // mode, suites and version range and would overwrite earlier choices.
    ret = mbedtls_ssl_config_defaults(&ctx->conf, endpoint == SEC_TLS_CLIENT ? MBEDTLS_SSL_IS_CLIENT
                                                                              : MBEDTLS_SSL_IS_SERVER,
                                      MBEDTLS_SSL_TRANSPORT_STREAM, MBEDTLS_SSL_PRESET_DEFAULT);
    if (ret != 0) {
        SEC_LOGE(" [FAILED]  ! mbedtls_ssl_config_defaults returned -0x%x", Abs(ret));
        return InitFailed(ctx, ret);
    }
    mbedtls_ssl_conf_dbg(&ctx->conf, SecTlsDebugHook, nullptr);
    // Also set for a server, whose library default asks for no client certificate. With the
    // certificate suites, both sides must therefore prove themselves.
    mbedtls_ssl_conf_authmode(&ctx->conf, MBEDTLS_SSL_VERIFY_REQUIRED);
    ret = mbedtls_ssl_conf_max_frag_len(&ctx->conf, MBEDTLS_SSL_MAX_FRAG_LEN_NONE);
    if (ret != 0) {
        SEC_LOGE(" [FAILED]  ! mbedtls_ssl_conf_max_frag_len returned -0x%x\n\n", Abs(ret));
        return InitFailed(ctx, ret);
    }
    mbedtls_ssl_conf_rng(&ctx->conf, mbedtls_ctr_drbg_random, &ctx->ctrDrbg);
    mbedtls_ssl_conf_read_timeout(&ctx->conf, 0);

    if ((ret = ConfigureCredentials(ctx, param, endpoint)) != 0) return InitFailed(ctx, ret);
    // The suites configured above are TLS 1.2 suites and do not exist in TLS 1.3.
    tlscompat::PinTls12(&ctx->conf);

    ret = mbedtls_ssl_setup(&ctx->ssl, &ctx->conf);
    if (ret != 0) {
        SEC_LOGE(" [FAILED] ! mbedtls_ssl_setup returned -0x%x", Abs(ret));
        return InitFailed(ctx, ret);
    }
    SEC_LOGT(" ok");
    // No receive function with a timeout is given, so the library cannot end a wait by itself. How
    // long a read blocks is up to f_recv, which reports missing data with the library's want-read
    // code.
    mbedtls_ssl_set_bio(&ctx->ssl, param->transport, param->f_send, param->f_recv, nullptr);

    ret = mbedtls_ssl_session_reset(&ctx->ssl);
    if (ret != 0) {
        SEC_LOGE("[FAILED]  mbedtls_ssl_session_reset with ret:-0x%x.", Abs(ret));
        return InitFailed(ctx, ret);
    }
    // Set only after every step has succeeded.
    ctx->ready = 1;
    Publish(ctx);
    SEC_LOGT("<= tls_server_init tls context done.");
    return 0;
}

int32_t tls_handshake(SecTlsContext* ctx, uint32_t* state) {
    SEC_LOGT("=> SecTlsHandshake pistate:0x%p.", static_cast<void*>(state));
    if (ctx == nullptr || state == nullptr) {
        SEC_LOGE("Input Invalid Parameter NULL pointer.");
        SEC_LOGT("<= SecTlsHandshake. [STATE]:%d.", ctx != nullptr ? tlscompat::State(&ctx->ssl) : 0);
        return SEC_ERR_INVALID_PARAM;
    }
    // Calling again after completion is harmless: it reports the final state and returns 0 without
    // touching the transport.
    if (tlscompat::State(&ctx->ssl) == tlscompat::kHandshakeOver) {
        SEC_LOGT("TLS already handshake done.");
        return HandshakeExit(ctx, state, 0);
    }

    int ret = 0;
    // Runs follow each other without a pause. If the transport has no data, runs 1 to 9 are
    // retried and the tenth returns SEC_ERR_TLS_IN_PROGRESS; the context keeps its place, so the
    // next call resumes at the same step.
    for (int run = 1;; ++run) {
        ret = RunHandshake(ctx);
        if (ret != MBEDTLS_ERR_SSL_WANT_READ && ret != MBEDTLS_ERR_SSL_WANT_WRITE) break;
        if (run == kHandshakeRuns) {
            SEC_LOGT("Caller should prepared data before call this function again.");
            return HandshakeFailed(ctx, state, SEC_ERR_TLS_IN_PROGRESS);
        }
        SEC_LOGT("mbedtls return MBEDTLS_ERR_SSL_WANT_READ/WRITE: -0x%x. Will retry(%d/%d)", Abs(ret), run,
                 kHandshakeRuns);
    }

    if (ret == 0) {
        LogPeerCertificate(&ctx->ssl);
        SEC_LOGT("[===============--------------TLS HANDSHAKE DONE!!---------------===============]");
        SEC_LOGT("[ Maximum fragment length is %u ]",
                 static_cast<unsigned>(tlscompat::InputMaxFragment(&ctx->ssl)));
        return HandshakeExit(ctx, state, 0);
    }
    // The detailed reasons come from the verify result flags, since the caller receives only the
    // general SEC_ERR_TLS_VERIFY.
    if (ret == MBEDTLS_ERR_X509_CERT_VERIFY_FAILED || ret == MBEDTLS_ERR_SSL_PEER_VERIFY_FAILED) {
        SEC_LOGE("[FAILED]  ! Verify peer's certification FAILED.");
        char info[kVerifyInfoSize] = {};
        mbedtls_x509_crt_verify_info(info, sizeof(info) - 1, "Peer ", mbedtls_ssl_get_verify_result(&ctx->ssl));
        SEC_LOGE("%s", info);
        return HandshakeFailed(ctx, state, SEC_ERR_TLS_VERIFY);
    }
    if (ret == MBEDTLS_ERR_SSL_CONN_EOF) {
        SEC_LOGE("[FAILED] ! TLS recv callback function returned 0 bytes data(%s)", SecGetErrorText(ret));
        SEC_LOGE("[FAILED] ! recv callback function returned 0 bytes data(%s)", SecGetErrorText(ret));
        return HandshakeFailed(ctx, state, SEC_ERR_TLS_NO_DATA);
    }
    SEC_LOGE("[FAILED] ! TLS handshake failed with iret:-0x%x.", Abs(ret));
    // Any other failure reaches the caller as the library's own negative code, unlike the three
    // cases above that are translated.
    return HandshakeExit(ctx, state, ret);
}

int32_t tls_read(SecTlsContext* ctx, uint8_t* buffer, uint32_t length) {
    return Transfer(ctx, buffer, length, kRead);
}

int32_t tls_write(SecTlsContext* ctx, const uint8_t* buffer, uint32_t length) {
    // The cast only fits the shared signature: with kWrite the buffer goes to mbedtls_ssl_write,
    // which does not modify it.
    return Transfer(ctx, const_cast<uint8_t*>(buffer), length, kWrite);
}

int32_t tls_get_state(const SecTlsContext* ctx) {
    if (ctx == nullptr) {
        SEC_LOGE("[FAILED] ! Input invalid parameter.");
        return SEC_ERR_INVALID_PARAM;
    }
    return Mirror(ctx);
}

void tls_ctx_free(SecTlsContext* ctx) {
    SEC_LOGT("=> tls_ctx_free");
    if (ctx == nullptr) {
        SEC_LOGE("[FAILED] ! Input invalid parameter.");
        return;
    }
    // Works on a zeroed context as well as on a partly or fully built one, and leaves it zeroed,
    // so freeing twice in a row does no harm.
    mbedtls_x509_crt_free(&ctx->caChain);
    mbedtls_x509_crt_free(&ctx->ownChain);
    mbedtls_pk_free(&ctx->pkey);
    mbedtls_ssl_free(&ctx->ssl);
    mbedtls_ssl_config_free(&ctx->conf);
    mbedtls_ctr_drbg_free(&ctx->ctrDrbg);
    mbedtls_entropy_free(&ctx->entropy);
    // The state copy is read without the lock: clear it on its own.
    memset(static_cast<void*>(ctx), 0, offsetof(SecTlsContext, stateMirror));
    // The memset stops where stateMirror begins. A field declared from there on is not covered and
    // needs its own reset, as here and for ready.
    __atomic_store_n(&ctx->stateMirror, 0, __ATOMIC_RELEASE);
    ctx->ready = 0;
    SEC_LOGT("<= tls_ctx_free");
}

int32_t SecTlsInit(const SecTlsParam* param, uint32_t endpoint) {
    if (param == nullptr) {
        SEC_LOGE("[FAILED] ! Input invalid parameters.");
        return SEC_ERR_INVALID_PARAM;
    }
    Guard guard;
    return tls_init(param, &g_ctx, endpoint);
}

int32_t SecTlsHandshake(uint32_t* state) {
    Guard guard;
    return tls_handshake(&g_ctx, state);
}

int32_t SecTlsRead(uint8_t* buffer, uint32_t length) {
    Guard guard;
    return tls_read(&g_ctx, buffer, length);
}

int32_t SecTlsWrite(const uint8_t* buffer, uint32_t length) {
    Guard guard;
    return tls_write(&g_ctx, buffer, length);
}

// Takes no lock, so it answers at once even while another thread is blocked inside a handshake or
// read. The value is the state last published and may lag behind the library by a step.
int32_t SecTlsGetState(void) { return tls_get_state(&g_ctx); }

uint32_t SecTlsPending(void) {
    Guard guard;
    if (g_ctx.ready == 0) return 0;
    const size_t bytes = mbedtls_ssl_get_bytes_avail(&g_ctx.ssl);
    // Decrypted bytes that a read can return without using the transport, capped to what the
    // return type holds.
    if (bytes != 0) return bytes > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(bytes);
    // Here 1 is a flag, not a byte count: the library still holds input it has not processed. A
    // caller that waits on the transport alone could otherwise sleep although data has already
    // arrived.
    return mbedtls_ssl_check_pending(&g_ctx.ssl) != 0 ? 1u : 0u;
}

void SecTlsExit(void) {
    SEC_LOGT("=> SecTlsExit");
    {
        // The inner scope releases the lock before the closing log line.
        Guard guard;
        tls_ctx_free(&g_ctx);
    }
    SEC_LOGT("<= SecTlsExit");
}

}  // extern "C"
