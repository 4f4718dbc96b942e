// The security log (threshold, callback, line limit, dumps, the TLS debug
// hook) and the error texts.
#include "security/sec_crypto.h"
#include "security/sec_errors.h"
#include "security/sec_log.h"

#include <gtest/gtest.h>
#include <mbedtls/error.h>

#include <string>
#include <vector>

namespace {

// Calls the log functions and checks what arrives at the callback. Collect copies each line into
// the global g_lines, since the callback gets no pointer to a test object; the SecLog fixture
// empties that list and installs Collect before each test and takes it out afterwards. The test
// without a callback has to run before any of these. The last test leaves the log aside and
// compares error texts.
struct Line {
    uint32_t level;
    std::string file, func;
    uint32_t line;
    std::string text;
};
std::vector<Line> g_lines;

// A std::string cannot be made from a null pointer, so this relies on the log passing empty
// strings instead, which ThresholdAndFields checks.
void Collect(uint32_t level, const char* file, const char* func, uint32_t line, const char* text) {
    g_lines.push_back({level, file, func, line, text});
}

class SecLog : public ::testing::Test {
protected:
    void SetUp() override {
        g_lines.clear();
        // Threshold 10 lets through every level these tests print directly; ThresholdAndFields
        // lowers it to 7.
        SecLogSetup(10, Collect);
    }
    void TearDown() override { SecLogSetup(4, nullptr); }
};

}  // namespace

// Runs first in the program: nothing has set a callback yet.
TEST(SecLogBeforeSetup, LinesAreDroppedWithoutCallback) {
    uint8_t out[32];
    EXPECT_EQ(SecSha256(nullptr, 1, out), SEC_ERR_INVALID_PARAM);
    SecLogPrint(4, "f", "g", 1, "dropped");
    EXPECT_TRUE(g_lines.empty());
}

TEST_F(SecLog, ThresholdAndFields) {
    SecLogSetup(7, Collect);
    SecLogPrint(8, "a.cpp", "Fn", 10, "trace %d", 1);
    SecLogPrint(4, "a.cpp", "Fn", 11, "[FAILED] thing %s", "x");
    // Level 7 equals the threshold and still passes, while 8 was dropped, hence two lines. Null
    // file, function and format arrive as empty strings.
    SecLogPrint(7, nullptr, nullptr, 12, nullptr);
    ASSERT_EQ(g_lines.size(), 2u);
    EXPECT_EQ(g_lines[0].level, 4u);
    EXPECT_EQ(g_lines[0].file, "a.cpp");
    EXPECT_EQ(g_lines[0].func, "Fn");
    EXPECT_EQ(g_lines[0].line, 11u);
    EXPECT_EQ(g_lines[0].text, "[FAILED] thing x");
    EXPECT_EQ(g_lines[1].file, "");
    EXPECT_EQ(g_lines[1].func, "");
    EXPECT_EQ(g_lines[1].text, "");
}

TEST_F(SecLog, LongLineIsCut) {
    std::string big(3000, 'x');
    SecLogPrint(4, "f", "g", 1, "%s", big.c_str());
    ASSERT_EQ(g_lines.size(), 1u);
    // 3000 characters go in and 2045 come out: the line is shortened, not dropped or split.
    EXPECT_EQ(g_lines[0].text.size(), 2045u);
}

TEST_F(SecLog, Dump) {
    uint8_t data[20];
    // The bytes run from 0x3E ('>') to 0x50 ('P'); the last is then set to zero to show that an
    // unprintable byte appears as a dot.
    for (int i = 0; i < 20; i++) data[i] = static_cast<uint8_t>(0x3E + i);
    data[19] = 0x00;
    SecLogDump(8, "f", "g", 3, "blob", data, 20);
    SecLogDump(8, "f", "g", 3, "none", nullptr, 20);
    // One heading and two rows for the 20 bytes; the dump of a null pointer adds nothing.
    ASSERT_EQ(g_lines.size(), 3u);
    EXPECT_EQ(g_lines[0].text, "dumping 'blob' (20 bytes)");
    EXPECT_EQ(g_lines[1].text, "0000:  3e 3f 40 41 42 43 44 45 46 47 48 49 4a 4b 4c 4d  >?@ABCDEFGHIJKLM");
    // The 12 missing bytes of the last row are filled with three spaces each, which keeps the text
    // column aligned.
    EXPECT_EQ(g_lines[2].text, "0010:  4e 4f 50 00" + std::string(12 * 3, ' ') + "  NOP.");
    g_lines.clear();
    std::vector<uint8_t> big(5000, 0x41);
    SecLogDump(8, "f", "g", 3, "big", big.data(), 5000);
    // Only the first 4096 of the 5000 bytes are dumped: 256 rows and the heading.
    EXPECT_EQ(g_lines.size(), 1u + 4096 / 16);
}

TEST_F(SecLog, TlsDebugHookLevels) {
    SecTlsDebugHook(nullptr, 0, "ssl_tls.c", 100, "zero");
    SecTlsDebugHook(nullptr, 1, "ssl_tls.c", 101, "one");
    SecTlsDebugHook(nullptr, 2, "ssl_tls.c", 102, "two");
    SecTlsDebugHook(nullptr, 3, "ssl_tls.c", 103, "three");
    // Library level 0 stays 0, 1 becomes 8 and 2 becomes 9; level 3 gives no line. The hook gets
    // no function name, so the file name fills both fields.
    ASSERT_EQ(g_lines.size(), 3u);
    EXPECT_EQ(g_lines[0].level, 0u);
    EXPECT_EQ(g_lines[1].level, 8u);
    EXPECT_EQ(g_lines[2].level, 9u);
    EXPECT_EQ(g_lines[2].file, "ssl_tls.c");
    EXPECT_EQ(g_lines[2].func, "ssl_tls.c");
    EXPECT_EQ(g_lines[2].line, 102u);
    EXPECT_EQ(g_lines[2].text, "two");
    // The forwarded text is already complete and must not be formatted again, so its percent sign
    // survives.
    SecLogForward(4, "f", "g", 1, "%d not a format");
    EXPECT_EQ(g_lines.back().text, "%d not a format");
}

TEST_F(SecLog, WrapperFailureLines) {
    uint8_t out[32] = {};
    EXPECT_EQ(SecSha256(out, 0, out), SEC_ERR_INVALID_PARAM);
    ASSERT_EQ(g_lines.size(), 3u);
    EXPECT_EQ(g_lines[0].text, "=> SecSha256");
    EXPECT_EQ(g_lines[1].level, 4u);
    // rfind from position 0 matches at the start only; the address that follows differs from run
    // to run.
    EXPECT_EQ(g_lines[1].text.rfind("[FAILED] Input parameters invalid. input:0x", 0), 0u) << g_lines[1].text;
    // 0xFFEFFFFF is -0x100001, the invalid parameter code, written as 32 unsigned bits.
    EXPECT_EQ(g_lines[2].text, "<= SecSha256 FAILED with ret:0xFFEFFFFF.");
}

TEST(SecErrorText, TableAndLibraryTexts) {
    struct Case {
        int32_t code;
        const char* text;
    } cases[] = {
        {0, "Running well for now"},
        {-0x100001, "Input invalid Parameters"},
        {-0x100006, "Output buffer too small"},
        {-0x200004, "Write to MCU failed."},
        {-0x400106, "AES decryption HMAC check failed."},
        {-0x400401, "[YTLS] Not error, Driver now is still in handshaking progress"},
        {-0x60000B, "Read Intel ME Failed"},
        {-0x700004, "[YTLS] Handshaking is not over, in progressing"},
    };
    for (const auto& c : cases) EXPECT_STREQ(SecGetErrorText(c.code), c.text) << c.code;
    // These codes are expected to fall back to the library's text, so the expected value is asked
    // from mbedtls_strerror.
    for (int32_t code : {-0x100007, -0x400302, -0x800001, -0x6300, -1}) {
        char expect[1024] = {};
        mbedtls_strerror(code, expect, sizeof(expect));
        EXPECT_STREQ(SecGetErrorText(code), expect) << code;
    }
}
