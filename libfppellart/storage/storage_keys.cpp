// The key diversifier that seals new template files, by product:
//   0x5111 (keyboard): bytes 32..37 of the root key material of the MCU's
//     18-byte production value; the value travels in every file it sealed.
//   0x5117: the first six bytes of SHA-256 over the MCU's twelve device
//     information bytes and twenty fixed bytes.
//   others: six zero bytes.
// None of these is secret: the production value stands in clear in the
// keyboard's files and the device information is the MCU's answer to
// anyone on the link. The secrets of sealing are the key builders' inputs
// in the key settings file; the diversifier only binds files to a device.
#include <string.h>

#include "common/wq_log.h"
#include "mcu/mcu_cmd.h"
#include "security/sec_crypto.h"
#include "security/sec_keys.h"
#include "storage/storage_internal.h"

namespace {

constexpr u16 kKeyboardProduct = 0x5111;
constexpr u16 kInfoProduct = 0x5117;
constexpr u32 kInfoAttempts = 3;
constexpr u32 kInfoBytes = MCU_DEVICE_INFO_SIZE - 1;  // 12
constexpr u32 kRootMaterialSize = 64;
constexpr u32 kRootMaterialCapacity = 128;
constexpr u32 kKeyOffset = 32;

// The fixed part of the 0x5117 key block: a 16-byte and a 4-byte constant.
// Changing them makes every file such a device wrote unreadable.
constexpr u8 kInfoBlock16[16] = {0x6b, 0x31, 0xd2, 0x0e, 0x95, 0x4c, 0xa7, 0x18,
                                 0xf3, 0x52, 0x8d, 0x2b, 0xc6, 0x79, 0x04, 0xe1};
constexpr u8 kInfoBlock4[4] = {0x51, 0x17, 0xa5, 0x3c};

s32 GetProductionR(StorageAdapter* sa) {
    WQ_ENTER();
    const FpContext* ctx = sa->context;
    if (ctx->mcuInterf == nullptr || ctx->mcuContext == nullptr || ctx->mcuInterf->GetProductionR == nullptr) {
        WQ_LOGE("invalid parameter.");
        return SA_ERR_PARAM;
    }
    // Without it the key derivation draws a random value, which the files of
    // this session then carry.
    if (ctx->mcuInterf->GetProductionR(ctx->mcuContext, sa->productionR, SA_PRODUCTION_R_SIZE) == 0) {
        WQ_LOGE("get R failed.");
    }
    WQ_EXIT();
    return SA_OK;
}

// The twelve information bytes of the MCU's device-information reply.
s32 GetInfo(StorageAdapter* sa, u8 info[kInfoBytes]) {
    WQ_ENTER();
    McuContext* mcu = sa->context->mcuContext;
    if (mcu == nullptr) {
        WQ_LOGE("invalid parameter.");
        return SA_ERR_PARAM;
    }
    for (u32 attempt = 1; attempt <= kInfoAttempts; ++attempt) {
        u8 reply[MCU_DEVICE_INFO_SIZE];
        u32 size = sizeof(reply);
        if (McuGetDeviceInfo(mcu, reply, &size) == 0 || size < sizeof(reply)) continue;
        // Status 1 is a valid answer; the last attempt takes any non-zero one.
        if (reply[0] == 1 || (attempt == kInfoAttempts && reply[0] != 0)) {
            memcpy(info, reply + 1, kInfoBytes);
            WQ_EXIT();
            return SA_OK;
        }
    }
    WQ_FAILED();
    return SA_ERR_NO_LIST;
}

s32 InfoKey(StorageAdapter* sa) {
    u8 block[kInfoBytes + sizeof(kInfoBlock16) + sizeof(kInfoBlock4)];
    static_assert(sizeof(block) == 32, "device information key block");
    const s32 r = GetInfo(sa, block);
    if (r != SA_OK) return r;
    memcpy(block + kInfoBytes, kInfoBlock16, sizeof(kInfoBlock16));
    memcpy(block + kInfoBytes + sizeof(kInfoBlock16), kInfoBlock4, sizeof(kInfoBlock4));
    u8 digest[32];
    const s32 h = SecSha256(block, sizeof(block), digest);
    if (h != 0) {
        WQ_LOGE("failed with 0x%x.", static_cast<u32>(h < 0 ? -h : h));
        return SA_ERR_NO_LIST;
    }
    memcpy(sa->tmplKey, digest, SA_KEY_SIZE);
    return SA_OK;
}

}  // namespace

extern "C" {

s32 SaKeyFromValue(u8* value, u8* key, u32 keyLength) {
    if (value == nullptr || key == nullptr || keyLength < SA_KEY_SIZE) {
        WQ_LOGE("invalid parameter.");
        return SA_ERR_PARAM;
    }
    u8 material[kRootMaterialCapacity];
    u32 length = sizeof(material);
    const s32 r = GenerateEntropy(material, &length, value, SA_PRODUCTION_R_SIZE);
    if (r != 0 || length < kRootMaterialSize) {
        WQ_LOGE("generate entropy failed with 0x%x", static_cast<u32>(r));
        memset(material, 0, sizeof(material));
        return r != 0 ? r : SA_ERR_PARAM;
    }
    memcpy(key, material + kKeyOffset, SA_KEY_SIZE);
    memset(material, 0, sizeof(material));
    return SA_OK;
}

s32 SAadapter_generate_tmpl_key(void* handle, u8* value, u8* key, u32 keyLength) {
    WQ_ENTER();
    if (handle == nullptr || *static_cast<StorageAdapter**>(handle) == nullptr) {
        WQ_LOGE("invalid parameter.");
        return SA_ERR_PARAM;
    }
    const s32 r = SaKeyFromValue(value, key, keyLength);
    WQ_EXIT();
    return r;
}

s32 SaDeriveTemplateKey(StorageAdapter* sa) {
    memset(sa->tmplKey, 0, sizeof(sa->tmplKey));
    memset(sa->productionR, 0, sizeof(sa->productionR));
    const u16 product = sa->context->config->usbProductId;
    if (product == kKeyboardProduct) {
        s32 r = GetProductionR(sa);
        if (r != SA_OK) return r;
        r = SaKeyFromValue(sa->productionR, sa->tmplKey, sizeof(sa->tmplKey));
        if (r < 0) WQ_FAILED();
        return r;
    }
    if (product == kInfoProduct) return InfoKey(sa);
    return SA_OK;
}

}  // extern "C"
