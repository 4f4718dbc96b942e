// The session glue: the reader made from the library configuration, its
// reads and hot-plug events routed to the MCU driver's table, and what the
// listener drops (MCU not loaded, session stopping).
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/fp_context.h"
#include "log_capture.h"
#include "reader_fixture.h"
#include "usbdev/usb_session.h"

namespace {

using readertest::Bytes;

// Global because the driver table holds plain functions with no way back to the test object. The
// mutex covers all fields, as the calls come from the reader's side; SetUp empties them so that
// tests don't see each other's calls.
struct McuCalls {
  std::mutex mutex;
  std::vector<Bytes> packages;
  std::vector<int> hotplug;
  void* lastReader = nullptr;
} g_calls;

u32 RecvPackage(McuContext*, const u8* data, u32 length) {
  std::lock_guard<std::mutex> lock(g_calls.mutex);
  g_calls.packages.emplace_back(data, data + length);
  return 1;
}

u32 HotplugEvent(McuContext*, u8 kind, void* reader) {
  std::lock_guard<std::mutex> lock(g_calls.mutex);
  g_calls.hotplug.push_back(kind);
  g_calls.lastReader = reader;
  return 1;
}

// pred runs under g_calls.mutex, so it reads the fields directly and must not call Packages(),
// which takes the same lock. The sleep lies outside the lock to let the callbacks in; after 500 x
// 10 ms = 5 s it gives up.
template <typename Pred>
bool Eventually(Pred pred) {
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard<std::mutex> lock(g_calls.mutex);
      if (pred()) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class UsbSessionTest : public readertest::ReaderFixture {
 protected:
  void SetUp() override {
    ReaderFixture::SetUp();
    {
      std::lock_guard<std::mutex> lock(g_calls.mutex);
      g_calls.packages.clear();
      g_calls.hotplug.clear();
      g_calls.lastReader = nullptr;
    }
    std::memset(&config_, 0, sizeof config_);
    config_.usbVendorId = usbtb::kVendorId;
    config_.usbProductId = usbtb::kProductId;
    config_.usbInterface = 0;
    config_.usbEndpointIn = 0x81;
    config_.usbEndpointOut = 0x01;
    std::memset(&interf_, 0, sizeof interf_);
    interf_.RecvPackage = RecvPackage;
    interf_.HotplugEvent = HotplugEvent;
    std::memset(&ctx_, 0, sizeof ctx_);
    ctx_.config = &config_;
    ctx_.errorCounters[1] = 10;
    ctx_.mcuInterf = &interf_;
    // Only the address matters: the two callbacks ignore the context, so an int can stand in for
    // it. It must be registered as a target, or the listener refuses to enter it.
    ctx_.mcuContext = reinterpret_cast<McuContext*>(&dummyMcu_);
    ASSERT_EQ(UsbSessionAddTarget(ctx_.mcuContext), 1u);
    ctx_.mcuLoaded = 1;
    // The event starts unset; while it is set, the listener drops reads.
    ctx_.sessionEvent = CreateEvent(nullptr, 1, 0);
  }
  void TearDown() override {
    // The reader goes first, because its listener still uses the target and the event that are
    // taken down next. The fixture's own reader_ stays null in these tests.
    if (ctx_.usbReader != nullptr) usbdevice_release(&ctx_);
    UsbSessionRemoveTarget(ctx_.mcuContext);
    CloseEvent(ctx_.sessionEvent);
    ReaderFixture::TearDown();
  }
  size_t Packages() {
    std::lock_guard<std::mutex> lock(g_calls.mutex);
    return g_calls.packages.size();
  }

  FpConfig config_{};
  McuInterf interf_{};
  FpContext ctx_{};
  int dummyMcu_ = 0;
};

TEST_F(UsbSessionTest, ReadsAndHotplugReachTheMcuDriver) {
  ASSERT_EQ(usbdevice_prepare(&ctx_), 0);
  ASSERT_NE(ctx_.usbReader, nullptr);
  EXPECT_EQ(UsbReader_isRunning(static_cast<UsbReaderHandle*>(ctx_.usbReader)), 1u);
  model_->PushIn(Bytes{0xA0, 0x05, 0x00, 0xA5, 0x01});
  ASSERT_TRUE(Eventually([] { return g_calls.packages.size() == 1; }));
  EXPECT_EQ(g_calls.packages[0], (Bytes{0xA0, 0x05, 0x00, 0xA5, 0x01}));

  sim_->Unplug();
  ASSERT_TRUE(Eventually([] { return g_calls.hotplug.size() == 1; }));
  sim_->Replug();
  ASSERT_TRUE(Eventually([] { return g_calls.hotplug.size() == 2; }));
  EXPECT_EQ(g_calls.hotplug, (std::vector<int>{0, 1}));
  // The same handle is reported after the replug: the reader reopens the device and is not
  // replaced.
  EXPECT_EQ(g_calls.lastReader, ctx_.usbReader);

  EXPECT_EQ(usbdevice_suspend(&ctx_), 0);
  EXPECT_EQ(usbdevice_resume(&ctx_), 0);
  EXPECT_EQ(usbdevice_release(&ctx_), 0);
  EXPECT_EQ(ctx_.usbReader, nullptr);
  // The first release set usbReader to null, so a second release and a suspend both answer -2.
  EXPECT_EQ(usbdevice_release(&ctx_), -2);
  EXPECT_EQ(usbdevice_suspend(&ctx_), -2);
}

TEST_F(UsbSessionTest, ListenerDropsReadsBeforeLoadAndWhileStopping) {
  LogCapture log;
  ctx_.mcuLoaded = 0;
  ASSERT_EQ(usbdevice_prepare(&ctx_), 0);
  model_->PushIn(Bytes{1});
  ASSERT_TRUE(Eventually([&] { return log.Contains("mcu context has not inited."); }));
  // Atomic because the listener reads this field while the test changes it.
  __atomic_store_n(&ctx_.mcuLoaded, 1, __ATOMIC_SEQ_CST);
  SetEvent(ctx_.sessionEvent);
  model_->PushIn(Bytes{2});
  // Waiting for the log line before ResetEvent makes sure that read 2 met the set event; otherwise
  // it could slip through as a package.
  ASSERT_TRUE(Eventually([&] { return log.Contains("receive exit"); }));
  EXPECT_EQ(Packages(), 0u);
  ResetEvent(ctx_.sessionEvent);
  model_->PushIn(Bytes{3});
  ASSERT_TRUE(Eventually([] { return g_calls.packages.size() == 1; }));
  // Package 0 is read 3, so reads 1 and 2 were dropped and not kept for later delivery.
  EXPECT_EQ(g_calls.packages[0], Bytes{3});

  // Direct calls with what the listener refuses.
  log.Clear();
  uint8_t b = 1;
  EvtReadComplete(0, &b, 1, nullptr);
  EXPECT_TRUE(log.Contains(" -->failed"));
  // A length of zero with an otherwise usable context: the final count of one package shows that
  // nothing was passed on.
  EvtReadComplete(0, &b, 0, &ctx_);
  // Loaded, but with neither a driver table nor an MCU context.
  FpContext empty{};
  empty.mcuLoaded = 1;
  EvtReadComplete(0, &b, 1, &empty);
  EXPECT_TRUE(log.Contains("device not ready"));

  // A context that was removed (its device unloaded) is never entered,
  // though the session still names it.
  log.Clear();
  UsbSessionRemoveTarget(ctx_.mcuContext);
  model_->PushIn(Bytes{4});
  ASSERT_TRUE(Eventually([&] { return log.Contains("device not ready"); }));
  // The one package is still read 3; read 4 was refused although mcuLoaded and mcuContext are
  // unchanged.
  EXPECT_EQ(Packages(), 1u);
}

TEST_F(UsbSessionTest, PrepareLeavesNothingBehindWithoutADevice) {
  LogCapture log;
  sim_->Unplug();
  EXPECT_NE(usbdevice_prepare(&ctx_), 0);
  EXPECT_EQ(ctx_.usbReader, nullptr);
  EXPECT_TRUE(log.Contains("failed to init usb reader"));
  EXPECT_EQ(usbdevice_prepare(nullptr), -2);
  // A context whose config is null is refused like a null context.
  FpContext noConfig{};
  EXPECT_EQ(usbdevice_prepare(&noConfig), -2);
}

}  // namespace
