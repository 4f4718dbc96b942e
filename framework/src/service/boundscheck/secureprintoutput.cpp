// The formatted-output engine behind sprintf_s and vsprintf_s.
//
// The format is read by a small state machine driven by a character-class
// table. Integers, characters and strings are formatted here; floating-point
// conversions go to the C library through SecFloatSprintf.
#include "secureprintoutput.h"

#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "securec.h"

namespace {

// ---------------------------------------------------------------------------
// Format reader tables.

enum State : unsigned char {
    // These are the states of the conversion reader. SecFormatOutput starts every conversion in
    // kStPercent and stops at kStType, at kStNormal for "%%", or at a failure. The values index
    // the columns of kNextState, so renumbering them means reordering that table.
    kStNormal = 0,
    kStPercent = 1,
    kStFlag = 2,
    kStWidth = 3,
    kStDot = 4,
    kStPrecis = 5,
    kStSize = 6,
    kStType = 7,
    // Has no column in kNextState. The reader therefore has to stop as soon as it gets here, since
    // another lookup with this state would read outside the table.
    kStInvalid = 8,
};

// Class of each byte: 0 plain, 1 '%', 2 '.', 3 '*', 4 '0', 5 '1'-'9',
// 6 flag, 7 size modifier, 8 conversion letter.
constexpr unsigned char ClassOf(unsigned char c)
{
    // The numbers returned here pick the row of kNextState, so a new class needs a new row there,
    // and a letter moved to another class follows that row's transitions.
    switch (c) {
        case '%':
            return 1;
        case '.':
            return 2;
        case '*':
            return 3;
        case '0':
            // Kept apart from the other digits because its meaning depends on position. In "%05d"
            // it is a flag, in "%10d" it is a width digit, and after a dot it is a precision
            // digit.
            return 4;
        case '1': case '2': case '3': case '4': case '5':
        case '6': case '7': case '8': case '9':
            return 5;
        case ' ': case '#': case '+': case '-':
            return 6;
        case 'I': case 'L': case 'N': case 'Z': case 'h': case 'j':
        case 'l': case 'q': case 't': case 'w': case 'z':
            return 7;
        case 'C': case 'E': case 'F': case 'G': case 'S': case 'X': case 'c':
        case 'd': case 'e': case 'f': case 'g': case 'i': case 'o': case 'p':
        case 's': case 'u': case 'x':
            return 8;
        // Letters such as 'n', 'a' and 'A' land here, and directly after '%' class 0 leads to
        // kStInvalid. "%n" is thus a format error, and no count is ever stored through an
        // argument.
        default:
            return 0;
    }
}

// Holds ClassOf precomputed for all 256 byte values, so classifying a format byte is one array
// read. The index must be an unsigned char, because a negative plain char would read before the
// array.
struct ClassTable {
    unsigned char cls[256];
    constexpr ClassTable() : cls()
    {
        for (int i = 0; i < 256; ++i) {
            cls[i] = ClassOf(static_cast<unsigned char>(i));
        }
    }
};
// Built at compile time through the constexpr constructor, so it needs no start-up initialization
// and can be used from any static constructor.
constexpr ClassTable kClasses;

// Next state by [class][current state] (states 0 to 7).
constexpr unsigned char kNextState[9][8] = {
    /* other */ {0, 8, 8, 8, 8, 8, 8, 0},
    /* %     */ {1, 0, 8, 8, 8, 8, 8, 1},
    /* .     */ {0, 4, 4, 4, 8, 8, 8, 0},
    /* *     */ {0, 3, 3, 8, 5, 8, 8, 0},
    /* 0     */ {0, 2, 2, 3, 5, 5, 8, 0},
    /* 1-9   */ {0, 3, 3, 3, 5, 5, 8, 0},
    /* flags */ {0, 2, 2, 2, 8, 8, 8, 0},
    /* size  */ {0, 6, 6, 6, 6, 6, 6, 0},
    /* conv  */ {0, 7, 7, 7, 7, 7, 7, 0},
};

// Conversion record flags.
enum : unsigned {
    // One bit per flag or size modifier, gathered in ConvSpec::flags while the conversion is read.
    // Modifiers accumulate, and IntegerBits decides which one wins when several are set.
    kFlagSign = 1U << 0,       // '+'
    kFlagSpace = 1U << 1,      // ' '
    kFlagLeft = 1U << 2,       // '-'
    kFlagLeadZero = 1U << 3,   // '0'
    kFlagAlternate = 1U << 4,  // '#'
    kFlagShort = 1U << 5,      // h
    kFlagChar = 1U << 6,       // hh
    kFlagLong = 1U << 7,       // l
    kFlagLongLong = 1U << 8,   // ll, L, q
    kFlagLongDouble = 1U << 9, // L, q
    kFlagI64 = 1U << 10,       // I, I64
    kFlagIntMax = 1U << 11,    // j, z, Z, t
    // The letter w sets this bit, while l sets kFlagLong. The c and s cases test both bits
    // together, and kFlagShort overrides them.
    kFlagWide = 1U << 12,      // w (and l for c and s)
    // Never set by the format text. The 'd' and 'i' cases set it when the value was below zero,
    // because EmitInteger receives only the magnitude.
    kFlagNegative = 1U << 13,
};

// Limits on widths and precisions: keep every width, precision and buffer
// size well inside int.
constexpr int kMaxWidthBeforeDigit = 21474836;
// Checked before a negative '*' width is negated. Without a lower bound, negating INT_MIN would
// overflow int.
constexpr int kMinStarWidth = -214748360;
// Largest precision accepted from a '*' argument. It is above both floating-point maxima below, so
// EmitFloat still has to make its own check.
constexpr int kMaxStarPrecision = 214748360;
// Integer precisions above this are cut to it in EmitInteger, which is what allows the digits to
// live in a buffer of fixed size.
constexpr int kMaxIntPrecision = 512;

// Floating-point buffer sizing.
constexpr int kFloatStackBuffer = 512;
// Added to the precision to size the conversion buffer for a double. With the default precision of
// 6 this gives 6 + 351 = 357 bytes, which fits the stack buffer. Precisions up to 161 still do,
// and 162 is the first to need the heap.
constexpr int kDoubleExtra = 351;
// The same allowance for long double. It is larger than the stack buffer by itself, so each long
// double conversion that gets as far as choosing a buffer uses malloc.
constexpr int kLongDoubleExtra = 4974;
// Paired with kDoubleExtra, as the next limit is with kLongDoubleExtra: in both pairs the sum is
// 214748362. Change an allowance and its limit together to keep the largest buffer size the same.
constexpr int kMaxDoublePrecision = 214748011;
constexpr int kMaxLongDoublePrecision = 214743388;

// Digit texts; index 16 is the letter of the hexadecimal prefix.
constexpr char kDigitsLower[] = "0123456789abcdefx";
// Only %X uses these digits and the prefix letter at index 16. %x, %p and %o read kDigitsLower.
constexpr char kDigitsUpper[] = "0123456789ABCDEFX";

// The two digits of n, for n from 0 to 99, start at index 2 * n. For example 45 starts at index
// 90. DecimalDigits uses this to produce two digits per division.
constexpr char kTwoDigits[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Integer text: up to 512 digits of precision, a '#' octal zero, and room
// for the 22 octal digits of a 64-bit value.
constexpr int kIntBufferSize = kMaxIntPrecision + 32;

// ---------------------------------------------------------------------------
// Output.

class Output {
public:
    // Requires remaining >= 0 and that many writable bytes at pos. As long as calls succeed, the
    // position advances by exactly what the room shrinks. A remaining count of -1 means the output
    // ran out, and no emitting method may be called after that.
    Output(char *pos, int remaining) : pos_(pos), remaining_(remaining) {}

    char *pos() const { return pos_; }
    // Tells the two kinds of failure apart for SecFormatOutput's caller: below zero the room ran
    // out, otherwise the format or a character was at fault.
    int remaining() const { return remaining_; }

    // Emits n characters; false when the room ran out (the characters that
    // fitted are stored and the remaining count goes negative).
    bool Put(const char *s, int n)
    {
        // An exact fit succeeds and leaves 0, so the terminator is not accounted for here.
        // SecVsnprintfImpl takes that last byte afterwards.
        if (n <= remaining_) {
            Copy(pos_, s, n);
            pos_ += n;
            remaining_ -= n;
            return true;
        }
        // The part that fits is still stored. This relies on remaining_ being 0 or more, since a
        // call made after running out would move pos_ backwards.
        Copy(pos_, s, remaining_);
        pos_ += remaining_;
        remaining_ = -1;
        return false;
    }

    // Emits the format's plain text from *fmt up to the next '%' or the
    // end, leaving *fmt there.
    bool PutPlain(const unsigned char **fmt)
    {
        // Works on local copies of both positions and writes them back on each way out, so *fmt
        // and the members agree whether the text fitted or not.
        const unsigned char *f = *fmt;
        char *p = pos_;
        char *const limit = pos_ + remaining_;
        unsigned char c;
        while ((c = *f) != '%' && c != '\0') {
            // Tested only when there is another character to store. Text that ends exactly at the
            // limit therefore succeeds with 0 remaining, and only one more character turns it into
            // an overflow.
            if (p == limit) {
                pos_ = p;
                remaining_ = -1;
                *fmt = f;
                return false;
            }
            *p++ = static_cast<char>(c);
            ++f;
        }
        // Must come before pos_ is moved, because the number of characters copied is the distance
        // from the old position.
        remaining_ -= static_cast<int>(p - pos_);
        pos_ = p;
        *fmt = f;
        return true;
    }

    // Marks the output as run out without writing.
    void Overflow() { remaining_ = -1; }

    // Stores one character, or marks the output as run out when no room is left. Serves "%%" and
    // the literal 'I' of an unrecognized modifier.
    bool PutChar(char c)
    {
        if (remaining_ > 0) {
            *pos_++ = c;
            --remaining_;
            return true;
        }
        remaining_ = -1;
        return false;
    }

    // Writes n copies of c for padding. A count of zero or less writes nothing and succeeds. If n
    // is too large, the remaining room is filled first and then the output is marked as run out.
    bool Fill(char c, int n)
    {
        if (n <= 0) {
            return true;
        }
        const bool fits = n <= remaining_;
        const int k = fits ? n : remaining_;
        memset(pos_, c, static_cast<size_t>(k));
        pos_ += k;
        remaining_ = fits ? remaining_ - n : -1;
        return fits;
    }

private:
    // Runs of 12 or more characters go through memcpy, shorter ones through a plain loop. The loop
    // does nothing for n of 0. Source and destination must not overlap, as memcpy requires.
    static void Copy(char *d, const char *s, int n)
    {
        if (n >= 12) {
            memcpy(d, s, static_cast<size_t>(n));
            return;
        }
        for (int i = 0; i < n; ++i) {
            d[i] = s[i];
        }
    }

    char *pos_;
    // Room left in characters, including the byte that the terminator will need. -1 once something
    // did not fit.
    int remaining_;
};

// One conversion being read.
struct ConvSpec {
    // Bits of the kFlag values. The conversion cases also edit them before emitting, for instance
    // dropping kFlagLeadZero when an integer has a precision.
    unsigned flags;
    // Minimum field width, 0 when none is given. It is never negative: a negative '*' argument is
    // stored as its absolute value together with kFlagLeft.
    int width;
    int precision;
    // Separates "%.0d" from "%d", since precision is 0 in both. A negative '*' precision clears it
    // again, as if no precision had been written.
    bool hasPrecision;
};

// Emits wide text character by character in the locale's multibyte form;
// false on running out of room or on a character with no multibyte form.
bool PutWide(Output &out, const wchar_t *s, int n)
{
    for (int i = 0; i < n; ++i) {
        char mb[MB_LEN_MAX];
        mbstate_t st;
        // Each character is converted from a zeroed initial state, so nothing carries over from
        // the character before it.
        memset(&st, 0, sizeof st);
        const size_t len = wcrtomb(mb, s[i], &st);
        // A character with no multibyte form fails without touching the output's remaining count.
        // That count stays at 0 or above, so the caller reports a format error and not a
        // truncation.
        if (len == static_cast<size_t>(-1) || len > sizeof mb) {
            return false;
        }
        if (!out.Put(mb, static_cast<int>(len))) {
            return false;
        }
    }
    return true;
}

// Emits one converted text (narrow, or wide when wtext is set) with its
// prefix and padding; false on running out of room or on a wide character
// that cannot be converted.
bool EmitText(Output &out, const ConvSpec &cs, const char *text, const wchar_t *wtext, int textLen,
              const char *prefix, int prefixLen)
{
    const unsigned flags = cs.flags;
    // May be negative when the text is wider than the field, in which case no padding is written
    // and the text is not cut. For "%05d" with -42 it is 5 - 2 - 1 = 2.
    const int padding = cs.width - textLen - prefixLen;
    if ((flags & (kFlagLeft | kFlagLeadZero)) == 0 && padding > 0) {
        if (!out.Fill(' ', padding)) {
            return false;
        }
    }
    // The prefix goes between the two kinds of left padding: spaces come before it and zeros after
    // it. -42 gives "  -42" for "%5d" and "-0042" for "%05d".
    if (prefixLen > 0 && !out.Put(prefix, prefixLen)) {
        return false;
    }
    // Zeros are used only when kFlagLeft is absent, so '-' wins over '0' and the field is then
    // filled with spaces on the right.
    if ((flags & (kFlagLeadZero | kFlagLeft)) == kFlagLeadZero && padding > 0) {
        if (!out.Fill('0', padding)) {
            return false;
        }
    }
    if (wtext != nullptr) {
        if (!PutWide(out, wtext, textLen)) {
            return false;
        }
    } else if (!out.Put(text, textLen)) {
        return false;
    }
    if ((flags & kFlagLeft) != 0 && padding > 0) {
        return out.Fill(' ', padding);
    }
    return true;
}

// Writes the digits of v backwards ending just before end; returns the new
// start. No digits for 0.
char *DecimalDigits(char *end, uint64_t v)
{
    char *p = end;
    // Takes the two lowest digits per round. For 12345 it writes "45", then "23", and leaves 1 for
    // the single-digit step below.
    while (v >= 100) {
        const unsigned idx = static_cast<unsigned>(v % 100) * 2;
        v /= 100;
        p -= 2;
        p[0] = kTwoDigits[idx];
        p[1] = kTwoDigits[idx + 1];
    }
    if (v >= 10) {
        const unsigned idx = static_cast<unsigned>(v) * 2;
        p -= 2;
        p[0] = kTwoDigits[idx];
        p[1] = kTwoDigits[idx + 1];
    } else if (v > 0) {
        *--p = static_cast<char>('0' + v);
    }
    return p;
}

// Like DecimalDigits, but for bases that are a power of two: shift is 3 for octal and 4 for
// hexadecimal. It also writes nothing for 0, and the minimum digit count in EmitInteger supplies
// the zero.
char *PowerOfTwoDigits(char *end, uint64_t v, unsigned shift, const char *digits)
{
    char *p = end;
    const uint64_t mask = (1U << shift) - 1;
    while (v != 0) {
        *--p = digits[v & mask];
        v >>= shift;
    }
    return p;
}

// Integer size of the conversion in bits: 64, 32, 16 or 8.
int IntegerBits(unsigned flags)
{
    // The order of the tests settles mixed modifiers: any 64-bit one beats hh, and hh beats h. The
    // result also decides how wide an argument is fetched, so l relies on long being 64 bits.
    if ((flags & (kFlagLongLong | kFlagI64 | kFlagLong)) != 0) {
        return 64;
    }
    if ((flags & kFlagChar) != 0) {
        return 8;
    }
    if ((flags & kFlagShort) != 0) {
        return 16;
    }
    if ((flags & kFlagIntMax) != 0) {
        return 64;
    }
    return 32;
}

// Formats an integer magnitude and emits it.
bool EmitInteger(Output &out, ConvSpec &cs, unsigned char conv, uint64_t magnitude)
{
    char buf[kIntBufferSize];
    // Digits are built from the end of the buffer towards its start, so no reversal is needed and
    // zeros or a prefix digit can be put in front by moving p back.
    char *const end = buf + sizeof buf;
    char *p;
    const char *prefix = nullptr;
    char prefixBuf[2];
    int prefixLen = 0;

    switch (conv) {
        case 'o':
            p = PowerOfTwoDigits(end, magnitude, 3, kDigitsLower);
            break;
        case 'x':
        case 'p':
            p = PowerOfTwoDigits(end, magnitude, 4, kDigitsLower);
            break;
        case 'X':
            p = PowerOfTwoDigits(end, magnitude, 4, kDigitsUpper);
            break;
        default:
            p = DecimalDigits(end, magnitude);
            break;
    }
    // Minimum number of digits: the precision, else one.
    int minDigits = 1;
    // With an explicit precision of 0 the minimum is 0, so the value 0 produces no digits at all.
    // "%.0d" of 0 emits only its padding and sign.
    if (cs.hasPrecision) {
        minDigits = cs.precision > kMaxIntPrecision ? kMaxIntPrecision : cs.precision;
    }
    const int digits = static_cast<int>(end - p);
    // Zeros from the precision belong to the number itself, unlike the '0' flag's padding in
    // EmitText. "%.5d" of 42 becomes "00042" before any width is applied.
    if (digits < minDigits) {
        const int pad = minDigits - digits;
        p -= pad;
        memset(p, '0', static_cast<size_t>(pad));
    }
    switch (conv) {
        case 'o':
            // Adds a zero only if the text does not already start with one. "%#o" of 8 gives
            // "010", and "%#.3o" of 8 stays "010". The p == end test covers "%#.0o" of 0, where
            // there is no digit to look at.
            if ((cs.flags & kFlagAlternate) != 0 && (p == end || *p != '0')) {
                *--p = '0';
            }
            break;
        case 'x':
        case 'X':
        case 'p':
            // Zero gets no "0x". For 'p' the caller always sets the alternate flag, and null
            // pointers are handled before this point.
            if ((cs.flags & kFlagAlternate) != 0 && magnitude != 0) {
                prefixBuf[0] = '0';
                prefixBuf[1] = conv == 'X' ? kDigitsUpper[16] : kDigitsLower[16];
                prefix = prefixBuf;
                prefixLen = 2;
            }
            break;
        case 'd':
        case 'i':
            // A minus sign takes precedence over '+', and '+' over a space, so at most one sign
            // character is produced.
            if ((cs.flags & kFlagNegative) != 0) {
                prefix = "-";
                prefixLen = 1;
            } else if ((cs.flags & kFlagSign) != 0) {
                prefix = "+";
                prefixLen = 1;
            } else if ((cs.flags & kFlagSpace) != 0) {
                prefix = " ";
                prefixLen = 1;
            }
            break;
        default:
            break;
    }
    return EmitText(out, cs, p, nullptr, static_cast<int>(end - p), prefix, prefixLen);
}

// Builds the C library's form of one floating-point conversion: flags,
// '*' width, '.*' precision, the long double mark and the letter.
int FloatConversionText(char *text, unsigned flags, unsigned char conv)
{
    // At its longest the text is '%', five flags, "*.*", 'L' and the letter, 11 characters plus
    // the terminator. The caller's array must keep room for that if more is added here.
    int n = 0;
    text[n++] = '%';
    if ((flags & kFlagLeft) != 0) {
        text[n++] = '-';
    }
    if ((flags & kFlagSign) != 0) {
        text[n++] = '+';
    }
    if ((flags & kFlagSpace) != 0) {
        text[n++] = ' ';
    }
    if ((flags & kFlagAlternate) != 0) {
        text[n++] = '#';
    }
    if ((flags & kFlagLeadZero) != 0) {
        text[n++] = '0';
    }
    text[n++] = '*';
    text[n++] = '.';
    text[n++] = '*';
    if ((flags & kFlagLongDouble) != 0) {
        text[n++] = 'L';
    }
    text[n++] = static_cast<char>(conv);
    text[n] = '\0';
    return n;
}

// Emits a floating-point conversion. A conversion that cannot be had
// (precision too large, no memory, the library failing) emits nothing.
template <typename T>
bool EmitFloat(Output &out, const ConvSpec &cs, unsigned char conv, T value, int extra, int maxPrecision)
{
    // Without a precision the default is 6, as in C. It is passed on explicitly because the
    // conversion text always contains ".*".
    int precision = cs.hasPrecision ? cs.precision : 6;
    if ((conv == 'g' || conv == 'G') && precision == 0) {
        precision = 1;
    }
    // The argument has already been fetched by the caller, so skipping the conversion does not
    // shift the arguments of those that follow. The check also bounds the allocation below.
    if (precision > maxPrecision) {
        return true;
    }
    // The text is at least width characters long: when that cannot fit,
    // the output has run out, whatever a buffer allocation would give.
    if (cs.width > out.remaining()) {
        out.Overflow();
        return false;
    }
    // Computed in 64 bits so that adding the allowance cannot overflow. For "%600f" the first
    // estimate of 357 is below the width, and the size becomes 602.
    int64_t bufSize = static_cast<int64_t>(precision) + extra;
    if (cs.width > bufSize) {
        bufSize = static_cast<int64_t>(cs.width) + 2;
    }
    char stackBuf[kFloatStackBuffer];
    char *buf = stackBuf;
    if (bufSize > kFloatStackBuffer) {
        buf = static_cast<char *>(malloc(static_cast<size_t>(bufSize)));
        if (buf == nullptr) {
            return true;
        }
    }
    char text[16];
    FloatConversionText(text, cs.flags, conv);
    // The width is 0 or more here, and left alignment travels as the '-' in the text. The type of
    // value must match the 'L' in the text, which holds because the caller chooses both from
    // kFlagLongDouble.
    const int r = SecFloatSprintf(buf, static_cast<size_t>(bufSize), text, cs.width, precision, value);
    bool ok = true;
    // A result of bufSize or more means the library cut the text short, and a negative one means
    // it failed. Neither is emitted. Put then applies the destination's own limit.
    if (r >= 0 && r < bufSize) {
        ok = out.Put(buf, r);
    }
    // Reached after a failed Put as well, so the heap buffer is released whatever the outcome.
    if (buf != stackBuf) {
        free(buf);
    }
    return ok;
}

}  // namespace

// Turns a variable argument list into a bounded vsnprintf call, so EmitFloat can pass a double or
// a long double. Returns the full length the text needs, which may exceed bufSize, or a negative
// value on failure.
int SecFloatSprintf(char *buffer, size_t bufSize, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    const int r = vsnprintf(buffer, bufSize, format, ap);
    va_end(ap);
    return r;
}

// Alternates between copying plain text and reading one conversion until the format ends or
// something fails. Returns the number of characters emitted, or -1. It writes no terminator and
// consumes argList, which the caller must not read from again.
int SecFormatOutput(SecPrintfStream *stream, const char *format, va_list argList)
{
    // Works on a local copy of the stream. The position and count are written back at the end on
    // success and failure alike, because the caller needs the count to know why a call failed.
    Output out(stream->cur, stream->count);
    const int start = stream->count;
    const unsigned char *fmt = reinterpret_cast<const unsigned char *>(format);
    bool failed = false;

    for (;;) {
        // Plain text up to the next '%' (states 0 and 7 read alike),
        // copied while it is scanned.
        if (!out.PutPlain(&fmt)) {
            failed = true;
            break;
        }
        if (*fmt == '\0') {
            break;
        }
        ++fmt;

        // State 1: a new conversion record.
        ConvSpec cs{};
        int state = kStPercent;
        bool done = false;
        while (!done) {
            const unsigned char ch = *fmt;
            // Covers a format such as "abc%" or "%5". It has to be checked before the table lookup
            // so that no step moves past the terminator.
            if (ch == '\0') {
                // The format ends inside a conversion.
                failed = true;
                break;
            }
            // The previous state shows whether a digit starts a number or continues one, since
            // kStWidth and kStPrecis lead back to themselves.
            const int prev = state;
            // A row for the character's class and a column for the current state. In "%-5d" the
            // states run flag, width, type. In "%5-d" the flag after the width leads to
            // kStInvalid.
            state = kNextState[kClasses.cls[ch]][state];
            switch (state) {
                case kStNormal:
                    // "%%": one '%'.
                    if (!out.PutChar(static_cast<char>(ch))) {
                        failed = true;
                    }
                    ++fmt;
                    done = true;
                    break;
                case kStFlag:
                    switch (ch) {
                        case '+':
                            cs.flags |= kFlagSign;
                            break;
                        case ' ':
                            cs.flags |= kFlagSpace;
                            break;
                        case '-':
                            cs.flags |= kFlagLeft;
                            break;
                        case '0':
                            cs.flags |= kFlagLeadZero;
                            break;
                        default:
                            cs.flags |= kFlagAlternate;
                            break;
                    }
                    ++fmt;
                    break;
                case kStWidth:
                    if (ch == '*') {
                        int w = va_arg(argList, int);
                        if (w < 0) {
                            // Leaves only the switch. The failed flag then ends both loops, and
                            // fmt no longer matters.
                            if (w < kMinStarWidth) {
                                failed = true;
                                break;
                            }
                            cs.flags |= kFlagLeft;
                            w = -w;
                        }
                        cs.width = w;
                    } else if (prev != kStWidth) {
                        cs.width = ch - '0';
                    } else {
                        // Checked before multiplying, so the largest width that can be built is
                        // 21474836 * 10 + 9 = 214748369, well inside int.
                        if (cs.width > kMaxWidthBeforeDigit) {
                            failed = true;
                            break;
                        }
                        cs.width = cs.width * 10 + (ch - '0');
                    }
                    ++fmt;
                    break;
                case kStDot:
                    // A dot with nothing after it means precision 0, so "%.d" reads as "%.0d".
                    // Digits or '*' that follow replace this value.
                    cs.precision = 0;
                    cs.hasPrecision = true;
                    ++fmt;
                    break;
                case kStPrecis:
                    if (ch == '*') {
                        const int p = va_arg(argList, int);
                        // A negative precision argument counts as no precision, so "%.*f" with -1
                        // uses the default of 6.
                        if (p < 0) {
                            cs.hasPrecision = false;
                            cs.precision = 0;
                        } else if (p > kMaxStarPrecision) {
                            failed = true;
                            break;
                        } else {
                            cs.precision = p;
                        }
                    } else if (prev != kStPrecis || !cs.hasPrecision) {
                        // Starts a new number, for the first digit after the dot or when a
                        // negative '*' argument has just cleared the precision.
                        cs.precision = ch - '0';
                        cs.hasPrecision = true;
                    } else {
                        if (cs.precision > kMaxWidthBeforeDigit) {
                            failed = true;
                            break;
                        }
                        cs.precision = cs.precision * 10 + (ch - '0');
                    }
                    ++fmt;
                    break;
                case kStSize:
                    switch (ch) {
                        case 'h':
                            // Looking one byte ahead is within the string because the current byte
                            // is not the terminator. The second letter is skipped here and the
                            // first by the shared increment after the inner switch.
                            if (fmt[1] == 'h') {
                                cs.flags |= kFlagChar;
                                ++fmt;
                            } else {
                                cs.flags |= kFlagShort;
                            }
                            break;
                        case 'l':
                            if (fmt[1] == 'l') {
                                cs.flags |= kFlagLongLong;
                                ++fmt;
                            } else {
                                cs.flags |= kFlagLong;
                            }
                            break;
                        case 'L':
                        case 'q':
                            cs.flags |= kFlagLongLong | kFlagLongDouble;
                            break;
                        case 'j':
                        case 'z':
                        case 'Z':
                        case 't':
                            cs.flags |= kFlagIntMax;
                            break;
                        case 'w':
                            cs.flags |= kFlagWide;
                            break;
                        case 'N':
                            break;
                        default: {  // 'I'
                            // The third byte is read only when the second is '6' or '3', so the
                            // look-ahead stops at the terminator. "I64" advances by two here and
                            // by one more below.
                            const unsigned char n1 = fmt[1];
                            if (n1 == '6' && fmt[2] == '4') {
                                cs.flags |= kFlagI64;
                                fmt += 2;
                            } else if (n1 == '3' && fmt[2] == '2') {
                                cs.flags &= ~static_cast<unsigned>(kFlagI64);
                                fmt += 2;
                            } else if (n1 == 'd' || n1 == 'i' || n1 == 'u' || n1 == 'o' || n1 == 'x' ||
                                       n1 == 'X') {
                                cs.flags |= kFlagI64;
                            } else {
                                // Not a modifier: a plain 'I', and the
                                // conversion is dropped.
                                if (!out.PutChar('I')) {
                                    failed = true;
                                }
                                // Ends the conversion, so what follows the 'I' is treated as plain
                                // text. "%Iy" emits "Iy" and fetches no argument.
                                done = true;
                            }
                            break;
                        }
                    }
                    ++fmt;
                    break;
                case kStType: {
                    ++fmt;
                    done = true;
                    switch (ch) {
                        case 'd':
                        case 'i': {
                            const int bits = IntegerBits(cs.flags);
                            int64_t v;
                            // The fetch must match what the caller passed. char and short
                            // arguments arrive promoted to int, so they are read as int and
                            // narrowed afterwards: "%hhd" with 200 gives -56.
                            if (bits == 64) {
                                v = va_arg(argList, long long);
                            } else {
                                const int iv = va_arg(argList, int);
                                v = bits == 8 ? static_cast<signed char>(iv)
                                    : bits == 16 ? static_cast<short>(iv) : iv;
                            }
                            uint64_t mag = static_cast<uint64_t>(v);
                            if (v < 0) {
                                cs.flags |= kFlagNegative;
                                // Negating in unsigned arithmetic is defined for each value,
                                // including the most negative 64-bit one, whose magnitude does not
                                // fit int64_t.
                                mag = 0 - mag;
                            }
                            // As in C, a precision switches off the '0' flag for integers.
                            // "%08.3d" of 5 is padded with spaces in front of "005".
                            if (cs.hasPrecision) {
                                cs.flags &= ~static_cast<unsigned>(kFlagLeadZero);
                            }
                            failed = !EmitInteger(out, cs, ch, mag);
                            break;
                        }
                        case 'u':
                        case 'o':
                        case 'x':
                        case 'X': {
                            const int bits = IntegerBits(cs.flags);
                            uint64_t v;
                            // Narrow values are read as unsigned int and then cut to size, so
                            // "%hhu" with 300 gives 44.
                            if (bits == 64) {
                                v = va_arg(argList, unsigned long long);
                            } else {
                                const unsigned uv = va_arg(argList, unsigned);
                                v = bits == 8 ? static_cast<unsigned char>(uv)
                                    : bits == 16 ? static_cast<unsigned short>(uv) : uv;
                            }
                            if (cs.hasPrecision) {
                                cs.flags &= ~static_cast<unsigned>(kFlagLeadZero);
                            }
                            failed = !EmitInteger(out, cs, ch, v);
                            break;
                        }
                        case 'p': {
                            const void *ptr = va_arg(argList, void *);
                            // A null pointer is printed as the text "(nil)", padded to the width
                            // with spaces, because the zero flag is dropped first.
                            if (ptr == nullptr) {
                                cs.flags &= ~static_cast<unsigned>(kFlagLeadZero);
                                failed = !EmitText(out, cs, "(nil)", nullptr, 5, nullptr, 0);
                                break;
                            }
                            // Formats the address as lower-case hexadecimal with "0x" in front.
                            // Any precision in the format is replaced, so the digits are exactly
                            // those the address needs.
                            cs.flags |= kFlagAlternate | kFlagI64;
                            cs.hasPrecision = true;
                            cs.precision = 0;
                            failed = !EmitInteger(out, cs, ch, reinterpret_cast<uintptr_t>(ptr));
                            break;
                        }
                        case 'c':
                        case 'C': {
                            cs.flags &= ~static_cast<unsigned>(kFlagLeadZero);
                            // An h forces the narrow form even for 'C'. Otherwise 'C', l or w
                            // selects a wide character. The choice must be made before fetching,
                            // since the two forms read different argument types.
                            const bool wide = (cs.flags & kFlagShort) == 0 &&
                                              (ch == 'C' || (cs.flags & (kFlagLong | kFlagWide)) != 0);
                            if (wide) {
                                const wchar_t wc = static_cast<wchar_t>(va_arg(argList, wint_t));
                                failed = !EmitText(out, cs, nullptr, &wc, 1, nullptr, 0);
                            } else {
                                const char c = static_cast<char>(va_arg(argList, int));
                                // The length is given as 1 and not measured, so a zero character
                                // is emitted like any other.
                                failed = !EmitText(out, cs, &c, nullptr, 1, nullptr, 0);
                            }
                            break;
                        }
                        case 's':
                        case 'S': {
                            cs.flags &= ~static_cast<unsigned>(kFlagLeadZero);
                            const bool wide = (cs.flags & kFlagShort) == 0 &&
                                              (ch == 'S' || (cs.flags & (kFlagLong | kFlagWide)) != 0);
                            const void *arg = va_arg(argList, const void *);
                            // A null argument takes the narrow branch even for a wide conversion,
                            // where it prints as "(null)". A precision applies to that text too:
                            // "%.3s" gives "(nu".
                            if (wide && arg != nullptr) {
                                const wchar_t *ws = static_cast<const wchar_t *>(arg);
                                const size_t n = cs.hasPrecision
                                                     ? wcsnlen(ws, static_cast<size_t>(cs.precision))
                                                     : wcslen(ws);
                                if (n > INT_MAX) {
                                    out.Overflow();
                                    failed = true;
                                    break;
                                }
                                failed = !EmitText(out, cs, nullptr, ws, static_cast<int>(n), nullptr, 0);
                            } else {
                                const char *s = arg != nullptr ? static_cast<const char *>(arg) : "(null)";
                                // With a precision the scan stops after that many characters, so
                                // the argument needs no terminator within them. Without one it
                                // must be terminated.
                                const size_t n = cs.hasPrecision
                                                     ? strnlen(s, static_cast<size_t>(cs.precision))
                                                     : strlen(s);
                                // Has to be tested before the cast, as a length that does not fit
                                // int could turn negative and be taken for a short text.
                                if (n > INT_MAX) {
                                    // Longer than any destination: cannot fit.
                                    out.Overflow();
                                    failed = true;
                                    break;
                                }
                                failed = !EmitText(out, cs, s, nullptr, static_cast<int>(n), nullptr, 0);
                            }
                            break;
                        }
                        // Catches each conversion letter not named above. A letter added to class
                        // 8 in ClassOf needs its own case, or it would fetch a floating-point
                        // argument here.
                        default: {  // e E f F g G
                            // Only L and q select long double. "%llf" sets just the long long flag
                            // and reads a double, and so does "%lf".
                            if ((cs.flags & kFlagLongDouble) != 0) {
                                const long double v = va_arg(argList, long double);
                                failed = !EmitFloat(out, cs, ch, v, kLongDoubleExtra, kMaxLongDoublePrecision);
                            } else {
                                const double v = va_arg(argList, double);
                                failed = !EmitFloat(out, cs, ch, v, kDoubleExtra, kMaxDoublePrecision);
                            }
                            break;
                        }
                    }
                    break;
                }
                default:  // kStInvalid
                    failed = true;
                    break;
            }
            if (failed) {
                break;
            }
        }
        if (failed) {
            break;
        }
    }

    stream->cur = out.pos();
    stream->count = out.remaining();
    if (failed) {
        // A format error (including a wide character with no multibyte
        // form) leaves the count at 0 or above; running out leaves it below.
        return -1;
    }
    // The room at the start minus the room now, which equals the characters stored, since each
    // success reduces the count by exactly what it wrote.
    return start - out.remaining();
}

// Formats into string and terminates it, separating format errors from results that did not fit.
// Both error codes must be negative, because vsprintf_s tests the result with r >= 0.
int SecVsnprintfImpl(char *string, size_t count, const char *format, va_list argList)
{
    // A count of 0 has to be refused because the overflow paths write to string[count - 1]. The
    // upper limit also keeps the count within what the cast to int below relies on.
    if (string == nullptr || count == 0 || count > SECUREC_STRING_MAX_LEN || format == nullptr) {
        return SECUREC_PRINTF_FORMAT_ERROR;
    }
    SecPrintfStream stream{static_cast<int>(count), string};
    const int r = SecFormatOutput(&stream, format, argList);
    if (r >= 0) {
        // Room for the terminator.
        if (--stream.count < 0) {
            string[count - 1] = '\0';
            return SECUREC_PRINTF_TRUNCATE;
        }
        *stream.cur = '\0';
        return r;
    }
    // A format error empties the string, while running out of room only puts a terminator in the
    // last byte.
    if (stream.count >= 0) {
        string[0] = '\0';
        return SECUREC_PRINTF_FORMAT_ERROR;
    }
    string[count - 1] = '\0';
    return SECUREC_PRINTF_TRUNCATE;
}

// Returns the length without the terminator, or -1 for any failure. When the destination pointer
// or size is refused nothing is written. On the other failures the destination is left as an empty
// string.
extern "C" int vsprintf_s(char *strDest, size_t destMax, const char *format, va_list argList)
{
    if (strDest == nullptr || destMax == 0 || destMax > SECUREC_STRING_MAX_LEN) {
        return -1;
    }
    // Tested after the destination checks, because it writes to strDest[0] and so needs a usable
    // pointer and a size of at least 1.
    if (format == nullptr) {
        strDest[0] = '\0';
        return -1;
    }
    const int r = SecVsnprintfImpl(strDest, destMax, format, argList);
    if (r >= 0) {
        return r;
    }
    // A truncated result is not kept.
    strDest[0] = '\0';
    return -1;
}

// Collects the variable arguments and hands them to vsprintf_s, whose checks and return values
// apply unchanged.
extern "C" int sprintf_s(char *strDest, size_t destMax, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    const int r = vsprintf_s(strDest, destMax, format, ap);
    va_end(ap);
    return r;
}
