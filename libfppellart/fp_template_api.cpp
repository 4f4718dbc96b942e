// The template entry points: store the template the last enrolment
// committed, reload all templates from disk, delete templates by UUID, and
// drop the POV images the MCU handed over. The work is the storage
// adapter's and the POV module's; none of these takes the library mutex.
#include <string.h>

#include "POV/pov_module.h"
#include "common/fp_context.h"
#include "common/wq_log.h"
#include "common/wq_types.h"
#include "fp_api.h"
#include "fp_lib_context.h"
#include "storage/storage_adapter.h"

extern "C" {

FP_EXPORT i32 FpStoreTemplate(const char* path, const char* account) {
    WQ_ENTER();
    FpContext* ctx = g_fpContext;
    if (ctx == nullptr || ctx->templateBuffer == nullptr || path == nullptr || account == nullptr) {
        WQ_INVALID_PARAM();
        return FP_ERR_INVALID_PARAM;
    }
    // A path is stored whole or not at all: a shortened one would name
    // another file.
    if (strnlen(path, SA_PATH_SIZE) >= SA_PATH_SIZE) {
        WQ_LOGW("path is too long.");
        return FP_ERR_INVALID_PARAM;
    }
    WQ_LOGI("path is OK.");
    u64 size;
    memcpy(&size, ctx->templateBuffer, sizeof(size));
    const i32 r = SAadapter_store_template(ctx->storage, ctx->templateBuffer + FP_TEMPLATE_NODE_OFFSET,
                                           static_cast<u32>(size), path, account, 0);
    if (r != 0) WQ_LOGE("save template failed with error:%d", r);
    WQ_EXIT();
    return r;
}

FP_EXPORT i32 FpRefreshTemplates(void) {
    WQ_ENTER();
    FpContext* ctx = g_fpContext;
    if (ctx == nullptr) {
        WQ_INVALID_PARAM();
        return FP_ERR_INVALID_PARAM;
    }
    const i32 r = SAadapter_reload_tmpls_from_files(ctx->storage);
    if (r != 0) WQ_LOGE("refresh the templates failed with error:%d", r);
    WQ_EXIT();
    return r;
}

FP_EXPORT i32 FpDelTemplates(const u8* const* uuids, u32* count) {
    WQ_ENTER();
    FpContext* ctx = g_fpContext;
    if (ctx == nullptr || uuids == nullptr || count == nullptr) {
        WQ_INVALID_PARAM();
        return FP_ERR_INVALID_PARAM;
    }
    const i32 r = SAadapter_delete_templates(ctx->storage, uuids, count);
    WQ_EXIT();
    return r;
}

FP_EXPORT i32 FpClearPovImage(void) {
    WQ_LOGT("enter.");
    if (g_fpContext == nullptr) {
        WQ_INVALID_PARAM();
        return FP_ERR_INVALID_PARAM;
    }
    // The POV module's clear in force (the no-op table when the module is off).
    PovClearImage();
    WQ_LOGT("exit.");
    return FP_OK;
}

}  // extern "C"
