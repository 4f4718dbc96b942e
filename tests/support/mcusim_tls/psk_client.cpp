/*
 * Runs a TLS client session whose bytes travel through two functions given by the caller instead
 * of a socket. The constructor links random source, configuration and session, and stores the
 * first error; Handshake is the one method that reports it, so callers run it before Write and
 * Read. During each of these the library calls SendThunk and RecvThunk, which forward to the
 * caller's functions. There is no lock here, so threads sharing a client must take turns.
 */
#include "psk_client.h"

#include <mbedtls/ssl_ciphersuites.h>

#include <algorithm>
#include <thread>

namespace mcusimtls {

namespace {
constexpr char kPers[] = "mcusim-psk-client";
}

PskClient::PskClient(const ClientOptions& options, SendFn send, RecvFn recv)
    : send_(std::move(send)), recv_(std::move(recv)), key_(options.key), identity_(options.identity) {
  // All four contexts are initialised before any step can fail, so the destructor can free them
  // even after a failed setup.
  mbedtls_entropy_init(&entropy_);
  mbedtls_ctr_drbg_init(&drbg_);
  mbedtls_ssl_config_init(&conf_);
  mbedtls_ssl_init(&ssl_);
  // One of the eight slots is kept for the terminating 0, so at most seven suites are offered and
  // later ones are dropped.
  const size_t n = std::min(options.suites.size(), sizeof(suites_) / sizeof(suites_[0]) - 1);
  for (size_t i = 0; i < n; ++i) suites_[i] = options.suites[i];
  suites_[n] = 0;
  int ret = mbedtls_ctr_drbg_seed(&drbg_, mbedtls_entropy_func, &entropy_,
                                  reinterpret_cast<const unsigned char*>(kPers), sizeof(kPers) - 1);
  if (ret == 0)
    ret = mbedtls_ssl_config_defaults(&conf_, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                      MBEDTLS_SSL_PRESET_DEFAULT);
  if (ret == 0) {
    mbedtls_ssl_conf_rng(&conf_, mbedtls_ctr_drbg_random, &drbg_);
    mbedtls_ssl_conf_min_version(&conf_, MBEDTLS_SSL_MAJOR_VERSION_3, options.minMinor);
    mbedtls_ssl_conf_max_version(&conf_, MBEDTLS_SSL_MAJOR_VERSION_3, options.maxMinor);
    mbedtls_ssl_conf_ciphersuites(&conf_, suites_);
    ret = mbedtls_ssl_conf_psk(&conf_, key_.data(), key_.size(),
                               reinterpret_cast<const unsigned char*>(identity_.data()), identity_.size());
  }
  if (ret == 0) ret = mbedtls_ssl_setup(&ssl_, &conf_);
  // The library keeps this pointer, so the object must stay at its address.
  if (ret == 0) mbedtls_ssl_set_bio(&ssl_, this, SendThunk, RecvThunk, nullptr);
  setupError_ = ret;
}

PskClient::~PskClient() {
  // Users go before what they use: session, configuration, generator, entropy.
  mbedtls_ssl_free(&ssl_);
  mbedtls_ssl_config_free(&conf_);
  mbedtls_ctr_drbg_free(&drbg_);
  mbedtls_entropy_free(&entropy_);
}

int PskClient::SendThunk(void* self, const unsigned char* buf, size_t len) {
  return static_cast<PskClient*>(self)->send_(buf, len);
}

int PskClient::RecvThunk(void* self, unsigned char* buf, size_t len) {
  return static_cast<PskClient*>(self)->recv_(buf, len);
}

int PskClient::Handshake(std::chrono::milliseconds timeout) {
  if (setupError_ != 0) return setupError_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const int ret = mbedtls_ssl_handshake(&ssl_);
    if (ret != MBEDTLS_ERR_SSL_WANT_READ && ret != MBEDTLS_ERR_SSL_WANT_WRITE) return ret;
    // The deadline is checked between steps only, so a receive function that blocks delays it.
    if (std::chrono::steady_clock::now() > deadline) return ret;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool PskClient::Done() const { return ssl_.state == MBEDTLS_SSL_HANDSHAKE_OVER; }

int PskClient::Suite() const {
  if (!Done()) return 0;
  const char* name = mbedtls_ssl_get_ciphersuite(&ssl_);
  return name != nullptr ? mbedtls_ssl_get_ciphersuite_id(name) : 0;
}

int PskClient::Write(const Bytes& data) {
  size_t off = 0;
  while (off < data.size()) {
    const int ret = mbedtls_ssl_write(&ssl_, data.data() + off, data.size() - off);
    // The offset stays put, so the retry passes the same bytes, as the library requires.
    if (ret == MBEDTLS_ERR_SSL_WANT_WRITE || ret == MBEDTLS_ERR_SSL_WANT_READ) continue;
    if (ret < 0) return ret;
    off += static_cast<size_t>(ret);
  }
  return 0;
}

int PskClient::Read(uint8_t* buffer, size_t length, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const int ret = mbedtls_ssl_read(&ssl_, buffer, length);
    if (ret != MBEDTLS_ERR_SSL_WANT_READ) return ret;
    if (std::chrono::steady_clock::now() > deadline) return ret;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void PskClient::Close() { mbedtls_ssl_close_notify(&ssl_); }

int PskClient::Alert(uint8_t description) {
  return mbedtls_ssl_send_alert_message(&ssl_, MBEDTLS_SSL_ALERT_LEVEL_FATAL, description);
}

}  // namespace mcusimtls
