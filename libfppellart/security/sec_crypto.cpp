// Cipher and digest wrappers over mbed TLS.
#include "security/sec_crypto.h"

#include "common/wq_mem.h"
#include "security/jvr_crypto.h"
#include "security/sec_errors.h"
#include "security/sec_key_settings.h"
#include "security/sec_keys.h"
#include "security/sec_log.h"

#include <mbedtls/cipher.h>
#include <mbedtls/md.h>
#include <mbedtls/pkcs5.h>

#include <cstring>

namespace {

// Block size of AES and also the IV length passed in all modes of RunCipher, GCM included.
constexpr uint32_t kBlock = 16;
// Full-length GCM tag. Encryption adds these 16 bytes to the text and decryption expects them at
// its end.
constexpr uint32_t kTag = 16;
constexpr uint32_t kMac = 32;

// Heap work area that is wiped before it is freed.
struct WorkBuffer {
    // Null if the allocation failed. The constructor can't report this, so the user must test p
    // before the first write.
    uint8_t* p = nullptr;
    // At least 1, even for a requested size of 0, so it matches the requested size only when that
    // was not zero.
    size_t n = 0;
    explicit WorkBuffer(size_t size) : p(static_cast<uint8_t*>(galloc0(size ? size : 1))), n(size ? size : 1) {}
    ~WorkBuffer() {
        if (p != nullptr) {
            JvrWipe(p, n);
            gfree(p);
        }
    }
    // A copy would free and wipe the same memory twice.
    WorkBuffer(const WorkBuffer&) = delete;
    WorkBuffer& operator=(const WorkBuffer&) = delete;
};

// Ties the mbed TLS context to the scope. Init runs first, so the free in the destructor is valid
// on an early return before mbedtls_cipher_setup, and it releases the key schedule on every exit
// path.
struct CipherCtx {
    mbedtls_cipher_context_t c;
    CipherCtx() { mbedtls_cipher_init(&c); }
    ~CipherCtx() { mbedtls_cipher_free(&c); }
};

// Same scheme as CipherCtx for a digest context, whose HMAC state holds key material until the
// free.
struct MdCtx {
    mbedtls_md_context_t c;
    MdCtx() { mbedtls_md_init(&c); }
    ~MdCtx() { mbedtls_md_free(&c); }
};

// Selects the path in RunCipher. None and Pkcs7 are CBC and end with mbedtls_cipher_finish; Gcm
// takes additional data first and ends with a tag instead.
enum class Pad { None, Pkcs7, Gcm };

// Fixed parameters of one public wrapper. keyBits must agree with the key array that wrapper
// takes, since RunCipher has no key length to check: 256 makes it read 32 bytes, 128 makes it read
// 16.
struct CipherSpec {
    mbedtls_cipher_type_t type;
    uint32_t keyBits;
    Pad pad;
    const char* missing;  // log line when the library lacks the cipher
};

// Output of one wrapper call before it is handed to the caller.
int32_t RunCipher(const CipherSpec& spec, int32_t decrypt, const uint8_t* iv, const uint8_t* key, const uint8_t* in,
                  uint32_t length, uint8_t* out, uint32_t* outLength) {
    if (iv == nullptr || key == nullptr || in == nullptr || out == nullptr || outLength == nullptr) {
        SEC_LOGE("[FAILED] Input invalid parameters.");
        return SEC_ERR_INVALID_PARAM;
    }
    const bool gcm = spec.pad == Pad::Gcm;
    // Without this check the subtraction of the tag length below would wrap around. A length of
    // exactly 16 passes: it is a tag over empty text.
    if (gcm && decrypt && length < kTag) {
        SEC_LOGE("[FAILED] Input invalid parameters.");
        return SEC_ERR_INVALID_PARAM;
    }
    // Only GCM needs the settings, for its additional data. The CBC modes therefore keep working
    // when the key settings file can't be loaded.
    const SecKeySettings* settings = nullptr;
    if (gcm && (settings = SecKeySettingsGet()) == nullptr) return SEC_ERR_KEY_SETTINGS;
    const mbedtls_cipher_info_t* info = mbedtls_cipher_info_from_type(spec.type);
    if (info == nullptr) {
        SEC_LOGE("%s", spec.missing);
        return SEC_ERR_AES_NO_CIPHER;
    }
    // Two spare blocks leave room for the growth in each mode. For a length of 100 the area is 132
    // bytes, while PKCS#7 gives 112 and GCM 116. Widening to size_t before the addition keeps a
    // length near the 32-bit limit from wrapping where size_t has 64 bits.
    WorkBuffer work(static_cast<size_t>(length) + 2 * kBlock);
    if (work.p == nullptr) return SEC_ERR_NO_MEMORY;
    CipherCtx ctx;
    int ret = mbedtls_cipher_setup(&ctx.c, info);
    if (ret != 0) {
        SEC_LOGE("[FAILED] setup cipher info failed with iret: 0x%x.", static_cast<unsigned>(ret));
        return ret;
    }
    // Padding exists only for CBC here, and mbed TLS refuses the call for GCM. With no padding
    // selected, a length that isn't a multiple of 16 makes mbedtls_cipher_finish fail.
    if (!gcm) {
        ret = mbedtls_cipher_set_padding_mode(&ctx.c,
                                              spec.pad == Pad::None ? MBEDTLS_PADDING_NONE : MBEDTLS_PADDING_PKCS7);
        if (ret != 0) {
            if (spec.pad == Pad::None) SEC_LOGE("[FAILED] set padding none mode failed.");
            return ret;
        }
    }
    // The direction is fixed together with the key, because AES uses different key schedules for
    // CBC encryption and decryption.
    ret = mbedtls_cipher_setkey(&ctx.c, key, static_cast<int>(spec.keyBits),
                                decrypt ? MBEDTLS_DECRYPT : MBEDTLS_ENCRYPT);
    if (ret != 0) {
        SEC_LOGE("[FAILED] set key failed with iret:0x%x.", static_cast<unsigned>(ret));
        return ret;
    }
    // GCM also gets all 16 bytes, not the more common 12. The IV length enters the GCM
    // computation, so the other side must use 16 as well.
    if ((ret = mbedtls_cipher_set_iv(&ctx.c, iv, kBlock)) != 0) {
        SEC_LOGE("[FAILED] set iv failed with iret:0x%x.", static_cast<unsigned>(ret));
        return ret;
    }
    if ((ret = mbedtls_cipher_reset(&ctx.c)) != 0) {
        SEC_LOGE("[FAILED] reset cipher context failed with iret:0x%x.", static_cast<unsigned>(ret));
        return ret;
    }
    size_t produced = 0;
    if (gcm) {
        // Additional data has to go in after the IV and before any text. It is authenticated but
        // not part of the output, so both directions must supply identical bytes.
        ret = mbedtls_cipher_update_ad(&ctx.c, settings->gcmAdditionalData, sizeof(settings->gcmAdditionalData));
        if (ret != 0) {
            SEC_LOGE("[FAILED] cipher update ad failed with iret:0x%x.", static_cast<unsigned>(ret));
            return ret;
        }
        // The input for decryption is text followed by tag: of 48 bytes, the first 32 are
        // deciphered and the last 16 are compared.
        const uint32_t textLength = decrypt ? length - kTag : length;
        if ((ret = mbedtls_cipher_update(&ctx.c, in, textLength, work.p, &produced)) != 0) {
            SEC_LOGE("[FAILED] cipher update failed with iret:0x%x.", static_cast<unsigned>(ret));
            return ret;
        }
        if (decrypt) {
            // The plaintext already stands in the work area at this point, which is why it isn't
            // written straight to out. Returning here lets WorkBuffer wipe it.
            ret = mbedtls_cipher_check_tag(&ctx.c, in + textLength, kTag);
            if (ret != 0) return ret;  // authentication failed: nothing reaches the caller
        } else {
            if ((ret = mbedtls_cipher_write_tag(&ctx.c, work.p + produced, kTag)) != 0) {
                SEC_LOGE("[FAILED] cipher write_tag failed with iret:0x%x.", static_cast<unsigned>(ret));
                return ret;
            }
            produced += kTag;
        }
    } else {
        // May hold back data: an incomplete block in encryption, or the last block in padded
        // decryption, since only the end of the input shows which block carries the padding.
        if ((ret = mbedtls_cipher_update(&ctx.c, in, length, work.p, &produced)) != 0) {
            SEC_LOGE("[FAILED] cipher update failed with iret:0x%x.", static_cast<unsigned>(ret));
            return ret;
        }
        size_t last = 0;
        // Releases what the update held back, with padding added or removed. The result goes
        // behind the bytes already produced, and both counts make up the total.
        if ((ret = mbedtls_cipher_finish(&ctx.c, work.p + produced, &last)) != 0) {
            SEC_LOGE("[FAILED] cipher finish failed with iret:0x%x.", static_cast<unsigned>(ret));
            return ret;
        }
        produced += last;
    }
    // Capacity is compared with the real result, not an estimate: 32 bytes of padded ciphertext
    // holding 20 bytes of text fit a 20-byte buffer. On refusal *outLength keeps the caller's
    // value.
    if (produced > *outLength) {
        SEC_LOGE("[FAILED] output buffer too small: %u bytes, %u needed.", *outLength,
                 static_cast<unsigned>(produced));
        return SEC_ERR_OUTPUT_TOO_SMALL;
    }
    // First write to out. The input has been fully read by now, so in and out may be the same
    // buffer.
    memcpy(out, work.p, produced);
    *outLength = static_cast<uint32_t>(produced);
    return SEC_OK;
}

// Common body of SecSha256 and SecSha512. The conditions form one chain with a single exit, so the
// closing trace line is logged for every result. Empty input is refused, which callers such as
// SecAes256CbcPKCS7padEncrypt and SecHmacEngineV4 inherit. The type decides how many bytes go to
// out: 32 or 64.
int32_t Digest(mbedtls_md_type_t type, const char* name, const uint8_t* in, uint64_t length, uint8_t* out) {
    SEC_LOGT("=> %s", name);
    int32_t ret = SEC_OK;
    const mbedtls_md_info_t* info = nullptr;
    if (in == nullptr || length == 0 || out == nullptr) {
        SEC_LOGE("[FAILED] Input parameters invalid. input:0x%p, ilen:%d, output:0x%p.", static_cast<const void*>(in),
                 static_cast<int>(length), static_cast<void*>(out));
        ret = SEC_ERR_INVALID_PARAM;
    } else if ((info = mbedtls_md_info_from_type(type)) == nullptr) {
        SEC_LOGE(type == MBEDTLS_MD_SHA256 ? "[FAILED] Can't get MD_SHA256 info." : "[FAILED] Can't get MD_SHA512 info.");
        ret = SEC_ERR_NO_DIGEST;
    } else if ((ret = mbedtls_md(info, in, length, out)) != 0) {
        SEC_LOGE(type == MBEDTLS_MD_SHA256 ? "[FAILED] SHA256 calculate FAILED. err ret:0x%x(Mean:%s)."
                                           : "[FAILED] SHA512 calculate FAILED. err ret:0x%x(Mean:%s).",
                 static_cast<unsigned>(ret), SecGetErrorText(ret));
    }
    SEC_LOGT("<= %s %s with ret:0x%X.", name, ret == SEC_OK ? "OK" : "FAILED", static_cast<unsigned>(ret));
    return ret;
}

// Each entry pairs a cipher with the padding and key size that RunCipher applies; the public
// wrappers below differ only in which one they pass.
const CipherSpec kAes256Gcm = {MBEDTLS_CIPHER_AES_256_GCM, 256, Pad::Gcm,
                               "[FAILED] can not got MBEDTLS_CIPHER_AES_256_GCM cipher suite info"};
const CipherSpec kAes256Cbc = {MBEDTLS_CIPHER_AES_256_CBC, 256, Pad::None,
                               "[FAILED] can not got MBEDTLS_CIPHER_AES_256_CBC cipher suite info"};
const CipherSpec kAes128Cbc = {MBEDTLS_CIPHER_AES_128_CBC, 128, Pad::None,
                               "[FAILED] can not got MBEDTLS_CIPHER_AES_128_CBC cipher suite info"};
const CipherSpec kAes256CbcPkcs7 = {MBEDTLS_CIPHER_AES_256_CBC, 256, Pad::Pkcs7,
                                    "[FAILED] can not got MBEDTLS_CIPHER_AES_256_CBC cipher suite info"};

// White-box envelope: IV from the length and the label, then D = SHA-256 of
// IV, 48 zero bytes and the built key; AES key D[0..15], HMAC key D.
int32_t WhiteKeys(const uint8_t iv[16], uint8_t d[32]) {
    // Both envelope directions come through here. Encryption passes the IV from WhiteIv,
    // decryption the one read from the envelope, so a changed IV byte leads to a different D and
    // the MAC check fails.
    uint8_t key[16];
    int32_t ret = SecBuildWhiteKey(key);
    if (ret != SEC_OK) return ret;
    // 80 bytes: IV at 0 to 15, zeros at 16 to 63, built key at 64 to 79. The zero initialiser
    // supplies the middle part, so it must stay.
    uint8_t material[16 + 48 + 16] = {};
    memcpy(material, iv, 16);
    memcpy(material + 64, key, 16);
    // The key now lives on only in material, which is wiped in turn once it has been hashed.
    JvrWipe(key, sizeof(key));
    ret = mbedtls_md(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), material, sizeof(material), d);
    JvrWipe(material, sizeof(material));
    return ret;
}

// Derives the IV from the plaintext length and the label alone. No random source is involved, so
// the same input gives the same envelope each time.
int32_t WhiteIv(uint32_t length, uint8_t iv[16]) {
    const SecKeySettings* s = SecKeySettingsGet();
    if (s == nullptr) return SEC_ERR_KEY_SETTINGS;
    uint8_t material[4 + sizeof(s->whiteIvLabel)];
    // Little-endian on any host: a length of 300 (0x12C) becomes 2C 01 00 00.
    for (int i = 0; i < 4; i++) material[i] = static_cast<uint8_t>(length >> (8 * i));
    memcpy(material + 4, s->whiteIvLabel, sizeof(s->whiteIvLabel));
    uint8_t d[32];
    int ret = mbedtls_md(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), material, sizeof(material), d);
    memcpy(iv, d, 16);
    // The low four bits of the last IV byte carry length mod 16. For a length of 300 that is 0xC,
    // so a digest byte 0xA7 becomes 0xAC. SecWhiteDecrypt doesn't read this back; it gets the
    // length from the padding.
    iv[15] = static_cast<uint8_t>((iv[15] & 0xF0) | (length & 0x0F));
    return ret;
}

// Cipher context for the white-box envelope; logs its own failures.
int32_t WhiteCipher(CipherCtx& ctx, const uint8_t d[32], const uint8_t iv[16], mbedtls_operation_t op) {
    const mbedtls_cipher_info_t* info = mbedtls_cipher_info_from_type(MBEDTLS_CIPHER_AES_128_CBC);
    if (info == nullptr) {
        SEC_LOGE("Cipher MBEDTLS_CIPHER_AES_128_CBC not found\n");
        // The code for a missing cipher depends on the direction, so callers see different values
        // from SecWhiteEncrypt and SecWhiteDecrypt.
        return op == MBEDTLS_ENCRYPT ? SEC_ERR_INVALID_PARAM : SEC_ERR_AES_NO_CIPHER;
    }
    int ret = mbedtls_cipher_setup(&ctx.c, info);
    if (ret != 0) {
        SEC_LOGE("mbedtls_cipher_setup failed\n");
        return ret;
    }
    if (op == MBEDTLS_DECRYPT && mbedtls_cipher_get_block_size(&ctx.c) == 0) {
        SEC_LOGE("Invalid cipher block size: 0. \n");
        return SEC_ERR_AES_BLOCK_SIZE;
    }
    // Padding is chosen after setup, which binds the context to CBC, and before any data is
    // processed.
    if ((ret = mbedtls_cipher_set_padding_mode(&ctx.c, MBEDTLS_PADDING_PKCS7)) != 0) {
        if (op == MBEDTLS_ENCRYPT)
            SEC_LOGE("mbedtls_cipher_set_padding_mode failed:0x%x. \n", static_cast<unsigned>(ret));
        else
            SEC_LOGE("mbedtls_cipher_set_padding_mode :%d. \n", ret);
        return ret;
    }
    // 128 bits, so only D[0..15] is read, although d holds 32 bytes.
    if ((ret = mbedtls_cipher_setkey(&ctx.c, d, 128, op)) != 0) {
        SEC_LOGE("mbedtls_cipher_setkey() returned error\n");
        return ret;
    }
    if ((ret = mbedtls_cipher_set_iv(&ctx.c, iv, 16)) != 0) {
        SEC_LOGE("mbedtls_cipher_set_iv() returned error\n");
        return ret;
    }
    if ((ret = mbedtls_cipher_reset(&ctx.c)) != 0) {
        SEC_LOGE("mbedtls_cipher_reset() returned error\n");
        return ret;
    }
    return SEC_OK;
}

// Leaves md ready for mbedtls_md_hmac_update, keyed with all 32 bytes of D. The flag decrypt only
// selects the wording of the log line.
int32_t WhiteHmacSetup(MdCtx& md, const uint8_t d[32], bool decrypt) {
    // The last argument asks for HMAC buffers; with 0 the context could only do plain hashing and
    // the HMAC start would fail.
    int ret = mbedtls_md_setup(&md.c, mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), 1);
    if (ret == 0) ret = mbedtls_md_hmac_starts(&md.c, d, 32);
    // mbed TLS codes are negative, so the sign is turned to print them in the usual -0x form.
    if (ret != 0)
        SEC_LOGE(decrypt ? "  ! mbedtls_md_setup() returned -0x%04x\n" : "mbedtls_md_setup() returned -0x%04x\n",
                 static_cast<unsigned>(-ret));
    return ret;
}

}  // namespace

extern "C" {

int32_t SecSha256(const uint8_t* in, uint64_t length, uint8_t out[32]) {
    return Digest(MBEDTLS_MD_SHA256, "SecSha256", in, length, out);
}

int32_t SecSha512(const uint8_t* in, uint64_t length, uint8_t out[64]) {
    return Digest(MBEDTLS_MD_SHA512, "SecSha512", in, length, out);
}

// Refuses an empty key and an empty message as well as null pointers. Other failures keep their
// mbed TLS code, and the exit line is logged in every case.
int32_t SecHmacSha256(const uint8_t* key, uint64_t keyLength, const uint8_t* in, uint64_t length, uint8_t out[32]) {
    SEC_LOGT("=> SecHmacSha256");
    int32_t ret = SEC_OK;
    const mbedtls_md_info_t* info = nullptr;
    if (key == nullptr || keyLength == 0 || in == nullptr || length == 0 || out == nullptr) {
        SEC_LOGE("[FAILED] Input parameters invalid. key:0x%p, keylen:%d, input:0x%p, ilen:%d, output:0x%p.",
                 static_cast<const void*>(key), static_cast<int>(keyLength), static_cast<const void*>(in),
                 static_cast<int>(length), static_cast<void*>(out));
        ret = SEC_ERR_INVALID_PARAM;
    } else if ((info = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256)) == nullptr) {
        SEC_LOGE("[FAILED] Can't get MD_SHA256 info.");
        ret = SEC_ERR_NO_DIGEST;
    } else if ((ret = mbedtls_md_hmac(info, key, keyLength, in, length, out)) != 0) {
        SEC_LOGE("[FAILED] md hmac calculate failed. err ret:0x%x.", static_cast<unsigned>(ret));
    }
    SEC_LOGT("<= SecHmacSha256 %s with ret:0x%X.", ret == SEC_OK ? "OK" : "FAILED", static_cast<unsigned>(ret));
    return ret;
}

int32_t SecPbkdf2(const uint8_t* password, uint64_t passwordLength, const uint8_t* salt, uint64_t saltLength,
                  uint32_t iterations, uint64_t keyLength, uint8_t* out) {
    // The upper bound on keyLength belongs to the narrowing cast in the derivation call: without
    // it, 2^32 + 16 would become 16 and fill only the start of out.
    if (password == nullptr || passwordLength == 0 || salt == nullptr || saltLength == 0 || out == nullptr ||
        keyLength == 0 || keyLength > UINT32_MAX) {
        SEC_LOGE("[FAILED] Input invalid parameters.");
        return SEC_ERR_INVALID_PARAM;
    }
    const mbedtls_md_info_t* info = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
    if (info == nullptr) {
        SEC_LOGE("[FAILED] get md_sha256 failed with NULL MBEDTLS_MD_SHA256 .");
        return SEC_ERR_PBKDF2_NO_SHA;
    }
    MdCtx md;
    // The derivation runs HMAC rounds on this context, so it must be set up with the HMAC flag.
    int ret = mbedtls_md_setup(&md.c, info, 1);
    if (ret != 0) {
        SEC_LOGE("[FAILED] set sha256 ctx failed with iret:0x%x.", static_cast<unsigned>(ret));
        return ret;
    }
    ret = mbedtls_pkcs5_pbkdf2_hmac(&md.c, password, passwordLength, salt, saltLength, iterations,
                                    static_cast<uint32_t>(keyLength), out);
    if (ret != 0) SEC_LOGE("[FAILED] KBKDF2 failed with iret:0x%x.", static_cast<unsigned>(ret));
    return ret;
}

int32_t SecAes256GcmNopad(int32_t decrypt, const uint8_t iv[16], const uint8_t key[32], const uint8_t* in,
                          uint32_t length, uint8_t* out, uint32_t* outLength) {
    return RunCipher(kAes256Gcm, decrypt, iv, key, in, length, out, outLength);
}

// Without padding the output is as long as the input, and the length must be a multiple of 16. An
// input of 20 bytes ends in an mbed TLS error from the finish step, with out untouched.
int32_t SecAes256CbcNopad(int32_t decrypt, const uint8_t iv[16], const uint8_t key[32], const uint8_t* in,
                          uint32_t length, uint8_t* out, uint32_t* outLength) {
    return RunCipher(kAes256Cbc, decrypt, iv, key, in, length, out, outLength);
}

// As for the 256-bit variant, but only 16 key bytes are read.
int32_t SecAes128CbcNopad(int32_t decrypt, const uint8_t iv[16], const uint8_t key[16], const uint8_t* in,
                          uint32_t length, uint8_t* out, uint32_t* outLength) {
    return RunCipher(kAes128Cbc, decrypt, iv, key, in, length, out, outLength);
}

// Encryption always adds 1 to 16 bytes, so 20 bytes become 32 and 32 become 48. There is no
// integrity check at this level; the two envelope functions below add an HMAC around it.
int32_t SecAes256CbcPKCS7pad(int32_t decrypt, const uint8_t iv[16], const uint8_t key[32], const uint8_t* in,
                             uint32_t length, uint8_t* out, uint32_t* outLength) {
    return RunCipher(kAes256CbcPkcs7, decrypt, iv, key, in, length, out, outLength);
}

// Builds the envelope directly in out, so in must not overlap it: the IV is written before the
// plaintext is encrypted.
int32_t SecAes256CbcPKCS7padEncrypt(const uint8_t key[64], const uint8_t* in, uint32_t length, uint8_t* out,
                                    uint32_t* outLength) {
    if (key == nullptr || in == nullptr || out == nullptr || outLength == nullptr) {
        SEC_LOGE("[FAILED] Input invalid parameters.");
        return SEC_ERR_INVALID_PARAM;
    }
    uint8_t digest[32];
    // Serves as the IV source and also rejects a length of 0, which SecSha256 doesn't accept.
    int32_t ret = SecSha256(in, length, digest);
    if (ret != SEC_OK) {
        SEC_LOGE("[FAILED calc IV failed with iret:0x%x.]", static_cast<unsigned>(ret));
        return ret;
    }
    // For 20 bytes: 16 for the IV, (20 / 16 + 1) * 16 = 32 of ciphertext and 32 of MAC, 80 in
    // total. The 64-bit sum can't wrap for a length near the 32-bit limit.
    const uint64_t needed = 16ull + (length / kBlock + 1) * kBlock + kMac;
    if (needed > *outLength) {
        SEC_LOGE("[FAILED] output buffer too small: %u bytes, %llu needed.", *outLength,
                 static_cast<unsigned long long>(needed));
        return SEC_ERR_OUTPUT_TOO_SMALL;
    }
    memcpy(out, digest, 16);
    // Room left between the IV and the MAC. The check above ensures it can't go below zero. The
    // call then replaces it with the real ciphertext length, which places the MAC.
    uint32_t cipherLength = *outLength - 16 - kMac;
    ret = SecAes256CbcPKCS7pad(0, out, key, in, length, out + 16, &cipherLength);
    if (ret == SEC_OK) {
        // Runs last because it covers the IV and the finished ciphertext. It uses the second half
        // of the key, separate from the encryption half.
        ret = SecHmacSha256(key + 32, 32, out, 16 + cipherLength, out + 16 + cipherLength);
        if (ret != SEC_OK) SEC_LOGE("[FAILED] SecHmacSha256 failed with iret:0x%x.", static_cast<unsigned>(ret));
    }
    if (ret != SEC_OK) {
        // Removes the IV and any ciphertext already written, so a failed call leaves no partial
        // envelope. *outLength is still unchanged.
        JvrWipe(out, static_cast<size_t>(needed));
        return ret;
    }
    *outLength = 16 + cipherLength + kMac;
    return SEC_OK;
}

int32_t SecAes256CbcPKCS7padDecrypt(const uint8_t key[64], const uint8_t* in, uint32_t length, uint8_t* out,
                                    uint32_t* outLength) {
    // 48 is IV plus MAC; anything shorter would make the subtractions below wrap around.
    if (key == nullptr || in == nullptr || out == nullptr || outLength == nullptr || length < 48) {
        SEC_LOGE("[FAILED] Input invalid parameters.");
        return SEC_ERR_INVALID_PARAM;
    }
    uint8_t mac[32];
    int32_t ret = SecHmacSha256(key + 32, 32, in, length - kMac, mac);
    if (ret != SEC_OK) {
        SEC_LOGE("[FAILED] SecHmacSha256 failed with iret:0x%x.", static_cast<unsigned>(ret));
        return ret;
    }
    // Comparing before decryption means that padding is only examined in data whose MAC matched. A
    // mismatch yields the same code as a bad argument.
    if (JvrMemDiff(mac, in + length - kMac, kMac)) return SEC_ERR_INVALID_PARAM;
    // The IV is read from the start of the envelope. RunCipher checks the capacity of out and sets
    // *outLength.
    return SecAes256CbcPKCS7pad(1, in, key, in + 16, length - 16 - kMac, out, outLength);
}

// Encrypts block by block into out and feeds each piece of ciphertext to the HMAC as it appears.
// The result sits 16 bytes ahead of the input, so in must not overlap out.
int32_t SecWhiteEncrypt(const uint8_t* in, uint32_t length, uint8_t* out, uint32_t* outLength) {
    SEC_LOGT("=> PellartDataAesEncrypt pData:0x%p, pDataEncrypted:0x%p, pDataEncryptedLength:0x%p.",
             static_cast<const void*>(in), static_cast<void*>(out), static_cast<void*>(outLength));
    if (in == nullptr || out == nullptr || outLength == nullptr) {
        SEC_LOGE("Invalid parameters");
        return SEC_ERR_INVALID_PARAM;
    }
    SEC_LOGT("Input data length:%d. Output buffer length:%d.", static_cast<int>(length), static_cast<int>(*outLength));
    // Always leaves room for padding. A length of 0 is accepted and gives one padding block, hence
    // an envelope of 64 bytes.
    const uint64_t cipherLength = (static_cast<uint64_t>(length) / kBlock + 1) * kBlock;
    // Also bounds the loop below: a length within 16 of the 32-bit limit can't meet this
    // condition, so off never wraps.
    if (16 + cipherLength + kMac > *outLength) {
        SEC_LOGE("pDataEncryptedLength too small, no enough out memory.\n");
        return SEC_ERR_OUTPUT_TOO_SMALL;
    }
    uint8_t iv[16];
    uint8_t d[32];
    int32_t ret = WhiteIv(length, iv);
    if (ret == SEC_OK) ret = WhiteKeys(iv, d);
    if (ret != SEC_OK) return ret;
    CipherCtx ctx;
    MdCtx md;
    ret = WhiteCipher(ctx, d, iv, MBEDTLS_ENCRYPT);
    if (ret == SEC_OK) ret = WhiteHmacSetup(md, d, false);
    // Both contexts have taken in their keys by now, so D is cleared whether or not the setup
    // worked.
    JvrWipe(d, sizeof(d));
    size_t written = 16;
    if (ret == SEC_OK) memcpy(out, iv, 16);
    // The test of ret skips the loop after a failed setup. For 20 bytes the updates take 16 and 4
    // and produce 16 and 0; the finish step yields the other 16.
    for (uint32_t off = 0; ret == SEC_OK && off < length; off += kBlock) {
        const uint32_t n = length - off < kBlock ? length - off : kBlock;
        size_t produced = 0;
        if ((ret = mbedtls_cipher_update(&ctx.c, in + off, n, out + written, &produced)) != 0) {
            SEC_LOGE("mbedtls_cipher_update() returned error\n");
            break;
        }
        // Only ciphertext goes into the MAC. The IV is covered indirectly, because D depends on
        // it.
        mbedtls_md_hmac_update(&md.c, out + written, produced);
        written += produced;
    }
    if (ret == SEC_OK) {
        size_t produced = 0;
        if ((ret = mbedtls_cipher_finish(&ctx.c, out + written, &produced)) != 0) {
            SEC_LOGE("mbedtls_cipher_finish() returned error\n");
        } else {
            mbedtls_md_hmac_update(&md.c, out + written, produced);
            written += produced;
        }
    }
    if (ret == SEC_OK) ret = mbedtls_md_hmac_finish(&md.c, out + written);
    if (ret != SEC_OK) {
        // Clears the whole envelope area, as ciphertext may already stand in out when a later step
        // fails.
        JvrWipe(out, static_cast<size_t>(16 + cipherLength + kMac));
        return ret;
    }
    *outLength = static_cast<uint32_t>(written + kMac);
    SEC_LOGT("<= PellartDataAesEncrypt");
    return SEC_OK;
}

int32_t SecWhiteDecrypt(const uint8_t* in, uint32_t length, uint8_t* out, uint32_t* outLength) {
    SEC_LOGT("=> SecWhiteDecrypt");
    if (in == nullptr || out == nullptr || outLength == nullptr) {
        SEC_LOGE("Invalid parameters");
        return SEC_ERR_INVALID_PARAM;
    }
    // Guards the unsigned subtractions that follow; 48 is the IV and MAC with no ciphertext.
    if (length < 48) {
        SEC_LOGE("File too short to be encrypted parameter DataLength:%d.\n", static_cast<int>(length));
        return SEC_ERR_DATA_LENGTH;
    }
    // IV and ciphertext together must be whole blocks: 80 bytes leave 48, which passes, while 81
    // leave 49 and are refused.
    if ((length - kMac) % kBlock != 0) {
        SEC_LOGE("File content not a multiple of the block size (%d).\n", static_cast<int>(length));
        return SEC_ERR_AES_NOT_BLOCKS;
    }
    const uint8_t* iv = in;
    const uint8_t* cipher = in + 16;
    const uint32_t cipherLength = length - 16 - kMac;
    uint8_t d[32];
    // Uses the IV as received and doesn't recompute it with WhiteIv, which would need the
    // plaintext length.
    int32_t ret = WhiteKeys(iv, d);
    if (ret != SEC_OK) return ret;
    CipherCtx ctx;
    MdCtx md;
    ret = WhiteCipher(ctx, d, iv, MBEDTLS_DECRYPT);
    if (ret == SEC_OK) ret = WhiteHmacSetup(md, d, true);
    JvrWipe(d, sizeof(d));
    if (ret != SEC_OK) return ret;
    // The MAC is checked before anything is decrypted, so a forged or
    // damaged envelope leaves no plaintext behind.
    uint8_t mac[32];
    mbedtls_md_hmac_update(&md.c, cipher, cipherLength);
    if ((ret = mbedtls_md_hmac_finish(&md.c, mac)) != 0) return ret;
    if (JvrMemDiff(mac, in + length - kMac, kMac)) {
        SEC_LOGE("HMAC check failed: wrong key, or file corrupted.");
        return SEC_ERR_AES_HMAC;
    }
    // Plaintext is collected here and not in out, so an error in a later block or in the padding
    // leaves the caller's buffer as it was.
    WorkBuffer work(static_cast<size_t>(cipherLength) + kBlock);
    if (work.p == nullptr) return SEC_ERR_NO_MEMORY;
    size_t produced = 0;
    // Padded decryption lags one block behind. With 32 bytes of ciphertext the first update gives
    // 0 bytes and the second 16, so the write position follows produced and not off.
    for (uint32_t off = 0; off < cipherLength; off += kBlock) {
        size_t n = 0;
        if ((ret = mbedtls_cipher_update(&ctx.c, cipher + off, kBlock, work.p + produced, &n)) != 0) {
            SEC_LOGE("mbedtls_cipher_update() returned error\n");
            return ret;
        }
        produced += n;
    }
    size_t n = 0;
    if ((ret = mbedtls_cipher_finish(&ctx.c, work.p + produced, &n)) != 0) {
        SEC_LOGE("mbedtls_cipher_finish() returned error\n");
        return ret;
    }
    produced += n;
    // Checked once the padding is gone, so a buffer of exactly the plaintext size is enough.
    if (produced > *outLength) {
        SEC_LOGE("pDataDecryptedLength too small, no enough out memory.\n");
        return SEC_ERR_OUTPUT_TOO_SMALL;
    }
    memcpy(out, work.p, produced);
    *outLength = static_cast<uint32_t>(produced);
    SEC_LOGT("Exit <= SecWhiteDecrypt");
    return SEC_OK;
}

// Hashes the identity, joins it with nonce and separator, hashes that and runs the HMAC over the
// result. The nonce may be empty if its pointer is not null; an empty identity or key is refused
// by the calls to SecSha256 and SecHmacSha256.
int32_t SecHmacEngineV4(const uint8_t* key, uint64_t keyLength, const uint8_t* nonce, uint64_t nonceLength,
                        const uint8_t* identity, uint64_t identityLength, uint8_t out[32]) {
    SEC_LOGT("=> vyxHmacSha256EngineV4");
    if (key == nullptr || nonce == nullptr || identity == nullptr || out == nullptr) {
        SEC_LOGE("[FAILED] Input invalid parameters.");
        return SEC_ERR_INVALID_PARAM;
    }
    const SecKeySettings* s = SecKeySettingsGet();
    if (s == nullptr) return SEC_ERR_KEY_SETTINGS;
    uint8_t idDigest[32];
    int32_t ret = SecSha256(identity, identityLength, idDigest);
    if (ret != SEC_OK) {
        SEC_LOGE("[FAILED] Calculate the identity's SHA256 FAILED, with ret:0x%x.", static_cast<unsigned>(ret));
        return ret;
    }
    const size_t sep = sizeof(s->hmacV4Separator);
    // The size is never zero, so buf.n is exactly the joined length and can be given to SecSha256
    // below.
    WorkBuffer buf(static_cast<size_t>(nonceLength) + sep + 32);
    if (buf.p == nullptr) {
        SEC_LOGE("[FAILED] Alloc buffer for nonce(%llu), separator(%u) and identity digest(32) failed.",
                 static_cast<unsigned long long>(nonceLength), static_cast<unsigned>(sep));
        return SEC_ERR_NO_MEMORY;
    }
    memcpy(buf.p, nonce, static_cast<size_t>(nonceLength));
    memcpy(buf.p + nonceLength, s->hmacV4Separator, sep);
    // Separator and digest have fixed sizes, so the order and the offsets define the message. The
    // other side must join the parts in the same way to get the same HMAC.
    memcpy(buf.p + nonceLength + sep, idDigest, 32);
    uint8_t t[32];
    ret = SecSha256(buf.p, buf.n, t);
    if (ret != SEC_OK) {
        SEC_LOGE("[FAILED] Calculate the SHA256 of intermediate data FAILED with ret:0x%x.",
                 static_cast<unsigned>(ret));
        return ret;
    }
    ret = SecHmacSha256(key, keyLength, t, sizeof(t), out);
    if (ret != SEC_OK)
        SEC_LOGE("[FAILED] CALCULATE THE HMAC(BASED ON SHA256) FAILED with ret:0x%x.", static_cast<unsigned>(ret));
    return ret;
}

}  // extern "C"
