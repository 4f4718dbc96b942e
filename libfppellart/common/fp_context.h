// The library context and configuration, the device loader's records and
// the library-wide device configuration.
#pragma once

#include "common/fp_interf.h"
#include "common/logic_interf.h"
#include "common/mcu_interf.h"
#include "common/wq_event.h"
#include "common/wq_log.h"
#include "common/wq_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TemplateEntry TemplateEntry;  // defined by the storage adapter

#define FP_NAME_SIZE 260
#define FP_TEMPLATE_BUFFER_SIZE 307760u
#define FP_TEMPLATE_NODE_OFFSET 560u
#define FP_TEMPLATE_NODE_MAX 307200u

// Result record handed to the request callback (272 bytes).
typedef struct FpRequestMsg {
    u8 requestType;  // 4 enrolment, 2 identification
    u8 reserved[3];
    s32 result;
    u32 enrollingProgress;  // or matchIndex
    char accountInfo[FP_NAME_SIZE];
} FpRequestMsg;

#ifdef __cplusplus
static_assert(sizeof(FpRequestMsg) == 272, "request record layout");
#endif

typedef void (*FpRequestCallback)(FpRequestMsg* msg);

enum FpState {
    FP_STATE_NONE = 0,
    FP_STATE_INITIALISED = 1,
    FP_STATE_SESSION_STARTED = 2,
    FP_STATE_SYNC_IDENTIFY_DONE = 3,
    FP_STATE_ENROLLING = 4,
    FP_STATE_IDENTIFYING = 5,
    FP_STATE_CANCELLED = 6,
    FP_STATE_SESSION_STOPPED = 8,
    FP_STATE_EXITING = 10,
};

enum FpReturnCode {
    FP_OK = 0,
    FP_ERR_INVALID_PARAM = -2,
    FP_ERR_LIBUSB_INIT = -3,
    FP_ERR_USB_LIST = -4,
    FP_ERR_BUSY = -6,
    FP_ERR_FINGER_TIMEOUT = -7,
    FP_ERR_LOADER = -10,
    FP_ERR_NO_MEMORY = -11,
    FP_ERR_SAMPLE_REJECTED = -13,
    FP_ERR_WRONG_STATE = -15,
    FP_ERR_BUFFER_TOO_SMALL = -16,
};

struct FpConfig {
    u8 logLevel;
    u16 logFlags;
    char logDir[FP_NAME_SIZE];
    u8 enrolSamples;
    u8 minQuality;
    u8 minCoverage;
    u8 maxOverlayRatio;
    u8 maxPreoverlayRatio;
    u8 identifyTries;
    u8 maxTip;
    u16 usbVendorId;
    u16 usbProductId;
    u8 usbInterface;
    u8 usbEndpointIn;
    u8 usbEndpointOut;
    s32 hostPipeFd;
    u32 platform_type;
    char baseFile[128];
    char templateRoot[FP_NAME_SIZE];
    u32 skipIniFile;
    LogEventCallback eventCallback;
};

typedef struct FpContext {
    FpConfig* config;
    void* usbReader;  // USB reader handle
    const LogicOps* logicOps;
    const LogicInterf* logicInterf;
    LogicContext* logicContext;
    EventHandle* logicReadyEvent;
    const McuModule* mcuModule;
    const McuInterf* mcuInterf;
    McuContext* mcuContext;
    const FingerPrint* fingerPrint;
    const FpInterf* fpInterf;
    FingerPrintContext* fpContext;
    void* engine;   // engine adapter handle
    StartInfo startInfo;
    StopInfo stopInfo;
    void* storage;  // storage adapter handle
    EventHandle* sessionEvent;
    u8* templateBuffer;  // FP_TEMPLATE_BUFFER_SIZE bytes
    TemplateEntry** templateList;
    u32 templateCount;
    char account[FP_NAME_SIZE];
    u8 checkAccount;
    u32 state;  // FpState
    FpRequestCallback requestCallback;
    u16 errorCounters[4];  // {USB read errors, limit 10, config-loss reports, limit 1}
    u8 mcuLoaded;
} FpContext;

// ---- device loader -------------------------------------------------------
typedef struct DevLoaderParam {
    u64 word0;
    u64 word1;
    void* ioTarget;  // USB reader handle
    char dataDir[FP_NAME_SIZE];
    FpConfig* config;
} DevLoaderParam;

typedef struct DevLoaderNotifyInfo {
    const McuModule* mcuModule;
    McuContext* mcuContext;
    const FingerPrint* fingerPrint;
    FingerPrintContext* fpContext;
    const LogicOps* logicOps;
    LogicContext* logicContext;
    u32 flag;
    u32 done;
    s32 result;
} DevLoaderNotifyInfo;

typedef void (*DevLoaderNotify)(DevLoaderNotifyInfo* info, void* user);

typedef struct DevLoader {
    void (*Load)(DevLoaderParam* param, DevLoaderNotify notify, void* user);
    void (*Unload)(void);
} DevLoader;

// A firmware image record {image, size}.
typedef struct McuFirmwareRecord {
    const u8* image;
    u64 size;
} McuFirmwareRecord;

// The library's feature switches and the device objects in force.
typedef struct DeviceConfig {
    u32 usbReader;       // 1: the MCU is reached over the USB reader
    u32 resetOnTlsFail;  // always 0
    u32 secureLink;      // 1: the link runs TLS
    u32 reserved0;
    u32 pov;             // working POV image module
    u32 reserved1;
    u32 pwrBtnShield;    // working power-button shield module
    u32 brokenCheck;     // working broken-pixel check module
    u32 shieldPolarity;
    u32 reserved2[2];
    u32 povTimer;
    u32 reserved3[4];
    const McuModule* mcuModule;
    const FingerPrint* fingerPrint;
    const McuFirmwareRecord* mcuFirmware;
    EventHandle* tlsEvent;
} DeviceConfig;

// Defined by the device loader.
extern DeviceConfig g_deviceConfig;

#ifdef __cplusplus
}
#endif
