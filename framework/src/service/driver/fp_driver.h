// The framework's device layer: USB discovery of the sensor bridge, the
// device-operations table with its Common* dispatchers, the run-time binding
// of the sensor library "/usr/lib/libfppellart.so", the device driver over
// that library, and the bridge that turns the library's asynchronous enrol and
// identify callbacks into blocking calls.
#ifndef CVN_FP_DRIVER_H
#define CVN_FP_DRIVER_H

#include <libusb.h>
#include <semaphore.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------------------
// Fixed sizes and IDs.

#define FP_ACCOUNT_INFO_SIZE 260  // account names, terminator included
#define FP_TEMPLATE_ROOT_SIZE 260 // template root record handed to FpInit
#define FP_TEMPLATE_PATH_SIZE 256 // template paths at the framework
#define FP_VERSION_SIZE 64        // framework copy of the library's version text
#define FP_GET_LIST_MAX 10        // largest template count FpDevGetFpList accepts

#define FP_PELLART_VENDOR_ID 0x27C6u
#define FP_PELLART_PRODUCT_ID 0x5111u

// Request types and results of the sensor library's callback record.
#define FP_REQUEST_IDENTIFY 2
#define FP_REQUEST_ENROLL 4
#define FP_RESULT_WORKING_STOP (-3)  // the framework's own result for a woken waiter

// Mapped identification results.
#define FP_IDENTIFY_MATCHED 0
#define FP_IDENTIFY_NOT_MATCHED 1
#define FP_IDENTIFY_RETRY 100

// ---------------------------------------------------------------------------
// The sensor library's callback record (272 bytes).

typedef struct FpRequestMsg {
    uint8_t requestType;  // 4 enrol, 2 identify
    uint8_t reserved[3];
    int32_t result;
    union {
        uint32_t enrollingProgress;  // enrolment: progress 0..100
        uint32_t matchIndex;         // identification: matched template index
    };
    char accountInfo[FP_ACCOUNT_INFO_SIZE];  // account of a match
} FpRequestMsg;

typedef void (*FpRequestCallback)(const FpRequestMsg *request);

// ---------------------------------------------------------------------------
// Device-operations table and discovery.

typedef struct FpDevOps {
    int (*OpenDev)(void);                                                      // 0
    int (*OpenS3Dev)(void);                                                    // 1
    int (*CloseDev)(void);                                                     // 2
    int (*CloseS3Dev)(void);                                                   // 3
    int (*EnrollImg)(uint32_t *progress);                                      // 4
    int (*IdentifyWithoutAccountInfo)(char *accountOut);                       // 5
    int (*IdentifyWithoutTmpls)(const char *account);                          // 6
    void *reserved7;                                                           // 7
    int (*GetFpList)(const char *userKey, void *pFpTemp, uint32_t count);      // 8
    void *reserved9;                                                           // 9
    void *reserved10;                                                          // 10
    int (*GetFpNum)(void);                                                     // 11
    int (*DeleteFpTemplet)(const uint8_t *fpIndex);                            // 12
    int (*StopScan)(void);                                                     // 13
    int (*StoreTemplate)(const char *path, const char *accountInfo);           // 14
    int (*RefreshTemplet)(void);                                               // 15
    int (*ClearPovImg)(void);                                                  // 16
    int (*EnterStopS3)(int sleepKind);                                         // 17
    void (*CallbackClose)(void);                                               // 18
    int (*UsbSuspend)(void);                                                   // 19
    int (*UsbResume)(void);                                                    // 20
} FpDevOps;

extern FpDevOps *g_pDeviceOps;          // table in force; set by the first successful discovery
extern FpDevOps g_pellartDeviceOps;     // the sensor-library-backed driver
extern int g_fPDeviceNumber;            // sensor bridges seen by the last enumeration
extern uint32_t g_fPDevCurrVendorID;    // IDs of the current device
extern uint32_t g_fPDevCurrProductID;
extern libusb_context *g_usbContext;    // kept for compatibility; discovery uses a private context

// 0 when a sensor bridge is present and the driver table is in force, -1
// after five failed attempts 200 ms apart.
int CommonIsSupportFingerprint(void);
int CommonSearchFingerprint(void);
int GetPellartDeviceNumber(void);
void SetPellartDeviceNumber(int number);
void FpDevSetFPDevPIDVID(uint32_t vendorId, uint32_t productId);

// Dispatchers over g_pDeviceOps.
int CommonDriverInit(void);
int CommonDriverS3Init(void);
int CommonDriverUninit(void);
int CommonDriverS3Uninit(void);
int CommonDriverEnrollImg(const char *userKey, uint32_t *progress);
int CommonDriverIdentifyWithoutAccountInfo(char *accountOut);
int CommonDriverIdentifyWithoutTmpls(const char *account);
int CommonDriverGetFpList(const char *userKey, void *pFpTemp, uint32_t count);
int CommonDriverGetFpNum(const char *userKey, uint32_t *fpNum);
int CommonDriverStopScan(void);
int CommonDriverStoreTemplate(const char *path, const char *accountInfo);
int CommonDriverRefreshTemplate(void);
int CommonDriverClearPovImg(void);
int CommonEnterStopS3(int sleepKind);
void CommonCallbackClose(void);
int CommonUsbSuspend(void);
int CommonUsbResume(void);

// ---------------------------------------------------------------------------
// Binding of the sensor library.

typedef struct FpDevInformation {
    uint32_t productId;
    uint32_t vendorId;
    const char *soPath;
    void *soHead;
    const char *moveTemplateOut;
    const char *moveTemplateIn;
    int (*Loader)(struct FpDevInformation *info);
    void (*Unloader)(struct FpDevInformation *info);
} FpDevInformation;

#define FP_DEV_INFO_TABLE_SIZE 1
extern FpDevInformation g_fPDevInfoTable[FP_DEV_INFO_TABLE_SIZE];

typedef int32_t (*FpInitFun)(const char *templateRoot);
typedef void (*FpExitFun)(void);
typedef int32_t (*FpVoidFun)(void);
typedef int32_t (*FpAsyncFun)(FpRequestCallback callback);
typedef int32_t (*FpAsyncAccountFun)(FpRequestCallback callback, const char *accountInfo);
typedef int32_t (*FpStoreTemplateFun)(const char *path, const char *accountInfo);
typedef int32_t (*FpDelTemplatesFun)(const uint8_t *const *uuids, uint32_t *count);
typedef int32_t (*FpGetVersionFun)(char *version);
typedef int32_t (*FpEnterStopS3Fun)(uint32_t sleepKind);

typedef struct FpLoadSoFunction {
    FpInitFun fpInitFun;                                        // FpInit
    FpExitFun fpExitFun;                                        // FpExit
    FpVoidFun fpStartSessionFun;                                // FpStartSession
    FpVoidFun fpStartS3SessionFun;                              // FpS3StartSession
    FpVoidFun fpStopSessionFun;                                 // FpStopSession
    FpVoidFun fpStopS3SessionFun;                               // FpS3StopSession
    FpVoidFun fpScanCancelFun;                                  // FpScanCancel
    FpAsyncFun fpAsyncEnrollFingerFun;                          // FpAsyncEnrollFinger
    FpAsyncAccountFun fpAsyncIdentifyFingerWithoutTmplsFun;     // FpAsyncIdentifyFingerWithoutTmpls
    FpAsyncFun fpAsyncIdentifyFingerWithoutAccountinfoFun;      // FpAsyncIdentifyFingerWithoutAccountinfo
    FpVoidFun fpClearPovImageFun;                               // FpClearPovImage
    FpStoreTemplateFun fpStoreTemplateFun;                      // FpStoreTemplate
    FpVoidFun fpRefreshTemplatesFun;                            // FpRefreshTemplates
    FpDelTemplatesFun fpDelTemplatesFun;                        // FpDelTemplates
    FpGetVersionFun fpGetVersionFun;                            // FpGetVersion
    FpEnterStopS3Fun fpEnterStopS3Fun;                          // FpEnterStopS3
    FpVoidFun fpUsbSuspendFun;                                  // FpUsbSuspend
    FpVoidFun fpUsbResumeFun;                                   // FpUsbResume
} FpLoadSoFunction;

extern FpLoadSoFunction g_fPLoadSoFunction;

// Template root record handed to FpInit.
typedef struct FpTemplateRoot {
    char path[FP_TEMPLATE_ROOT_SIZE];
} FpTemplateRoot;

int LoadSoFromFpID(uint32_t vendorId, uint32_t productId);
int KepSoInitFPDev(FpDevInformation *fpDevInformation);
void UninstallSOFromFp(FpDevInformation *fpDevInformation);

int FpLoadInitSo(FpTemplateRoot templateRoot);
int FpLoadExitSo(void);
int FpLoadStartSessionSo(void);
int FpLoadStartS3SessionSo(void);
int FpLoadStopSessionSo(void);
int FpLoadStopS3SessionSo(void);
int FpLoadScanCancelSo(void);
int FpLoadAsyncEnrollFingerSo(FpRequestCallback callback);
int FpLoadAsyncIdentifyFingerWithoutTmplsSo(FpRequestCallback callback, char *accountInfo);
int FpLoadAsyncIdentifyFingerWithoutAccountinfoSo(FpRequestCallback callback);
int FpLoadClearPovImageSo(void);
int FpLoadStoreTemplateSo(const char *path, const char *accountInfo);
int FpLoadRefreshTemplatesSo(void);
int FpLoadDelTemplatesSo(const uint8_t *const *uuids, uint32_t *count);
int FpLoadGetVersionSo(char *version);
int FpLoadEnterStopS3So(int sleepKind);
int FpLoadUsbSuspendSo(void);
int FpLoadUsbResumeSo(void);

// ---------------------------------------------------------------------------
// Device driver over the sensor library (slots of g_pellartDeviceOps).

extern char g_fPDevVersion[FP_VERSION_SIZE];

// Template root of the operating system in use, chosen by its marker files
// ("/var/uos/os-license", then "/etc/lsb-release"), with its trailing '/'
// as handed to FpInit; NULL when neither marker exists.
const char *FpDevTemplateRoot(void);

int FpDevInit(void);
int FpDevOpen(void);
int FpDevS3Open(void);
int FpDevClose(void);
int FpDevS3Close(void);
int FpDevGetFpList(const char *userKey, void *pFpTemp, uint32_t count);
int FpDevGetFpNum(void);
int FpDevDeleteFpTemplet(const uint8_t *fpIndex);
int FpDevStoreTemplate(const char *path, const char *accountInfo);
int FpDevRefreshTemplet(void);
int FpDevClearPovImg(void);
int FpDevEnterStopS3(int sleepKind);
int FpDevUsbSuspend(void);
int FpDevUsbResume(void);

// ---------------------------------------------------------------------------
// Asynchronous-to-blocking bridge.
//
// The enrol and identify operations block the calling thread until the
// library reports. Their waits are the only places where the caller can be
// cancelled (cancellation is enabled just around them); no lock is held there.

extern FpRequestMsg g_requestmsg;
extern sem_t g_enrollSem;
extern sem_t g_identifySem;
extern int g_workingStatus;         // 1 enrol outstanding, 2 identify outstanding, else 0
extern int g_CancelStatusIsReady;   // 0 while a start call runs
extern int g_FlagWhetherInenticy;   // 0 while an identification runs, else -1
extern int g_identifyType;          // 0 among all templates, 1 against one account
extern const char *g_accountInfo;   // account for the next identification of type 1

int FpDevEnrollImg(uint32_t *progress);
int FpDevIdentifyWithoutAccountInfo(char *accountOut);
int FpDevIdentifyWithoutTmpls(const char *account);
int FpDevStopScan(void);
void FpDevCallbackClose(void);
int FpDevGetFlagWhetherIdentify(void);
int FpDevInitSemValue(void);
void FpDevEnrollImgCallback(const FpRequestMsg *request);
void FpDevIdentifyImgCallback(const FpRequestMsg *request);

#ifdef __cplusplus
}
#endif

#endif
