// The HV-series chip modules against the simulated HV chip behind the
// simulated MCU, in process (the product's hub, frame writer, reader and
// dispatcher): the register lists the chip takes, the bytes of each HV
// command as the MCU received them (written out here from the frame
// layouts), captures with Tx on and off, manual readings, finger down and up
// through the dispatcher with the HV bases, the dynamic DAC adjustment in a
// loop with the chip, and the production captures.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "chip_hv.h"
#include "common/tvq/SorvelHVSerUnify.h"
#include "common/tvq/WbdiDataProcessUnify.h"
#include "common/wq_mem.h"
#include "fseries_test_util.h"
#include "log_capture.h"
#include "mcu/mcu_context.h"
#include "mcu_test_support.h"
#include "sensor/SorvelHvSeries/hv_dac_adjust.h"
#include "sensor/SorvelHvSeries/hv_module.h"
#include "sensor/fp_impl.h"

namespace {

using fseriestest::Bytes;
using fseriestest::LeWords;
using mcusim::Command;
using namespace std::chrono_literals;

// Copies the low byte into the high one: 0x80 gives 0x8080. It only shifts and ORs, so a value
// above 0xFF leaks into the high byte: 0x1C0 gives 0xC1C0.
u16 BothBytes(u32 v) { return static_cast<u16>((v | (v << 8)) & 0xFFFF); }
// The form an area sample takes in a base: halved, then put in both bytes by the factor 257. A
// sample of 0x101 becomes 0x80 * 257 = 0x8080. The two bytes are equal as long as the sample is at
// most 0x1FF.
u16 Expanded(u16 s) { return static_cast<u16>(((s >> 1) * 257u) & 0xFFFF); }

// Joins the parts in the order given, so an expected payload can be written the way the frame is
// laid out: head, DACs, base, closing byte.
Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// The capture register writes around a capture: register 0x022C, little-endian.
Bytes CaptureReg(u16 value) { return Bytes{0x00, 0x2C, 0x02, static_cast<u8>(value & 0xFF), static_cast<u8>(value >> 8)}; }

// Holds one in-process MCU link for the whole test and one mounted chip at a time. A test calls
// Mount, then Configure, and only then reads the calibration fields of ctx_. Commands are checked
// through Mark and Since, reports through FdtEvents and the link's event list. A test that loops
// over the modules mounts each one on the same link, so counts of commands and events run on from
// one module to the next and have to be compared with a mark.
class HvModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        link_ = std::make_unique<mcutest::InProcessLink>();
        ASSERT_NE(link_->ctx, nullptr);
    }
    void TearDown() override {
        link_.reset();  // the dispatcher may use the chip context until the link is gone
        FreeChip();
        hv_.reset();
        ReleaseTEEParam();
    }
    // Has to run while fp_ is still the module that created ctx_, since the context goes back
    // through that module's own FreeContext. Clearing ctx_ makes a second call do nothing, so both
    // Mount and TearDown may call it.
    void FreeChip() {
        if (ctx_ != nullptr) fp_->FreeContext(ctx_);
        ctx_ = nullptr;
    }
    // Replaces the mounted chip. The MCU context is first pointed at the neutral test descriptor
    // with no chip context, because the dispatcher could otherwise still use the old context while
    // it is freed. The simulated chip exists before CreateContext, and the new context is handed
    // to the MCU only once it is complete. The helper returns void because the ASSERT macros
    // contain a plain return.
    void Mount(const FingerPrint* fp) {
        if (ctx_ != nullptr) McuSetFp(link_->ctx, mcutest::TestChipDescriptor(), nullptr);
        FreeChip();
        hv_ = std::make_unique<chipsim::HvChipSim>(*link_->sim, fp->Info->chipId);
        fp_ = fp;
        FingerPrintCreateParam p{fp_, link_->ctx->io.hub, nullptr};
        ctx_ = fp_->CreateContext(&p);
        ASSERT_NE(ctx_, nullptr);
        ASSERT_EQ(McuSetFp(link_->ctx, fp_, ctx_), 1u);
        ASSERT_EQ(InitTEEParam(fp_->Info), TVQ_OK);
    }
    // Session start: OTP, check, list built and taken.
    void Configure() {
        // The buffer is sized from the module's own description, and the same OTP bytes serve the
        // check and the list building. The order matters: the list is built from OTP that has been
        // read and checked, and the chip is sent that very list.
        std::vector<u8> otp(fp_->Info->otpSize);
        ASSERT_EQ(F().FpGetOtp(ctx_, otp.data(), static_cast<u32>(otp.size())), 1u);
        ASSERT_EQ(F().FpCheckOtp(ctx_, otp.data(), static_cast<u32>(otp.size())), 1u) << log_.Text();
        u8* list = nullptr;
        u32 size = 0;
        ASSERT_EQ(F().FpGetChipConfig(ctx_, otp.data(), static_cast<u32>(otp.size()), &list, &size), 1u);
        ASSERT_EQ(F().FpDownloadChipConfig(ctx_, list, size), 1u) << log_.Text();
        // FpGetChipConfig hands over a list it allocated, so the caller frees it once the download
        // is done.
        gfree(list);
    }
    const FpInterf& F() { return *fp_->Interf; }
    u32 ImageBytes() { return FpGetImageSize(fp_->Info); }
    u32 BaseSize() { return fp_->Info->fdtBaseSize; }
    // The log of received commands only grows during a test, so its present length works as a
    // bookmark. Take it right before the call under test, or commands from earlier steps are
    // counted too.
    size_t Mark() { return link_->sim->Received().size(); }
    // The chip commands the MCU received since the mark.
    std::vector<Command> Since(size_t mark) {
        // One copy is taken so that both iterators belong to the same vector. The min keeps a mark
        // beyond the end from running past it; the result is then empty.
        const std::vector<Command> all = link_->sim->Received();
        return std::vector<Command>(all.begin() + static_cast<long>(std::min(mark, all.size())), all.end());
    }
    // Counts down, up and manual reports alike, since all three arrive as "fdt" events. Tests take
    // the count before an action and wait for that count plus one.
    size_t FdtEvents() {
        size_t n = 0;
        for (const mcutest::Event& e : link_->events.Events()) n += e.kind == "fdt" ? 1 : 0;
        return n;
    }
    // Keeps a deliberately failed capture quick. The 100 ms must stay well below the reply delay
    // that the test injects (400 ms), or the late image would arrive in time.
    void ShortTimeouts() {
        ctx_->io.ackTimeoutMs = 100;
        ctx_->io.dataInTimeoutMs = 100;
    }
    // The four DACs as they stand in a frame, 8 bytes with the low byte first: 0x1D1 becomes D1
    // 01.
    Bytes DacHighBytes() { return LeWords({ctx_->dacHigh[0], ctx_->dacHigh[1], ctx_->dacHigh[2], ctx_->dacHigh[3]}); }

    LogCapture log_;
    std::unique_ptr<mcutest::InProcessLink> link_;
    std::unique_ptr<chipsim::HvChipSim> hv_;
    // Keeps its value after FreeChip; whether a chip is mounted is told by ctx_ alone.
    const FingerPrint* fp_ = nullptr;
    FingerPrintContext* ctx_ = nullptr;
};

// The two differ in their frames: g_sorvelFnHv sends one DAC in a capture and a manual reading in
// one frame, g_sorvelHuHv sends four DACs and its finger-detect commands in two frames.
const FingerPrint* const kHv[] = {&g_sorvelFnHv, &g_sorvelHuHv};

TEST_F(HvModuleTest, EachModulesListFromItsChipsOtpIsTakenByTheChip) {
    for (const FingerPrint* fp : kHv) {
        SCOPED_TRACE(fp->Info->name);
        Mount(fp);
        Configure();
        // The list is taken from the chip's side, so this covers the transfer as well as the
        // building.
        const Bytes list = hv_->chip().LastConfig();
        ASSERT_EQ(list.size(), 256u);
        EXPECT_TRUE(fseriestest::ChecksumHolds(list.data(), 256));
        EXPECT_EQ(hv_->chip().ConfigRefusals(), 0);
        EXPECT_EQ(hv_->chip().Reg(0x005C), ctx_->tcode);  // the image section comes last
        // The delta sits in the high byte above a fixed 0x80: a delta of 0x15 would give 0x1580.
        EXPECT_EQ(fseriestest::RegIn(list.data(), 256, 2, 0x0082), ctx_->fdtDeltaDown * 256 + 0x80);
    }
}

// ---- finger-detect frames and reports -------------------------------------------------------------

TEST_F(HvModuleTest, SorvelHuHvArmsInTwoFramesWithItsDacs) {
    Mount(&g_sorvelHuHv);
    Configure();
    const Bytes dacs = DacHighBytes();
    // Pins the DACs to literal numbers, so the frame checks below do not merely compare the
    // context with itself.
    ASSERT_EQ(dacs, LeWords({0x0D0, 0x1D1, 0x0D2, 0x1D3}));
    const Bytes base = LeWords({0x8080, 0x8484, 0x8888, 0x8C8C, 0x9090, 0x9494, 0x9898, 0x9C9C});
    struct Case {
        u8 cmd, kind;
        u32 (*fn)(FingerPrintContext*, const u8*, u32);
        chipsim::Mode mode;
    };
    // Both directions share one frame layout and differ only in the command code and the first
    // payload byte, so one loop body checks them.
    const Case cases[] = {{0x32, 0x8C, F().FpSwitchToFdtDown, chipsim::Mode::FdtDown},
                          {0x34, 0x8E, F().FpSwitchToFdtUp, chipsim::Mode::FdtUp}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.cmd);
        size_t mark = Mark();
        ASSERT_EQ(k.fn(ctx_, base.data(), 16), 1u);
        std::vector<Command> sent = Since(mark);
        ASSERT_EQ(sent.size(), 2u);
        // The two frames are equal but for the closing byte, 0 in the first and 1 in the second.
        // Each is 2 + 8 + 16 + 1 = 27 bytes: head, DACs, base, closing byte.
        for (u8 last = 0; last < 2; ++last) {
            EXPECT_EQ(sent[last].code, k.cmd);
            EXPECT_EQ(sent[last].payload, Concat({{k.kind, 0x01}, dacs, base, {last}}));
        }
        EXPECT_EQ(hv_->CurrentMode(), k.mode);
        // An empty sensor reports up at once (and disarms); down stays armed.
        EXPECT_TRUE(k.mode == chipsim::Mode::FdtUp || hv_->Armed());
        EXPECT_EQ(hv_->ArmedBase(), fseriestest::Words(base.data(), 16));
        EXPECT_EQ(hv_->ArmedDacs(), (std::vector<u16>{0x0D0, 0x1D1, 0x0D2, 0x1D3}));
        // Without a base: the 10-byte head, twice.
        mark = Mark();
        ASSERT_EQ(k.fn(ctx_, nullptr, 0), 1u);
        sent = Since(mark);
        ASSERT_EQ(sent.size(), 2u);
        // Without a base the second head byte drops from 1 to 0 and the closing byte goes too,
        // which leaves 2 + 8 = 10 bytes.
        EXPECT_EQ(sent[1].payload, Concat({{k.kind, 0x00}, dacs}));
        // A base of another size goes nowhere.
        mark = Mark();
        EXPECT_EQ(k.fn(ctx_, base.data(), 12), 0u);
        EXPECT_TRUE(Since(mark).empty());
    }
    EXPECT_TRUE(log_.Contains("invalid param, baseSize: 12"));
    EXPECT_EQ(hv_->BadCommands(), 0);
}

// Finger down and up through the dispatcher: the reports' samples become
// the HV up base (the finger's areas at fdtDiff + level, the others at
// fdtDiff - 2) and down base (level in both bytes), and each arms the next.
TEST_F(HvModuleTest, FingerDownAndUpWithTheHvBases) {
    for (const FingerPrint* fp : kHv) {
        SCOPED_TRACE(fp->Info->name);
        Mount(fp);
        Configure();
        const u32 size = BaseSize();
        // Must not be zero: untouched areas are expected at d - 2, which is unsigned arithmetic
        // and would wrap.
        const u16 d = ctx_->fdtDiff;
        ASSERT_NE(d, 0);
        Bytes raw(size), down(size);
        // Counted before the reading because the reading itself causes a report. That report has
        // to be waited for first, or it would later be mistaken for the finger's.
        const size_t manual = FdtEvents();
        ASSERT_EQ(F().FpGetFdtManualBase(ctx_, nullptr, 0, raw.data(), size, nullptr, 0), 1u);
        ASSERT_TRUE(link_->events.WaitFor("fdt", manual + 1, 2s));  // the reading's own report
        ASSERT_EQ(F().FpCalcFdtDownBase(ctx_, raw.data(), size, down.data()), 1u);
        const std::vector<u16> empty = hv_->AreaSamples();
        EXPECT_EQ(raw, LeWords(empty));
        for (size_t i = 0; i < empty.size(); ++i) EXPECT_EQ(fseriestest::Le16(&down[2 * i]), Expanded(empty[i])) << i;

        // Armed with the empty sensor's own down base, the chip must stay quiet. The absence of an
        // event cannot be waited for, so the test sleeps 30 ms and compares the count.
        const size_t before = FdtEvents();
        ASSERT_EQ(F().FpSwitchToFdtDown(ctx_, down.data(), size), 1u);
        ASSERT_TRUE(hv_->Armed());
        std::this_thread::sleep_for(30ms);
        EXPECT_EQ(FdtEvents(), before);

        hv_->PlaceFinger({0, 1, 0.5});
        ASSERT_TRUE(link_->events.WaitFor("fdt", before + 1, 2s));
        const mcutest::Event downEvent = link_->events.Events().back();
        EXPECT_EQ(downEvent.bits & 0x08u, 0x08u);
        const u16 mask = hv_->TouchMask();
        ASSERT_NE(mask, 0);
        // The event's value is the touch mask, with bit i standing for area i; the loop below
        // reads it the same way.
        EXPECT_EQ(downEvent.value, mask);
        const std::vector<u16> touched = hv_->AreaSamples();
        ASSERT_EQ(downEvent.data.size(), size);
        for (size_t i = 0; i < touched.size(); ++i) {
            // With d = 0x10, a touched area whose sample is 0x100 gives 0x10 + 0x80 = 0x90, so
            // 0x9090, and an untouched one gives 0x0E0E.
            const u16 expected = ((mask >> i) & 1u) != 0 ? BothBytes(d + (touched[i] >> 1)) : BothBytes(d - 2u);
            EXPECT_EQ(fseriestest::Le16(&downEvent.data[2 * i]), expected) << i;
        }

        // The data of the down report goes back unchanged as the up base, which is how one report
        // arms the next detection.
        ASSERT_EQ(F().FpSwitchToFdtUp(ctx_, downEvent.data.data(), size), 1u);
        std::this_thread::sleep_for(30ms);
        EXPECT_EQ(FdtEvents(), before + 1);  // the finger is still there
        hv_->LiftFinger();
        ASSERT_TRUE(link_->events.WaitFor("fdt", before + 2, 2s));
        const mcutest::Event upEvent = link_->events.Events().back();
        EXPECT_EQ(upEvent.bits & 0x10u, 0x10u);
        EXPECT_EQ(upEvent.data, down);  // the empty sensor's down base again
        EXPECT_EQ(hv_->BadCommands(), 0);
    }
}

// ---- manual readings ------------------------------------------------------------------------------

TEST_F(HvModuleTest, ManualReadingsWithTxOnAndOff) {
    for (const FingerPrint* fp : kHv) {
        SCOPED_TRACE(fp->Info->name);
        Mount(fp);
        Configure();
        const bool hu = fp == &g_sorvelHuHv;
        const u32 size = BaseSize();
        hv_->PlaceFinger({1, 0, 1.0});
        std::vector<u16> base(size / 2);
        // Each area gets its own value (0x8080, 0x8181, 0x8282 and so on), so a swapped or shifted
        // word in the frame would show.
        for (size_t i = 0; i < base.size(); ++i) base[i] = BothBytes(0x80 + static_cast<u32>(i));
        const Bytes baseBytes = LeWords(base);
        for (u32 txOn : {1u, 0u}) {
            SCOPED_TRACE(txOn);
            const size_t events = FdtEvents();
            const size_t mark = Mark();
            // The four extra bytes hold 0xEE to show that a larger buffer is accepted and that
            // nothing is written past the samples.
            Bytes raw(size + 4, 0xEE);
            ASSERT_EQ(F().FpGetFdtManualBase(ctx_, base.data(), size, raw.data(), size + 4, nullptr, txOn), 1u)
                << log_.Text();
            const std::vector<Command> sent = Since(mark);
            // Tx off is bit 7 of the first head byte: 0x0D | 0x80 = 0x8D.
            const u8 kind = txOn != 0 ? 0x0D : 0x8D;
            if (hu) {
                ASSERT_EQ(sent.size(), 2u);
                EXPECT_EQ(sent[0].payload, Concat({{kind, 0x01}, DacHighBytes(), baseBytes, {0x00}}));
                EXPECT_EQ(sent[1].payload, Concat({{kind, 0x01}, DacHighBytes(), baseBytes, {0x01}}));
            } else {
                ASSERT_EQ(sent.size(), 1u);
                EXPECT_EQ(sent[0].payload, Concat({{kind, 0x01}, baseBytes}));
            }
            for (const Command& c : sent) EXPECT_EQ(c.code, 0x36);
            // With Tx off the finger does not show.
            EXPECT_EQ(Bytes(raw.begin(), raw.begin() + size), LeWords(hv_->AreaSamples(txOn != 0)));
            EXPECT_EQ(raw[size], 0xEE);
            // The reading also comes as a manual report.
            ASSERT_TRUE(link_->events.WaitFor("fdt", events + 1, 2s));
            EXPECT_EQ(link_->events.Events().back().bits, 0x20u);
        }
        // Guards the comparisons above: if the finger gave the same samples with Tx on and off,
        // they would prove nothing about Tx.
        EXPECT_NE(hv_->AreaSamples(true), hv_->AreaSamples(false));
        // Without a base.
        size_t mark = Mark();
        Bytes raw(size);
        ASSERT_EQ(F().FpGetFdtManualBase(ctx_, nullptr, 0, raw.data(), size, nullptr, 1), 1u);
        // Unlike the arming frames, a manual reading keeps the second head byte at 1 even without
        // a base. The trailing 0x01 for SorvelHuHv is the closing byte of its second frame, which
        // is why the last command is the one compared.
        const Bytes headOnly = hu ? Concat({{0x0D, 0x01}, DacHighBytes(), {0x01}}) : Bytes{0x0D, 0x01};
        EXPECT_EQ(Since(mark).back().payload, headOnly);
        // Refused before anything is sent.
        mark = Mark();
        // Cleared so that the messages expected below must come from these calls and not from the
        // previous module's pass.
        log_.Clear();
        // A base longer than the module's is turned down as not supported, a shorter one as an
        // invalid parameter.
        EXPECT_EQ(F().FpGetFdtManualBase(ctx_, base.data(), size + 2, raw.data(), size, nullptr, 1), 0u);
        EXPECT_TRUE(log_.Contains("not supported"));
        EXPECT_EQ(F().FpGetFdtManualBase(ctx_, base.data(), 10, raw.data(), size, nullptr, 1), 0u);
        EXPECT_TRUE(log_.Contains("invalid param, baseSize: 10"));
        EXPECT_EQ(F().FpGetFdtManualBase(ctx_, base.data(), size, raw.data(), 3, nullptr, 1), 0u);
        EXPECT_EQ(F().FpGetFdtManualBase(ctx_, base.data(), size, raw.data(), 0, nullptr, 1), 0u);
        EXPECT_TRUE(log_.Contains("buffer too small"));
        // The last argument is the Tx switch and takes only 0 or 1; the log names it
        // OutBufferSize2.
        EXPECT_EQ(F().FpGetFdtManualBase(ctx_, base.data(), size, raw.data(), size, nullptr, 2), 0u);
        EXPECT_TRUE(log_.Contains("invalid param, OutBufferSize2: 2"));
        EXPECT_TRUE(Since(mark).empty());
        EXPECT_EQ(hv_->BadCommands(), 0);
        hv_->LiftFinger();
    }
}

// ---- captures ---------------------------------------------------------------------------------------

TEST_F(HvModuleTest, CapturesSendTheirFrameBetweenTheCaptureRegisterWrites) {
    for (const FingerPrint* fp : kHv) {
        SCOPED_TRACE(fp->Info->name);
        Mount(fp);
        Configure();
        const bool hu = fp == &g_sorvelHuHv;
        const u32 bytes = ImageBytes();
        // All four differ, so the order in the frame is checked. SorvelFnHv sends only the first,
        // though the array has four.
        u16 dacs[4] = {0x1A2, 0x0B3, 0x0C4, 0x1D5};
        const Bytes dacBytes = hu ? LeWords({0x1A2, 0x0B3, 0x0C4, 0x1D5}) : LeWords({0x1A2});
        struct Case {
            u32 txOn, regSelect, extra;
            u8 flag;
            bool firstReg;
        };
        // The flag byte starts at 0x01, gains 0x80 with Tx off and 0x40 with the extra flag: Tx
        // off plus extra is 0x80 | 0x40 | 0x01 = 0xC1. regSelect 1 picks the first register byte,
        // 0 the second.
        const Case cases[] = {
            {1, 1, 0, 0x01, true}, {0, 1, 0, 0x81, true}, {1, 0, 1, 0x41, false}, {0, 0, 1, 0xC1, false},
        };
        hv_->PlaceFinger({2, 0, 0.9});
        for (const Case& k : cases) {
            SCOPED_TRACE(testing::Message() << "flag " << int(k.flag));
            HvCaptureRecord rec;
            memset(&rec, 0, sizeof(rec));
            rec.txOn = k.txOn;
            rec.regSelect = k.regSelect;
            rec.extraFlag = k.extra;
            rec.dacs = dacs;
            std::vector<u8> image(bytes + 10, 0xEE);
            const size_t mark = Mark();
            ASSERT_EQ(F().FpGetImageHv(ctx_, &rec, image.data(), static_cast<u32>(image.size())), 1u) << log_.Text();
            const u8 reg = hu ? (k.firstReg ? 0x03 : 0x01) : (k.firstReg ? 0x06 : 0x10);
            // The record is also an output: the call fills in the DAC count and both register
            // bytes, whichever of the two was sent.
            EXPECT_EQ(rec.dacCount, hu ? 4 : 1);
            EXPECT_EQ(rec.regByte[0], hu ? 0x03 : 0x06);
            EXPECT_EQ(rec.regByte[1], hu ? 0x01 : 0x10);
            const std::vector<Command> sent = Since(mark);
            ASSERT_EQ(sent.size(), 3u);
            EXPECT_EQ(sent[0].code, 0x80);
            EXPECT_EQ(sent[0].payload, CaptureReg(0x030A));
            EXPECT_EQ(sent[1].code, 0x20);
            EXPECT_EQ(sent[1].payload, Concat({{k.flag, reg}, dacBytes}));
            EXPECT_EQ(sent[1].payload.size(), hu ? 10u : 4u);
            EXPECT_EQ(sent[2].payload, CaptureReg(0x020A));
            EXPECT_EQ(hv_->chip().Reg(0x022C), 0x020A);
            // Reading the register afterwards shows only the restored 0x020A. The chip's own
            // capture record proves that 0x030A was in force while the image was taken.
            EXPECT_EQ(hv_->Captures().back().captureReg, 0x030A);
            // The reply is the chip's image, whole.
            const chipsim::Frame frame = hv_->chip().LastFrame();
            EXPECT_EQ(memcmp(image.data(), frame.data(), bytes), 0);
            EXPECT_EQ(image[bytes], 0xEE);
        }
        // With Tx off the finger does not show: the empty sensor's image.
        HvCaptureRecord rec;
        // A zeroed record means Tx off. Later only txOn changes, so the two images differ in
        // nothing but Tx and the finger.
        memset(&rec, 0, sizeof(rec));
        rec.dacs = dacs;
        std::vector<u8> off(bytes), empty(bytes);
        ASSERT_EQ(F().FpGetImageHv(ctx_, &rec, off.data(), bytes), 1u);
        hv_->LiftFinger();
        rec.txOn = 1;
        ASSERT_EQ(F().FpGetImageHv(ctx_, &rec, empty.data(), bytes), 1u);
        EXPECT_EQ(off, empty);
        // The image-base test of the HV logic: Tx on and off agree on an empty sensor...
        EXPECT_EQ(HvIsImageBaseVaild(fp_->Info->imageRows, fp_->Info->imageCols, reinterpret_cast<u16*>(empty.data()),
                                     reinterpret_cast<u16*>(off.data()), bytes, ctx_->imageDelta),
                  1u);
        // ...not under a finger.
        hv_->PlaceFinger({2, 0, 0.9});
        std::vector<u8> finger(bytes);
        // The record still has Tx on, so this image shows the finger while the Tx-off image it is
        // compared with does not.
        ASSERT_EQ(F().FpGetImageHv(ctx_, &rec, finger.data(), bytes), 1u);
        EXPECT_EQ(HvIsImageBaseVaild(fp_->Info->imageRows, fp_->Info->imageCols, reinterpret_cast<u16*>(finger.data()),
                                     reinterpret_cast<u16*>(off.data()), bytes, ctx_->imageDelta),
                  0u);
        hv_->LiftFinger();
        EXPECT_EQ(hv_->BadCommands(), 0);
    }
}

TEST_F(HvModuleTest, CaptureArgumentsAndAFailedCapture) {
    Mount(&g_sorvelFnHv);
    Configure();
    ShortTimeouts();
    // The record holds only a pointer to the DACs, so this variable has to live as long as the
    // captures that use it.
    u16 dac = 0x97;
    HvCaptureRecord rec;
    memset(&rec, 0, sizeof(rec));
    rec.txOn = 1;
    rec.dacs = &dac;
    std::vector<u8> image(ImageBytes());
    size_t mark = Mark();
    EXPECT_EQ(F().FpGetImageHv(ctx_, &rec, image.data(), ImageBytes() - 1), 0u);
    EXPECT_TRUE(log_.Contains("buffer too small"));
    EXPECT_EQ(F().FpGetImageHv(ctx_, nullptr, image.data(), ImageBytes()), 0u);
    EXPECT_EQ(F().FpGetImageHv(ctx_, &rec, nullptr, ImageBytes()), 0u);
    rec.dacs = nullptr;
    EXPECT_EQ(F().FpGetImageHv(ctx_, &rec, image.data(), ImageBytes()), 0u);
    EXPECT_TRUE(Since(mark).empty());
    // A chip of another series has no HV capture.
    fseriestest::Context other(&g_sorvelFn);
    // With a working hub and valid arguments, only the chip's series is left as a reason to
    // refuse. The hub belongs to the link, so the borrowed pointer is cleared right after the
    // call.
    other.ctx->io.hub = link_->ctx->io.hub;
    rec.dacs = &dac;
    EXPECT_EQ(SorvelHvSerMcuGetImage(other.ctx, &rec, image.data(), ImageBytes()), 0u);
    other.ctx->io.hub = nullptr;
    EXPECT_TRUE(Since(mark).empty());

    // A capture whose image comes too late fails, and the capture register
    // is put back all the same.
    mcusim::Fault late;
    late.cmd = 0x20;
    late.replyDelayMs = 400;  // the image goes out after the command's answer
    late.times = 10;          // the hub's retries too
    link_->sim->InjectFault(late);
    mark = Mark();
    EXPECT_EQ(F().FpGetImageHv(ctx_, &rec, image.data(), ImageBytes()), 0u);
    const std::vector<Command> sent = Since(mark);
    // At least three, not exactly: the hub's retries may repeat the capture command between the
    // two register writes.
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(sent.back().code, 0x80);
    EXPECT_EQ(sent.back().payload, CaptureReg(0x020A));
    EXPECT_EQ(hv_->chip().Reg(0x022C), 0x020A);
}

// ---- the dynamic DAC adjustment with the chip -------------------------------------------------------

// A finger capture with the adjustment: the image level follows the
// smallest capture DAC; starting too bright, the adjustment raises the DACs
// that the next captures send until the press mean is in the band, within
// the bounds. SorvelHuHv's OTP sets the capture flag (register 0x0305).
TEST_F(HvModuleTest, FingerCapturesBringTheLevelIntoTheBand) {
    for (const FingerPrint* fp : kHv) {
        SCOPED_TRACE(fp->Info->name);
        Mount(fp);
        Configure();
        const bool hu = fp == &g_sorvelHuHv;
        const u32 bytes = ImageBytes();
        OtpDetails details;
        ASSERT_EQ(F().FpGetOtpDetails(ctx_, &details), 1u);
        // The adjustment keeps its state outside the chip context, so it is started anew for each
        // module from that module's first DAC and tcode, before any adjusted capture.
        ASSERT_EQ(HVDacDynamicAdjustInitUnify(details.otpDacH[0], details.tcode), TVQ_OK);
        // A snapshot of the bounds, taken before the captures, so that each DAC sent can be held
        // against them.
        const DacDynamicAdjustArg arg = [] {
            DacDynamicAdjustArg a;
            HVDacDynamicGetAdjustArg(&a);
            return a;
        }();
        u16 dacs[4];
        // A working copy, because the adjustment writes the raised values back through rec.dacs.
        // The context's otpDacH keeps the starting point for the comparisons at the end.
        memcpy(dacs, ctx_->otpDacH, sizeof(dacs));
        const u16 start = *std::min_element(dacs, dacs + (hu ? 4 : 1));
        // The adjustment was started from the first DAC while the image level follows the
        // smallest, so the two have to be the same for the bounds to fit.
        ASSERT_EQ(start, details.otpDacH[0]);

        // The image base: Tx off, no adjustment.
        HvCaptureRecord baseRec;
        memset(&baseRec, 0, sizeof(baseRec));
        baseRec.dacs = dacs;
        std::vector<u8> base(bytes);
        ASSERT_EQ(F().FpGetImageHv(ctx_, &baseRec, base.data(), bytes), 1u);

        // 80 counts per DAC unit; 12 units below the nominal the finger's
        // image is about 1000 counts too bright.
        hv_->SetDacResponse(static_cast<u16>(start + 12), 80);
        hv_->PlaceFinger({1, 0, 1.0});
        HvCaptureRecord rec;
        memset(&rec, 0, sizeof(rec));
        rec.txOn = rec.regSelect = rec.dynamicDacAdjust = rec.extraFlag = 1;
        rec.dacs = dacs;
        rec.base = base.data();
        std::vector<u8> image(bytes);
        std::vector<s16> pressMeans;
        // One record and one DAC array serve all eight rounds: what a capture adjusts is what the
        // next one sends. The press mean is read after each round, before the next capture can
        // replace it.
        for (int i = 0; i < 8; ++i) {
            ASSERT_EQ(F().FpGetImageHv(ctx_, &rec, image.data(), bytes), 1u) << log_.Text();
            DacDynamicAdjustArg a;
            HVDacDynamicGetAdjustArg(&a);
            pressMeans.push_back(a.press_mean);
        }
        const std::vector<chipsim::HvCapture> caps = hv_->Captures();
        ASSERT_GE(caps.size(), 8u);
        u16 previous = start;
        // The base image was captured on this chip too, so only the last eight entries belong to
        // the adjusted series.
        for (size_t i = caps.size() - 8; i < caps.size(); ++i) {
            const chipsim::HvCapture& c = caps[i];
            EXPECT_EQ(c.captureReg, hu ? 0x0305 : 0x030A);
            EXPECT_EQ(c.reg, hu ? 0x03 : 0x06);
            const u16 m = *std::min_element(c.dacs.begin(), c.dacs.end());
            EXPECT_GE(m, previous);  // only upwards
            EXPECT_GE(m, arg.min_dac);
            EXPECT_LE(m, arg.max_dac);
            previous = m;
        }
        // The first mean shows that the series really started too bright; without that, ending
        // inside 1100 to 2700 would not show any adjustment.
        EXPECT_GT(pressMeans.front(), 3000);
        EXPECT_GE(pressMeans.back(), 1100);
        EXPECT_LE(pressMeans.back(), 2700);
        EXPECT_GT(dacs[0], start);
        // The gaps between the DACs must stay as the OTP gave them, so a rise of the first by 5
        // has to raise the others by 5.
        if (hu) {
            // The four move together.
            EXPECT_EQ(dacs[1] - dacs[0], ctx_->otpDacH[1] - ctx_->otpDacH[0]);
            EXPECT_EQ(dacs[3] - dacs[0], ctx_->otpDacH[3] - ctx_->otpDacH[0]);
        }
        hv_->LiftFinger();
        hv_->SetDacResponse(0, 0);
    }
}

// ---- production captures -----------------------------------------------------------------------------

TEST_F(HvModuleTest, ProductionCapturesTakeTheirDacsByPurpose) {
    for (const FingerPrint* fp : kHv) {
        SCOPED_TRACE(fp->Info->name);
        Mount(fp);
        Configure();
        const bool hu = fp == &g_sorvelHuHv;
        const u32 bytes = ImageBytes();
        if (hu) {
            u16 all[4];
            // This call comes first because it sets the working DACs to dacHigh, which the request
            // below then raises by 26. dacHigh itself stays as it was, so the two sets can be told
            // apart in the frames.
            ASSERT_EQ(F().FpGetRegDac(ctx_, 4, all), 1u);  // dac = dacHigh
            DacRequest raise{1, {0, 0, 0, 0}, 0};
            ASSERT_EQ(F().FpSetRegDac(ctx_, 4, &raise), 1u);  // dac = dacHigh + 26
        }
        struct Case {
            s32 kind;
            u8 reg;
            Bytes dacs;
        };
        // Kinds 1 and 2 send the raised working DACs, for instance 0x0D0 + 26 = 0x0EA; kinds 0 and
        // 3 send dacHigh. For SorvelFnHv both lists are 0x0C4, so there only the register byte
        // separates the kinds.
        const Bytes openShort = hu ? LeWords({0x0D0 + 26, 0x1D1 + 26, 0x0D2 + 26, 0x1D3 + 26}) : LeWords({0x0C4});
        const Bytes flat = hu ? LeWords({0x0D0, 0x1D1, 0x0D2, 0x1D3}) : LeWords({0x0C4});
        const Case cases[] = {
            {1, static_cast<u8>(hu ? 0x03 : 0x06), openShort},
            {2, static_cast<u8>(hu ? 0x03 : 0x06), openShort},
            {0, static_cast<u8>(hu ? 0x01 : 0x10), flat},
            {3, static_cast<u8>(hu ? 0x01 : 0x10), flat},
        };
        for (const Case& k : cases) {
            SCOPED_TRACE(k.kind);
            std::vector<u8> image(bytes);
            const size_t mark = Mark();
            ASSERT_EQ(F().FpGetImageForMP(ctx_, k.kind, nullptr, image.data(), bytes), 1u);
            const std::vector<Command> sent = Since(mark);
            ASSERT_EQ(sent.size(), 3u);
            EXPECT_EQ(sent[0].payload, CaptureReg(0x030A));
            // The flag byte is 0x01 for each kind: Tx on and no extra flag, whatever the purpose.
            EXPECT_EQ(sent[1].payload, Concat({{0x01, k.reg}, k.dacs}));
            EXPECT_EQ(memcmp(image.data(), hv_->chip().LastFrame().data(), bytes), 0);
        }
        EXPECT_TRUE(log_.Contains("openshort get image"));
        EXPECT_TRUE(log_.Contains("flatend get image"));
    }
}

}  // namespace
