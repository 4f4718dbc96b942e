// Suspend, resume and stop of the USB reader in every order, also from
// several threads at once: nothing hangs, a resume is never lost, the
// device is closed only while suspended and never under a writer.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "log_capture.h"
#include "reader_fixture.h"

namespace {

using readertest::Bytes;
using readertest::ListenerEvent;
using readertest::Recorder;
using Clock = std::chrono::steady_clock;

class ReaderStateTest : public readertest::ReaderFixture {
 protected:
  bool WaitClaimed(uint32_t want) {
    for (int i = 0; i < 300; ++i) {
      if (sim_->ClaimedInterfaces() == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Data still flows through the reader.
  void ExpectReads() {
    size_t before = Recorder::Count(recorder_.Events(), USB_READER_EVT_DATA);
    model_->PushIn(Bytes{0x5A});
    EXPECT_TRUE(recorder_.WaitCount(USB_READER_EVT_DATA, before + 1));
  }
};

TEST_F(ReaderStateTest, EveryOrderOfSuspendResumeAndStopEnds) {
  // s = suspend, r = resume, then a stop; the read has no time-out.
  const char* orders[] = {"", "s", "r", "sr", "ss", "rr", "srs", "srr", "rs", "ssrr", "srsr"};
  for (const char* order : orders) {
    SCOPED_TRACE(std::string("order ") + order);
    StartReader();
    for (const char* p = order; *p != '\0'; ++p) {
      if (*p == 's') {
        EXPECT_EQ(UsbReader_suspend(reader_), 0);
      } else {
        EXPECT_EQ(UsbReader_resume(reader_), 0);
      }
    }
    const size_t n = std::char_traits<char>::length(order);
    if (n > 0 && order[n - 1] == 's') {
      EXPECT_TRUE(WaitClaimed(0));  // suspended: interfaces released, device closed
    } else {
      EXPECT_TRUE(WaitClaimed(3));
      ExpectReads();
    }
    auto t0 = Clock::now();
    EXPECT_EQ(UsbReader_stop(reader_), 0);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count(), 1500);
    EXPECT_EQ(UsbReader_isRunning(reader_), 0u);
    EXPECT_EQ(UsbReader_stop(reader_), 0);  // a second stop is harmless
    UsbReader_free(reader_);
    reader_ = nullptr;
  }
}

TEST_F(ReaderStateTest, ResumeWithoutSuspendAndAnswersWhenNotRunning) {
  LogCapture log;
  StartReader();
  EXPECT_EQ(UsbReader_resume(reader_), 0);
  EXPECT_TRUE(log.Contains("no need resume device"));
  EXPECT_EQ(UsbReader_resume(reader_), 0);
  EXPECT_TRUE(log.Contains("usbreader already resume"));
  EXPECT_EQ(UsbReader_suspend(reader_), 0);
  EXPECT_EQ(UsbReader_suspend(reader_), 0);
  EXPECT_TRUE(log.Contains("usbreader already suspend"));
  UsbReader_stop(reader_);
  EXPECT_EQ(UsbReader_suspend(reader_), 1);
  EXPECT_EQ(UsbReader_resume(reader_), 1);
  EXPECT_TRUE(log.Contains("usbreader not running"));
}

TEST_F(ReaderStateTest, SuspendClosesTheDeviceAndResumeReopensIt) {
  StartReader();
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(UsbReader_suspend(reader_), 0);
    ASSERT_TRUE(WaitClaimed(0));
    uint8_t b = 1;
    EXPECT_EQ(UsbReader_sendData(reader_, &b, 1), USB_READER_ERR_PARAM);
    ASSERT_EQ(UsbReader_resume(reader_), 0);
    ASSERT_TRUE(WaitClaimed(3));
    EXPECT_EQ(UsbReader_sendData(reader_, &b, 1), 0);
    ExpectReads();
  }
}

TEST_F(ReaderStateTest, RacingSuspendResumeWritesAndStop) {
  // One thread flips suspend and resume, another writes, a third feeds
  // reads; the last word is a resume, after which the reader must read.
  StartReader();
  std::atomic<bool> done{false};
  std::thread flipper([&] {
    for (int i = 0; i < 40; ++i) {
      UsbReader_suspend(reader_);
      if (i % 3 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      UsbReader_resume(reader_);
    }
  });
  std::thread writer([&] {
    uint8_t b[64] = {0};
    while (!done.load()) {
      int r = UsbReader_sendData(reader_, b, 64);
      EXPECT_TRUE(r == 0 || r == USB_READER_ERR_PARAM) << r;
    }
  });
  std::thread feeder([&] {
    while (!done.load()) {
      model_->PushIn(Bytes{1, 2, 3});
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  flipper.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  done = true;
  writer.join();
  feeder.join();
  EXPECT_TRUE(WaitClaimed(3));
  ExpectReads();
  auto t0 = Clock::now();
  EXPECT_EQ(UsbReader_stop(reader_), 0);
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count(), 1500);
}

TEST_F(ReaderStateTest, StopWhileSuspendedOrWhileUnplugged) {
  StartReader();
  ASSERT_EQ(UsbReader_suspend(reader_), 0);
  ASSERT_TRUE(WaitClaimed(0));
  EXPECT_EQ(UsbReader_stop(reader_), 0);
  UsbReader_free(reader_);
  reader_ = nullptr;

  StartReader();
  sim_->Unplug();
  ASSERT_TRUE(recorder_.WaitCount(USB_READER_EVT_HOTPLUG, 1));
  auto t0 = Clock::now();
  EXPECT_EQ(UsbReader_stop(reader_), 0);
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count(), 1500);
}

// A stop that comes right behind a suspend, while the worker is still on its
// way to the suspend: the worker must see the stop instead of waiting for a
// resume that never comes.
TEST_F(ReaderStateTest, StopRightBehindSuspendEnds) {
  for (int round = 0; round < 150; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    StartReader();
    if (round % 2 == 1) {
      ASSERT_TRUE(WaitClaimed(3));
    }
    EXPECT_EQ(UsbReader_suspend(reader_), 0);
    auto stopped = std::async(std::launch::async, [this] { return UsbReader_stop(reader_); });
    if (stopped.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "stop did not end";
      std::_Exit(1);  // the worker waits for good: nothing left to clean up
    }
    EXPECT_EQ(stopped.get(), 0);
    EXPECT_EQ(UsbReader_isRunning(reader_), 0u);
    UsbReader_free(reader_);
    reader_ = nullptr;
  }
}

}  // namespace
