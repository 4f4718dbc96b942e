// The calibration base file: five records round trip and land in the file
// in the store's format (read back here byte by byte), a file without
// calibration data or with a damaged record is not loaded, a file is
// written whole or not at all, never through a link, owner-only; and the
// check that keeps another sensor's file, or bases of the wrong size, out.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <string>
#include <vector>

#include "fseries_test_util.h"
#include "log_capture.h"
#include "sensor/base_file.h"

namespace {

using fseriestest::Bytes;

// Reads a little-endian value byte by byte, so the pointer needs no alignment. The top byte is
// widened to unsigned first, because a byte of 0x80 or more shifted by 24 as an int would run into
// the sign bit.
u32 Le32(const u8* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<u32>(p[3]) << 24); }

// CRC-32/MPEG-2: polynomial 0x04C11DB7, initial 0xFFFFFFFF, MSB first, no
// final XOR.
u32 Crc32Mpeg2(const u8* data, size_t n) {
    // Written out here so that the file is checked without the store's own code. Empty data gives
    // this start value unchanged.
    u32 crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        crc ^= static_cast<u32>(data[i]) << 24;
        // Each step shifts one bit out at the top and applies the polynomial when that bit was
        // set, so bytes are taken highest bit first.
        for (int b = 0; b < 8; ++b) crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

struct Record {
    std::string name;
    Bytes data;
    // The result of comparing the stored CRC with one computed over the data. A bad record is
    // still listed, so a test can tell damage from absence.
    bool crcOk;
};

// The records of a store file: "NLVF", then 64-byte name, u32 size, u32 CRC
// and the data, one after the other.
std::vector<Record> ParseStore(const std::string& file) {
    std::vector<Record> out;
    // A file without the four-byte mark gives an empty list, which the callers see as a wrong
    // record count.
    if (file.size() < 4 || file.compare(0, 4, "NLVF") != 0) return out;
    size_t at = 4;
    // A record header takes 64 + 4 + 4 = 72 bytes. The loop runs only while a whole header
    // remains, so the reads at offsets 64 and 68 stay inside the file.
    while (at + 72 <= file.size()) {
        const u8* h = reinterpret_cast<const u8*>(file.data() + at);
        const u32 size = Le32(h + 64);
        // A size that reaches past the end of the file stops the parsing; the records found before
        // it are kept.
        if (at + 72 + size > file.size()) break;
        Record r;
        // The name ends at its first null byte or at 64 characters, so a name that fills the field
        // without a terminator is read correctly.
        r.name.assign(reinterpret_cast<const char*>(h), strnlen(reinterpret_cast<const char*>(h), 64));
        r.data.assign(h + 72, h + 72 + size);
        r.crcOk = Crc32Mpeg2(r.data.data(), size) == Le32(h + 68);
        out.push_back(r);
        at += 72 + size;
    }
    return out;
}

Bytes Pattern(size_t n, u8 seed) {
    Bytes b(n);
    // The sum wraps at 256: seed 0x10 gives 0x10, 0x17, 0x1E and so on. Different seeds make the
    // five bases differ at the same offset, so swapped records show up.
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<u8>(seed + i * 7);
    return b;
}

class BaseFileTest : public ::testing::Test {
protected:
    // The path is state of the base file module and not of a handle, so each test sets it to its
    // own folder and TearDown clears it again.
    void SetUp() override { ASSERT_EQ(SetBaseFilePath(path_.c_str()), 1u); }
    void TearDown() override { SetBaseFilePath(""); }

    // SorvelFn's sizes: OTP 32, FDT base 24, NAV 108 x 24, image 108 x 88.
    BaseData Data(bool withCali = true) {
        // The result points into the fixture's vectors and copies nothing. A later change to
        // image_ therefore shows through an existing BaseData too, and such a value must not go to
        // FreeBaseData, which is for buffers filled by ReadBaseFromFile.
        BaseData d{};
        d.otp = {otp_.data(), static_cast<u32>(otp_.size())};
        d.fdtBase = {fdt_.data(), static_cast<u32>(fdt_.size())};
        d.navBase = {nav_.data(), static_cast<u32>(nav_.size())};
        d.imageBase = {image_.data(), static_cast<u32>(image_.size())};
        // Otherwise the entry stays null with size 0, and the save writes four records instead of
        // five.
        if (withCali) d.caliData = {cali_.data(), static_cast<u32>(cali_.size())};
        return d;
    }
    BaseDataExpect Expect() const {
        return BaseDataExpect{otp_.data(), static_cast<u32>(otp_.size()), 24, 108 * 24 * 2, 108 * 88 * 2};
    }
    mode_t Mode() const {
        struct stat st;
        // lstat describes a link itself and not its target, which the link test needs to see that
        // the link was replaced. A result of 0 means that nothing exists at the path.
        return lstat(path_.c_str(), &st) == 0 ? st.st_mode : 0;
    }
    // Names in the folder other than the base file.
    std::vector<std::string> Strays() const {
        std::vector<std::string> names;
        DIR* d = opendir(dir_.path().c_str());
        for (dirent* e = d != nullptr ? readdir(d) : nullptr; e != nullptr; e = readdir(d)) {
            const std::string n = e->d_name;
            // What remains would be a temporary file that a save left behind. "other" is the
            // second file some tests create on purpose.
            if (n != "." && n != ".." && n != "pellart.dat" && n != "other") names.push_back(n);
        }
        if (d != nullptr) closedir(d);
        return names;
    }

    // Must stay declared before path_, since members are initialised in this order and path_ is
    // built from the folder.
    TempDir dir_;
    const std::string path_ = dir_.File("pellart.dat");
    Bytes otp_ = Pattern(32, 0x10);
    Bytes fdt_ = Pattern(24, 0x80);
    Bytes nav_ = Pattern(108 * 24 * 2, 0x33);
    Bytes image_ = Pattern(108 * 88 * 2, 0x55);
    Bytes cali_ = Pattern(3000, 0x77);
};

TEST_F(BaseFileTest, FiveRecordsRoundTripInTheStoresFormat) {
    LogCapture log;
    const BaseData d = Data();
    ASSERT_EQ(SaveBaseToFile(&d), 1u) << log.Text();
    EXPECT_EQ(Mode() & 07777, 0400u);
    EXPECT_TRUE(S_ISREG(Mode()));
    EXPECT_TRUE(Strays().empty());

    const std::vector<Record> records = ParseStore(ReadFile(path_));
    ASSERT_EQ(records.size(), 5u);
    const char* names[] = {"Otp", "FdtBase", "NavBase", "ImageBase", "CaliData"};
    const Bytes* data[] = {&otp_, &fdt_, &nav_, &image_, &cali_};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(records[i].name, names[i]);
        EXPECT_EQ(records[i].data, *data[i]);
        EXPECT_TRUE(records[i].crcOk);
    }

    BaseData back;
    // Filled with garbage so that fields the read does not set cannot look right by chance. The
    // read must overwrite these pointers without using or freeing them.
    memset(&back, 0x5A, sizeof(back));
    ASSERT_EQ(ReadBaseFromFile(&back), 1u) << log.Text();
    EXPECT_EQ(Bytes(back.otp.buffer, back.otp.buffer + back.otp.size), otp_);
    EXPECT_EQ(Bytes(back.fdtBase.buffer, back.fdtBase.buffer + back.fdtBase.size), fdt_);
    EXPECT_EQ(Bytes(back.navBase.buffer, back.navBase.buffer + back.navBase.size), nav_);
    EXPECT_EQ(Bytes(back.imageBase.buffer, back.imageBase.buffer + back.imageBase.size), image_);
    EXPECT_EQ(Bytes(back.caliData.buffer, back.caliData.buffer + back.caliData.size), cali_);
    const BaseDataExpect expect = Expect();
    EXPECT_EQ(BaseDataCheck(&back, &expect), BASE_DATA_OK);
    EXPECT_EQ(Mode() & 07777, 0400u);
    FreeBaseData(&back);
    EXPECT_EQ(back.imageBase.buffer, nullptr);
    EXPECT_EQ(back.imageBase.size, 0u);

    // The next save replaces the read-only file.
    image_[0] ^= 0xFF;
    const BaseData again = Data();
    ASSERT_EQ(SaveBaseToFile(&again), 1u);
    // Index 3 is ImageBase, the fourth record in the order checked above.
    EXPECT_EQ(ParseStore(ReadFile(path_))[3].data, image_);
    EXPECT_TRUE(Strays().empty());
}

TEST_F(BaseFileTest, AFileWithoutCalibrationDataIsNotLoaded) {
    LogCapture log;
    const BaseData d = Data(false);
    ASSERT_EQ(SaveBaseToFile(&d), 1u);
    EXPECT_EQ(ParseStore(ReadFile(path_)).size(), 4u);
    BaseData back;
    memset(&back, 0x5A, sizeof(back));
    // Saving without calibration data is allowed, but loading needs all five records. The four
    // good ones are dropped as well, so the caller gets null buffers and has nothing to free.
    EXPECT_EQ(ReadBaseFromFile(&back), 0u);
    EXPECT_EQ(back.otp.buffer, nullptr);
    EXPECT_EQ(back.caliData.buffer, nullptr);
    EXPECT_EQ(back.imageBase.size, 0u);
    EXPECT_TRUE(log.Contains(" -->failed"));
}

TEST_F(BaseFileTest, DamagedOrMissingFilesAreNotLoaded) {
    LogCapture log;
    BaseData back;
    EXPECT_EQ(ReadBaseFromFile(&back), 0u);  // no file
    const BaseData d = Data();
    ASSERT_EQ(SaveBaseToFile(&d), 1u);
    // One flipped byte of the image base.
    std::string file = ReadFile(path_);
    // Mark, three headers with their data, the image header, then 100 bytes into the image: 4 +
    // 216 + 32 + 24 + 5184 + 72 + 100 = 5632. A change of record order or sizes moves this offset.
    const size_t imageAt = 4 + 3 * 72 + otp_.size() + fdt_.size() + nav_.size() + 72 + 100;
    file[imageAt] ^= 0x01;
    ASSERT_EQ(unlink(path_.c_str()), 0);
    {
        FILE* f = fopen(path_.c_str(), "wb");
        fwrite(file.data(), 1, file.size(), f);
        fclose(f);
    }
    EXPECT_EQ(ReadBaseFromFile(&back), 0u);
    EXPECT_EQ(back.imageBase.buffer, nullptr);
    // The OTP record was intact, yet it is not handed out: one bad record voids the whole load.
    EXPECT_EQ(back.otp.buffer, nullptr);
    // A file cut short.
    ASSERT_EQ(truncate(path_.c_str(), static_cast<off_t>(file.size() - 10)), 0);
    EXPECT_EQ(ReadBaseFromFile(&back), 0u);
    // Not a store at all.
    ASSERT_EQ(truncate(path_.c_str(), 2), 0);
    // Two bytes cannot even hold the four-byte mark.
    EXPECT_EQ(ReadBaseFromFile(&back), 0u);
}

TEST_F(BaseFileTest, SavesAreWholeOrNothing) {
    LogCapture log;
    const BaseData good = Data();
    ASSERT_EQ(SaveBaseToFile(&good), 1u);
    // A record the store refuses (empty): no file at all, old or new.
    BaseData bad = Data();
    // The pointer stays valid and only the size is 0, so the save gets past its argument check and
    // fails later at the store. By then the old file is lost too, which is why no file is
    // expected.
    bad.navBase.size = 0;
    EXPECT_EQ(SaveBaseToFile(&bad), 0u);
    EXPECT_EQ(Mode(), 0u);
    EXPECT_TRUE(Strays().empty());
    // A missing base is refused before anything happens.
    ASSERT_EQ(SaveBaseToFile(&good), 1u);
    BaseData noOtp = Data();
    // A null pointer, in contrast, is caught by the argument check before the disk is touched, so
    // the earlier file keeps its five records.
    noOtp.otp.buffer = nullptr;
    EXPECT_EQ(SaveBaseToFile(&noOtp), 0u);
    EXPECT_TRUE(log.Contains("invalid param"));
    EXPECT_EQ(ParseStore(ReadFile(path_)).size(), 5u);
    EXPECT_EQ(SaveBaseToFile(nullptr), 0u);
}

TEST_F(BaseFileTest, LinksAreNeverFollowed) {
    LogCapture log;
    const std::string other = dir_.File("other");
    const BaseData d = Data();
    ASSERT_EQ(SetBaseFilePath(other.c_str()), 1u);
    ASSERT_EQ(SaveBaseToFile(&d), 1u);
    // The link's target is a complete, loadable base file. A failed read through the link can thus
    // only come from the link itself, and these bytes show later that the save left the target
    // alone.
    const std::string otherBytes = ReadFile(other);
    ASSERT_EQ(SetBaseFilePath(path_.c_str()), 1u);
    ASSERT_EQ(symlink(other.c_str(), path_.c_str()), 0);
    // A link at the name is not read...
    BaseData back;
    EXPECT_EQ(ReadBaseFromFile(&back), 0u);
    // ...and a save replaces the link, not the file it points to.
    image_[5] ^= 0x0F;
    const BaseData changed = Data();
    ASSERT_EQ(SaveBaseToFile(&changed), 1u);
    EXPECT_TRUE(S_ISREG(Mode()));
    EXPECT_EQ(ReadFile(other), otherBytes);
    ASSERT_EQ(ReadBaseFromFile(&back), 1u);
    EXPECT_EQ(back.imageBase.buffer[5], image_[5]);
    FreeBaseData(&back);
    // A FIFO at the name does not block the read.
    ASSERT_EQ(DeleteBaseFile(), 1u);
    ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
    // A plain blocking open of a FIFO for reading waits for a writer, and there is none here, so a
    // wrong open would hang the test.
    EXPECT_EQ(ReadBaseFromFile(&back), 0u);
}

TEST_F(BaseFileTest, PathAndDelete) {
    LogCapture log;
    // A file that is already absent counts as deleted.
    EXPECT_EQ(DeleteBaseFile(), 1u);  // not there
    const BaseData d = Data();
    ASSERT_EQ(SaveBaseToFile(&d), 1u);
    EXPECT_EQ(DeleteBaseFile(), 1u);
    EXPECT_EQ(Mode(), 0u);
    // A name below a file cannot be removed (nor written).
    const std::string blocker = dir_.File("other");
    ASSERT_EQ(SetBaseFilePath(blocker.c_str()), 1u);
    ASSERT_EQ(SaveBaseToFile(&d), 1u);
    const std::string below = blocker + "/pellart.dat";
    ASSERT_EQ(SetBaseFilePath(below.c_str()), 1u);
    EXPECT_EQ(DeleteBaseFile(), 0u);
    // 20 is ENOTDIR on Linux: a regular file stands where the path needs a folder. This differs
    // from a missing file, which is a success.
    EXPECT_TRUE(log.Contains("remove failed, errno: 20"));
    EXPECT_EQ(SaveBaseToFile(&d), 0u);

    const std::string p127(127, 'a');
    // The limit is 127 characters; one more is refused. The name serves only to test the length,
    // and nothing is saved under it.
    EXPECT_EQ(SetBaseFilePath(p127.c_str()), 1u);
    EXPECT_EQ(SetBaseFilePath((p127 + "b").c_str()), 0u);
    EXPECT_TRUE(log.Contains("size not match"));
    EXPECT_EQ(SetBaseFilePath(nullptr), 0u);
    EXPECT_EQ(SetBaseFilePath(""), 1u);
    BaseData back;
    EXPECT_EQ(ReadBaseFromFile(&back), 0u);
    EXPECT_TRUE(log.Contains("base file path not set"));
}

TEST_F(BaseFileTest, AnotherSensorsFileOrBasesOfTheWrongSizeAreRefused) {
    LogCapture log;
    const BaseData d = Data();
    ASSERT_EQ(SaveBaseToFile(&d), 1u);
    BaseData back;
    ASSERT_EQ(ReadBaseFromFile(&back), 1u);
    struct Case {
        const char* name;
        // Changes the expectation or a copy of the OTP for one case. The lambdas capture nothing,
        // so they convert to this plain function pointer.
        void (*edit)(BaseDataExpect*, Bytes*);
        u32 result;
        const char* log;
    };
    // The file stays the same and the expected sensor varies. Identity rests on the OTP size and
    // its first 16 bytes: a change in byte 0 or 15 makes the file foreign, one in byte 16 does
    // not. Each wrong base size has its own result code.
    const Case cases[] = {
        {"this sensor", [](BaseDataExpect*, Bytes*) {}, BASE_DATA_OK, ""},
        {"OTP beyond byte 15 differs", [](BaseDataExpect*, Bytes* o) { (*o)[16] ^= 1; }, BASE_DATA_OK, ""},
        {"OTP byte 0 differs", [](BaseDataExpect*, Bytes* o) { (*o)[0] ^= 1; }, BASE_DATA_FOREIGN, "sensor not match"},
        {"OTP byte 15 differs", [](BaseDataExpect*, Bytes* o) { (*o)[15] ^= 1; }, BASE_DATA_FOREIGN, "sensor not match"},
        {"OTP of another size", [](BaseDataExpect* e, Bytes*) { e->otpSize = 64; }, BASE_DATA_FOREIGN,
         "sensor not match"},
        {"image size", [](BaseDataExpect* e, Bytes*) { e->imageBytes = 80 * 64 * 2; }, BASE_DATA_IMAGE_SIZE,
         "size of ImageBase not match"},
        {"a longer FDT base expected", [](BaseDataExpect* e, Bytes*) { e->fdtBaseSize = 32; }, BASE_DATA_FDT_SIZE,
         "size of FdtBase not match 24 <=> 32"},
        {"a longer NAV base expected", [](BaseDataExpect* e, Bytes*) { e->navBytes += 2; }, BASE_DATA_NAV_SIZE,
         "size of NavBase not match"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Without this, the message of an earlier case, such as "sensor not match", could satisfy
        // a later one.
        log.Clear();
        Bytes otp = otp_;
        BaseDataExpect e = Expect();
        k.edit(&e, &otp);
        // Expect() points at the fixture's OTP, so the pointer has to be moved to the edited copy.
        // Otherwise the cases that change an OTP byte would compare equal data.
        e.otp = otp.data();
        EXPECT_EQ(BaseDataCheck(&back, &e), k.result);
        EXPECT_TRUE(log.Contains(k.log));
    }
    EXPECT_EQ(BaseDataCheck(&back, nullptr), BASE_DATA_INVALID);
    FreeBaseData(&back);
}

}  // namespace
