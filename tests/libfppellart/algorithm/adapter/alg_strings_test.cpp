// The algorithm core's string routines: results and exactly which bytes each
// writes, on buffers with guard bytes.
#include <gtest/gtest.h>

#include <string>

#include "algorithm/alg_strings.h"

namespace {

// 16 bytes of 'x' with a terminator at the end, so that every byte a routine
// writes shows.
std::string Guarded() { return std::string(15, 'x'); }

TEST(AlgStrings, Copy) {
    std::string dst = Guarded();
    EXPECT_EQ(AlgStrCopy(dst.data(), "abc"), dst.data());
    // The 16 bytes are abc, its terminator, eleven untouched x and the string's own terminator at
    // index 15. The explicit length keeps the comparison from ending at the first zero.
    EXPECT_EQ(std::string(dst.data(), 16), std::string("abc\0xxxxxxxxxxx\0", 16));
    EXPECT_EQ(AlgStrCopy(nullptr, "abc"), nullptr);
    EXPECT_EQ(AlgStrCopy(dst.data(), nullptr), nullptr);
    EXPECT_EQ(AlgStrCopy(dst.data(), dst.data()), dst.data());
    EXPECT_EQ(AlgStrCopy(dst.data(), ""), dst.data());
    // An empty source still writes its one terminator, so the old text is gone.
    EXPECT_EQ(dst[0], '\0');
}

// At most n + 1 bytes, indices 0..n: terminated only when src ends within
// them.
TEST(AlgStrings, CopyN) {
    struct Case {
        const char* src;
        u32 n;
        std::string after;  // the first 8 bytes of the destination
    };
    // For abcdef with n 3 the routine writes indices 0 to 3 and leaves no terminator. For abc with
    // n 5 it stops after the terminator and does not pad with zeros as strncpy would.
    const Case cases[] = {
        {"abcdef", 3, std::string("abcdxxxx", 8)},
        {"abc", 3, std::string("abc\0xxxx", 8)},
        {"abc", 5, std::string("abc\0xxxx", 8)},
        {"ab", 1, std::string("abxxxxxx", 8)},
        {"", 4, std::string("\0xxxxxxx", 8)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.src << " n " << c.n);
        std::string dst = Guarded();
        EXPECT_EQ(AlgStrCopyN(dst.data(), c.src, c.n), dst.data());
        EXPECT_EQ(dst.substr(0, 8), c.after);
    }
    std::string dst = Guarded();
    EXPECT_EQ(AlgStrCopyN(dst.data(), "abc", 0), nullptr);
    EXPECT_EQ(AlgStrCopyN(nullptr, "abc", 3), nullptr);
    EXPECT_EQ(AlgStrCopyN(dst.data(), nullptr, 3), nullptr);
    EXPECT_EQ(AlgStrCopyN(dst.data(), dst.data(), 3), dst.data());
    // One comparison covers the calls above: neither a refusal nor a copy onto itself may change a
    // byte.
    EXPECT_EQ(dst, Guarded());
}

TEST(AlgStrings, Length) {
    EXPECT_EQ(AlgStrLen(nullptr), 0u);
    EXPECT_EQ(AlgStrLen(""), 0u);
    EXPECT_EQ(AlgStrLen("Sorvel_v_3.02.00.15"), 19u);
    EXPECT_EQ(AlgStrLen("ab\0cd"), 2u);
}

TEST(AlgStrings, CompareN) {
    struct Case {
        const char* a;
        const char* b;
        u32 n;
        i32 result;
    };
    // The result is the difference of the first unequal bytes, not just a sign. A null string
    // compares as an empty one, so a against null gives 'a' - 0. Byte 0xff against a gives 255 -
    // 97 = 158, where signed reading would give -98.
    const Case cases[] = {
        {"ab", "ac", 1, 0},
        {"ab", "ac", 2, 'b' - 'c'},
        {"ac", "ab", 5, 'c' - 'b'},
        {"abc", "abc", 10, 0},
        {"abc", "abd", 0, 0},
        {"ab", "abc", 3, -'c'},
        {"\xff", "a", 1, 0xff - 'a'},  // characters read unsigned
        {nullptr, "", 4, 0},
        {"a", nullptr, 4, 'a'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.a ? c.a : "NULL") << " / " << (c.b ? c.b : "NULL") << " n " << c.n);
        EXPECT_EQ(AlgStrCompareN(c.a, c.b, c.n), c.result);
    }
}

TEST(AlgStrings, Concat) {
    std::string dst = Guarded();
    AlgStrCopy(dst.data(), "ab");
    EXPECT_EQ(AlgStrConcat(dst.data(), "cde"), dst.data());
    // The append starts on the terminator at index 2 and writes indices 2 to 6 at most: cde and a
    // new terminator end at index 5, so index 6 must still be x.
    EXPECT_EQ(std::string(dst.data(), 8), std::string("abcde\0xx", 8));
    EXPECT_EQ(AlgStrConcat(dst.data(), ""), dst.data());
    EXPECT_STREQ(dst.data(), "abcde");
    EXPECT_EQ(AlgStrConcat(dst.data(), dst.data()), dst.data());
    EXPECT_STREQ(dst.data(), "abcde");
    EXPECT_EQ(AlgStrConcat(nullptr, "a"), nullptr);
    EXPECT_EQ(AlgStrConcat(dst.data(), nullptr), nullptr);
}

}  // namespace
