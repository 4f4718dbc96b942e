// The capture logic's framework: the per-session LogicContext that both
// sensor series share, its creation and release, the optional modules, the
// calibration base file, the sensor (OTP) check, the register-list
// download, and the MCU event handlers both series use.
//
// How events reach the logic
//   The MCU driver raises its events on its thread pool, which runs the
//   newest work first and several messages at once. The logic does not
//   handle them there: each event is copied into the context's one serial
//   queue in the order it reaches the logic, and handled from it one at a
//   time, in that order, with the logic mutex held (logic_events.h). So a
//   finger up is never handled before, or during, its finger down, and at
//   most one pool worker runs logic work: the others stay free to parse the
//   MCU's replies that a handler waits for.
//
// The logic mutex (LogicContext.mutex, recursive). Lock order:
//   logic mutex, then the POV mutex, then the I/O hub's lock, then the USB
//   reader's lock; the framework's record lock last, inside the capture-done
//   callbacks. Held by: every queued event handler, the drift timer's work,
//   Start, request filing and completion (so the capture-done callback runs
//   with it held and may call back into the logic on its thread).
//
// Stopping
//   Stop and the context's release wait for a running handler and for the
//   drift timer's work to end before they go on; events that arrive while
//   the logic is stopped (stopEvent set) are dropped.
#pragma once

#include <pthread.h>

#include "algorithm/alg_sample.h"
#include "common/fp_context.h"
#include "common/logic_interf.h"
#include "preprocess/alg_image.h"
#include "sensor/base_file.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LOGIC_SERIES_F 1u
#define LOGIC_SERIES_HV 2u

#define LOGIC_CAPTURE_SAMPLE_SIZE 110376u
#define LOGIC_CAPTURE_DATA_CAPACITY 110344u  // bytes 24 .. 110367, cleared at every completion
#define LOGIC_CAPTURE_RECORD_OFFSET 88u
#define LOGIC_CONDITION_BYTES 19600u          // the per-pixel bytes a sample carries
#define LOGIC_CONDITION_RECORD_SIZE 19608u    // the preprocessing's whole condition record
#define LOGIC_AUX_SIZE 28u
#define LOGIC_AUX_FLAG_OFFSET 20u  // the preprocessing flag inside the auxiliary block

#define LOGIC_EVENT_INIT_FP_FAILED 3320u
#define LOGIC_EVENT_TLS_FAILED 1346u
#define LOGIC_EVENT_CONFIG_LOST 3309u

#define LOGIC_ESD_ATTEMPTS 10u
#define LOGIC_ESD_RETRY_MS 200u
#define LOGIC_ESD_RESET_PAUSE_MS 6u
#define LOGIC_TLS_WAIT_MS 3000u

// The capture sample: what a completed request leaves for the algorithm
// adapter. Packed, 110376 bytes; the sample record from byte 88.
#pragma pack(push, 1)
typedef struct CaptureSample {
    u64 capacity;      // 110376
    u8 requestType;    // 4 enrol, 2 identify: written at filing, kept across completions
    u8 zero0[7];
    u64 dataCapacity;  // 110344
    u8 zero1[64];
    AlgSampleRecord record;
    u8 tail[LOGIC_CAPTURE_SAMPLE_SIZE - LOGIC_CAPTURE_RECORD_OFFSET - ALG_SAMPLE_RECORD_SIZE];
} CaptureSample;
#pragma pack(pop)

typedef void (*LogicCallback)(void* arg);
typedef struct LogicEventQueue LogicEventQueue;

struct LogicContext {
    EventHandle* stopEvent;         // manual reset: Stop and StopContext set it, Start clears it
    EventHandle* startEvent;        // manual reset: set when Start ends
    EventHandle* captureDoneEvent;  // manual reset: set when a pending request completes or is cancelled
    u64 loaderWord0;
    u64 loaderWord1;
    const LogicOps* logicOps;
    // Only with the secure-link switch on.
    const McuModule* mcuModule;
    McuContext* mcuContext;
    const McuInterf* mcuInterf;
    const FingerPrint* fingerPrint;
    FingerPrintContext* fpContext;
    const FpInterf* fpInterf;
    const FingerPrintInfo* fpInfo;
    const FpParser* fpParser;
    u32 imageBytes;  // imageCols x imageRows x 2
    u32 navBytes;    // navCols x navRows x 2
    u32 calibrationSize;
    u32 image8Bytes;  // imageBytes / 2
    u32 requestPending;  // 1 while a capture request is pending; read and written atomically
    // The logic's lock; the order of locks is at the top of this file.
    pthread_mutex_t mutex;
    pthread_mutexattr_t mutexAttr;
    u32 lastDownMs;
    u32 isOtpValid;
    u32 isBaseValid;
    u32 isImageBaseValid;
    u32 waitingFingerUp;
    u32 sensorChecked;
    u32 started;  // read and written atomically
    u32 fingerUpNotify;
    u8* otp;
    u8* savedFdtBase;
    u8* fdtDownBase;
    u8* fdtUpBase;
    u8* navBase;
    u8* imageBase;
    u8* calibrationData;
    AlgImage rawImage;
    AlgImage image8;
    u8 quality;
    u8 coverage;
    u32 isPreprocessed;
    u32 isPovImage;
    u32 preprocessWord;
    // The preprocessing writes its whole record here (header and pixels);
    // a sample takes the per-pixel bytes.
    u8 condition[LOGIC_CONDITION_RECORD_SIZE];
    u8 preprocessAux[LOGIC_AUX_SIZE];
    u16 lastTouchFlag;
    CaptureSample* captureSample;
    LogicCallback captureDoneCallback;
    LogicCallback fingerUpCallback;
    // A production test waiting for a finger: set and cleared by the test.
    EventHandle* testEvent;
    u16 testTouchFlag;
    u8* testFrame;
    u32 preprocessMs;
    u32 captureMs;
    // The session's error counters (four u16: two counter and limit pairs); the
    // second pair counts configuration-loss reports. Read atomically.
    u16* configLossRecord;
    u32 enterS3;            // read and written atomically
    LogicEventQueue* events;  // the serial event queue
};

// ---- life cycle ---------------------------------------------------------------
// The series module by its series value: 1 F series, 2 HV series; any
// other: NULL, logged.
const LogicOps* GetLogic(u32 series);
// A zeroed context of size bytes (the series' whole context) with its
// buffers, events, queue and modules; NULL for bad arguments, a failed
// allocation or a failed image set-up.
LogicContext* _LogicCreateContext(u32 size, LogicContextParam* param);
// Waits for a running handler, then frees. The MCU must raise no more events
// to the context (its pool stopped or its event table replaced) first.
void LogicFreeContext(LogicContext* ctx);
void LogicStopContext(LogicContext* ctx);

// ---- base file, sensor, register list -----------------------------------------
// 1 when a base file of this sensor with the chip's sizes was read into out
// (free it with FreeBaseData); else 0, and a file that does not belong is
// deleted.
u32 _LogicLoadBaseFromFile(LogicContext* ctx, BaseData* out);
u32 _LogicSaveBaseToFile(LogicContext* ctx);
u32 LogicCheckSensor(LogicContext* ctx);
// The fdt down and up, NAV and image bases taken from a base file's record
// (entries without a buffer left as they are).
void LogicApplyFileBases(LogicContext* ctx, const BaseData* file);
u32 LogicDownloadChipConfig(LogicContext* ctx);
void AlgPreprocessInit(LogicContext* ctx, u32 loadFromFile);
// The preprocessor's calibration data into the context (replacing what it
// held; none when it cannot be written): PreprocessSaveCalidata's result.
u32 LogicStoreCalidata(LogicContext* ctx);
u32 _LogicSaveImageToFile(LogicContext* ctx, const char* name, const void* data, u32 size);

// ---- shared LogicInterf slots ---------------------------------------------------
u32 LogicIsStarted(LogicContext* ctx);
u32 LogicWaitForStartEvent(LogicContext* ctx, u32 ms);
u32 LogicEvtScreenOnOff(LogicContext* ctx);
u32 LogicQueryData(LogicContext* ctx, void* out[4]);

// ---- MCU event handlers (run from the queue with the mutex held) ------------
void LogicEvtNotice(LogicContext* ctx, const McuNoticeRecord* notice);
void LogicEvtImage(LogicContext* ctx, const McuImageRecord* image);
void LogicEvtTlsConn(LogicContext* ctx, const u32* reconnect);
void LogicEvtMcuPowerLost(LogicContext* ctx, const McuAckRecord* message);
void LogicEvtIoFailed(LogicContext* ctx, const void* event);

// The POV module's callback: completes the pending request with a stored
// image (user is the LogicContext).
u32 LogicSubmitPovCb(void* user, ImageRef* ref);

// ---- small shared steps -----------------------------------------------------------
// The 24-bit sensor identity of the OTP: bytes 26 (low), 27 and 28 (high);
// 0 for a NULL OTP or one shorter than 29 bytes.
u32 LogicSensorIdentity(const u8* otp, u32 otpSize);
u32 LogicFdtBaseSize(const LogicContext* ctx);
// Arms the chip for finger down (up) with the context's base; 1 or 0.
u32 LogicSwitchToFdtDown(LogicContext* ctx);
u32 LogicSwitchToFdtUp(LogicContext* ctx);
// The same, logged ("switch to fdt down", a failure " -->failed").
u32 LogicArmFdtDown(LogicContext* ctx);
u32 LogicArmFdtUp(LogicContext* ctx);
// After a finger-down capture: armed for finger up while one is awaited,
// else for the next finger down.
void LogicArmAfterDown(LogicContext* ctx);
// Arms for a pending request: finger up while the logic waits for the finger
// to leave or has no image base of an empty sensor (the first finger up
// validates it), else finger down (after waiting up to 3 s for the TLS
// handshake when waitTls is set).
u32 LogicArmForRequest(LogicContext* ctx, u32 waitTls);
// 1 when stopEvent is set.
u32 LogicStopping(LogicContext* ctx);
// Milliseconds between two monotonic readings.
u32 LogicElapsedMs(const struct timespec* start, const struct timespec* end);

// Setters the API uses (atomic).
void LogicSetEnterS3(LogicContext* ctx, u32 value);
void LogicSetLossRecord(LogicContext* ctx, u16* record);

#ifdef __cplusplus
}

// Holds a pthread mutex for a scope.
class MutexGuard {
public:
    explicit MutexGuard(pthread_mutex_t* mutex) : mutex_(mutex) { pthread_mutex_lock(mutex_); }
    ~MutexGuard() { pthread_mutex_unlock(mutex_); }
    MutexGuard(const MutexGuard&) = delete;
    MutexGuard& operator=(const MutexGuard&) = delete;

private:
    pthread_mutex_t* mutex_;
};

// Holds the logic mutex for a scope.
class LogicLock : public MutexGuard {
public:
    explicit LogicLock(LogicContext* ctx) : MutexGuard(&ctx->mutex) {}
};
#endif
