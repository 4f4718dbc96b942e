// Key check and provisioning decisions against a scripted MCU with a real
// key store, real sealing and a real cache file: where the key comes from,
// when the cache is trusted, replaced or removed, and that only a definite
// answer of the MCU leads to a new key.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <memory>

#include "log_capture.h"
#include "mcupsk/mcu_psk.h"
#include "scripted_link.h"
#include "key_settings_env.h"
#include "psk_files.h"
#include "test_mcu_context.h"

using mcufwsim::Answer;
using mcufwsim::Bytes;
using mcufwsim::InstalledKey;
using mcufwsim::Mode;
using mcufwsim::ReadAll;
using mcufwsim::WriteAll;
using mcufwsim::FwModel;
using mcufwsim::KeyStore;
using mcufwsim::ProductionReply;
using mcufwsim::ScriptedLink;
using mcufwsim::TestMcuContext;

namespace {

constexpr uint16_t kKeyboard = 0x5111;
constexpr uint16_t kBuiltin = 0x4301;
constexpr uint32_t kHostType = 0xBB010002u;
constexpr uint32_t kHashType = 0xBB020003u;

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

class PskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mcufwsim::InstallKeySettings()) << "run inside tests/support/isolate.sh with the key settings";
    TlsLinkKeyReset();
    defaultKey_ = InstalledKey();
  }
  void TearDown() override { TlsLinkKeyReset(); }

  void Use(uint16_t product, const std::string& version = "") {
    mcu_ = std::make_unique<TestMcuContext>(product, dir_.path());
    keys_ = std::make_unique<KeyStore>(product == kKeyboard);
    fw_ = std::make_unique<FwModel>(!version.empty() ? version
                                    : product == kKeyboard ? "VYX_ST411SEC_APP_12335"
                                                           : "VYX4301_ST411SEC_APP_12131");
    link_ = std::make_unique<ScriptedLink>();
    link_->Attach(keys_.get());
    link_->Attach(fw_.get());
  }
  s32 Check(McuPskOutcome* outcome = nullptr) { return McuPskCheck(mcu_->ctx(), link_->Link(), outcome); }
  u32 Process() { return McuPskProcess(mcu_->ctx(), link_->Link()); }
  std::string Cache() const { return mcu_->CacheFile(); }
  Bytes R() const { return Bytes(mcu_->stm().productionR, mcu_->stm().productionR + 18); }

  TempDir dir_;
  Bytes defaultKey_;
  std::unique_ptr<TestMcuContext> mcu_;
  std::unique_ptr<KeyStore> keys_;
  std::unique_ptr<FwModel> fw_;
  std::unique_ptr<ScriptedLink> link_;
  const Bytes key1_ = mcufwsim::Pattern(32, 0x11);
  const Bytes key2_ = mcufwsim::Pattern(32, 0x77);
  const Bytes r1_ = mcufwsim::Pattern(18, 0x31);
  const Bytes r2_ = mcufwsim::Pattern(18, 0x52);
};

// A cache file that matches: the key is installed without asking the MCU
// for its host record; only its digest is read.
TEST_F(PskTest, ValidCacheSkipsTheHostRecord) {
  for (uint16_t product : {kKeyboard, kBuiltin}) {
    SCOPED_TRACE(product);
    TlsLinkKeyReset();
    Use(product);
    keys_->Provision(key1_, r1_);
    WriteAll(Cache(), mcufwsim::HostRecord(key1_, r1_));
    McuPskOutcome outcome;
    EXPECT_EQ(Check(&outcome), 0);
    EXPECT_EQ(outcome, MCU_PSK_VALID);
    EXPECT_EQ(keys_->Reads(kHostType), 0);
    EXPECT_EQ(keys_->Reads(kHashType), 1);
    EXPECT_EQ(InstalledKey(), key1_);
    EXPECT_EQ(R(), r1_);
  }
}

// No cache (absent or empty): the host record comes from the MCU and is
// then kept in the cache, readable by its owner only. The production value
// is the same either way.
TEST_F(PskTest, RecordFromTheMcuIsCached) {
  for (bool empty : {false, true}) {
    SCOPED_TRACE(empty ? "empty cache" : "no cache");
    TlsLinkKeyReset();
    Use(kKeyboard);
    keys_->Provision(key1_, r1_);
    if (empty) WriteAll(Cache(), {});
    EXPECT_EQ(Check(), 0);
    EXPECT_EQ(keys_->Reads(kHostType), 1);
    EXPECT_EQ(InstalledKey(), key1_);
    EXPECT_EQ(R(), r1_);
    EXPECT_EQ(ReadAll(Cache()), keys_->HostRecordBytes());
    EXPECT_EQ(Mode(Cache()), 0400u);

    // The next check trusts the cache.
    memset(mcu_->stm().productionR, 0, 18);
    EXPECT_EQ(Check(), 0);
    EXPECT_EQ(keys_->Reads(kHostType), 1);
    EXPECT_EQ(R(), r1_);
  }
}

// A cached key the MCU does not share: the file goes, the check fails, and
// the next check of the same load reads the MCU's record and succeeds
// without any new key.
TEST_F(PskTest, StaleCacheIsRemovedAndTheMcuAsked) {
  Use(kBuiltin);
  keys_->Provision(key2_, r2_);
  WriteAll(Cache(), mcufwsim::HostRecord(key1_, r1_));
  McuPskOutcome outcome;
  EXPECT_EQ(Check(&outcome), MCU_PSK_MISMATCH);
  EXPECT_EQ(outcome, MCU_PSK_CACHE_MISMATCH);
  EXPECT_FALSE(Exists(Cache()));
  EXPECT_EQ(InstalledKey(), defaultKey_) << "no key installed on a mismatch";

  WriteAll(Cache(), mcufwsim::HostRecord(key1_, r1_));
  EXPECT_EQ(Process(), 1u);
  EXPECT_EQ(link_->Count(0xE0), 0u);
  EXPECT_EQ(fw_->Erases(), 0);
  EXPECT_EQ(InstalledKey(), key2_);
  EXPECT_EQ(ReadAll(Cache()), mcufwsim::HostRecord(key2_, r2_));
}

// A fresh MCU answers that it keeps no key: a new key is made, written to
// the MCU and the cache, and validated. The keyboard keeps its application;
// other products are moved into the loader first unless already there.
TEST_F(PskTest, NoKeyIsProvisioned) {
  struct Case {
    uint16_t product;
    const char* version;
    int erases;
  };
  const Case cases[] = {
      {kKeyboard, "VYX_ST411SEC_APP_12335", 0},
      {kBuiltin, "VYX4301_ST411SEC_APP_12131", 1},
      {kBuiltin, "VYX4301_ST411SEC_IAP_10003", 0},
      {kBuiltin, "VYX4301_ST411SEC_TESTIAP_10003", 1},  // no part begins with "IAP"
      {kBuiltin, "VYX4301_ST411SEC_IAP_10003_0123456789012345678901234567890123456789", 1},  // too long to split
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    TlsLinkKeyReset();
    unlink((dir_.path() + "/cache.dat").c_str());
    Use(c.product, c.version);
    EXPECT_EQ(Process(), 1u);
    EXPECT_EQ(keys_->Writes(), 1);
    EXPECT_EQ(fw_->Erases(), c.erases);
    EXPECT_EQ(link_->Resets(), c.erases);
    for (const auto& s : link_->SentCommands()) EXPECT_EQ(s.contextDataMs, 1500u) << int(s.cmd);
    const Bytes psk = keys_->Psk();
    ASSERT_EQ(psk.size(), 32u);
    EXPECT_EQ(InstalledKey(), psk) << "the host and the MCU use the same key";
    EXPECT_NE(psk, Bytes(32, 0));
    EXPECT_EQ(ReadAll(Cache()), keys_->HostRecordBytes());
    EXPECT_EQ(Mode(Cache()), 0400u);
    const Bytes host = keys_->HostRecordBytes();
    ASSERT_EQ(host.size(), 68u);
    EXPECT_EQ(R(), Bytes(host.end() - 20, host.end() - 2));
    // The host record opens with plain mbed TLS GCM under the key material's
    // nonce and key slices.
    Bytes opened;
    EXPECT_TRUE(mcufwsim::OpenHostRecord(host, &opened));
    EXPECT_EQ(opened, psk);
    EXPECT_EQ(host[66], 0);
    EXPECT_EQ(host[67], 0);

    // The write record as it went out.
    Bytes record;
    for (const auto& s : link_->SentCommands()) {
      if (s.cmd == 0xE0) record = s.payload;
    }
    Bytes h;
    Bytes form;
    ASSERT_TRUE(mcufwsim::ParseWriteRecord(record, &h, &form));
    EXPECT_EQ(h, host);
    if (c.product == kKeyboard) {
      EXPECT_EQ(record.size() % 4, 0u);
      EXPECT_EQ(form, mcufwsim::McuForm(psk, true));
    } else {
      EXPECT_EQ(form, mcufwsim::McuForm(psk, false));
    }
  }
}

// Only the MCU's own answer leads to a new key: failed or timed-out reads,
// replies that do not parse and a failing digest read end the check with
// an error and leave the MCU's key (and on the keyboard the template key
// derived with it) alone.
TEST_F(PskTest, TransportErrorsNeverProvision) {
  struct Case {
    const char* name;
    uint8_t cmd;
    Answer answer;
    bool cacheFirst;  // a stale cache file makes the first check a mismatch
  };
  const Case cases[] = {
      {"host record read fails", 0xE4, Answer{false, {}}, false},
      {"host record reply of one byte", 0xE4, Answer{true, Bytes{0}}, false},
      {"host record reply shorter than its header", 0xE4, Answer{true, Bytes{0, 0, 0, 0}}, false},
      {"digest read fails", 0xE4, Answer{false, {}}, true},
      {"stale cache, then the link fails", 0xE4, Answer{false, {}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsLinkKeyReset();
    unlink((dir_.path() + "/cache.dat").c_str());
    Use(kKeyboard);
    keys_->Provision(key2_, r2_);
    const Bytes before = keys_->HostRecordBytes();
    if (c.cacheFirst) WriteAll(Cache(), mcufwsim::HostRecord(key1_, r1_));
    // Every production read fails the same way (the digest case: the
    // cached record is read locally, then only digests are asked for).
    link_->Handle(c.cmd, [&c](const Bytes&) { return c.answer; });
    EXPECT_EQ(Process(), 0u);
    EXPECT_EQ(link_->Count(0xE0), 0u);
    EXPECT_EQ(link_->Count(0xA4), 0u);
    EXPECT_EQ(keys_->HostRecordBytes(), before);
    EXPECT_EQ(InstalledKey(), defaultKey_);
  }
}

// The MCU refuses to give its digest. When a host record that this host's
// key material opens was obtained from the MCU, the MCU holds a key: the
// refusal is an error, no new key is made (on the keyboard a new R would
// make every stored template unreadable). A key from the cache file is
// decided by the MCU's own host record: one that opens means an error, a
// refused one that the MCU keeps no key.
TEST_F(PskTest, RefusedDigestIsAnErrorWhenTheMcuHoldsAKey) {
  struct Case {
    const char* name;
    bool cache;       // the cache file holds the host record
    bool mcuRecord;   // the MCU gives its host record
    u32 processed;    // ProcessPsk's result
    int writes;       // new keys written
  };
  const Case cases[] = {
      {"record from the MCU", false, true, 0, 0},
      {"record from the cache, the MCU has one", true, true, 0, 0},
      {"record from the cache, the MCU has none", true, false, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsLinkKeyReset();
    unlink((dir_.path() + "/cache.dat").c_str());
    Use(kKeyboard);
    keys_->Provision(key1_, r1_);
    if (c.cache) WriteAll(Cache(), mcufwsim::HostRecord(key1_, r1_));
    const bool mcuRecord = c.mcuRecord;
    int digestReads = 0;
    link_->Handle(0xE4, [&](const Bytes& p) {
      const uint32_t type = mcufwsim::Le32(p.data());
      // The MCU refuses the digest read until it is given a new key.
      if (type == kHashType && keys_->Writes() == 0) {
        ++digestReads;
        return Answer{true, ProductionReply(1, type, {})};
      }
      if (type == kHostType && !mcuRecord && keys_->Writes() == 0) return Answer{true, ProductionReply(1, type, {})};
      return Answer{true, keys_->OnRead(p)};
    });
    McuPskOutcome outcome;
    EXPECT_NE(Check(&outcome), 0);
    EXPECT_EQ(outcome, c.processed != 0 ? MCU_PSK_NO_KEY : MCU_PSK_ERROR);
    EXPECT_EQ(Process(), c.processed);
    EXPECT_EQ(keys_->Writes(), c.writes);
    EXPECT_GT(digestReads, 0);
    if (c.writes == 0) {
      EXPECT_EQ(keys_->HostRecordBytes(), mcufwsim::HostRecord(key1_, r1_));
      EXPECT_EQ(R(), r1_);
      EXPECT_TRUE(Exists(Cache()) || !c.cache);
    }
  }
}

// R is the production value of a record that authenticated: a record from
// the MCU or the cache that does not open under this host's key material,
// and a new key that the MCU refused, leave the value that was there.
TEST_F(PskTest, ProductionValueOnlyFromAnAuthenticRecord) {
  Use(kKeyboard);
  const Bytes kept = mcufwsim::Pattern(18, 0x66);
  memcpy(mcu_->stm().productionR, kept.data(), kept.size());
  keys_->SetRecords(mcufwsim::Pattern(68, 0x09), mcufwsim::McuForm(key1_, true));
  EXPECT_NE(Check(), 0);
  EXPECT_EQ(R(), kept);
  WriteAll(Cache(), mcufwsim::Pattern(68, 0x0A));
  EXPECT_NE(Check(), 0);
  EXPECT_EQ(R(), kept);
  link_->Handle(0xE0, [](const Bytes&) { return Answer{true, Bytes{0x01}}; });
  EXPECT_NE(McuPskWriteKey(mcu_->ctx(), link_->Link()), 0);
  EXPECT_EQ(R(), kept);
}

// Definite answers: the MCU's record opens to a key whose digest differs
// from the MCU's, or its record cannot belong to this host.
TEST_F(PskTest, DefiniteAnswersProvision) {
  struct Case {
    const char* name;
    Bytes host;
    Bytes formKey;
  };
  const Bytes good = mcufwsim::HostRecord(key1_, r1_);
  const Case cases[] = {
      {"record and form disagree", good, key2_},
      {"record does not authenticate", mcufwsim::Pattern(68, 0x09), key2_},
      {"record of the wrong size", Bytes(good.begin() + 4, good.end()), key1_},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsLinkKeyReset();
    unlink((dir_.path() + "/cache.dat").c_str());
    Use(kKeyboard);
    keys_->SetRecords(c.host, mcufwsim::McuForm(c.formKey, true));
    McuPskOutcome outcome;
    EXPECT_NE(Check(&outcome), 0);
    EXPECT_TRUE(outcome == MCU_PSK_MCU_MISMATCH || outcome == MCU_PSK_NO_KEY) << outcome;
    EXPECT_EQ(Process(), 1u);
    EXPECT_EQ(keys_->Writes(), 1);
    EXPECT_EQ(InstalledKey(), keys_->Psk());
  }
}

// A digest of the wrong length is a mismatch, and nothing is installed.
TEST_F(PskTest, ShortDigestIsAMismatch) {
  Use(kBuiltin);
  keys_->Provision(key1_, r1_);
  const Bytes digest = mcufwsim::Sha256(mcufwsim::McuForm(key1_, false));
  link_->Handle(0xE4, [&](const Bytes& p) {
    if (mcufwsim::Le32(p.data()) == kHashType) {
      return Answer{true, ProductionReply(0, kHashType, Bytes(digest.begin(), digest.begin() + 31))};
    }
    return Answer{true, keys_->OnRead(p)};
  });
  McuPskOutcome outcome;
  EXPECT_EQ(Check(&outcome), MCU_PSK_MISMATCH);
  EXPECT_EQ(outcome, MCU_PSK_MCU_MISMATCH);
  EXPECT_EQ(InstalledKey(), defaultKey_);
  EXPECT_FALSE(Exists(Cache()));
}

// A record holding a key shorter than 32 bytes is never installed, even
// when the MCU's digest agrees with it.
TEST_F(PskTest, ShortKeyIsNeverInstalled) {
  Use(kKeyboard);
  const Bytes shortKey(key1_.begin(), key1_.begin() + 24);
  Bytes host = mcufwsim::HostRecord(shortKey, r1_);
  ASSERT_EQ(host.size(), 60u);
  keys_->SetRecords(host, mcufwsim::McuForm(shortKey, true));
  McuPskOutcome outcome;
  EXPECT_NE(Check(&outcome), 0);
  EXPECT_EQ(InstalledKey(), defaultKey_);
  // The same record padded to the record size does not authenticate.
  host.resize(68, 0);
  keys_->SetRecords(host, mcufwsim::McuForm(shortKey, true));
  EXPECT_NE(Check(&outcome), 0);
  EXPECT_EQ(InstalledKey(), defaultKey_);
}

// Cache files of any size but the record's are ignored (the MCU is asked)
// and replaced; a link or a FIFO at the cache's name is never followed.
TEST_F(PskTest, OddCacheFilesAreRefusedSafely) {
  for (size_t size : {0u, 19u, 67u, 69u, 2049u}) {
    SCOPED_TRACE(size);
    TlsLinkKeyReset();
    Use(kKeyboard);
    keys_->Provision(key1_, r1_);
    Bytes content = mcufwsim::HostRecord(key1_, r1_);
    content.resize(size, 0x5A);
    WriteAll(Cache(), content);
    EXPECT_EQ(Check(), 0);
    EXPECT_EQ(keys_->Reads(kHostType), 1);
    EXPECT_EQ(InstalledKey(), key1_);
    EXPECT_EQ(ReadAll(Cache()), keys_->HostRecordBytes());
    EXPECT_EQ(Mode(Cache()), 0400u);
  }
  {
    SCOPED_TRACE("link");
    TlsLinkKeyReset();
    Use(kKeyboard);
    keys_->Provision(key1_, r1_);
    const std::string target = dir_.File("elsewhere.dat");
    const Bytes elsewhere = mcufwsim::HostRecord(key1_, r1_);
    WriteAll(target, elsewhere);
    const mode_t targetMode = Mode(target);
    unlink(Cache().c_str());
    ASSERT_EQ(symlink(target.c_str(), Cache().c_str()), 0);
    EXPECT_EQ(Check(), 0);
    EXPECT_EQ(keys_->Reads(kHostType), 1) << "the link was not read";
    struct stat st;
    ASSERT_EQ(lstat(Cache().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link was replaced, not written through";
    EXPECT_EQ(ReadAll(target), elsewhere);
    EXPECT_EQ(Mode(target), targetMode) << "the link's target keeps its mode";
  }
  {
    SCOPED_TRACE("fifo");
    TlsLinkKeyReset();
    Use(kKeyboard);
    keys_->Provision(key1_, r1_);
    unlink(Cache().c_str());
    ASSERT_EQ(mkfifo(Cache().c_str(), 0600), 0);
    EXPECT_EQ(Check(), 0);
    EXPECT_EQ(keys_->Reads(kHostType), 1);
  }
}

// Neither the key nor the key material reaches the log, at any level.
TEST_F(PskTest, KeyIsNeverLogged) {
  LogCapture log(LOG_LEVEL_DUMP);
  Use(kKeyboard);
  EXPECT_EQ(Process(), 1u);  // provisions
  EXPECT_EQ(Check(), 0);     // from the cache
  unlink(Cache().c_str());
  EXPECT_EQ(Check(), 0);  // from the MCU
  const Bytes key = keys_->Psk();
  ASSERT_EQ(key.size(), 32u);
  std::string text = log.Text();
  ASSERT_FALSE(text.empty());
  std::string packed;
  for (char ch : text) {
    if (isxdigit(static_cast<unsigned char>(ch))) packed += static_cast<char>(toupper(static_cast<unsigned char>(ch)));
  }
  std::string hex = mcufwsim::Hex(key);
  std::transform(hex.begin(), hex.end(), hex.begin(), ::toupper);
  for (size_t i = 0; i + 8 <= hex.size(); i += 2) {
    EXPECT_EQ(packed.find(hex.substr(i, 8)), std::string::npos) << "key bytes " << i / 2 << ".. in the log";
  }
  for (size_t i = 0; i + 4 <= key.size(); ++i) {
    EXPECT_EQ(text.find(std::string(key.begin() + static_cast<long>(i), key.begin() + static_cast<long>(i) + 4)),
              std::string::npos);
  }
}

// The production read's answers and their codes.
TEST_F(PskTest, ProductionReadResults) {
  Use(kKeyboard);
  struct Case {
    const char* name;
    Answer answer;
    u32 capacity;
    s32 result;
    Bytes data;
  };
  const Bytes data = mcufwsim::Pattern(40, 3);
  const Case cases[] = {
      {"data", Answer{true, ProductionReply(0, kHostType, data)}, 64, 0, data},
      {"empty data", Answer{true, ProductionReply(0, kHostType, {})}, 64, 0, {}},
      {"link failure", Answer{false, {}}, 64, -0x600104, {}},
      {"one byte", Answer{true, Bytes{0}}, 64, -0x100006, {}},
      {"refused", Answer{true, ProductionReply(3, kHostType, {})}, 64, -0x200004, {}},
      {"refused, short", Answer{true, Bytes{3, 0}}, 64, -0x200004, {}},
      {"short header", Answer{true, Bytes{0, 1, 2, 3, 4, 5, 6, 7}}, 64, MCU_PSK_SHORT_REPLY, {}},
      {"caller's buffer too small", Answer{true, ProductionReply(0, kHostType, data)}, 39, -0x100005, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    link_->Queue(0xE4, {c.answer});
    Bytes out(c.capacity, 0xEE);
    u32 length = c.capacity;
    EXPECT_EQ(McuPskReadSpecificData(mcu_->ctx(), link_->Link(), kHostType, out.data(), &length), c.result);
    if (c.result == 0) {
      EXPECT_EQ(Bytes(out.begin(), out.begin() + length), c.data);
    } else {
      EXPECT_EQ(out, Bytes(c.capacity, 0xEE)) << "nothing copied on failure";
    }
  }
  u32 length = 4;
  u8 buf[4];
  EXPECT_EQ(McuPskReadSpecificData(nullptr, link_->Link(), kHostType, buf, &length), -0x100001);
  const auto& sent = link_->SentCommands();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].payload, (Bytes{0x02, 0x00, 0x01, 0xBB, 0, 0, 0, 0}));
}

}  // namespace
