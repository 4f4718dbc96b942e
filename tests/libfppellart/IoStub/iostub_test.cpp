// Default interface tables: every slot logs under its stub's own name with
// the stub's exact text and level, and returns the neutral value.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../common/log_capture.h"
#include "IoStub/io_stub.h"

namespace {

// Checks the default interface tables by calling each listed stub and comparing what it returns
// and logs. A slot pairs the function name expected in the log with a lambda that makes the call
// and reduces its result to a u32, where 0 is the neutral answer. The tests build lists of slots
// and hand them to CheckSlots, which captures the log around each call and lets Logged search it.
// Because the expected name is the stub's own, a table entry wired to another stub fails even
// though both return 0. The last test compares the descriptor's pointers with the tables
// themselves.
struct Slot {
    const char* stub;
    std::function<u32()> call;
};

// "[level][file][function :line] >> text"
bool Logged(const LogCapture& log, const char* level, const char* function, const char* text) {
    // Works on one copy of the captured text, since the positions found below are only meaningful
    // within the same string.
    std::string all = log.Text();
    std::string levelTag = std::string("[") + level + "]";
    // The leading "][" pins the start of the name, so a longer name that merely ends in this one
    // is not taken for it. The end of the name is checked separately, by the loop.
    std::string funcTag = std::string("][") + function;
    // Starting at " >> " and ending at "\r\n" makes the comparison cover the whole message: a
    // different spelling or extra words after the text fail.
    std::string tail = std::string(" >> ") + text + "\r\n";
    // For GetChipIdStub, 13 characters, 11 spaces of padding follow, so the character after the
    // match is a space. A name that fills all 24 columns, such as FpGetImageSampleSizeStub, is
    // followed directly by the colon. Any other character there means that the match is only the
    // beginning of a longer name.
    size_t pos = all.find(funcTag);
    // The name is padded to 24 columns, then ":line".
    while (pos != std::string::npos && all.find_first_of(" :", pos + funcTag.size()) != pos + funcTag.size()) {
        // Moving on by one character guarantees progress, so the loop ends either at a complete
        // name or at npos.
        pos = all.find(funcTag, pos + 1);
    }
    // Without this return, npos would go on into the line search below as if it were a position.
    // Only the first line with the complete name is judged; later ones are not tried.
    if (pos == std::string::npos) return false;
    size_t lineStart = all.rfind('\n', pos);
    // On the first line of the capture there is no newline before the match, so the line starts at
    // 0; otherwise it starts just after the newline.
    lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
    // If the line has no newline, lineEnd is npos and the length below wraps around. The result is
    // still false, because whatever substr returns then cannot end in "\r\n".
    size_t lineEnd = all.find('\n', pos);
    std::string line = all.substr(lineStart, lineEnd - lineStart + 1);
    // The size test has to come before compare: with a line shorter than the tail, the unsigned
    // subtraction would wrap and compare would throw std::out_of_range.
    return line.find(levelTag) != std::string::npos && line.size() >= tail.size() &&
           line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
}

// Calls every slot and checks its result and its one log line.
void CheckSlots(const std::vector<Slot>& slots, const char* level, const char* text) {
    // One level and one text apply to the whole list, so stubs that log differently need separate
    // calls.
    for (const Slot& s : slots) {
        // A new capture for each slot keeps an earlier line from satisfying a later check. This
        // matters where a name occurs twice in a list, as IoReadRawStub does. It must exist before
        // the call below, whose output it collects.
        LogCapture log;
        // EXPECT rather than ASSERT lets the remaining slots run after a failure, and the stub's
        // name in the message tells which one failed.
        EXPECT_EQ(s.call(), 0u) << s.stub;
        EXPECT_TRUE(Logged(log, level, s.stub, text)) << s.stub << "\n" << log.Text();
    }
}

// Calls go through the table, so they test its wiring as well as the stubs. The lambdas capture
// the locals by reference, which holds because CheckSlots runs them before this function returns.
// What the stubs leave in the buffers is not checked.
TEST(DefaultTables, ChipInterfaceSlots) {
    const FpInterf& t = g_defaultFpInterf;
    u8 buf[8] = {};
    u16 w[4] = {};
    u32 n = 0;
    u8* list = nullptr;
    const std::vector<Slot> slots = {
        {"InterruptIsrStub", [&] { return t.InterruptIsr(nullptr); }},
        {"FpExecCmdStub", [&] { return t.FpExecCmd(nullptr); }},
        {"FpReadRegStub", [&] { return t.FpReadReg(nullptr, 1, buf, 1); }},
        {"FpWriteRegStub", [&] { return t.FpWriteReg(nullptr, 1, buf, 1); }},
        {"FpResetFingerPrintStub", [&] { return t.FpResetFingerPrint(nullptr, &n); }},
        {"GetChipIdStub", [&] { return t.GetChipId(nullptr, buf); }},
        {"FpGetChipConfigStub", [&] { return t.FpGetChipConfig(nullptr, buf, 1, &list, &n); }},
        {"FpDownloadChipConfigStub", [&] { return t.FpDownloadChipConfig(nullptr, buf, 1); }},
        {"FpGetOtpStub", [&] { return t.FpGetOtp(nullptr, buf, 1); }},
        {"FpCheckOtpStub", [&] { return t.FpCheckOtp(nullptr, buf, 1); }},
        {"FpGetFdtInitParamStub", [&] { return t.FpGetFdtInitParam(nullptr, nullptr); }},
        {"FpGetOtpDetailsStub", [&] { return t.FpGetOtpDetails(nullptr, nullptr); }},
        {"FpGetImageStub", [&] { return t.FpGetImage(nullptr, buf, 1); }},
        {"FpGetImageHvStub", [&] { return t.FpGetImageHv(nullptr, nullptr, buf, 1); }},
        {"FpGetImageSampleSizeStub", [&] { return t.FpGetImageSampleSize(nullptr, &n); }},
        {"FpConvertImageSampleStub", [&] { return t.FpConvertImageSample(nullptr, buf, 1, w, 1); }},
        {"FpGetFdtManualBaseStub", [&] { return t.FpGetFdtManualBase(nullptr, w, 1, buf, 1, w, 1); }},
        {"FpGetNavBaseStub", [&] { return t.FpGetNavBase(nullptr, buf, 1); }},
        {"FpGetNavSampleSizeStub", [&] { return t.FpGetNavSampleSize(nullptr, &n); }},
        {"FpGetFdtDeltaStub", [&] { return t.FpGetFdtDelta(nullptr, w); }},
        {"FpCalcFdtUpBaseStub", [&] { return t.FpCalcFdtUpBase(nullptr, 1, buf, 1, buf); }},
        {"FpCalcFdtDownBaseStub", [&] { return t.FpCalcFdtDownBase(nullptr, buf, 1, buf); }},
        {"FpSwitchToFdtDownStub", [&] { return t.FpSwitchToFdtDown(nullptr, buf, 1); }},
        {"FpSwitchToFdtUpStub", [&] { return t.FpSwitchToFdtUp(nullptr, buf, 1); }},
        {"FpSwitchToFFModeStub", [&] { return t.FpSwitchToFFMode(nullptr, buf, 1); }},
        {"FpSwitchToIdleModeStub", [&] { return t.FpSwitchToIdleMode(nullptr); }},
        {"FpSwitchToSleepModeStub", [&] { return t.FpSwitchToSleepMode(nullptr); }},
        {"FpGetRegDacStub", [&] { return t.FpGetRegDac(nullptr, 0, w); }},
        {"FpSetRegDacStub", [&] { return t.FpSetRegDac(nullptr, 0, nullptr); }},
        // Not in the default table, used by chip tables.
        {"FpGetDacByPurposeStub", [&] { return FpGetDacByPurposeStub(nullptr, 0, w); }},
        {"FpGetImageForMP", [&] { return FpGetImageForMP(nullptr, 0, buf, buf, 1); }},
    };
    CheckSlots(slots, "error", "not implemented");
    // These two entries are null in the default table, so calling through it would crash; that is
    // why their stubs are called directly in the list above.
    EXPECT_EQ(t.FpGetDacByPurpose, nullptr);
    EXPECT_EQ(t.FpGetImageForMP, nullptr);
}

// Covers four tables in one list. The raw read and write entries of g_defaultMcuIo and
// g_defaultFpIo are expected to log the same function names, so each name is listed once per
// table.
TEST(DefaultTables, McuParserIoAndChipParserSlots) {
    McuMsgView msg{};
    McuFdtRecord fdt{};
    McuAckRecord ack{};
    McuRegRecord reg{};
    McuDataRecord data{};
    McuNoticeRecord notice{};
    McuTlsConnRecord tls{};
    McuImageRecord image{};
    u8 buf[4] = {};
    u32 bits = 0;
    const McuParser& p = g_defaultMcuParser;
    const std::vector<Slot> slots = {
        {"McuParseFdtStub", [&] { return p.ParseFdt(nullptr, &msg, &fdt); }},
        {"McuParseMsgStub", [&] { return p.ParseMsg(nullptr, &msg, &ack); }},
        {"McuParseRegRwStub", [&] { return p.ParseRegRw(nullptr, &msg, &reg); }},
        {"McuParseChipConfigStub", [&] { return p.ParseChipCfg(nullptr, &msg, &data); }},
        {"McuParseUpdateFwStub", [&] { return p.ParseUpdateFW(nullptr, &msg, &data); }},
        {"McuParseOtherStub", [&] { return p.ParseOther(nullptr, &msg, &data); }},
        {"McuParseNoticeStub", [&] { return p.ParseNotice(nullptr, &msg, &notice); }},
        {"McuParseTlsConnStub", [&] { return p.ParseTlsConn(nullptr, &msg, &tls); }},
        {"McuParseProductionStub", [&] { return p.ParseProduction(nullptr, &msg, &data); }},
        {"McuParseTlsPovStub", [&] { return p.ParseTlsPov(nullptr, &msg, &data); }},
        {"IoReadRawStub", [&] { return g_defaultMcuIo.ReadRaw(nullptr, nullptr, buf, 1, 0); }},
        {"IoWriteRawStub", [&] { return g_defaultMcuIo.WriteRaw(nullptr, nullptr, buf, 1); }},
        {"IoSendCmdStub", [&] { return g_defaultMcuIo.SendCmd(nullptr, nullptr, 0xA8, buf, 1, 1); }},
        {"IoWriteTlsStub", [&] { return g_defaultMcuIo.WriteTls(nullptr, nullptr, buf, 1); }},
        {"IoReadRawStub", [&] { return g_defaultFpIo.IoReadRaw(nullptr, nullptr, buf, 1, 0); }},
        {"IoWriteRawStub", [&] { return g_defaultFpIo.IoWriteRaw(nullptr, nullptr, buf, 1); }},
        {"IoReadRegStub", [&] { return g_defaultFpIo.IoReadReg(nullptr, nullptr, 2, buf, 1); }},
        {"IoWriteRegStub", [&] { return g_defaultFpIo.IoWriteReg(nullptr, nullptr, 2, buf, 1); }},
        {"FpParseImageStub", [&] { return g_defaultFpParser.FpParseImage(nullptr, buf, 1, &image); }},
        {"FpParseNavStub", [&] { return g_defaultFpParser.FpParseNav(nullptr, buf, 1, &data); }},
        {"FpParseIntStub", [&] { return g_defaultFpParser.FpParseInt(nullptr, 8, &bits); }},
    };
    CheckSlots(slots, "error", "not implemented");
}

// These stubs are called directly and not through a table, so this test covers their result and
// log line but says nothing about which table entry holds them.
TEST(DefaultTables, McuInterfaceStubs) {
    u64 caps = 0;
    u32 n = 0;
    char text[8];
    u8 buf[4] = {};
    McuFdtRecord fdt{};
    const std::vector<Slot> slots = {
        {"McuRecvPackageStub", [&] { return McuRecvPackageStub(nullptr, buf, 1); }},
        {"SelfCheckStub", [&] { return SelfCheckStub(nullptr); }},
        {"McuGetCapacitesStub", [&] { return McuGetCapacitesStub(nullptr, &caps); }},
        {"McuSendNopStub", [&] { return McuSendNopStub(nullptr); }},
        {"McuResetMcuStub", [&] { return McuResetMcuStub(nullptr, 0); }},
        {"McuResetFpAndMcuStub", [&] { return McuResetFpAndMcuStub(nullptr); }},
        {"McuGetFirmwareVersionStub", [&] { return McuGetFirmwareVersionStub(nullptr, text, sizeof(text)); }},
        {"McuEraseAppStub", [&] { return McuEraseAppStub(nullptr, 200); }},
        {"McuUpdateIapStub", [&] { return McuUpdateIapStub(nullptr); }},
        {"McuUpdateAppStub", [&] { return McuUpdateAppStub(nullptr, &n); }},
        {"McuUpdateFirmwareStub", [&] { return McuUpdateFirmwareStub(nullptr, &n); }},
        {"McuProcessPskStub", [&] { return McuProcessPskStub(nullptr); }},
        {"McuStartTlsStub", [&] { return McuStartTlsStub(nullptr); }},
        {"McuStopTlsStub", [&] { return McuStopTlsStub(nullptr); }},
        {"McuGetTlsStatusStub", [&] { return McuGetTlsStatusStub(nullptr); }},
        {"McuSetDrvStateStub", [&] { return McuSetDrvStateStub(nullptr, 1); }},
        {"McuSetPovCfgStub", [&] { return McuSetPovCfgStub(nullptr, buf, 1); }},
        {"McuSetEcCtrlStub", [&] { return McuSetEcCtrlStub(nullptr, 1, 0); }},
        {"McuSwitchToSleepModeStub", [&] { return McuSwitchToSleepModeStub(nullptr, &fdt); }},
        {"McuWakeUpStub", [&] { return McuWakeUpStub(nullptr); }},
        {"McuSetSsoStub", [&] { return McuSetSsoStub(nullptr, buf, 1); }},
        {"McuPovImageCheckStub", [&] { return McuPovImageCheckStub(nullptr); }},
        {"McuHotplugEventStub", [&] { return McuHotplugEventStub(nullptr, 1, nullptr); }},
    };
    CheckSlots(slots, "error", "not implemented");
}

// CheckSlots compares the text byte for byte, so the spelling here has to stay equal to the one
// the stubs log. Functions that return a pointer are mapped to 0 for null and 1 otherwise. For
// those that return nothing the lambda supplies the 0 itself, so only their log line is really
// tested.
TEST(DefaultTables, StubsWithTheOtherSpelling) {
    const std::vector<Slot> warnings = {
        {"FpSetEventCallbacksStub", [] { return FpSetEventCallbacksStub(nullptr, nullptr, nullptr); }},
        {"McuSetEventCallbacksStub", [] { return McuSetEventCallbacksStub(nullptr, nullptr, nullptr); }},
        {"McuSetFpStub", [] { return McuSetFpStub(nullptr, nullptr, nullptr); }},
        {"LogicBrokenCheckGetDataStub", [] { return LogicBrokenCheckGetDataStub(); }},
        {"LogicBrokenCheckGetPixelNumStub", [] { return LogicBrokenCheckGetPixelNumStub(); }},
        {"FpCreateContextStub", [] { return g_defaultFingerPrint.CreateContext(nullptr) == nullptr ? 0u : 1u; }},
        {"FpFreeContextStub", [] { g_defaultFingerPrint.FreeContext(nullptr); return 0u; }},
        {"IoEvtFdtStub", [] { g_defaultIoEvtTable.EvtFdt(nullptr, nullptr); return 0u; }},
        {"IoEvtNoticeStub", [] { g_defaultIoEvtTable.EvtNotice(nullptr, nullptr); return 0u; }},
        {"IoEvtImageStub", [] { g_defaultIoEvtTable.EvtImage(nullptr, nullptr); return 0u; }},
        {"IoEvtTlsConnStub", [] { g_defaultIoEvtTable.EvtTlsConn(nullptr, nullptr); return 0u; }},
        {"IoEvtMcuPowerLostStub", [] { g_defaultIoEvtTable.EvtMcuPowerLost(nullptr, nullptr); return 0u; }},
        {"IoEvtIoFailedStub", [] { g_defaultIoEvtTable.EvtIoFailed(nullptr, nullptr); return 0u; }},
    };
    // The level includes its leading space, which makes it five characters wide like "error"; the
    // tag searched for is "[ warn]".
    CheckSlots(warnings, " warn", "not implementd");
    // Same text as the list above but logged as an error, hence a second list and a second call.
    const std::vector<Slot> errors = {
        {"GetIoHubStub", [] { return g_defaultFingerPrint.GetIoHub(nullptr) == nullptr ? 0u : 1u; }},
        {"LogicQueryDataStub", [] { return LogicQueryDataStub(nullptr, nullptr); }},
        {"UpdateFdtUpBaseStub", [] { return UpdateFdtUpBaseStub(nullptr, nullptr, 0); }},
    };
    CheckSlots(errors, "error", "not implementd");
    // The table's two members that are not called above must start out null.
    EXPECT_EQ(g_defaultIoEvtTable.reserved, nullptr);
    EXPECT_EQ(g_defaultIoEvtTable.user, nullptr);
}

// Compares addresses, not contents: a copy of a default table with identical entries would fail
// here.
TEST(DefaultTables, DefaultDescriptorPointsAtTheDefaultTables) {
    EXPECT_EQ(g_defaultFingerPrint.Interf, &g_defaultFpInterf);
    EXPECT_EQ(g_defaultFingerPrint.Parser, &g_defaultFpParser);
    EXPECT_EQ(g_defaultFingerPrint.Io, &g_defaultFpIo);
    // ASSERT stops the test on a null pointer, because the next two checks dereference it.
    ASSERT_NE(g_defaultFingerPrint.Info, nullptr);
    EXPECT_EQ(g_defaultFingerPrint.Info->chipId, 0u);
    EXPECT_STREQ(g_defaultFingerPrint.Info->name, "");
}

}  // namespace
