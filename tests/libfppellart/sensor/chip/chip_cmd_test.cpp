// Chip commands against the simulated chip behind the simulated MCU, in
// process (the product's hub, frame writer, reader and dispatcher; no
// USB): the exact bytes of every command (as the chip received them), the
// register wire order, the list download's reply, the DAC routines, the
// reply length checks, captures without TLS, and the chip's finger-detect
// reports through the dispatcher.
#include <gtest/gtest.h>
#include <string.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "chip_otp.h"
#include "chip_sim.h"
#include "common/tvq/WbdiDataProcessUnify.h"
#include "common/wq_mem.h"
#include "log_capture.h"
#include "mcu/mcu_context.h"
#include "mcu_test_support.h"
#include "sensor/chip_config.h"
#include "sensor/fp_impl.h"
#include "sensor/fp_mcu.h"
#include "sensor/fp_series.h"

namespace {

using chipsim::Bytes;
using mcusim::Command;
using namespace std::chrono_literals;

Bytes Le(const std::vector<uint16_t>& words) {
    Bytes b;
    for (uint16_t w : words) {
        b.push_back(static_cast<uint8_t>(w & 0xFF));
        b.push_back(static_cast<uint8_t>(w >> 8));
    }
    return b;
}

// Base calculations that hand the samples on (the chip modules' own come
// with the F-series bases).
u32 CopyUpBase(FingerPrintContext*, u16, const u8* base, u32 size, u8* out) {
    memcpy(out, base, size);
    return 1;
}
u32 CopyDownBase(FingerPrintContext*, const u8* base, u32 size, u8* out) {
    memcpy(out, base, size);
    return 1;
}

// A descriptor with the real interrupt parser and the copying bases.
struct ReportingChip {
    explicit ReportingChip(const FingerPrint* real) : fp(*real), interf(*real->Interf) {
        interf.FpCalcFdtUpBase = CopyUpBase;
        interf.FpCalcFdtDownBase = CopyDownBase;
        fp.Interf = &interf;
    }
    FingerPrint fp;
    FpInterf interf;
};

class ChipCmdTest : public ::testing::Test {
protected:
    void SetUp() override {
        link_ = std::make_unique<mcutest::InProcessLink>();
        ASSERT_NE(link_->ctx, nullptr);
    }
    void TearDown() override {
        // The dispatcher may use the chip context until the link is gone.
        link_.reset();
        FreeChip();
        chip_.reset();
        ReleaseTEEParam();
    }
    void FreeChip() {
        if (ctx_ != nullptr) free_(ctx_);
        ctx_ = nullptr;
    }
    // A descriptor of the real chip of lookupId with copying bases; it lives
    // as long as the test (the dispatcher may still hold its tables).
    const FingerPrint* Reporting(u32 lookupId) {
        reporting_.push_back(std::make_unique<ReportingChip>(GetFingerPrintPtr(lookupId)));
        return &reporting_.back()->fp;
    }

    // Mounts the simulated chip of lookupId and opens a context of the
    // descriptor (default: the one the lookup gives) on the link's hub.
    void Mount(u32 lookupId, const FingerPrint* descriptor = nullptr) {
        if (ctx_ != nullptr) McuSetFp(link_->ctx, mcutest::TestChipDescriptor(), nullptr);
        FreeChip();
        chip_ = std::make_unique<chipsim::ChipSim>(*link_->sim, lookupId);
        fp_ = descriptor != nullptr ? descriptor : GetFingerPrintPtr(lookupId);
        ASSERT_NE(fp_, nullptr);
        FingerPrintCreateParam p{fp_, link_->ctx->io.hub, nullptr};
        ctx_ = fp_->CreateContext(&p);
        free_ = fp_->FreeContext;
        ASSERT_NE(ctx_, nullptr);
        ASSERT_EQ(McuSetFp(link_->ctx, fp_, ctx_), 1u);
    }
    const FpInterf& F() { return *fp_->Interf; }
    IoHub* Hub() { return ctx_->io.hub; }

    // Short waits for the commands that are meant to fail by time-out.
    void ShortTimeouts() {
        ctx_->io.ackTimeoutMs = 100;
        ctx_->io.dataInTimeoutMs = 100;
    }

    // The command the chip received last.
    Command Last() {
        const std::vector<Command> log = chip_->Log();
        return log.empty() ? Command{} : log.back();
    }

    LogCapture log_;
    std::vector<std::unique_ptr<ReportingChip>> reporting_;
    std::unique_ptr<mcutest::InProcessLink> link_;
    std::unique_ptr<chipsim::ChipSim> chip_;
    const FingerPrint* fp_ = nullptr;
    FingerPrintContext* ctx_ = nullptr;
    void (*free_)(FingerPrintContext*) = nullptr;
};

TEST_F(ChipCmdTest, EveryBuilderSendsExactlyTheseBytes) {
    Mount(0x220C, Reporting(0x220C));  // the manual base is parsed with its bases
    ASSERT_EQ(InitTEEParam(fp_->Info), TVQ_OK);
    Bytes base(24);
    for (size_t i = 0; i < base.size(); ++i) base[i] = static_cast<u8>(0x80 + i);
    u8 reply[32];
    u32 replySize = 24;
    std::vector<u8> image(108 * 88 * 2);
    u8 otp[32];
    u32 irq = 0;
    u8 id[4];
    u8 reg[2];
    const Bytes data{0xAA, 0xBB};
    u8* list = ChipConfigCopy(g_sorvelFnConfig.list, 256);
    const Bytes listBytes(list, list + 256);

    struct Case {
        const char* name;
        std::function<u32()> call;
        uint8_t opcode;
        Bytes payload;
    };
    const Case cases[] = {
        {"fdt down without base", [&] { return F().FpSwitchToFdtDown(ctx_, nullptr, 0); }, 0x32, {0x0C, 0x00}},
        {"fdt down, empty base", [&] { return F().FpSwitchToFdtDown(ctx_, base.data(), 0); }, 0x32, {0x0C, 0x00}},
        {"fdt down with base", [&] { return F().FpSwitchToFdtDown(ctx_, base.data(), 24); }, 0x32, [&] {
             Bytes b{0x0C, 0x01};
             b.insert(b.end(), base.begin(), base.end());
             return b;
         }()},
        {"fdt up with base", [&] { return F().FpSwitchToFdtUp(ctx_, base.data(), 24); }, 0x34, [&] {
             Bytes b{0x0E, 0x01};
             b.insert(b.end(), base.begin(), base.end());
             return b;
         }()},
        {"fdt manual", [&] { return _FpMcuSwitchToFdtMode(Hub(), 3, nullptr, 0, reply, &replySize, 200, 1500); },
         0x36, {0x0D, 0x00}},
        {"flat field", [&] { return F().FpSwitchToFFMode(ctx_, nullptr, 0); }, 0x40, {0x00, 0x00}},
        {"flat field with data", [&] { return F().FpSwitchToFFMode(ctx_, data.data(), 2); }, 0x40,
         {0x00, 0x01, 0xAA, 0xBB}},
        {"sleep", [&] { return F().FpSwitchToSleepMode(ctx_); }, 0x60, {0x01, 0x00}},
        {"idle", [&] { return F().FpSwitchToIdleMode(ctx_); }, 0x70, {0x14, 0x00}},
        {"register write", [&] {
             const u8 v[2] = {0x34, 0x12};
             return F().FpWriteReg(ctx_, 0x0220, v, 2);
         }, 0x80, {0x00, 0x20, 0x02, 0x34, 0x12}},
        {"register read", [&] { return F().FpReadReg(ctx_, 0x0082, reg, 2); }, 0x82, {0x00, 0x82, 0x00, 0x02, 0x00}},
        {"chip id", [&] { return F().GetChipId(ctx_, id); }, 0x82, {0x00, 0x00, 0x00, 0x04, 0x00}},
        {"list download", [&] { return F().FpDownloadChipConfig(ctx_, list, 256); }, 0x90, listBytes},
        {"chip reset", [&] { return F().FpResetFingerPrint(ctx_, &irq); }, 0xA2, {0x05, 0x14}},
        {"otp", [&] { return F().FpGetOtp(ctx_, otp, 32); }, 0xA6, {0x00, 0x00}},
        {"capture", [&] {
             return _FpMcuGetImage(Hub(), image.data(), static_cast<u32>(image.size()), 200, 1500);
         }, 0x20, {0x01, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), 1u);
        const Command got = Last();
        EXPECT_EQ(got.code, c.opcode);
        EXPECT_EQ(got.payload, c.payload);
    }
    gfree(list);
    EXPECT_EQ(chip_->BadCommands(), 0);
    // What the replies brought.
    EXPECT_EQ(Bytes(reply, reply + 24), Le(chip_->AreaSamples()));
    EXPECT_EQ(irq, chip_->model().irqStatus);
    EXPECT_EQ(Bytes(otp, otp + 32), chip_->Otp());
    EXPECT_EQ(ctx_->io.ackTimeoutMs, 200u);  // the context's time-outs were used throughout
}

TEST_F(ChipCmdTest, RegisterWordsAreReadHighByteFirstAndWrittenLittleEndian) {
    Mount(0x220C);
    const u8 value[2] = {0x34, 0x12};  // 0x1234 in host order
    ASSERT_EQ(F().FpWriteReg(ctx_, 0x0220, value, 2), 1u);
    EXPECT_EQ(Last().payload, (Bytes{0x00, 0x20, 0x02, 0x34, 0x12}));
    EXPECT_EQ(chip_->Reg(0x0220), 0x1234);

    chip_->SetReg(0x0236, 0xABCD);
    u8 got[4] = {};
    ASSERT_EQ(F().FpReadReg(ctx_, 0x0234, got, 4), 1u);
    u16 words[2];
    memcpy(words, got, 4);
    EXPECT_EQ(words[0], 0x0000);
    EXPECT_EQ(words[1], 0xABCD);  // each word in host order
    ASSERT_EQ(F().FpReadReg(ctx_, 0x0220, got, 2), 1u);
    memcpy(words, got, 2);
    EXPECT_EQ(words[0], 0x1234);

    // SorvelG's read leaves the words as they arrive: high byte first.
    Mount(0x2208);
    chip_->SetReg(0x0220, 0x1234);
    ASSERT_EQ(F().FpReadReg(ctx_, 0x0220, got, 2), 1u);
    EXPECT_EQ(got[0], 0x12);
    EXPECT_EQ(got[1], 0x34);
}

TEST_F(ChipCmdTest, ChipIdOfTheChipEqualsTheLoadersForEveryChip) {
    for (const chipsim::Model& m : chipsim::Models()) {
        SCOPED_TRACE(m.name);
        Mount(m.chipId >> 8);
        EXPECT_STREQ(fp_->Info->name, m.name.c_str());
        u32 loaderId = 0;
        ASSERT_EQ(link_->Mcu().GetChipId(link_->ctx, &loaderId), 1u);
        EXPECT_EQ(loaderId, m.chipId);
        EXPECT_EQ(GetFingerPrintPtr(loaderId >> 8), fp_);
        u8 bytes[4] = {};
        ASSERT_EQ(F().GetChipId(ctx_, bytes), 1u);
        u32 chipId = 0;
        memcpy(&chipId, bytes, 4);
        EXPECT_EQ(chipId, loaderId);
    }
}

TEST_F(ChipCmdTest, ListDownloadTakesTheChipsReply) {
    Mount(0x220C);
    u8* list = ChipConfigCopy(g_sorvelFnConfig.list, 256);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(_SorvelFSerModifyFdtDelta(list, 256, 0x1980, nullptr), 1u);
    ASSERT_EQ(F().FpDownloadChipConfig(ctx_, list, 256), 1u);
    EXPECT_EQ(chip_->ConfigDownloads(), 1);
    EXPECT_EQ(chip_->LastConfig(), Bytes(list, list + 256));
    EXPECT_EQ(chip_->Reg(0x00CA), 7);       // section 0 programmed
    EXPECT_EQ(chip_->Reg(0x0082), 0x1980);  // and the patched delta

    // The chip refuses a list whose checksum does not hold (reply 00 00).
    list[100] ^= 0x01;
    EXPECT_EQ(F().FpDownloadChipConfig(ctx_, list, 256), 0u);
    EXPECT_TRUE(log_.Contains("ack: 0x0"));
    EXPECT_EQ(chip_->ConfigRefusals(), 1);
    EXPECT_EQ(F().FpDownloadChipConfig(ctx_, nullptr, 256), 0u);
    gfree(list);

    // SorvelG's chip takes only its 224 bytes.
    Mount(0x2208);
    u8* g = ChipConfigCopy(g_sorvelGConfig.list, 224);
    EXPECT_EQ(F().FpDownloadChipConfig(ctx_, g, 224), 1u);
    gfree(g);
    u8* f = ChipConfigCopy(g_sorvelFConfig.list, 256);
    EXPECT_EQ(F().FpDownloadChipConfig(ctx_, f, 256), 0u);
    gfree(f);
}

TEST_F(ChipCmdTest, RepliesOfAnotherLengthFailTheCommand) {
    Mount(0x220C, Reporting(0x220C));
    ShortTimeouts();
    // An OTP of another size than asked for.
    chip_->SetOtp(Bytes(31, 0x11));
    u8 otp[32];
    memset(otp, 0, sizeof(otp));
    EXPECT_EQ(F().FpGetOtp(ctx_, otp, 32), 0u);
    EXPECT_TRUE(log_.Contains("bad reply length of cmd 0xa6: 31, expected 32"));
    chip_->SetOtp(Bytes(32, 0x22));
    EXPECT_EQ(F().FpGetOtp(ctx_, otp, 32), 1u);

    // A capture whose image is smaller than the buffer given for it.
    ASSERT_EQ(InitTEEParam(fp_->Info), TVQ_OK);
    std::vector<u8> image(108 * 88 * 2 + 2);
    EXPECT_EQ(_FpMcuGetImage(Hub(), image.data(), static_cast<u32>(image.size()), 100, 300), 0u);
    // A manual base of another size than expected.
    u8 base[32];
    u32 size = 20;
    EXPECT_EQ(_FpMcuSwitchToFdtMode(Hub(), 3, nullptr, 0, base, &size, 100, 300), 0u);
    EXPECT_EQ(_FpMcuSwitchToFdtMode(Hub(), 4, nullptr, 0, nullptr, nullptr, 100, 0), 0u);
    EXPECT_EQ(_FpMcuSwitchToFdtMode(Hub(), 3, nullptr, 0, nullptr, nullptr, 100, 0), 0u);
}

// ---- DAC routines ----------------------------------------------------------------------

TEST_F(ChipCmdTest, SetRegDacByPurposeTcodeAndChipType) {
    Mount(0x220C);
    struct Case {
        const char* name;
        const FingerPrint* chip;
        u16 tcode;
        u32 dacIndex;
        u32 purpose;
        u16 value;       // the request's first value
        u16 defaultDac;  // the calibration value kept for the restore
        bool ok;
        u16 written;  // register 0x0220 afterwards
        bool idled;   // the chip was put into idle mode
    };
    const Case cases[] = {
        {"set", &g_sorvelFn, 0x80, 0, 0, 0x0648, 0, true, 0x0648, true},
        {"raise by 5120/tcode x 16", &g_sorvelFn, 0x80, 0, 1, 0x0648, 0, true, 0x0648 + 640, true},
        {"lower", &g_sorvelFn, 0x80, 0, 2, 0x0648, 0, true, 0x0648 - 640, true},
        {"raise without tcode", &g_sorvelFn, 0, 0, 1, 0x0648, 0, true, 0x0648, true},
        {"raise on chip type 9", &g_sorvelFnHv, 0x80, 0, 1, 0x0648, 0, true, 0x0648 + 26 * 16, true},
        {"raise wraps at 16 bits", &g_sorvelFn, 0x80, 0, 1, 0xFF00, 0, true, 0x0180, true},
        {"lower wraps at 16 bits", &g_sorvelFn, 0x80, 0, 2, 0x0100, 0, true, 0xFE80, true},
        {"step kept to 16 bits", &g_sorvelFn, 1, 0, 1, 0x0010, 0, true, static_cast<u16>(0x0010 + (5120 % 4096) * 16),
         true},
        {"restore the calibration value", &g_sorvelFn, 0x80, 0, 3, 0x0111, 0x0648, true, 0x0648, true},
        {"restore without one", &g_sorvelFn, 0x80, 0, 3, 0x0111, 0, false, 0xEEEE, true},
        {"unknown purpose", &g_sorvelFn, 0x80, 0, 7, 0x0111, 0, false, 0xEEEE, true},
        {"another DAC index", &g_sorvelFn, 0x80, 1, 0, 0x0111, 0, false, 0xEEEE, false},
        {"all DACs", &g_sorvelFn, 0x80, 4, 0, 0x0111, 0, false, 0xEEEE, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Mount(0x220C, c.chip);
        chip_->SetReg(0x0220, 0xEEEE);
        ctx_->tcode = c.tcode;
        ctx_->defaultDac[0] = c.defaultDac;
        ctx_->dac[0] = 0x0777;
        DacRequest req{c.purpose, {c.value, 0x0010, 0x0020, 0x0030}, 0};
        EXPECT_EQ(F().FpSetRegDac(ctx_, c.dacIndex, &req), c.ok ? 1u : 0u);
        EXPECT_EQ(chip_->Reg(0x0220), c.written);
        EXPECT_EQ(chip_->Count(0x70), c.idled ? 1u : 0u);
        EXPECT_EQ(chip_->Count(0x80), c.ok ? 1u : 0u);
        if (c.ok) {
            EXPECT_EQ(ctx_->dacHigh[0], c.written >> 4);
            EXPECT_EQ(ctx_->dac[0], 0x0777);  // not changed by a write
        }
    }
    EXPECT_TRUE(log_.Contains("DacIndex: 1 not support otherwise INDEX_DAC0!"));
    EXPECT_TRUE(log_.Contains("no default dac"));
    EXPECT_TRUE(log_.Contains("invalid param: 07"));
    EXPECT_TRUE(log_.Contains("dac delta: 0x28, imageTcode: 0x80"));
}

TEST_F(ChipCmdTest, GetRegDacReadsOneOrAllFour) {
    Mount(0x220C);
    chip_->SetReg(0x0220, 0x0648);
    chip_->SetReg(0x0236, 0x0011);
    chip_->SetReg(0x0238, 0x0022);
    chip_->SetReg(0x023A, 0x0033);
    u16 out[4] = {};
    ASSERT_EQ(F().FpGetRegDac(ctx_, 0, out), 1u);
    EXPECT_EQ(out[0], 0x0648);
    EXPECT_EQ(ctx_->dac[0], 0x0648);
    ASSERT_EQ(F().FpGetRegDac(ctx_, 2, out), 1u);
    EXPECT_EQ(out[0], 0x0022);
    EXPECT_EQ(ctx_->dac[2], 0x0022);
    EXPECT_EQ(Last().payload, (Bytes{0x00, 0x38, 0x02, 0x02, 0x00}));
    memset(out, 0, sizeof(out));
    ASSERT_EQ(F().FpGetRegDac(ctx_, 4, out), 1u);
    EXPECT_EQ(out[0], 0x0648);
    EXPECT_EQ(out[1], 0x0011);
    EXPECT_EQ(out[2], 0x0022);
    EXPECT_EQ(out[3], 0x0033);
    EXPECT_EQ(chip_->Count(0x70), 3u);  // idle before each

    // Index 5: refused without a command.
    const size_t before = chip_->Log().size();
    EXPECT_EQ(F().FpGetRegDac(ctx_, 5, out), 0u);
    EXPECT_EQ(chip_->Log().size(), before);

    // The third read of four fails: nothing is handed out.
    ShortTimeouts();
    auto read = link_->sim->GetHandler(0x82);
    link_->sim->SetHandler(0x82, [read](const Command& c) {
        if (c.payload.size() == 5 && c.payload[1] == 0x38) return mcusim::Response{true, std::nullopt, {}, nullptr};
        return read(c);
    });
    u16 kept[4] = {1, 2, 3, 4};
    EXPECT_EQ(F().FpGetRegDac(ctx_, 4, kept), 0u);
    EXPECT_EQ(kept[0], 1);
    EXPECT_EQ(kept[3], 4);
}

// ---- captures without TLS ----------------------------------------------------------------

TEST_F(ChipCmdTest, CaptureGivesTheChipsFrameBitExact) {
    for (const chipsim::Model& m : chipsim::Models()) {
        if (m.chipType == 3) continue;
        SCOPED_TRACE(m.name);
        Mount(m.chipId >> 8);
        ASSERT_EQ(InitTEEParam(fp_->Info), TVQ_OK);
        chip_->PlaceFinger({1, 2, 0.7});
        std::vector<u16> image(static_cast<size_t>(m.cols) * m.rows, 0);
        ASSERT_EQ(_FpMcuGetImage(Hub(), reinterpret_cast<u8*>(image.data()), static_cast<u32>(image.size() * 2),
                                 GetAckTimeout(ctx_), GetDataInTimeout(ctx_)),
                  1u);
        const chipsim::Frame frame = chip_->LastFrame();
        EXPECT_EQ(image, std::vector<u16>(frame.begin(), frame.end()));
        EXPECT_NE(frame, chipsim::BuiltinFrame({&m, false, {}, 0}));  // the finger is in it
        chip_->LiftFinger();
    }
}

TEST_F(ChipCmdTest, AFingerReportDuringACaptureDoesNotCompleteIt) {
    Mount(0x220C, Reporting(0x220C));
    ASSERT_EQ(InitTEEParam(fp_->Info), TVQ_OK);
    // The chip reports a finger (with its samples) before the image comes.
    Bytes report{0x02, 0x00, 0x01, 0x00};
    for (int i = 0; i < 12; ++i) report.insert(report.end(), {0x40, 0x01});
    mcusim::Fault fault;
    fault.cmd = 0x20;
    fault.beforeReply = {mcusim::wire::CmdFrame(0x32, report)};
    link_->sim->InjectFault(fault);
    std::vector<u16> image(108 * 88, 0);
    ASSERT_EQ(_FpMcuGetImage(Hub(), reinterpret_cast<u8*>(image.data()), static_cast<u32>(image.size() * 2),
                             GetAckTimeout(ctx_), GetDataInTimeout(ctx_)),
              1u);
    const chipsim::Frame frame = chip_->LastFrame();
    EXPECT_EQ(image, std::vector<u16>(frame.begin(), frame.end()));
    EXPECT_TRUE(link_->events.WaitFor("fdt", 1, 2s));  // the report went its own way
}

TEST_F(ChipCmdTest, CaptureOfSorvelLFails) {
    Mount(0x2205);
    ShortTimeouts();
    ASSERT_EQ(InitTEEParam(fp_->Info), TVQ_OK);
    std::vector<u8> image(132 * 112 * 2, 0x5A);
    EXPECT_EQ(_FpMcuGetImage(Hub(), image.data(), static_cast<u32>(image.size()), 100, 300), 0u);
    EXPECT_TRUE(log_.Contains("not implemented"));
    EXPECT_GE(chip_->Captures(), 1u);
    EXPECT_EQ(image, std::vector<u8>(image.size(), 0x5A));
}

// ---- finger-detect reports ---------------------------------------------------------------

TEST_F(ChipCmdTest, ReportsComeOnlyWhenArmedInTheirModeWithABase) {
    for (u32 id : {0x220Cu, 0x2202u}) {  // SorvelF reports both directions with one code
        SCOPED_TRACE(id);
        Mount(id, Reporting(id));
        const u32 baseSize = fp_->Info->fdtBaseSize;
        const Bytes base(baseSize, 0x80);
        auto all = [&] {
            size_t n = 0;
            for (const mcutest::Event& e : link_->events.Events()) n += e.kind == "fdt" ? 1 : 0;
            return n;
        };
        const size_t before = all();
        auto fdtEvents = [&] { return all() - before; };

        // Armed without a base, or with one of the wrong size: no report.
        ASSERT_EQ(F().FpSwitchToFdtDown(ctx_, nullptr, 0), 1u);
        chip_->PlaceFinger({0, 0, 1.0});
        ASSERT_EQ(F().FpSwitchToFdtDown(ctx_, base.data(), baseSize - 2), 1u);
        EXPECT_FALSE(chip_->Armed());
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(fdtEvents(), 0u);

        // Armed properly with the finger on: the down report at once, with
        // the touched areas and one sample per area; it disarms.
        chip_->LiftFinger();
        ASSERT_EQ(F().FpSwitchToFdtDown(ctx_, base.data(), baseSize), 1u);
        EXPECT_TRUE(chip_->Armed());
        chip_->PlaceFinger({0, 1, 0.5});
        ASSERT_TRUE(link_->events.WaitFor("fdt", before + 1, 2s));
        mcutest::Event down = link_->events.Events().back();
        EXPECT_EQ(down.bits & 0x08u, 0x08u);
        EXPECT_EQ(down.value, chip_->TouchMask());
        EXPECT_NE(down.value, 0u);
        EXPECT_EQ(down.data, Le(chip_->AreaSamples()));
        EXPECT_FALSE(chip_->Armed());
        chip_->LiftFinger();
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(fdtEvents(), 1u);  // up is not armed

        // Up: armed in up mode with the finger on, the report when it goes.
        chip_->PlaceFinger({0, 1, 0.5});
        ASSERT_EQ(F().FpSwitchToFdtUp(ctx_, base.data(), baseSize), 1u);
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(fdtEvents(), 1u);
        chip_->LiftFinger();
        ASSERT_TRUE(link_->events.WaitFor("fdt", before + 2, 2s));
        EXPECT_EQ(link_->events.Events().back().bits & 0x10u, 0x10u);

        // Idle disarms.
        ASSERT_EQ(F().FpSwitchToFdtDown(ctx_, base.data(), baseSize), 1u);
        ASSERT_EQ(F().FpSwitchToIdleMode(ctx_), 1u);
        chip_->PlaceFinger({0, 0, 1.0});
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(fdtEvents(), 2u);
        chip_->LiftFinger();
    }
}

}  // namespace

namespace {

TEST_F(ChipCmdTest, InterruptsAndNoticesReachTheEventsWithTheChipsBits) {
    Mount(0x220C);
    auto count = [&](const char* kind) {
        size_t n = 0;
        for (const mcutest::Event& e : link_->events.Events()) n += e.kind == kind ? 1 : 0;
        return n;
    };
    const size_t fdt = count("fdt");
    const size_t notices = count("notice");
    chip_->Interrupt(0x32, 1024);  // a chip reset on SorvelFn
    ASSERT_TRUE(link_->events.WaitFor("fdt", fdt + 1, 2s));
    EXPECT_EQ(link_->events.Events().back().bits, 0x200u);
    chip_->Notice(512);
    ASSERT_TRUE(link_->events.WaitFor("notice", notices + 1, 2s));
    const mcutest::Event n = link_->events.Events().back();
    EXPECT_EQ(n.value, 512u);
    EXPECT_EQ(n.status, 0x10u);  // finger up on SorvelFn
}

// The simulated chip's OTP records keep the rules they are built from.
TEST(ChipSimOtp, RecordsPassTheirOwnPathOnly) {
    using chipsim::Crc8;
    const chipsim::Bytes blank = chipsim::Otp32(chipsim::Otp32Path::Blank);
    for (int i = 8; i <= 17; ++i) EXPECT_EQ(blank[static_cast<size_t>(i)], 0);
    EXPECT_EQ(blank[30], 0);
    auto sum = [](const chipsim::Bytes& o) {
        u32 s = o[29] + o[31];
        for (int i = 0; i < 20; ++i) s += o[static_cast<size_t>(i)];
        return static_cast<u8>(s);
    };
    const chipsim::Bytes bySum = chipsim::Otp32(chipsim::Otp32Path::ByteSum);
    EXPECT_EQ(bySum[30], sum(bySum));
    EXPECT_EQ(bySum[22], 0x72);
    EXPECT_EQ(bySum[23], 0x8D);
    const chipsim::Bytes c22 = chipsim::Otp32(chipsim::Otp32Path::Crc22);
    EXPECT_NE(c22[30], sum(c22));
    EXPECT_EQ(c22[30], Crc8(c22, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 29, 31}));
    const chipsim::Bytes c23 = chipsim::Otp32(chipsim::Otp32Path::Crc23);
    EXPECT_EQ(c23[28], 0xC0);
    EXPECT_EQ(c23[30], Crc8(c23, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 28, 29, 31}));
    const chipsim::Bytes c25 = chipsim::Otp32(chipsim::Otp32Path::Crc25);
    EXPECT_NE(c25[28], 0xC0);
    EXPECT_EQ(c25[30],
              Crc8(c25, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 26, 27, 28, 29, 31}));
    // SorvelG: the CP group sums to zero.
    const chipsim::Bytes g = chipsim::OtpSorvelG();
    u32 cp = g[29] + g[18] + g[19];
    for (int i = 0; i < 8; ++i) cp += g[static_cast<size_t>(i)];
    EXPECT_EQ(cp & 0xFF, 0u);
    EXPECT_EQ(g[30], Crc8(g, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 18, 19, 28, 29, 31}));
    // The 64-byte records: DAC CRCs inside their groups.
    const chipsim::Bytes h = chipsim::DefaultOtp(0x220F, 64);
    EXPECT_EQ(h[22], Crc8(h, {46, 47, 48, 49}));
    EXPECT_EQ(h[62], Crc8(h, {50, 51, 52, 53}));
    const chipsim::Bytes d = chipsim::DefaultOtp(0x2504, 64);
    EXPECT_EQ(d[60], Crc8(d, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 36, 37, 38, 39}));
    // Broken records differ in their check byte only.
    for (u32 id : {0x2202u, 0x2208u, 0x220Fu, 0x2504u}) {
        const u32 size = (id == 0x220F || id == 0x2504) ? 64 : 32;
        const chipsim::Bytes good = chipsim::DefaultOtp(id, size);
        const chipsim::Bytes bad = chipsim::BrokenOtp(id, size);
        size_t diffs = 0;
        for (size_t i = 0; i < size; ++i) diffs += good[i] != bad[i] ? 1 : 0;
        EXPECT_EQ(diffs, 1u) << id;
    }
}

}  // namespace
