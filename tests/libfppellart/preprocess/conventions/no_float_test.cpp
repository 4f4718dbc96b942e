// Preprocessing and matching are integer-only: no source or header of their
// folders may use floating point. The scanner is tested on snippets first, so
// that a pass of the folder scan means something.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "float_scan.h"

namespace fs = std::filesystem;

namespace {

// Flattens findings into one string in source order, so that a single comparison checks number,
// lines and texts. Two findings give "1:double 2:1.5 ", with a space after the last one too; no
// findings give an empty string.
std::string Joined(const std::vector<FloatFinding>& findings) {
    std::string out;
    for (const FloatFinding& f : findings) out += std::to_string(f.line) + ":" + f.what + " ";
    return out;
}

struct ScanCase {
    const char* source;
    const char* expected;  // findings as "line:what ", empty for none
};

TEST(FloatScan, FindsFloatingPointInCode) {
    const ScanCase cases[] = {
        {"double x;", "1:double "},
        {"static_cast<float>(v)", "1:float "},
        {"long double z;", "1:double "},
        {"int a;\nint b = 1.5;", "2:1.5 "},
        {"x = .5;", "1:.5 "},
        {"x = 1e3;", "1:1e3 "},
        {"x = 2E-4;", "1:2E-4 "},
        {"x = 2.f;", "1:2.f "},
        {"x = 0x1p3;", "1:0x1p3 "},
        {"x = 0x1.8p+1;", "1:0x1.8p+1 "},
        {"#include <cmath>\n", "1:#include cmath "},
        {"  #  include \"math.h\"\n", "1:#include math.h "},
        {"#include <numbers>", "1:#include numbers "},
        {"r = std::sqrt(v);", "1:std::sqrt "},
        {"r = std :: floor (v);", "1:std::floor "},
        {"/* ok */ double d; // float", "1:double "},
        {"a\n/*\n\n*/\nfloat f;", "5:float "},
    };
    for (const ScanCase& c : cases) {
        EXPECT_EQ(Joined(FindFloatingPoint(c.source)), c.expected) << c.source;
    }
}

TEST(FloatScan, IgnoresCommentsLiteralsAndLookalikes) {
    // Near misses that a plain text search would report: hexadecimal digits E, digit separators,
    // escaped quotes, names that merely contain a keyword, and a line comment continued by a
    // backslash.
    const char* clean[] = {
        "// double in a comment\nint a;",
        "/* float\n double */ int a;",
        "const char* s = \"double 1.5\";",
        "const char* s = \"a \\\" float\";",
        "char c = '.'; char d = '\\'';",
        "auto r = R\"x(double \" float)x\";",
        "auto r = u8R\"(1.5)\";",
        "int doubled = 1; int floatCount = 2; int my_double = 3;",
        "x = 0x1E5; y = 0xE; z = 0b101;",
        "x = 1'000'000; y = 0x7FFF'FFFFu; z = 10ull;",
        "a.b = c.d; p->e = 3;",
        "x = isqrt(y); z = my::sqrt(y); w = chrono::floor(v);",
        "#include <cstdint>\n#include \"preprocess/alg_image.h\"\n",
        "#define STR(a) #a\nint v = 1;",
        "int y = 1; // a comment that goes on \\\n double d;",
    };
    for (const char* source : clean) {
        EXPECT_EQ(Joined(FindFloatingPoint(source)), "") << source;
    }
}

// FP_SOURCE_DIR, when set at run time, wins over the path compiled in. It names the parent
// directory, so libfppellart is appended; the compiled path is already the library directory.
fs::path LibraryDir() {
    if (const char* env = std::getenv("FP_SOURCE_DIR")) return fs::path(env) / "libfppellart";
    return fs::path(FP_ALG_LIBRARY_DIR);
}

// Compares the last extension, dot included and case-sensitive: "a.b.cpp" passes, "a.CPP" does
// not. Files with other extensions are left out of the scan.
bool IsSource(const fs::path& p) {
    static const char* const exts[] = {".h", ".hh", ".hpp", ".hxx", ".inc", ".c",
                                       ".cc", ".cpp", ".cxx"};
    for (const char* e : exts) {
        if (p.extension() == e) return true;
    }
    return false;
}

// Gathers the offences of both folders before judging them, so one run lists them all.
TEST(NoFloatingPoint, PreprocessingAndMatchingSources) {
    std::vector<std::string> scanned;
    std::string offences;
    for (const char* folder : {"preprocess", "match"}) {
        fs::path dir = LibraryDir() / folder;
        // Stops here on a missing folder, because the iterator below would throw on it.
        ASSERT_TRUE(fs::is_directory(dir)) << dir;
        for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir)) {
            if (!e.is_regular_file() || !IsSource(e.path())) continue;
            std::ifstream in(e.path(), std::ios::binary);
            ASSERT_TRUE(in) << e.path();
            std::stringstream text;
            text << in.rdbuf();
            // Relative to the library directory, so that the names match the list of required
            // headers below and the messages do not depend on where the tree lies.
            std::string rel = fs::relative(e.path(), LibraryDir()).string();
            scanned.push_back(rel);
            for (const FloatFinding& f : FindFloatingPoint(text.str())) {
                offences += rel + ":" + std::to_string(f.line) + ": " + f.what + "\n";
            }
        }
    }
    // The scan must have seen the shared headers, or it proves nothing.
    for (const char* must : {"preprocess/alg_image.h", "preprocess/preproc_records.h",
                             "preprocess/preprocess_api.h", "match/match_records.h",
                             "match/match_api.h"}) {
        // Checked without stopping, so several missing headers show up together.
        EXPECT_NE(std::find(scanned.begin(), scanned.end(), must), scanned.end()) << must;
    }
    EXPECT_EQ(offences, "") << "floating point in integer-only code";
}

}  // namespace
