// Small helpers shared by the security tests.
#pragma once

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace sectest {

using Bytes = std::vector<uint8_t>;

// Converts between bytes, hex digits and text, and makes random test data. Hex joins digits in
// pairs across any other characters and throws if one digit is left over, while ToHex writes lower
// case without separators, so its output can be compared as a string.
inline Bytes Hex(const std::string& s) {
    Bytes out;
    auto nib = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    int hi = -1;
    for (char c : s) {
        int v = nib(c);
        if (v < 0) continue;  // spaces and separators are skipped
        if (hi < 0) {
            hi = v;
        } else {
            // The first digit is the high half: "3e" gives 3 << 4 | 14, which is 0x3E.
            out.push_back(static_cast<uint8_t>(hi << 4 | v));
            hi = -1;
        }
    }
    if (hi >= 0) throw std::invalid_argument("odd hex string");
    return out;
}

inline std::string ToHex(const uint8_t* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}
inline std::string ToHex(const Bytes& b) { return ToHex(b.data(), b.size()); }

inline Bytes Str(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Takes one number from the caller's generator per byte and keeps its low 8 bits, so the same seed
// repeats the same data.
inline Bytes Random(std::mt19937& rng, size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
}

}  // namespace sectest
