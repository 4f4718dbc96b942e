// Link frames and message parsers without any link: golden frames of each
// type, the receiver's checksum rule, the version text split, and the
// parsers' handling of short and odd messages.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "IoStub/io_stub.h"
#include "common/wq_mem.h"
#include "iohub/io_hub.h"
#include "log_capture.h"
#include "mcu/mcu_cmd.h"
#include "mcu/mcu_context.h"
#include "mcu/mcu_frame.h"
#include "mcu/mcu_stm32.h"
#include "mcu_sim.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Returns exactly what the builder wrote: the buffer gets the 8 bytes of frame overhead plus 3
// spare ones filled with 0xEE, then is cut to the returned length. A wrong length therefore shows
// up as missing or 0xEE bytes, and a refusal (0) as an empty vector.
Bytes Cmd(u8 cmd, const Bytes& payload, bool sum = true) {
    Bytes out(payload.size() + 8 + 3, 0xEE);
    const u32 n = McuBuildCmdFrame(cmd, payload.data(), static_cast<u32>(payload.size()), sum ? 1 : 0, out.data(),
                                   static_cast<u32>(out.size()));
    out.resize(n);
    return out;
}

TEST(McuFrameTest, CommandFramesMatchGoldenBytes) {
    // Layout of each golden frame: 0xA0, payload + 4 as a low-first 16-bit length, the sum of
    // those three bytes, the command, payload + 1 as a second low-first length, the payload, and
    // the checksum. The no-op has 4 payload bytes, so the lengths are 8 and 5, the header sum is
    // 0xA0 + 0x08 = 0xA8 and the checksum is 0xAA - 5 = 0xA5. Without a checksum the last byte is
    // the fixed marker 0x88.
    struct Case {
        u8 cmd;
        Bytes payload;
        bool sum;
        Bytes frame;
    } cases[] = {
        // The no-op with its four zero bytes.
        {0x00, {0, 0, 0, 0}, true, {0xA0, 0x08, 0x00, 0xA8, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0xA5}},
        // Version read: 0xAA - (0xA8 + 3) = 0xFF.
        {0xA8, {0, 0}, true, {0xA0, 0x06, 0x00, 0xA6, 0xA8, 0x03, 0x00, 0x00, 0x00, 0xFF}},
        // MCU reset 0x3202: 0xAA - (0xA2 + 3 + 0x02 + 0x32) = 0xD1.
        {0xA2, {0x02, 0x32}, true, {0xA0, 0x06, 0x00, 0xA6, 0xA2, 0x03, 0x00, 0x02, 0x32, 0xD1}},
        // Register read of 4 bytes at 0: 0xAA - (0x82 + 6 + 4) = 0x1E.
        {0x82, {0, 0, 0, 4, 0}, true, {0xA0, 0x09, 0x00, 0xA9, 0x82, 0x06, 0x00, 0, 0, 0, 4, 0, 0x1E}},
        // Sender asking for no checksum.
        {0x60, {0x01, 0x00}, false, {0xA0, 0x06, 0x00, 0xA6, 0x60, 0x03, 0x00, 0x01, 0x00, 0x88}},
        // Empty payload: the smallest frame.
        {0xB0, {}, true, {0xA0, 0x04, 0x00, 0xA4, 0xB0, 0x01, 0x00, 0xF9}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Cmd(c.cmd, c.payload, c.sum), c.frame) << "cmd 0x" << std::hex << int(c.cmd);
        // The simulated MCU builds the same bytes on its side.
        EXPECT_EQ(mcusim::wire::CmdFrame(c.cmd, c.payload, c.sum), c.frame);
    }
}

TEST(McuFrameTest, LengthFieldsCarryTheHighByte) {
    // 300 bytes push both length fields past 0xFF, and the payload sum past one byte as well.
    Bytes payload(300, 0x01);
    Bytes f = Cmd(0xF0, payload);
    ASSERT_EQ(f.size(), 308u);
    EXPECT_EQ(f[1], 0x30);  // 304 = 0x130
    EXPECT_EQ(f[2], 0x01);
    EXPECT_EQ(f[3], static_cast<u8>(0xA0 + 0x30 + 0x01));
    EXPECT_EQ(f[5], 0x2D);  // 301 = 0x12D
    EXPECT_EQ(f[6], 0x01);
    // The whole sum is 586, and 170 - 586 = -416, which is 0x60 modulo 256; the cast does the same
    // wrap that the builder must do.
    EXPECT_EQ(f.back(), static_cast<u8>(0xAA - (0xF0 + 0x2D + 0x01 + 300)));
}

TEST(McuFrameTest, TlsFramesMatchGoldenBytes) {
    const Bytes record = {0x16, 0x03, 0x03, 0x00, 0x05};
    Bytes out(16, 0xEE);
    // A TLS frame is a 4-byte header and the bare record, 4 + 5 = 9 bytes. It has no inner
    // command, no second length and no trailing checksum.
    ASSERT_EQ(McuBuildTlsFrame(record.data(), 5, out.data(), 16), 9u);
    out.resize(9);
    const Bytes golden = {0xB0, 0x05, 0x00, 0xB5, 0x16, 0x03, 0x03, 0x00, 0x05};
    EXPECT_EQ(out, golden);
    EXPECT_EQ(mcusim::wire::TlsFrame(record), golden);
}

TEST(McuFrameTest, OversizedFramesAreRefused) {
    // The buffers are larger than the biggest legal frame (0xFFFB + 8 = 0x10003 bytes) and still
    // have room for one byte more, so the refusal of MCU_CMD_MAX_PAYLOAD + 1 comes from the length
    // field and not from the capacity check.
    std::vector<u8> big(0x10000 + 8);
    std::vector<u8> out(0x10000 + 8);
    const u32 cap = static_cast<u32>(out.size());
    // The frame length field (payload + 4) is 16 bits wide.
    EXPECT_EQ(McuBuildCmdFrame(0x90, big.data(), MCU_CMD_MAX_PAYLOAD, 1, out.data(), cap), 0xFFFBu + 8);
    // 0xFFFB + 4 = 0xFFFF, the last value the field can hold; one more payload byte would wrap it
    // to 0.
    EXPECT_EQ(out[1], 0xFF);
    EXPECT_EQ(out[2], 0xFF);
    EXPECT_EQ(McuBuildCmdFrame(0x90, big.data(), MCU_CMD_MAX_PAYLOAD + 1, 1, out.data(), cap), 0u);
    EXPECT_EQ(McuBuildTlsFrame(big.data(), MCU_TLS_MAX_RECORD + 1, out.data(), cap), 0u);
    // Output too small.
    EXPECT_EQ(McuBuildCmdFrame(0x00, big.data(), 4, 1, out.data(), 11), 0u);
}

TEST(McuFrameTest, ReceiverChecksumRule) {
    // A message is the payload followed by its checksum byte.
    auto message = [](u8 cmd, Bytes payload) {
        // The checksum argument is computed before push_back grows the vector, so it covers the
        // payload alone.
        payload.push_back(McuMessageChecksum(cmd, payload.data(), static_cast<u32>(payload.size())));
        return payload;
    };
    // The failing and skipping rows end in a byte that is not the right sum by the frame formula.
    // For VYX under 0xA8 that would be 0xAA - (0xA8 + 4 + 0x107) = 0xF7 modulo 256, so 0x00 fails
    // and 0x88 passes only as the marker.
    struct Case {
        const char* name;
        u16 cmd;
        Bytes data;
        u32 ok;
    } cases[] = {
        {"good sum", 0xA8, message(0xA8, {'V', 'Y', 'X'}), 1},
        {"bad sum", 0xA8, {'V', 'Y', 'X', 0x00}, 0},
        {"no-sum marker", 0xA8, {'V', 'Y', 'X', 0x88}, 1},
        {"image group skips the sum", 0x20, {1, 2, 3, 4}, 1},
        {"image group 0x2E", 0x2E, {9}, 1},
        {"POV image skips the sum", 0xD2, {1, 2, 3}, 1},
        {"ack", 0xB0, message(0xB0, {0xA8, 0x00}), 1},
        {"ack with a wrong sum", 0xB0, {0xA8, 0x00, 0x00}, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(McuMessageSumOk(c.cmd, static_cast<u32>(c.data.size()), c.data.data()), c.ok) << c.name;
    }
}

TEST(McuFrameTest, FirmwareVersionSplit) {
    FirmwareVersion v;
    // The text is split at its underscores into chip, platform, mode and number. All four must be
    // there: the two- and three-part texts below are refused.
    ASSERT_EQ(ExtractFirmwareVersion("VYX4301_ST411SEC_APP_12131", &v), 1u);
    EXPECT_STREQ(v.text, "VYX4301_ST411SEC_APP_12131");
    EXPECT_STREQ(v.chip, "VYX4301");
    EXPECT_STREQ(v.platform, "ST411SEC");
    EXPECT_STREQ(v.mode, "APP");
    EXPECT_STREQ(v.number, "12131");

    LogCapture log;
    EXPECT_EQ(ExtractFirmwareVersion("VYX_ST411SEC", &v), 0u);
    EXPECT_TRUE(log.Contains("bad format"));
    EXPECT_EQ(ExtractFirmwareVersion("VYX_ST411SEC_APP", &v), 0u);

    // 31 characters is the longest platform accepted. One more is refused, not shortened, and the
    // number field is held to the same limit.
    const std::string field31(31, 'x');
    EXPECT_EQ(ExtractFirmwareVersion(("VYX_" + field31 + "_IAP_1").c_str(), &v), 1u);
    EXPECT_EQ(v.platform, field31);
    EXPECT_EQ(ExtractFirmwareVersion(("VYX_" + field31 + "x_IAP_1").c_str(), &v), 0u);
    EXPECT_EQ(ExtractFirmwareVersion(("VYX_ST_IAP_" + field31 + "x").c_str(), &v), 0u);
    // A text longer than the 128-byte record is cut at 127 characters.
    const std::string longText = "A_B_C_" + std::string(200, '9');
    // The cut leaves 127 - 6 = 121 digits in the last field, still far over 31, so the shortened
    // text is refused too.
    EXPECT_EQ(ExtractFirmwareVersion(longText.c_str(), &v), 0u);
}

// ---- parsers ------------------------------------------------------------------

McuMsgView View(u16 cmd, const Bytes& data) { return McuMsgView{cmd, data.data(), static_cast<u32>(data.size())}; }

// Bits 1 to 3 of the command form the sub-code that picks the record's shape: 0xB0 is 0, 0xB2 is 1
// and 0xB4 is 2, which has no parser. The views only point into the vectors, so d and one must
// outlive them.
TEST(McuParserTest, AcknowledgementRecords) {
    const McuParser& p = g_mcuCommonParser;
    McuAckRecord ack;
    // Acknowledged command, flags (0x02 is power lost), checksum. The last byte is not the right
    // sum, yet the parse succeeds: the parser leaves that check to McuMessageSumOk.
    Bytes d = {0xA8, 0x02, 0x00};
    McuMsgView v = View(0xB0, d);
    ASSERT_EQ(p.ParseMsg(nullptr, &v, &ack), 1u);
    EXPECT_EQ(ack.ack, 1u);
    EXPECT_EQ(ack.ackCmd, 0xA8);
    EXPECT_EQ(ack.powerLost, 1u);

    Bytes one = {0xA8};
    v = View(0xB0, one);
    EXPECT_EQ(p.ParseMsg(nullptr, &v, &ack), 0u);  // too short
    v = View(0xB2, one);
    ASSERT_EQ(p.ParseMsg(nullptr, &v, &ack), 1u);  // sub-code 1: empty record
    EXPECT_EQ(ack.ack, 0u);
    LogCapture log;
    v = View(0xB4, d);
    EXPECT_EQ(p.ParseMsg(nullptr, &v, &ack), 0u);
    EXPECT_TRUE(log.Contains("unknown cmd: 0xb4"));
}

TEST(McuParserTest, RegisterAndDataRecordsLeaveTheChecksumOut) {
    const McuParser& p = g_mcuCommonParser;
    McuRegRecord reg;
    // Four data bytes and a checksum byte, 0xCC. The length handed to the parser is 5, the length
    // in the record 4.
    Bytes d = {0x12, 0x34, 0x56, 0x78, 0xCC};
    McuMsgView v = View(0x82, d);
    ASSERT_EQ(p.ParseRegRw(nullptr, &v, &reg), 1u);
    EXPECT_EQ(reg.kind, 1u);
    ASSERT_EQ(reg.length, 4u);
    EXPECT_EQ(Bytes(reg.data, reg.data + 4), (Bytes{0x12, 0x34, 0x56, 0x78}));
    // The parser allocates the data and the caller frees it, once for each parse that returned
    // some.
    gfree(reg.data);
    v = View(0x80, d);
    // The record is reused after its buffer was freed, so the 0x80 answer, which carries no data,
    // has to reset the pointer to null; otherwise a caller could free the old buffer again.
    ASSERT_EQ(p.ParseRegRw(nullptr, &v, &reg), 1u);
    EXPECT_EQ(reg.kind, 0u);
    EXPECT_EQ(reg.data, nullptr);
    Bytes one = {0xCC};
    // The single byte is the checksum, so no register data is left and the read is refused. The
    // plain data parsers below accept the same message as an empty record.
    v = View(0x82, one);
    EXPECT_EQ(p.ParseRegRw(nullptr, &v, &reg), 0u);
    v = View(0x84, d);
    EXPECT_EQ(p.ParseRegRw(nullptr, &v, &reg), 0u);

    // The plain data parsers share one rule.
    using Parse = u32 (*)(McuContext*, const McuMsgView*, McuDataRecord*);
    // The rule by message length: 0 bytes fail because even the checksum is missing, 1 byte
    // succeeds with null data and length 0, and 5 bytes give a copy of the first 4. Only that last
    // case allocates, hence the single gfree.
    for (Parse parse : {p.ParseChipCfg, p.ParseUpdateFW, p.ParseOther, p.ParseProduction, p.ParseTlsPov}) {
        McuDataRecord rec;
        Bytes empty;
        v = View(0xA8, empty);
        EXPECT_EQ(parse(nullptr, &v, &rec), 0u);
        v = View(0xA8, one);
        ASSERT_EQ(parse(nullptr, &v, &rec), 1u);
        EXPECT_EQ(rec.data, nullptr);
        EXPECT_EQ(rec.length, 0u);
        v = View(0xA8, d);
        ASSERT_EQ(parse(nullptr, &v, &rec), 1u);
        EXPECT_EQ(Bytes(rec.data, rec.data + rec.length), (Bytes{0x12, 0x34, 0x56, 0x78}));
        gfree(rec.data);
    }
}

TEST(McuParserTest, NoticeRecordsBySubCode) {
    const McuParser& p = g_mcuCommonParser;
    McuNoticeRecord n;
    Bytes d = {0x7F, 0x00, 0xCC};
    // 0xC2 has sub-code (0xC2 & 0x0E) >> 1 = 1, reported as flag 0x2. Of the three notices
    // accepted here, only this one is marked unsolicited.
    McuMsgView v = View(0xC2, d);  // re-arm report
    ASSERT_EQ(p.ParseNotice(nullptr, &v, &n), 1u);
    EXPECT_EQ(n.flags, 0x2);
    EXPECT_EQ(n.unsolicited, 1u);
    v = View(0xC4, d);
    ASSERT_EQ(p.ParseNotice(nullptr, &v, &n), 1u);
    EXPECT_EQ(n.unsolicited, 0u);
    v = View(0xCA, d);  // value answer: one byte
    ASSERT_EQ(p.ParseNotice(nullptr, &v, &n), 1u);
    EXPECT_EQ(n.value, 0x7F);
    EXPECT_EQ(n.unsolicited, 0u);
    Bytes two = {1, 2};
    // The three bytes are a 16-bit value and the checksum, so two bytes would leave half a value.
    v = View(0xC0, two);  // interrupt report needs 3 bytes
    EXPECT_EQ(p.ParseNotice(nullptr, &v, &n), 0u);
    LogCapture log;
    v = View(0xCC, d);
    EXPECT_EQ(p.ParseNotice(nullptr, &v, &n), 0u);
    EXPECT_TRUE(log.Contains("unknown notice cmd (0xcc)"));
}

TEST(McuContextTest, CreateAndTables) {
    LogCapture log;
    McuContextParam param;
    // Zeroing the parameters leaves config null, which is enough for CreateContext to refuse them.
    memset(&param, 0, sizeof(param));
    EXPECT_EQ(g_stmMcuModule.CreateContext(&param), nullptr);  // no configuration
    EXPECT_TRUE(log.Contains("invalid param"));
    EXPECT_EQ(g_stmMcuModule.CreateContext(nullptr), nullptr);

    FpConfig config;
    memset(&config, 0, sizeof(config));
    config.usbProductId = 0x5111;
    param.config = &config;
    snprintf(param.dataDir, sizeof(param.dataDir), "/var/lib/x");
    McuContext* ctx = g_stmMcuModule.CreateContext(&param);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->io.tag, DEV_IO_PARAM_TAG);
    EXPECT_EQ(ctx->io.ackTimeoutMs, 200u);
    EXPECT_EQ(ctx->io.dataInTimeoutMs, 1500u);
    EXPECT_NE(g_stmMcuModule.GetIoHub(ctx), nullptr);
    // The cast relies on the returned McuContext being the start of a StmMcuContext. The path is
    // the data directory, a slash and the file name.
    EXPECT_STREQ(reinterpret_cast<StmMcuContext*>(ctx)->pskCacheFile, "/var/lib/x/cache.dat");

    u64 caps = 0;
    EXPECT_EQ(g_stmMcuModule.Interf->GetCapacites(ctx, &caps), 1u);
    EXPECT_EQ(caps, 1u);

    IoEvtTable table = g_defaultIoEvtTable;
    int user = 0;
    EXPECT_EQ(g_stmMcuModule.SetEventCallbacks(ctx, &table, &user), 1u);
    EXPECT_EQ(ctx->ioEvtTable.EvtFdt, table.EvtFdt);
    EXPECT_EQ(ctx->ioEvtTable.user, &user);
    // A null table clears every callback checked here and the user pointer too, although &user is
    // passed again.
    EXPECT_EQ(g_stmMcuModule.SetEventCallbacks(ctx, nullptr, &user), 1u);
    EXPECT_EQ(ctx->ioEvtTable.EvtFdt, nullptr);
    EXPECT_EQ(ctx->ioEvtTable.EvtMcuPowerLost, nullptr);
    EXPECT_EQ(ctx->ioEvtTable.user, nullptr);

    // The descriptor is required, while the last argument may be null. The context takes its chip
    // parser from the descriptor.
    EXPECT_EQ(g_stmMcuModule.SetFp(ctx, nullptr, nullptr), 0u);
    EXPECT_EQ(g_stmMcuModule.SetFp(ctx, &g_defaultFingerPrint, nullptr), 1u);
    EXPECT_EQ(ctx->fpParser, g_defaultFingerPrint.Parser);

    log.Clear();
    EXPECT_EQ(g_stmMcuModule.Interf->SetMcuIoTarget(nullptr, nullptr), 0u);
    EXPECT_TRUE(log.Contains("invalid parameter."));
    // Only the address matters: the hub stores the pointer as given. A null target is valid and
    // detaches the hub, whereas a null context is an error.
    int target = 0;
    EXPECT_EQ(g_stmMcuModule.Interf->SetMcuIoTarget(ctx, &target), 1u);
    EXPECT_EQ(ctx->io.hub->ioTarget, &target);
    EXPECT_EQ(g_stmMcuModule.Interf->SetMcuIoTarget(ctx, nullptr), 1u);  // detached
    EXPECT_EQ(ctx->io.hub->ioTarget, nullptr);

    // 18 bytes is the smallest buffer accepted, so 17 must fail.
    u8 r[18];
    EXPECT_EQ(g_stmMcuModule.Interf->GetProductionR(ctx, r, 17), 0u);
    EXPECT_EQ(g_stmMcuModule.Interf->GetProductionR(ctx, r, 18), 1u);
    g_stmMcuModule.StopContext(ctx);
    g_stmMcuModule.FreeContext(ctx);

    // A data directory that leaves no room for the file name gives no path
    // rather than a cut one.
    memset(param.dataDir, 'd', sizeof(param.dataDir) - 1);
    // The name now fills the whole field up to its terminator, the longest directory a caller can
    // pass.
    param.dataDir[sizeof(param.dataDir) - 1] = '\0';
    ctx = g_stmMcuModule.CreateContext(&param);
    ASSERT_NE(ctx, nullptr);
    // Creation still succeeds; only the cache path stays empty, so code using pskCacheFile has to
    // expect an empty string.
    EXPECT_STREQ(reinterpret_cast<StmMcuContext*>(ctx)->pskCacheFile, "");
    g_stmMcuModule.FreeContext(ctx);
}

}  // namespace
