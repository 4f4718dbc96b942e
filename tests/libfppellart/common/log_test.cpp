// Logger: filtering, line format, buffering, rotation, dumps and event
// reports, written to the real log folder inside the isolation runner.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/wq_log.h"
#include "log_capture.h"

namespace {

// Drives the logger through real files in its fixed folder and compares their text, size and mode.
// The LogTest fixture empties that folder before each test, and handles made through its Create
// are destroyed in TearDown, while tests that destroy a handle themselves call LogCreate directly.
// The size limit, the event callback and the library-wide handle are shared by the whole process:
// TearDown resets the first two, and the tests that swap the handle put it back themselves. The
// hex dump tests need neither the fixture nor a file.
const char* kLogPath = "/var/log/pellart/drv.log";

// True for a folder as well as a file; a stat that fails for whatever cause counts as absent.
bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A failed ASSERT leaves SetUp at once, so outside the isolation runner the rm below is
        // not reached and no real logs are deleted.
        ASSERT_STREQ(getenv("FP_ISOLATED"), "1") << "needs the isolation runner (fixed log folder)";
        (void)!system("rm -rf /var/log/pellart/* /var/log/pellart/sub");
        LogSetMaxSizeMB(5);
    }
    void TearDown() override {
        for (LogHandle* h : handles_) LogDestroy(h);
        LogSetEventCallback(nullptr);
        LogSetMaxSizeMB(5);
    }
    // The fixture owns what this returns: a test that destroyed such a handle itself would have it
    // destroyed again in TearDown.
    LogHandle* Create(u32 level, u32 flags, const char* path = kLogPath) {
        LogHandle* h = LogCreate("pellart", level, path, flags);
        if (h != nullptr) handles_.push_back(h);
        return h;
    }
    std::vector<LogHandle*> handles_;
};

TEST_F(LogTest, WritesLinesAtOrBelowTheHandleLevel) {
    // LOG_FLAG_DIRECT lets the test read the file right after LogPrint, and LOG_FLAG_NO_PREFIX
    // makes the text exact, without process ids or times.
    LogHandle* h = Create(7, LOG_FLAG_FILE | LOG_FLAG_DIRECT | LOG_FLAG_NO_PREFIX);
    ASSERT_NE(h, nullptr);
    LogPrint(h, 7, "a.cpp", "f", 1, 0, "at level");
    LogPrint(h, 8, "a.cpp", "f", 2, 0, "above level");
    LogPrint(h, 4, "a.cpp", "f", 3, 0, "below level");
    EXPECT_EQ(ReadFile(kLogPath), "at level\r\nbelow level\r\n");
}

TEST_F(LogTest, LineEndings) {
    // A message that already ends in a newline is written as it is, with or without a carriage
    // return; any other, even an empty one, gets "\r\n" added.
    struct Case {
        const char* message;
        const char* expected;
    } cases[] = {
        {"abc", "abc\r\n"},
        {"abc\n", "abc\n"},
        {"abc\r\n", "abc\r\n"},
        {"", "\r\n"},
    };
    for (const Case& c : cases) {
        (void)!system("rm -f /var/log/pellart/drv.log");
        LogHandle* h = LogCreate("pellart", 10, kLogPath, LOG_FLAG_FILE | LOG_FLAG_DIRECT | LOG_FLAG_NO_PREFIX);
        ASSERT_NE(h, nullptr);
        LogPrint(h, 7, "a.cpp", "f", 1, 0, "%s", c.message);
        LogDestroy(h);
        EXPECT_EQ(ReadFile(kLogPath), c.expected) << "message: " << c.message;
    }
}

TEST_F(LogTest, PrefixCarriesProcessTimeLevelFileFunctionAndLine) {
    LogHandle* h = Create(10, LOG_FLAG_FILE | LOG_FLAG_DIRECT);
    ASSERT_NE(h, nullptr);
    LogPrint(h, 4, "/src/lib/dir/engine.cpp", "DoWork", 42, 0, "value %d", 17);
    LogPrint(h, 8, "C:\\src\\win.cpp", "Other", 7, 0, "x");
    std::string text = ReadFile(kLogPath);
    int pid = 0, tid = 0, mon = 0, day = 0, hh = 0, mm = 0, ss = 0, ms = 0, used = 0;
    // The count of 8 covers the eight numbers; %n is not counted and stores the length of the
    // prefix read so far, which is where the level field begins.
    ASSERT_EQ(sscanf(text.c_str(), "[pid:%d][tid:%d][%2d-%2d %2d:%2d:%2d.%3d]%n", &pid, &tid, &mon, &day, &hh, &mm,
                     &ss, &ms, &used),
              8)
        << text;
    EXPECT_EQ(pid, static_cast<int>(getpid()));
    EXPECT_EQ(tid, static_cast<int>(gettid()));
    EXPECT_TRUE(mon >= 1 && mon <= 12 && day >= 1 && day <= 31 && hh < 24 && mm < 60 && ss < 61 && ms < 1000);
    // The folder part of the path is dropped and the file name is right-aligned in 16 columns, the
    // function is left-aligned in 24, and the line number is filled up to four digits.
    const std::string rest = "[error][      engine.cpp][DoWork                  :0042] >> value 17\r\n";
    EXPECT_EQ(text.substr(static_cast<size_t>(used), rest.size()), rest);
    char pidField[32];
    // sscanf skips blanks before a number, so the padding of the process id to six columns needs
    // this check of its own.
    snprintf(pidField, sizeof(pidField), "[pid:%6d]", static_cast<int>(getpid()));
    EXPECT_EQ(text.rfind(pidField, 0), 0u);
}

TEST_F(LogTest, NullArgumentsAreHandled) {
    LogPrint(nullptr, 1, "a", "b", 1, 0, "dropped");
    LogHandle* h = Create(10, LOG_FLAG_FILE | LOG_FLAG_DIRECT);
    ASSERT_NE(h, nullptr);
    // Null file and function names leave blank fields of full width, and a null format gives an
    // empty message, so the columns stay in place.
    LogPrint(h, 7, nullptr, nullptr, 5, 0, nullptr);
    std::string text = ReadFile(kLogPath);
    EXPECT_NE(text.find("][ info][                ][                        :0005] >> \r\n"), std::string::npos)
        << text;
}

TEST_F(LogTest, CreateChecksPathAndClampsLevel) {
    // Both file flags need a path: an empty or null one gives no handle. Standard output alone, as
    // used below, works without one.
    EXPECT_EQ(LogCreate("x", 5, "", LOG_FLAG_FILE), nullptr);
    EXPECT_EQ(LogCreate("x", 5, nullptr, LOG_FLAG_FILE_CLOSE), nullptr);
    // Level 15 is brought down to the highest level, 10, rather than refused.
    LogHandle* h = Create(15, LOG_FLAG_STDOUT, nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(LogGetLevel(h), 10u);
    // The parent folder of a file log is created.
    ASSERT_NE(Create(7, LOG_FLAG_FILE | LOG_FLAG_DIRECT, "/var/log/pellart/sub/drv.log"), nullptr);
    struct stat st;
    ASSERT_EQ(stat("/var/log/pellart/sub", &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(LogTest, NewLogFileIsPrivateToItsOwner) {
    LogHandle* h = Create(10, LOG_FLAG_FILE | LOG_FLAG_DIRECT);
    LogPrint(h, 7, "a.cpp", "f", 1, 0, "x");
    struct stat st;
    ASSERT_EQ(stat(kLogPath, &st), 0);
    // The mask drops the file type bits and keeps the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LogTest, StandardOutputOnly) {
    LogHandle* h = Create(10, LOG_FLAG_STDOUT | LOG_FLAG_NO_PREFIX, nullptr);
    ASSERT_NE(h, nullptr);
    testing::internal::CaptureStdout();
    LogPrint(h, 7, "a.cpp", "f", 1, 0, "to stdout");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "to stdout\r\n");
    EXPECT_FALSE(Exists(kLogPath));
}

TEST_F(LogTest, BufferedLinesReachTheFileAtFlushAndDestroy) {
    LogHandle* h = LogCreate("pellart", 10, kLogPath, LOG_FLAG_FILE | LOG_FLAG_NO_PREFIX);
    ASSERT_NE(h, nullptr);
    LogPrint(h, 7, "a.cpp", "f", 1, 0, "one");
    // ReadFile gives "" for a missing file as well as an empty one, so this shows only that the
    // line has not been written yet.
    EXPECT_EQ(ReadFile(kLogPath), "");
    LogFlush(h);
    EXPECT_EQ(ReadFile(kLogPath), "one\r\n");
    LogPrint(h, 7, "a.cpp", "f", 1, 0, "two");
    LogDestroy(h);
    EXPECT_EQ(ReadFile(kLogPath), "one\r\ntwo\r\n");
}

TEST_F(LogTest, FileClosedAfterEachWriteStillAppends) {
    // Each write has to open the file again; an open that truncated it would lose "one".
    LogHandle* h = Create(10, LOG_FLAG_FILE_CLOSE | LOG_FLAG_DIRECT | LOG_FLAG_NO_PREFIX);
    LogPrint(h, 7, "a.cpp", "f", 1, 0, "one");
    LogPrint(h, 7, "a.cpp", "f", 1, 0, "two");
    EXPECT_EQ(ReadFile(kLogPath), "one\r\ntwo\r\n");
}

TEST_F(LogTest, BuiltInHandleWritesNothing) {
    EXPECT_EQ(g_logHandle, LogDefaultHandle());
    EXPECT_EQ(LogGetLevel(g_logHandle), 9u);
    LogPrint(g_logHandle, 1, "a.cpp", "f", 1, 0, "silent");
    // The built-in handle cannot be destroyed, so the global handle stays valid after this call.
    LogDestroy(g_logHandle);  // ignored
    EXPECT_EQ(g_logHandle, LogDefaultHandle());
    EXPECT_EQ(ReadFile(kLogPath), "");
}

// Replaces the file with the given number of 'x' bytes, to bring a log near its limit without
// logging that much.
void WriteBytes(const std::string& path, size_t size) {
    std::ofstream out(path, std::ios::binary);
    std::string block(size, 'x');
    out << block;
}

TEST_F(LogTest, RotatesAFileThatReachedTheLimit) {
    // One megabyte means 1000000 bytes here, not 1048576, as the sizes in the rotation tests show.
    LogSetMaxSizeMB(1);
    EXPECT_EQ(LogGetMaxSizeMB(), 1u);
    WriteBytes(kLogPath, 999999);
    LogHandle* h = Create(10, LOG_FLAG_FILE | LOG_FLAG_DIRECT | LOG_FLAG_NO_PREFIX);
    // The size is compared before the write, so a file can pass the limit by its last line: 999999
    // bytes plus "a\r\n" make 1000002.
    LogPrint(h, 7, "a.cpp", "f", 1, 0, "a");  // still below the limit before this write
    EXPECT_FALSE(Exists("/var/log/pellart/drv.log.bak"));
    EXPECT_EQ(ReadFile(kLogPath).size(), 1000002u);
    // The file is now past the limit, so it becomes the backup first and this line starts a new
    // file.
    LogPrint(h, 7, "a.cpp", "f", 1, 0, "next");
    EXPECT_EQ(ReadFile(kLogPath), "next\r\n");
    struct stat st;
    ASSERT_EQ(stat("/var/log/pellart/drv.log.bak", &st), 0);
    EXPECT_EQ(st.st_size, 1000002);
    // The backup is left readable by its owner and writable by nobody.
    EXPECT_EQ(st.st_mode & 0777, 0400u);
}

TEST_F(LogTest, RotationAtExactlyTheLimitReplacesAnOldBackup) {
    LogSetMaxSizeMB(1);
    WriteBytes("/var/log/pellart/drv.log.bak", 10);
    // Gives the old backup the mode that rotation leaves behind, which must not stop the next
    // rotation from replacing it.
    chmod("/var/log/pellart/drv.log.bak", 0400);
    // Exactly 1000000 bytes already counts as full, while 999999 in the test above did not.
    WriteBytes(kLogPath, 1000000);
    LogHandle* h = Create(10, LOG_FLAG_FILE | LOG_FLAG_DIRECT | LOG_FLAG_NO_PREFIX);
    LogPrint(h, 7, "a.cpp", "f", 1, 0, "fresh");
    EXPECT_EQ(ReadFile(kLogPath), "fresh\r\n");
    EXPECT_EQ(ReadFile("/var/log/pellart/drv.log.bak").size(), 1000000u);
}

TEST_F(LogTest, TimedBackupNameCarriesDayHourMinute) {
    LogSetMaxSizeMB(1);
    WriteBytes(kLogPath, 1000000);
    LogHandle* h = Create(10, LOG_FLAG_FILE | LOG_FLAG_DIRECT | LOG_FLAG_NO_PREFIX | LOG_FLAG_BAK_TIME);
    // Builds the expected name from local time, two digits each: the 5th at 14:07 gives
    // ".bak051407".
    auto nameAt = [](time_t t) {
        struct tm tmv;
        localtime_r(&t, &tmv);
        char name[64];
        snprintf(name, sizeof(name), "/var/log/pellart/drv.log.bak%02d%02d%02d", tmv.tm_mday, tmv.tm_hour,
                 tmv.tm_min);
        return std::string(name);
    };
    // The minute may change during the write, so the names for the times before and after it are
    // both accepted.
    time_t before = time(nullptr);
    LogPrint(h, 7, "a.cpp", "f", 1, 0, "x");
    time_t after = time(nullptr);
    EXPECT_TRUE(Exists(nameAt(before)) || Exists(nameAt(after)));
    EXPECT_EQ(ReadFile(kLogPath), "x\r\n");
}

// The backup's name is the whole log path with ".bak": a path cut short
// could name another file (here one in another directory).
TEST_F(LogTest, BackupOfALongPathKeepsTheWholePath) {
    LogSetMaxSizeMB(1);
    const std::string path = "/var/log/pellart/a_rather_long_directory_name/drv.log";
    // The folder must exist before WriteBytes can place the full log in it; LogCreate comes too
    // late for that.
    ASSERT_EQ(mkdir("/var/log/pellart/a_rather_long_directory_name", 0755), 0);
    WriteBytes(path, 1000000);
    LogHandle* h = Create(10, LOG_FLAG_FILE | LOG_FLAG_DIRECT | LOG_FLAG_NO_PREFIX, path.c_str());
    LogPrint(h, 7, "a.cpp", "f", 1, 0, "x");
    EXPECT_TRUE(Exists(path + ".bak"));
    // The first 32 characters end inside the folder name, at "/var/log/pellart/a_rather_long_d",
    // so a cut path would leave its backup one folder higher.
    EXPECT_FALSE(Exists(path.substr(0, 32) + ".bak"));
    EXPECT_EQ(ReadFile(path), "x\r\n");
}

// A log path longer than the handle holds is refused, not cut.
TEST_F(LogTest, OverlongPathIsRefused) {
    std::string path = "/var/log/pellart/";
    while (path.size() < 300) path += "p";
    EXPECT_EQ(LogCreate("x", 5, path.c_str(), LOG_FLAG_FILE), nullptr);
    LogHandle* h = Create(10, LOG_FLAG_STDOUT, nullptr);
    // Changing the output of an existing handle is held to the same path limit and reports the
    // refusal with 0.
    EXPECT_EQ(LogSetOutput(h, LOG_FLAG_FILE, path.c_str()), 0u);
}

TEST(HexDump, Layout) {
    // Each byte takes three columns, with one more blank after the first eight, and missing bytes
    // are filled with blanks. In the text part 0x20 to 0x7E appear as themselves and others, such
    // as 0x7F, as a dot. A line width of 0 is taken as 16.
    struct Case {
        std::vector<u8> data;
        u32 perLine;
        std::string expected;
    } cases[] = {
        {{0x41, 0x42, 0x00},
         16,
         "41 42 00 " + std::string(5 * 3, ' ') + " " + std::string(8 * 3, ' ') + " " + " AB."},
        {{0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F},
         16,
         "30 31 32 33 34 35 36 37  38 39 3A 3B 3C 3D 3E 3F  0123456789:;<=>?"},
        {{0x7F, 0x20, 0x7E}, 2, "7F 20  . \n7E     ~"},
        {{0xAB}, 0, "AB " + std::string(7 * 3, ' ') + " " + std::string(8 * 3, ' ') + " " + " ."},
    };
    for (const Case& c : cases) {
        char* text = HexDumpToString(c.data.data(), static_cast<u32>(c.data.size()), c.perLine);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(std::string(text), c.expected);
        HexDumpFree(text);
    }
    // Null data or a zero length gives an empty string, not a null pointer, and it has to be freed
    // like any other result.
    char* empty = HexDumpToString(nullptr, 5, 16);
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty, "");
    HexDumpFree(empty);
    u8 one = 1;
    empty = HexDumpToString(&one, 0, 16);
    EXPECT_STREQ(empty, "");
    HexDumpFree(empty);
    HexDumpFree(nullptr);
}

TEST(HexDump, ManyLines) {
    std::vector<u8> data(1000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<u8>(i);
    char* text = HexDumpToString(data.data(), static_cast<u32>(data.size()), 16);
    ASSERT_NE(text, nullptr);
    std::string s(text);
    HexDumpFree(text);
    // 1000 bytes at 16 per line make 62 full lines and one of 8; newlines stand only between
    // lines, so there are 62.
    EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 62);  // 63 lines
    EXPECT_EQ(s.substr(0, 3), "00 ");
    // The last byte is 999 modulo 256 = 231, which is 0xE7.
    EXPECT_EQ(s.back(), '.');  // 0xE7 is not printable
}

// The callback receives nothing but the record, so the results are gathered in a global;
// CollectEvent stores copies and keeps no pointer to the record after it returns.
std::vector<LogEventRecord> g_events;
void CollectEvent(const LogEventRecord* record) { g_events.push_back(*record); }

TEST_F(LogTest, EventReports) {
    g_events.clear();
    // With no callback set the report is dropped, not held back: the count of 2 further down does
    // not include it.
    LogReportEvent(1, "[%d] TLS handshake failed.", 1346);
    EXPECT_TRUE(g_events.empty());
    LogSetEventCallback(CollectEvent);
    LogReportEvent(1, "[%d] TLS handshake failed.", 1346);
    std::string longText(300, 'z');
    LogReportEvent(6, "%s", longText.c_str());
    ASSERT_EQ(g_events.size(), 2u);
    EXPECT_EQ(g_events[0].kind, 1u);
    EXPECT_STREQ(g_events[0].text, "[1346] TLS handshake failed.");
    EXPECT_EQ(g_events[1].kind, 6u);
    // The 300 characters are cut to 259, and the text still ends with a terminating zero.
    EXPECT_EQ(std::string(g_events[1].text), std::string(259, 'z'));
    LogSetEventCallback(nullptr);
    LogReportEvent(1, "[%d] x", 1);
    EXPECT_EQ(g_events.size(), 2u);
}

TEST_F(LogTest, StringLoggerUsesTheGlobalHandle) {
    LogHandle* h = Create(10, LOG_FLAG_FILE | LOG_FLAG_DIRECT | LOG_FLAG_NO_PREFIX);
    LogHandle* previous = g_logHandle;
    g_logHandle = h;
    // LogString must not treat its text as a format: "%s" has no argument here and has to reach
    // the file unchanged.
    LogString(7, "a.cpp", "f", 1, "100% literal %s");
    g_logHandle = previous;
    EXPECT_EQ(ReadFile(kLogPath), "100% literal %s\r\n");
}

// The library's handle is replaced and the old one destroyed while other
// threads log through the library-wide handle (as FpInit and FpExit do while
// a pool or reader thread may still log): a thread is never left writing
// through a destroyed handle.
TEST_F(LogTest, ReplacingTheGlobalHandleWhileThreadsLog) {
    LogHandle* const saved = g_logHandle;
    std::atomic<bool> stop{false};
    std::vector<std::thread> loggers;
    for (int t = 0; t < 4; ++t) {
        loggers.emplace_back([&] {
            while (!stop.load()) {
                LogString(7, "a.cpp", "f", 1, "a line through the library's handle");
                WQ_LOGI("and one through the macro %d", 1);
            }
        });
    }
    for (int i = 0; i < 200; ++i) {
        // Two file names take turns, so a new handle opens a different file from the handle it
        // replaces. Only every third handle writes directly; the others can still hold buffered
        // lines when they are destroyed.
        const std::string path = "/var/log/pellart/swap" + std::to_string(i % 2) + ".log";
        LogHandle* h = LogCreate("pellart", 10, path.c_str(), LOG_FLAG_FILE | (i % 3 == 0 ? LOG_FLAG_DIRECT : 0u));
        ASSERT_NE(h, nullptr);
        // The order matters: the new handle goes into force first, and only then is the returned
        // old one destroyed.
        LogHandle* old = LogSetGlobal(h);
        if (old != LogDefaultHandle()) LogDestroy(old);
    }
    // Destroying the handle in force puts the built-in one back.
    LogDestroy(g_logHandle);
    EXPECT_EQ(g_logHandle, LogDefaultHandle());
    stop = true;
    for (auto& t : loggers) t.join();
    LogSetGlobal(saved);
}

}  // namespace
