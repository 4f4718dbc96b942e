// The host end of the MCU TLS link on a transport of the test's own (the
// link's send and receive targets are defined here): the link key in force,
// a failed write, and reads that never write to the link.
#include "security/sec_errors.h"
#include "tls/tls_link.h"
#include "tls_pair.h"

namespace tlstest {
namespace {

// The link's transport targets: the "MCU context" is the test's link.
std::atomic<int> g_sendsDuringRead{0};
std::atomic<bool> g_inRead{false};

}  // namespace
}  // namespace tlstest

extern "C" s32 SendTlsPackage(McuContext* ctx, const u8* buffer, u32 length) {
  if (tlstest::g_inRead) ++tlstest::g_sendsDuringRead;
  auto* link = reinterpret_cast<tlstest::ServerLink*>(ctx);
  ++link->sendCalls;
  if (link->failSends) return 0;  // the link reports a failed write as 0 bytes
  link->toClient.Put(buffer, length);
  return static_cast<s32>(length);
}

extern "C" s32 RecvTlsPackage(McuContext* ctx, u8* buffer, u32 length) {
  return tlstest::ServerRecv(reinterpret_cast<tlstest::ServerLink*>(ctx), buffer, length);
}

namespace tlstest {
namespace {

McuContext* AsContext(ServerLink& link) { return reinterpret_cast<McuContext*>(&link); }

class TlsLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_STREQ(getenv("FP_ISOLATED"), "1") << "run inside tests/support/isolate.sh";
    TlsLinkKeyReset();
  }
  void TearDown() override {
    tlslib_exit();
    TlsLinkKeyReset();
    TlsPendingDrop();
  }
  ServerLink link;
};

TEST_F(TlsLinkTest, NoKeySettingsAndNoProvisionedKeyRefusesToStart) {
  EXPECT_EQ(tlslib_server_init(7, AsContext(link)), -0x100009);
  EXPECT_EQ(tlslib_get_state(), 0);
  EXPECT_EQ(link.sendCalls.load(), 0);
}

TEST_F(TlsLinkTest, ProvisionedKeyIsTheServersKey) {
  const Bytes key(32, 0x3C);
  uint8_t none = 0;
  EXPECT_EQ(TlsLinkKeySet(nullptr, 32), 0u);
  EXPECT_EQ(TlsLinkKeySet(&none, 0), 0u);
  const Bytes tooLong(33, 1);
  EXPECT_EQ(TlsLinkKeySet(tooLong.data(), 33), 0u);
  ASSERT_EQ(TlsLinkKeySet(key.data(), 32), 1u);

  // A client with the default key is refused, one with the key accepted.
  ASSERT_EQ(tlslib_server_init(7, AsContext(link)), 0);
  auto stale = MakeClient(link, {});
  EXPECT_NE(Handshake(*stale).server, 0);

  ServerLink link2;
  ASSERT_EQ(tlslib_server_init(7, AsContext(link2)), 0);
  mcusimtls::ClientOptions o;
  o.key = key;
  auto client = MakeClient(link2, o);
  uint32_t state = 0;
  std::thread t([&] { client->Handshake(5s); });
  int r = -1;
  for (int i = 0; i < 10 && r != 0; ++i) r = tlslib_handshake(&state);
  t.join();
  EXPECT_EQ(r, 0);
  EXPECT_EQ(state, 16u);
  EXPECT_EQ(tlslib_exit(), 0);
  EXPECT_EQ(tlslib_get_state(), 0);
}

TEST_F(TlsLinkTest, FailedWriteFailsTheHandshake) {
  const Bytes key(32, 0x11);
  ASSERT_EQ(TlsLinkKeySet(key.data(), 32), 1u);
  ASSERT_EQ(tlslib_server_init(7, AsContext(link)), 0);
  mcusimtls::ClientOptions o;
  o.key = key;
  auto client = MakeClient(link, o);
  link.failSends = true;
  std::thread t([&] { client->Handshake(1s); });
  uint32_t state = 0;
  int r = 0;
  for (int i = 0; i < 10; ++i) {
    r = tlslib_handshake(&state);
    if (r != -0x400401 && r != -0x60000C) break;
  }
  t.join();
  // The server's first flight could not be written: a failure, not a
  // handshake that waits for the client's answer to it.
  EXPECT_EQ(r, -0x200004);
  EXPECT_LT(state, 16u);
}

TEST_F(TlsLinkTest, ABrokenRecordIsNotAnsweredOnTheLink) {
  const Bytes key(32, 0x22);
  ASSERT_EQ(TlsLinkKeySet(key.data(), 32), 1u);
  ASSERT_EQ(tlslib_server_init(7, AsContext(link)), 0);
  mcusimtls::ClientOptions o;
  o.key = key;
  auto client = MakeClient(link, o);
  std::thread t([&] { client->Handshake(5s); });
  uint32_t state = 0;
  int r = -1;
  for (int i = 0; i < 10 && r != 0; ++i) r = tlslib_handshake(&state);
  t.join();
  ASSERT_EQ(r, 0);

  link.toServer.tamper = [](Bytes& b) {
    if (b.size() > 10) b[b.size() - 1] ^= 0x01;
  };
  ASSERT_EQ(client->Write(Bytes(64, 0x77)), 0);
  const int sendsBefore = link.sendCalls.load();
  Bytes buf(256);
  g_inRead = true;
  r = vyx_tls_read2(buf.data(), 256, &state);
  g_inRead = false;
  EXPECT_LT(r, 0);
  // The library would send a "bad record" alert from inside the read.
  EXPECT_EQ(link.sendCalls.load(), sendsBefore);
  EXPECT_EQ(g_sendsDuringRead.load(), 0);
  EXPECT_EQ(TlsPendingTie(buf.data(), 256), 0u);  // nothing kept of the broken record

  // Writes outside a read still go out.
  link.toServer.tamper = nullptr;
  const uint8_t data[3] = {1, 2, 3};
  EXPECT_EQ(SecTlsWrite(data, 3), 3);
  EXPECT_GT(link.sendCalls.load(), sendsBefore);
}

}  // namespace
}  // namespace tlstest
