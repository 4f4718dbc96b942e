// The chip descriptor list, the chip context and the interrupt-code tables.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "IoStub/io_stub.h"
#include "iohub/io_hub.h"
#include "log_capture.h"
#include "sensor/SorvelHvSeries/hv_module.h"
#include "sensor/fp_impl.h"
#include "sensor/fp_mcu.h"
#include "sensor/fp_series.h"

namespace {

// The list as the chips are specified, row by row.
struct Row {
    const FingerPrint* fp;
    const char* name;
    u32 chipType, series, chipId;
    u8 cols, rows, navCols, navRows;
    u32 fdtBaseSize, otpSize;
    // The sizes follow the layout: twelve bits a pixel plus four CRC bytes. 108 x 88 pixels give
    // 14256 + 4 = 14260. SorvelG uses padded lines of 84 bytes, so 176 x 84 + 4 = 14788, and
    // DunmereHS uses 80 lines of 132 bytes, so 10560 + 4 = 10564.
    u32 sampleSize;     // packed frame with its CRC
    u32 navSampleSize;  // 0: no NAV frames of its own
    const ChipConfigDefault* config;
};

// The order must be that of FingerPrintList, because the list test compares the two index by
// index. A new chip needs its row at the same position here.
const Row kRows[] = {
    {&g_sorvelF, "VYX4101", 0, 1, 0x2202, 108, 88, 108, 14, 24, 32, 14260, 0, &g_sorvelFConfig},
    {&g_sorvelFn, "VYX4102", 11, 1, 0x220C, 108, 88, 108, 24, 24, 32, 14260, 0, &g_sorvelFnConfig},
    {&g_sorvelH, "VYX4104 RV2", 10, 1, 0x220F, 80, 64, 80, 12, 12, 64, 7684, 0, &g_sorvelHConfig},
    {&g_sorvelG, "VYX4103", 2, 1, 0x2208, 176, 54, 16, 54, 20, 32, 14788, 0, &g_sorvelGConfig},
    {&g_sorvelL, "VYX4105", 3, 1, 0x2205, 132, 112, 132, 24, 24, 32, 22180, 0, &g_sorvelLConfig},
    {&g_sorvelFnHv, "VYX4201", 9, 2, 0x220C, 108, 88, 108, 24, 24, 32, 14260, 0, &g_sorvelFnHvConfig},
    {&g_sorvelHuHv, "VYX4202", 13, 2, 0x220F, 80, 64, 25, 64, 16, 64, 7684, 0, &g_sorvelHuHvConfig},
    {&g_dunmereHS, "VYX4301 RV3", 12, 1, 0x2504, 80, 64, 80, 64, 12, 64, 10564, 10564, &g_dunmereHSConfig},
};

// A context of the descriptor without a hub (nothing here talks to a chip).
FingerPrintContext* NewContext(const FingerPrint* fp) {
    // The two null arguments are the hub and the ioTarget. Creation accepts that and leaves the
    // context without a hub; the caller returns the context through the same descriptor's
    // FreeContext.
    FingerPrintCreateParam p{fp, nullptr, nullptr};
    return fp->CreateContext(&p);
}

TEST(ChipTable, ListHoldsTheEightRowsInOrderWithTheirRecords) {
    // The list ends in a null entry just behind the last chip. Loops that walk it until null
    // depend on this, so it is asserted before the rows are looked at.
    ASSERT_EQ(FingerPrintList[FP_CHIP_LIST_SIZE], nullptr);
    for (u32 i = 0; i < FP_CHIP_LIST_SIZE; ++i) {
        const Row& r = kRows[i];
        SCOPED_TRACE(r.name);
        const FingerPrint* fp = FingerPrintList[i];
        // An assertion, not an expectation: with the wrong descriptor in this place each later
        // comparison of the row would fail too and hide the cause.
        ASSERT_EQ(fp, r.fp);
        const FingerPrintInfo* info = fp->Info;
        EXPECT_STREQ(info->name, r.name);
        EXPECT_EQ(info->chipType, r.chipType);
        EXPECT_EQ(info->series, r.series);
        // Both series fields are held against the one column, so the HV modules must carry 2 in
        // each of them.
        EXPECT_EQ(info->logicSeries, r.series);
        EXPECT_EQ(info->chipId, r.chipId);
        EXPECT_EQ(info->imageCols, r.cols);
        EXPECT_EQ(info->imageRows, r.rows);
        EXPECT_EQ(info->navCols, r.navCols);
        EXPECT_EQ(info->navRows, r.navRows);
        EXPECT_EQ(info->fdtBaseSize, r.fdtBaseSize);
        EXPECT_EQ(info->otpSize, r.otpSize);
        EXPECT_EQ(fp->Io, &g_defaultFpIo);
        EXPECT_EQ(fp->SetEventCallbacks, FpSetEventCallbacks);
        EXPECT_EQ(fp->Parser->FpParseImage, FpParseImage);
        // A NAV sample size of 0 in the row stands for the stub parser. Only DunmereHS, with
        // 10564, gets the real FpParseNav.
        EXPECT_EQ(fp->Parser->FpParseNav, r.navSampleSize != 0 ? FpParseNav : FpParseNavStub);
    }
}

TEST(ChipTable, LookupTakesTheFirstRowOfAnIdAndNothingElse) {
    LogCapture log;
    // The HV rows share their IDs with earlier rows and are never chosen.
    const struct {
        // This is the chip ID without its low byte. A chip that reports 0x220C01 is looked up as
        // 0x220C, and passing the unshifted value must find nothing.
        u32 id;
        const FingerPrint* expected;
    } cases[] = {
        {0x2202, &g_sorvelF}, {0x220C, &g_sorvelFn}, {0x220F, &g_sorvelH}, {0x2208, &g_sorvelG},
        {0x2205, &g_sorvelL}, {0x2504, &g_dunmereHS}, {0x0000, nullptr}, {0x2203, nullptr},
        {0x220C01, nullptr},  // the full ID, not shifted
        {0x999999, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // 0x220C stands in the list twice, for SorvelFn and for SorvelFnHv, and the earlier
        // SorvelFn wins. Moving an HV row forward would change which driver is chosen.
        EXPECT_EQ(GetFingerPrintPtr(c.id), c.expected);
    }
    // No row, no log line.
    EXPECT_EQ(log.Text(), "");
}

TEST(ChipTable, SizesOfEveryDescriptorFollowItsLayout) {
    for (const Row& r : kRows) {
        SCOPED_TRACE(r.name);
        FingerPrintContext* ctx = NewContext(r.fp);
        ASSERT_NE(ctx, nullptr);
        u32 size = 0;
        ASSERT_EQ(r.fp->Interf->FpGetImageSampleSize(ctx, &size), 1u);
        EXPECT_EQ(size, r.sampleSize);
        // The unpacked image takes two bytes a pixel, so SorvelF's 108 x 88 frame needs 19008
        // bytes against 14260 packed ones. The sample size cannot be used to size an image buffer.
        EXPECT_EQ(FpGetImageSize(r.fp->Info), static_cast<u32>(r.cols) * r.rows * 2u);
        EXPECT_EQ(FpGetNavImageSize(r.fp->Info), static_cast<u32>(r.navCols) * r.navRows * 2u);
        // Cleared so that the image size from the call before cannot pass for a NAV result.
        // Modules without NAV frames must return 0 and leave 0 here.
        size = 0;
        EXPECT_EQ(r.fp->Interf->FpGetNavSampleSize(ctx, &size), r.navSampleSize != 0 ? 1u : 0u);
        EXPECT_EQ(size, r.navSampleSize);
        // The default configuration is 224 bytes long for SorvelG, known here by its ID 0x2208,
        // and 256 bytes for the other modules.
        EXPECT_EQ(r.config->size, r.chipId == 0x2208 ? 224u : 256u);
        r.fp->FreeContext(ctx);
    }
}

TEST(ChipTable, EveryModuleReachesTheChipThroughTheCommonCommands) {
    // The slots every module shares; the module-specific ones are theirs.
    for (const Row& r : kRows) {
        SCOPED_TRACE(r.name);
        const FpInterf* f = r.fp->Interf;
        // SorvelG is the exception for register reads only; its writes still go through the common
        // command checked next.
        EXPECT_EQ(f->FpReadReg, r.chipId == 0x2208 ? SorvelGMcuReadRegister : FpMcuReadRegister);
        EXPECT_EQ(f->FpWriteReg, FpMcuWriteRegister);
        EXPECT_EQ(f->FpResetFingerPrint, FpMcuResetFingerPrint);
        EXPECT_EQ(f->GetChipId, SorvelGetChipId);
        EXPECT_EQ(f->FpGetOtp, FpMcuGetOtp);
        EXPECT_EQ(f->FpSwitchToFFMode, FpMcuSwitchToFFMode);
        EXPECT_EQ(f->FpSwitchToIdleMode, FpMcuSwitchToIdleMode);
        EXPECT_EQ(f->FpSwitchToSleepMode, FpMcuSwitchToSleepMode);
        EXPECT_EQ(f->InterruptIsr, InterruptIsrStub);
        EXPECT_EQ(f->FpExecCmd, FpExecCmdStub);
        // Sample conversion: not for SorvelG's layout.
        EXPECT_EQ(f->FpConvertImageSample, r.chipId == 0x2208 ? FpConvertImageSampleStub : FpConvertImageSample);
    }
    EXPECT_EQ(g_sorvelF.Interf->FpSetRegDac, SorvelSetRegDac);
    EXPECT_EQ(g_sorvelF.Interf->FpGetRegDac, SorvelGetRegDac);
    EXPECT_EQ(g_sorvelF.Interf->FpSwitchToFdtDown, FpMcuSwitchToFdtDown);
    EXPECT_EQ(g_dunmereHS.Interf->FpSwitchToFdtUp, FpMcuSwitchToFdtUp);
    // The HV modules differ between themselves: SorvelFnHv keeps the common DAC access, while
    // SorvelHuHv sets its DAC with a function of its own and has only a stub in the plain image
    // slot.
    EXPECT_EQ(g_sorvelFnHv.Interf->FpGetImageHv, SorvelHvSerMcuGetImage);
    EXPECT_EQ(g_sorvelFnHv.Interf->FpGetRegDac, SorvelGetRegDac);
    EXPECT_EQ(g_sorvelFnHv.Interf->FpSetRegDac, SorvelSetRegDac);
    EXPECT_EQ(g_sorvelHuHv.Interf->FpSetRegDac, HuHvSetDac);
    EXPECT_EQ(g_sorvelHuHv.Interf->FpGetImage, FpGetImageStub);
}

TEST(ChipContext, CreationChecksItsArgumentsAndFillsTheIoHead) {
    LogCapture log;
    IoHub* hub = IoHubCreate(&log);  // any non-NULL target
    ASSERT_NE(hub, nullptr);
    FingerPrintCreateParam given{&g_sorvelF, hub, nullptr};
    // The parameters are valid here, so the refusal is due to the size alone: 167 bytes is one too
    // few and 168 is the smallest size accepted. The next call turns it round, with a good size
    // and no parameters.
    EXPECT_EQ(_FpCreateContext(167, &given), nullptr);
    EXPECT_TRUE(log.Contains("invalid param"));
    EXPECT_EQ(_FpCreateContext(168, nullptr), nullptr);

    FingerPrintContext* ctx = _FpCreateContext(168, &given);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->io.tag, 0x44223388u);
    EXPECT_EQ(ctx->io.hub, hub);
    EXPECT_EQ(ctx->io.ackTimeoutMs, 200u);
    EXPECT_EQ(ctx->io.dataInTimeoutMs, 1500u);
    // This flag decides who frees the hub. It is 0 for a hub that was passed in and 1 for one that
    // creation made itself.
    EXPECT_EQ(ctx->ownsHub, 0u);
    EXPECT_EQ(ctx->fingerPrint, &g_sorvelF);
    EXPECT_EQ(ctx->fdtDiff, 0u);
    EXPECT_EQ(ctx->tcode, 0u);
    EXPECT_EQ(FpGetIoHub(ctx), hub);
    // A hub that was given stays with its owner.
    FpFreeContext(ctx);
    // The hub is used once more after the context is gone. Had FpFreeContext released it, this
    // call would touch freed memory, and the IoHubFree below would free it twice.
    EXPECT_EQ(IoHubSetIoTarget(hub, &given), 1u);
    IoHubFree(hub);

    // One made on the ioTarget belongs to the context (the leak checker of
    // the sanitizer build sees it freed).
    FingerPrintCreateParam onTarget{&g_sorvelF, nullptr, &given};
    // With no hub but an ioTarget, creation makes a hub on that target. The address of the earlier
    // parameter block serves merely as a recognisable pointer.
    ctx = g_sorvelF.CreateContext(&onTarget);
    ASSERT_NE(ctx, nullptr);
    EXPECT_NE(ctx->io.hub, nullptr);
    EXPECT_EQ(ctx->ownsHub, 1u);
    EXPECT_EQ(IoHubGetIoTarget(ctx->io.hub), &given);
    g_sorvelF.FreeContext(ctx);

    // Neither: no hub.
    FingerPrintCreateParam none{&g_sorvelF, nullptr, nullptr};
    ctx = g_sorvelF.CreateContext(&none);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->io.hub, nullptr);
    g_sorvelF.FreeContext(ctx);
    FpFreeContext(nullptr);  // logged, nothing else
}

TEST(ChipContext, SorvelHuHvHasTheLargerContext) {
    // Its extra field lies behind the common ones: writing it must stay
    // inside the allocation (the sanitizer build checks).
    FingerPrintContext* ctx = NewContext(&g_sorvelHuHv);
    ASSERT_NE(ctx, nullptr);
    // Fills everything from the end of the common context up to byte 176. With an allocation of
    // only the common size this would write past its end.
    memset(reinterpret_cast<u8*>(ctx) + FP_CHIP_CONTEXT_SIZE, 0xA5, 176 - FP_CHIP_CONTEXT_SIZE);
    g_sorvelHuHv.FreeContext(ctx);
}

// Only the address matters; the test compares pointers and does not call it.
void Callback(void*, void*) {}

TEST(ChipContext, EventCallbacksAreCopiedOrCleared) {
    FingerPrintContext* ctx = NewContext(&g_sorvelFn);
    ASSERT_NE(ctx, nullptr);
    const IoEvtTable table = {Callback, Callback, Callback, Callback, Callback, Callback, Callback, nullptr};
    int user = 0;
    EXPECT_EQ(FpSetEventCallbacks(ctx, &table, &user), 1u);
    EXPECT_EQ(ctx->events.EvtFdt, Callback);
    EXPECT_EQ(ctx->events.EvtIoFailed, Callback);
    EXPECT_EQ(ctx->events.reserved, nullptr);  // never called, never kept
    EXPECT_EQ(ctx->eventUserData, &user);
    // A null table clears the user data as well, even though a pointer to it is passed in the same
    // call.
    EXPECT_EQ(FpSetEventCallbacks(ctx, nullptr, &user), 1u);
    const IoEvtTable cleared = {};
    EXPECT_EQ(memcmp(&ctx->events, &cleared, sizeof(cleared)), 0);
    EXPECT_EQ(ctx->eventUserData, nullptr);
    EXPECT_EQ(FpSetEventCallbacks(nullptr, &table, &user), 0u);
    g_sorvelFn.FreeContext(ctx);
}

TEST(ChipInterrupts, CodesGiveEachModuleItsEventBits) {
    // code: SorvelF, the common column, SorvelH (and the HV twins).
    const struct {
        // Input code, then the expected bits for the three columns. Code 2 gives 0x80 on SorvelF
        // but 0x08 elsewhere, and 1024 is known to the third column alone. Combined codes are not
        // split: 130 gives just 0x40, as 128 does, while 3 falls to 0x200 like other codes without
        // an entry.
        u32 code, f, common, h;
    } cases[] = {
        {0, 0, 0, 0},          {1, 0x01, 0x01, 0x01},       {2, 0x80, 0x08, 0x08},
        {4, 0x02, 0x02, 0x02}, {8, 0x04, 0x04, 0x04},       {16, 0x100, 0x100, 0x100},
        {32, 0, 0, 0},         {64, 0, 0, 0},               {128, 0x40, 0x40, 0x40},
        {130, 0x40, 0x40, 0x40}, {256, 0x200, 0x20, 0x20},  {512, 0x200, 0x10, 0x10},
        {1024, 0x200, 0x200, 0x400}, {3, 0x200, 0x200, 0x200}, {0xFFFF, 0x200, 0x200, 0x200},
    };
    const struct {
        const FingerPrint* fp;
        // Selects the result column: 0 for f, 1 for common, 2 for h. SorvelFnHv follows the common
        // column and SorvelHuHv follows SorvelH.
        int column;
    } modules[] = {{&g_sorvelF, 0},   {&g_sorvelFn, 1},   {&g_sorvelG, 1},   {&g_sorvelL, 1},
                   {&g_dunmereHS, 1}, {&g_sorvelFnHv, 1}, {&g_sorvelH, 2}, {&g_sorvelHuHv, 2}};
    for (const auto& m : modules) {
        FingerPrintContext* ctx = NewContext(m.fp);
        ASSERT_NE(ctx, nullptr);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(m.fp->Info->name) + " code " + std::to_string(c.code));
            // A value no case expects, so a parser that returns 1 without writing the bits fails,
            // also for codes 0, 32 and 64, whose result is 0.
            u32 bits = 0xDEAD;
            // The call succeeds for unknown codes too. They show in the bits, and a return of 0 is
            // kept for null arguments, as checked after the loop.
            ASSERT_EQ(m.fp->Parser->FpParseInt(ctx, c.code, &bits), 1u);
            EXPECT_EQ(bits, m.column == 0 ? c.f : m.column == 1 ? c.common : c.h);
        }
        u32 bits = 0;
        EXPECT_EQ(m.fp->Parser->FpParseInt(ctx, 1, nullptr), 0u);
        EXPECT_EQ(m.fp->Parser->FpParseInt(nullptr, 1, &bits), 0u);
        m.fp->FreeContext(ctx);
    }
}

}  // namespace
