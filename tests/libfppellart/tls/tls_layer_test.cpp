// The TLS layer against a real mbed TLS client in the same process: suite
// choice, refused peers, the bounded handshake steps, application data,
// re-initialisation and what reaches the log.
#include <mbedtls/ssl_ciphersuites.h>

#include "security/sec_errors.h"
#include "tls_pair.h"

namespace tlstest {
namespace {

const Bytes kKey = {0xa7, 0xe9, 0xc0};

class TlsLayerTest : public ::testing::Test {
 protected:
  void TearDown() override { SecTlsExit(); }
  ServerLink link;
};

struct HandshakeCase {
  const char* name;
  Bytes clientKey;
  std::string identity;
  std::vector<int> suites;
  int minMinor, maxMinor;
  int serverResult;  // 0, or the library's code
  int suite;         // the agreed suite when it succeeds
};

class TlsHandshakeTable : public TlsLayerTest, public ::testing::WithParamInterface<HandshakeCase> {};

TEST_P(TlsHandshakeTable, ServerAgreesOrRefuses) {
  const HandshakeCase& c = GetParam();
  const SecTlsParam p = ServerParam(link, kKey);
  ASSERT_EQ(SecTlsInit(&p, SEC_TLS_SERVER), 0);
  mcusimtls::ClientOptions o;
  o.key = c.clientKey;
  o.identity = c.identity;
  o.suites = c.suites;
  o.minMinor = c.minMinor;
  o.maxMinor = c.maxMinor;
  auto client = MakeClient(link, o);
  const PairResult r = Handshake(*client);
  EXPECT_EQ(r.server, c.serverResult);
  if (c.serverResult == 0) {
    EXPECT_EQ(r.client, 0);
    EXPECT_EQ(r.suite, c.suite);
    EXPECT_EQ(r.state, 16u);
    EXPECT_EQ(SecTlsGetState(), 16);
  } else {
    EXPECT_NE(r.client, 0);
    EXPECT_LT(SecTlsGetState(), 16);
  }
}

constexpr int kPskCbc = MBEDTLS_TLS_PSK_WITH_AES_128_CBC_SHA256;  // 0x00AE
constexpr int kPskGcm = MBEDTLS_TLS_PSK_WITH_AES_128_GCM_SHA256;  // 0x00A8

INSTANTIATE_TEST_SUITE_P(
    Peers, TlsHandshakeTable,
    ::testing::Values(
        // The server's preference decides among the suites offered.
        HandshakeCase{"both_psk_suites", kKey, mcusimtls::kIdentity, {kPskCbc, kPskGcm}, 3, 3, 0, kPskCbc},
        HandshakeCase{"gcm_preferred_by_client", kKey, mcusimtls::kIdentity, {kPskGcm, kPskCbc}, 3, 3, 0, kPskCbc},
        HandshakeCase{"gcm_only", kKey, mcusimtls::kIdentity, {kPskGcm}, 3, 3, 0, kPskGcm},
        HandshakeCase{"cbc_only", kKey, mcusimtls::kIdentity, {kPskCbc}, 3, 3, 0, kPskCbc},
        // A suite the library supports but the server does not offer.
        HandshakeCase{"psk_aes256_only", kKey, mcusimtls::kIdentity,
                      {MBEDTLS_TLS_PSK_WITH_AES_256_CBC_SHA384}, 3, 3, MBEDTLS_ERR_SSL_NO_CIPHER_CHOSEN, 0},
        HandshakeCase{"wrong_key", {0xa7, 0xe9, 0xc1}, mcusimtls::kIdentity, {kPskCbc}, 3, 3,
                      MBEDTLS_ERR_SSL_INVALID_MAC, 0},
        HandshakeCase{"wrong_identity", kKey, "Sojkiq_gcwvqyam", {kPskCbc}, 3, 3,
                      MBEDTLS_ERR_SSL_UNKNOWN_IDENTITY, 0},
        HandshakeCase{"tls11_only", kKey, mcusimtls::kIdentity, {MBEDTLS_TLS_PSK_WITH_AES_128_CBC_SHA}, 2, 2,
                      MBEDTLS_ERR_SSL_BAD_HS_PROTOCOL_VERSION, 0}),
    [](const ::testing::TestParamInfo<HandshakeCase>& i) { return std::string(i.param.name); });

TEST_F(TlsLayerTest, NothingReceivedGivesNoDataAndTheNextCallCompletes) {
  const SecTlsParam p = ServerParam(link, kKey);
  ASSERT_EQ(SecTlsInit(&p, SEC_TLS_SERVER), 0);
  link.waitMs = 0;
  uint32_t state = 99;
  EXPECT_EQ(SecTlsHandshake(&state), -0x60000C);
  EXPECT_LT(state, 16u);
  EXPECT_TRUE(Log().Has("SERVER STATE"));

  link.waitMs = 2000;
  auto client = MakeClient(link, {});
  int clientRet = 1;
  std::thread t([&] { clientRet = client->Handshake(5s); });
  EXPECT_EQ(SecTlsHandshake(&state), 0);
  t.join();
  EXPECT_EQ(clientRet, 0);
  EXPECT_EQ(state, 16u);
}

TEST_F(TlsLayerTest, PeerAlertGivesTheLibrarysCode) {
  const SecTlsParam p = ServerParam(link, kKey);
  ASSERT_EQ(SecTlsInit(&p, SEC_TLS_SERVER), 0);
  // The client's hello, then a fatal handshake_failure alert instead of
  // its key exchange.
  auto client = MakeClient(link, {});
  client->Handshake(0ms);
  const uint8_t alert[] = {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x28};
  link.toServer.Put(alert, sizeof(alert));
  uint32_t state = 0;
  EXPECT_EQ(SecTlsHandshake(&state), MBEDTLS_ERR_SSL_FATAL_ALERT_MESSAGE);
  EXPECT_LT(state, 16u);
}

TEST_F(TlsLayerTest, TenWantReadRunsThenInProgress) {
  const SecTlsParam p = ServerParam(link, kKey);
  ASSERT_EQ(SecTlsInit(&p, SEC_TLS_SERVER), 0);
  link.waitMs = 0;
  link.emptyAnswer = MBEDTLS_ERR_SSL_WANT_READ;
  uint32_t state = 99;
  EXPECT_EQ(SecTlsHandshake(&state), -0x400401);
  EXPECT_EQ(link.recvCalls.load(), 10);
  EXPECT_EQ(state, 1u);  // waiting for the client's hello

  // The caller's retry goes on where the handshake stopped.
  link.waitMs = 2000;
  auto client = MakeClient(link, {});
  std::thread t([&] { client->Handshake(5s); });
  EXPECT_EQ(SecTlsHandshake(&state), 0);
  t.join();

  // Once over, a handshake call answers at once without the transport.
  const int calls = link.recvCalls.load();
  EXPECT_EQ(SecTlsHandshake(&state), 0);
  EXPECT_EQ(link.recvCalls.load(), calls);
  EXPECT_EQ(state, 16u);
}

TEST_F(TlsLayerTest, ApplicationDataBothWays) {
  const SecTlsParam p = ServerParam(link, kKey);
  ASSERT_EQ(SecTlsInit(&p, SEC_TLS_SERVER), 0);
  auto client = MakeClient(link, {});
  ASSERT_EQ(Handshake(*client).server, 0);

  // Client to server: one record per read, whole sizes up to a full record.
  for (size_t size : {1u, 100u, 4096u, 16384u}) {
    Bytes msg(size);
    for (size_t i = 0; i < size; ++i) msg[i] = static_cast<uint8_t>(i * 7 + size);
    ASSERT_EQ(client->Write(msg), 0);
    Bytes got(20000);
    const int r = SecTlsRead(got.data(), static_cast<uint32_t>(got.size()));
    ASSERT_EQ(r, static_cast<int>(size));
    got.resize(size);
    EXPECT_EQ(got, msg);
  }
  // Server to client.
  const Bytes reply = {'r', 'e', 'p', 'l', 'y', 0, 1, 2};
  EXPECT_EQ(SecTlsWrite(reply.data(), static_cast<uint32_t>(reply.size())), static_cast<int>(reply.size()));
  uint8_t buf[64] = {};
  ASSERT_EQ(client->Read(buf, sizeof(buf)), static_cast<int>(reply.size()));
  EXPECT_EQ(Bytes(buf, buf + reply.size()), reply);

  // Nothing more to read: the transport's "nothing" reads as end of data
  // (0); a would-block answer becomes "read again".
  link.waitMs = 0;
  uint8_t none[16];
  EXPECT_EQ(SecTlsRead(none, sizeof(none)), 0);
  link.emptyAnswer = MBEDTLS_ERR_SSL_WANT_READ;
  EXPECT_EQ(SecTlsRead(none, sizeof(none)), -0x400402);
}

TEST_F(TlsLayerTest, FailedSendIsAFailure) {
  const SecTlsParam p = ServerParam(link, kKey);
  ASSERT_EQ(SecTlsInit(&p, SEC_TLS_SERVER), 0);
  auto client = MakeClient(link, {});
  ASSERT_EQ(Handshake(*client).server, 0);
  link.failSends = true;
  const uint8_t data[4] = {1, 2, 3, 4};
  EXPECT_EQ(SecTlsWrite(data, sizeof(data)), MBEDTLS_ERR_SSL_INTERNAL_ERROR);
}

TEST_F(TlsLayerTest, ReadBeforeTheHandshakeIsOverDoesNotRunIt) {
  uint8_t buf[16];
  EXPECT_EQ(SecTlsRead(buf, sizeof(buf)), -0x100001);  // released
  const SecTlsParam p = ServerParam(link, kKey);
  ASSERT_EQ(SecTlsInit(&p, SEC_TLS_SERVER), 0);
  EXPECT_EQ(SecTlsRead(buf, sizeof(buf)), -0x700004);
  EXPECT_EQ(SecTlsWrite(buf, sizeof(buf)), -0x700004);
  EXPECT_EQ(link.recvCalls.load(), 0);
  EXPECT_EQ(link.sendCalls.load(), 0);
  EXPECT_EQ(SecTlsGetState(), 0);
}

TEST_F(TlsLayerTest, SecondInitReleasesTheFirstAndExitClears) {
  const SecTlsParam p = ServerParam(link, kKey);
  ASSERT_EQ(SecTlsInit(&p, SEC_TLS_SERVER), 0);
  auto client = MakeClient(link, {});
  ASSERT_EQ(Handshake(*client).server, 0);
  ASSERT_EQ(SecTlsGetState(), 16);

  // A new server on fresh pipes, without SecTlsExit in between.
  ServerLink link2;
  const SecTlsParam p2 = ServerParam(link2, kKey);
  ASSERT_EQ(SecTlsInit(&p2, SEC_TLS_SERVER), 0);
  EXPECT_EQ(SecTlsGetState(), 0);
  auto client2 = MakeClient(link2, {});
  EXPECT_EQ(Handshake(*client2).server, 0);

  SecTlsExit();
  EXPECT_EQ(SecTlsGetState(), 0);
  uint32_t state = 7;
  EXPECT_LT(SecTlsHandshake(&state), 0);
}

TEST_F(TlsLayerTest, RefusedParameters) {
  EXPECT_EQ(SecTlsInit(nullptr, SEC_TLS_SERVER), -0x100001);
  SecTlsParam p = ServerParam(link, kKey);
  EXPECT_EQ(SecTlsInit(&p, 3), -0x100001);
  EXPECT_EQ(SecTlsGetState(), 0);
  p.f_recv = nullptr;
  EXPECT_EQ(SecTlsInit(&p, SEC_TLS_SERVER), -0x100001);
  p = ServerParam(link, Bytes(33, 1));  // longer than a pre-shared key may be
  EXPECT_EQ(SecTlsInit(&p, SEC_TLS_SERVER), MBEDTLS_ERR_SSL_BAD_INPUT_DATA);
  EXPECT_TRUE(Log().Has("[FAILED] <= tls_server_init error occurred"));
  EXPECT_EQ(SecTlsHandshake(nullptr), -0x100001);
  // Certificate modes with something that is no certificate.
  const Bytes junk = {'n', 'o', 't', 0};
  p = ServerParam(link, junk);
  p.mode = SEC_TLS_MODE_CERT_RSA;
  EXPECT_LT(SecTlsInit(&p, SEC_TLS_SERVER), 0);
  EXPECT_TRUE(Log().Has("ca root mbedtls_x509_crt_parse returned"));
}

// A client built by the layer itself in the pre-shared-key mode offers
// exactly one suite: the GCM one.
TEST(TlsLayerClient, PskClientOffersOnlyGcm) {
  ServerLink link;
  // The layer's client, with the pipes swapped: a plain mbed TLS server
  // would be the peer; it is enough to look at the hello it sends.
  SecTlsParam p = ServerParam(link, kKey);
  ASSERT_EQ(SecTlsInit(&p, SEC_TLS_CLIENT), 0);
  link.waitMs = 0;
  uint32_t state = 0;
  EXPECT_EQ(SecTlsHandshake(&state), -0x60000C);  // hello sent, nothing back
  Bytes hello(512);
  const size_t n = link.toClient.Take(hello.data(), hello.size(), 100ms);
  ASSERT_GT(n, 5u + 4 + 2 + 32 + 1);
  hello.resize(n);
  // Record header 5, handshake header 4, version 2, random 32, session id.
  size_t off = 5 + 4 + 2 + 32;
  off += 1 + hello[off];
  const size_t suitesLen = (hello[off] << 8) | hello[off + 1];
  off += 2;
  std::vector<int> offered;
  for (size_t i = 0; i < suitesLen; i += 2) offered.push_back((hello[off + i] << 8) | hello[off + i + 1]);
  // The renegotiation signalling value may accompany the one suite.
  offered.erase(std::remove(offered.begin(), offered.end(), 0x00FF), offered.end());
  EXPECT_EQ(offered, std::vector<int>{0x00A8});
  SecTlsExit();
}

TEST_F(TlsLayerTest, DebugLevelsAndNoSecretsInTheLog) {
  // A key and a message that are easy to look for, at the highest log
  // threshold the layer accepts.
  const Bytes key(32, 'K');
  const std::string secret = "PLAINTEXT-MARKER-0123456789";
  {
    std::lock_guard<std::mutex> l(Log().m);
    Log().lines.clear();
  }
  const SecTlsParam p = ServerParam(link, key, 10);
  ASSERT_EQ(SecTlsInit(&p, SEC_TLS_SERVER), 0);
  mcusimtls::ClientOptions o;
  o.key = key;
  auto client = MakeClient(link, o);
  ASSERT_EQ(Handshake(*client).server, 0);
  ASSERT_EQ(client->Write(Bytes(secret.begin(), secret.end())), 0);
  uint8_t buf[64] = {};
  ASSERT_EQ(SecTlsRead(buf, sizeof(buf)), static_cast<int>(secret.size()));
  ASSERT_EQ(SecTlsWrite(buf, static_cast<uint32_t>(secret.size())), static_cast<int>(secret.size()));

  std::lock_guard<std::mutex> l(Log().m);
  bool libraryLines = false;
  for (auto& [level, text] : Log().lines) {
    if (level == 9) libraryLines = true;
    EXPECT_EQ(text.find("KKKK"), std::string::npos) << text;
    EXPECT_EQ(text.find("4b 4b 4b"), std::string::npos) << text;
    EXPECT_EQ(text.find("PLAINTEXT"), std::string::npos) << text;
    EXPECT_EQ(text.find("50 4c 41 49"), std::string::npos) << text;
    EXPECT_EQ(text.find("master secret"), std::string::npos) << text;
  }
  EXPECT_TRUE(libraryLines);  // the library's own lines do come through
  bool capped = false;
  for (auto& [level, text] : Log().lines)
    if (text.find("Will ONLY print TLS Internal [ LEVEL 2 ] log.") != std::string::npos) capped = true;
  EXPECT_TRUE(capped);
}

TEST_F(TlsLayerTest, ThresholdSevenDropsTraces) {
  SecLogSetup(7, CaptureLog);  // the set-up's first lines use the log as it was
  {
    std::lock_guard<std::mutex> l(Log().m);
    Log().lines.clear();
  }
  const SecTlsParam p = ServerParam(link, kKey, 7);
  ASSERT_EQ(SecTlsInit(&p, SEC_TLS_SERVER), 0);
  auto client = MakeClient(link, {});
  ASSERT_EQ(Handshake(*client).server, 0);
  std::lock_guard<std::mutex> l(Log().m);
  for (auto& [level, text] : Log().lines) EXPECT_LE(level, 7u) << text;
}

}  // namespace
}  // namespace tlstest
