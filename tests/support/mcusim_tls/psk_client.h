// A TLS 1.2 client with a pre-shared key on mbed TLS, over transport
// functions that its user supplies: the MCU's end of the secured link in
// the simulated MCU, and the peer of the host's TLS server in tests.
#pragma once

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/ssl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace mcusimtls {

using Bytes = std::vector<uint8_t>;

// The key the host's server uses before provisioning.
inline Bytes DefaultLinkKey() { return {0xa7, 0xe9, 0xc0}; }
constexpr char kIdentity[] = "Sojkiq_gcwvqyal";

struct ClientOptions {
  Bytes key = DefaultLinkKey();
  std::string identity = kIdentity;
  // Offered suites, most preferred first (TLS-PSK-WITH-AES-128-CBC-SHA256,
  // TLS-PSK-WITH-AES-128-GCM-SHA256).
  std::vector<int> suites = {0x00AE, 0x00A8};
  int minMinor = 3;  // protocol version 3.minMinor .. 3.maxMinor (3 = TLS 1.2)
  int maxMinor = 3;
};

class PskClient {
 public:
  // send: writes one record, returns the bytes taken or a negative code.
  // recv: returns bytes, or MBEDTLS_ERR_SSL_WANT_READ when nothing is there
  // yet (the client retries until its deadline).
  using SendFn = std::function<int(const uint8_t*, size_t)>;
  using RecvFn = std::function<int(uint8_t*, size_t)>;

  PskClient(const ClientOptions& options, SendFn send, RecvFn recv);
  ~PskClient();
  PskClient(const PskClient&) = delete;
  PskClient& operator=(const PskClient&) = delete;

  // Runs the handshake to its end; 0 or the library's code.
  int Handshake(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool Done() const;
  // The agreed suite's number (0 before the handshake is over).
  int Suite() const;
  // Writes all bytes as application data (records of at most 16 KB);
  // 0 or the library's code.
  int Write(const Bytes& data);
  // Reads application data: bytes read, or a negative code (WANT_READ after
  // the time-out).
  int Read(uint8_t* buffer, size_t length, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Sends a close notification.
  void Close();
  // Sends a fatal alert with this description (an MCU whose TLS end fails).
  int Alert(uint8_t description);

 private:
  static int SendThunk(void* self, const unsigned char* buf, size_t len);
  static int RecvThunk(void* self, unsigned char* buf, size_t len);

  SendFn send_;
  RecvFn recv_;
  int suites_[8] = {};
  Bytes key_;
  std::string identity_;
  mbedtls_entropy_context entropy_;
  mbedtls_ctr_drbg_context drbg_;
  mbedtls_ssl_config conf_;
  mbedtls_ssl_context ssl_;
  int setupError_ = 0;
};

}  // namespace mcusimtls
