// Handshake time and application-data throughput of the TLS layer: over the
// in-process pair, and over the MCU link to the simulated MCU through the
// USB reader on a umockdev testbed. A program to run by hand:
//   tls_bench            both
//   tls_bench inproc     the in-process pair only
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "common/wq_mem.h"
#include "link_rig.h"
#include "mcutls/mcu_tls.h"
#include "tls/tls_link.h"
#include "tls_pair.h"

namespace {

using Clock = std::chrono::steady_clock;
using tlstest::Bytes;
using namespace std::chrono_literals;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Sorts its own copy, so the caller's samples keep their order. At least one sample is needed,
// since the mean divides by the count and the maximum is the last element. With an even count the
// median is the upper of the two middle values: for 50 samples, index 25, the 26th smallest.
void Report(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  double sum = 0;
  for (double v : ms) sum += v;
  printf("%-44s n=%-4zu mean %7.2f ms  median %7.2f ms  max %7.2f ms\n", what, ms.size(), sum / ms.size(),
         ms[ms.size() / 2], ms.back());
}

void InProcess() {
  const Bytes key(32, 0x42);
  std::vector<double> hs;
  for (int i = 0; i < 50; ++i) {
    // Fresh pipes each round, so no bytes of an earlier session reach the next handshake.
    tlstest::ServerLink link;
    const SecTlsParam p = tlstest::ServerParam(link, key);
    mcusimtls::ClientOptions o;
    o.key = key;
    // The timing covers server set-up, building the client and the handshake, but not the release
    // in SecTlsExit.
    const auto t0 = Clock::now();
    if (SecTlsInit(&p, SEC_TLS_SERVER) != 0) return;
    auto client = tlstest::MakeClient(link, o);
    if (tlstest::Handshake(*client).server != 0) {
      printf("handshake failed\n");
      return;
    }
    hs.push_back(Ms(Clock::now() - t0));
    SecTlsExit();
  }
  Report("in-process: set-up and handshake", hs);

  tlstest::ServerLink link;
  const SecTlsParam p = tlstest::ServerParam(link, key);
  mcusimtls::ClientOptions o;
  o.key = key;
  SecTlsInit(&p, SEC_TLS_SERVER);
  auto client = tlstest::MakeClient(link, o);
  tlstest::Handshake(*client);
  for (size_t record : {1024u, 16384u}) {
    // A multiple of both record sizes, so the writer sends exactly this much: 65536 records of
    // 1024 bytes or 4096 of 16384.
    const size_t total = 64u << 20;
    const Bytes chunk(record, 0x5A);
    Bytes buf(record);
    // Writes from a second thread while this one reads; it borrows the locals by reference, so it
    // is joined before they go.
    std::thread writer([&] {
      for (size_t sent = 0; sent < total; sent += record) client->Write(chunk);
    });
    const auto t0 = Clock::now();
    size_t got = 0;
    while (got < total) {
      const int r = SecTlsRead(buf.data(), static_cast<uint32_t>(buf.size()));
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    const double s = Ms(Clock::now() - t0) / 1000.0;
    writer.join();
    // The rate uses the bytes that really arrived, in units of 10^6, while the total counts in
    // 2^20: a full run of 67108864 bytes shows as 64 MB.
    printf("in-process: client to server, %5zu-byte records   %8.1f MB/s (%zu MB)\n", record,
           static_cast<double>(got) / s / 1e6, got >> 20);
  }
  SecTlsExit();
}

void OverTheLink() {
  tlstest::LinkRig rig;
  if (!rig.Open()) return;
  auto& sim = rig.sim;
  McuContext* ctx = rig.ctx;
  const Bytes key(32, 0x42);
  // Both ends need the same key before the first start, or the handshake is refused.
  TlsLinkKeySet(key.data(), 32);
  mcusimtls::ClientOptions o;
  o.key = key;
  sim->SetClientOptions(o);

  std::vector<double> starts;
  // Nothing stops TLS between rounds: from the second on, each start also replaces the running
  // session.
  for (int i = 0; i < 20; ++i) {
    const auto t0 = Clock::now();
    if (StmMcuStartTls(ctx) != 1) {
      printf("start failed\n");
      break;
    }
    starts.push_back(Ms(Clock::now() - t0));
  }
  // Empty when the very first start failed, which Report cannot take.
  if (!starts.empty()) Report("link: start (request, handshake, unlock)", starts);

  for (size_t size : {4096u, 12000u}) {
    const Bytes image(size, 0x33);
    const int n = 200;
    const auto t0 = Clock::now();
    int ok = 0;
    const size_t before = rig.events.Events().size();
    for (int i = 0; i < n; ++i) {
      sim->SendImage(image);
      // The next image waits for this one to be parsed or for 2 s to pass, so a lost image lowers
      // the rate through the elapsed time too.
      if (rig.events.WaitFor("image", before + static_cast<size_t>(ok) + 1, 2s)) ++ok;
    }
    const double s = Ms(Clock::now() - t0) / 1000.0;
    printf("link: %5zu-byte images, one at a time          %8.1f images/s  %6.2f MB/s (%d/%d)\n", size, ok / s,
           static_cast<double>(ok) * static_cast<double>(size) / s / 1e6, ok, n);
  }
  rig.Close();
  TlsLinkKeyReset();
}

}  // namespace

// The word "link" runs the link part alone; an unknown word runs nothing and still exits with 0.
int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  if (what.empty() || what == "inproc") InProcess();
  if (what.empty() || what == "link") OverTheLink();
  return 0;
}
