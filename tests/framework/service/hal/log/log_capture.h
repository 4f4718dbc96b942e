// Helpers for tests that read the service log. They run inside the isolation
// runner, where "/var/log/pellart" is a private, initially empty folder.
#ifndef TESTS_LOG_CAPTURE_H
#define TESTS_LOG_CAPTURE_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fake_sensor_control.h"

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

// The plain file helpers are the ones the sensor-library tests use.
using fakesensor::ReadFile;
using fakesensor::SplitLines;
using fakesensor::WriteFile;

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

// One line of the log: "[PID=..][tid=..][Y-M-D h:m:ss.mmm]LEVEL file(line): "
// and the message (with its own newline, when it has one).
struct LogEntry {
    long pid = 0;
    long tid = 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0;
    std::string second;  // two places, blank-padded
    std::string milli;   // three places, blank-padded
    std::string level;
    std::string file;
    int line = 0;
    std::string message;
};

namespace detail {

class Cursor {
public:
    explicit Cursor(const std::string &text) : text_(text) {}
    bool Literal(const std::string &s)
    {
        if (text_.compare(pos_, s.size(), s) != 0) {
            return false;
        }
        pos_ += s.size();
        return true;
    }
    // Decimal digits without leading zero (a single 0 allowed).
    bool Number(long &out)
    {
        size_t start = pos_;
        while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
            ++pos_;
        }
        if (pos_ == start || (text_[start] == '0' && pos_ - start > 1)) {
            return false;
        }
        out = std::stol(text_.substr(start, pos_ - start));
        return true;
    }
    bool Number(int &out)
    {
        long v = 0;
        bool ok = Number(v);
        out = static_cast<int>(v);
        return ok;
    }
    // Exactly n characters, blanks then digits, at least one digit.
    bool Padded(size_t n, std::string &out)
    {
        if (pos_ + n > text_.size()) {
            return false;
        }
        out = text_.substr(pos_, n);
        size_t i = out.find_first_not_of(' ');
        if (i == std::string::npos || out.find_first_not_of("0123456789", i) != std::string::npos) {
            return false;
        }
        pos_ += n;
        return true;
    }
    bool Until(char stop, std::string &out)
    {
        size_t end = text_.find(stop, pos_);
        if (end == std::string::npos || end == pos_) {
            return false;
        }
        out = text_.substr(pos_, end - pos_);
        pos_ = end;
        return true;
    }
    std::string Rest() const { return text_.substr(pos_); }

private:
    const std::string &text_;
    size_t pos_ = 0;
};

}  // namespace detail

inline std::optional<LogEntry> ParseEntry(const std::string &text)
{
    LogEntry e;
    detail::Cursor c(text);
    bool ok = c.Literal("[PID=") && c.Number(e.pid) && c.Literal("][tid=") && c.Number(e.tid) && c.Literal("][") &&
              c.Number(e.year) && c.Literal("-") && c.Number(e.month) && c.Literal("-") && c.Number(e.day) &&
              c.Literal(" ") && c.Number(e.hour) && c.Literal(":") && c.Number(e.minute) && c.Literal(":") &&
              c.Padded(2, e.second) && c.Literal(".") && c.Padded(3, e.milli) && c.Literal("]") &&
              c.Until(' ', e.level) && c.Literal(" ") && c.Until('(', e.file) && c.Literal("(") &&
              c.Number(e.line) && c.Literal("): ");
    if (!ok) {
        return std::nullopt;
    }
    e.message = c.Rest();
    return e;
}

// The log split into its lines at each line prefix (messages without a
// final newline run into the next line's prefix). A piece that does not
// parse fails the test.
inline std::vector<LogEntry> Entries(const std::string &log)
{
    std::vector<LogEntry> entries;
    size_t start = 0;
    while (start < log.size()) {
        size_t next = log.find("[PID=", start + 1);
        std::string piece = log.substr(start, next == std::string::npos ? std::string::npos : next - start);
        auto entry = ParseEntry(piece);
        if (!entry) {
            ADD_FAILURE() << "malformed log line: " << piece;
        } else {
            entries.push_back(*entry);
        }
        if (next == std::string::npos) {
            break;
        }
        start = next;
    }
    return entries;
}

// The text without one final newline: the writer ends every entry with a
// newline whether the message carries one or not.
inline std::string WithoutFinalNewline(const std::string &text)
{
    return !text.empty() && text.back() == '\n' ? text.substr(0, text.size() - 1) : text;
}

// True when some line has this level, source file and message (its final
// newline, if any, left out of the comparison).
inline bool Logged(const std::string &log, const std::string &level, const std::string &file,
                   const std::string &message)
{
    for (const auto &e : Entries(log)) {
        if (e.level == level && e.file == file && WithoutFinalNewline(e.message) == WithoutFinalNewline(message)) {
            return true;
        }
    }
    return false;
}

}  // namespace logcapture

#endif
