// The key check and provisioning over the real USB path against the
// simulated MCU with its key store: the cache decides whether the host
// record is read, a stale cache is removed and the MCU asked, a fresh MCU
// gets a key that then keys the TLS link, a link that drops the MCU's
// answers gets none, and cache files of the wrong size are never taken.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "fw_usb_fixture.h"
#include "key_settings_env.h"
#include "psk_files.h"
#include "mcu_tls_sim.h"
#include "mcupsk/mcu_psk.h"
#include "mcutls/mcu_tls.h"

namespace {

using mcufwsim::Bytes;
using mcufwsim::InstalledKey;
using mcufwsim::Mode;
using mcufwsim::ReadAll;
using mcufwsim::WriteAll;
using namespace std::chrono_literals;

constexpr uint32_t kHostType = 0xBB010002u;
constexpr uint32_t kHashType = 0xBB020003u;

class PskUsbTest : public mcufwsim::FwUsbFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mcufwsim::InstallKeySettings()) << "run inside tests/support/isolate.sh with the key settings";
    TlsLinkKeyReset();
    defaultKey_ = InstalledKey();
    tls_ = std::make_shared<mcusimtls::TlsMcuSim>(kProduct);
    Start("VYX_ST411SEC_APP_12335", tls_);
    // The MCU's TLS end uses whatever key the MCU holds.
    plug_->SetKeyListener([tls = tls_](const Bytes& psk) {
      mcusimtls::ClientOptions options;
      options.key = psk;
      tls->SetClientOptions(options);
    });
  }
  void TearDown() override {
    FwUsbFixture::TearDown();
    TlsLinkKeyReset();
  }
  Bytes R() const {
    const auto* stm = reinterpret_cast<const StmMcuContext*>(ctx_);
    return Bytes(stm->productionR, stm->productionR + 18);
  }

  Bytes defaultKey_;
  std::shared_ptr<mcusimtls::TlsMcuSim> tls_;
  const Bytes key1_ = mcufwsim::Pattern(32, 0x21);
  const Bytes key2_ = mcufwsim::Pattern(32, 0x66);
  const Bytes r1_ = mcufwsim::Pattern(18, 0x41);
  const Bytes r2_ = mcufwsim::Pattern(18, 0x13);
};

TEST_F(PskUsbTest, CacheDecidesWhereTheKeyComesFrom) {
  keys_->Provision(key1_, r1_);
  {
    SCOPED_TRACE("valid cache: no host record read");
    WriteAll(CacheFile(), mcufwsim::HostRecord(key1_, r1_));
    EXPECT_EQ(ProductionCheckPskIsValid(ctx_), 0);
    EXPECT_EQ(keys_->Reads(kHostType), 0);
    EXPECT_EQ(keys_->Reads(kHashType), 1);
    EXPECT_EQ(InstalledKey(), key1_);
    EXPECT_EQ(R(), r1_);
  }
  {
    SCOPED_TRACE("empty cache: read from the MCU and cached");
    TlsLinkKeyReset();
    WriteAll(CacheFile(), {});
    EXPECT_EQ(ProductionCheckPskIsValid(ctx_), 0);
    EXPECT_EQ(keys_->Reads(kHostType), 1);
    EXPECT_EQ(InstalledKey(), key1_);
    EXPECT_EQ(ReadAll(CacheFile()), keys_->HostRecordBytes());
    EXPECT_EQ(Mode(CacheFile()), 0400u);
    EXPECT_EQ(R(), r1_);
  }
  {
    SCOPED_TRACE("stale cache: removed, the MCU asked next");
    TlsLinkKeyReset();
    keys_->Provision(key2_, r2_);
    EXPECT_EQ(StmMcuProcessPsk(ctx_), 1u);
    EXPECT_TRUE(log_.Contains("!!!hash NOT match !!!"));
    EXPECT_TRUE(log_.Contains("delete the cache file."));
    EXPECT_EQ(keys_->Reads(kHostType), 2);
    EXPECT_EQ(keys_->Writes(), 0) << "no new key";
    EXPECT_EQ(InstalledKey(), key2_);
    EXPECT_EQ(ReadAll(CacheFile()), mcufwsim::HostRecord(key2_, r2_));
  }
  EXPECT_EQ(sim_->BadFrames(), 0);
}

TEST_F(PskUsbTest, FreshMcuIsProvisioned) {
  EXPECT_EQ(StmMcuProcessPsk(ctx_), 1u);
  EXPECT_EQ(keys_->Writes(), 1);
  EXPECT_EQ(sim_->CountReceived(0xA4), 0u) << "the keyboard keeps its application";
  const Bytes psk = keys_->Psk();
  ASSERT_EQ(psk.size(), 32u);
  EXPECT_EQ(InstalledKey(), psk);
  EXPECT_EQ(ReadAll(CacheFile()), keys_->HostRecordBytes());
  EXPECT_EQ(Mode(CacheFile()), 0400u);

  // The next load finds the key through its cache.
  const int hostReads = keys_->Reads(kHostType);
  TlsLinkKeyReset();
  EXPECT_EQ(StmMcuProcessPsk(ctx_), 1u);
  EXPECT_EQ(keys_->Reads(kHostType), hostReads);
  EXPECT_EQ(keys_->Writes(), 1);
  EXPECT_EQ(InstalledKey(), psk);
}

// The key provisioned into a fresh MCU keys the TLS link from then on; a
// host that has lost it cannot connect until the key check installs it
// again from the cache.
TEST_F(PskUsbTest, ProvisionedKeyKeysTheLink) {
  ASSERT_EQ(StmMcuProcessPsk(ctx_), 1u);
  ASSERT_EQ(keys_->Writes(), 1);
  EXPECT_EQ(StmMcuStartTls(ctx_), 1u);
  EXPECT_TRUE(tls_->Connected());
  EXPECT_EQ(McuStopTls(ctx_), 1u);

  TlsLinkKeyReset();
  EXPECT_EQ(StmMcuStartTls(ctx_), 0u) << "the default key no longer opens the link";
  EXPECT_FALSE(tls_->Connected());
  McuStopTls(ctx_);

  EXPECT_EQ(StmMcuProcessPsk(ctx_), 1u);
  EXPECT_EQ(keys_->Writes(), 1);
  EXPECT_EQ(StmMcuStartTls(ctx_), 1u);
  EXPECT_TRUE(tls_->Connected());
  EXPECT_EQ(McuStopTls(ctx_), 1u);
}

// The MCU's answers to the production reads never arrive: the check ends
// with an error, and the MCU keeps its key.
TEST_F(PskUsbTest, LostAnswersNeverProvision) {
  keys_->Provision(key1_, r1_);
  const Bytes before = keys_->HostRecordBytes();
  mcusim::Fault lost;
  lost.cmd = 0xE4;
  lost.dropReply = true;
  lost.times = 1000;
  sim_->InjectFault(lost);
  EXPECT_EQ(StmMcuProcessPsk(ctx_), 0u);
  EXPECT_EQ(sim_->CountReceived(0xE0), 0u);
  EXPECT_EQ(keys_->HostRecordBytes(), before);
  EXPECT_EQ(InstalledKey(), defaultKey_);
  EXPECT_FALSE(log_.Contains("update key"));
}

TEST_F(PskUsbTest, OddCacheSizesAreNotTaken) {
  keys_->Provision(key1_, r1_);
  int reads = 0;
  for (size_t size : {0u, 19u, 67u, 69u, 2049u}) {
    SCOPED_TRACE(size);
    TlsLinkKeyReset();
    Bytes content = mcufwsim::HostRecord(key1_, r1_);
    content.resize(size, 0x5A);
    WriteAll(CacheFile(), content);
    EXPECT_EQ(ProductionCheckPskIsValid(ctx_), 0);
    EXPECT_EQ(keys_->Reads(kHostType), ++reads);
    EXPECT_EQ(InstalledKey(), key1_);
    EXPECT_EQ(ReadAll(CacheFile()).size(), 68u);
    EXPECT_EQ(Mode(CacheFile()), 0400u);
  }
}

}  // namespace
