// Fill, copy and append: error codes and the state each leaves behind.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "securec.h"

namespace {

constexpr size_t kTooBig = 0x80000000UL;
using FillFn = int (*)(void *, size_t, int, size_t);

struct FillVariant {
    const char *name;
    FillFn fn;
};

const FillVariant kFills[] = {
    {"memset_s", memset_s},
    {"memset_sOptAsm", memset_sOptAsm},
    {"memset_sOptTc", memset_sOptTc},
};

TEST(MemsetS, FillsCountAndRefusesBadArguments)
{
    struct Case {
        size_t destMax;
        size_t count;
        bool nullDest;
        int want;
        size_t filled;  // bytes expected to hold the fill value
    };
    const Case cases[] = {
        {16, 16, false, EOK, 16},
        {16, 5, false, EOK, 5},
        {16, 0, false, EOK, 0},
        {16, 17, false, SECUREC_ERANGE_AND_RESET, 16},  // one above: whole buffer, 162
        {16, 1000, false, SECUREC_ERANGE_AND_RESET, 16},
        {0, 0, false, EOK, 0},  // nothing asked, nothing written
        {0, 0, true, SECUREC_ERANGE, 0},  // size checked before the pointer
        {kTooBig, 1, false, SECUREC_ERANGE, 0},
        {kTooBig, 1, true, SECUREC_ERANGE, 0},
        {16, 4, true, SECUREC_EINVAL, 0},
    };
    for (const auto &v : kFills) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(v.name) + " destMax=" + std::to_string(c.destMax) +
                         " count=" + std::to_string(c.count));
            unsigned char buf[64];
            memset(buf, 0xEE, sizeof buf);
            EXPECT_EQ(v.fn(c.nullDest ? nullptr : buf + 8, c.destMax, 0x1A5, c.count), c.want);
            for (size_t i = 0; i < sizeof buf; ++i) {
                const bool inFill = i >= 8 && i < 8 + c.filled;
                ASSERT_EQ(buf[i], inFill ? 0xA5 : 0xEE) << "byte " << i;
            }
        }
    }
}

TEST(MemsetS, FastVariantsWriteExactlyTheAskedBytesAtEveryAlignment)
{
    for (const auto &v : kFills) {
        for (size_t off = 0; off < 9; ++off) {
            for (size_t count = 0; count <= 70; ++count) {
                alignas(8) unsigned char buf[96];
                memset(buf, 0x11, sizeof buf);
                ASSERT_EQ(v.fn(buf + off, count, 0x7F, count), EOK);
                for (size_t i = 0; i < sizeof buf; ++i) {
                    const bool in = i >= off && i < off + count;
                    ASSERT_EQ(buf[i], in ? 0x7F : 0x11)
                        << v.name << " off=" << off << " count=" << count << " byte " << i;
                }
            }
        }
    }
}

// Runs one string routine on a guarded buffer and checks code, the text
// left in the destination, and that nothing past destMax was written.
struct StrCase {
    const char *what;
    std::string dest;  // initial destination content (no terminator added when size == destMax)
    size_t destMax;
    const char *src;
    int want;
    const char *after;  // expected destination text; nullptr = untouched
};

void RunStrCases(int (*fn)(char *, size_t, const char *), const std::vector<StrCase> &cases)
{
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<char> buf(c.destMax + 16, '#');
        memcpy(buf.data(), c.dest.data(), c.dest.size());
        if (c.dest.size() < c.destMax) {
            buf[c.dest.size()] = '\0';
        }
        const std::vector<char> before = buf;
        EXPECT_EQ(fn(buf.data(), c.destMax, c.src), c.want);
        if (c.after == nullptr) {
            EXPECT_EQ(buf, before);
        } else {
            EXPECT_STREQ(buf.data(), c.after);
        }
        for (size_t i = c.destMax; c.after != nullptr && i < buf.size(); ++i) {
            ASSERT_EQ(buf[i], '#') << "written past destMax at " << i;
        }
    }
}

// A size above the limit leaves the destination untouched; a null
// destination is reported as such, after the size check.
void ExpectPointerAndSizeRefused(int (*fn)(char *, size_t, const char *))
{
    char keep[8] = "keep";
    EXPECT_EQ(fn(keep, kTooBig, "a"), SECUREC_ERANGE);
    EXPECT_STREQ(keep, "keep");
    EXPECT_EQ(fn(nullptr, 8, "a"), SECUREC_EINVAL);
    EXPECT_EQ(fn(nullptr, 0, "a"), SECUREC_ERANGE);
}

TEST(StrcpyS, CodesAndResultingDestination)
{
    const std::string s259(259, 'a');
    const std::string s260(260, 'b');
    RunStrCases(strcpy_s, {
        {"fits", "old", 8, "hello", EOK, "hello"},
        {"exactly fits", "", 6, "hello", EOK, "hello"},
        {"one too long", "old", 5, "hello", SECUREC_ERANGE_AND_RESET, ""},
        {"259 into 260", "", 260, s259.c_str(), EOK, s259.c_str()},
        {"260 into 260", "x", 260, s260.c_str(), SECUREC_ERANGE_AND_RESET, ""},
        {"empty source", "old", 8, "", EOK, ""},
        {"null source", "old", 8, nullptr, SECUREC_EINVAL_AND_RESET, ""},
        {"size zero", "old", 0, "a", SECUREC_ERANGE, nullptr},
    });
    ExpectPointerAndSizeRefused(strcpy_s);
}

TEST(StrcpyS, SameBufferAndOverlap)
{
    char same[16] = "abc";
    EXPECT_EQ(strcpy_s(same, sizeof same, same), EOK);
    EXPECT_STREQ(same, "abc");

    char tooLong[8] = "abcdefg";  // 7 characters: fits 8, not 7
    EXPECT_EQ(strcpy_s(tooLong, 7, tooLong), SECUREC_ERANGE_AND_RESET);
    EXPECT_EQ(tooLong[0], '\0');

    char mid[16] = "hello world";
    EXPECT_EQ(strcpy_s(mid, sizeof mid, mid + 2), SECUREC_EOVERLAP_AND_RESET);
    EXPECT_EQ(mid[0], '\0');

    // A tail that ends before the destination's copy would reach it is not an overlap.
    char tail[16] = "hello world";
    EXPECT_EQ(strcpy_s(tail, sizeof tail, tail + 6), EOK);
    EXPECT_STREQ(tail, "world");

    // Destination inside the source string.
    char src[16] = "hello";
    EXPECT_EQ(strcpy_s(src + 2, 10, src), SECUREC_EOVERLAP_AND_RESET);
    EXPECT_EQ(src[2], '\0');

    // Adjacent but disjoint ranges are fine.
    char two[12] = "abc";
    EXPECT_EQ(strcpy_s(two + 4, 8, two), EOK);
    EXPECT_STREQ(two + 4, "abc");
}

TEST(StrcpyError, AnalysesEachFailure)
{
    char buf[8] = "zz";
    EXPECT_EQ(strcpy_error(buf, 0, "a"), SECUREC_ERANGE);
    EXPECT_EQ(strcpy_error(nullptr, 8, "a"), SECUREC_EINVAL);
    EXPECT_EQ(strcpy_error(buf, 8, nullptr), SECUREC_EINVAL_AND_RESET);
    EXPECT_EQ(buf[0], '\0');
    strcpy(buf, "zz");
    EXPECT_EQ(strcpy_error(buf, 8, ""), EOK);
    EXPECT_STREQ(buf, "zz");
    EXPECT_EQ(strcpy_error(buf, 3, "abc"), SECUREC_ERANGE_AND_RESET);
    EXPECT_EQ(buf[0], '\0');
}

TEST(StrcpyS, ReadsSourceNoFurtherThanDestMax)
{
    // Unterminated source exactly destMax long: must stop at destMax (ASan
    // catches a read past the heap block).
    std::vector<char> src(8, 'q');
    char *heap = new char[8];
    memcpy(heap, src.data(), 8);
    char dest[8] = "x";
    EXPECT_EQ(strcpy_s(dest, 8, heap), SECUREC_ERANGE_AND_RESET);
    EXPECT_EQ(dest[0], '\0');
    delete[] heap;
}

TEST(StrcatS, CodesAndResultingDestination)
{
    RunStrCases(strcat_s, {
        {"append fits exactly", "abc", 6, "de", EOK, "abcde"},
        {"append one short", "abc", 5, "de", SECUREC_ERANGE_AND_RESET, ""},
        {"append to empty", "", 4, "abc", EOK, "abc"},
        {"append empty", "abc", 4, "", EOK, "abc"},
        {"unterminated destination", "abcdef", 6, "x", SECUREC_EINVAL_AND_RESET, ""},
        {"unterminated destination, empty source", "abcdef", 6, "", SECUREC_EINVAL_AND_RESET, ""},
        {"null source", "abc", 8, nullptr, SECUREC_EINVAL_AND_RESET, ""},
        {"size zero", "abc", 0, "x", SECUREC_ERANGE, nullptr},
    });
    ExpectPointerAndSizeRefused(strcat_s);
}

TEST(StrcatS, OverlapIsRefused)
{
    char self[16] = "abc";
    EXPECT_EQ(strcat_s(self, sizeof self, self + 1), SECUREC_EOVERLAP_AND_RESET);
    EXPECT_EQ(self[0], '\0');

    // Source just behind the destination's terminator overlaps the write.
    char behind[16] = "ab";
    strcpy(behind + 3, "cd");
    EXPECT_EQ(strcat_s(behind, sizeof behind, behind + 3), SECUREC_EOVERLAP_AND_RESET);
    EXPECT_EQ(behind[0], '\0');

    // Destination inside the source string.
    char src[16] = "hello";
    EXPECT_EQ(strcat_s(src + 2, 10, src), SECUREC_EOVERLAP_AND_RESET);
    EXPECT_EQ(src[2], '\0');

    // Appending a buffer to itself is refused with an emptied destination.
    char same[16] = "ab";
    EXPECT_EQ(strcat_s(same, sizeof same, same), SECUREC_ERANGE_AND_RESET);
    EXPECT_EQ(same[0], '\0');
}

TEST(StrcatS, ReadsSourceNoFurtherThanTheRoomLeft)
{
    // 3 bytes of room: an unterminated 3-byte source is not read past its end.
    char *src = new char[3];
    memcpy(src, "xyz", 3);
    char dest[8] = "abcde";
    EXPECT_EQ(strcat_s(dest, 8, src), SECUREC_ERANGE_AND_RESET);
    EXPECT_EQ(dest[0], '\0');
    delete[] src;
}

}  // namespace
