/*
 * Walks C or C++ text once from front to back and collects floating-point findings with their line
 * numbers. FindFloatingPoint wraps the text in a Scanner, whose Run looks at the next character
 * and hands over to the method for that kind of token. The methods share the cursor i_, the
 * counter line_ and two small memories, prev_ and scope_, which let an identifier be judged by the
 * std:: before it. Code that moves i_ past a newline must also add to line_, or later findings
 * name the wrong line.
 */
#include "float_scan.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace {

// Compared whole with the text between the include's delimiters, so "x/math.h" does not match. The
// array size is written out and has to grow with the list.
constexpr std::array<std::string_view, 8> kFloatHeaders = {
    "cmath", "math.h", "cfloat", "float.h", "tgmath.h", "complex", "complex.h", "numbers"};

// Looked up only right after std::, so integer functions of the project such as isqrt or my::sqrt
// go unreported.
constexpr std::array<std::string_view, 37> kFloatFunctions = {
    "sqrt",  "cbrt",   "exp",   "exp2",      "expm1", "log",   "log1p",   "log2",
    "log10", "pow",    "hypot", "sin",       "cos",   "tan",   "asin",    "acos",
    "atan",  "atan2",  "sinh",  "cosh",      "tanh",  "floor", "ceil",    "round",
    "lround", "llround", "trunc", "fabs",    "fmod",  "remainder", "ldexp", "frexp",
    "nearbyint", "rint", "lrint", "fma",     "erf"};

// The casts matter: the cctype functions are undefined for negative values, which bytes above 127
// give where char is signed.
bool IsIdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IsIdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool IsDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

template <size_t N>
bool Contains(const std::array<std::string_view, N>& set, std::string_view s) {
    return std::find(set.begin(), set.end(), s) != set.end();
}

// A pp-number is floating when it has a fraction or an exponent: for a
// decimal one a '.', 'e' or 'E'; for a hexadecimal one a '.', 'p' or 'P'.
bool IsFloatingNumber(std::string_view n) {
    bool hex = n.size() > 1 && n[0] == '0' && (n[1] == 'x' || n[1] == 'X');
    bool binary = n.size() > 1 && n[0] == '0' && (n[1] == 'b' || n[1] == 'B');
    if (binary) return false;
    for (size_t i = hex ? 2 : 0; i < n.size(); ++i) {
        char c = n[i];
        if (c == '.') return true;
        // In hexadecimal e is a digit, so 0x1E5 is an integer while 1E5 is floating; there the
        // exponent letter is p, as in 0x1p3.
        if (hex ? (c == 'p' || c == 'P') : (c == 'e' || c == 'E')) return true;
    }
    return false;
}

// Keeps a view of the text, which must outlive it. Nothing rewinds the cursor, so one Scanner
// serves one pass.
class Scanner {
  public:
    explicit Scanner(std::string_view s) : s_(s) {}

    std::vector<FloatFinding> Run() {
        bool lineStart = true;
        while (i_ < s_.size()) {
            char c = s_[i_];
            if (c == '\n') {
                ++line_;
                ++i_;
                lineStart = true;
                continue;
            }
            // Blanks leave prev_ and scope_ alone, so "std :: floor" is still recognised, and
            // lineStart too, so an indented # still opens a directive.
            if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
                ++i_;
                continue;
            }
            if (c == '\\' && Peek(1) == '\n') {  // line splice
                i_ += 2;
                ++line_;
                continue;
            }
            if (c == '/' && Peek(1) == '/') {
                SkipLineComment();
                continue;
            }
            if (c == '/' && Peek(1) == '*') {
                SkipBlockComment();
                continue;
            }
            // Comments were skipped above without clearing lineStart, so a # behind a block
            // comment still counts. A later #, as in "#define STR(a) #a", falls through to
            // punctuation.
            if (c == '#' && lineStart) {
                ++i_;
                lineStart = false;
                Directive();
                continue;
            }
            lineStart = false;
            if (c == '"') {
                SkipQuoted('"');
                prev_.clear();
                continue;
            }
            if (c == '\'') {
                SkipQuoted('\'');
                prev_.clear();
                continue;
            }
            // A dot starts a number only with a digit behind it: ".5" is a literal, the dot in
            // "a.b" is punctuation.
            if (IsDigit(c) || (c == '.' && IsDigit(Peek(1)))) {
                Number();
                continue;
            }
            if (IsIdentStart(c)) {
                Identifier();
                continue;
            }
            if (c == ':' && Peek(1) == ':') {
                // Only the name directly after std:: qualifies. In std::chrono::floor, chrono uses
                // up scope_ and becomes prev_, so the second :: sets it to false.
                scope_ = prev_ == "std";
                i_ += 2;
                continue;
            }
            prev_.clear();
            scope_ = false;
            ++i_;
        }
        return findings_;
    }

  private:
    char Peek(size_t ahead) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0'; }

    void Report(std::string what) { findings_.push_back({line_, std::move(what)}); }

    // Stops on the newline without consuming it, so that Run counts it and sets lineStart.
    void SkipLineComment() {
        while (i_ < s_.size() && s_[i_] != '\n') {
            if (s_[i_] == '\\' && Peek(1) == '\n') {  // a spliced comment goes on
                ++line_;
                ++i_;
            }
            ++i_;
        }
    }

    void SkipBlockComment() {
        i_ += 2;
        while (i_ < s_.size() && !(s_[i_] == '*' && Peek(1) == '/')) {
            if (s_[i_] == '\n') ++line_;
            ++i_;
        }
        i_ = std::min(i_ + 2, s_.size());
    }

    void SkipQuoted(char quote) {
        ++i_;
        while (i_ < s_.size() && s_[i_] != quote) {
            // Jumps to the escaped character, so that \" does not close the literal. An escaped
            // newline is still counted by the next line.
            if (s_[i_] == '\\') ++i_;
            if (i_ < s_.size() && s_[i_] == '\n') ++line_;
            ++i_;
        }
        ++i_;
    }

    // R"delim( ... )delim"
    void SkipRawString() {
        ++i_;  // the quote
        size_t open = s_.find('(', i_);
        if (open == std::string_view::npos) {
            i_ = s_.size();
            return;
        }
        // Backslashes mean nothing here; only the full closer ends the literal. For R"x(a)b)x" it
        // is )x", so the inner parenthesis is passed over.
        std::string close = ")" + std::string(s_.substr(i_, open - i_)) + "\"";
        size_t end = s_.find(close, open + 1);
        size_t stop = end == std::string_view::npos ? s_.size() : end + close.size();
        line_ += static_cast<int>(std::count(s_.begin() + i_, s_.begin() + stop, '\n'));
        i_ = stop;
    }

    void Number() {
        size_t start = i_;
        while (i_ < s_.size()) {
            char c = s_[i_];
            // A sign belongs to the number only after an exponent letter: "2E-4" is one token,
            // "1+2" stops at the plus.
            if ((c == '+' || c == '-') && i_ > start) {
                char e = s_[i_ - 1];
                if (e == 'e' || e == 'E' || e == 'p' || e == 'P') {
                    ++i_;
                    continue;
                }
                break;
            }
            // Without this, the mark in 1'000 would open a character literal in Run and hide the
            // code after it.
            if (c == '\'' && IsIdentChar(Peek(1))) {  // digit separator
                ++i_;
                continue;
            }
            if (IsIdentChar(c) || c == '.') {
                ++i_;
                continue;
            }
            break;
        }
        std::string_view n = s_.substr(start, i_ - start);
        if (IsFloatingNumber(n)) Report(std::string(n));
        prev_.clear();
        scope_ = false;
    }

    void Identifier() {
        size_t start = i_;
        while (i_ < s_.size() && IsIdentChar(s_[i_])) ++i_;
        std::string_view id = s_.substr(start, i_ - start);
        bool rawPrefix = id == "R" || id == "LR" || id == "uR" || id == "UR" || id == "u8R";
        // The quote must touch the prefix. Other prefixes, as in L"a", pass as plain identifiers
        // and Run then skips the string.
        if (rawPrefix && Peek(0) == '"') {
            SkipRawString();
            prev_.clear();
            return;
        }
        if (id == "float" || id == "double") Report(std::string(id));
        if (scope_ && Contains(kFloatFunctions, id)) Report("std::" + std::string(id));
        scope_ = false;
        prev_ = std::string(id);
    }

    // After '#' at the start of a line: an include of a floating-point header
    // is reported; every other directive is lexed as ordinary text.
    void Directive() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
        size_t start = i_;
        while (i_ < s_.size() && IsIdentChar(s_[i_])) ++i_;
        // The cursor stays behind the directive's name and Run lexes the rest, so the literal in
        // "#define X 1.5" is reported.
        if (s_.substr(start, i_ - start) != "include") return;
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
        char open = Peek(0);
        if (open != '<' && open != '"') return;
        char close = open == '<' ? '>' : '"';
        size_t end = s_.find(close, i_ + 1);
        size_t eol = s_.find('\n', i_);
        // The closing delimiter must be on the same line; otherwise the text is left to Run.
        if (end == std::string_view::npos || (eol != std::string_view::npos && end > eol)) return;
        std::string_view header = s_.substr(i_ + 1, end - i_ - 1);
        if (Contains(kFloatHeaders, header)) Report("#include " + std::string(header));
        // Jumps over the header name, or the word float in <float.h> would be reported a second
        // time as a keyword.
        i_ = end + 1;
    }

    std::string_view s_;
    size_t i_ = 0;
    int line_ = 1;
    std::string prev_;   // the previous identifier, when it was the last token
    bool scope_ = false; // the last tokens were "std ::"
    std::vector<FloatFinding> findings_;
};

}  // namespace

// The findings own their strings, so they stay valid after the source text is gone.
std::vector<FloatFinding> FindFloatingPoint(std::string_view source) { return Scanner(source).Run(); }
