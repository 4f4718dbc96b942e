// Allocation wrappers and file helpers on real files.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/wq_mem.h"
#include "log_capture.h"

namespace {

// Checks the allocation wrappers and the file helpers by their return codes, their logged messages
// and what ends up on disk. The file tests work in a TempDir of their own, apart from one that
// creates /var/x and therefore runs only under the isolation runner. Many of them prepare their
// input with SaveToFileA2, so a fault there would also show up in the read, copy and directory
// tests. Le32 picks little-endian words out of the bitmap headers.
u32 Le32(const std::string& s, size_t off) {
    return static_cast<u32>(static_cast<u8>(s[off])) | static_cast<u32>(static_cast<u8>(s[off + 1])) << 8 |
           static_cast<u32>(static_cast<u8>(s[off + 2])) << 16 | static_cast<u32>(static_cast<u8>(s[off + 3])) << 24;
}

TEST(Alloc, ZeroedAndResized) {
    u8* p = static_cast<u8*>(galloc0(4096));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 4096; ++i) ASSERT_EQ(p[i], 0);
    p = static_cast<u8*>(grealloc(p, 8192));
    ASSERT_NE(p, nullptr);
    // This is the last byte of the old block: its contents must survive the resize. Nothing is
    // asked of the new half.
    EXPECT_EQ(p[4095], 0);
    gfree(p);
    gfree(nullptr);
    void* q = galloc(16);
    EXPECT_NE(q, nullptr);
    gfree(q);
}

TEST(Alloc, FailureIsLoggedAsFatalWithSizeAndErrno) {
    LogCapture log;
    // An allocation the allocator refuses at once.
    void* p = galloc(static_cast<size_t>(1) << 62);
    EXPECT_EQ(p, nullptr);
    EXPECT_TRUE(log.Contains("[fatal]")) << log.Text();
    // The low 32 bits of 1 << 62 are all zero, which matches the size of 0 expected in the
    // message; errno 12 is ENOMEM.
    EXPECT_TRUE(log.Contains("malloc failed, size: 0, errno: 12")) << log.Text();
}

TEST(Files, AppendAndTruncate) {
    TempDir dir;
    std::string path = dir.File("data.bin");
    EXPECT_EQ(SaveToFile(path.c_str(), "abc", 3), 1u);
    // SaveToFile adds to the end of the file, while SaveToFileA2 below replaces the contents.
    EXPECT_EQ(SaveToFile(path.c_str(), "de", 2), 1u);
    EXPECT_EQ(ReadFile(path), "abcde");
    EXPECT_EQ(SaveToFileA2(path.c_str(), "xy", 2), 1u);
    EXPECT_EQ(ReadFile(path), "xy");
    // Starting from 99 shows that both words are really written, the high one with 0.
    u64 size = 99, high = 99;
    EXPECT_EQ(GetFileSize(path.c_str(), &size, &high), 1u);
    EXPECT_EQ(size, 2u);
    EXPECT_EQ(high, 0u);
    EXPECT_EQ(IsFileReadable(path.c_str()), 1u);
    EXPECT_EQ(IsFileReadable(dir.File("missing").c_str()), 0u);
    EXPECT_EQ(GetFileSize(dir.File("missing").c_str(), &size, nullptr), 0u);
    // A failed call sets the size to 0 and doesn't leave the earlier 2 in place.
    EXPECT_EQ(size, 0u);
}

TEST(Files, WriteErrorsAreReported) {
    LogCapture log;
    TempDir dir;
    std::string path = dir.File("no/such/dir/file");
    EXPECT_EQ(SaveToFile(path.c_str(), "a", 1), 0u);
    // Errno 2 is ENOENT: the save doesn't create missing parent directories.
    EXPECT_TRUE(log.Contains("open file failed(" + path + "), errno: 2")) << log.Text();
    EXPECT_EQ(SaveToFile(nullptr, "a", 1), 0u);
    EXPECT_EQ(SaveToFileA2(path.c_str(), nullptr, 1), 0u);
    EXPECT_TRUE(log.Contains("invalid param"));
}

TEST(Files, ReadExactlyAndWhole) {
    TempDir dir;
    std::string path = dir.File("data.bin");
    ASSERT_EQ(SaveToFileA2(path.c_str(), "0123456789", 10), 1u);
    char buf[16] = {};
    EXPECT_EQ(ReadFromFileA(path.c_str(), buf, 4), 1u);
    EXPECT_EQ(std::string(buf, 4), "0123");
    {
        LogCapture log;
        // Asking for 11 bytes of a 10-byte file fails as a whole; a short read is not a partial
        // success.
        EXPECT_EQ(ReadFromFileA(path.c_str(), buf, 11), 0u);
        EXPECT_TRUE(log.Contains("read file failed, errno:"));
    }
    u64 size = 0;
    // The caller owns the returned block and releases it with gfree.
    u8* whole = ReadFromFile2A(path.c_str(), &size);
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(size, 10u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(whole), 10), "0123456789");
    gfree(whole);

    std::string empty = dir.File("empty");
    ASSERT_EQ(SaveToFileA2(empty.c_str(), "", 0), 1u);
    LogCapture log;
    // An empty file gives null just like a missing one, so callers can't tell the two apart by the
    // pointer.
    EXPECT_EQ(ReadFromFile2A(empty.c_str(), &size), nullptr);
    EXPECT_EQ(ReadFromFile2A(dir.File("missing").c_str(), &size), nullptr);
    EXPECT_TRUE(log.Contains(" -->failed"));
}

TEST(Files, Extension) {
    struct Case {
        const char* path;
        const char* ext;
    } cases[] = {
        {"/x.y/z", nullptr}, {"/x/y.z.w", ".w"}, {"name.bin", ".bin"}, {"C:\\dir.d\\file", nullptr},
        {"/a/.hidden", ".hidden"}, {"", nullptr},
    };
    // Only a dot after the last slash or backslash counts, and the last such dot wins: "/x/y.z.w"
    // gives ".w" and "/x.y/z" gives null. A leading dot counts too, and the result includes the
    // dot.
    for (const Case& c : cases) {
        const char* ext = GetFileExtension(c.path);
        if (c.ext == nullptr) {
            EXPECT_EQ(ext, nullptr) << c.path;
        } else {
            ASSERT_NE(ext, nullptr) << c.path;
            EXPECT_STREQ(ext, c.ext);
        }
    }
    EXPECT_EQ(GetFileExtension(nullptr), nullptr);
}

TEST(Files, Directories) {
    TempDir dir;
    std::string deep = dir.path() + "/a/b/c";
    EXPECT_EQ(CreateDirRecursive(deep.c_str()), 1u);
    EXPECT_EQ(CreateDirRecursive(deep.c_str()), 1u);  // existing is fine
    struct stat st;
    ASSERT_EQ(stat(deep.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    std::string file = dir.path() + "/p/file.txt";
    // Creates /p but not the file itself.
    CreateParentDir(file.c_str());
    ASSERT_EQ(stat((dir.path() + "/p").c_str(), &st), 0);
    CreateParentDir("relative/file");  // relative paths are left alone
    EXPECT_NE(stat("relative", &st), 0);

    // A file in the way is a failure.
    ASSERT_EQ(SaveToFileA2((dir.path() + "/f").c_str(), "x", 1), 1u);
    EXPECT_EQ(CreateDirRecursive((dir.path() + "/f/g").c_str()), 0u);
    EXPECT_EQ(CreateDirRecursive(nullptr), 0u);

    // A path longer than 259 characters is refused, not cut: its first 259
    // characters name another directory, which is not made.
    std::string longPath = dir.path() + "/";
    while (longPath.size() < 259) longPath += "d";
    const std::string cut = longPath.substr(0, 259);
    longPath += "/tail";
    EXPECT_EQ(CreateDirRecursive(longPath.c_str()), 0u);
    // The refusal must come before anything is created: the path has 264 characters, and a cut at
    // 259 would have made this directory.
    EXPECT_NE(stat(cut.c_str(), &st), 0);
    EXPECT_EQ(CreateDirRecursive(cut.c_str()), 1u);  // 259 characters fit
}

TEST(Files, RelativeDirectoryPathIsTakenAsAbsolute) {
    // If the variable is unset, getenv returns null, which counts as a mismatch, so the test stops
    // before it touches the root directory.
    ASSERT_STREQ(getenv("FP_ISOLATED"), "1") << "needs the isolation runner (creates /var/x)";
    EXPECT_EQ(CreateDirRecursive("var/x"), 1u);
    struct stat st;
    ASSERT_EQ(stat("/var/x", &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST(Files, CopyWholeFile) {
    TempDir dir;
    std::string src = dir.File("src"), dst = dir.File("dst");
    std::string data(300000, '\0');
    // The values run through all 256 bytes, zero included, so a copy that stopped at a zero byte
    // would be noticed.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    ASSERT_EQ(SaveToFileA2(src.c_str(), data.data(), data.size()), 1u);
    ASSERT_EQ(SaveToFileA2(dst.c_str(), "old contents that are longer", 28), 1u);
    // Returns the number of bytes copied. The 28 old bytes must be gone: appending would leave
    // 300028.
    EXPECT_EQ(CopyFile(src.c_str(), dst.c_str()), 300000);
    EXPECT_EQ(ReadFile(dst), data);
    EXPECT_EQ(CopyFile(dir.File("missing").c_str(), dst.c_str()), -1);
    EXPECT_EQ(CopyFile(src.c_str(), dir.File("no/dir/dst").c_str()), -1);
}

TEST(Files, Bitmap) {
    TempDir dir;
    std::string path = dir.File("img.bmp");
    const u8 pixels8[4] = {1, 2, 3, 4};
    ASSERT_EQ(SaveAsBitmap(path.c_str(), 2, 2, 8, pixels8, 4), 1u);
    std::string bmp = ReadFile(path);
    // 14 bytes of file header, 40 of info header, 256 palette entries of 4 bytes and 4 pixel bytes
    // make 1082; the pixels start at 1078.
    ASSERT_EQ(bmp.size(), 1082u);
    EXPECT_EQ(bmp.substr(0, 2), "BM");
    EXPECT_EQ(Le32(bmp, 2), 1082u);
    EXPECT_EQ(Le32(bmp, 6), 0u);
    EXPECT_EQ(Le32(bmp, 10), 1078u);
    EXPECT_EQ(Le32(bmp, 14), 40u);
    EXPECT_EQ(Le32(bmp, 18), 2u);
    EXPECT_EQ(Le32(bmp, 22), 2u);
    EXPECT_EQ(Le32(bmp, 26), 1u | (8u << 16));  // planes 1, 8 bits per pixel
    for (size_t off = 30; off < 54; ++off) EXPECT_EQ(bmp[off], 0) << off;
    // Palette entry 200 is a grey: blue, green and red are all 200 and the fourth byte is 0.
    EXPECT_EQ(Le32(bmp, 54 + 4 * 200), 200u | 200u << 8 | 200u << 16);
    EXPECT_EQ(bmp.substr(1078), std::string("\x01\x02\x03\x04", 4));

    // Other depths have no palette; the file is appended to.
    const u8 pixels24[12] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
    ASSERT_EQ(SaveAsBitmap(path.c_str(), 2, -2, 24, pixels24, 12), 1u);
    bmp = ReadFile(path);
    // Without a palette the second image takes 14 + 40 + 12 = 66 bytes.
    ASSERT_EQ(bmp.size(), 1082u + 66u);
    std::string second = bmp.substr(1082);
    // Size and pixel offset count from the start of this image, not from the start of the file.
    EXPECT_EQ(Le32(second, 2), 66u);
    EXPECT_EQ(Le32(second, 10), 54u);
    // A negative height is kept as its two's complement; in the BMP format it means that the top
    // row comes first.
    EXPECT_EQ(Le32(second, 22), static_cast<u32>(-2));
    EXPECT_EQ(Le32(second, 26), 1u | (24u << 16));
}

}  // namespace
