// Named-record store: exact file bytes, lookups and damaged files.
#include <gtest/gtest.h>
#include <stdio.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/nlvfs.h"
#include "common/wq_crc.h"
#include "common/wq_mem.h"
#include "log_capture.h"

namespace {

// Checks the named-record store against file contents built independently of it. A file is the
// magic "NLVF" followed by records, each a 64-byte name field filled with zeros, the data length
// and the CRC-32 of the data as little-endian words, and then the data; Record and Le32 produce
// those bytes, and WriteFile plants damaged files. The NlvFsTest fixture gives each test its own
// folder and a log capture, since many failures return the same null or 0 and differ only in the
// message logged. Tests close the store before they compare the file.
void WriteFile(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

// Puts the low byte first, whatever the byte order of the machine: 100 becomes 64 00 00 00 in hex.
std::string Le32(u32 v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
    return s;
}

// One record as it must appear in the file.
std::string Record(const std::string& name, const std::string& data) {
    // Overwriting from the start keeps the header at 64 bytes only for names that fit; a longer
    // name would stretch it and shift the rest.
    std::string header(64, '\0');
    header.replace(0, name.size(), name);
    // The checksum covers the data alone, not the name or the length.
    return header + Le32(static_cast<u32>(data.size())) +
           Le32(Crc32Calc(reinterpret_cast<const u8*>(data.data()), static_cast<u32>(data.size()))) + data;
}

class NlvFsTest : public ::testing::Test {
protected:
    std::string Path() const { return dir_.File("pellart.dat"); }
    TempDir dir_;
    // While this member lives it is the library's global log; its destructor puts the former
    // handle back.
    LogCapture log_;
};

TEST_F(NlvFsTest, CreateWritesOnlyTheMagic) {
    NlvFsHandle* h = NlvFsOpen(Path().c_str(), 1);
    ASSERT_NE(h, nullptr);
    NlvFsClose(h);
    EXPECT_EQ(ReadFile(Path()), "NLVF");
}

TEST_F(NlvFsTest, MissingFileWithoutCreate) {
    // Without the create flag a missing file is reported as a warning and no handle is returned.
    EXPECT_EQ(NlvFsOpen(Path().c_str(), 0), nullptr);
    EXPECT_TRUE(log_.Contains("[ warn]")) << log_.Text();
    EXPECT_TRUE(log_.Contains("file not exists(" + Path() + ")"));
    EXPECT_EQ(NlvFsOpen(nullptr, 1), nullptr);
    EXPECT_TRUE(log_.Contains("invalid param"));
}

TEST_F(NlvFsTest, RefusesDamagedHeads) {
    struct Case {
        std::string contents;
        const char* message;
    } cases[] = {
        {"NL", "bad file"},
        {"N", "bad file"},
        {"NLV", "bad file"},
        {"NLVX", "bad file, magic mismatch"},
        {"XXXXsomething", "bad file, magic mismatch"},
    };
    for (const Case& c : cases) {
        // Without this, a message left by an earlier case could satisfy the check below.
        log_.Clear();
        WriteFile(Path(), c.contents);
        // The create flag is set on purpose: an existing file with a bad head must be refused, not
        // replaced by a new one.
        EXPECT_EQ(NlvFsOpen(Path().c_str(), 1), nullptr) << c.contents;
        EXPECT_TRUE(log_.Contains(c.message)) << log_.Text();
        EXPECT_EQ(ReadFile(Path()), c.contents);  // left as it was
    }
}

TEST_F(NlvFsTest, RecordsAreWrittenByteForByteAndReadBack) {
    const std::string otp = "\x01\x02\x03";
    std::string base(100, '\0');
    for (size_t i = 0; i < base.size(); ++i) base[i] = static_cast<char>(i * 3 + 1);
    std::string longName(70, 'n');

    NlvFsHandle* h = NlvFsOpen(Path().c_str(), 1);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(NlvFsAdd(h, "Otp", otp.data(), 3), 1u);
    ASSERT_EQ(NlvFsAdd(h, "FdtBase", base.data(), 100), 1u);
    // Differs from "Otp" only in case and is still stored as a record of its own, although lookups
    // ignore case and so find the earlier one.
    ASSERT_EQ(NlvFsAdd(h, "otp", "zz", 2), 1u);
    // A name longer than its field is refused, not cut to another name; one
    // of exactly 63 characters fits.
    EXPECT_EQ(NlvFsAdd(h, longName.c_str(), "L", 1), 0u);
    ASSERT_EQ(NlvFsAdd(h, longName.substr(0, 63).c_str(), "L", 1), 1u);
    NlvFsClose(h);

    std::string expected =
        "NLVF" + Record("Otp", otp) + Record("FdtBase", base) + Record("otp", "zz") + Record(longName.substr(0, 63), "L");
    EXPECT_EQ(ReadFile(Path()), expected);

    // A later session reads them.
    h = NlvFsOpen(Path().c_str(), 0);
    ASSERT_NE(h, nullptr);
    u8 buf[128] = {};
    u32 size = 0;
    EXPECT_EQ(NlvFsRead(h, "OTP", buf, sizeof(buf), &size), 1u);  // the first of the two, any case
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 3), otp);
    EXPECT_EQ(NlvFsGetSize(h, "fdtbase", &size), 1u);
    EXPECT_EQ(size, 100u);
    EXPECT_EQ(NlvFsRead(h, "FdtBase", buf, 100, nullptr), 1u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 100), base);
    EXPECT_EQ(NlvFsRead(h, longName.substr(0, 63).c_str(), buf, 1, &size), 1u);
    EXPECT_EQ(buf[0], 'L');
    // Lookup does not cut the name either; cut to 63 characters it would have found the record
    // read just above.
    EXPECT_EQ(NlvFsRead(h, longName.c_str(), buf, 1, &size), 0u);
    // Appending after reading still goes to the end.
    ASSERT_EQ(NlvFsAdd(h, "CaliData", "c", 1), 1u);
    NlvFsClose(h);
    EXPECT_EQ(ReadFile(Path()), expected + Record("CaliData", "c"));
}

TEST_F(NlvFsTest, ReadErrors) {
    std::string data(100, 'd');
    NlvFsHandle* h = NlvFsOpen(Path().c_str(), 1);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(NlvFsAdd(h, "ImageBase", data.data(), 100), 1u);
    u8 buf[100];
    u32 size = 0;

    log_.Clear();
    // One byte too little: the read fails but still reports the size of 100, so a caller can tell
    // how large a buffer it needs.
    EXPECT_EQ(NlvFsRead(h, "ImageBase", buf, 99, &size), 0u);
    EXPECT_EQ(size, 100u);
    EXPECT_TRUE(log_.Contains("buffer too small"));

    log_.Clear();
    // An unknown name is reported as a failed read, with the errno value in the message.
    EXPECT_EQ(NlvFsRead(h, "NavBase", buf, 100, &size), 0u);
    EXPECT_TRUE(log_.Contains("read file failed, errno:")) << log_.Text();

    EXPECT_EQ(NlvFsRead(h, "ImageBase", nullptr, 0, nullptr), 0u);
    EXPECT_EQ(NlvFsAdd(h, "x", data.data(), 0), 0u);
    EXPECT_EQ(NlvFsAdd(h, nullptr, data.data(), 1), 0u);
    EXPECT_EQ(NlvFsAdd(h, "x", nullptr, 1), 0u);
    EXPECT_EQ(NlvFsAdd(nullptr, "x", data.data(), 1), 0u);
    NlvFsClose(h);
    NlvFsClose(nullptr);
}

TEST_F(NlvFsTest, DamagedDataIsNeverHandedOut) {
    std::string data(100, 'd');
    NlvFsHandle* h = NlvFsOpen(Path().c_str(), 1);
    ASSERT_EQ(NlvFsAdd(h, "ImageBase", data.data(), 100), 1u);
    NlvFsClose(h);

    std::string file = ReadFile(Path());
    // Skips the 4-byte magic and the 72-byte record header to reach data byte 50, at offset 126;
    // the stored CRC no longer fits after one flipped bit.
    file[4 + 72 + 50] ^= 0x01;  // one data bit
    WriteFile(Path(), file);
    h = NlvFsOpen(Path().c_str(), 0);
    ASSERT_NE(h, nullptr);
    u8 buf[100];
    // The pattern makes the wipe visible: after the failed check all 100 bytes must be zero,
    // neither 0x55 nor the damaged data.
    memset(buf, 0x55, sizeof(buf));
    log_.Clear();
    EXPECT_EQ(NlvFsRead(h, "ImageBase", buf, 100, nullptr), 0u);
    EXPECT_TRUE(log_.Contains("Crc check failed"));
    for (u8 b : buf) ASSERT_EQ(b, 0);
    NlvFsClose(h);

    // A truncated last record is found by its length before its data is read.
    file = ReadFile(Path());
    // Leaves 175 of 4 + 72 + 100 = 176 bytes. The flipped bit is still in the file but plays no
    // part, as asking for the size already fails on the missing byte.
    WriteFile(Path(), file.substr(0, file.size() - 1));
    h = NlvFsOpen(Path().c_str(), 0);
    ASSERT_NE(h, nullptr);
    log_.Clear();
    u32 size = 0;
    EXPECT_EQ(NlvFsGetSize(h, "ImageBase", &size), 0u);
    EXPECT_TRUE(log_.Contains("bad data"));
    NlvFsClose(h);
}

}  // namespace
