// The I/O hub against a scripted MCU on another thread: the acknowledgement,
// reply and processing phases with their statuses, retries, reply matching,
// late messages of abandoned attempts, a detached target, the writer gate,
// the hub lock and stop.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <chrono>
#include <thread>

#include "fake_mcu.h"
#include "iohub/io_hub.h"
#include "log_capture.h"

namespace {

using hubtest::AckIn;
using hubtest::Bytes;
using hubtest::FakeMcu;
using hubtest::ReplyIn;
using hubtest::ReplyUnprocessedIn;
using hubtest::SlowReplyIn;
using Clock = std::chrono::steady_clock;

long ElapsedMs(Clock::time_point t0) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hub_ = IoHubCreate(reinterpret_cast<void*>(0x1234));
    ASSERT_NE(hub_, nullptr);
    mcu_ = std::make_unique<FakeMcu>(hub_);
  }
  void TearDown() override {
    mcu_->WaitIdle(std::chrono::seconds(5));
    mcu_.reset();
    IoHubFree(hub_);
  }
  // One command with a 16-byte receive buffer.
  uint32_t Send(uint16_t cmd, uint32_t ackMs, uint32_t dataMs, uint32_t expect = 0, Bytes* reply = nullptr) {
    uint8_t payload[2] = {0x01, 0x00};
    reply_.assign(16, 0xEE);
    recvSize_ = static_cast<uint32_t>(reply_.size());
    uint32_t r = expect != 0 ? IoHubMcuSendCmd2(hub_, cmd, payload, 2, reply_.data(), &recvSize_, ackMs, dataMs, expect)
                             : IoHubMcuSendCmd(hub_, cmd, payload, 2, reply_.data(), &recvSize_, ackMs, dataMs);
    if (reply != nullptr) *reply = Bytes(reply_.begin(), reply_.begin() + std::min<size_t>(recvSize_, reply_.size()));
    return r;
  }

  IoHub* hub_ = nullptr;
  std::unique_ptr<FakeMcu> mcu_;
  Bytes reply_;
  uint32_t recvSize_ = 0;
};

struct PhaseCase {
  const char* name;
  uint32_t ackMs;
  uint32_t dataMs;
  std::vector<hubtest::Action> script;
  uint32_t result;
  uint32_t recvSize;  // after the call
  Bytes data;         // what the caller receives on success
};

TEST_F(HubTest, PhasesSucceedOrTimeOutAsScripted) {
  const std::vector<PhaseCase> cases = {
      {"ack and reply", 200, 300, {AckIn(5), ReplyIn(10, 0x82, {1, 2, 3, 4})}, 1, 4, {1, 2, 3, 4}},
      {"no phases", 0, 0, {}, 1, 0, {}},
      {"ack only", 200, 0, {AckIn(5)}, 1, 0, {}},
      {"missing ack forgiven by the reply", 50, 300, {ReplyIn(80, 0x82, {7})}, 1, 1, {7}},
      {"reply before the ack", 200, 300, {ReplyIn(5, 0x82, {9, 9}), AckIn(20)}, 1, 2, {9, 9}},
      {"silent MCU, ack only", 40, 0, {}, 0, 16, {}},
      {"ack but no reply", 200, 60, {AckIn(5)}, 0, 16, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mcu_->Script(0x82, c.script);
    Bytes got;
    EXPECT_EQ(Send(0x82, c.ackMs, c.dataMs, 0, &got), c.result);
    EXPECT_EQ(recvSize_, c.recvSize);
    if (c.result == 1) {
      EXPECT_EQ(got, c.data);
    }
    mcu_->WaitIdle(std::chrono::seconds(2));
  }
}

TEST_F(HubTest, SilentMcuIsRetriedThreeTimesWhenRetryIsOn) {
  LogCapture log(LOG_LEVEL_INFO);
  EXPECT_EQ(Send(0xA8, 30, 0), 0u);
  EXPECT_EQ(mcu_->WriteCount(), 1u);
  IoHubEnableRetry(hub_, 1);
  EXPECT_EQ(Send(0xA8, 30, 0), 0u);
  EXPECT_EQ(mcu_->WriteCount(), 4u);
  std::string text = log.Text();
  size_t retries = 0;
  for (size_t p = text.find("retry..."); p != std::string::npos; p = text.find("retry...", p + 1)) ++retries;
  EXPECT_EQ(retries, 2u);
  // A reply time-out is retried too, and the third attempt may succeed.
  mcu_->Script(0xA8, {AckIn(2)});
  mcu_->Script(0xA8, {AckIn(2)});
  mcu_->Script(0xA8, {AckIn(2), ReplyIn(5, 0xA8, {0x56})});
  Bytes got;
  EXPECT_EQ(Send(0xA8, 100, 40, 0, &got), 1u);
  EXPECT_EQ(got, Bytes{0x56});
  EXPECT_EQ(mcu_->WriteCount(), 7u);
}

TEST_F(HubTest, TooLongAndRefusedWritesAreNotRetried) {
  IoHubEnableRetry(hub_, 1);
  // A reply longer than the buffer: the caller learns its length, the
  // buffer stays untouched.
  Bytes big(40, 0x11);
  mcu_->Script(0x82, {AckIn(2), ReplyIn(5, 0x82, big)});
  EXPECT_EQ(Send(0x82, 200, 500), 0u);
  EXPECT_EQ(recvSize_, 40u);
  EXPECT_EQ(reply_, Bytes(16, 0xEE));
  EXPECT_EQ(mcu_->WriteCount(), 1u);

  // A payload too big for a frame is refused without a write.
  std::vector<uint8_t> huge(65536, 0);
  uint32_t size = 0;
  EXPECT_EQ(IoHubMcuSendCmd(hub_, 0xF0, huge.data(), 65536, nullptr, &size, 10, 10), 0u);
  EXPECT_EQ(mcu_->WriteCount(), 1u);

  // A failed write ends the call.
  mcu_->FailWrites(1);
  EXPECT_EQ(Send(0x82, 10, 10), 0u);
  EXPECT_EQ(mcu_->WriteCount(), 1u);
}

TEST_F(HubTest, TooLongReplyBeforeMissingAckStaysAFailure) {
  // The too-long reply comes first; the acknowledgement never does. The
  // ack time-out must not turn the request into a success.
  mcu_->Script(0x82, {ReplyIn(2, 0x82, Bytes(40, 0x22))});
  EXPECT_EQ(Send(0x82, 60, 500), 0u);
  EXPECT_EQ(reply_, Bytes(16, 0xEE));
}

TEST_F(HubTest, ReplyMatching) {
  // The POV image request is answered by an image message.
  mcu_->Script(0xD2, {AckIn(2), ReplyIn(5, 0x20, {5, 6})});
  Bytes got;
  EXPECT_EQ(Send(0xD2, 200, 500, 0x20, &got), 1u);
  EXPECT_EQ(got, (Bytes{5, 6}));
  mcu_->Script(0xD2, {AckIn(2), ReplyIn(5, 0x20, {7})});
  EXPECT_EQ(Send(0xD2, 200, 500, 0, &got), 1u);
  EXPECT_EQ(got, Bytes{7});

  // Without a receive size the reply phases run and nothing is copied.
  mcu_->Script(0x82, {AckIn(2), ReplyIn(5, 0x82, {1, 2})});
  uint8_t payload[1] = {0};
  EXPECT_EQ(IoHubMcuSendCmd(hub_, 0x82, payload, 1, nullptr, nullptr, 200, 500), 1u);

  // Messages of other commands (an image, a reply the MCU sends for
  // another command) do not answer a register read: they reach the
  // dispatcher as the MCU's own, and the read waits for its reply.
  mcu_->Script(0x82, {AckIn(2), ReplyIn(5, 0x20, {1}), ReplyIn(10, 0xA6, {2}), ReplyIn(40, 0x82, {3})});
  EXPECT_EQ(Send(0x82, 200, 500, 0, &got), 1u);
  EXPECT_EQ(got, Bytes{3});
  ASSERT_TRUE(mcu_->WaitIdle(std::chrono::seconds(2)));
  auto d = mcu_->Deliveries();
  ASSERT_GE(d.size(), 3u);
  EXPECT_FALSE(d[d.size() - 3].gotRequest);
  EXPECT_FALSE(d[d.size() - 2].gotRequest);
  EXPECT_TRUE(d.back().gotRequest);
  // One that never gets its reply times out like any other.
  mcu_->Script(0x82, {AckIn(2), ReplyIn(5, 0x20, {1})});
  EXPECT_EQ(Send(0x82, 200, 100), 0u);
}

TEST_F(HubTest, UnsolicitedFingerMessageNeitherCompletesNorFailsTheCommand) {
  // A finger-down message arrives while a register read waits; the read
  // gets its own reply and the message reaches the dispatcher unsolicited.
  mcu_->Script(0x82, {AckIn(2), ReplyIn(10, 0x32, {0xF, 0xF}), ReplyIn(40, 0x82, {0xAB, 0xCD})});
  Bytes got;
  EXPECT_EQ(Send(0x82, 200, 500, 0, &got), 1u);
  EXPECT_EQ(got, (Bytes{0xAB, 0xCD}));
  mcu_->WaitIdle(std::chrono::seconds(1));
  auto d = mcu_->Deliveries();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].cmd, 0x32);
  EXPECT_FALSE(d[0].gotRequest);
  EXPECT_TRUE(d[1].gotRequest);
}

TEST_F(HubTest, LateReplyOfAnAbandonedCallDoesNotAnswerTheNextOne) {
  // The first read is answered too late; the second read of the same
  // register command must get its own reply, not the stale one.
  mcu_->Script(0x82, {AckIn(2), ReplyIn(250, 0x82, {0x01})});
  mcu_->Script(0x82, {AckIn(2), ReplyIn(200, 0x82, {0x02})});
  Bytes got;
  EXPECT_EQ(Send(0x82, 200, 150, 0, &got), 0u);
  EXPECT_EQ(Send(0x82, 200, 1000, 0, &got), 1u);
  EXPECT_EQ(got, Bytes{0x02});

  // Within one call a retry takes the earlier attempt's late reply (the
  // same command answered the same way); the call's other owed replies are
  // forgotten.
  IoHubEnableRetry(hub_, 1);
  mcu_->WaitIdle(std::chrono::seconds(1));
  mcu_->Script(0xA8, {AckIn(2), ReplyIn(200, 0xA8, {0x0A})});
  mcu_->Script(0xA8, {AckIn(2), ReplyIn(300, 0xA8, {0x0A})});
  EXPECT_EQ(Send(0xA8, 200, 150, 0, &got), 1u);
  EXPECT_EQ(got, Bytes{0x0A});
  EXPECT_EQ(mcu_->WriteCount(), 4u);
}

// A reply that went to an earlier call's owed reply while a call without
// retries waited may have been that call's own answer: the call asks once
// more instead of failing, and the calls after it are not held up.
TEST_F(HubTest, CallWhoseReplyWentToALostOneAsksOnceMore) {
  Bytes got;
  mcu_->Script(0x82, {AckIn(2)});  // the reply is lost
  mcu_->Script(0x82, {AckIn(2), ReplyIn(5, 0x82, {0x01})});
  mcu_->Script(0x82, {AckIn(2), ReplyIn(5, 0x82, {0x02})});
  mcu_->Script(0x82, {AckIn(2), ReplyIn(5, 0x82, {0x03})});
  EXPECT_EQ(Send(0x82, 200, 100), 0u);
  EXPECT_EQ(Send(0x82, 200, 100, 0, &got), 1u);
  EXPECT_EQ(got, Bytes{0x02});
  EXPECT_EQ(mcu_->WriteCount(), 3u);
  auto t0 = Clock::now();
  EXPECT_EQ(Send(0x82, 200, 100, 0, &got), 1u);
  EXPECT_EQ(got, Bytes{0x03});
  EXPECT_LT(ElapsedMs(t0), 90);
}

TEST_F(HubTest, AcknowledgementsGoOnlyToTheCommandTheyName) {
  // A late acknowledgement of an abandoned command arrives while the next
  // command waits for its own, which never comes: the next one times out.
  mcu_->Script(0xC4, {AckIn(200)});
  mcu_->Script(0xC8, {});
  EXPECT_EQ(Send(0xC4, 100, 0), 0u);
  EXPECT_EQ(Send(0xC8, 250, 0), 0u);
  mcu_->WaitIdle(std::chrono::seconds(1));

  // An acknowledgement that never came takes nothing from the prompt one
  // of the next command, nor of the next call of the same command.
  mcu_->Script(0xC4, {});
  mcu_->Script(0xC8, {AckIn(2)});
  mcu_->Script(0xC4, {AckIn(2)});
  EXPECT_EQ(Send(0xC4, 100, 0), 0u);
  auto t0 = Clock::now();
  EXPECT_EQ(Send(0xC8, 250, 0), 1u);
  EXPECT_EQ(Send(0xC4, 250, 0), 1u);
  EXPECT_LT(ElapsedMs(t0), 200);

  // One that names no command goes to the command in flight.
  mcu_->Unsolicited(AckIn(50));
  EXPECT_EQ(Send(0xCA, 250, 0), 1u);
}

TEST_F(HubTest, ProcessingTimeoutAndALateCopyIntoAnAbandonedBuffer) {
  // The dispatcher takes the reply and takes longer to process it than the
  // hub waits: the call fails with a time-out and its buffer is not
  // written afterwards.
  mcu_->Script(0x82, {AckIn(2), SlowReplyIn(5, 0x82, {1, 2, 3}, 1800)});
  auto t0 = Clock::now();
  EXPECT_EQ(Send(0x82, 200, 500), 0u);
  EXPECT_GE(ElapsedMs(t0), 1400);
  mcu_->WaitIdle(std::chrono::seconds(3));
  EXPECT_EQ(reply_, Bytes(16, 0xEE));
  // A request whose dispatcher never processes it also times out.
  mcu_->Script(0x82, {AckIn(2), ReplyUnprocessedIn(5, 0x82)});
  EXPECT_EQ(Send(0x82, 200, 500), 0u);
}

TEST_F(HubTest, StopEndsWaitsAtOnceButStillWrites) {
  IoHubEnableRetry(hub_, 1);
  IoHubStop(hub_);
  auto t0 = Clock::now();
  EXPECT_EQ(Send(0x82, 1000, 1000), 0u);
  EXPECT_LT(ElapsedMs(t0), 300);
  EXPECT_EQ(mcu_->WriteCount(), 3u);  // every attempt fails at once
  // A command or TLS record without waits still goes out.
  EXPECT_EQ(Send(0x97, 0, 0), 1u);
  uint8_t record[5] = {0x16, 3, 3, 0, 0};
  EXPECT_EQ(IoHubWriteTls(hub_, record, 5, 0, 0), 1u);
  EXPECT_EQ(mcu_->WriteCount(), 4u);
}

// A hub on a register I/O table (the FpIo layout) runs the raw and
// register requests through slots 0 to 3; results follow the operation.
struct RegIo {
  static inline std::vector<std::string> calls;
  static inline uint32_t result = 1;
  static uint32_t ReadRaw(void*, void*, uint8_t*, uint32_t len, uint64_t arg) {
    calls.push_back("readRaw " + std::to_string(len) + " " + std::to_string(arg));
    return result;
  }
  static uint32_t WriteRaw(void*, void*, const uint8_t*, uint32_t len) {
    calls.push_back("writeRaw " + std::to_string(len));
    return result;
  }
  static uint32_t ReadReg(void*, void*, uint16_t addr, uint8_t*, uint32_t len) {
    calls.push_back("readReg " + std::to_string(addr) + " " + std::to_string(len));
    return result;
  }
  static uint32_t WriteReg(void*, void*, uint16_t addr, const uint8_t*, uint32_t len) {
    calls.push_back("writeReg " + std::to_string(addr) + " " + std::to_string(len));
    return result;
  }
};

TEST(HubIo, RawRegisterAndTlsRequestsUseTheirSlots) {
  IoHub* hub = IoHubCreate(reinterpret_cast<void*>(0x1));
  void* ops[4] = {reinterpret_cast<void*>(RegIo::ReadRaw), reinterpret_cast<void*>(RegIo::WriteRaw),
                  reinterpret_cast<void*>(RegIo::ReadReg), reinterpret_cast<void*>(RegIo::WriteReg)};
  ASSERT_EQ(IoHubSetIo(hub, ops, sizeof ops, nullptr), 1u);
  uint8_t buf[8] = {0};
  RegIo::calls.clear();
  EXPECT_EQ(IoHubReadRaw(hub, buf, 8, 77), 1u);
  EXPECT_EQ(IoHubWriteRaw(hub, buf, 3), 1u);
  EXPECT_EQ(IoHubReadReg(hub, 0x20, buf, 2), 1u);
  EXPECT_EQ(IoHubWriteReg(hub, 0x21, buf, 4), 1u);
  EXPECT_EQ(RegIo::calls,
            (std::vector<std::string>{"readRaw 8 77", "writeRaw 3", "readReg 32 2", "writeReg 33 4"}));
  RegIo::result = 0;
  EXPECT_EQ(IoHubWriteRaw(hub, buf, 3), 0u);
  RegIo::result = 1;
  EXPECT_EQ(IoHubWriteRaw(nullptr, buf, 3), 0u);
  EXPECT_EQ(IoHubReadReg(nullptr, 0, buf, 1), 0u);
  IoHubFree(hub);
}

TEST_F(HubTest, NotificationsWithoutARequestAreIgnored) {
  IoHubNotifyAck(hub_);
  IoRequest* r = reinterpret_cast<IoRequest*>(0x1);
  IoHubNotifyDataIn(hub_, 0x82, &r);
  EXPECT_EQ(r, nullptr);
  IoHubNotifyDataIn2(hub_, 0x82, 0, nullptr);
  IoHubNotifyDataProcessed(hub_, nullptr, 0x82, nullptr, 0);
  // Null hubs are refused everywhere.
  EXPECT_EQ(IoHubMcuSendCmd(nullptr, 1, nullptr, 0, nullptr, nullptr, 0, 0), 0u);
  EXPECT_EQ(IoHubSetIo(hub_, &FakeMcu::kIo, 16, nullptr), 0u);
  EXPECT_EQ(IoHubGetIoTarget(hub_), reinterpret_cast<void*>(0x1234));
}

// A detached target (its reader is about to be freed) is never written to:
// requests fail at once as "plug out" until a target is set again.
TEST_F(HubTest, DetachedTargetFailsWritesAsPlugOut) {
  LogCapture log(LOG_LEVEL_WARN);
  EXPECT_EQ(IoHubSetIoTarget(hub_, nullptr), 1u);
  EXPECT_EQ(IoHubGetIoTarget(hub_), nullptr);
  IoHubEnableRetry(hub_, 1);
  EXPECT_EQ(Send(0x82, 200, 500), 0u);
  uint8_t record[5] = {0x16, 3, 3, 0, 0};
  EXPECT_EQ(IoHubWriteTls(hub_, record, 5, 0, 0), 0u);
  EXPECT_EQ(mcu_->WriteCount(), 0u);
  EXPECT_TRUE(log.Contains("the device has been plug out."));
  EXPECT_EQ(IoHubSetIoTarget(hub_, reinterpret_cast<void*>(0x1234)), 1u);
  EXPECT_EQ(Send(0x97, 0, 0), 1u);
  EXPECT_EQ(mcu_->WriteCount(), 1u);
}

TEST_F(HubTest, WriterGateHoldsRequestsUntilOpenedOrStopped) {
  IoHubDisableWriter(hub_, 1);
  std::atomic<uint32_t> result{99};
  std::thread t([&] {
    uint8_t p = 0;
    result = IoHubMcuSendCmd(hub_, 0x97, &p, 1, nullptr, nullptr, 0, 0);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  EXPECT_EQ(mcu_->WriteCount(), 0u);
  EXPECT_EQ(result.load(), 99u);
  IoHubDisableWriter(hub_, 0);
  t.join();
  EXPECT_EQ(result.load(), 1u);
  EXPECT_EQ(mcu_->WriteCount(), 1u);

  IoHubDisableWriter(hub_, 1);
  std::thread t2([&] {
    uint8_t p = 0;
    result = IoHubMcuSendCmd(hub_, 0x97, &p, 1, nullptr, nullptr, 0, 0);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  IoHubStop(hub_);
  t2.join();
  EXPECT_EQ(result.load(), 0u);
  EXPECT_EQ(mcu_->WriteCount(), 1u);
}

// A closed gate stays closed: no request that passes the gate opens it
// again behind the back of the thread that closed it.
TEST_F(HubTest, ClosedWriterGateIsNotReopenedByARequest) {
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    uint8_t p = 0;
    while (!stop.load()) IoHubMcuSendCmd(hub_, 0x97, &p, 1, nullptr, nullptr, 0, 0);
  });
  int reopened = 0;
  for (int round = 0; round < 150; ++round) {
    IoHubDisableWriter(hub_, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    IoHubDisableWriter(hub_, 1);
    const size_t closed = mcu_->WriteCount();
    std::this_thread::sleep_for(std::chrono::milliseconds(6));
    // Only the request that had passed the gate may still be written.
    if (mcu_->WriteCount() > closed + 1) ++reopened;
  }
  stop = true;
  IoHubDisableWriter(hub_, 0);
  writer.join();
  EXPECT_EQ(reopened, 0);
}

TEST_F(HubTest, LockHolderRunsItsSequenceWhileOthersWait) {
  IoHubEnterLock(hub_);
  std::atomic<bool> otherDone{false};
  std::thread other([&] {
    uint8_t p = 0;
    IoHubMcuSendCmd(hub_, 0x11, &p, 1, nullptr, nullptr, 0, 0);
    otherDone = true;
  });
  uint8_t p = 0;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(IoHubMcuSendCmd(hub_, 0x10, &p, 1, nullptr, nullptr, 0, 0), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(otherDone.load());
  IoHubLeaveLock(hub_);
  other.join();
  auto w = mcu_->WrittenLog();
  ASSERT_EQ(w.size(), 4u);
  EXPECT_EQ(w[0].cmd, 0x10);
  EXPECT_EQ(w[2].cmd, 0x10);
  EXPECT_EQ(w[3].cmd, 0x11);
}

TEST_F(HubTest, ConcurrentIssuersAreSerialisedAndEachGetsItsReply) {
  // Four threads, each with its own command; the MCU answers every command
  // with its code, so a crossed reply would show.
  constexpr int kThreads = 4;
  constexpr int kRounds = 15;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kRounds; ++i)
      mcu_->Script(static_cast<uint16_t>(0x90 + t * 2), {AckIn(0), ReplyIn(1, static_cast<uint16_t>(0x90 + t * 2),
                                                                             {static_cast<uint8_t>(t)})});
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        uint8_t buf[4] = {0xFF};
        uint32_t size = sizeof buf;
        uint8_t p = 0;
        if (IoHubMcuSendCmd(hub_, static_cast<uint16_t>(0x90 + t * 2), &p, 1, buf, &size, 500, 1000) == 1 &&
            size == 1 && buf[0] == t)
          ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), kThreads * kRounds);
}

}  // namespace
