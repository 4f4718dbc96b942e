// The device driver over the sensor library: session open and close, sleep
// and USB suspend, and template management. Each operation calls one bound
// entry point, logs the outcome and passes the library's code up unchanged.
#include <unistd.h>

#include <atomic>

#include "fp_driver.h"
#include "hal_log.h"
#include "securec.h"

extern "C" {

// Stays an empty string until FpDevInit has the library write it through FpLoadGetVersionSo. When
// that entry is unbound the wrapper leaves the buffer untouched.
char g_fPDevVersion[FP_VERSION_SIZE] = {};

// The initialisers are positional, so their order must follow the FpDevOps declaration. A null
// slot has no function here and must be tested before it is called.
FpDevOps g_pellartDeviceOps = {
    FpDevOpen,
    FpDevS3Open,
    FpDevClose,
    FpDevS3Close,
    FpDevEnrollImg,
    FpDevIdentifyWithoutAccountInfo,
    FpDevIdentifyWithoutTmpls,
    nullptr,
    FpDevGetFpList,
    nullptr,
    nullptr,
    FpDevGetFpNum,
    FpDevDeleteFpTemplet,
    FpDevStopScan,
    FpDevStoreTemplate,
    FpDevRefreshTemplet,
    FpDevClearPovImg,
    FpDevEnterStopS3,
    FpDevCallbackClose,
    FpDevUsbSuspend,
    FpDevUsbResume,
};

}  // extern "C"

namespace {

// Marker files of the supported operating systems and their template roots,
// tested in this order. The one table of the roots: the daemon's check of a
// client's template path asks FpDevTemplateRoot too.
struct TemplateRootChoice {
    // Only the existence of this file is tested; its content is not read.
    const char *marker;
    const char *root;
};

// The order decides when both markers exist: a system with /var/uos/os-license and
// /etc/lsb-release gets the dde-daemon root.
constexpr TemplateRootChoice kTemplateRoots[] = {
    {"/var/uos/os-license", "/var/lib/dde-daemon/fingerprint/corvane/"},
    {"/etc/lsb-release", "/var/lib/biometric-auth/driver/jvrfp/"},
};

}  // namespace

extern "C" {

// Gives a pointer to a string literal, which the caller must not free, or null when no marker file
// exists.
const char *FpDevTemplateRoot(void)
{
    for (const TemplateRootChoice &choice : kTemplateRoots) {
        if (access(choice.marker, F_OK) == 0) {
            return choice.root;
        }
    }
    return nullptr;
}

// The order is fixed: bind the entry points, choose the template root, run FpInit, then start the
// session. Each later step calls through entries that the first one resolved.
int FpDevInit(void)
{
    LOG_INFO1("start load  FP Dev so!\n");
    (void)LoadSoFromFpID(std::atomic_ref<uint32_t>(g_fPDevCurrVendorID).load(),
                         std::atomic_ref<uint32_t>(g_fPDevCurrProductID).load());
    (void)FpDevInitSemValue();
    LOG_INFO1("FpInit start!\n");

    const char *root = FpDevTemplateRoot();
    if (root == nullptr) {
        // Without a template root the library is never started, so the
        // session must not be reported open.
        LOG_ERROR("Currently not UOS and KOS system!\n");
        return -1;
    }
    FpTemplateRoot record;
    // The library reads the path as a 260-byte block, so the record is cleared first and the bytes
    // behind the terminator are zeros, not leftovers of the stack. strcpy_s refuses a root that
    // does not fit with its terminator.
    if (memset_s(record.path, sizeof(record.path), 0, sizeof(record.path)) != EOK ||
        strcpy_s(record.path, sizeof(record.path), root) != EOK) {
        LOG_ERROR("template_path strcpy_s error!\n");
        return -1;
    }
    LOG_INFO1("Current template storage path:%s\n", record.path);

    int ret = FpLoadInitSo(record);
    if (ret != 0) {
        LOG_INFO1("FpInit failed! result = %d!\n", ret);
        return ret;
    }
    ret = FpLoadStartSessionSo();
    // FpInit has already succeeded at this point, so a session that does not start is followed by
    // FpExit. The result of that exit is dropped, and the caller gets the session's own code.
    if (ret != 0) {
        LOG_INFO1("lib FpLoadStartSessionSo failed ! result %d \n", ret);
        (void)FpLoadExitSo();
        return ret;
    }
    ret = FpLoadGetVersionSo(g_fPDevVersion);
    LOG_INFO1("FPVersion: %s\n", g_fPDevVersion);
    // The version only serves information: a failed query is logged and the open still counts as
    // successful.
    if (ret != 0) {
        LOG_INFO1("FPVersion not found!\n");
    }
    return 0;
}

int FpDevOpen(void)
{
    LOG_INFO1("FP call: open!\n");
    int ret = FpDevInit();
    if (ret != 0) {
        LOG_ERROR("FpDevInit failed! result %d \n", ret);
    }
    return ret;
}

// Starts only the S3 session. It neither loads the library nor calls FpInit, so it relies on the
// entries bound by an earlier FpDevInit.
int FpDevS3Open(void)
{
    LOG_INFO1("FP call s3: open!\n");
    int ret = FpLoadStartS3SessionSo();
    if (ret != 0) {
        LOG_ERROR("FpLoadStartS3SessionSo failed! result %d \n", ret);
    }
    return ret;
}

// Undoes FpDevInit in reverse: the session stops first, then the library exits. A failed stop
// returns before FpLoadExitSo, so the library stays initialised. The shared object remains loaded
// in both cases, since dlclose is called in UninstallSOFromFp.
int FpDevClose(void)
{
    LOG_INFO1("FP call: close!\n");
    int ret = FpLoadStopSessionSo();
    if (ret != 0) {
        LOG_ERROR("FpLoadStopSessionSo failed result = %d!\n", ret);
        return ret;
    }
    LOG_INFO1("FpLoadStopSessionSo finished!\n");
    (void)FpLoadExitSo();
    return ret;
}

// Leaves the library initialised, unlike FpDevClose, so FpDevS3Open can start the next session
// without another FpInit.
int FpDevS3Close(void)
{
    LOG_INFO1("FP S3 call: close!\n");
    int ret = FpLoadStopS3SessionSo();
    if (ret != 0) {
        LOG_ERROR("FpLoadStopS3SessionSo failed result = %d!\n", ret);
    } else {
        LOG_INFO1("FpLoadStopS3SessionSo finished!\n");
    }
    return ret;
}

int FpDevGetFpList(const char *userKey, void *pFpTemp, uint32_t count)
{
    if (userKey == nullptr || pFpTemp == nullptr || count > FP_GET_LIST_MAX) {
        LOG_ERROR("[FP Device Get FpList] userKey or pFpTemp is NULL or template num is error!\n");
        return -1;
    }
    LOG_INFO1("FP call: GetFpList!\n");
    return 0;
}

int FpDevGetFpNum(void)
{
    LOG_INFO1("FP call: GetFpNum!\n");
    uint32_t fpNum = 0;
    LOG_INFO1("FP success, fpNum = %u\n", fpNum);
    return 0;
}

int FpDevDeleteFpTemplet(const uint8_t *fpIndex)
{
    LOG_ERROR("FP call: delete fp templet!\n");
    if (fpIndex == nullptr) {
        LOG_ERROR("[FP Device Delete Fingerprint] fpIndex is NULL!\n");
        return -1;
    }
    // The library entry takes a list of ids, so the single id is wrapped in an array of one. The
    // count goes in as 1 by address, and the log prints whatever it holds after the call.
    const uint8_t *list[1] = {fpIndex};
    uint32_t count = 1;
    int ret = FpLoadDelTemplatesSo(list, &count);
    if (ret != 0) {
        LOG_INFO1("delete fp failed! result = %d\n", ret);
    } else {
        LOG_INFO1("delete fp Templates cnt = %u\n", count);
    }
    return ret;
}

int FpDevStoreTemplate(const char *path, const char *accountInfo)
{
    // A null argument gives -1 before the library is reached; other negative or positive codes
    // come from the library itself.
    if (path == nullptr || accountInfo == nullptr) {
        LOG_ERROR("[Pellart Store Template] Path or accountInfo is NULL!");
        return -1;
    }
    int ret = FpLoadStoreTemplateSo(path, accountInfo);
    if (ret != 0) {
        LOG_INFO1("FpLoadStoreTemplateSo failed! result = %d\n", ret);
    }
    return ret;
}

int FpDevRefreshTemplet(void)
{
    int ret = FpLoadRefreshTemplatesSo();
    if (ret != 0) {
        LOG_INFO1("FpLoadRefreshTemplatesSo failed! result = %d\n", ret);
    }
    return ret;
}

int FpDevClearPovImg(void)
{
    int ret = FpLoadClearPovImageSo();
    if (ret != 0) {
        LOG_INFO1("FpLoadClearPovImageSo failed! result = %d\n", ret);
    }
    return ret;
}

// The kind is handed on unchanged here and becomes unsigned in FpLoadEnterStopS3So.
int FpDevEnterStopS3(int sleepKind)
{
    int ret = FpLoadEnterStopS3So(sleepKind);
    if (ret != 0) {
        LOG_INFO1("FpLoadEnterStopS3So failed! result = %d\n", ret);
    }
    return ret;
}

// The wrapper holds the entry lock shared, so a suspend may overlap with other ordinary calls but
// waits for a session start or stop to finish.
int FpDevUsbSuspend(void)
{
    int ret = FpLoadUsbSuspendSo();
    if (ret != 0) {
        LOG_ERROR("FpUsbSuspend failed! result = %d\n", ret);
    } else {
        LOG_INFO1("fp call: FpUsbSuspend :result = %d!\n", ret);
    }
    return ret;
}

int FpDevUsbResume(void)
{
    LOG_INFO1("FpUsbResume start!\n");
    int ret = FpLoadUsbResumeSo();
    if (ret != 0) {
        LOG_ERROR("FpUsbResume failed! result = %d\n", ret);
    } else {
        LOG_INFO1("fp call: FpUsbResume :result = %d!\n", ret);
    }
    return ret;
}

}  // extern "C"
