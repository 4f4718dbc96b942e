// Formatting: results against the C library's snprintf over many generated
// conversions, the engine's own departures from printf, and the contract
// on errors, truncation and the destination size.
#include <gtest/gtest.h>

#include <locale.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "securec.h"
#include "secureprintoutput.h"

// Formats here are data: built at run time or taken from tables.
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"

namespace {

constexpr size_t kGuard = 16;

// Result of one sprintf_s call on a guarded buffer.
struct Formatted {
    int ret;
    std::string text;
};

// Calls sprintf_s with destMax bytes and checks that nothing past destMax
// was written and that the destination is terminated within destMax.
template <typename... Args>
Formatted Fmt(size_t destMax, const char *format, Args... args)
{
    std::vector<char> buf(destMax + kGuard, '#');
    Formatted f;
    f.ret = sprintf_s(buf.data(), destMax, format, args...);
    for (size_t i = destMax; i < buf.size(); ++i) {
        EXPECT_EQ(buf[i], '#') << "written past destMax at " << i << " for \"" << format << "\"";
    }
    EXPECT_NE(memchr(buf.data(), '\0', destMax), nullptr) << "unterminated for \"" << format << "\"";
    f.text = buf.data();
    return f;
}

template <typename... Args>
Formatted Fmt(const char *format, Args... args)
{
    return Fmt(4096, format, args...);
}

// Compares sprintf_s with the C library for one format and its arguments:
// in a roomy buffer the texts and counts agree; in a buffer too small for
// the text sprintf_s refuses with -1 and an empty destination.
template <typename... Args>
void ExpectLikeLibc(std::mt19937_64 &rng, const std::string &format, Args... args)
{
    char want[8192];
    const int n = snprintf(want, sizeof want, format.c_str(), args...);
    ASSERT_GE(n, 0) << format;
    ASSERT_LT(n, static_cast<int>(sizeof want)) << format;

    const Formatted roomy = Fmt(sizeof want, format.c_str(), args...);
    ASSERT_EQ(roomy.ret, n) << "format \"" << format << "\"";
    ASSERT_EQ(roomy.text, std::string(want, static_cast<size_t>(n))) << "format \"" << format << "\"";

    // A second size around the text's length: exact fit, one short, or random.
    const size_t need = static_cast<size_t>(n) + 1;
    const size_t sizes[] = {need, need > 1 ? need - 1 : 1, 1 + rng() % (need + 4)};
    const size_t destMax = sizes[rng() % 3];
    const Formatted tight = Fmt(destMax, format.c_str(), args...);
    if (destMax >= need) {
        ASSERT_EQ(tight.ret, n) << format << " destMax " << destMax;
        ASSERT_EQ(tight.text, roomy.text) << format << " destMax " << destMax;
    } else {
        ASSERT_EQ(tight.ret, -1) << format << " destMax " << destMax;
        ASSERT_EQ(tight.text, "") << format << " destMax " << destMax;
    }
}

// Generates one conversion in the subset where the engine and printf agree.
class ConversionGenerator {
public:
    explicit ConversionGenerator(uint64_t seed) : rng_(seed) {}

    std::mt19937_64 &rng() { return rng_; }

    // Runs one generated case.
    void RunOne()
    {
        static const char kConvs[] = "diuoxXcspeEfFgG";
        const char conv = kConvs[Pick(sizeof kConvs - 1)];
        std::string flagSet;
        switch (conv) {
            case 'd': case 'i': case 'u':
                flagSet = "-+ 0";
                break;
            case 'o': case 'x': case 'X':
                flagSet = "-+ 0#";
                break;
            case 'c': case 's': case 'p':
                flagSet = "-";
                break;
            default:
                flagSet = "-+ #0";
                break;
        }
        std::string f = "%";
        for (char fl : flagSet) {
            if (Pick(3) == 0) {
                f += fl;
            }
        }
        std::vector<int> stars;
        switch (Pick(4)) {
            case 0:
                f += std::to_string(1 + Pick(40));
                break;
            case 1:
                f += '*';
                stars.push_back(static_cast<int>(Pick(81)) - 40);
                break;
            default:
                break;
        }
        if (conv != 'c' && conv != 'p') {
            switch (Pick(5)) {
                case 0:
                    f += '.';
                    break;
                case 1:
                    f += "." + std::to_string(Pick(40));
                    break;
                case 2:
                    f += ".*";
                    stars.push_back(static_cast<int>(Pick(46)) - 5);
                    break;
                default:
                    break;
            }
        }
        const std::string pre = Text(), post = Text();
        switch (conv) {
            case 'd': case 'i': case 'u': case 'o': case 'x': case 'X': {
                static const char *const kMods[] = {"", "", "hh", "h", "l", "ll", "j", "z", "t"};
                const std::string mod = kMods[Pick(9)];
                const std::string format = pre + f + mod + conv + post;
                const uint64_t v = Integer();
                if (mod.empty() || mod[0] == 'h') {
                    Run(format, stars, static_cast<int>(v));
                } else {
                    Run(format, stars, static_cast<long long>(v));
                }
                break;
            }
            case 'c':
                if (Pick(2) == 0) {
                    Run(pre + f + "lc" + post, stars, static_cast<wint_t>(32 + Pick(95)));
                } else {
                    Run(pre + f + "c" + post, stars, static_cast<int>(1 + Pick(255)));
                }
                break;
            case 's': {
                static const char *const kStrs[] = {"", "a", "hello", "ERROR", "a longer string of text",
                                                    "tab\tand\nnewline", "\xc3\xa9t\xc3\xa9"};
                static const wchar_t *const kWide[] = {L"", L"w", L"wide text", L"0123456789abcdef"};
                if (Pick(3) == 0) {
                    Run(pre + f + "ls" + post, stars, kWide[Pick(4)]);
                } else {
                    Run(pre + f + "s" + post, stars, kStrs[Pick(7)]);
                }
                break;
            }
            case 'p':
                Run(pre + f + "p" + post, stars,
                    Pick(8) == 0 ? static_cast<void *>(nullptr)
                                 : reinterpret_cast<void *>(static_cast<uintptr_t>(Integer() | 1)));
                break;
            default: {
                const double v = Double();
                if (Pick(4) == 0) {
                    Run(pre + f + "L" + conv + post, stars, static_cast<long double>(v) / 3);
                } else {
                    Run(pre + f + conv + post, stars, v);
                }
                break;
            }
        }
    }

private:
    uint64_t Pick(uint64_t n) { return rng_() % n; }

    // Plain text around the conversion, sometimes with "%%".
    std::string Text()
    {
        static const char *const kTexts[] = {"", "", "[", "ERROR ", "x=", "%%", " end%%", "long plain text: "};
        return kTexts[Pick(8)];
    }

    uint64_t Integer()
    {
        static const uint64_t kEdges[] = {0,
                                          1,
                                          static_cast<uint64_t>(-1),
                                          0x7f,
                                          0x80,
                                          0xff,
                                          0x7fff,
                                          0x8000,
                                          0xffff,
                                          0x7fffffff,
                                          0x80000000,
                                          0xffffffff,
                                          0x100000000,
                                          0x7fffffffffffffff,
                                          0x8000000000000000};
        switch (Pick(3)) {
            case 0:
                return kEdges[Pick(sizeof kEdges / sizeof kEdges[0])];
            case 1:
                return Pick(1000) - 500;
            default:
                return rng_() >> Pick(64);
        }
    }

    double Double()
    {
        static const double kEdges[] = {0.0, -0.0, 1.0, -1.5, 0.5, 1e-300, 5e-324, 1e300, DBL_MAX, 123456.789,
                                        -9.999999, HUGE_VAL, -HUGE_VAL, NAN};
        if (Pick(2) == 0) {
            return kEdges[Pick(sizeof kEdges / sizeof kEdges[0])];
        }
        std::uniform_real_distribution<double> mant(-10.0, 10.0);
        return ldexp(mant(rng_), static_cast<int>(Pick(200)) - 100);
    }

    template <typename T>
    void Run(const std::string &format, const std::vector<int> &stars, T v)
    {
        SCOPED_TRACE(format);
        switch (stars.size()) {
            case 0:
                ExpectLikeLibc(rng_, format, v);
                break;
            case 1:
                ExpectLikeLibc(rng_, format, stars[0], v);
                break;
            default:
                ExpectLikeLibc(rng_, format, stars[0], stars[1], v);
                break;
        }
    }

    std::mt19937_64 rng_;
};

TEST(SprintfS, AgreesWithTheCLibraryOnGeneratedConversions)
{
    ConversionGenerator gen(0x5eed1234abcdULL);
    for (int i = 0; i < 20000 && !HasFatalFailure(); ++i) {
        gen.RunOne();
    }
}

TEST(SprintfS, AgreesWithTheCLibraryOnLogLines)
{
    std::mt19937_64 rng(7);
    const char *path = "/usr/share/dbus-1/system.d/com.corvane.Fingerprint.conf";
    ExpectLikeLibc(rng, "ERROR %s(%d): ", "fp_dbus.cpp", 412);
    ExpectLikeLibc(rng, "[PID=%d]", 3171);
    ExpectLikeLibc(rng, "[tid=%ld][", 140234567812L);
    ExpectLikeLibc(rng, "%ld-%d-%d %d:%d:%2d.%3ld]:", 2026L, 12, 17, 9, 5, 7, 42L);
    ExpectLikeLibc(rng, "%s %u 0x%x %p %c%%", path, 4000000000U, 0xdeadbeefU, static_cast<void *>(&rng), 'z');
    ExpectLikeLibc(rng, "%-10s|%10s|%.3s|%5.1f|%+.2e|%g", "left", "right", "truncate", 3.14159, -12345.678, 1e-5);
    ExpectLikeLibc(rng, "%08.3f %#o %#X %hhu %hd %lu %lld", -1.5, 8U, 0xabcU, 300, 70000, ULONG_MAX, LLONG_MIN);
}

// The edge of the destination: exact fits, one short, size 1.
TEST(SprintfS, TruncatedResultsAreEmptiedNotKept)
{
    EXPECT_EQ(Fmt(6, "%s", "abcde").ret, 5);
    const Formatted exact = Fmt(5, "%s", "abcde");  // no room for the terminator
    EXPECT_EQ(exact.ret, -1);
    EXPECT_EQ(exact.text, "");
    const Formatted one = Fmt(1, "");
    EXPECT_EQ(one.ret, 0);
    EXPECT_EQ(Fmt(1, "x").ret, -1);

    const std::string s300(300, 's');
    const Formatted big = Fmt(256, "%s", s300.c_str());
    EXPECT_EQ(big.ret, -1);
    EXPECT_EQ(big.text, "");

    // Padding that runs past the end stops at the end.
    EXPECT_EQ(Fmt(16, "%100d", 1).ret, -1);
    EXPECT_EQ(Fmt(16, "%-100d", 1).ret, -1);
    EXPECT_EQ(Fmt(16, "%*d", INT_MAX, 1).ret, -1);
}

// SecVsnprintfImpl tells truncation (-2, last byte terminated, the part
// that fitted kept) from a format error (-1, first byte terminated).
int Impl(char *buf, size_t size, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    const int r = SecVsnprintfImpl(buf, size, format, ap);
    va_end(ap);
    return r;
}

TEST(SecVsnprintfImpl, TellsTruncationFromFormatError)
{
    char buf[8];
    EXPECT_EQ(Impl(buf, 8, "%s", "1234567"), 7);
    EXPECT_STREQ(buf, "1234567");
    EXPECT_EQ(Impl(buf, 8, "%s", "12345678"), SECUREC_PRINTF_TRUNCATE);
    EXPECT_STREQ(buf, "1234567");
    EXPECT_EQ(Impl(buf, 8, "abc%n"), SECUREC_PRINTF_FORMAT_ERROR);
    EXPECT_EQ(buf[0], '\0');
    // Running out comes first: the output stops there.
    EXPECT_EQ(Impl(buf, 8, "123456789%n"), SECUREC_PRINTF_TRUNCATE);
}

TEST(VsprintfS, RefusesBadArguments)
{
    char buf[8] = "keep";
    EXPECT_EQ(sprintf_s(nullptr, 8, "x"), -1);
    EXPECT_EQ(sprintf_s(buf, 0, "x"), -1);
    EXPECT_STREQ(buf, "keep");
    EXPECT_EQ(sprintf_s(buf, 0x80000000UL, "x"), -1);
    EXPECT_STREQ(buf, "keep");
    const char *nullFormat = nullptr;
    EXPECT_EQ(sprintf_s(buf, 8, nullFormat), -1);
    EXPECT_STREQ(buf, "");
}

struct Case {
    const char *format;
    int ret;
    const char *text;
};

void ExpectCase(const Case &c, const Formatted &f)
{
    EXPECT_EQ(f.ret, c.ret) << "format \"" << c.format << "\"";
    EXPECT_EQ(f.text, c.text) << "format \"" << c.format << "\"";
}

TEST(SprintfS, FormatErrorsEmptyTheDestination)
{
    const Case cases[] = {
        {"abc%", -1, ""},         // ends inside a conversion
        {"abc%-", -1, ""},
        {"abc%5.", -1, ""},
        {"x%n", -1, ""},          // no %n
        {"x%a", -1, ""},          // not a conversion letter
        {"x%k", -1, ""},
        {"x%-%", -1, ""},         // '%' after a flag
        {"x%5%", -1, ""},
        {"x%.2.3d", -1, ""},
        {"x%5*d", -1, ""},        // '*' after width digits
        {"x%.5-d", -1, ""},       // flag after precision
        {"x%hd%", -1, ""},
        {"x%214748370d", -1, ""}, // width past its limit
        {"x%.214748370d", -1, ""},
    };
    for (const auto &c : cases) {
        ExpectCase(c, Fmt(c.format, 1, 2, 3));
    }
    // Star values past their limits.
    EXPECT_EQ(Fmt("%*d", -214748361, 1).ret, -1);
    EXPECT_EQ(Fmt("%.*d", 214748361, 1).ret, -1);
}

TEST(SprintfS, DeparturesFromPrintf)
{
    const Case ints[] = {
        {"100%%", 4, "100%"},
        {"%5-d|", 6, "42   |"},        // flags may follow the width
        {"%5-3d|", 4, "42 |"},         // a width after them replaces it
        {"%*d|", 5, "7   |"},          // negative '*' width left-justifies
        {"%#x %#x %#o %#o", 12, "0 0xff 0 010"},
        {"%#.0x|%.0d|%#.0o", 3, "||0"},
        {"%hhd %hhu %hd %hu", 17, "-56 200 4464 4464"},
        {"%Ik", 2, "Ik"},              // 'I' without a size is plain text
        {"%I", 1, "I"},
        {"a%I6x", 4, "aI6x"},
        {"%Zd %Nd %qd", 5, "1 2 3"},
        {"%.*d|", 2, "5|"},            // negative '*' precision: none
        {"%05c|%05s|", 12, "    a|   ab|"},
        {"%.3s|%s", 10, "(nu|(null)"},
    };
    ExpectCase(ints[0], Fmt(ints[0].format));
    ExpectCase(ints[1], Fmt(ints[1].format, 42));
    ExpectCase(ints[2], Fmt(ints[2].format, 42));
    ExpectCase(ints[3], Fmt(ints[3].format, -4, 7));
    ExpectCase(ints[4], Fmt(ints[4].format, 0, 255, 0, 8));
    ExpectCase(ints[5], Fmt(ints[5].format, 0, 0, 0));
    ExpectCase(ints[6], Fmt(ints[6].format, 200, 200, 70000, 70000));
    ExpectCase(ints[7], Fmt(ints[7].format, 1));
    ExpectCase(ints[8], Fmt(ints[8].format, 1));
    ExpectCase(ints[9], Fmt(ints[9].format, 1));
    ExpectCase(ints[10], Fmt(ints[10].format, 1, 2, 3LL));
    ExpectCase(ints[11], Fmt(ints[11].format, -3, 5));
    ExpectCase(ints[12], Fmt(ints[12].format, 'a', "ab"));
    const char *nul = nullptr;
    ExpectCase(ints[13], Fmt(ints[13].format, nul, nul));

    // Integer precision is capped at 512 digits.
    const Formatted p600 = Fmt("%.600d", 1);
    EXPECT_EQ(p600.ret, 512);
    EXPECT_EQ(p600.text, std::string(511, '0') + "1");
}

TEST(SprintfS, IntegerSizeModifiers)
{
    const long long big = 0x123456789LL;
    EXPECT_EQ(Fmt("%lld %I64d %jd %Lx %qd", big, big, big, big, big).text,
              "4886718345 4886718345 4886718345 123456789 4886718345");
    // I32 reads 32 bits; I reads 64 bits when a conversion follows it.
    EXPECT_EQ(Fmt("%I32d|%Id|%I32x", -5, big, 0xffffffffU).text, "-5|4886718345|ffffffff");
    EXPECT_EQ(Fmt("%I64u", ULLONG_MAX).text, "18446744073709551615");
    EXPECT_EQ(Fmt("%d %ld %lld", INT_MIN, LONG_MIN, LLONG_MIN).text,
              "-2147483648 -9223372036854775808 -9223372036854775808");
}

TEST(SprintfS, Pointers)
{
    void *p = reinterpret_cast<void *>(static_cast<uintptr_t>(0xabcd));
    void *nil = nullptr;
    const Case cases[] = {
        {"%p", 6, "0xabcd"},
        {"%08p", 8, "0x00abcd"},        // zeros after the prefix
        {"%+p|%-8p|", 16, "0xabcd|0xabcd  |"},
        {"%.10p", 6, "0xabcd"},         // precision ignored
        {"%p|%08p|%-6p|", 22, "(nil)|   (nil)|(nil) |"},
    };
    ExpectCase(cases[0], Fmt(cases[0].format, p));
    ExpectCase(cases[1], Fmt(cases[1].format, p));
    ExpectCase(cases[2], Fmt(cases[2].format, p, p));
    ExpectCase(cases[3], Fmt(cases[3].format, p));
    ExpectCase(cases[4], Fmt(cases[4].format, nil, nil, nil));
}

TEST(SprintfS, FloatingPoint)
{
    // The C library formats; flags after the width and 'll' are read by the
    // engine's rules (ll does not mean long double).
    EXPECT_EQ(Fmt("%8-6.1f|", 1.5).text, "1.5   |");
    EXPECT_EQ(Fmt("%llf %lf %hf", 1.5, 2.5, 3.5).text, "1.500000 2.500000 3.500000");
    EXPECT_EQ(Fmt("%Lf %qf", 1.25L, 2.5L).text, "1.250000 2.500000");
    EXPECT_EQ(Fmt("%*.*f|", -8, 2, 1.0).text, "1.00    |");
    // %.0g becomes %.1g; a huge value and precision need a heap buffer.
    EXPECT_EQ(Fmt("%.0g", 123.0).text, "1e+02");
    char want[1200];
    snprintf(want, sizeof want, "%.700f", DBL_MAX);
    EXPECT_EQ(Fmt(sizeof want, "%.700f", DBL_MAX).text, want);
    snprintf(want, sizeof want, "%600.3Le", LDBL_MAX);
    EXPECT_EQ(Fmt(sizeof want, "%600.3Le", LDBL_MAX).text, want);
    // A precision past the double limit produces nothing but still consumes
    // the value.
    EXPECT_EQ(Fmt("[%.214748012f][%d]", 1.0, 7).text, "[][7]");
    EXPECT_EQ(Fmt("[%.214743389Lf][%d]", 1.0L, 7).text, "[][7]");
    // A width that cannot fit the destination runs out of room (the room
    // check comes before any buffer is sized from the width).
    EXPECT_EQ(Fmt(64, "%*f", INT_MAX, 1.0).ret, -1);
    EXPECT_EQ(Fmt(64, "%*f", INT_MAX - 1, 1.0).ret, -1);
    EXPECT_EQ(Fmt(64, "%64f", 1.0).ret, -1);
    EXPECT_EQ(Fmt(64, "%63f", 1.0).ret, 63);
}

// Wide characters and strings, in the locale of the calling thread.
class WideFormat : public ::testing::Test {
protected:
    void TearDown() override
    {
        uselocale(LC_GLOBAL_LOCALE);
        if (utf8_ != static_cast<locale_t>(0)) {
            freelocale(utf8_);
        }
    }
    bool UseUtf8()
    {
        utf8_ = newlocale(LC_ALL_MASK, "C.UTF-8", static_cast<locale_t>(0));
        if (utf8_ == static_cast<locale_t>(0)) {
            return false;
        }
        uselocale(utf8_);
        return true;
    }
    locale_t utf8_ = static_cast<locale_t>(0);
};

TEST_F(WideFormat, WideByDefaultForUpperCaseConversions)
{
    const wchar_t *w = L"wide";
    const char *n = "narrow";
    EXPECT_EQ(Fmt("%S|%ls|%ws|%hS|%hs", w, w, w, n, n).text, "wide|wide|wide|narrow|narrow");
    EXPECT_EQ(Fmt("%C%lc%wc%hC%c", static_cast<wint_t>(L'A'), static_cast<wint_t>(L'B'),
                  static_cast<wint_t>(L'C'), 'D', 'E').text,
              "ABCDE");
    const wchar_t *nulw = nullptr;
    EXPECT_EQ(Fmt("%ls|%S", nulw, nulw).text, "(null)|(null)");
    EXPECT_EQ(Fmt("%.2ls|%6ls|%-6S|", w, w, w).text, "wi|  wide|wide  |");
}

TEST_F(WideFormat, PaddingAndPrecisionCountCharactersNotBytes)
{
    if (!UseUtf8()) {
        GTEST_SKIP() << "no C.UTF-8 locale";
    }
    const wchar_t *w = L"\u00e9t\u00e9";  // 3 characters, 5 bytes
    EXPECT_EQ(Fmt("[%5ls]", w).text, "[  \xc3\xa9t\xc3\xa9]");
    EXPECT_EQ(Fmt("[%.2ls]", w).text, "[\xc3\xa9t]");
    EXPECT_EQ(Fmt("[%-3lc]", static_cast<wint_t>(0x20ac)).text, "[\xe2\x82\xac  ]");
}

TEST_F(WideFormat, UnconvertibleCharacterIsAFormatError)
{
    // The C locale has no form for characters beyond ASCII.
    EXPECT_EQ(Fmt("x%ls", L"a\u00e9").ret, -1);
    EXPECT_EQ(Fmt("x%lc", static_cast<wint_t>(0xe9)).text, "");
    if (UseUtf8()) {
        const wchar_t bad[] = {L'a', static_cast<wchar_t>(0xd800), 0};
        EXPECT_EQ(Fmt("x%ls", bad).ret, -1);
    }
}

}  // namespace
