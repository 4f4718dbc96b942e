// The host end of the TLS link to the MCU: the TLS server on the link's
// transport, the link key, and the decrypting reads with their pending copy.
#include "tls/tls_link.h"

#include <mbedtls/platform_util.h>
#include <pthread.h>

#include <cstring>

#include "common/wq_log.h"
#include "common/wq_mem.h"
#include "security/sec_errors.h"
#include "security/sec_key_settings.h"
#include "security/sec_log.h"
#include "tls/sec_tls.h"

// The link's transport: the MCU layer's TLS send and receive targets.
extern "C" {
s32 SendTlsPackage(McuContext* ctx, const u8* buffer, u32 length);
s32 RecvTlsPackage(McuContext* ctx, u8* buffer, u32 length);
}

namespace {

// The provisioned link key; length 0 means "not provisioned" and the
// default key of the key settings is used.
pthread_mutex_t g_keyLock = PTHREAD_MUTEX_INITIALIZER;
u8 g_key[TLS_LINK_KEY_MAX];
u32 g_keyLength = 0;

// The pending decrypted copies, handed over under a lock: the last read's
// copy until it is tied, then the copies tied to their messages.
struct PendingCopy {
    const u8* message;  // the message's bytes [message, message + messageLength)
    u32 messageLength;
    u8* copy;
    u32 length;
    PendingCopy* next;
};
pthread_mutex_t g_pendingLock = PTHREAD_MUTEX_INITIALIZER;
u8* g_pending = nullptr;
u32 g_pendingLength = 0;
PendingCopy* g_tied = nullptr;

// Makes copy the last read's copy; an earlier one that nobody tied is freed.
void SetPending(u8* copy, u32 length) {
    pthread_mutex_lock(&g_pendingLock);
    u8* old = g_pending;
    g_pending = copy;
    g_pendingLength = length;
    pthread_mutex_unlock(&g_pendingLock);
    gfree(old);
}

// Unlinks the tied copy that matches; pendingLock held.
PendingCopy* UnlinkLocked(bool (*matches)(const PendingCopy&, const u8*), const u8* key) {
    for (PendingCopy** p = &g_tied; *p != nullptr; p = &(*p)->next) {
        if (!matches(**p, key)) continue;
        PendingCopy* found = *p;
        *p = found->next;
        return found;
    }
    return nullptr;
}

bool Holds(const PendingCopy& c, const u8* data) {
    return data >= c.message && data < c.message + c.messageLength;
}

bool StartsAt(const PendingCopy& c, const u8* message) { return c.message == message; }

// Set while this thread decrypts a record. A read never writes to the link:
// the library's only output there is an alert about a broken record, and
// the link is started anew after a failed read anyway. The reads run on the
// USB reader thread, which must never wait for the link's writer: commands
// in flight wait for that thread to deliver their replies.
thread_local bool t_inRead = false;

s32 Read(u8* buffer, u16 length) {
    t_inRead = true;
    const s32 r = SecTlsRead(buffer, length);
    t_inRead = false;
    return r;
}

void StoreState(u32* state) {
    if (state != nullptr) *state = static_cast<u32>(SecTlsGetState());
}

}  // namespace

extern "C" {

u32 TlsLinkKeySet(const u8* key, u32 length) {
    if (key == nullptr || length == 0 || length > TLS_LINK_KEY_MAX) {
        WQ_INVALID_PARAM();
        return 0;
    }
    pthread_mutex_lock(&g_keyLock);
    memcpy(g_key, key, length);
    g_keyLength = length;
    pthread_mutex_unlock(&g_keyLock);
    return 1;
}

s32 TlsLinkKeyGet(u8* key, u32* length) {
    if (key == nullptr || length == nullptr) return SEC_ERR_INVALID_PARAM;
    pthread_mutex_lock(&g_keyLock);
    s32 ret = 0;
    if (g_keyLength == 0) {
        ret = SecGetDefaultTlsKey(key, length);
    } else if (*length < g_keyLength) {
        ret = SEC_ERR_OUTPUT_TOO_SMALL;
    } else {
        memcpy(key, g_key, g_keyLength);
        *length = g_keyLength;
    }
    pthread_mutex_unlock(&g_keyLock);
    return ret;
}

void TlsLinkKeyReset(void) {
    pthread_mutex_lock(&g_keyLock);
    mbedtls_platform_zeroize(g_key, sizeof(g_key));
    g_keyLength = 0;
    pthread_mutex_unlock(&g_keyLock);
}

s32 tlslib_server_init(u32 logLevel, McuContext* ctx) {
    u8 key[TLS_LINK_KEY_MAX];
    u32 keyLength = sizeof(key);
    const s32 keyRet = TlsLinkKeyGet(key, &keyLength);
    if (keyRet != 0) {
        WQ_LOGE("no link key, error: 0x%x", static_cast<u32>(keyRet));
        return keyRet;
    }
    SecTlsParam param;
    memset(&param, 0, sizeof(param));
    param.mode = SEC_TLS_MODE_PSK;
    param.f_recv = tlslib_recv_cb;
    param.f_send = tlslib_send_cb;
    param.transport = ctx;
    param.logThreshold = logLevel;
    param.f_debug_print = tlslib_log_cb;
    param.buf1 = key;
    param.len1 = keyLength;
    const s32 ret = SecTlsInit(&param, SEC_TLS_SERVER);
    mbedtls_platform_zeroize(key, sizeof(key));
    return ret;
}

s32 tlslib_handshake(u32* state) { return SecTlsHandshake(state); }

s32 tlslib_get_state(void) { return SecTlsGetState(); }

u32 tlslib_pending(void) { return SecTlsPending(); }

s32 tlslib_exit(void) {
    SecTlsExit();
    return 0;
}

int tlslib_send_cb(void* ctx, const unsigned char* buffer, size_t length) {
    if (t_inRead) {
        WQ_LOGW("no write to the link during a read, %u bytes dropped", static_cast<u32>(length));
        return SEC_ERR_MCU_WRITE;
    }
    const s32 sent = SendTlsPackage(static_cast<McuContext*>(ctx), buffer, static_cast<u32>(length));
    // The transport reports a failed write as 0 bytes; the TLS library would
    // take that for "nothing sent yet" and report the record as written.
    if (sent == 0 && length != 0) return SEC_ERR_MCU_WRITE;
    return sent;
}

int tlslib_recv_cb(void* ctx, unsigned char* buffer, size_t length) {
    return RecvTlsPackage(static_cast<McuContext*>(ctx), buffer, static_cast<u32>(length));
}

void tlslib_log_cb(uint32_t level, const char* file, const char* func, uint32_t line, const char* text) {
    LogString(level, file, func, line, text);
}

s32 vyx_tls_read(u8* buffer, u16 length, u32* state) {
    if (buffer == nullptr) return -1;
    const s32 r = Read(buffer, length);
    if (r > 0) {
        u8* copy = static_cast<u8*>(galloc0(length));
        if (copy != nullptr) {
            memcpy(copy, buffer, length);
            SetPending(copy, static_cast<u32>(r));
        }
    }
    StoreState(state);
    return r;
}

s32 vyx_tls_read2(u8* buffer, u16 length, u32* state) {
    if (buffer == nullptr) return -1;
    const s32 r = Read(buffer, length);
    if (r <= 0) return r;
    if (static_cast<u32>(r) >= TLS_RECORD_HEADER_SIZE) {
        const u32 size = static_cast<u32>(r);
        u8* copy = static_cast<u8*>(galloc0(size));
        if (copy != nullptr) {
            memcpy(copy, buffer + TLS_RECORD_HEADER_SIZE, size - TLS_RECORD_HEADER_SIZE);
            SetPending(copy, size - TLS_RECORD_HEADER_SIZE);
        }
    } else {
        // Too short to carry an image: nothing to keep for the parser.
        WQ_LOGW("short record (%d bytes), no image kept", static_cast<int>(r));
    }
    StoreState(state);
    return r;
}

u32 TlsPendingTie(const u8* message, u32 length) {
    if (message == nullptr || length == 0) {
        WQ_INVALID_PARAM();
        return 0;
    }
    PendingCopy* tie = static_cast<PendingCopy*>(galloc0(sizeof(PendingCopy)));
    pthread_mutex_lock(&g_pendingLock);
    // A message reuses no bytes of a live one: an older copy tied to the
    // same place is stale.
    PendingCopy* stale = UnlinkLocked(StartsAt, message);
    u32 tied = 0;
    if (g_pending != nullptr && tie != nullptr) {
        tie->message = message;
        tie->messageLength = length;
        tie->copy = g_pending;
        tie->length = g_pendingLength;
        tie->next = g_tied;
        g_tied = tie;
        g_pending = nullptr;
        g_pendingLength = 0;
        tie = nullptr;
        tied = 1;
    }
    pthread_mutex_unlock(&g_pendingLock);
    gfree(tie);
    if (stale != nullptr) {
        gfree(stale->copy);
        gfree(stale);
    }
    return tied;
}

u8* TlsPendingTake(const u8* data, u32* length) {
    if (length != nullptr) *length = 0;
    if (data == nullptr) return nullptr;
    pthread_mutex_lock(&g_pendingLock);
    PendingCopy* found = UnlinkLocked(Holds, data);
    pthread_mutex_unlock(&g_pendingLock);
    if (found == nullptr) return nullptr;
    u8* copy = found->copy;
    if (length != nullptr) *length = found->length;
    gfree(found);
    return copy;
}

void TlsPendingRelease(const u8* message) {
    if (message == nullptr) return;
    pthread_mutex_lock(&g_pendingLock);
    PendingCopy* found = UnlinkLocked(StartsAt, message);
    pthread_mutex_unlock(&g_pendingLock);
    if (found == nullptr) return;
    gfree(found->copy);
    gfree(found);
}

void TlsPendingDiscard(void) { SetPending(nullptr, 0); }

void TlsPendingDrop(void) {
    pthread_mutex_lock(&g_pendingLock);
    PendingCopy* all = g_tied;
    g_tied = nullptr;
    pthread_mutex_unlock(&g_pendingLock);
    TlsPendingDiscard();
    while (all != nullptr) {
        PendingCopy* next = all->next;
        gfree(all->copy);
        gfree(all);
        all = next;
    }
}

}  // extern "C"
