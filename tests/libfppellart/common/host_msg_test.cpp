// Host-message pipe records on a real pipe.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/host_msg.h"

namespace {

// Checks how chrome_sendmsg frames a message on a pipe: one type byte, a four-byte length with the
// low byte first, then the data. The fixture opens a fresh non-blocking pipe for each test; a test
// hands the write end to chrome_setfd, sends, and compares the return code or the bytes Drain
// reads back. The descriptor given to chrome_setfd outlives a test, so TearDown resets it to -1
// before the pipe is closed.
class HostMsgTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(pipe2(fds_, O_NONBLOCK | O_CLOEXEC), 0);
    }
    void TearDown() override {
        chrome_setfd(-1);
        if (fds_[0] >= 0) close(fds_[0]);
        close(fds_[1]);
    }
    // Ends when read returns 0 or less; the read end is non-blocking, so an empty pipe gives -1
    // here instead of hanging the test.
    std::vector<u8> Drain() {
        std::vector<u8> out;
        u8 buf[256];
        ssize_t n;
        while ((n = read(fds_[0], buf, sizeof(buf))) > 0) out.insert(out.end(), buf, buf + n);
        return out;
    }
    int fds_[2] = {-1, -1};
};

TEST_F(HostMsgTest, RecordBytes) {
    chrome_setfd(fds_[1]);
    struct Case {
        u8 type;
        std::vector<u8> data;
        std::vector<u8> expected;
    } cases[] = {
        {7, {1}, {0x07, 0x01, 0x00, 0x00, 0x00, 0x01}},
        {6, {1, 2, 3, 4, 5, 6, 7, 8}, {0x06, 0x08, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}},
        {8, std::vector<u8>(16, 0xEE), {}},
    };
    cases[2].expected = {0x08, 0x10, 0, 0, 0};
    cases[2].expected.insert(cases[2].expected.end(), 16, 0xEE);
    for (const Case& c : cases) {
        EXPECT_EQ(chrome_sendmsg(c.type, c.data.data(), static_cast<s32>(c.data.size())), 0);
        EXPECT_EQ(Drain(), c.expected);
    }
    // A length that needs all four bytes of the length field.
    std::vector<u8> big(0x10203, 0xA5);
    // The record is 66051 + 5 = 66056 bytes, more than the usual 65536 of a Linux pipe, and nobody
    // reads during the send, so the pipe is enlarged first.
    ASSERT_EQ(fcntl(fds_[1], F_SETPIPE_SZ, 1 << 20) >= 0, true);
    EXPECT_EQ(chrome_sendmsg(9, big.data(), static_cast<s32>(big.size())), 0);
    std::vector<u8> got = Drain();
    ASSERT_EQ(got.size(), big.size() + 5);
    EXPECT_EQ(std::vector<u8>(got.begin(), got.begin() + 5), (std::vector<u8>{9, 0x03, 0x02, 0x01, 0x00}));
}

TEST_F(HostMsgTest, RefusedWithoutDescriptorOrData) {
    const u8 one = 1;
    EXPECT_EQ(chrome_sendmsg(7, &one, 1), -2);  // default: no pipe
    // Descriptor 0 counts as no pipe, just like a negative one.
    chrome_setfd(0);
    EXPECT_EQ(chrome_sendmsg(7, &one, 1), -2);
    chrome_setfd(-5);
    EXPECT_EQ(chrome_sendmsg(7, &one, 1), -2);
    chrome_setfd(fds_[1]);
    EXPECT_EQ(chrome_sendmsg(7, nullptr, 1), -2);
    EXPECT_EQ(chrome_sendmsg(7, &one, 0), -2);
    EXPECT_EQ(chrome_sendmsg(7, &one, -1), -2);
    EXPECT_TRUE(Drain().empty());
}

TEST_F(HostMsgTest, PeerGoneGivesTheWriteResultAndTheProcessLivesOn) {
    chrome_setfd(fds_[1]);
    close(fds_[0]);
    // Keeps TearDown from closing the read end a second time.
    fds_[0] = -1;
    const u8 one = 1;
    EXPECT_EQ(chrome_sendmsg(7, &one, 1), -1);
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST_F(HostMsgTest, ShortWriteReturnsTheCount) {
    chrome_setfd(fds_[1]);
    int size = fcntl(fds_[1], F_GETPIPE_SZ);
    ASSERT_GT(size, 0);
    // Leaves 3 bytes of room for a record of 5 + 100 bytes, so it cannot go in whole.
    std::vector<u8> fill(static_cast<size_t>(size) - 3, 0);
    ASSERT_EQ(write(fds_[1], fill.data(), fill.size()), static_cast<ssize_t>(fill.size()));
    std::vector<u8> data(100, 1);
    s32 rc = chrome_sendmsg(6, data.data(), 100);
    EXPECT_TRUE(rc == 3 || rc == -1) << rc;  // the pipe's free room, or nothing
}

}  // namespace
