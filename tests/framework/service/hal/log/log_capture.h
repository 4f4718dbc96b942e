// Helpers for tests that read the service log. They run inside the isolation
// runner, where "/var/log/pellart" is a private, initially empty folder.
#ifndef TESTS_LOG_CAPTURE_H
#define TESTS_LOG_CAPTURE_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace logcapture {

inline const char *const kLogDir = "/var/log/pellart";
inline const char *const kLogFile = "/var/log/pellart/cvn_log.txt";
inline const char *const kLogBackup = "/var/log/pellart/cvn_log_bak.txt";
inline const char *const kConfigFile = "/var/log/pellart/wq_fp_config.ini";

inline bool Isolated()
{
    const char *v = std::getenv("FP_ISOLATED");
    return v != nullptr && std::string(v) == "1";
}

// Stops a test that would touch the machine's real files.
#define REQUIRE_ISOLATION()                                                         \
    do {                                                                            \
        if (!logcapture::Isolated()) {                                              \
            GTEST_FAIL() << "must run inside tests/support/isolate.sh (FP_ISOLATED=1)"; \
        }                                                                           \
    } while (0)

inline std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string &path, const std::string &data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

inline std::vector<std::string> SplitLines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

inline std::string ReadLog()
{
    return ReadFile(kLogFile);
}

// Empties "/var/log/pellart" (log, backup, config and anything else).
inline void ClearLogDir()
{
    std::error_code ec;
    std::filesystem::create_directories(kLogDir, ec);
    for (const auto &entry : std::filesystem::directory_iterator(kLogDir, ec)) {
        std::filesystem::remove_all(entry.path(), ec);
    }
}

inline size_t CountOf(const std::string &text, const std::string &needle)
{
    size_t count = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size())) {
        ++count;
    }
    return count;
}

}  // namespace logcapture

#endif
