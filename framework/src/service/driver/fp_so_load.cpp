// Run-time binding of the sensor library: the device-information table, the
// loader that resolves the 18 entry points by name, and one thin wrapper per
// entry point.
//
// The library forbids ending itself or its session while another of its
// entry points runs (the worker letting USB sleep while the hot-plug thread
// closes the session, Reload on the loop's thread, a scan cancel on a
// stopper's): every call goes through g_entryLock, shared by the ordinary
// entry points and taken exclusively by those that start or end the library
// or its session (and by the loader, which rewrites the entries), so that
// each of these runs alone.
#include <dlfcn.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "fp_driver.h"
#include "hal_log.h"

extern "C" {

// Each row joins a device's ids to its library path, the handle (null until loaded), two template
// shell commands, and the load and unload functions. The product id stands before the vendor id
// here, whereas LoadSoFromFpID takes the vendor first.
FpDevInformation g_fPDevInfoTable[FP_DEV_INFO_TABLE_SIZE] = {
    {
        FP_PELLART_PRODUCT_ID,
        FP_PELLART_VENDOR_ID,
        "/usr/lib/libfppellart.so",
        nullptr,
        "bash /var/log/pellart/template/template_move.sh ZT out",
        "bash /var/log/pellart/template/template_move.sh ZT in",
        KepSoInitFPDev,
        UninstallSOFromFp,
    },
};

// Zero-initialised, so each wrapper finds an empty entry and logs it when called before the first
// load. Go through Entry and SetEntry for every access, as plain reads or writes would race with a
// reload.
FpLoadSoFunction g_fPLoadSoFunction = {};

}  // extern "C"

namespace {

// Held for the whole library call and not just for reading the slot. It is not recursive: code
// that runs inside a wrapper's call on the same thread, such as a callback made synchronously,
// must not enter another wrapper.
std::shared_mutex g_entryLock;

// The lock an entry-point call holds: shared, or exclusive for the calls
// that must run alone.
enum class Alone { kNo, kYes };

// Takes g_entryLock for the lifetime of a local object, so each return path of a wrapper releases
// it, including the return hidden in FP_EMPTY_ENTRY.
class EntryCall {
public:
    explicit EntryCall(Alone alone) : alone_(alone)
    {
        if (alone_ == Alone::kYes) {
            g_entryLock.lock();
        } else {
            g_entryLock.lock_shared();
        }
    }
    ~EntryCall()
    {
        // The release must match the way the lock was taken, which is why the mode is kept in
        // alone_.
        if (alone_ == Alone::kYes) {
            g_entryLock.unlock();
        } else {
            g_entryLock.unlock_shared();
        }
    }
    // A copy would release the same lock a second time.
    EntryCall(const EntryCall &) = delete;
    EntryCall &operator=(const EntryCall &) = delete;

private:
    Alone alone_;
};

// Entries are rewritten by every session open while other daemon threads may
// be calling through them (scan cancel, wake-up).
template <typename T>
T Entry(T &slot)
{
    // The acquire load pairs with the release store in SetEntry: a thread that sees a new address
    // also sees what the loader wrote before storing it.
    return std::atomic_ref<T>(slot).load(std::memory_order_acquire);
}

template <typename T>
void SetEntry(T &slot, T value)
{
    std::atomic_ref<T>(slot).store(value, std::memory_order_release);
}

// Looks up one symbol and stores its address in the slot, or stores null when it is missing.
// Clearing the slot matters on a reload, because otherwise an address from the earlier load would
// stay callable.
template <typename T>
void Resolve(void *handle, const char *symbol, const char *field, T &slot)
{
    // Discards any older error text, so that the message read after a failed dlsym belongs to this
    // lookup.
    dlerror();
    void *address = dlsym(handle, symbol);
    if (address == nullptr) {
        const char *error = dlerror();
        // dlerror gives null when the symbol exists but its value is null, and null must not reach
        // the %s.
        LOG_ERROR("%s load error! %s\n", field, error != nullptr ? error : "");
        SetEntry(slot, static_cast<T>(nullptr));
        return;
    }
    SetEntry(slot, reinterpret_cast<T>(address));
}

// The caller must hold g_entryLock exclusively. The list has to cover the same entries as the
// Resolve calls in KepSoInitFPDev; an entry left out here would keep pointing into the library
// after dlclose.
void ClearEntries()
{
    FpLoadSoFunction &f = g_fPLoadSoFunction;
    SetEntry(f.fpInitFun, static_cast<FpInitFun>(nullptr));
    SetEntry(f.fpExitFun, static_cast<FpExitFun>(nullptr));
    SetEntry(f.fpStartSessionFun, static_cast<FpVoidFun>(nullptr));
    SetEntry(f.fpStartS3SessionFun, static_cast<FpVoidFun>(nullptr));
    SetEntry(f.fpStopSessionFun, static_cast<FpVoidFun>(nullptr));
    SetEntry(f.fpStopS3SessionFun, static_cast<FpVoidFun>(nullptr));
    SetEntry(f.fpScanCancelFun, static_cast<FpVoidFun>(nullptr));
    SetEntry(f.fpAsyncEnrollFingerFun, static_cast<FpAsyncFun>(nullptr));
    SetEntry(f.fpAsyncIdentifyFingerWithoutTmplsFun, static_cast<FpAsyncAccountFun>(nullptr));
    SetEntry(f.fpAsyncIdentifyFingerWithoutAccountinfoFun, static_cast<FpAsyncFun>(nullptr));
    SetEntry(f.fpClearPovImageFun, static_cast<FpVoidFun>(nullptr));
    SetEntry(f.fpStoreTemplateFun, static_cast<FpStoreTemplateFun>(nullptr));
    SetEntry(f.fpRefreshTemplatesFun, static_cast<FpVoidFun>(nullptr));
    SetEntry(f.fpDelTemplatesFun, static_cast<FpDelTemplatesFun>(nullptr));
    SetEntry(f.fpGetVersionFun, static_cast<FpGetVersionFun>(nullptr));
    SetEntry(f.fpEnterStopS3Fun, static_cast<FpEnterStopS3Fun>(nullptr));
    SetEntry(f.fpUsbSuspendFun, static_cast<FpVoidFun>(nullptr));
    SetEntry(f.fpUsbResumeFun, static_cast<FpVoidFun>(nullptr));
}

// Calls a bound entry point taking no arguments, or logs the empty entry and
// gives 0.
int CallVoidEntry(FpVoidFun &slot, const char *field, Alone alone = Alone::kNo)
{
    // The slot comes in by reference and is read only under the lock. Reading it before the lock
    // would let UninstallSOFromFp close the library between the read and the call.
    EntryCall call(alone);
    FpVoidFun fun = Entry(slot);
    if (fun == nullptr) {
        LOG_ERROR("g_fPLoadSoFunction.%s is NULL!\n", field);
        return 0;
    }
    return fun();
}

// Returns 0 from the function that uses it, the same answer CallVoidEntry gives for an empty
// entry. The do/while form makes it a single statement, so it takes a semicolon like a normal
// call.
#define FP_EMPTY_ENTRY(field)                                  \
    do {                                                       \
        LOG_ERROR("g_fPLoadSoFunction." #field " is NULL!\n"); \
        return 0;                                              \
    } while (0)

}  // namespace

extern "C" {

// Loads the library of one table row and binds its entry points. Gives -3 when dlopen fails and 0
// otherwise; null arguments and missing symbols also give 0 and show only in the log.
int KepSoInitFPDev(FpDevInformation *fpDevInformation)
{
    if (fpDevInformation == nullptr) {
        LOG_ERROR("KepSoInitFPDev Pass parameter fpDevInformation is NULL!");
        return 0;
    }
    if (fpDevInformation->soPath == nullptr) {
        LOG_ERROR("dlopen Pass parameter soPath is NULL!\n");
        return 0;
    }
    // Rewriting the entries needs the lock alone, so running library calls finish first. No
    // wrapper may be called from here on, as it would wait for the lock this thread already holds.
    EntryCall call(Alone::kYes);
    // With RTLD_LAZY the library's own undefined functions are bound at their first call, so one
    // that cannot be found does not fail the load here.
    void *handle = dlopen(fpDevInformation->soPath, RTLD_LAZY);
    // Stored before the check, so after a failed dlopen soHead holds null and not an older handle.
    SetEntry(fpDevInformation->soHead, handle);
    if (handle == nullptr) {
        const char *error = dlerror();
        LOG_ERROR("FPDev SoHead dlopen failed! %s\n", error != nullptr ? error : "");
        return -3;
    }
    LOG_INFO2("start get So function!\n");
    FpLoadSoFunction &f = g_fPLoadSoFunction;
    // The lookups are independent: a missing symbol empties its own slot and the others are still
    // bound. A new entry point needs a line here, one in ClearEntries and a wrapper below.
    Resolve(handle, "FpInit", "fpInitFun", f.fpInitFun);
    Resolve(handle, "FpExit", "fpExitFun", f.fpExitFun);
    Resolve(handle, "FpStartSession", "fpStartSessionFun", f.fpStartSessionFun);
    Resolve(handle, "FpS3StartSession", "fpStartS3SessionFun", f.fpStartS3SessionFun);
    Resolve(handle, "FpStopSession", "fpStopSessionFun", f.fpStopSessionFun);
    Resolve(handle, "FpS3StopSession", "fpStopS3SessionFun", f.fpStopS3SessionFun);
    Resolve(handle, "FpScanCancel", "fpScanCancelFun", f.fpScanCancelFun);
    Resolve(handle, "FpAsyncEnrollFinger", "fpAsyncEnrollFingerFun", f.fpAsyncEnrollFingerFun);
    Resolve(handle, "FpAsyncIdentifyFingerWithoutTmpls", "fpAsyncIdentifyFingerWithoutTmplsFun",
            f.fpAsyncIdentifyFingerWithoutTmplsFun);
    Resolve(handle, "FpAsyncIdentifyFingerWithoutAccountinfo", "fpAsyncIdentifyFingerWithoutAccountinfoFun",
            f.fpAsyncIdentifyFingerWithoutAccountinfoFun);
    Resolve(handle, "FpClearPovImage", "fpClearPovImageFun", f.fpClearPovImageFun);
    Resolve(handle, "FpStoreTemplate", "fpStoreTemplateFun", f.fpStoreTemplateFun);
    Resolve(handle, "FpRefreshTemplates", "fpRefreshTemplatesFun", f.fpRefreshTemplatesFun);
    Resolve(handle, "FpDelTemplates", "fpDelTemplatesFun", f.fpDelTemplatesFun);
    Resolve(handle, "FpGetVersion", "fpGetVersionFun", f.fpGetVersionFun);
    Resolve(handle, "FpEnterStopS3", "fpEnterStopS3Fun", f.fpEnterStopS3Fun);
    Resolve(handle, "FpUsbSuspend", "fpUsbSuspendFun", f.fpUsbSuspendFun);
    Resolve(handle, "FpUsbResume", "fpUsbResumeFun", f.fpUsbResumeFun);
    LOG_INFO2("KepSoInitFPDev load fp so success!");
    return 0;
}

// The order protects callers: the exclusive lock waits for running calls, the entries are emptied,
// and only then is the library closed. A wrapper that was waiting for the lock then finds null
// instead of an address in unmapped code.
void UninstallSOFromFp(FpDevInformation *fpDevInformation)
{
    if (fpDevInformation == nullptr) {
        LOG_ERROR("UninstallSOFromFp Pass parameter fpDevInformation is NULL!\n");
        return;
    }
    LOG_INFO2("start uninstall so!\n");
    EntryCall call(Alone::kYes);
    ClearEntries();
    void *handle = Entry(fpDevInformation->soHead);
    // Without a handle there is nothing to close, though the entries have been cleared. Resetting
    // soHead makes a second call end here without another dlclose.
    if (handle != nullptr) {
        dlclose(handle);
        SetEntry(fpDevInformation->soHead, static_cast<void *>(nullptr));
    }
}

// Finds the row for the given ids and runs its loader. The result is 0 on each path, a failed load
// included, so callers cannot tell the outcome from it; the log and the entries show it.
int LoadSoFromFpID(uint32_t vendorId, uint32_t productId)
{
    LOG_INFO2("LoadSoFromFpID start! curVendorId=%04x,  curProductId=%04x\n", vendorId, productId);
    for (FpDevInformation &info : g_fPDevInfoTable) {
        // Both ids must match, so another product of the same vendor is passed over.
        if (info.vendorId != vendorId || info.productId != productId) {
            continue;
        }
        // Also catches a table row left all zero, which would match the ids 0 and 0.
        if (info.Loader == nullptr) {
            LOG_ERROR("Loader is NULL!\n");
            return 0;
        }
        if (info.Loader(&info) != 0) {
            LOG_ERROR("LoadSoFromFpID load fp so failed!\n");
            return 0;
        }
        // Tested after the loader has run, so a row without this command still leaves its library
        // loaded and bound.
        if (info.moveTemplateIn == nullptr || info.moveTemplateIn[0] == '\0') {
            LOG_ERROR("moveTemplateIn is NULL!\n");
            return 0;
        }
        break;
    }
    LOG_INFO2("LoadSoFromFpID load fp so success!\n");
    return 0;
}

// The record arrives by value, and the lock is exclusive because FpInit starts the library.
// FpDevInit calls this before any session is started.
int FpLoadInitSo(FpTemplateRoot templateRoot)
{
    EntryCall call(Alone::kYes);
    FpInitFun fun = Entry(g_fPLoadSoFunction.fpInitFun);
    if (fun == nullptr) {
        FP_EMPTY_ENTRY(fpInitFun);
    }
    // The library reads 260 bytes from the pointer it gets; it gets a copy of
    // its own so that it never sees the caller's storage.
    FpTemplateRoot copy;
    copy = templateRoot;
    return fun(copy.path);
}

// The library's exit function has its result ignored, so 0 comes back whether or not the entry was
// bound. FpDevClose calls it after the session has stopped, FpDevInit after a session that did not
// start.
int FpLoadExitSo(void)
{
    EntryCall call(Alone::kYes);
    FpExitFun fun = Entry(g_fPLoadSoFunction.fpExitFun);
    if (fun == nullptr) {
        FP_EMPTY_ENTRY(fpExitFun);
    }
    fun();
    return 0;
}

// Runs alone, like the other three session calls below, so no ordinary call is inside the library
// while its session changes.
int FpLoadStartSessionSo(void)
{
    return CallVoidEntry(g_fPLoadSoFunction.fpStartSessionFun, "fpStartSessionFun", Alone::kYes);
}

int FpLoadStartS3SessionSo(void)
{
    return CallVoidEntry(g_fPLoadSoFunction.fpStartS3SessionFun, "fpStartS3SessionFun", Alone::kYes);
}

int FpLoadStopSessionSo(void)
{
    return CallVoidEntry(g_fPLoadSoFunction.fpStopSessionFun, "fpStopSessionFun", Alone::kYes);
}

int FpLoadStopS3SessionSo(void)
{
    return CallVoidEntry(g_fPLoadSoFunction.fpStopS3SessionFun, "fpStopS3SessionFun", Alone::kYes);
}

// The shared lock lets a cancel go ahead while another ordinary call is still inside the library.
// With the exclusive lock it would have to wait for the very call it may be meant to end.
int FpLoadScanCancelSo(void)
{
    return CallVoidEntry(g_fPLoadSoFunction.fpScanCancelFun, "fpScanCancelFun");
}

// The lock covers only the call that starts the request and is released when the entry returns.
// Whatever the library does for the request afterwards is not covered by it.
int FpLoadAsyncEnrollFingerSo(FpRequestCallback callback)
{
    EntryCall call(Alone::kNo);
    FpAsyncFun fun = Entry(g_fPLoadSoFunction.fpAsyncEnrollFingerFun);
    if (fun == nullptr) {
        FP_EMPTY_ENTRY(fpAsyncEnrollFingerFun);
    }
    return fun(callback);
}

int FpLoadAsyncIdentifyFingerWithoutTmplsSo(FpRequestCallback callback, char *accountInfo)
{
    // Refused before the lock is taken. The -1 sets a bad argument apart from an empty entry,
    // which gives 0.
    if (accountInfo == nullptr) {
        LOG_ERROR("FpLoadAsyncIdentifyFingerWithoutTmplsSo Pass parameter is NULL!\n");
        return -1;
    }
    EntryCall call(Alone::kNo);
    FpAsyncAccountFun fun = Entry(g_fPLoadSoFunction.fpAsyncIdentifyFingerWithoutTmplsFun);
    if (fun == nullptr) {
        FP_EMPTY_ENTRY(fpAsyncIdentifyFingerWithoutTmplsFun);
    }
    return fun(callback, accountInfo);
}

int FpLoadAsyncIdentifyFingerWithoutAccountinfoSo(FpRequestCallback callback)
{
    EntryCall call(Alone::kNo);
    FpAsyncFun fun = Entry(g_fPLoadSoFunction.fpAsyncIdentifyFingerWithoutAccountinfoFun);
    if (fun == nullptr) {
        FP_EMPTY_ENTRY(fpAsyncIdentifyFingerWithoutAccountinfoFun);
    }
    return fun(callback);
}

int FpLoadClearPovImageSo(void)
{
    return CallVoidEntry(g_fPLoadSoFunction.fpClearPovImageFun, "fpClearPovImageFun");
}

// Both strings are required, and each null has its own log line. The pointers go to the library as
// they are, without a copy.
int FpLoadStoreTemplateSo(const char *path, const char *accountInfo)
{
    if (path == nullptr) {
        LOG_ERROR("FpLoadStoreTemplateSo Pass parameter path is NULL!\n");
        return -1;
    }
    if (accountInfo == nullptr) {
        LOG_ERROR("FpLoadStoreTemplateSo Pass parameter accountInfo is NULL!\n");
        return -1;
    }
    EntryCall call(Alone::kNo);
    FpStoreTemplateFun fun = Entry(g_fPLoadSoFunction.fpStoreTemplateFun);
    if (fun == nullptr) {
        FP_EMPTY_ENTRY(fpStoreTemplateFun);
    }
    return fun(path, accountInfo);
}

int FpLoadRefreshTemplatesSo(void)
{
    return CallVoidEntry(g_fPLoadSoFunction.fpRefreshTemplatesFun, "fpRefreshTemplatesFun");
}

// Checks the list pointer and the count pointer but not the ids in the list; FpDevDeleteFpTemplet
// has checked its single id before it gets here. The library receives the address of the caller's
// count.
int FpLoadDelTemplatesSo(const uint8_t *const *uuids, uint32_t *count)
{
    if (uuids == nullptr) {
        LOG_ERROR("FpLoadDelTemplatesSo Pass parameter uuid is NULL!\n");
        return -1;
    }
    if (count == nullptr) {
        LOG_ERROR("FpLoadDelTemplatesSo Pass parameter count is NULL!\n");
        return -1;
    }
    EntryCall call(Alone::kNo);
    FpDelTemplatesFun fun = Entry(g_fPLoadSoFunction.fpDelTemplatesFun);
    if (fun == nullptr) {
        FP_EMPTY_ENTRY(fpDelTemplatesFun);
    }
    return fun(uuids, count);
}

// No size is passed along, so the caller must supply a buffer big enough for the library's version
// text; FpDevInit uses one of FP_VERSION_SIZE bytes.
int FpLoadGetVersionSo(char *version)
{
    if (version == nullptr) {
        LOG_ERROR("FpLoadGetVersionSo Pass parameter version is NULL!\n");
        return -1;
    }
    EntryCall call(Alone::kNo);
    FpGetVersionFun fun = Entry(g_fPLoadSoFunction.fpGetVersionFun);
    if (fun == nullptr) {
        FP_EMPTY_ENTRY(fpGetVersionFun);
    }
    return fun(version);
}

int FpLoadEnterStopS3So(int sleepKind)
{
    EntryCall call(Alone::kNo);
    FpEnterStopS3Fun fun = Entry(g_fPLoadSoFunction.fpEnterStopS3Fun);
    if (fun == nullptr) {
        FP_EMPTY_ENTRY(fpEnterStopS3Fun);
    }
    // The library takes an unsigned kind, so a negative value wraps: -1 would arrive as
    // 4294967295.
    return fun(static_cast<uint32_t>(sleepKind));
}

// Runs under the shared lock, as does the resume below, so neither can fall into the middle of a
// session start or stop.
int FpLoadUsbSuspendSo(void)
{
    return CallVoidEntry(g_fPLoadSoFunction.fpUsbSuspendFun, "fpUsbSuspendFun");
}

int FpLoadUsbResumeSo(void)
{
    return CallVoidEntry(g_fPLoadSoFunction.fpUsbResumeFun, "fpUsbResumeFun");
}

}  // extern "C"
