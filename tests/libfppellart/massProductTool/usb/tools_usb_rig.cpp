/*
 * Builds a complete running device in steps, each resting on the one before: the link, the
 * simulated chip, the chip context, the logic context, the started logic and last the global
 * context the tools read. The logic and the tools share a copy of the real MCU operation table in
 * which five entries are replaced by wrappers that count their calls. The wrappers are plain
 * functions and reach the rig through one file-level pointer, so one rig can be open at a time.
 * Closing takes the steps down in a fixed order and also copes with an opening that stopped half
 * way.
 */
#include "tools_usb_rig.h"

#include <string.h>

#include "fp_lib_context.h"
#include "logic/logic_fseries.h"
#include "mcu/mcu_context.h"
#include "mcu/mcu_stm32.h"
#include "sensor/fp_impl.h"

namespace toolstest {

namespace {

UsbRig* g_rig = nullptr;
const McuInterf* Real() { return g_stmMcuModule.Interf; }

u32 ResetMcu(McuContext* c, u32 kind) {
    ++g_rig->counts.resetMcu;
    return Real()->ResetMcu(c, kind);
}
u32 SetDrvState(McuContext* c, u8 state) {
    ++g_rig->counts.setDrvState;
    return Real()->SetDrvState(c, state);
}
u32 StartTls(McuContext* c) {
    ++g_rig->counts.startTls;
    return Real()->StartTls(c);
}
u32 GetFirmwareVersion(McuContext* c, char* buffer, u32 size) {
    ++g_rig->counts.versionReads;
    // A refused read still counts: with failVersionReads at 1 the first read returns 0, the second
    // reaches the real driver, and versionReads ends at 2.
    if (g_rig->failVersionReads.load() > 0) {
        --g_rig->failVersionReads;
        return 0;
    }
    return Real()->GetFirmwareVersion(c, buffer, size);
}
// The forced update as the MCU driver does it, scripted: it ends in the boot
// loader, whose version text it keeps in the context.
u32 UpdateFirmware(McuContext* c, u32* out) {
    ++g_rig->counts.updateFirmware;
    g_rig->counts.forceFlagSeen = c->forceFirmwareUpdate;
    if (g_rig->updateFails.load()) return 0;
    // The copy below brings no terminator; the cleared field supplies it, so the scripted text has
    // to be shorter than the field.
    memset(c->iapVersion, 0, sizeof(c->iapVersion));
    memcpy(c->iapVersion, g_rig->iapVersion.data(), g_rig->iapVersion.size());
    if (out != nullptr) *out = 1;
    return 1;
}

}  // namespace

UsbRig::~UsbRig() { Close(); }

bool UsbRig::Open(u32 chipId, std::string* why) {
    auto fail = [&](const std::string& reason) {
        if (why != nullptr) *why = reason + "\n" + log.Text();
        return false;
    };
    // Both are set before the first step that can fail. The wrappers dereference g_rig, and
    // Close() does nothing unless opened_ is set, so a failed Open() can still be taken down.
    g_rig = this;
    opened_ = true;
    const ::testing::AssertionResult up = base_.Open();
    if (!up) return fail(up.message());
    chip = std::make_unique<chipsim::ChipSim>(*sim, chipId);
    chip->SetTlsSender(chipsim::MakeTlsSender(*sim));
    scene = std::make_unique<chipsim::Scene>(chip->model(), 7);
    auto source = scene->Source();
    // The lock covers just the queue and is released before the scene makes its frame, so a test
    // can queue frames meanwhile.
    chip->SetFrameSource([this, source](const chipsim::FrameRequest& r) {
        {
            std::lock_guard<std::mutex> l(mutex_);
            if (!queue_.empty()) {
                chipsim::Frame f = queue_.front();
                queue_.pop_front();
                return f;
            }
        }
        return source(r);
    });
    chip->SetBaseCheck(true);
    // The chip reports its interrupt status after a reset in bits 8-31 of
    // the reply (0x400 of the VYX4103 as 0x40000).
    auto reset = sim->GetHandler(chipsim::kCmdReset);
    // Wraps the simulator's own handler and changes one reset command's reply. The low three bytes
    // are read little-endian and moved up by one byte: 00 04 00 00 becomes 00 00 04 00.
    sim->SetHandler(chipsim::kCmdReset, [reset](const mcusim::Command& c) {
        mcusim::Response r = reset(c);
        if (c.payload == mcusim::Bytes{0x05, 0x14} && r.reply.size() == 4) {
            const u32 status = (r.reply[0] | (r.reply[1] << 8) | (r.reply[2] << 16)) << 8;
            for (int i = 0; i < 4; ++i) r.reply[i] = static_cast<u8>(status >> (8 * i));
        }
        return r;
    });
    fp = GetFingerPrintPtr(chipId);
    if (fp == nullptr) return fail("chip descriptor");
    FingerPrintCreateParam p{fp, McuGetIoHub(link.ctx), nullptr};
    chipCtx = fp->CreateContext(&p);
    if (chipCtx == nullptr || McuSetFp(link.ctx, fp, chipCtx) != 1) return fail("chip context");
    LogicContextParam param{};
    param.logicOps = &g_sorvelFSeriesLogic;
    param.mcuModule = &g_stmMcuModule;
    param.mcuContext = link.ctx;
    param.fingerPrint = fp;
    param.fpContext = chipCtx;
    ctx = g_sorvelFSeriesLogic.CreateContext(&param);
    if (ctx == nullptr) return fail("logic context");
    if (McuSetEventCallbacks(link.ctx, g_sorvelFSeriesLogic.Events, ctx) != 1) return fail("event table");
    // Copying first keeps the remaining operations real and leaves the module's shared table
    // untouched. The copy is installed before the start, so calls made through it while starting
    // are counted too.
    mcu = *Real();
    mcu.ResetMcu = ResetMcu;
    mcu.SetDrvState = SetDrvState;
    mcu.StartTls = StartTls;
    mcu.GetFirmwareVersion = GetFirmwareVersion;
    mcu.UpdateFirmware = UpdateFirmware;
    ctx->mcuInterf = &mcu;
    StartInfo info{0, 0, 0};
    if (SorvelFStart(ctx, &info) != 1) return fail("start");
    fpc.config = &link.config;
    fpc.logicOps = &g_sorvelFSeriesLogic;
    fpc.logicInterf = g_sorvelFSeriesLogic.Ops;
    fpc.logicContext = ctx;
    fpc.mcuModule = &g_stmMcuModule;
    fpc.mcuInterf = &mcu;
    fpc.mcuContext = link.ctx;
    fpc.fingerPrint = fp;
    fpc.fpInterf = fp->Interf;
    fpc.fpContext = chipCtx;
    g_fpContextTools = &fpc;
    return true;
}

void UsbRig::Close() {
    if (!opened_) return;
    opened_ = false;
    // The operator thread uses the chip, so it is joined before anything is taken down.
    StopOperator();
    g_fpContextTools = nullptr;
    // The unload's order: the logic stops, the MCU's pool ends, the logic
    // goes, then the link.
    if (ctx != nullptr) {
        if (LogicIsStarted(ctx) != 0) {
            StopInfo info{0, 0x5111};
            (void)SorvelFStop(ctx, &info);
        }
        g_sorvelFSeriesLogic.StopContext(ctx);
    }
    base_.StopMcu();
    if (ctx != nullptr) g_sorvelFSeriesLogic.FreeContext(ctx);
    ctx = nullptr;
    link.Close();
    if (chipCtx != nullptr) fp->FreeContext(chipCtx);
    chipCtx = nullptr;
    base_.Close();
    // Cleared last, because stopping the logic may still call the wrappers.
    g_rig = nullptr;
}

void UsbRig::QueueFrame(const chipsim::Frame& frame) {
    std::lock_guard<std::mutex> l(mutex_);
    queue_.push_back(frame);
}

size_t UsbRig::QueuedFrames() {
    std::lock_guard<std::mutex> l(mutex_);
    return queue_.size();
}

void UsbRig::StartOperator(int finger) {
    finger_ = finger;
    operatorRun_ = true;
    // An earlier operator must have been stopped: assigning to a std::thread that is still
    // joinable ends the program. The local flag makes each arming for finger down give one touch,
    // and the second value passed with it runs 0, 1, 2, 3, 0.
    operator_ = std::thread([this] {
        bool placed = false;
        while (operatorRun_.load()) {
            const chipsim::Mode mode = chip->CurrentMode();
            if (!placed && mode == chipsim::Mode::FdtDown && chip->Armed()) {
                chip->PlaceFinger({finger_.load(), touches_.load() % 4, 0.9});
                ++touches_;
                placed = true;
            } else if (placed && mode == chipsim::Mode::FdtUp && chip->Armed()) {
                chip->LiftFinger();
                placed = false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (placed) chip->LiftFinger();
    });
}

void UsbRig::SetOperatorFinger(int finger) { finger_ = finger; }

void UsbRig::StopOperator() {
    operatorRun_ = false;
    // The check lets Close() call this again after a test has already stopped the operator.
    if (operator_.joinable()) operator_.join();
}

}  // namespace toolstest
