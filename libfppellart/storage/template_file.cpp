// Template files: one sealed TemplateNode per file.
//
//   keyboard (product 0x5111): "DLGT", the 18-byte device value the file's
//     key was derived from, then the node sealed with AES-256-GCM (0xFF02).
//   every other product: "BLGT", then the node sealed with AES-128-CBC
//     (0xFF01) under the session's template key.
//
// Older files are read and never written: "CLGT" (keyboard) and "ALGT"
// (others), sealed from byte 4 under the fixed default diversifier; and, on
// the products other than the keyboard, a file with none of the four magics
// is a plain node (the root is the owner's alone, so only root can have put
// it there).
#include <string.h>

#include "algorithm/template_node.h"
#include "common/wq_log.h"
#include "common/wq_mem.h"
#include "security/jvr_blob.h"
#include "security/sec_key_settings.h"
#include "storage/storage_internal.h"

namespace {

constexpr u32 kMagicSize = 4;
constexpr u32 kKeyboardHeader = kMagicSize + SA_PRODUCTION_R_SIZE;  // 22
constexpr u16 kKeyboardProduct = 0x5111;

enum class Magic { Dlgt, Blgt, Clgt, Algt, None };

Magic MagicOf(const u8* file) {
    if (memcmp(file, "DLGT", kMagicSize) == 0) return Magic::Dlgt;
    if (memcmp(file, "BLGT", kMagicSize) == 0) return Magic::Blgt;
    if (memcmp(file, "CLGT", kMagicSize) == 0) return Magic::Clgt;
    if (memcmp(file, "ALGT", kMagicSize) == 0) return Magic::Algt;
    return Magic::None;
}

// Opens a sealed record under one diversifier; the key selection and the
// open stay together under the sealing lock.
s32 Open(const u8* key, const u8* record, u32 length, u8* out, u32* outLength) {
    JvrSealLock();
    s32 r = JvrInit(key, SA_KEY_SIZE);
    if (r != 0) {
        JvrSealUnlock();
        WQ_LOGW("JvrInit failed with error code:0x%x.", static_cast<u32>(r));
        return r;
    }
    r = JvrDec(record, length, out, outLength);
    JvrSealUnlock();
    if (r != 0) WQ_LOGW("Jvr load tmpl failed with error code:0x%x.", static_cast<u32>(r));
    return r;
}

}  // namespace

extern "C" {

u32 SaKeyboard(const StorageAdapter* sa) {
    const FpConfig* config = sa->context != nullptr ? sa->context->config : nullptr;
    return config != nullptr && config->usbProductId == kKeyboardProduct ? 1u : 0u;
}

s32 SaSealTemplateFile(StorageAdapter* sa, const u8* node, u32 length, u8** file, u32* fileLength) {
    *file = nullptr;
    *fileLength = 0;
    const bool keyboard = SaKeyboard(sa) != 0;
    const u32 header = keyboard ? kKeyboardHeader : kMagicSize;
    const u32 sealed = JvrGetSealedSize(length);
    u8* buffer = sealed != 0 ? static_cast<u8*>(galloc0(static_cast<size_t>(sealed) + header)) : nullptr;
    if (buffer == nullptr) {
        WQ_LOGW("no memory.");
        return SA_ERR_NO_MEMORY;
    }
    JvrSealLock();
    WQ_LOGI("%s", keyboard ? "init jvr for keyboard." : "init jvr for quillon.");
    s32 r = JvrInit(sa->tmplKey, SA_KEY_SIZE);
    if (r != 0) {
        JvrSealUnlock();
        WQ_LOGW("JvrInit failed with error code:0x%x.", static_cast<u32>(r));
        gfree(buffer);
        return r;
    }
    u32 out = sealed;
    if (keyboard) {
        memcpy(buffer + kMagicSize, sa->productionR, SA_PRODUCTION_R_SIZE);
        WQ_LOGI("en for keyboard.");
        r = JvrEnc(node, length, buffer + header, &out, JVR_TYPE_GCM);
    } else {
        WQ_LOGI("en for quillon.");
        r = JvrEnc(node, length, buffer + header, &out, JVR_TYPE_CBC);
    }
    JvrSealUnlock();
    if (r != 0) {
        WQ_LOGW("Jvr save template failed with error code:%d.", r);
        gfree(buffer);
        return r;
    }
    memcpy(buffer, keyboard ? "DLGT" : "BLGT", kMagicSize);
    *file = buffer;
    *fileLength = out + header;
    return SA_OK;
}

s32 SaOpenTemplateFile(StorageAdapter* sa, const u8* file, u32 size, u8** node, u32* length, u32* fatal) {
    *node = nullptr;
    *length = 0;
    *fatal = 0;
    const bool keyboard = SaKeyboard(sa) != 0;
    const Magic magic = MagicOf(file);
    if (keyboard && magic != Magic::Clgt && magic != Magic::Dlgt) {
        WQ_LOGW("not load this template for keyboard.");
        return SA_ERR_PARAM;
    }
    if (!keyboard && (magic == Magic::Clgt || magic == Magic::Dlgt)) {
        WQ_LOGW("not load this template for quillon.");
        return SA_ERR_PARAM;
    }
    u8* out = static_cast<u8*>(galloc(size));
    if (out == nullptr) {
        WQ_LOGW("no memory.");
        return SA_ERR_NO_MEMORY;
    }
    u32 opened = size;
    s32 r = SA_OK;
    switch (magic) {
        case Magic::Algt:
        case Magic::Clgt: {
            WQ_LOGI("read template.");
            u8 legacy[SA_KEY_SIZE];
            r = SecGetDefaultDiversifier(legacy);
            if (r == 0) r = Open(legacy, file + kMagicSize, size - kMagicSize, out, &opened);
            memset(legacy, 0, sizeof(legacy));
            break;
        }
        case Magic::Dlgt: {
            WQ_LOGI("load template.");
            if (size < kKeyboardHeader) {
                r = SA_ERR_PARAM;
                break;
            }
            // The file carries the device value its key came from: a file
            // of this device uses the session's key, one written on another
            // board (or before a new value) gets its key derived again.
            u8 key[SA_KEY_SIZE];
            if (memcmp(file + kMagicSize, sa->productionR, SA_PRODUCTION_R_SIZE) == 0) {
                WQ_LOGT("use calced.");
                memcpy(key, sa->tmplKey, sizeof(key));
            } else {
                WQ_LOGT("generate new.");
                u8 value[SA_PRODUCTION_R_SIZE];
                memcpy(value, file + kMagicSize, sizeof(value));
                r = SaKeyFromValue(value, key, sizeof(key));
                if (r != 0) {
                    WQ_FAILED();
                    *fatal = 1;
                    break;
                }
            }
            r = Open(key, file + kKeyboardHeader, size - kKeyboardHeader, out, &opened);
            break;
        }
        case Magic::Blgt:
            WQ_LOGI("get template.");
            r = Open(sa->tmplKey, file + kMagicSize, size - kMagicSize, out, &opened);
            break;
        case Magic::None:
            memcpy(out, file, size);
            break;
    }
    // A node must at least hold its header: the identity and account that
    // the list takes from it, and the zero bytes that end it.
    if (r == SA_OK && opened < TEMPLATE_NODE_HEADER_SIZE) {
        WQ_LOGW("wrong template length:%d.", static_cast<int>(opened));
        r = SA_ERR_PARAM;
    }
    if (r != SA_OK) {
        gfree(out);
        return r;
    }
    *node = out;
    *length = opened;
    return SA_OK;
}

}  // extern "C"
