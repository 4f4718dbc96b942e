// The FAR/FRR tool's files: frame and template records (sealed, with their
// CRC), their readers' refusals, the BMP and CSV dumps, the result log and
// the directory helpers. Expected bytes are written out here from the file
// layouts (the simulated MCU's CRC-32/MPEG-2, own little-endian reads), not
// taken from the writers. Runs in a private mount namespace with the
// installed key settings, in a temporary working directory.
#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fake_alg.h"
#include "farFrrTool/farfrr_files.h"
#include "fw_model.h"
#include "farFrrTool/farfrr_tool.h"
#include "log_capture.h"
#include "key_settings_env.h"
#include "security/jvr_blob.h"

namespace {

using Bytes = std::vector<u8>;

// The simulated MCU's own CRC-32/MPEG-2 (not the product's).
using mcufwsim::Crc32Mpeg2;
u32 Le32(const u8* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<u32>(p[3]) << 24); }
u16 Le16(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }

Bytes ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
void WriteAll(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
std::string Text(const std::string& path) {
    const Bytes b = ReadAll(path);
    return std::string(b.begin(), b.end());
}

// A frame of cols x rows: 8-bit pixels, raw u16 pixels over the 12-bit range.
struct Frame {
    Bytes pixels;
    std::vector<u16> raw;
    AlgImage image{};
    AlgImage rawImage{};
    Frame(u16 cols, u16 rows, u32 seed) {
        const u32 n = static_cast<u32>(cols) * rows;
        pixels.resize(n);
        raw.resize(n);
        for (u32 i = 0; i < n; ++i) {
            pixels[i] = static_cast<u8>(i * 31 + seed);
            raw[i] = static_cast<u16>((i * 577 + seed * 13) & 0x0FFF);
        }
        image.data = pixels.data();
        image.width = cols;
        image.height = rows;
        image.format = ALG_FORMAT_U8;
        image.byteCount = n;
        image.frameCount = 1;
        image.sensorId = 0x00ABCDEF;
        image.quality = 77;
        image.coverage = 88;
        rawImage = image;
        rawImage.data = reinterpret_cast<u8*>(raw.data());
        rawImage.format = ALG_FORMAT_RAW16;
        rawImage.byteCount = 2 * n;
    }
};

class FarFrrFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(mcufwsim::InstallKeySettings()) << "run inside tests/support/isolate.sh with the key settings";
        fakealg::Reset();
        char tmpl[] = "/tmp/fp-farfrr-files.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_EQ(getcwd(saved_, sizeof(saved_)), saved_);
        ASSERT_EQ(chdir(dir_.c_str()), 0);
    }
    void TearDown() override {
        ASSERT_EQ(chdir(saved_), 0);
        ASSERT_EQ(system(("rm -rf " + dir_).c_str()), 0);
    }
    // The plain bytes of a sealed file, CRC included.
    Bytes Plain(const std::string& path) {
        u8* plain = nullptr;
        u32 length = 0;
        if (FarFrrOpenFile(path.c_str(), &plain, &length) == 0) return {};
        Bytes out(plain, plain + length);
        free(plain);
        return out;
    }
    // Seals arbitrary plain bytes (with a correct CRC appended) as a file.
    void SealWithCrc(const std::string& path, Bytes plain) {
        const u32 crc = Crc32Mpeg2(plain.data(), plain.size());
        for (int i = 0; i < 4; ++i) plain.push_back(static_cast<u8>(crc >> (8 * i)));
        ASSERT_EQ(FarFrrSealToFile(path.c_str(), plain.data(), static_cast<u32>(plain.size())), 1u);
    }

    std::string dir_;
    char saved_[4096] = {};
};

// Both forms of a 176 x 54 frame: each field at its offset, bytes 0-7 zero,
// the pixels, the raw frame little-endian, the condition record and side
// block of a template frame, the CRC last; the file is sealed and at most
// 70 bytes longer than the plain record; the reader gives the frame back.
TEST_F(FarFrrFilesTest, FrameRecordsInBothForms) {
    Frame frame(176, 54, 5);
    const u32 n = 176 * 54;
    ASSERT_EQ(n, 9504u);
    EXPECT_EQ(FarFrrFramePlainSize(n, 0), 28564u);
    EXPECT_EQ(FarFrrFramePlainSize(n, 1), 48200u);
    Bytes condition(FARFRR_CONDITION_SIZE);
    for (size_t i = 0; i < condition.size(); ++i) condition[i] = static_cast<u8>(i * 7 + 1);
    Bytes side(FARFRR_SIDE_BLOCK_SIZE, 0x5C);

    for (const bool withCondition : {false, true}) {
        SCOPED_TRACE(withCondition ? "template frame" : "sample frame");
        const std::string path = withCondition ? "t.dat" : "s.dat";
        ASSERT_EQ(writeOneFrameToFile(path.c_str(), &frame.image, &frame.rawImage,
                                      withCondition ? condition.data() : nullptr, withCondition ? side.data() : nullptr),
                  1u);
        const Bytes plain = Plain(path);
        ASSERT_EQ(plain.size(), withCondition ? 48200u : 28564u);
        EXPECT_LE(ReadAll(path).size(), plain.size() + 70);
        EXPECT_EQ(Bytes(plain.begin(), plain.begin() + 8), Bytes(8, 0));
        EXPECT_EQ(Le16(&plain[8]), 176);
        EXPECT_EQ(Le16(&plain[10]), 54);
        EXPECT_EQ(Le16(&plain[12]), 0);
        EXPECT_EQ(Le16(&plain[14]), 0x108);
        EXPECT_EQ(Le32(&plain[16]), 0u);
        EXPECT_EQ(Le32(&plain[20]), n);
        EXPECT_EQ(Le16(&plain[24]), 1);
        EXPECT_EQ(Le16(&plain[26]), 0);
        EXPECT_EQ(Le32(&plain[28]), 0x00ABCDEFu);
        EXPECT_EQ(Bytes(plain.begin() + 32, plain.begin() + 40), Bytes(8, 0));
        EXPECT_EQ(plain[40], 77);
        EXPECT_EQ(plain[41], 88);
        EXPECT_EQ(Bytes(plain.begin() + 42, plain.begin() + 48), Bytes(6, 0));
        EXPECT_EQ(Bytes(plain.begin() + 48, plain.begin() + 48 + n), frame.pixels);
        for (u32 i = 0; i < n; ++i) ASSERT_EQ(Le16(&plain[48 + n + 2 * i]), frame.raw[i]) << i;
        if (withCondition) {
            EXPECT_EQ(Bytes(plain.begin() + 48 + 3 * n, plain.begin() + 48 + 3 * n + 19608), condition);
            EXPECT_EQ(Bytes(plain.begin() + 48 + 3 * n + 19608, plain.end() - 4), side);
        }
        EXPECT_EQ(Le32(&plain[plain.size() - 4]), Crc32Mpeg2(plain.data(), plain.size() - 4));

        AlgImage image{};
        u16* raw = nullptr;
        Bytes conditionOut(FARFRR_CONDITION_SIZE, 0xEE);
        Bytes sideOut(FARFRR_SIDE_BLOCK_SIZE, 0xEE);
        ASSERT_EQ(readOneFrameToFile(path.c_str(), &image, &raw, withCondition ? conditionOut.data() : nullptr,
                                     withCondition ? sideOut.data() : nullptr),
                  1u);
        EXPECT_EQ(image.width, 176);
        EXPECT_EQ(image.height, 54);
        EXPECT_EQ(image.format, 0x108);
        EXPECT_EQ(image.byteCount, n);
        EXPECT_EQ(image.frameCount, 1);
        EXPECT_EQ(image.sensorId, 0x00ABCDEFu);
        EXPECT_EQ(image.quality, 77);
        EXPECT_EQ(image.coverage, 88);
        EXPECT_EQ(Bytes(image.data, image.data + n), frame.pixels);
        EXPECT_EQ(std::vector<u16>(raw, raw + n), frame.raw);
        if (withCondition) {
            EXPECT_EQ(conditionOut, condition);
            EXPECT_EQ(sideOut, side);
        }
        free(image.data);
        free(raw);
    }
}

// Files the readers refuse, each with nothing handed out: a sealed byte
// changed, a cut file, a file of 3 bytes, a missing file, the wrong form for
// the caller, a record whose length does not match its width x height, a
// record larger than the 140 x 140 frames, and a plain record whose CRC
// does not hold.
TEST_F(FarFrrFilesTest, ReadersRefuseBadFiles) {
    Frame frame(20, 10, 3);
    ASSERT_EQ(writeOneFrameToFile("sample.dat", &frame.image, &frame.rawImage, nullptr, nullptr), 1u);
    Bytes condition(FARFRR_CONDITION_SIZE, 1);
    ASSERT_EQ(writeOneFrameToFile("template.dat", &frame.image, &frame.rawImage, condition.data(), nullptr), 1u);
    const Bytes sealed = ReadAll("sample.dat");

    Bytes tampered = sealed;
    tampered[tampered.size() / 2] ^= 0x01;
    WriteAll("tampered.dat", tampered);
    WriteAll("cut.dat", Bytes(sealed.begin(), sealed.end() - 16));
    WriteAll("tiny.dat", Bytes{1, 2, 3});

    // 20 x 10 declared, one raw pixel short.
    Bytes plain = Plain("sample.dat");
    ASSERT_FALSE(plain.empty());
    Bytes shortRecord(plain.begin(), plain.end() - 4 - 2);
    SealWithCrc("short.dat", shortRecord);
    // 141 x 140 declared with a record of exactly that size.
    Bytes big(48 + 3 * 141 * 140, 0);
    big[8] = 141;
    big[10] = 140;
    const u32 n = 141 * 140;
    for (int i = 0; i < 4; ++i) big[20 + i] = static_cast<u8>(n >> (8 * i));
    SealWithCrc("big.dat", big);
    // A plain record whose stored CRC is off by one.
    Bytes wrongCrc = plain;
    wrongCrc.back() ^= 0x01;
    ASSERT_EQ(FarFrrSealToFile("crc.dat", wrongCrc.data(), static_cast<u32>(wrongCrc.size())), 1u);

    struct Case {
        const char* path;
        bool withCondition;
    };
    const Case cases[] = {{"tampered.dat", false}, {"cut.dat", false},    {"tiny.dat", false},
                          {"missing.dat", false},  {"sample.dat", true},  {"template.dat", false},
                          {"short.dat", false},    {"big.dat", false},    {"crc.dat", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        AlgImage image{};
        u8 marker = 0;
        image.data = &marker;
        u16* raw = reinterpret_cast<u16*>(&marker);
        Bytes conditionOut(FARFRR_CONDITION_SIZE);
        EXPECT_EQ(readOneFrameToFile(c.path, &image, &raw, c.withCondition ? conditionOut.data() : nullptr, nullptr),
                  0u);
        EXPECT_EQ(image.data, &marker);
        EXPECT_EQ(raw, reinterpret_cast<u16*>(&marker));
    }
    // The good files still read.
    AlgImage image{};
    u16* raw = nullptr;
    ASSERT_EQ(readOneFrameToFile("template.dat", &image, &raw, condition.data(), nullptr), 1u);
    free(image.data);
    free(raw);
}

// The sealing key selection is process-wide (the template storage selects
// its own): the tool selects its key for every seal and every open, so a
// selection made in between changes nothing; a file sealed under another
// selection is refused.
TEST_F(FarFrrFilesTest, EachSealAndOpenSelectsTheToolsKey) {
    const u8 other[6] = {1, 2, 3, 4, 5, 6};
    Frame frame(8, 6, 2);
    ASSERT_EQ(JvrInit(other, 6), 0);
    ASSERT_EQ(writeOneFrameToFile("a.dat", &frame.image, &frame.rawImage, nullptr, nullptr), 1u);
    ASSERT_EQ(JvrInit(other, 6), 0);
    AlgImage image{};
    u16* raw = nullptr;
    ASSERT_EQ(readOneFrameToFile("a.dat", &image, &raw, nullptr, nullptr), 1u);
    free(image.data);
    free(raw);

    Bytes plain(FarFrrFramePlainSize(48, 0));
    ASSERT_EQ(FarFrrBuildFrameRecord(&frame.image, frame.raw.data(), nullptr, nullptr, plain.data(),
                                     static_cast<u32>(plain.size())),
              1u);
    Bytes sealed(JvrGetSealedSize(static_cast<u32>(plain.size())));
    u32 length = static_cast<u32>(sealed.size());
    ASSERT_EQ(JvrInit(other, 6), 0);
    ASSERT_EQ(JvrEnc(plain.data(), static_cast<u32>(plain.size()), sealed.data(), &length, JVR_TYPE_CBC), 0);
    sealed.resize(length);
    WriteAll("b.dat", sealed);
    EXPECT_EQ(readOneFrameToFile("b.dat", &image, &raw, nullptr, nullptr), 0u);
}

TEST_F(FarFrrFilesTest, CrcCheck) {
    const u8 three[3] = {1, 2, 3};
    EXPECT_EQ(_checkCrc32(three, 3), 0u);
    EXPECT_EQ(_checkCrc32(nullptr, 8), 0u);
    // Four bytes: the CRC of nothing is the initial value.
    const u8 empty[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(_checkCrc32(empty, 4), 1u);
    Bytes data = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    // CRC-32/MPEG-2 check value of "123456789".
    ASSERT_EQ(Crc32Mpeg2(data.data(), data.size()), 0x0376E6E7u);
    for (u32 v : {0x0376E6E7u}) {
        for (int i = 0; i < 4; ++i) data.push_back(static_cast<u8>(v >> (8 * i)));
    }
    EXPECT_EQ(_checkCrc32(data.data(), static_cast<u32>(data.size())), 1u);
    data[0] ^= 0x80;
    EXPECT_EQ(_checkCrc32(data.data(), static_cast<u32>(data.size())), 0u);
}

// A finger's template file holds the packed template and its CRC, sealed;
// read back it gives the packed bytes; a changed file is refused and the
// caller's pointer stays as it was.
TEST_F(FarFrrFilesTest, TemplateFileRoundTrip) {
    u32 slots = 50;
    EnrolContext* enrol = enrolInit(&slots);
    ASSERT_NE(enrol, nullptr);
    Frame frame(20, 10, 9);
    frame.pixels[0] = 42;  // the stand-in's finger
    QualityCoverage qc{80, 70};
    ASSERT_EQ(enrolAddImage(enrol, &frame.image, nullptr, nullptr, 0, &qc), 0u);
    TemplateHandle handle = nullptr;
    ASSERT_EQ(enrolGetTemplate(enrol, &handle), 0u);
    Bytes packed(templateGetPackedSize(handle));
    ASSERT_EQ(templatePack(handle, packed.data()), 0u);

    ASSERT_EQ(writeWholeTemplateToFile("t.dat", handle), 1u);
    const Bytes plain = Plain("t.dat");
    ASSERT_EQ(plain.size(), packed.size() + 4);
    EXPECT_EQ(Bytes(plain.begin(), plain.end() - 4), packed);
    EXPECT_EQ(Le32(&plain[packed.size()]), Crc32Mpeg2(packed.data(), packed.size()));

    u8* blob = nullptr;
    u32 size = 0;
    ASSERT_EQ(readWholeTemplateToFile("t.dat", &blob, &size), 1u);
    EXPECT_EQ(size, packed.size());
    EXPECT_EQ(Bytes(blob, blob + size), packed);
    free(blob);

    Bytes sealed = ReadAll("t.dat");
    sealed[60] ^= 0x10;
    WriteAll("t.dat", sealed);
    u8 marker = 0;
    blob = &marker;
    EXPECT_EQ(readWholeTemplateToFile("t.dat", &blob, &size), 0u);
    EXPECT_EQ(blob, &marker);
    EXPECT_EQ(enrolDestroy(enrol), 0u);
}

// 80 x 64: 1078 + 5120 bytes, the headers' fields, the grey palette and the
// rows bottom-up; 82 columns: rows of 84 bytes with two zero bytes behind
// each; the dump file holds the same bytes.
TEST_F(FarFrrFilesTest, BmpDumps) {
    struct Case {
        u32 width, height, stride;
    };
    for (const Case c : {Case{80, 64, 80}, Case{82, 3, 84}, Case{1, 1, 4}}) {
        SCOPED_TRACE(c.width);
        Bytes pixels(c.width * c.height);
        for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<u8>(i * 3 + 1);
        const u32 size = 1078 + c.stride * c.height;
        ASSERT_EQ(FarFrrBmpSize(c.width, c.height), size);
        Bytes bmp(size);
        ASSERT_EQ(FarFrrBuildBmp(pixels.data(), c.width, c.height, bmp.data(), size), 1u);
        EXPECT_EQ(bmp[0], 'B');
        EXPECT_EQ(bmp[1], 'M');
        EXPECT_EQ(Le32(&bmp[2]), size);
        EXPECT_EQ(Le32(&bmp[6]), 0u);
        EXPECT_EQ(Le32(&bmp[10]), 1078u);
        EXPECT_EQ(Le32(&bmp[14]), 40u);
        EXPECT_EQ(Le32(&bmp[18]), c.width);
        EXPECT_EQ(Le32(&bmp[22]), c.height);
        EXPECT_EQ(Le16(&bmp[26]), 1);
        EXPECT_EQ(Le16(&bmp[28]), 8);
        EXPECT_EQ(Le32(&bmp[30]), 0u);
        EXPECT_EQ(Le32(&bmp[34]), c.stride * c.height);
        EXPECT_EQ(Bytes(bmp.begin() + 38, bmp.begin() + 54), Bytes(16, 0));
        for (u32 i = 0; i < 256; ++i) {
            ASSERT_EQ(Bytes(bmp.begin() + 54 + 4 * i, bmp.begin() + 58 + 4 * i),
                      (Bytes{static_cast<u8>(i), static_cast<u8>(i), static_cast<u8>(i), 0}));
        }
        for (u32 r = 0; r < c.height; ++r) {
            const u8* row = &bmp[1078 + (c.height - 1 - r) * c.stride];
            ASSERT_EQ(Bytes(row, row + c.width), Bytes(&pixels[r * c.width], &pixels[r * c.width] + c.width));
            ASSERT_EQ(Bytes(row + c.width, row + c.stride), Bytes(c.stride - c.width, 0));
        }
        ASSERT_EQ(dumpImageToBmpFile("d.bmp", pixels.data(), c.width, c.height), 1);
        EXPECT_EQ(ReadAll("d.bmp"), bmp);
    }
    EXPECT_EQ(FarFrrBmpSize(80, 64), 6198u);
    const u8 one = 0;
    EXPECT_EQ(dumpImageToBmpFile("z.bmp", &one, 0, 5), 0);
    EXPECT_EQ(dumpImageToBmpFile("z.bmp", nullptr, 5, 5), 0);
    EXPECT_EQ(dumpImageToBmpFile("no/such/dir/z.bmp", &one, 1, 1), 0);
}

TEST_F(FarFrrFilesTest, CsvDumps) {
    const u16 values[6] = {1, 2, 3, 4, 5, 6};
    ASSERT_EQ(dumpImageToCsvFile("a.csv", values, 2, 3), 1u);
    EXPECT_EQ(Text("a.csv"), "1,2,3,\n4,5,6,\n");
    ASSERT_EQ(dumpImageToCsvFile("e.csv", values, 0, 3), 1u);
    EXPECT_EQ(Text("e.csv"), "");
    // A row longer than the writer's buffer stays one line.
    std::vector<u16> wide(255 * 2, 4095);
    ASSERT_EQ(dumpImageToCsvFile("w.csv", wide.data(), 2, 255), 1u);
    std::string line;
    for (int i = 0; i < 255; ++i) line += "4095,";
    EXPECT_EQ(Text("w.csv"), line + "\n" + line + "\n");
    EXPECT_EQ(dumpImageToCsvFile("x.csv", nullptr, 1, 1), 0u);
}

u32 Line(char* out, const struct tm* t, u32 ms, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const u32 n = FarFrrLogLine(out, FARFRR_LOG_LINE_SIZE, t, ms, format, args);
    va_end(args);
    return n;
}

// The prefix of 3 March 10:05:07.042; each entry ends with CR LF, a text too
// long for the line is cut and still ends with it; entries are appended to
// farfrr_result.log in the working directory.
TEST_F(FarFrrFilesTest, ResultLog) {
    struct tm t{};
    t.tm_mon = 2;
    t.tm_mday = 3;
    t.tm_hour = 10;
    t.tm_min = 5;
    t.tm_sec = 7;
    char prefix[64];
    FarFrrLogPrefix(prefix, sizeof(prefix), &t, 42);
    EXPECT_STREQ(prefix, "[03-03 10:05:07:042] ");

    char line[FARFRR_LOG_LINE_SIZE];
    ASSERT_EQ(Line(line, &t, 42, "%s, %s, [%7s] %2d", "s.dat", "1_a", "Fail", 3), 47u);
    EXPECT_STREQ(line, "[03-03 10:05:07:042] s.dat, 1_a, [   Fail]  3\r\n");
    const std::string longText(600, 'x');
    const u32 n = Line(line, &t, 999, "%s", longText.c_str());
    EXPECT_EQ(n, 511u);
    EXPECT_EQ(std::string(line).substr(0, 21), "[03-03 10:05:07:999] ");
    EXPECT_EQ(std::string(line).substr(n - 2), "\r\n");

    printFarFrrLog("first %d", 1);
    printFarFrrLog("%s", "second");
    const std::string log = Text("farfrr_result.log");
    ASSERT_EQ(log.size(), 2 * 21 + 7 + 6 + 4u);
    EXPECT_EQ(log[0], '[');
    EXPECT_EQ(log.substr(21, 9), "first 1\r\n");
    EXPECT_EQ(log.substr(30 + 21), "second\r\n");
}

// Directories are made level by level, each 0755 whatever the umask lets
// through; an existing one is fine; a file in the way is a failure. Emptying
// a directory removes its files and stops at a subdirectory.
TEST_F(FarFrrFilesTest, Directories) {
    const mode_t mask = umask(0);
    EXPECT_EQ(createMultiLevelDirectory("farfrrData/template/1_a"), 0u);
    umask(mask);
    for (const char* d : {"farfrrData", "farfrrData/template", "farfrrData/template/1_a"}) {
        struct stat st{};
        ASSERT_EQ(stat(d, &st), 0) << d;
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0755u) << d;
    }
    EXPECT_EQ(createMultiLevelDirectory("farfrrData/template/1_a"), 0u);
    WriteAll("farfrrData/file", Bytes{1});
    EXPECT_NE(createMultiLevelDirectory("farfrrData/file"), 0u);
    EXPECT_NE(createMultiLevelDirectory("farfrrData/file/x"), 0u);
    EXPECT_NE(createMultiLevelDirectory(std::string(200, 'a').c_str()), 0u);

    WriteAll("farfrrData/template/1_a/a.dat", Bytes{1});
    WriteAll("farfrrData/template/1_a/b.bmp", Bytes{1});
    deleteAllFile("farfrrData/template/1_a");
    EXPECT_NE(access("farfrrData/template/1_a", F_OK), -1);
    EXPECT_EQ(access("farfrrData/template/1_a/a.dat", F_OK), -1);
    EXPECT_EQ(access("farfrrData/template/1_a/b.bmp", F_OK), -1);
    deleteAllFile("farfrrData/none");  // no directory: nothing happens
}

TEST_F(FarFrrFilesTest, DataFileNames) {
    const std::pair<const char*, u32> cases[] = {
        {"x.dat", 1},        {"./farfrrData/template/1_a/1_a_00.dat", 1}, {"dir.v2/1_a.dat", 1},
        {"x.dat.bak", 0},    {"x.bmp", 0},                                {"x.csv", 0},
        {"./d.dat/x.bmp", 0}, {".dat", 0},                                {"dat", 0},
        {"x.DAT", 0},        {"x.data", 0}};
    for (const auto& c : cases) EXPECT_EQ(FarFrrIsDataFile(c.first), c.second) << c.first;
}

// The evaluation's loader: fingers in name order; sample files qualify by
// their own extension "dat" (x.dat.bak does not); more than 100 samples or
// 1024 fingers stop the load with a log line; a template directory that
// cannot be listed is a failure.
TEST_F(FarFrrFilesTest, LoaderLimits) {
    LogCapture log;
    FarFrrParam param{};
    param.templateSource = 1;
    ASSERT_EQ(system("mkdir -p farfrrData/template farfrrData/sample/0000_a"), 0);
    Frame frame(4, 4, 1);
    for (int i = 0; i < 101; ++i) {
        char name[64];
        snprintf(name, sizeof(name), "farfrrData/sample/0000_a/0000_a_%03d.dat", i);
        ASSERT_EQ(writeOneFrameToFile(name, &frame.image, &frame.rawImage, nullptr, nullptr), 1u);
    }
    ASSERT_EQ(rename("farfrrData/sample/0000_a/0000_a_100.dat", "farfrrData/sample/0000_a/0000_a_000.dat.bak"), 0);
    ASSERT_EQ(writeOneFrameToFile("farfrrData/sample/0000_a/zz.dat", &frame.image, &frame.rawImage, nullptr, nullptr),
              1u);
    for (int i = 0; i < 1025; ++i) {
        char name[64];
        snprintf(name, sizeof(name), "farfrrData/template/%04d_a", i);
        ASSERT_EQ(mkdir(name, 0755), 0);
    }
    ASSERT_EQ(GetFingerInfo(&param), 1u);
    EXPECT_EQ(gFingerNum, 1024);
    EXPECT_TRUE(log.Contains("more than 1024 fingers in farfrrData/template, the rest are not loaded"));
    const FarFrrFingerRecord* first = FarFrrFinger(0);
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first->name, "0000_a");
    EXPECT_EQ(first->templateData, nullptr);
    EXPECT_EQ(first->sampleCount, 100u);
    EXPECT_STREQ(first->sampleNames[0], "farfrrData/sample/0000_a/0000_a_000.dat");
    EXPECT_STREQ(first->sampleNames[99], "farfrrData/sample/0000_a/0000_a_099.dat");
    EXPECT_TRUE(log.Contains("farfrrData/sample/0000_a holds more than 100 samples, the rest are not loaded"));
    EXPECT_FALSE(log.Contains("0000_a_000.dat.bak selected"));
    EXPECT_STREQ(FarFrrFinger(1023)->name, "1023_a");
    DeleteFingerInfo();
    EXPECT_EQ(gFingerNum, -1);

    ASSERT_EQ(system("rm -rf farfrrData/template && touch farfrrData/template"), 0);
    EXPECT_EQ(GetFingerInfo(&param), 0u);
    EXPECT_EQ(gFingerNum, -1);
}

}  // namespace
