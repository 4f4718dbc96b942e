// The F-series chip modules against the simulated chip behind the simulated
// MCU, in process (the product's hub, frame writer, reader and dispatcher):
// the register list each module builds from the chip's own OTP and the chip
// takes, the detector set-up, finger-detect bases and reports through the
// dispatcher, manual bases, the delta register, captures, NAV bases and the
// DAC operations, each with the bytes the chip received.
#include <gtest/gtest.h>
#include <string.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "chip_otp.h"
#include "chip_sim.h"
#include "common/tvq/WbdiDataProcessUnify.h"
#include "common/wq_mem.h"
#include "fseries_test_util.h"
#include "log_capture.h"
#include "mcu/mcu_context.h"
#include "mcu_test_support.h"
#include "sensor/SorvelFSeries/fseries_module.h"
#include "sensor/fdt_touch.h"
#include "sensor/fp_impl.h"
#include "sensor/fp_mcu.h"
#include "sensor/fseries_fdt.h"

namespace {

using fseriestest::Bytes;
using fseriestest::DownSample;
using fseriestest::LeWords;
using fseriestest::RegIn;
using fseriestest::UpSample;
using mcusim::Command;
using namespace std::chrono_literals;

// Runs the chip modules through their function tables and compares what they return with what the
// simulated chip recorded. A test mounts a chip by id, which joins the simulator, the module's
// context and the MCU link, and then usually configures it, which fills the tcode and detect
// difference that later calls depend on. Calls go out through F(), and results are checked against
// the chip's command log, registers, area samples and last frame, or against events from the
// dispatcher. One link serves the whole test, so its events and the captured log carry over from
// chip to chip. The array holds the ids that the tests covering all chips loop over.
const u32 kChips[] = {0x2202, 0x220C, 0x220F, 0x2208, 0x2205, 0x2504};

// Owns one link for the whole test and one chip and context pair at a time. Mount replaces that
// pair, so anything set on the context or the chip, such as timeouts, noise or register values, is
// gone after the next Mount, while events and log lines stay.
class ModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        link_ = std::make_unique<mcutest::InProcessLink>();
        ASSERT_NE(link_->ctx, nullptr);
    }
    void TearDown() override {
        link_.reset();  // the dispatcher may use the chip context until the link is gone
        FreeChip();
        chip_.reset();
        ReleaseTEEParam();
    }
    void FreeChip() {
        // The null check lets this run when no chip was mounted, and clearing ctx_ afterwards
        // makes a second call harmless: Mount and TearDown both call it.
        if (ctx_ != nullptr) fp_->FreeContext(ctx_);
        ctx_ = nullptr;
    }
    void Mount(u32 lookupId) {
        // The dispatcher works with the context it was last given, so the MCU is first pointed at
        // the plain test descriptor with a null context. Freeing the old context before this would
        // leave the dispatcher holding a dangling pointer. On the first Mount there is nothing to
        // detach.
        if (ctx_ != nullptr) McuSetFp(link_->ctx, mcutest::TestChipDescriptor(), nullptr);
        FreeChip();
        chip_ = std::make_unique<chipsim::ChipSim>(*link_->sim, lookupId);
        fp_ = GetFingerPrintPtr(lookupId);
        ASSERT_NE(fp_, nullptr);
        // Handing over the link's own hub is what makes the module's commands reach the simulator
        // behind that link.
        FingerPrintCreateParam p{fp_, link_->ctx->io.hub, nullptr};
        ctx_ = fp_->CreateContext(&p);
        ASSERT_NE(ctx_, nullptr);
        // The dispatcher gets the same descriptor and context as the test, so the bases it
        // computes for reports use the difference that Configure stores in this context.
        ASSERT_EQ(McuSetFp(link_->ctx, fp_, ctx_), 1u);
        ASSERT_EQ(InitTEEParam(fp_->Info), TVQ_OK);
    }
    // Session start as the logic runs it: OTP, check, list built and taken.
    void Configure() {
        std::vector<u8> otp(fp_->Info->otpSize);
        ASSERT_EQ(F().FpGetOtp(ctx_, otp.data(), static_cast<u32>(otp.size())), 1u);
        ASSERT_EQ(F().FpCheckOtp(ctx_, otp.data(), static_cast<u32>(otp.size())), 1u) << log_.Text();
        u8* list = nullptr;
        u32 size = 0;
        // The module allocates the list and passes ownership to the caller through the pointer,
        // hence the gfree once the chip has taken it.
        ASSERT_EQ(F().FpGetChipConfig(ctx_, otp.data(), static_cast<u32>(otp.size()), &list, &size), 1u);
        ASSERT_EQ(F().FpDownloadChipConfig(ctx_, list, size), 1u) << log_.Text();
        gfree(list);
    }
    const FpInterf& F() { return *fp_->Interf; }
    // Newest command in the chip's log, or a default Command when the log is empty, so a missing
    // command shows up as a failed comparison and not as a read past the end.
    Command Last() {
        const std::vector<Command> log = chip_->Log();
        return log.empty() ? Command{} : log.back();
    }
    // Events accumulate over the whole test and include other kinds. Tests therefore take this
    // count before an action and wait for the count plus one, which an earlier report cannot
    // satisfy.
    size_t FdtEvents() {
        size_t n = 0;
        for (const mcutest::Event& e : link_->events.Events()) n += e.kind == "fdt" ? 1 : 0;
        return n;
    }
    // For the cases in which an answer never comes: the failing wait then ends after about 100 ms.
    // The values live in the context, so this has to follow the Mount it is meant for.
    void ShortTimeouts() {
        ctx_->io.ackTimeoutMs = 100;
        ctx_->io.dataInTimeoutMs = 100;
    }

    // Collects over all mounts of a test, so a Contains check can also be met by an earlier line.
    // Where a line must be absent, or must come from one particular step, the log is cleared
    // first.
    LogCapture log_;
    std::unique_ptr<mcutest::InProcessLink> link_;
    std::unique_ptr<chipsim::ChipSim> chip_;
    const FingerPrint* fp_ = nullptr;
    FingerPrintContext* ctx_ = nullptr;
};

// ---- register lists ------------------------------------------------------------------------------

TEST_F(ModuleTest, EveryModulesListFromItsChipsOtpIsTakenByTheChip) {
    struct Expect {
        u32 id;
        u16 tcode, diff;
        int offset;  // register 0x0056 of section 2 (-1: SorvelF has none there)
        int dac0;    // register 0x0220 of section 0 (-1: not in the list)
    };
    const Expect cases[] = {
        {0x2202, 128, 16, -1, -1},     {0x220C, 128, 16, 0x2009, -1}, {0x220F, 128, 16, 0x2005, -1},
        {0x2208, 128, 16, 0x2008, 0x0648}, {0x2205, 128, 16, 0x2008, -1}, {0x2504, 192, 11, 0x2009, -1},
    };
    for (const Expect& k : cases) {
        SCOPED_TRACE(k.id);
        Mount(k.id);
        Configure();
        // The bytes are taken from the chip's side, so the checks below cover what arrived and not
        // merely what the module built.
        const Bytes list = chip_->LastConfig();
        const u32 size = static_cast<u32>(list.size());
        ASSERT_EQ(size, fp_ == &g_sorvelG ? 224u : 256u);
        EXPECT_TRUE(fseriestest::ChecksumHolds(list.data(), size));
        EXPECT_EQ(chip_->ConfigRefusals(), 0);
        EXPECT_EQ(ctx_->tcode, k.tcode);
        EXPECT_EQ(ctx_->fdtDiff, k.diff);
        EXPECT_EQ(RegIn(list.data(), size, 4, 0x005C), k.tcode);
        // The difference sits in the high byte above a fixed 0x80: 16 gives 0x1080, and
        // DunmereHS's 11 gives 0x0B80.
        EXPECT_EQ(RegIn(list.data(), size, 2, 0x0082), k.diff * 256 + 0x80);
        // RegIn returns -1 for an absent register, so the SorvelF row asserts here that section 2
        // has no such entry.
        EXPECT_EQ(RegIn(list.data(), size, 2, 0x0056), k.offset);
        // Here -1 skips the check instead of asserting that the register is absent.
        if (k.dac0 >= 0) {
            EXPECT_EQ(RegIn(list.data(), size, 0, 0x0220), k.dac0);
        }
        // The chip programmed them: the image tcode (its section comes last)
        // and the delta it detects with.
        EXPECT_EQ(chip_->Reg(0x005C), k.tcode);
        // Switching to down detection works without a base, and the delta is read from the chip
        // after that switch.
        ASSERT_EQ(F().FpSwitchToFdtDown(ctx_, nullptr, 0), 1u);
        EXPECT_EQ(chip_->FdtDelta(), k.diff);
    }
    // DunmereHS restores its calibrated DACs after every download.
    Mount(0x2504);
    Configure();
    // DAC 0 is stored scaled, 0x64 * 16 + 8 = 0x648, while the other three go into their registers
    // as they are.
    EXPECT_EQ(chip_->Reg(0x0220), 0x64 * 16 + 8);
    EXPECT_EQ(chip_->Reg(0x0236), 0x10);
    EXPECT_EQ(chip_->Reg(0x0238), 0x20);
    EXPECT_EQ(chip_->Reg(0x023A), 0x30);
    // The last command is a register write, which shows that the DACs follow the list. In the
    // other order the list could overwrite them.
    EXPECT_EQ(Last().code, 0x80);
}

TEST_F(ModuleTest, DetectorSetUpOfEveryModule) {
    struct Expect {
        u32 id;
        // Multi-byte fields are little-endian: in the first row 0x00, 0x01 is 256, then 88 rows
        // and 108 columns.
        u8 block[14];
    };
    // Area count (from register 0x00CA of the module's list), P1, H, W, P6,
    // bytes 10, 11, NAV rows.
    const Expect cases[] = {
        {0x2202, {7, 0, 0x00, 0x01, 88, 0, 108, 0, 128, 0, 12, 4, 14, 0}},
        {0x220C, {7, 0, 0x00, 0x01, 88, 0, 108, 0, 128, 0, 9, 3, 24, 0}},
        {0x220F, {4, 0, 128, 0, 64, 0, 80, 0, 128, 0, 8, 4, 12, 0}},  // its block says 1
        {0x2208, {6, 0, 0x00, 0x01, 54, 0, 176, 0, 128, 0, 56, 4, 16, 0}},
        {0x2205, {7, 0, 0x00, 0x01, 112, 0, 132, 0, 128, 0, 10, 4, 24, 0}},
        {0x2504, {4, 0, 128, 0, 64, 0, 80, 0, 128, 0, 8, 4, 64, 0}},  // its block says 5
    };
    for (const Expect& k : cases) {
        SCOPED_TRACE(k.id);
        fseriestest::Context c(GetFingerPrintPtr(k.id));
        FdtInitParam p;
        // The 14 bytes are compared raw, so the 0xEE fill exposes any byte the module leaves
        // unwritten, including the one after the area count.
        memset(&p, 0xEE, sizeof(p));
        ASSERT_EQ(c.F().FpGetFdtInitParam(c.ctx, &p), 1u);
        EXPECT_EQ(Bytes(reinterpret_cast<u8*>(&p), reinterpret_cast<u8*>(&p) + 14), Bytes(k.block, k.block + 14));
        EXPECT_EQ(FdtInit(&p, 16, 128), 1u);
        EXPECT_EQ(c.F().FpGetFdtInitParam(c.ctx, nullptr), 0u);
    }
}

// ---- finger-detect bases and reports -------------------------------------------------------------

// The chip detects with the bases the host computes: armed with the down
// base of a manual reading it reports the finger that comes, with the
// touched areas; the up base the dispatcher computes from them arms it for
// the finger leaving; the down base of that report arms it for the next.
TEST_F(ModuleTest, FingerDownAndUpWithTheBasesTheModulesCompute) {
    for (u32 id : kChips) {
        SCOPED_TRACE(id);
        Mount(id);
        Configure();
        chip_->SetBaseCheck(true);
        const u32 size = fp_->Info->fdtBaseSize;
        const u16 d = ctx_->fdtDiff;
        Bytes raw(size), down(size);
        // Counted before the reading because the manual reading itself raises a report. That
        // report has to be waited for, or it could arrive later and pass for the finger's.
        const size_t manual = FdtEvents();
        // A null base of size 0 asks for a reading alone. One call gives both forms: the raw
        // samples and the down base computed from them.
        ASSERT_EQ(F().FpGetFdtManualBase(ctx_, nullptr, 0, raw.data(), size, reinterpret_cast<u16*>(down.data()), size),
                  1u);
        // The reading also comes as a manual report.
        ASSERT_TRUE(link_->events.WaitFor("fdt", manual + 1, 2s));
        EXPECT_EQ(link_->events.Events().back().bits, 0x20u);
        const std::vector<u16> empty = chip_->AreaSamples();
        EXPECT_EQ(raw, LeWords(empty));
        // A reading of 0x0100 has level 0x80, so its down base word is 0x8080.
        for (size_t i = 0; i < empty.size(); ++i) EXPECT_EQ(fseriestest::Le16(&down[2 * i]), DownSample(empty[i]));

        const size_t before = FdtEvents();
        ASSERT_EQ(F().FpSwitchToFdtDown(ctx_, down.data(), size), 1u);
        ASSERT_TRUE(chip_->Armed());
        // Absence can only be shown by waiting: the pause gives a wrong report time to arrive
        // before the count is compared.
        std::this_thread::sleep_for(30ms);
        EXPECT_EQ(FdtEvents(), before);  // nothing crosses on an empty sensor

        chip_->PlaceFinger({0, 1, 0.5});
        ASSERT_TRUE(link_->events.WaitFor("fdt", before + 1, 2s));
        const mcutest::Event downEvent = link_->events.Events().back();
        // Only the down bit is tested, so other bits may be set beside it; the up report below is
        // treated the same way with 0x10.
        EXPECT_EQ(downEvent.bits & 0x08u, 0x08u);
        const u16 mask = chip_->TouchMask();
        // A mask of zero would leave the touched form of the up base untested in the loop below.
        ASSERT_NE(mask, 0);
        EXPECT_EQ(downEvent.value, mask);
        const std::vector<u16> touched = chip_->AreaSamples();
        ASSERT_EQ(downEvent.data.size(), size);
        for (size_t i = 0; i < touched.size(); ++i) {
            // With a difference of 16 and a reading of 0x0100, a touched area gives 0x80 + 16 =
            // 0x90, so 0x9080. An untouched area gives 16 - 2 = 14, so 0x0E80, whatever its
            // reading was.
            EXPECT_EQ(fseriestest::Le16(&downEvent.data[2 * i]), UpSample(touched[i], ((mask >> i) & 1u) != 0, d)) << i;
        }

        // The base goes back exactly as the report delivered it, which proves that the
        // dispatcher's result can arm the chip without further conversion.
        ASSERT_EQ(F().FpSwitchToFdtUp(ctx_, downEvent.data.data(), size), 1u);
        std::this_thread::sleep_for(30ms);
        EXPECT_EQ(FdtEvents(), before + 1);  // the finger is still there
        chip_->LiftFinger();
        ASSERT_TRUE(link_->events.WaitFor("fdt", before + 2, 2s));
        const mcutest::Event upEvent = link_->events.Events().back();
        EXPECT_EQ(upEvent.bits & 0x10u, 0x10u);
        EXPECT_EQ(upEvent.data, down);  // the empty sensor's down base again

        // A second finger closes the cycle: the base from the lift report must be good enough to
        // detect the next touch.
        ASSERT_EQ(F().FpSwitchToFdtDown(ctx_, upEvent.data.data(), size), 1u);
        chip_->PlaceFinger({1, 0, 1.0});
        ASSERT_TRUE(link_->events.WaitFor("fdt", before + 3, 2s));
        EXPECT_EQ(link_->events.Events().back().bits & 0x08u, 0x08u);
        chip_->LiftFinger();
        EXPECT_EQ(chip_->BadCommands(), 0);
    }
}

TEST(FdtBases, DownAndUpFormsOfTheSamples) {
    LogCapture log;
    fseriestest::Context c(&g_sorvelFn);
    // The samples cover the edges of the 8-bit level. 0x1234 >> 1 is 0x091A, of which 0x1A is
    // kept; 0xFFFF and 0x01FF both end at level 0xFF.
    const Bytes samples = LeWords({0x1234, 0x0100, 0x0000, 0xFFFF, 0x01FF, 0x0002, 0, 0, 0, 0, 0, 0x0100});
    Bytes out(24, 0xEE);
    ASSERT_EQ(c.F().FpCalcFdtDownBase(c.ctx, samples.data(), 24, out.data()), 1u);
    EXPECT_EQ(fseriestest::Words(out.data(), 24),
              (std::vector<u16>{0x1A80, 0x8080, 0x0080, 0xFF80, 0xFF80, 0x0180, 0x0080, 0x0080, 0x0080, 0x0080, 0x0080,
                                0x8080}));
    // Up: (level + d) for the touched areas 1, 3 and 11, (d - 2) for the others.
    out.assign(24, 0xEE);
    // A new context has no difference yet, as no chip configuration has run. The up form needs
    // one, so the call refuses and leaves the output untouched; the down form above works without
    // it.
    EXPECT_EQ(c.F().FpCalcFdtUpBase(c.ctx, 0x080A, samples.data(), 24, out.data()), 0u);
    EXPECT_TRUE(log.Contains("Fdt diff not set"));
    EXPECT_EQ(out, Bytes(24, 0xEE));
    c.ctx->fdtDiff = 0x15;
    ASSERT_EQ(c.F().FpCalcFdtUpBase(c.ctx, 0x080A, samples.data(), 24, out.data()), 1u);
    // Mask 0x080A has bits 1, 3 and 11 set. Area 1 gives 0x80 + 0x15 = 0x95. Area 3 overflows the
    // byte, 0xFF + 0x15 = 0x114, and keeps 0x14. Untouched areas give 0x15 - 2 = 0x13.
    EXPECT_EQ(fseriestest::Words(out.data(), 24),
              (std::vector<u16>{0x1380, 0x9580, 0x1380, 0x1480, 0x1380, 0x1380, 0x1380, 0x1380, 0x1380, 0x1380, 0x1380,
                                0x9580}));
    c.ctx->fdtDiff = 1;  // d - 2 wraps to 0xFF
    ASSERT_EQ(c.F().FpCalcFdtUpBase(c.ctx, 0, samples.data(), 24, out.data()), 1u);
    EXPECT_EQ(fseriestest::Le16(out.data()), 0xFF80);
    // In place.
    Bytes same = samples;
    // Input and output may be the same buffer, so each sample has to be read before its word is
    // overwritten.
    ASSERT_EQ(c.F().FpCalcFdtDownBase(c.ctx, same.data(), 24, same.data()), 1u);
    EXPECT_EQ(fseriestest::Le16(same.data()), 0x1A80);
    // Sizes other than the chip's.
    EXPECT_EQ(c.F().FpCalcFdtDownBase(c.ctx, samples.data(), 22, out.data()), 0u);
    EXPECT_TRUE(log.Contains("base size not match 22 <=> 24"));
    EXPECT_EQ(c.F().FpCalcFdtUpBase(c.ctx, 1, samples.data(), 26, out.data()), 0u);
    EXPECT_EQ(c.F().FpCalcFdtDownBase(c.ctx, nullptr, 24, out.data()), 0u);
}

TEST_F(ModuleTest, ManualBaseSendsTheBaseInItsChipsFormAndGivesTheReading) {
    struct Case {
        u32 id;
        u8 kind0, kind1;  // payload head
        size_t header;    // bytes before the base
        bool highTwice;   // SorvelG: high byte in both
    };
    const Case cases[] = {{0x220C, 0x0D, 0x01, 2, false}, {0x2208, 0x0D, 0x01, 2, true}, {0x220F, 0x0D, 0x01, 10, false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.id);
        Mount(k.id);
        Configure();
        const u32 size = fp_->Info->fdtBaseSize;
        std::vector<u16> base(size / 2);
        // The low bytes differ from both 0x80 and the high byte (0x4033, 0x4134, ...), so a base
        // sent unconverted would be noticed.
        for (size_t i = 0; i < base.size(); ++i) base[i] = static_cast<u16>(0x4000 + 0x0101 * i + 0x33);
        Bytes raw(size), conv(size);
        ASSERT_EQ(F().FpGetFdtManualBase(ctx_, base.data(), size, raw.data(), size, reinterpret_cast<u16*>(conv.data()),
                                         size),
                  1u);
        const Command sent = Last();
        EXPECT_EQ(sent.code, 0x36);
        ASSERT_EQ(sent.payload.size(), k.header + size);
        EXPECT_EQ(sent.payload[0], k.kind0);
        EXPECT_EQ(sent.payload[1], k.kind1);
        // SorvelH is the one case here with a ten-byte head: its four current DAC values, low byte
        // first, stand between the two kind bytes and the base.
        if (k.header == 10) {
            EXPECT_EQ(Bytes(sent.payload.begin() + 2, sent.payload.begin() + 10),
                      LeWords({ctx_->dac[0], ctx_->dac[1], ctx_->dac[2], ctx_->dac[3]}));
        }
        for (size_t i = 0; i < base.size(); ++i) {
            const u16 high = base[i] & 0xFF00;
            // The low byte of the caller's word is dropped: 0x4134 is sent as 0x4180, or as 0x4141
            // for SorvelG.
            const u16 expected = static_cast<u16>(high | (k.highTwice ? high >> 8 : 0x80));
            EXPECT_EQ(fseriestest::Le16(&sent.payload[k.header + 2 * i]), expected) << i;
        }
        EXPECT_EQ(raw, LeWords(chip_->AreaSamples()));
        for (size_t i = 0; i < base.size(); ++i) {
            EXPECT_EQ(fseriestest::Le16(&conv[2 * i]), DownSample(chip_->AreaSamples()[i]));
        }
        // Without a base: the two header bytes (and SorvelH's DACs).
        ASSERT_EQ(F().FpGetFdtManualBase(ctx_, nullptr, 0, raw.data(), size, nullptr, 0), 1u);
        EXPECT_EQ(Last().payload.size(), k.header);
        // The second byte tells whether a base follows: 1 above, 0 here.
        EXPECT_EQ(Last().payload[1], 0x00);
    }
    // Refusals leave the outputs alone and send nothing.
    Mount(0x220F);  // fdtBaseSize 12
    Bytes raw(24, 0xEE);
    std::vector<u16> base(12, 0x4080);
    const size_t sent = chip_->Count(0x36);
    // 24 bytes is a full base on other chips but not on this one, and fails the comparison with
    // the chip's own size. The 25 below is turned down by a different check with its own message.
    EXPECT_EQ(F().FpGetFdtManualBase(ctx_, base.data(), 24, raw.data(), 24, nullptr, 0), 0u);
    EXPECT_TRUE(log_.Contains("invalid param, baseSize: 24"));
    EXPECT_EQ(F().FpGetFdtManualBase(ctx_, base.data(), 25, raw.data(), 24, nullptr, 0), 0u);
    EXPECT_TRUE(log_.Contains("not supported"));
    EXPECT_EQ(F().FpGetFdtManualBase(ctx_, nullptr, 0, raw.data(), 11, nullptr, 0), 0u);
    EXPECT_TRUE(log_.Contains("buffer too small"));
    EXPECT_EQ(F().FpGetFdtManualBase(nullptr, nullptr, 0, raw.data(), 24, nullptr, 0), 0u);
    EXPECT_EQ(chip_->Count(0x36), sent);
    // A reading that does not come.
    ShortTimeouts();
    // The replacement handler supplies no reading, so the call fails when its wait runs out, and
    // the buffer must still hold its fill.
    link_->sim->SetHandler(0x36, [](const Command&) { return mcusim::Response{true, std::nullopt, {}, nullptr}; });
    EXPECT_EQ(F().FpGetFdtManualBase(ctx_, nullptr, 0, raw.data(), 24, nullptr, 0), 0u);
    EXPECT_EQ(raw, Bytes(24, 0xEE));
}

TEST_F(ModuleTest, ManualReadingsCarryTheChipsNoise) {
    Mount(0x220C);
    Configure();
    chip_->SetAreaNoise(6);
    // These samples serve as the centre of the noise: each reading may differ from them by at most
    // 6 either way.
    const std::vector<u16> clean = chip_->AreaSamples();
    bool differed = false;
    for (int n = 0; n < 5; ++n) {
        Bytes raw(24);
        ASSERT_EQ(F().FpGetFdtManualBase(ctx_, nullptr, 0, raw.data(), 24, nullptr, 0), 1u);
        for (size_t i = 0; i < clean.size(); ++i) {
            const int got = fseriestest::Le16(&raw[2 * i]);
            EXPECT_LE(std::abs(got - clean[i]), 6);
            differed = differed || got != clean[i];
        }
    }
    // Without this the test would also pass if the noise never reached the readings, since a
    // difference of 0 is within the limit too.
    EXPECT_TRUE(differed);
    EXPECT_EQ(chip_->ManualReadings(), 5u);
    // The areas drift; the down base follows.
    chip_->SetAreaNoise(0);
    chip_->ShiftAreas(40);
    Bytes conv(24);
    // The two outputs are independent: the raw one can be left out with null and 0 while the down
    // base is still delivered.
    ASSERT_EQ(F().FpGetFdtManualBase(ctx_, nullptr, 0, nullptr, 0, reinterpret_cast<u16*>(conv.data()), 24), 1u);
    // The first area rests at 0x0100. Shifted by 40 it reads 296, level 148 or 0x94, so the base
    // word is 0x9480.
    EXPECT_EQ(fseriestest::Le16(conv.data()), DownSample(0x0100 + 40));
}

// ---- delta, captures, NAV bases ------------------------------------------------------------------

TEST_F(ModuleTest, TheDeltaIsReadBackFromTheChip) {
    for (u32 id : kChips) {
        SCOPED_TRACE(id);
        Mount(id);
        Configure();
        u16 delta = 0xEEEE;
        ASSERT_EQ(F().FpGetFdtDelta(ctx_, &delta), 1u);
        const std::vector<Command> log = chip_->Log();
        ASSERT_GE(log.size(), 2u);
        // The chip is sent to idle before the register read, so the last two log entries have to
        // be in this order.
        EXPECT_EQ(log[log.size() - 2].code, 0x70);  // idle first
        EXPECT_EQ(log.back().code, 0x82);
        // Bytes 1 and 2 are register 0x0082, low byte first, the register whose high byte holds
        // the difference.
        EXPECT_EQ(log.back().payload, (Bytes{0x00, 0x82, 0x00, 0x02, 0x00}));
        // The second byte as the module's read delivers it: SorvelG reads
        // the words as they arrive, high byte first, so its second byte is
        // the register's low byte.
        EXPECT_EQ(delta, fp_ == &g_sorvelG ? 0x80 : ctx_->fdtDiff);
    }
    ShortTimeouts();
    // With no answer to the idle command the call fails and must leave the caller's value as it
    // was. This runs on the last chip of the loop, whose context has just been given the short
    // timeouts.
    link_->sim->SetHandler(0x70, [](const Command&) { return mcusim::Response{}; });
    u16 delta = 0xEEEE;
    EXPECT_EQ(F().FpGetFdtDelta(ctx_, &delta), 0u);
    EXPECT_EQ(delta, 0xEEEE);
    EXPECT_EQ(F().FpGetFdtDelta(ctx_, nullptr), 0u);
}

TEST_F(ModuleTest, CapturesSendTheirCommandAndTakeTheWholeImage) {
    for (u32 id : kChips) {
        if (id == 0x2205) continue;  // no layout known for its frames
        SCOPED_TRACE(id);
        Mount(id);
        Configure();
        const u32 bytes = FpGetImageSize(fp_->Info);
        // A larger buffer takes the image and keeps the rest.
        std::vector<u8> buffer(bytes + 10, 0xEE);
        ASSERT_EQ(F().FpGetImage(ctx_, buffer.data(), static_cast<u32>(buffer.size())), 1u) << log_.Text();
        const Command sent = Last();
        EXPECT_EQ(sent.code, 0x20);
        if (fp_ == &g_sorvelH) {
            // The DACs follow the two head bytes, low byte first: 0x0648, 0x0010, 0x0020, 0x0030.
            EXPECT_EQ(sent.payload, (Bytes{0x01, 0x00, 0x48, 0x06, 0x10, 0x00, 0x20, 0x00, 0x30, 0x00}));
            EXPECT_TRUE(log_.Contains("image set dac[0]: 0x648"));
        } else {
            EXPECT_EQ(sent.payload, (Bytes{0x01, 0x00}));
        }
        const chipsim::Frame frame = chip_->LastFrame();
        EXPECT_EQ(memcmp(buffer.data(), frame.data(), bytes), 0);
        // The first byte behind the image shows that nothing is written past its size even when
        // the buffer would allow it.
        EXPECT_EQ(buffer[bytes], 0xEE);
        // The test tools' capture is the same one.
        ASSERT_EQ(F().FpGetImageForMP(ctx_, 3, nullptr, buffer.data(), bytes), 1u);
        EXPECT_EQ(Last().payload, sent.payload);
        EXPECT_EQ(F().FpGetImage(ctx_, buffer.data(), bytes - 1), 0u);
        EXPECT_TRUE(log_.Contains("buffer too small"));
    }
    // DunmereHS logs its DAC block and sends only its first two bytes.
    EXPECT_TRUE(log_.Contains("param[0xa]:"));
}

TEST_F(ModuleTest, NavBasesAreTheModulesWindowOfAFullImage) {
    struct Window {
        u32 id;
        int width, rows, cols, firstRow, step;
    };
    // For SorvelF the rows are 12, 16, ..., 12 + 13 * 4 = 64. SorvelG takes the first 16 of 54
    // columns from each third row, up to row 159. DunmereHS takes the whole image.
    const Window cases[] = {{0x2202, 108, 14, 108, 12, 4}, {0x220C, 108, 24, 108, 9, 3}, {0x220F, 80, 12, 80, 8, 4},
                            {0x2208, 54, 54, 16, 0, 3},    {0x2504, 80, 64, 80, 0, 1}};
    for (const Window& k : cases) {
        SCOPED_TRACE(k.id);
        Mount(k.id);
        Configure();
        // A finger gives the image some structure, so a window cut from the wrong row or column is
        // more likely to show.
        chip_->PlaceFinger({2, 1, 0.8});
        const u32 size = static_cast<u32>(k.rows * k.cols * 2);
        std::vector<u16> nav(size / 2, 0xEEEE);
        ASSERT_EQ(F().FpGetNavBase(ctx_, reinterpret_cast<u8*>(nav.data()), size), 1u) << log_.Text();
        // The NAV call makes the full capture itself; this is the frame it was cut from.
        const chipsim::Frame frame = chip_->LastFrame();
        for (int i = 0; i < k.rows; ++i) {
            for (int j = 0; j < k.cols; ++j) {
                ASSERT_EQ(nav[static_cast<size_t>(i * k.cols + j)],
                          frame[static_cast<size_t>((k.firstRow + i * k.step) * k.width + j)])
                    << i << "," << j;
            }
        }
        EXPECT_EQ(F().FpGetNavBase(ctx_, reinterpret_cast<u8*>(nav.data()), size - 1), 0u);
        EXPECT_TRUE(log_.Contains("buffer too small: " + std::to_string(size - 1)));
        chip_->LiftFinger();
    }
    Mount(0x2205);
    Configure();
    // The buffer is large enough for 24 rows of 132 samples, so the failure does not come from its
    // size.
    std::vector<u8> nav(132 * 24 * 2);
    ShortTimeouts();
    EXPECT_EQ(F().FpGetNavBase(ctx_, nav.data(), static_cast<u32>(nav.size())), 0u);
}

// ---- DAC operations ------------------------------------------------------------------------------

TEST_F(ModuleTest, SorvelHDacsLiveInItsCommandsOnly) {
    Mount(0x220F);
    Configure();
    ASSERT_EQ(ctx_->defaultDac[0], 0x648);
    // Round defaults make the results below easy to follow, and show that each DAC starts from its
    // own default.
    ctx_->defaultDac[1] = 10;
    ctx_->defaultDac[2] = 20;
    ctx_->defaultDac[3] = 30;
    struct Case {
        const char* name;
        u32 index, purpose;
        u16 step;
        bool ok;
        u16 dac[4];
    };
    // Raise and lower start from defaultDac, not from the current value: 4608 / 128 = 36, DAC 0
    // moves by 36 * 16 = 0x240, so raising gives 0x888 and the lowering after it gives 0x408, not
    // 0x648. A step in the request replaces 36: 0x648 + 2 * 16 = 0x668. Lowering 10 by 36 wraps in
    // 16 bits.
    const Case cases[] = {
        {"raise by 4608 / tcode", 4, 1, 0, true, {0x0888, 46, 56, 66}},  // step 36, DAC 0 by 16 steps
        {"lower", 4, 2, 0, true, {0x0408, static_cast<u16>(10 - 36), static_cast<u16>(20 - 36), static_cast<u16>(30 - 36)}},
        {"the request's step", 2, 1, 2, true, {0x0668, 12, 22, 32}},
        {"keep", 4, 0, 0, true, {0x0668, 12, 22, 32}},
        {"restore", 4, 3, 0, true, {0x0648, 10, 20, 30}},
        {"unknown purpose", 4, 9, 0, false, {0x0648, 10, 20, 30}},
    };
    // The rows share one context and depend on their order: "keep" expects the values of the row
    // before it, and the refused purpose expects the restored ones.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        log_.Clear();
        const size_t commands = chip_->Log().size();
        DacRequest r{k.purpose, {0, 0, 0, 0}, k.step};
        EXPECT_EQ(F().FpSetRegDac(ctx_, k.index, &r), k.ok ? 1u : 0u);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(ctx_->dac[i], k.dac[i]) << i;
        EXPECT_EQ(chip_->Log().size(), commands);  // nothing went to the chip
        // An index other than 4 is logged but does not narrow the change: all four DACs still
        // move.
        EXPECT_EQ(log_.Contains("DacIndex: 2 not support otherwise INDEX_ALL!"), k.index == 2);
        if (!k.ok) {
            EXPECT_TRUE(log_.Contains("invalid param: 09"));
        }
    }
    // The next commands carry them.
    DacRequest raise{1, {0, 0, 0, 0}, 0};
    ASSERT_EQ(F().FpSetRegDac(ctx_, 4, &raise), 1u);
    const Bytes dacs = LeWords({0x0888, 46, 56, 66});
    std::vector<u8> image(80 * 64 * 2);
    ASSERT_EQ(F().FpGetImage(ctx_, image.data(), static_cast<u32>(image.size())), 1u);
    const Bytes capture = Last().payload;
    // Everything behind the two head bytes must be the DACs, which also shows that nothing follows
    // them.
    EXPECT_EQ(Bytes(capture.begin() + 2, capture.end()), dacs);
    const Bytes base(12, 0x80);
    ASSERT_EQ(F().FpSwitchToFdtDown(ctx_, base.data(), 12), 1u);
    // The layout is head, DACs, base. The head's second byte is 1 because a base is sent; the
    // switch to up below has none and carries 0.
    Bytes expected{0x0C, 0x01};
    expected.insert(expected.end(), dacs.begin(), dacs.end());
    expected.insert(expected.end(), base.begin(), base.end());
    EXPECT_EQ(Last().payload, expected);
    EXPECT_TRUE(chip_->Armed());
    ASSERT_EQ(F().FpSwitchToFdtUp(ctx_, nullptr, 0), 1u);
    expected = {0x0E, 0x00};
    expected.insert(expected.end(), dacs.begin(), dacs.end());
    EXPECT_EQ(Last().code, 0x34);
    EXPECT_EQ(Last().payload, expected);
    // Any mode but up and manual is down.
    ASSERT_EQ(HUFpMcuSwitchToFdtMode(ctx_, 7, nullptr, 0, nullptr, nullptr), 1u);
    EXPECT_EQ(Last().code, 0x32);
    EXPECT_EQ(chip_->BadCommands(), 0);
}

TEST_F(ModuleTest, SorvelGAndDunmereHSWriteTheirDacRegisters) {
    struct Case {
        const char* name;
        u32 id;
        u32 index, purpose;
        // For purpose 0 the entry at the DAC's own index is used: "D set DAC 2" writes values[2],
        // which is 3. The other purposes ignore the values, as "G restore" shows.
        u16 values[4];
        bool ok;
        std::vector<std::pair<u16, u16>> written;  // register, value
    };
    // SorvelG: tcode 128, step 16 * (5120 / 128) = 640, defaultDac[0] 0x648.
    // DunmereHS: tcode 192, step 3840 / 192 = 20, defaultDac 0x64, 0x10, 0x20, 0x30.
    const Case cases[] = {
        {"G set", 0x2208, 0, 0, {0x0123, 0, 0, 0}, true, {{0x0220, 0x0123}}},
        {"G raise", 0x2208, 0, 1, {}, true, {{0x0220, 0x0648 + 640}}},
        {"G lower", 0x2208, 0, 2, {}, true, {{0x0220, 0x0648 - 640}}},
        {"G restore", 0x2208, 0, 3, {0x0123, 0, 0, 0}, true, {{0x0220, 0x0648}}},
        {"G unknown", 0x2208, 0, 5, {}, false, {}},
        {"D restore DAC 0", 0x2504, 0, 3, {}, true, {{0x0220, 0x64 * 16 + 8}}},
        {"D set DAC 2", 0x2504, 2, 0, {1, 2, 3, 4}, true, {{0x0238, 3}}},
        {"D raise all", 0x2504, 4, 1, {}, true,
         {{0x0220, (0x64 + 20) * 16 + 8}, {0x0236, 0x10 + 20}, {0x0238, 0x20 + 20}, {0x023A, 0x30 + 20}}},
        {"D lower DAC 3", 0x2504, 3, 2, {}, true, {{0x023A, 0x30 - 20}}},
        {"D index 5", 0x2504, 5, 0, {}, false, {}},
        {"D unknown", 0x2504, 4, 4, {}, false, {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Each case gets a new chip and context, so no case sees the DACs an earlier one left.
        Mount(k.id);
        Configure();
        // Marking all four registers after the configuration makes an unwanted write visible, even
        // one that would only repeat the calibrated value.
        for (u16 reg : {0x0220, 0x0236, 0x0238, 0x023A}) chip_->SetReg(reg, 0xEEEE);
        const size_t commands = chip_->Log().size();
        DacRequest r{k.purpose, {k.values[0], k.values[1], k.values[2], k.values[3]}, 0};
        EXPECT_EQ(F().FpSetRegDac(ctx_, k.index, &r), k.ok ? 1u : 0u);
        const std::vector<Command> log = chip_->Log();
        if (!k.ok) {
            EXPECT_EQ(log.size(), commands);  // refused before the chip was touched
            continue;
        }
        // One idle command comes first, then one write for each register: "D raise all" adds 1 + 4
        // = 5 commands.
        ASSERT_EQ(log.size(), commands + 1 + k.written.size());
        EXPECT_EQ(log[commands].code, 0x70);
        for (u16 reg : {0x0220, 0x0236, 0x0238, 0x023A}) {
            // A register outside the case's list has to keep its mark.
            u16 expected = 0xEEEE;
            for (const auto& w : k.written) {
                if (w.first == reg) expected = w.second;
            }
            EXPECT_EQ(chip_->Reg(reg), expected) << std::hex << reg;
        }
    }
    // SorvelG logs the delta before scaling: 5120 / 128 = 40 = 0x28, which times 16 is the 640
    // expected above.
    EXPECT_TRUE(log_.Contains("dac delta: 0x28, imageTcode: 0x80"));
}

}  // namespace
