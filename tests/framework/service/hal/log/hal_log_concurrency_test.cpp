// Many threads log at once while the configuration is re-read: every line
// arrives whole, once, with the writing thread's ID in its prefix.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "daemon_globals.h"
#include "hal_log.h"
#include "log_capture.h"

using namespace logcapture;

namespace {

// 16 threads of 150 lines make the 2400 lines expected below. Each thread writes its own letter,
// 'a' to 'p', so a larger number also needs a wider letter range in the sscanf pattern.
constexpr int kThreads = 16;
constexpr int kLinesPerThread = 150;

TEST(HalLogConcurrencyTest, EveryLineIntact)
{
    REQUIRE_ISOLATION();
    ClearLogDir();
    WriteFile(kConfigFile, "LogLevel=4\nLogSize=20\n");
    ASSERT_EQ(HalLogInit(), 0);

    std::atomic<bool> stop{false};
    // Re-reads the configuration without a pause for as long as the writers run, so that logging
    // and reloading overlap.
    std::thread rereader([&] {
        while (!stop.load()) {
            GetLogConfig();
        }
    });

    // Sized before the threads start: each writes only its own element, so no lock is needed, and
    // the values are read after the joins.
    std::vector<long> tids(kThreads);
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it while the thread runs.
        writers.emplace_back([t, &tids] {
            tids[t] = static_cast<long>(syscall(SYS_gettid));
            // Lines of different lengths so that a torn line shows.
            std::string payload(static_cast<size_t>(10 + t * 37), static_cast<char>('a' + t));
            for (int i = 0; i < kLinesPerThread; ++i) {
                // The level follows from the line number, so the check below can work it out again
                // as levels[i % 4]; the two orders must agree.
                switch (i % 4) {
                    case 0:
                        LOG_ERROR("writer %d line %d %s\n", t, i, payload.c_str());
                        break;
                    case 1:
                        LOG_WARN("writer %d line %d %s\n", t, i, payload.c_str());
                        break;
                    case 2:
                        LOG_INFO1("writer %d line %d %s\n", t, i, payload.c_str());
                        break;
                    default:
                        LOG_INFO2("writer %d line %d %s\n", t, i, payload.c_str());
                        break;
                }
            }
        });
    }
    // The writers are joined before the re-reader is told to stop, so that reloading covers their
    // whole run.
    for (auto &w : writers) {
        w.join();
    }
    stop.store(true);
    rereader.join();

    const char *levels[] = {"ERROR", "WARN", "INFO1", "INFO2"};
    std::string log = ReadLog();
    // Raw lines and parsed entries must both number 2400: a line broken in two raises the first
    // count, and one with a damaged prefix should not parse.
    ASSERT_EQ(SplitLines(log).size(), static_cast<size_t>(kThreads * kLinesPerThread));
    auto entries = Entries(log);
    ASSERT_EQ(entries.size(), static_cast<size_t>(kThreads * kLinesPerThread));
    std::set<std::pair<int, int>> seen;
    std::map<int, int> lastLine;
    for (const auto &e : entries) {
        int t = -1;
        int i = -1;
        char payload[1024] = {};
        // The width 1023 leaves room for the terminator. The longest payload is 10 + 15 * 37 = 565
        // letters, so none is cut.
        ASSERT_EQ(std::sscanf(e.message.c_str(), "writer %d line %d %1023[a-p]", &t, &i, payload), 3) << e.message;
        ASSERT_GE(t, 0);
        ASSERT_LT(t, kThreads);
        EXPECT_EQ(e.file, "hal_log_concurrency_test.cpp");
        EXPECT_EQ(e.tid, tids[t]);
        EXPECT_EQ(e.level, levels[i % 4]);
        // Rebuilt in full from the two numbers: thread 2 must have exactly 84 letters 'c', so a
        // lost or foreign piece shows.
        EXPECT_EQ(e.message, "writer " + std::to_string(t) + " line " + std::to_string(i) + " " +
                                 std::string(static_cast<size_t>(10 + t * 37), static_cast<char>('a' + t)) + "\n");
        EXPECT_TRUE(seen.insert({t, i}).second) << "duplicate " << e.message;
        // Each thread's lines keep their order.
        auto it = lastLine.find(t);
        if (it != lastLine.end()) {
            EXPECT_GT(i, it->second);
        }
        lastLine[t] = i;
    }
    // 2400 distinct pairs out of 2400 entries mean that no line is missing.
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLinesPerThread));
}

// Several processes append to the one log file at once (a second daemon
// starting, a tool): each line still arrives whole with its own prefix.
TEST(HalLogConcurrencyTest, LinesOfSeveralProcessesDoNotInterleave)
{
    REQUIRE_ISOLATION();
    ClearLogDir();
    WriteFile(kConfigFile, "LogLevel=4\nLogSize=20\n");
    ASSERT_EQ(HalLogInit(), 0);

    constexpr int kProcesses = 4;
    constexpr int kLines = 200;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        // Forked after HalLogInit, so the children inherit the initialised logger and do not set
        // it up again.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::string payload(static_cast<size_t>(20 + p * 61), static_cast<char>('a' + p));
            for (int i = 0; i < kLines; ++i) {
                LOG_ERROR("process %d line %d %s\n", p, i, payload.c_str());
            }
            // _exit leaves the child at once, without running the parent's remaining tests or its
            // exit handlers.
            _exit(0);
        }
        // Stored in the order of p, so that the index in a message finds the process that must
        // have written it.
        children.push_back(pid);
    }
    // The log is read only after the children have ended. One killed by a signal fails here,
    // before its missing lines confuse the counts.
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    std::string log = ReadLog();
    auto entries = Entries(log);
    // 4 processes of 200 lines give 800. Their order in the file is left open; only whole lines
    // and matching process IDs count.
    ASSERT_EQ(SplitLines(log).size(), static_cast<size_t>(kProcesses * kLines));
    ASSERT_EQ(entries.size(), static_cast<size_t>(kProcesses * kLines));
    for (const auto &e : entries) {
        int p = -1;
        int i = -1;
        ASSERT_EQ(std::sscanf(e.message.c_str(), "process %d line %d", &p, &i), 2) << e.message;
        ASSERT_GE(p, 0);
        ASSERT_LT(p, kProcesses);
        EXPECT_EQ(e.pid, static_cast<long>(children[static_cast<size_t>(p)]));
        EXPECT_EQ(e.message, "process " + std::to_string(p) + " line " + std::to_string(i) + " " +
                                 std::string(static_cast<size_t>(20 + p * 61), static_cast<char>('a' + p)) + "\n");
    }
}

}  // namespace
