// An in-process pair for the TLS layer's tests: the layer's server (the one
// process-wide endpoint) and an mbed TLS client on its own thread, joined by
// two byte pipes.
#pragma once

#include <gtest/gtest.h>
#include <mbedtls/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "psk_client.h"
#include "tls/sec_tls.h"

namespace tlstest {

using mcusimtls::Bytes;
using namespace std::chrono_literals;

// A thread-safe byte stream.
class Pipe {
 public:
  void Put(const uint8_t* p, size_t n) {
    std::lock_guard<std::mutex> l(m_);
    Bytes chunk(p, p + n);
    if (tamper) tamper(chunk);
    q_.insert(q_.end(), chunk.begin(), chunk.end());
    cv_.notify_all();
  }
  // Waits up to timeout for bytes; returns how many were taken (maybe 0).
  size_t Take(uint8_t* out, size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> l(m_);
    cv_.wait_for(l, timeout, [&] { return !q_.empty(); });
    const size_t k = std::min(n, q_.size());
    for (size_t i = 0; i < k; ++i) out[i] = q_[i];
    q_.erase(q_.begin(), q_.begin() + static_cast<long>(k));
    return k;
  }
  size_t Size() {
    std::lock_guard<std::mutex> l(m_);
    return q_.size();
  }
  // Changes each chunk as it is put (set before the traffic starts).
  std::function<void(Bytes&)> tamper;

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<uint8_t> q_;
};

// The server's transport: what its receive callback answers when nothing
// has arrived within waitMs (0 = "nothing", or WANT_READ), and counters.
struct ServerLink {
  Pipe toServer;
  Pipe toClient;
  std::atomic<int> emptyAnswer{0};
  std::atomic<int> waitMs{50};
  std::atomic<int> recvCalls{0};
  std::atomic<int> sendCalls{0};
  std::atomic<bool> failSends{false};
};

inline int ServerRecv(void* ctx, unsigned char* buf, size_t len) {
  auto* link = static_cast<ServerLink*>(ctx);
  ++link->recvCalls;
  const size_t n = link->toServer.Take(buf, len, std::chrono::milliseconds(link->waitMs.load()));
  return n == 0 ? link->emptyAnswer.load() : static_cast<int>(n);
}

inline int ServerSend(void* ctx, const unsigned char* buf, size_t len) {
  auto* link = static_cast<ServerLink*>(ctx);
  ++link->sendCalls;
  if (link->failSends) return MBEDTLS_ERR_SSL_INTERNAL_ERROR;
  link->toClient.Put(buf, len);
  return static_cast<int>(len);
}

// Lines of the security log, kept for inspection.
struct LogLines {
  std::mutex m;
  std::vector<std::pair<uint32_t, std::string>> lines;
  bool Has(const std::string& needle) {
    std::lock_guard<std::mutex> l(m);
    for (auto& e : lines)
      if (e.second.find(needle) != std::string::npos) return true;
    return false;
  }
};
inline LogLines& Log() {
  static LogLines log;
  return log;
}
inline void CaptureLog(uint32_t level, const char*, const char*, uint32_t, const char* text) {
  std::lock_guard<std::mutex> l(Log().m);
  Log().lines.emplace_back(level, text ? text : "");
}

// A client on the pipes of a link.
inline std::unique_ptr<mcusimtls::PskClient> MakeClient(ServerLink& link, const mcusimtls::ClientOptions& o) {
  return std::make_unique<mcusimtls::PskClient>(
      o, [&link](const uint8_t* p, size_t n) {
        link.toServer.Put(p, n);
        return static_cast<int>(n);
      },
      [&link](uint8_t* p, size_t n) {
        const size_t k = link.toClient.Take(p, n, 20ms);
        return k == 0 ? MBEDTLS_ERR_SSL_WANT_READ : static_cast<int>(k);
      });
}

inline SecTlsParam ServerParam(ServerLink& link, const Bytes& key, uint32_t threshold = 7) {
  SecTlsParam p{};
  p.mode = SEC_TLS_MODE_PSK;
  p.f_recv = ServerRecv;
  p.f_send = ServerSend;
  p.transport = &link;
  p.logThreshold = threshold;
  p.f_debug_print = CaptureLog;
  p.buf1 = key.data();
  p.len1 = key.size();
  return p;
}

// Outcome of one handshake between the layer's server and a client.
struct PairResult {
  int server = 1;  // last SecTlsHandshake result
  int client = 1;
  int suite = 0;   // as the client agreed it
  uint32_t state = 0;
};

// Runs the server's handshake calls (retrying the codes the link retries)
// while the client runs on its own thread.
inline PairResult Handshake(mcusimtls::PskClient& client, int maxCalls = 40) {
  PairResult r;
  std::thread t([&] {
    r.client = client.Handshake(5s);
    r.suite = client.Suite();
  });
  for (int i = 0; i < maxCalls; ++i) {
    r.server = SecTlsHandshake(&r.state);
    if (r.server != -0x400401 && r.server != -0x60000C) break;
  }
  t.join();
  return r;
}

}  // namespace tlstest
