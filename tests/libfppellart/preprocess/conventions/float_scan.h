// A small C/C++ lexer that finds floating point in source text: the keywords
// float and double, floating literals (1.5, .5, 1e3, 0x1p3, 2.f), includes of
// the floating-point headers, and std:: calls of the floating maths
// functions. Comments, string and character literals (raw strings included)
// are skipped, so their words do not count.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct FloatFinding {
    int line;          // 1-based
    std::string what;  // the offending token or header
};

std::vector<FloatFinding> FindFloatingPoint(std::string_view source);
