// Pre-shared key check and provisioning over the MCU link.
#include "mcupsk/mcu_psk.h"

#include <errno.h>
#include <mbedtls/cipher.h>
#include <string.h>
#include <unistd.h>

#include "common/wq_log.h"
#include "iohub/io_request.h"
#include "mcu/mcu_cmd.h"
#include "mcu/mcu_context.h"
#include "security/jvr_blob.h"
#include "security/jvr_crypto.h"
#include "security/sec_crypto.h"
#include "security/sec_errors.h"
#include "security/sec_keys.h"
#include "tls/tls_link.h"

namespace {

constexpr u32 kMaterialSize = SEC_ROOT_KEY_SIZE;
// GCM does not lengthen the data, so the sealed key is the key's own size plus the tag.
constexpr u32 kSealedKeySize = MCU_PSK_KEY_SIZE + MCU_PSK_TAG_SIZE;
constexpr u32 kRBufferSize = MCU_PSK_R_SIZE + 2;  // R and the 2 zero bytes of the record
constexpr u32 kFormBufferSize = 2048;
// Leaves 2040 bytes for the sealed form, so that McuPskWriteKey can put an 8-byte type and length
// in front of it. McuPskCheck works with the same limit.
constexpr u32 kFormCapacity = kFormBufferSize - 8;
constexpr u32 kWriteReplySize = 16;
// McuPskProcess searches only version texts of at most 64 characters for the loader mark.
constexpr u32 kVersionSplitLimit = 65;
constexpr u16 kKeyboard = MCU_PRODUCT_KEYBOARD;

// Valid only for a context that was created as a StmMcuContext with the common part at its start.
StmMcuContext* Stm(McuContext* ctx) { return reinterpret_cast<StmMcuContext*>(ctx); }

bool Keyboard(const McuContext* ctx) { return McuProductId(ctx) == kKeyboard; }

void PutLe32(u8* p, u32 v) {
    p[0] = static_cast<u8>(v & 0xFFu);
    p[1] = static_cast<u8>((v >> 8) & 0xFFu);
    p[2] = static_cast<u8>((v >> 16) & 0xFFu);
    p[3] = static_cast<u8>((v >> 24) & 0xFFu);
}

// For log output. The negation is done on the unsigned value, so even the lowest s32 does not
// overflow; -0x600104 is shown as 0x600104.
u32 AbsCode(s32 code) { return code < 0 ? 0u - static_cast<u32>(code) : static_cast<u32>(code); }

// Key material is wiped from every buffer that held it.
struct Secret {
    // Points to a buffer it does not own. Declare the object after that buffer, so that it is
    // destroyed first and each return path wipes memory that still exists.
    u8* p;
    size_t n;
    ~Secret() { JvrWipe(p, n); }
};

// Goes through all bytes even after a difference, so the time taken does not tell where the
// digests part. Both sides must hold MCU_PSK_HASH_SIZE bytes; the caller checks the length first.
bool SameDigest(const u8* a, const u8* b) {
    u8 diff = 0;
    for (u32 i = 0; i < MCU_PSK_HASH_SIZE; ++i) diff = static_cast<u8>(diff | (a[i] ^ b[i]));
    return diff == 0;
}

// The key of a host record: R (kept as the context's production value), the
// key material derived from it, and the AES-256-GCM opening of the sealed
// key. *unusable is set when the record itself is at fault (wrong size, or
// it does not authenticate under this host's key material).
s32 OpenHostRecord(McuContext* ctx, const u8* record, u32 length, u8 key[MCU_PSK_KEY_SIZE], bool* unusable) {
    *unusable = false;
    // The parts are found by counting back from the end, so any other size would put the split
    // between sealed key and R in the wrong place.
    if (length != MCU_PSK_HOST_RECORD_SIZE) {
        WQ_LOGE("host psk record of %d bytes", static_cast<int>(length));
        *unusable = true;
        return MCU_PSK_SHORT_REPLY;
    }
    const u8* r = record + length - kRBufferSize;
    u8 rCopy[MCU_PSK_R_SIZE];
    // GenerateEntropy may fill in the R it is given, so it works on a copy and the record stays as
    // it was read.
    memcpy(rCopy, r, sizeof(rCopy));
    u8 material[kMaterialSize];
    Secret wipeMaterial{material, sizeof(material)};
    u32 materialLength = sizeof(material);
    s32 ret = GenerateEntropy(material, &materialLength, rCopy, static_cast<s32>(sizeof(rCopy)));
    if (ret != 0) {
        WQ_LOGE("generate entropy failed with 0x%x", static_cast<u32>(ret));
        return ret;
    }
    u32 keyLength = MCU_PSK_KEY_SIZE;
    // The first argument 1 opens, while 0 seals in McuPskWriteKey. Both must split the material at
    // byte 32 in the same way, or a record written there could not be opened here.
    ret = SecAes256GcmNopad(1, material, material + 32, record, length - kRBufferSize, key, &keyLength);
    if (ret != 0) {
        WQ_LOGW("SecAes256GcmNopad failed with error code:0x%x.", static_cast<u32>(ret));
        *unusable = ret == MBEDTLS_ERR_CIPHER_AUTH_FAILED;
        return ret;
    }
    if (keyLength != MCU_PSK_KEY_SIZE) {
        // Never installed as a 32-byte key: the rest would be stale bytes.
        WQ_LOGE("psk of %d bytes", static_cast<int>(keyLength));
        *unusable = true;
        return MCU_PSK_SHORT_REPLY;
    }
    // R is this device's production value only once its record proved
    // authentic.
    memcpy(Stm(ctx)->productionR, r, MCU_PSK_R_SIZE);
    WQ_LOGT("get R.");
    return 0;
}

// The key sealed the way the MCU's copy is sealed: the sealed-record form
// on the keyboard, the white-box form elsewhere. Both are deterministic, so
// equal keys give equal digests.
s32 SealForMcu(McuContext* ctx, const u8 key[MCU_PSK_KEY_SIZE], u8* out, u32* outLength) {
    s32 ret;
    if (Keyboard(ctx)) {
        WQ_LOGI("keyboard key process.");
        // The lock spans both the init and the sealing, so no other holder of it can come in
        // between.
        JvrSealLock();
        const s32 init = JvrInit(nullptr, 1);
        // Not fatal here: the result of the sealing call below decides.
        if (init != 0) WQ_LOGW("JvrInit failed with error code:0x%x.", static_cast<u32>(init));
        ret = JvrEncDerivedIv(key, MCU_PSK_KEY_SIZE, out, outLength, JVR_TYPE_GCM);
        JvrSealUnlock();
    } else {
        ret = SecWhiteEncrypt(key, MCU_PSK_KEY_SIZE, out, outLength);
    }
    return ret;
}

// Carries the raw record along with the key, so McuPskCheck can write the cache file without a
// second read. fromFile later decides what a digest mismatch means.
struct HostKey {
    u8 key[MCU_PSK_KEY_SIZE];
    bool fromFile;
    u8 record[MCU_PSK_HOST_RECORD_SIZE];  // the MCU's record, for the cache file
};

// The host's key from the MCU's host record. *outcome says what a failure
// means: the MCU's refusal, or a record this host cannot open, is its
// answer that it keeps no key for this host; a failed or timed-out read
// says nothing.
s32 HostPskFromMcu(McuContext* ctx, const McuFwLink* link, HostKey* hk, McuPskOutcome* outcome) {
    *outcome = MCU_PSK_ERROR;
    u8 data[MCU_PSK_READ_MAX];
    // This read returns the sealed key, so the buffer is wiped like the key itself.
    Secret wipeData{data, sizeof(data)};
    u32 length = sizeof(data);
    s32 ret = McuPskReadSpecificData(ctx, link, MCU_PSK_TYPE_HOST_RECORD, data, &length);
    WQ_LOGT("get from mcu, return 0x%x, len %d", static_cast<u32>(ret), static_cast<int>(length));
    if (ret != 0) {
        WQ_LOGE("get from mcu ERROR");
        // This code means the MCU answered with a nonzero status, although the name speaks of a
        // write. It is an answer, unlike a failed transfer, which keeps the outcome at
        // MCU_PSK_ERROR.
        if (ret == SEC_ERR_MCU_WRITE) *outcome = MCU_PSK_NO_KEY;
        return ret;
    }
    bool unusable = false;
    ret = OpenHostRecord(ctx, data, length, hk->key, &unusable);
    if (ret != 0) {
        if (unusable) *outcome = MCU_PSK_NO_KEY;
        return ret;
    }
    // Copied only after the record has opened, so a record that failed never reaches the cache
    // file.
    memcpy(hk->record, data, MCU_PSK_HOST_RECORD_SIZE);
    hk->fromFile = false;
    return 0;
}

// The host's key: from the cache file when it holds a usable record, else
// from the MCU's host record. *outcome says what a failure means.
s32 ProductionGetHostPskData(McuContext* ctx, const McuFwLink* link, HostKey* hk, McuPskOutcome* outcome) {
    *outcome = MCU_PSK_ERROR;
    if (ctx->config == nullptr) {
        WQ_LOGE("input ERROR");
        return MCU_PSK_MISMATCH;
    }
    const char* cache = Stm(ctx)->pskCacheFile;
    bool unusable = false;
    // On a miss the code goes on to the MCU. On a hit it stays with the file for this call, even
    // when the record does not open; the MCU is asked on a later call, once the file is gone.
    if (McuPskCacheRead(cache, hk->record) != 0) {
        const s32 ret = OpenHostRecord(ctx, hk->record, MCU_PSK_HOST_RECORD_SIZE, hk->key, &unusable);
        if (ret == 0) {
            WQ_LOGI("get psk from cache file.");
            hk->fromFile = true;
            return 0;
        }
        if (unusable) {
            // A cached record this host cannot open is worth nothing: drop
            // it so that the next check asks the MCU.
            WQ_LOGI("delete the cache file.");
            if (unlink(cache) != 0) WQ_LOGW("delete the cache file failed with error code:0x%x.", errno);
            *outcome = MCU_PSK_CACHE_MISMATCH;
        }
        return ret;
    }
    return HostPskFromMcu(ctx, link, hk, outcome);
}

// The MCU refused its digest. A valid host record obtained from it means it
// holds a key, so the refusal decides nothing. With the key from the cache
// file, the MCU's own host record decides: one this host opens, an error;
// a refused or unusable one, no key.
McuPskOutcome DigestRefused(McuContext* ctx, const McuFwLink* link, const HostKey& hk) {
    // Without the cache file the key came from the MCU's own record moments ago, so the MCU
    // evidently holds one.
    if (!hk.fromFile) return MCU_PSK_ERROR;
    HostKey fromMcu;
    memset(&fromMcu, 0, sizeof(fromMcu));
    // Only the outcome of this second read is wanted; the key it may produce is wiped on return.
    Secret wipeKey{fromMcu.key, sizeof(fromMcu.key)};
    McuPskOutcome outcome = MCU_PSK_ERROR;
    // Success means the MCU has a record this host can open, so replacing the key is not
    // justified. On failure the outcome set by HostPskFromMcu already separates a refusal from a
    // failed read.
    if (HostPskFromMcu(ctx, link, &fromMcu, &outcome) == 0) return MCU_PSK_ERROR;
    return outcome;
}

}  // namespace

extern "C" {

// *length is the buffer size on the way in and the data length on the way out; on failure it and
// the buffer stay unchanged. The reply starts with a status byte, and the data follows at
// MCU_PSK_READ_HEADER.
s32 McuPskReadSpecificData(McuContext* ctx, const McuFwLink* link, u32 dataType, u8* buffer, u32* length) {
    if (ctx == nullptr || link == nullptr || buffer == nullptr || length == nullptr) {
        WQ_LOGE("invalid input parameter");
        return SEC_ERR_INVALID_PARAM;
    }
    WQ_LOGT("read specific data_type 0x%x.", dataType);
    u8 request[8];
    PutLe32(request, dataType);
    PutLe32(request + 4, 0);
    u8 reply[MCU_PSK_READ_MAX];
    // Replies can carry key records, so the local copy is wiped on each way out.
    Secret wipeReply{reply, sizeof(reply)};
    u32 got = sizeof(reply);
    if (link->SendCommand(ctx, MCU_CMD_PRODUCTION_READ, request, sizeof(request), reply, &got, GetAckTimeout(ctx),
                          GetDataInTimeout(ctx)) == 0) {
        WQ_FAILED();
        return -0x600104;
    }
    s32 ret = 0;
    // The order matters. The length is tested before the status byte is read, and the status
    // before the full header length, so that a refusal shorter than the header still counts as the
    // MCU's refusal and not as a short reply.
    if (got < 2 || got > MCU_PSK_READ_MAX) {
        WQ_LOGE("Output buffer too small. should at least %d bytes, but only %d bytes.", 2, static_cast<int>(got));
        ret = SEC_ERR_OUTPUT_TOO_SMALL;
    } else if (reply[0] != 0) {
        WQ_LOGE("MCU return execution failed error num: %d.", reply[0]);
        ret = SEC_ERR_MCU_WRITE;
    } else if (got < MCU_PSK_READ_HEADER) {
        ret = MCU_PSK_SHORT_REPLY;
    }
    if (ret != 0) {
        WQ_LOGE("[FAILED] production_read_mcu failed with ret:0x%x", static_cast<u32>(ret));
        return ret;
    }
    // Cannot wrap, since shorter replies were turned away above. A reply that is only a header
    // gives a length of 0 and still succeeds.
    const u32 dataLength = got - MCU_PSK_READ_HEADER;
    WQ_LOGT("return data, lenPayloadMcu %d bytes, result %d.", static_cast<int>(dataLength), reply[0]);
    if (dataLength > *length) {
        WQ_LOGE("passed in buffer is too small: data len:%d, passed in len:%d", static_cast<int>(dataLength),
                static_cast<int>(*length));
        return SEC_ERR_NO_MEMORY;
    }
    memcpy(buffer, reply + MCU_PSK_READ_HEADER, dataLength);
    *length = dataLength;
    WQ_LOGT("read from mcu done, copy %d bytes back.", static_cast<int>(dataLength));
    WQ_LOGT("read data from mcu ret:0x%x, length: %d", 0u, static_cast<int>(dataLength));
    return 0;
}

// Sends a record the caller has already laid out and reads back its status. A refusal returns the
// same code as a refused read, so callers can tell it from a failed transfer, which gives
// -0x600104.
s32 McuPskWriteMcu(McuContext* ctx, const McuFwLink* link, const u8* data, u32 length) {
    if (ctx == nullptr || link == nullptr || data == nullptr) {
        WQ_INVALID_PARAM();
        return SEC_ERR_INVALID_PARAM;
    }
    WQ_LOGT("Entry, length %d", static_cast<int>(length));
    WQ_LOGT("1.clear cache buffer.");
    u8 reply[kWriteReplySize];
    memset(reply, 0, sizeof(reply));
    u32 got = sizeof(reply);
    WQ_LOGT("2.IoHubMcuSendCmd.");
    s32 ret = 0;
    if (link->SendCommand(ctx, MCU_CMD_PRODUCTION_WRITE, data, length, reply, &got, GetAckTimeout(ctx),
                          GetDataInTimeout(ctx)) == 0) {
        WQ_FAILED();
        ret = -0x600104;
    } else {
        WQ_LOGT("3.data parse.");
        // No status byte is no acceptance either.
        if (got == 0 || reply[0] != 0) {
            WQ_LOGE("[FAILED] MCU return execution failed:%d.", got == 0 ? -1 : reply[0]);
            ret = SEC_ERR_MCU_WRITE;
        }
    }
    if (ret != 0) WQ_LOGE("[FAILED] production_write_mcu failed with 0x%x.", static_cast<u32>(ret));
    return ret;
}

// Proves that host and MCU hold the same key without reading the MCU's key. The host gets its own
// key, seals it the way the MCU's copy is sealed, hashes the result and compares it with the
// digest the MCU reports. Only on a match is the key given to the TLS link. *outcome tells
// McuPskProcess whether a failure came from the MCU's answer or from an error.
s32 McuPskCheck(McuContext* ctx, const McuFwLink* link, McuPskOutcome* outcome) {
    McuPskOutcome local = MCU_PSK_ERROR;
    // The outcome is optional; the local stands in so that the code below need not test the
    // pointer.
    if (outcome == nullptr) outcome = &local;
    *outcome = MCU_PSK_ERROR;
    if (ctx == nullptr || link == nullptr) {
        WQ_INVALID_PARAM();
        return SEC_ERR_INVALID_PARAM;
    }
    HostKey hk;
    memset(&hk, 0, sizeof(hk));
    Secret wipeKey{hk.key, sizeof(hk.key)};
    u8 form[kFormBufferSize];
    u32 formLength = kFormCapacity;
    u8 hostHash[MCU_PSK_HASH_SIZE];
    u32 hashLength = 0;
    // On success this leaves the outcome at MCU_PSK_ERROR, so a later sealing or hashing failure
    // is not mistaken for a missing or different key.
    s32 ret = ProductionGetHostPskData(ctx, link, &hk, outcome);
    if (ret == 0) {
        ret = SealForMcu(ctx, hk.key, form, &formLength);
        WQ_LOGT("wb return 0x%x length before %d, length after:%d.", static_cast<u32>(ret),
                static_cast<int>(MCU_PSK_KEY_SIZE), static_cast<int>(ret == 0 ? formLength : 0));
        if (ret != 0) {
            WQ_LOGE("wb failed with 0x%x.", static_cast<u32>(ret));
            formLength = 0;
        }
    }
    if (ret == 0) {
        // Hashes only the bytes the sealing produced, not the whole buffer.
        ret = SecSha256(form, formLength, hostHash);
        hashLength = ret == 0 ? MCU_PSK_HASH_SIZE : 0;
        WQ_LOGT("hash return 0x%x length before %d, length after:%d", static_cast<u32>(ret),
                static_cast<int>(formLength), static_cast<int>(hashLength));
        if (ret != 0) WQ_LOGE("hash failed with 0x%x.", static_cast<u32>(ret));
    }
    WQ_LOGT("exit with 0x%x", static_cast<u32>(ret));
    WQ_LOGT("ret 0x%x, psk len %d, hash len %d, seal len %d, data from file flag %d ", static_cast<u32>(ret),
            static_cast<int>(ret == 0 ? MCU_PSK_KEY_SIZE : 0), static_cast<int>(hashLength),
            static_cast<int>(ret == 0 ? formLength : 0), hk.fromFile ? 1 : 0);
    if (ret != 0) {
        WQ_LOGE("get host hash failed with 0x%x.", static_cast<u32>(ret));
        return ret;
    }

    u8 mcuHash[MCU_PSK_READ_MAX];
    u32 mcuHashLength = sizeof(mcuHash);
    ret = McuPskReadSpecificData(ctx, link, MCU_PSK_TYPE_MCU_HASH, mcuHash, &mcuHashLength);
    WQ_LOGT("get mcu hash, ret 0x%x, len %d", static_cast<u32>(ret), static_cast<int>(ret == 0 ? mcuHashLength : 0));
    if (ret != 0) {
        WQ_LOGE("get mcu hash ERROR");
        *outcome = MCU_PSK_ERROR;
        // Only a refusal is looked into further. A failed or malformed read says nothing about the
        // key and stays an error.
        if (ret == SEC_ERR_MCU_WRITE) *outcome = DigestRefused(ctx, link, hk);
        return ret;
    }
    // The length goes first: SameDigest reads a fixed number of bytes, and a shorter reply would
    // leave it comparing bytes that were never received.
    if (mcuHashLength != MCU_PSK_HASH_SIZE || !SameDigest(hostHash, mcuHash)) {
        WQ_LOGE("!!!hash NOT match !!!");
        // A mismatch with the cached key may only mean that the file is old, so it is deleted and
        // the next check uses the MCU's record. Only a mismatch with the MCU's own record yields
        // MCU_PSK_MCU_MISMATCH, which allows a new key.
        if (hk.fromFile) {
            WQ_LOGI("delete the cache file.");
            if (unlink(Stm(ctx)->pskCacheFile) != 0) {
                WQ_LOGW("delete the cache file failed with error code:0x%x.", errno);
            }
            *outcome = MCU_PSK_CACHE_MISMATCH;
        } else {
            *outcome = MCU_PSK_MCU_MISMATCH;
        }
        return MCU_PSK_MISMATCH;
    }
    WQ_LOGI("!!!hash equal !!! ");
    // Comes after the digest comparison, so a key the MCU does not share is never installed. If
    // this fails, the outcome is still MCU_PSK_ERROR.
    if (TlsLinkKeySet(hk.key, MCU_PSK_KEY_SIZE) == 0) {
        WQ_FAILED();
        return SEC_ERR_INVALID_PARAM;
    }
    // A key that came from the file needs no rewriting. A failed write is only logged, because the
    // MCU's record can be read again next time.
    if (!hk.fromFile) {
        const u32 written = McuPskCacheWrite(Stm(ctx)->pskCacheFile, hk.record, MCU_PSK_HOST_RECORD_SIZE);
        WQ_LOGT("written %d bytes to file, suc:%d", static_cast<int>(written ? MCU_PSK_HOST_RECORD_SIZE : 0),
                static_cast<int>(written));
    }
    *outcome = MCU_PSK_VALID;
    return 0;
}

// Makes a new R and a new random key, then prepares the key twice: sealed under material derived
// from R for the host, and in the MCU's own form. Both go to the MCU in one write. Only after it
// accepts them are productionR and the cache file replaced, so a failed attempt leaves the host's
// old values alone.
s32 McuPskWriteKey(McuContext* ctx, const McuFwLink* link) {
    if (ctx == nullptr || link == nullptr || ctx->config == nullptr) {
        WQ_LOGW("pUserConfig is NULL.");
        return SEC_ERR_INVALID_PARAM;
    }
    u8 r[kRBufferSize];
    // Also supplies the 2 zero bytes that follow R in the host record.
    memset(r, 0, sizeof(r));
    u8 material[kMaterialSize];
    Secret wipeMaterial{material, sizeof(material)};
    u32 materialLength = sizeof(material);
    // An all-zero R is replaced by fresh random bytes on the way in.
    s32 ret = GenerateEntropy(material, &materialLength, r, static_cast<s32>(MCU_PSK_R_SIZE));
    if (ret != 0) {
        WQ_LOGW("generate entropy failed with error code 0x%x", static_cast<u32>(ret));
    } else {
        WQ_LOGT("get R.");
    }

    u8 key[MCU_PSK_KEY_SIZE];
    Secret wipeKey{key, sizeof(key)};
    // Each step runs only while ret is 0, so the first error skips the others and still reaches
    // the single exit at the end.
    if (ret == 0) {
        WQ_LOGT("0.generate random psk.");
        u32 keyLength = sizeof(key);
        // Returns 0 for failure, the reverse of the s32 calls around it, so the result must be
        // turned into an error code here.
        if (ReadRandom(key, &keyLength) == 0) {
            WQ_LOGW("generate random psk failed.");
            ret = SEC_ERR_DATA_LENGTH;
        }
    }

    u8 sealed[kSealedKeySize];
    u32 sealedLength = sizeof(sealed);
    if (ret == 0) {
        WQ_LOGT("1.seal psk ");
        ret = SecAes256GcmNopad(0, material, material + 32, key, sizeof(key), sealed, &sealedLength);
        if (ret != 0) WQ_LOGW("SecAes256GcmNopad failed with error code:0x%x.", static_cast<u32>(ret));
        WQ_LOGT("seal psk, ret 0x%x length before %d, length after:%d", static_cast<u32>(ret),
                static_cast<int>(sizeof(key)), static_cast<int>(ret == 0 ? sealedLength : 0));
    }

    u8 form[kFormBufferSize];
    u32 formLength = kFormCapacity;
    if (ret == 0) {
        WQ_LOGT("2.process encrypted psk");
        // The sealing writes behind an 8-byte gap, which is filled below once the sealed length is
        // known.
        ret = SealForMcu(ctx, key, form + 8, &formLength);
        WQ_LOGT("process ret 0x%x length before %d, length after:%d", static_cast<u32>(ret),
                static_cast<int>(sizeof(key)), static_cast<int>(ret == 0 ? formLength : 0));
        if (ret != 0) {
            WQ_LOGW("[FAILED] WhiteBox encryption failed with 0x%x.", static_cast<u32>(ret));
        } else {
            PutLe32(form, MCU_PSK_TYPE_MCU_FORM);
            PutLe32(form + 4, formLength);
        }
    }

    u8 host[MCU_PSK_HOST_RECORD_SIZE];
    if (ret == 0) {
        // Sealed key first, then R with its zero bytes: the layout OpenHostRecord takes apart from
        // the end.
        memcpy(host, sealed, sealedLength);
        memcpy(host + sealedLength, r, kRBufferSize);
    }
    if (ret == 0) {
        WQ_LOGT("3.write to mcu");
        // Room for the worst case: an 8-byte header and the host record, then the form with its
        // own header, at most 8 + 2040 = 2048 bytes, then up to 3 bytes of padding.
        u8 record[8 + MCU_PSK_HOST_RECORD_SIZE + kFormBufferSize + 4];
        u32 length = 0;
        PutLe32(record, MCU_PSK_TYPE_HOST_RECORD);
        PutLe32(record + 4, MCU_PSK_HOST_RECORD_SIZE);
        memcpy(record + 8, host, sizeof(host));
        length = 8 + sizeof(host);
        // The form already starts with its type and length, so 8 more bytes than formLength are
        // copied.
        memcpy(record + length, form, 8 + formLength);
        length += 8 + formLength;
        // The keyboard gets a length that is a multiple of 4, filled with zeros: 205 bytes become
        // 208. The length field inside the form does not count them.
        if (Keyboard(ctx)) {
            while (length % 4 != 0) record[length++] = 0;
        }
        ret = McuPskWriteMcu(ctx, link, record, length);
    }
    if (ret == 0) {
        // The new R is this device's production value once the MCU took it.
        memcpy(Stm(ctx)->productionR, r, MCU_PSK_R_SIZE);
        // A failed cache write does not fail the call, since the MCU already has the new key.
        const u32 written = McuPskCacheWrite(Stm(ctx)->pskCacheFile, host, sizeof(host));
        if (written != 0) {
            WQ_LOGT("written %d bytes to file", static_cast<int>(sizeof(host)));
        } else {
            WQ_LOGW("write host psk to cache.bin failed.");
        }
    }
    WQ_LOGT("Exit 0x%x", static_cast<u32>(ret));
    return ret;
}

// Checks the existing key first and writes a new one only when the MCU's own answer shows that its
// key is missing or different. Outside the keyboard the MCU must be in its loader for that, so a
// running application is erased first. Returns 1 only after a check has passed, which also means
// the key is installed in the TLS link.
u32 McuPskProcess(McuContext* ctx, const McuFwLink* link) {
    if (ctx == nullptr || link == nullptr || ctx->config == nullptr) {
        WQ_LOGI("suc:%d, bRet:%d", 0, 0);
        return 0;
    }
    char version[MCU_VERSION_SIZE];
    if (McuFwReadVersion(ctx, link, version, sizeof(version), GetAckTimeout(ctx), GetDataInTimeout(ctx)) == 0) {
        WQ_LOGW("get firmware version failed, reset mcu...");
        if (McuFwReadVersion(ctx, link, version, sizeof(version), GetAckTimeout(ctx), GetDataInTimeout(ctx)) == 0) {
            WQ_FAILED();
            WQ_LOGW("[%d] Get MCU version failed.", 3323);
            // The key check does not need the version, so the work goes on. With an empty text no
            // loader mark is found below, and an MCU other than the keyboard's is then treated as
            // running its application.
            version[0] = '\0';
        }
    } else {
        WQ_LOGI("firmware version: %s", version);
    }

    McuPskOutcome outcome = MCU_PSK_ERROR;
    // Repeated because a check can change what the next one sees: after a stale cache file is
    // deleted, the next round reads the MCU's record. The outcome of the last round is the one
    // used below.
    for (u32 i = 1; i <= MCU_PSK_CHECKS; ++i) {
        WQ_LOGT("check psk times: %d", static_cast<int>(i));
        const s32 ret = McuPskCheck(ctx, link, &outcome);
        if (ret == 0) {
            WQ_LOGT("check psk: psk is valid!");
            return 1;
        }
        WQ_LOGE("check psk failed with ret:0x%x.", AbsCode(ret));
    }
    // A new key replaces the MCU's for good (and, on the keyboard, the
    // template key with it): only the MCU's own answer justifies one.
    if (outcome != MCU_PSK_MCU_MISMATCH && outcome != MCU_PSK_NO_KEY) {
        WQ_LOGE("psk check failed without an answer from the mcu, key kept");
        return 0;
    }

    if (!Keyboard(ctx)) {
        WQ_LOGT("2. check IAP or APP: %s.", version);
        bool iap = false;
        if (strlen(version) < kVersionSplitLimit) {
            const char* part = version;
            // Looks at up to four parts separated by underscores and tests the start of each.
            // "AB_IAP_1" gives "AB", "IAP" and "1" and is found; "ABIAP_1" is not, as no part
            // begins with the mark.
            for (int n = 0; n < 4 && part != nullptr; ++n) {
                if (strncmp(part, "IAP", 3) == 0) iap = true;
                // After the fourth part no further separator is searched, which ends the loop.
                const char* cut = n < 3 ? strchr(part, '_') : nullptr;
                part = cut != nullptr ? cut + 1 : nullptr;
            }
            WQ_LOGI(iap ? "Find :%s" : "Not Find :%s", "IAP");
        }
        if (iap) {
            // Already in the loader, so there is no application to erase and no restart to wait
            // for.
            WQ_LOGW("IAP, move on ...");
        } else if (McuFwEraseAndRestart(ctx, link) == 0) {
            return 0;
        }
    }

    // Each attempt generates a fresh key and R, and nothing is carried over from a failed one. A
    // write the MCU accepts is not enough: the attempt counts only when the check after it passes.
    for (u32 attempt = 0; attempt < MCU_PSK_WRITE_ATTEMPTS; ++attempt) {
        s32 ret = McuPskWriteKey(ctx, link);
        if (ret != 0) {
            WQ_LOGE("update key failed with ret:0x%x.", static_cast<u32>(ret));
            continue;
        }
        WQ_LOGT("update key success, check psk again");
        // The outcome is not needed, because any failure simply leads to the next attempt.
        ret = McuPskCheck(ctx, link, nullptr);
        if (ret == 0) {
            WQ_LOGT("check psk: psk is valid!");
            return 1;
        }
        WQ_LOGE("check psk failed with ret:0x%x.", AbsCode(ret));
    }
    return 0;
}

// The functions from here on bind the steps above to the real MCU link.
s32 ProductionReadSpecificData(McuContext* ctx, u32 dataType, u8* buffer, u32* length) {
    return McuPskReadSpecificData(ctx, &g_mcuFwLink, dataType, buffer, length);
}

s32 ProductionWriteMcu(McuContext* ctx, const u8* data, u32 length) {
    return McuPskWriteMcu(ctx, &g_mcuFwLink, data, length);
}

// Drops the outcome, so a caller sees only the code and cannot tell a stale cache file from a
// different key in the MCU; both give MCU_PSK_MISMATCH.
s32 ProductionCheckPskIsValid(McuContext* ctx) { return McuPskCheck(ctx, &g_mcuFwLink, nullptr); }

s32 ProductionWriteKey(McuContext* ctx) { return McuPskWriteKey(ctx, &g_mcuFwLink); }

u32 StmMcuProcessPsk(McuContext* ctx) { return McuPskProcess(ctx, &g_mcuFwLink); }

}  // extern "C"
