/*
 * Stands in for a fingerprint sensor and its MCU with tables of plain functions, so the capture
 * logic can run in process. Those functions take their answers from one shared Script, reached
 * through S(), and many note a name there so a test can check the order of calls. Context puts a
 * chip context and a logic context on top of these tables. FormatRecorder swaps the global
 * algorithm table for its own while it lives. Call Reset() first, then adjust the script, then
 * build a Context, because creating one may already call into the chip.
 */
#include "logic_test_chip.h"

#include <string.h>

#include "common/wq_mem.h"
#include "logic/logic_fseries.h"
#include "sensor/SorvelHvSeries/hv_support.h"
#include "sensor/fdt_touch.h"
#include "sensor/fp_otp.h"

namespace logictest {

namespace {

// Reset() replaces this object, so a reference kept from S() dangles afterwards; call S() anew
// each time.
Script* g_script = new Script;

u32 GetOtp(FingerPrintContext*, u8* buffer, u32 size) {
    S().Note("otp");
    if (size != kOtpSize) return 0;
    memcpy(buffer, S().otp.data(), size);
    return 1;
}
u32 CheckOtp(FingerPrintContext*, u8*, u32) {
    S().Note("checkotp");
    return S().otpCheckOk ? 1u : 0u;
}
// The list is a fresh zeroed galloc0 block handed to the caller, and the size is set to 4 even
// when the allocation fails, so only the return value tells.
u32 GetChipConfig(FingerPrintContext*, const u8*, u32, u8** list, u32* size) {
    *list = static_cast<u8*>(galloc0(4));
    *size = 4;
    return *list != nullptr ? 1u : 0u;
}
u32 DownloadConfig(FingerPrintContext*, const u8*, u32) {
    S().Note("config");
    return 1;
}
// The call is noted before the checks, so a refused capture still counts as "image".
u32 GetImage(FingerPrintContext*, u8* buffer, u32 size) {
    S().Note("image");
    if (!S().imageOk || size != kImageBytes) return 0;
    memcpy(buffer, S().image.data(), size);
    return 1;
}
u32 ManualBase(FingerPrintContext*, u16*, u32, u8* raw, u32 rawSize, u16* converted, u32 convertedSize) {
    S().Note("manual");
    {
        // Note() takes the same non-recursive mutex, so it has to return before this lock is
        // taken; noting inside the block would deadlock.
        std::lock_guard<std::mutex> l(S().mutex);
        S().manualTx.push_back(convertedSize);
    }
    // The HV series passes 0 or 1 as its Tx flag (no converted base).
    const bool txOff = convertedSize == 0 && !S().manualTxOff.empty();
    if (raw != nullptr && rawSize == kFdtBaseSize) memcpy(raw, (txOff ? S().manualTxOff : S().manual).data(), rawSize);
    if (converted != nullptr && convertedSize == kFdtBaseSize) memcpy(converted, S().manual.data(), convertedSize);
    return 1;
}
u32 GetImageHv(FingerPrintContext*, HvCaptureRecord* record, u8* out, u32 size) {
    S().Note("imagehv");
    if (!S().imageOk || size != kImageBytes) return 0;
    std::lock_guard<std::mutex> l(S().mutex);
    // dacs and base are kept as pointers, not as copied contents, so they are good for comparing
    // addresses but may point to changed or freed data later.
    S().hvCaptures.push_back({record->txOn, record->regSelect, record->dynamicDacAdjust, record->extraFlag,
                              record->dacs, record->base});
    // Queued frames are used up front first, then every capture gets image again. A queued frame
    // needs at least kImageBytes bytes, since the copy below doesn't check its length.
    Bytes frame = S().image;
    if (!S().hvFrames.empty()) {
        frame = S().hvFrames.front();
        S().hvFrames.erase(S().hvFrames.begin());
    }
    memcpy(out, frame.data(), size);
    return 1;
}
u32 NavBase(FingerPrintContext*, u8* buffer, u32 size) {
    memset(buffer, 0x10, size);
    return 1;
}
u32 Delta(FingerPrintContext*, u16* delta) {
    *delta = 4;
    return 1;
}
u32 CalcUp(FingerPrintContext*, u16 mask, const u8* base, u32 size, u8* out) {
    {
        std::lock_guard<std::mutex> l(S().mutex);
        S().lastUpFlag = mask;
        S().lastUpInput.assign(base, base + size);
    }
    // Adding one to each byte makes the result differ from the reading: 40 01 becomes 41 02. There
    // is no carry between bytes, and 0xFF wraps to 0.
    for (u32 i = 0; i < size; ++i) out[i] = static_cast<u8>(base[i] + 1);
    return 1;
}
u32 CalcDown(FingerPrintContext*, const u8* base, u32 size, u8* out) {
    memcpy(out, base, size);
    return 1;
}
u32 SwitchDown(FingerPrintContext*, const u8*, u32 size) {
    S().Note("down");
    return size == kFdtBaseSize ? 1u : 0u;
}
u32 SwitchUp(FingerPrintContext*, const u8*, u32 size) {
    S().Note("up");
    return size == kFdtBaseSize ? 1u : 0u;
}
u32 Sleep(FingerPrintContext*) {
    S().Note("sleep");
    return 1;
}
u32 Reset(FingerPrintContext*, u32* status) {
    S().Note("reset");
    if (status != nullptr) *status = 0;
    return 1;
}
u32 ChipId(FingerPrintContext*, u8 id[4]) {
    // The shift leaves the lowest byte zero: 0x7788 becomes 0x00778800, stored on a little-endian
    // host as 00 88 77 00.
    const u32 v = kChipId << 8;
    memcpy(id, &v, 4);
    return 1;
}
u32 InitParam(FingerPrintContext*, FdtInitParam* out) {
    memset(out, 0, sizeof(*out));
    return 1;
}
u32 Details(FingerPrintContext*, OtpDetails* out) {
    memset(out, 0, sizeof(*out));
    return 1;
}
u32 ParseInt(FingerPrintContext*, u32, u32* bits) {
    *bits = 0;
    return 1;
}

FpInterf MakeInterf() {
    FpInterf f;
    // Operations not assigned below stay null, so logic that starts using another one needs a stub
    // here first.
    memset(&f, 0, sizeof(f));
    f.FpResetFingerPrint = Reset;
    f.GetChipId = ChipId;
    f.FpGetChipConfig = GetChipConfig;
    f.FpDownloadChipConfig = DownloadConfig;
    f.FpGetOtp = GetOtp;
    f.FpCheckOtp = CheckOtp;
    f.FpGetFdtInitParam = InitParam;
    f.FpGetOtpDetails = Details;
    f.FpGetImage = GetImage;
    f.FpGetImageHv = GetImageHv;
    f.FpGetFdtManualBase = ManualBase;
    f.FpGetNavBase = NavBase;
    f.FpGetFdtDelta = Delta;
    f.FpCalcFdtUpBase = CalcUp;
    f.FpCalcFdtDownBase = CalcDown;
    f.FpSwitchToFdtDown = SwitchDown;
    f.FpSwitchToFdtUp = SwitchUp;
    f.FpSwitchToSleepMode = Sleep;
    return f;
}

const FingerPrintInfo kInfo = {11, 1, 1, "TEST", kChipId, kCols, kRows, kCols, 2, kFdtBaseSize, kOtpSize};
const FpInterf kInterf = MakeInterf();
const FpParser kParser = {nullptr, nullptr, ParseInt};
const FingerPrint kChip = {nullptr, nullptr, nullptr, nullptr, &kInfo, &kInterf, &kParser, nullptr};

// The incoming length is not looked at; the buffer must hold kImageBytes, 8 x 6 x 2 = 96 bytes.
// Refused attempts count in retrieves too.
u32 Retrieve(McuContext*, u8* buffer, u32* length) {
    ++S().retrieves;
    if (!S().retrieveOk) return 0;
    memcpy(buffer, S().retrieved.data(), kImageBytes);
    *length = kImageBytes;
    return 1;
}
u32 Caps(McuContext*, u64* out) {
    *out = 0;
    return 1;
}

McuInterf MakeMcu() {
    McuInterf m;
    memset(&m, 0, sizeof(m));
    m.RetrieveImage = Retrieve;
    m.GetCapacites = Caps;
    return m;
}
const McuInterf kMcuInterf = MakeMcu();
const McuModule kMcu = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &kMcuInterf};

// FormatImage is a plain function pointer with no room for a recorder, so the samples live here,
// outside the Script, and logictest::Reset() doesn't clear them.
std::mutex g_formattedMutex;
std::vector<Bytes> g_formatted;

u32 KeepFormatted(const AlgSampleRecord* sample) {
    const u8* p = reinterpret_cast<const u8*>(sample);
    std::lock_guard<std::mutex> l(g_formattedMutex);
    g_formatted.emplace_back(p, p + sizeof(AlgSampleRecord));
    return 0;
}

}  // namespace

// All recorders share one sample list, and a new one empties it. The global table points into this
// object, so nested recorders must end in reverse order for the right table to come back.
FormatRecorder::FormatRecorder() {
    {
        std::lock_guard<std::mutex> l(g_formattedMutex);
        g_formatted.clear();
    }
    interf_.FormatImage = KeepFormatted;
    ops_.Interf = &interf_;
    saved_ = g_algorithm;
    g_algorithm = &ops_;
}

FormatRecorder::~FormatRecorder() { g_algorithm = saved_; }

std::vector<Bytes> FormatRecorder::Samples() {
    std::lock_guard<std::mutex> l(g_formattedMutex);
    return g_formatted;
}

Script& S() { return *g_script; }

void Reset() {
    delete g_script;
    g_script = new Script;
}

const FingerPrint* TestChip() { return &kChip; }
const McuModule* TestMcu() { return &kMcu; }

// If the chip context can't be allocated, ctx stays null and fp stays zeroed, which tests that
// make allocations fail must check for.
Context::Context(const LogicOps* series) : ops(series != nullptr ? series : &g_sorvelFSeriesLogic) {
    chip = static_cast<FingerPrintContext*>(galloc0(sizeof(FingerPrintContext)));
    if (chip == nullptr) return;
    chip->fingerPrint = &kChip;
    chip->fdtDeltaDown = kHvFdtDelta;
    chip->fdtDeltaUp = kHvSimilarity;
    chip->imageDelta = kHvImageDelta;
    LogicContextParam param;
    memset(&param, 0, sizeof(param));
    param.logicOps = ops;
    param.mcuModule = &kMcu;
    param.mcuContext = reinterpret_cast<McuContext*>(chip);  // any non-NULL handle
    param.fingerPrint = &kChip;
    param.fpContext = chip;
    ctx = ops->CreateContext(&param);
    fp.logicOps = ops;
    fp.logicInterf = ops->Ops;
    fp.logicContext = ctx;
}

Context::~Context() {
    // The logic context was given chip as both its chip and MCU handle, so it goes first, while
    // chip still exists.
    if (ctx != nullptr) ops->FreeContext(ctx);
    gfree(chip);
}

}  // namespace logictest
