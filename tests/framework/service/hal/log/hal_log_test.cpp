// Service log: configuration reading, line format, level filter, file
// creation, rotation and over-long lines, through the real log file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

#include "daemon_globals.h"
#include "hal_log.h"
#include "log_capture.h"

using namespace logcapture;
namespace fs = std::filesystem;

namespace {

// Drives the service log through its real files and reads back what landed there. Each test starts
// with an emptied log folder; InitWith then installs or removes the configuration and runs
// HalLogInit, after which lines are printed and checked through ReadLog and the parsing helpers.
// The level, status and size are process-wide globals that outlast a test, so a test has to call
// InitWith before it relies on them. The paths are fixed, which is why the fixture refuses to run
// outside the isolation runner.
class HalLogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Must stay ahead of ClearLogDir: a failed check returns from SetUp at once, so nothing is
        // deleted from a real log folder, and gtest then skips the test body.
        REQUIRE_ISOLATION();
        ClearLogDir();
    }

    // Installs a configuration (none when absent) and runs HalLogInit.
    static void InitWith(const std::optional<std::string> &config)
    {
        if (config) {
            WriteFile(kConfigFile, *config);
        } else {
            // A configuration left by an earlier case would otherwise be read and hide the
            // defaults.
            fs::remove(kConfigFile);
        }
        // A failed assertion leaves only this helper; the calling test records the failure and
        // carries on.
        ASSERT_EQ(HalLogInit(), 0);
    }
};

// One configuration text, or none, with the three globals expected after HalLogInit. A setting
// that is absent or refused shows its default: level 2, status 1, size 10.
struct ConfigCase {
    const char *name;
    std::optional<std::string> config;
    int level;
    int status;
    int size;
};

TEST_F(HalLogTest, ConfigurationSettings)
{
    // Some rows tell similar parsing rules apart. "LogLevel = 4" keeps level 2 because a blank
    // stands before the equals sign, while "LogLevel=  4abc" gives 4. "LogSizeMax=2" after
    // "LogSize=12" must leave 12; matching keys by their beginning alone would give 2.
    const ConfigCase cases[] = {
        {"no file", std::nullopt, 2, 1, 10},
        {"level out of range", "LogLevel=9\n", 2, 1, 10},
        {"level zero", "LogLevel=0\n", 2, 1, 10},
        {"level negative", "LogLevel=-1\n", 2, 1, 10},
        {"all levels", "LogLevel=4\n", 4, 1, 10},
        {"size zero", "LogSize=0\n", 2, 1, 10},
        {"size upper bound", "LogSize=20\n", 2, 1, 20},
        {"size above bound", "LogSize=21\n", 2, 1, 10},
        {"status is case-sensitive", "LogStatus=on\n", 2, 0, 10},
        {"status off", "LogStatus=OFF\n", 2, 0, 10},
        {"status on", "LogStatus=ON\n", 2, 1, 10},
        {"two settings", "LogSize=15\nLogLevel=3\n", 3, 1, 15},
        {"blanks before digits, text after", "LogLevel=  4abc\nLogSize=7MiB\n", 4, 1, 7},
        {"empty value", "LogLevel=\n", 2, 1, 10},
        {"key is case-sensitive", "loglevel=4\n", 2, 1, 10},
        {"no blanks around =", "LogLevel = 4\n", 2, 1, 10},
        {"last line without newline", "LogSize=3\nLogLevel=3", 3, 1, 3},
        {"carriage-return line ends", "LogStatus=ON\r\nLogLevel=4\r\nLogSize=5\r\n", 4, 1, 5},
        {"comments, blanks and other keys", "# settings\n\nFoo=bar\nLogLevel=3\n; x\nOther=1\n", 3, 1, 10},
        {"unknown key after a setting", "LogSize=12\nLogSizeMax=2\nLogLevel=4\nNote=9\n", 4, 1, 12},
        {"last setting wins", "LogLevel=3\nLogLevel=1\n", 1, 1, 10},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one process, so each depends on HalLogInit resetting the globals. Without
        // that, level 4 from "all levels" would still be set in "size zero", which expects 2.
        InitWith(c.config);
        EXPECT_EQ(g_logLevel, c.level);
        EXPECT_EQ(g_logStatus, c.status);
        EXPECT_EQ(g_logSize, c.size);
    }
}

TEST_F(HalLogTest, RereadKeepsSettingsTheFileDoesNotName)
{
    InitWith("LogLevel=4\nLogSize=6\n");
    WriteFile(kConfigFile, "LogSize=3\n");
    // Unlike HalLogInit, this reads the file over the current values: size goes from 6 to 3, and
    // level 4 survives although the file no longer names it.
    GetLogConfig();
    EXPECT_EQ(g_logLevel, 4);
    EXPECT_EQ(g_logSize, 3);
    EXPECT_EQ(g_logStatus, 1);

    // A vanished file leaves everything as it is; a new init resets first.
    fs::remove(kConfigFile);
    GetLogConfig();
    EXPECT_EQ(g_logLevel, 4);
    EXPECT_EQ(g_logSize, 3);
    ASSERT_EQ(HalLogInit(), 0);
    EXPECT_EQ(g_logLevel, 2);
    EXPECT_EQ(g_logSize, 10);
}

TEST_F(HalLogTest, LineFormat)
{
    InitWith("LogLevel=4\n");
    time_t before = time(nullptr);
    HalLogPrint(LOG_LEVEL_ERROR, "/build/src/service/alpha.cpp", 12, "error %d\n", 1);
    HalLogPrint(LOG_LEVEL_WARN, "beta.c", 345, "warn %s\n", "two");
    HalLogPrint(LOG_LEVEL_INFO1, "dir/gamma.cpp", 6, "info1\n");
    HalLogPrint(LOG_LEVEL_INFO2, "delta.cpp", 7890, "info2 %u\n", 4u);

    std::string log = ReadLog();
    // Counting by newline and by prefix must both give 4, which shows one entry per line. The
    // assertions also keep the index into the expected table within bounds.
    ASSERT_EQ(SplitLines(log).size(), 4u) << log;
    auto entries = Entries(log);
    ASSERT_EQ(entries.size(), 4u) << log;
    struct Expected {
        const char *level;
        const char *file;
        int line;
        const char *message;
    } expected[] = {
        {"ERROR", "alpha.cpp", 12, "error 1\n"},
        {"WARN", "beta.c", 345, "warn two\n"},
        {"INFO1", "gamma.cpp", 6, "info1\n"},
        {"INFO2", "delta.cpp", 7890, "info2 4\n"},
    };
    struct tm local {};
    localtime_r(&before, &local);
    for (size_t i = 0; i < entries.size(); ++i) {
        const LogEntry &e = entries[i];
        SCOPED_TRACE(e.message);
        EXPECT_EQ(e.pid, static_cast<long>(getpid()));
        EXPECT_EQ(e.tid, static_cast<long>(syscall(SYS_gettid)));
        EXPECT_EQ(e.year, local.tm_year + 1900);
        EXPECT_EQ(e.month, local.tm_mon + 1);
        EXPECT_EQ(e.day, local.tm_mday);
        // 60 rather than 59 admits a leap second. The field is blank-padded, and stoi skips
        // leading blanks, so " 7" reads as 7.
        EXPECT_LE(std::stoi(e.second), 60);
        EXPECT_LE(std::stoi(e.milli), 999);
        EXPECT_EQ(e.level, expected[i].level);
        EXPECT_EQ(e.file, expected[i].file);
        EXPECT_EQ(e.line, expected[i].line);
        EXPECT_EQ(e.message, expected[i].message);
    }
}

// Every entry ends with exactly one newline, whatever the message text
// ends with, so that the next entry starts a line of its own.
TEST_F(HalLogTest, EveryEntryEndsWithOneNewline)
{
    InitWith("LogLevel=4\n");
    HalLogPrint(LOG_LEVEL_INFO2, "a.cpp", 1, "no newline");
    HalLogPrint(LOG_LEVEL_INFO2, "a.cpp", 2, "two newlines\n\n");
    HalLogPrint(LOG_LEVEL_INFO2, "a.cpp", 3, "blank after newline\n ");
    HalLogPrint(LOG_LEVEL_INFO2, "a.cpp", 4, "plain\n");
    std::string log = ReadLog();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), '\n');
    std::vector<std::string> lines = SplitLines(log);
    ASSERT_EQ(lines.size(), 5u) << log;
    // Four entries give five lines because the third message has a newline inside it. Index 3 is
    // the rest of that message, a single blank without a prefix, so it is left out here.
    for (size_t i : {0u, 1u, 2u, 4u}) {
        EXPECT_EQ(lines[i].rfind("[PID=", 0), 0u) << lines[i];
    }
    EXPECT_NE(lines[0].find("INFO2 a.cpp(1): no newline"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("INFO2 a.cpp(2): two newlines"), std::string::npos) << lines[1];
    EXPECT_EQ(lines[3], " ");  // the message's own text is kept
    EXPECT_EQ(log.find("\n\n"), std::string::npos) << log;
}

TEST_F(HalLogTest, LevelFilter)
{
    // The number of lines that survive out of the four printed below. They run from ERROR to
    // INFO2, so a level of n keeps the first n; without a file the default 2 keeps ERROR and WARN.
    const struct {
        std::optional<std::string> config;
        int written;
    } cases[] = {
        {std::nullopt, 2},
        {"LogLevel=1\n", 1},
        {"LogLevel=3\n", 3},
        {"LogLevel=4\n", 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.config.value_or("default"));
        InitWith(c.config);
        // Starts the count afresh, since the log is appended to and would still hold the previous
        // case's lines.
        fs::remove(kLogFile);
        LOG_ERROR("e\n");
        LOG_WARN("w\n");
        LOG_INFO1("i1\n");
        LOG_INFO2("i2\n");
        auto lines = SplitLines(ReadLog());
        ASSERT_EQ(static_cast<int>(lines.size()), c.written) << ReadLog();
        // The leading bracket closes the time stamp, so the level word has to follow it directly.
        const char *words[] = {"]ERROR hal_log_test.cpp(", "]WARN hal_log_test.cpp(", "]INFO1 hal_log_test.cpp(",
                               "]INFO2 hal_log_test.cpp("};
        for (int i = 0; i < c.written; ++i) {
            EXPECT_NE(lines[i].find(words[i]), std::string::npos) << lines[i];
        }
    }
}

TEST_F(HalLogTest, LogOffWritesNothing)
{
    InitWith("LogStatus=OFF\nLogLevel=4\n");
    LOG_ERROR("not written\n");
    EXPECT_FALSE(fs::exists(kLogFile));
    // The direct call is refused as well, and it must not create the file as a side effect.
    EXPECT_EQ(HalLogWrite(), -1);
    EXPECT_FALSE(fs::exists(kLogFile));
}

TEST_F(HalLogTest, CreatesDirectoryAndFileWithOwnerOnlyMode)
{
    InitWith(std::nullopt);
    // Removed after the init, so the print itself has to create both folder and file. The
    // configuration is not needed any more, as its values are already in the globals.
    fs::remove_all(kLogDir);
    LOG_ERROR("first\n");
    struct stat st {};
    ASSERT_EQ(stat(kLogDir, &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask drops the file type and keeps the permission, set-id and sticky bits, so a stray
    // one of these fails the comparison too.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(stat(kLogFile, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(SplitLines(ReadLog()).size(), 1u);

    // An existing file is appended to.
    LOG_ERROR("second\n");
    auto lines = SplitLines(ReadLog());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find(": second"), std::string::npos);
}

TEST_F(HalLogTest, UnusableDirectoryLosesTheLine)
{
    InitWith(std::nullopt);
    fs::remove_all(kLogDir);
    WriteFile(kLogDir, "a file where the folder should be");
    LOG_ERROR("lost\n");
    EXPECT_EQ(HalLogWrite(), -1);
    // The folder has to be put back here: ClearLogDir cannot turn a plain file into a directory
    // and ignores the error, so later tests would have nowhere to write.
    fs::remove(kLogDir);
    fs::create_directories(kLogDir);
}

TEST_F(HalLogTest, RotatesAboveTheConfiguredSize)
{
    InitWith("LogSize=1\n");
    // LogSize counts units of 1048576 bytes, so a setting of 1 puts the limit at that many bytes.
    const auto limit = static_cast<uintmax_t>(1) << 20;

    // Below the limit after the line: no rotation.
    WriteFile(kLogFile, "");
    // Growing the file avoids writing a megabyte of text. The 300 bytes left over are room for the
    // prefix and the short message.
    fs::resize_file(kLogFile, limit - 300);
    LOG_ERROR("below\n");
    EXPECT_TRUE(fs::exists(kLogFile));
    EXPECT_FALSE(fs::exists(kLogBackup));

    // One byte above the limit: the next line goes in, then the file becomes
    // the backup, replacing an earlier one.
    WriteFile(kLogBackup, "older backup\n");
    fs::resize_file(kLogFile, limit + 1);
    LOG_ERROR("rotating\n");
    EXPECT_FALSE(fs::exists(kLogFile));
    ASSERT_TRUE(fs::exists(kLogBackup));
    // Shows the order of the steps: had the file been renamed before the line was written, the
    // backup would be exactly limit + 1 bytes long.
    EXPECT_GT(fs::file_size(kLogBackup), limit + 1);
    std::string backup = ReadFile(kLogBackup);
    EXPECT_NE(backup.rfind("]ERROR hal_log_test.cpp("), std::string::npos);
    EXPECT_EQ(backup.substr(backup.size() - 9), "rotating\n");

    // The following line starts a new file.
    LOG_ERROR("fresh\n");
    auto lines = SplitLines(ReadLog());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(": fresh"), std::string::npos);
}

TEST_F(HalLogTest, LinesThatDoNotFitAreDropped)
{
    InitWith(std::nullopt);
    // The level prefix "ERROR z.cpp(7): " is 16 characters; a line holds at
    // most 1023 characters.
    const struct {
        // With the 16-character level prefix, 1007 makes 1023 and fits, while 1008 makes 1024 and
        // is dropped whole, not cut short. The process, thread and time prefix does not count
        // towards this limit.
        size_t messageLength;
        bool written;
    } cases[] = {
        {1007, true},
        {1008, false},
        {1023, false},
        {1100, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.messageLength);
        fs::remove(kLogFile);
        std::string message(c.messageLength, 'x');
        HalLogPrint(LOG_LEVEL_ERROR, "/a/z.cpp", 7, "%s", message.c_str());
        std::string log = ReadLog();
        if (c.written) {
            // The entry gets its final newline from the writer.
            ASSERT_GE(log.size(), message.size() + 17);
            // Compares from the end because the process, thread and time prefix varies in length.
            // 17 is the 16-character level prefix plus the newline; the assertion above keeps the
            // unsigned subtraction from wrapping.
            EXPECT_EQ(log.substr(log.size() - message.size() - 17), "ERROR z.cpp(7): " + message + "\n");
        } else {
            EXPECT_TRUE(log.empty()) << log.size();
        }
    }
}

}  // namespace
