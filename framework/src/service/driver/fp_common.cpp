// USB discovery of the sensor bridge and the Common* dispatchers over the
// device-operations table.
#include <unistd.h>

#include <atomic>

#include "fp_driver.h"
#include "hal_log.h"

extern "C" {
// Starts null and is only ever set in this file, by an enumeration that finds a bridge. Nothing
// here clears it, so the Common* calls keep dispatching after the bridge has gone from the bus.
FpDevOps *g_pDeviceOps = nullptr;
// Written by each enumeration that reads the bus and by SetPellartDeviceNumber; the last writer
// wins. A failed enumeration leaves the earlier value in place.
int g_fPDeviceNumber = 0;
uint32_t g_fPDevCurrVendorID = FP_PELLART_VENDOR_ID;
uint32_t g_fPDevCurrProductID = FP_PELLART_PRODUCT_ID;
libusb_context *g_usbContext = nullptr;
}

namespace {

constexpr int kDiscoveryAttempts = 5;
constexpr useconds_t kDiscoveryPauseUs = 200 * 1000;

// The table and the counters are read by the daemon's threads while a
// discovery on another thread writes them.
FpDevOps *Ops()
{
    // The acquire load pairs with the release store in EnumerateSensorBridges, so a thread that
    // sees the pointer also sees whatever was written before it was published.
    return std::atomic_ref<FpDevOps *>(g_pDeviceOps).load(std::memory_order_acquire);
}

// One enumeration: the number of sensor bridges on the bus, or -1 when the
// bus could not be read. Uses a context of its own so that two discoveries
// (session open and hot plug) never share one.
int EnumerateSensorBridges()
{
    libusb_context *context = nullptr;
    if (libusb_init(&context) != 0) {
        LOG_ERROR("libusb init failed!\n");
        return -1;
    }
    libusb_device **list = nullptr;
    ssize_t total = libusb_get_device_list(context, &list);
    // On a negative total there is no list to free, so only the private context is released.
    if (total < 0) {
        LOG_ERROR("get usb device list failed!\n");
        libusb_exit(context);
        return -1;
    }
    int count = 0;
    for (ssize_t i = 0; i < total; ++i) {
        libusb_device_descriptor desc{};
        // A device whose descriptor cannot be read is skipped, not treated as a bus failure; the
        // others are still counted.
        if (libusb_get_device_descriptor(list[i], &desc) != 0) {
            LOG_ERROR("Can not get device description!\n");
            continue;
        }
        if (desc.idVendor != FP_PELLART_VENDOR_ID || desc.idProduct != FP_PELLART_PRODUCT_ID) {
            continue;
        }
        // The table and IDs are published once per enumeration, at the first match. With two
        // bridges count goes 0, 1, 2 and only the first step stores them.
        if (count == 0) {
            std::atomic_ref<FpDevOps *>(g_pDeviceOps).store(&g_pellartDeviceOps, std::memory_order_release);
            FpDevSetFPDevPIDVID(FP_PELLART_VENDOR_ID, FP_PELLART_PRODUCT_ID);
        }
        ++count;
    }
    // Also stored when it is 0, so a removed bridge shows up in the count even though the table
    // stays set.
    std::atomic_ref<int>(g_fPDeviceNumber).store(count);
    LOG_INFO2("all fp device number = %d\n", count);
    // The 1 drops the list's reference on each device; this has to happen before the context is
    // closed.
    libusb_free_device_list(list, 1);
    libusb_exit(context);
    return count;
}

// Up to five attempts. The pause between them gives a bus that could not be
// read time to become ready; a bus that was read and holds no bridge has
// nothing to wait for, so its attempts follow at once (they cost a few
// milliseconds instead of a second, which every SearchDevice, ClearPovImage
// and sleep entry without a sensor used to pay).
int Discover()
{
    for (int attempt = 0; attempt < kDiscoveryAttempts; ++attempt) {
        int count = EnumerateSensorBridges();
        // A count of 1 with the table set returns 0 at once. A count of 0 fails the attempt even
        // if an earlier discovery left a table behind. A count of -1 skips this block and leads to
        // the pause.
        if (count >= 0) {
            if (Ops() != nullptr && count != 0) {
                LOG_INFO1("fingerprint usb device load success!\n");
                return 0;
            }
            LOG_ERROR("Can not find fingerprint device!\n");
        }
        LOG_ERROR("USB device not ready! wait... %d.\n", attempt);
        // The last attempt pauses too, so a bus that stays unreadable costs 5 x 200 ms, about one
        // second, before -1 is returned.
        if (count < 0) {
            usleep(kDiscoveryPauseUs);
        }
    }
    LOG_ERROR("Fp driver init failed!\n");
    return -1;
}

// Table in force, or nullptr after the missing-table message.
FpDevOps *OpsOrComplain()
{
    // Loaded once and handed back, so that callers test and call through the same pointer instead
    // of reading the global again.
    FpDevOps *ops = Ops();
    if (ops == nullptr) {
        LOG_ERROR("Device not init or not found!\n");
    }
    return ops;
}

}  // namespace

extern "C" {

// Opens nothing, but a successful run has the side effects of discovery: the table is put in force
// and the device count refreshed.
int CommonIsSupportFingerprint(void)
{
    return Discover();
}

int CommonSearchFingerprint(void)
{
    int ret = Discover();
    if (ret != 0) {
        LOG_ERROR(" Don't support fingerprint device \n");
    }
    return ret;
}

// Does not touch the bus: this is the last stored number, which may be out of date until another
// discovery runs.
int GetPellartDeviceNumber(void)
{
    LOG_INFO2("Start Get Pellart Device Number!");
    return std::atomic_ref<int>(g_fPDeviceNumber).load();
}

void SetPellartDeviceNumber(int number)
{
    std::atomic_ref<int>(g_fPDeviceNumber).store(number);
    LOG_INFO2("SetPellartDeviceNumber finished. DeviceNumber = %d!", number);
}

void FpDevSetFPDevPIDVID(uint32_t vendorId, uint32_t productId)
{
    std::atomic_ref<uint32_t>(g_fPDevCurrVendorID).store(vendorId);
    std::atomic_ref<uint32_t>(g_fPDevCurrProductID).store(productId);
}

// Discovery must come first because it is what fills the table. A nonzero code from OpenDev is
// passed on unchanged.
int CommonDriverInit(void)
{
    int ret = Discover();
    if (ret != 0) {
        LOG_ERROR("Fp driver init failed!\n");
        return ret;
    }
    FpDevOps *ops = OpsOrComplain();
    if (ops == nullptr) {
        return -1;
    }
    if (ops->OpenDev == nullptr) {
        return -1;
    }
    ret = ops->OpenDev();
    if (ret != 0) {
        LOG_ERROR("Fp driver OpenDev failed! result = %d\n", ret);
    }
    return ret;
}

int CommonDriverS3Init(void)
{
    int ret = Discover();
    if (ret != 0) {
        LOG_ERROR("s3 Fp driver init failed!\n");
        return ret;
    }
    FpDevOps *ops = Ops();
    if (ops == nullptr) {
        LOG_ERROR("s3 Device not init or not found!\n");
        return -1;
    }
    if (ops->OpenS3Dev == nullptr) {
        return -1;
    }
    ret = ops->OpenS3Dev();
    if (ret != 0) {
        LOG_ERROR("s3 Fp driver OpenS3Dev failed! result = %d\n", ret);
    }
    return ret;
}

// Returns 0 in every case: a missing table or empty slot means there is nothing to close, and the
// result of CloseDev is dropped. Ops() is used so that closing without a device logs no error.
int CommonDriverUninit(void)
{
    FpDevOps *ops = Ops();
    if (ops != nullptr && ops->CloseDev != nullptr) {
        (void)ops->CloseDev();
    }
    return 0;
}

int CommonDriverS3Uninit(void)
{
    FpDevOps *ops = Ops();
    if (ops != nullptr && ops->CloseS3Dev != nullptr) {
        (void)ops->CloseS3Dev();
    }
    return 0;
}

// userKey only has to be non-null; it is not passed to the driver. A return of -1 may come from a
// bad argument, a missing table, an empty slot or the driver itself.
int CommonDriverEnrollImg(const char *userKey, uint32_t *progress)
{
    if (userKey == nullptr || progress == nullptr) {
        LOG_ERROR("[Driver Enroll Img] userKey or progress is NULL!\n");
        return -1;
    }
    FpDevOps *ops = OpsOrComplain();
    if (ops == nullptr || ops->EnrollImg == nullptr) {
        return -1;
    }
    return ops->EnrollImg(progress);
}

// accountOut is not checked here. FpDevIdentifyWithoutAccountInfo rejects null itself and needs
// room for FP_ACCOUNT_INFO_SIZE bytes.
int CommonDriverIdentifyWithoutAccountInfo(char *accountOut)
{
    FpDevOps *ops = OpsOrComplain();
    if (ops == nullptr || ops->IdentifyWithoutAccountInfo == nullptr) {
        return -1;
    }
    return ops->IdentifyWithoutAccountInfo(accountOut);
}

// Besides negative errors the driver may return 0, 1 or 100 (matched, not matched, retry), so a
// nonzero result is not necessarily a failure.
int CommonDriverIdentifyWithoutTmpls(const char *account)
{
    if (account == nullptr) {
        LOG_ERROR("Device not init or not found!\n");
        return -1;
    }
    FpDevOps *ops = OpsOrComplain();
    if (ops == nullptr || ops->IdentifyWithoutTmpls == nullptr) {
        return -1;
    }
    return ops->IdentifyWithoutTmpls(account);
}

// count goes to the driver unchecked; the header gives FP_GET_LIST_MAX as the largest it accepts.
int CommonDriverGetFpList(const char *userKey, void *pFpTemp, uint32_t count)
{
    if (userKey == nullptr || pFpTemp == nullptr) {
        LOG_ERROR("[Driver Get FpList] userKey or pFpTemp is NULL!\n");
        return -1;
    }
    FpDevOps *ops = OpsOrComplain();
    if (ops == nullptr || ops->GetFpList == nullptr) {
        return -1;
    }
    return ops->GetFpList(userKey, pFpTemp, count);
}

int CommonDriverGetFpNum(const char *userKey, uint32_t *fpNum)
{
    if (userKey == nullptr || fpNum == nullptr) {
        LOG_ERROR("[Driver Get FpNum] userKey or fpNum is NULL!\n");
        return -1;
    }
    FpDevOps *ops = OpsOrComplain();
    if (ops == nullptr || ops->GetFpNum == nullptr) {
        return -1;
    }
    // The slot returns the count and its error in one int: 3 gives *fpNum = 3 and a return of 0,
    // while a negative value gives -1. *fpNum is meaningful only after a return of 0.
    int num = ops->GetFpNum();
    *fpNum = static_cast<uint32_t>(num);
    return num < 0 ? -1 : 0;
}

// May block: FpDevStopScan waits up to ten seconds for a running start call before it cancels. It
// posts no semaphore itself; waking a blocked worker is the job of FpDevCallbackClose.
int CommonDriverStopScan(void)
{
    FpDevOps *ops = OpsOrComplain();
    if (ops == nullptr || ops->StopScan == nullptr) {
        return -1;
    }
    return ops->StopScan();
}

int CommonDriverStoreTemplate(const char *path, const char *accountInfo)
{
    if (path == nullptr || accountInfo == nullptr) {
        LOG_ERROR("[Driver Store Template] path or accountInfo is NULL!\n");
        return -1;
    }
    FpDevOps *ops = OpsOrComplain();
    if (ops == nullptr || ops->StoreTemplate == nullptr) {
        return -1;
    }
    return ops->StoreTemplate(path, accountInfo);
}

int CommonDriverRefreshTemplate(void)
{
    FpDevOps *ops = OpsOrComplain();
    if (ops == nullptr || ops->RefreshTemplet == nullptr) {
        return -1;
    }
    return ops->RefreshTemplet();
}

int CommonDriverClearPovImg(void)
{
    FpDevOps *ops = OpsOrComplain();
    if (ops == nullptr || ops->ClearPovImg == nullptr) {
        return -1;
    }
    return ops->ClearPovImg();
}

// sleepKind is handed on without a range check.
int CommonEnterStopS3(int sleepKind)
{
    FpDevOps *ops = OpsOrComplain();
    if (ops == nullptr || ops->EnterStopS3 == nullptr) {
        return -1;
    }
    return ops->EnterStopS3(sleepKind);
}

// Returns nothing, so a missing table or slot shows only in the log. FpDevCallbackClose ends an
// outstanding wait by recording FP_RESULT_WORKING_STOP and posting the matching semaphore.
void CommonCallbackClose(void)
{
    FpDevOps *ops = OpsOrComplain();
    if (ops == nullptr) {
        return;
    }
    if (ops->CallbackClose == nullptr) {
        LOG_ERROR("callback close fail!\n");
        return;
    }
    ops->CallbackClose();
}

// An empty slot is logged here, unlike in most dispatchers, which return -1 for it silently.
int CommonUsbSuspend(void)
{
    FpDevOps *ops = OpsOrComplain();
    if (ops == nullptr) {
        return -1;
    }
    if (ops->UsbSuspend == nullptr) {
        LOG_ERROR("CommonUsbSuspend fail!\n");
        return -1;
    }
    return ops->UsbSuspend();
}

int CommonUsbResume(void)
{
    FpDevOps *ops = OpsOrComplain();
    if (ops == nullptr) {
        return -1;
    }
    if (ops->UsbResume == nullptr) {
        LOG_ERROR("UsbResume fail!\n");
        return -1;
    }
    return ops->UsbResume();
}

}  // extern "C"
