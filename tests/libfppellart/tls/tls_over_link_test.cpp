// TLS start, restart and stop over the MCU link against the simulated MCU,
// through the product's USB reader on a umockdev testbed: the host's server
// with the link key, the MCU's client on the far side of the TLS frames,
// images arriving as records and decrypted into the pending copy.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "common/wq_mem.h"
#include "link_rig.h"
#include "mcutls/mcu_tls.h"
#include "security/sec_key_settings.h"
#include "tls/tls_link.h"

namespace {

using mcusimtls::Bytes;
using namespace std::chrono_literals;

// The key settings file copied in by the isolation runner, finished as the
// installation leaves it.
class KeyFileEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_STREQ(getenv("FP_ISOLATED"), "1") << "run inside tests/support/isolate.sh";
    ASSERT_EQ(chown(SEC_KEY_SETTINGS_PATH, 0, 0), 0);
    ASSERT_EQ(chmod(SEC_KEY_SETTINGS_PATH, 0400), 0);
  }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new KeyFileEnv);

template <typename F>
bool Eventually(F f, std::chrono::milliseconds timeout = 5s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

Bytes Image(size_t size, uint8_t seed) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(seed ^ (i * 7) ^ (i >> 8));
  return b;
}

class TlsOverLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TlsLinkKeyReset();
    TlsPendingDrop();
    ASSERT_TRUE(rig_.Open());
    sim_ = rig_.sim;
    ctx_ = rig_.ctx;
  }

  void TearDown() override {
    rig_.Close();
    TlsPendingDrop();
    TlsLinkKeyReset();
  }

  u32 Flag(const u32* f) { return __atomic_load_n(f, __ATOMIC_ACQUIRE); }

  // The image reaches the image parser (the data from offset 5 of the
  // message: the image and the checksum byte) with its decrypted copy tied
  // to it.
  bool ImageArrives(const Bytes& image) { return ImagesArrive({image}); }
  bool ImagesArrive(const std::vector<Bytes>& images) {
    const int copies = copies_;
    copies_ += static_cast<int>(images.size());
    const size_t before = parsed_;
    parsed_ += images.size();
    if (!rig_.events.WaitFor("image", parsed_, 5s)) return false;
    std::vector<Bytes> got;
    for (const mcutest::Event& e : rig_.events.Events())
      if (e.kind == "image") got.push_back(e.data);
    for (size_t i = 0; i < images.size(); ++i) {
      Bytes want = images[i];
      want.push_back(0x88);
      // The messages are parsed on the pool, not necessarily in order.
      if (std::find(got.begin() + static_cast<long>(before), got.end(), want) == got.end()) return false;
    }
    return mcutest::Chip().tiedCopies.load() - copies == static_cast<int>(images.size()) &&
           mcutest::Chip().wrongCopies.load() == 0;
  }

  tlstest::LinkRig rig_;
  std::shared_ptr<mcusimtls::TlsMcuSim> sim_;
  McuContext* ctx_ = nullptr;
  size_t parsed_ = 0;  // images the parser has seen
  int copies_ = mcutest::Chip().tiedCopies.load();  // copies it found with them
};

TEST_F(TlsOverLinkTest, StartWithTheDefaultKeyThenImagesArriveDecrypted) {
  ASSERT_EQ(StmMcuStartTls(ctx_), 1u);
  EXPECT_EQ(sim_->Connects(), 1);
  EXPECT_EQ(sim_->Unlocks(), 1);
  EXPECT_EQ(sim_->WaitHandshake(5s), 0);
  EXPECT_EQ(Flag(&ctx_->tlsInited), 1u);
  EXPECT_EQ(Flag(&ctx_->tlsConnected), 1u);
  EXPECT_EQ(tlslib_get_state(), 16);
  EXPECT_GT(sim_->TlsFramesFromHost(), 0u);

  for (size_t size : {64u, 6400u, 12000u}) {
    const Bytes image = Image(size, static_cast<uint8_t>(size));
    ASSERT_EQ(sim_->SendImage(image), 0);
    EXPECT_TRUE(ImageArrives(image)) << size;
  }
}

// The MCU sends an image the moment its side of the handshake is over,
// while the host's side is still finishing: the image is read when the
// host's handshake completes, not left in the ring buffer for the next
// record to push out.
TEST_F(TlsOverLinkTest, RecordSentRightAfterTheHandshakeIsRead) {
  const Bytes first = Image(3000, 0x21);
  sim_->SetImageAfterHandshake(first);
  ASSERT_EQ(StmMcuStartTls(ctx_), 1u);
  EXPECT_TRUE(ImageArrives(first));
  sim_->SetImageAfterHandshake({});
  const Bytes next = Image(2000, 0x22);
  ASSERT_EQ(sim_->SendImage(next), 0);
  EXPECT_TRUE(ImageArrives(next));
}

// Two records in one TLS frame are both read, and the images after them
// are each parsed with their own copy.
TEST_F(TlsOverLinkTest, EveryRecordOfAFrameIsRead) {
  ASSERT_EQ(StmMcuStartTls(ctx_), 1u);
  ASSERT_EQ(sim_->WaitHandshake(5s), 0);
  const std::vector<Bytes> pair = {Image(1500, 0x31), Image(700, 0x32)};
  ASSERT_EQ(sim_->SendImagesInOneFrame(pair), 0);
  EXPECT_TRUE(ImagesArrive(pair));
  for (uint8_t seed : {0x41, 0x42, 0x43}) {
    const Bytes image = Image(900 + seed, seed);
    ASSERT_EQ(sim_->SendImage(image), 0);
    EXPECT_TRUE(ImageArrives(image)) << int(seed);
  }
}

// A message of the MCU arrives while the unlock waits for its
// acknowledgement: the unlock waits on for its own, the start succeeds.
TEST_F(TlsOverLinkTest, MessageDuringTheUnlockLeavesTheStartWorking) {
  mcusim::Fault f;
  f.cmd = mcusimtls::kCmdUnlock;
  f.ackDelayMs = 60;
  f.beforeReply = {mcusim::wire::CmdFrame(0x20, {0, 0, 0, 0, 0, 7, 8})};  // an image
  sim_->InjectFault(f);
  EXPECT_EQ(StmMcuStartTls(ctx_), 1u);
  EXPECT_EQ(sim_->Unlocks(), 1);
  EXPECT_TRUE(rig_.events.WaitFor("image", 1, 2s));
}

TEST_F(TlsOverLinkTest, ProvisionedKeyIsUsedByTheNextStart) {
  const Bytes key = Image(32, 0x5C);
  mcusimtls::ClientOptions o;
  o.key = key;
  sim_->SetClientOptions(o);
  EXPECT_EQ(StmMcuStartTls(ctx_), 0u);  // the host still has the default key
  EXPECT_EQ(sim_->Unlocks(), 1);         // unlocked all the same
  ASSERT_EQ(TlsLinkKeySet(key.data(), static_cast<u32>(key.size())), 1u);
  ASSERT_EQ(StmMcuStartTls(ctx_), 1u);
  EXPECT_EQ(sim_->Unlocks(), 2);
  const Bytes image = Image(3000, 9);
  ASSERT_EQ(sim_->SendImage(image), 0);
  EXPECT_TRUE(ImageArrives(image));
}

TEST_F(TlsOverLinkTest, FailedStartsStillUnlock) {
  // A client that presents another identity.
  mcusimtls::ClientOptions o;
  o.identity = "someone_else";
  sim_->SetClientOptions(o);
  EXPECT_EQ(StmMcuStartTls(ctx_), 0u);
  EXPECT_EQ(sim_->Unlocks(), 1);
  EXPECT_EQ(Flag(&ctx_->tlsConnected), 0u);
  EXPECT_NE(sim_->WaitHandshake(5s), 0);

  // The common start has no unlock.
  sim_->SetClientOptions({});
  EXPECT_EQ(McuStartTls(ctx_), 1u);
  EXPECT_EQ(sim_->Unlocks(), 1);
}

// An MCU that takes the connection request but never starts its client:
// ten handshake steps find nothing, the start ends after the unlock.
TEST_F(TlsOverLinkTest, SilentMcuEndsTheStartAfterTenSteps) {
  sim_->SetSilentConnect(true);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(StmMcuStartTls(ctx_), 0u);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 450ms);  // ten waits of 50 ms
  EXPECT_EQ(sim_->Connects(), 1);
  EXPECT_EQ(sim_->Unlocks(), 1);
  EXPECT_EQ(Flag(&ctx_->tlsConnected), 0u);

  // The next start finds a working MCU.
  sim_->SetSilentConnect(false);
  EXPECT_EQ(StmMcuStartTls(ctx_), 1u);
}

// An MCU that does not acknowledge the connection request: no handshake,
// the unlock goes out all the same. (The hub's retries leave late-ack
// windows behind, so nothing else runs on this link afterwards.)
TEST_F(TlsOverLinkTest, UnansweredConnectionRequestStillUnlocks) {
  sim_->SetRefuseConnect(true);
  EXPECT_EQ(StmMcuStartTls(ctx_), 0u);
  EXPECT_GE(sim_->Unlocks(), 1);
  EXPECT_EQ(sim_->Connects(), 0);
  EXPECT_EQ(Flag(&ctx_->tlsInited), 1u);
  EXPECT_EQ(Flag(&ctx_->tlsConnected), 0u);
}

TEST_F(TlsOverLinkTest, BrokenRecordRestartsTheLink) {
  ASSERT_EQ(StmMcuStartTls(ctx_), 1u);
  ASSERT_EQ(sim_->WaitHandshake(5s), 0);
  sim_->SendBrokenRecord(120);
  // The frame reader drops the record and starts TLS again on the pool.
  ASSERT_TRUE(Eventually([&] { return sim_->Connects() == 2; }));
  ASSERT_EQ(sim_->WaitHandshake(5s), 0);
  ASSERT_TRUE(Eventually([&] { return Flag(&ctx_->tlsConnected) == 1u; }));
  EXPECT_EQ(TlsPendingTie(reinterpret_cast<const u8*>(&ctx_), 1), 0u);  // nothing kept of the broken record
  const Bytes image = Image(5000, 3);
  ASSERT_EQ(sim_->SendImage(image), 0);
  EXPECT_TRUE(ImageArrives(image));
}

TEST_F(TlsOverLinkTest, StopThenStartAgain) {
  EXPECT_EQ(McuStopTls(ctx_), 1u);  // never started
  ASSERT_EQ(StmMcuStartTls(ctx_), 1u);
  ASSERT_EQ(sim_->WaitHandshake(5s), 0);
  EXPECT_EQ(McuStopTls(ctx_), 1u);
  EXPECT_EQ(Flag(&ctx_->tlsInited), 0u);
  EXPECT_EQ(Flag(&ctx_->tlsConnected), 0u);
  EXPECT_EQ(tlslib_get_state(), 0);
  // A record after the stop is refused by the reader and kept nowhere.
  sim_->SendImage(Image(100, 1));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(TlsPendingTie(reinterpret_cast<const u8*>(&ctx_), 1), 0u);

  // A start while a session is up replaces it.
  ASSERT_EQ(StmMcuStartTls(ctx_), 1u);
  ASSERT_EQ(StmMcuStartTls(ctx_), 1u);
  EXPECT_EQ(sim_->Connects(), 3);
  const Bytes image = Image(2000, 4);
  ASSERT_EQ(sim_->SendImage(image), 0);
  EXPECT_TRUE(ImageArrives(image));
}

// The receive callback on its own: nothing buffered gives 0 after the
// 50 ms wait; bad calls give -1.
TEST_F(TlsOverLinkTest, ReceiveCallbackWithoutData) {
  uint8_t buf[16];
  EXPECT_EQ(RecvTlsPackage(nullptr, buf, sizeof(buf)), -1);
  EXPECT_EQ(RecvTlsPackage(ctx_, buf, 0), 0);
  EXPECT_EQ(SendTlsPackage(nullptr, buf, 4), -1);
  EXPECT_EQ(SendTlsPackage(ctx_, buf, 0), 0);
  EXPECT_EQ(RecvTlsPackage(ctx_, buf, sizeof(buf)), 0);  // never started
  ASSERT_EQ(StmMcuStartTls(ctx_), 1u);
  McuStopTls(ctx_);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(RecvTlsPackage(ctx_, buf, sizeof(buf)), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 45ms);
}

}  // namespace
