// Benchmark through the simulated bridge: command round trips per second
// through the I/O hub and the USB reader, and bulk IN throughput for a
// 40 KB image; the simulator's own cost is measured separately with plain
// libusb calls against the same bridge. --quick runs a few iterations only
// (the smoke run under ctest).
#include <libusb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "usb_link.h"

namespace {

using Clock = std::chrono::steady_clock;
using hublink::Bytes;

double Seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

constexpr size_t kImage = 40 * 1024;

// The image as the bridge sends it: 64-byte packets, at most one reader
// buffer per transfer.
void PushImage(usbsim::DeviceModel& model) {
  static const Bytes image = [] {
    Bytes b(kImage);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 13);
    return b;
  }();
  for (size_t off = 0; off < image.size(); off += USB_READER_BUFFER_SIZE) {
    const size_t n = std::min<size_t>(USB_READER_BUFFER_SIZE, image.size() - off);
    model.PushIn(Bytes(image.begin() + static_cast<long>(off), image.begin() + static_cast<long>(off + n)));
  }
}

// Plain libusb against the bridge: what the simulator costs by itself.
void SimulatorAlone(int rounds, int images) {
  usbtb::UsbTestbed testbed;
  auto model = std::make_shared<usbsim::ScriptedModel>(usbsim::ScriptedModel::Mode::Echo);
  usbsim::UsbSim sim(testbed, model);
  libusb_context* ctx = nullptr;
  libusb_init(&ctx);
  libusb_device_handle* h = libusb_open_device_with_vid_pid(ctx, usbtb::kVendorId, usbtb::kProductId);
  libusb_claim_interface(h, 0);
  uint8_t out[64] = {1};
  static uint8_t in[USB_READER_BUFFER_SIZE];
  int moved = 0;
  auto t0 = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    // A command and its two reads (acknowledgement and reply), as the
    // product's round trip has.
    libusb_bulk_transfer(h, 0x01, out, 64, &moved, 1000);
    model->PushIn(Bytes{0xB0});
    libusb_bulk_transfer(h, 0x81, in, sizeof in, &moved, 1000);
    libusb_bulk_transfer(h, 0x81, in, sizeof in, &moved, 1000);
  }
  const double rt = Seconds(t0);
  model->SetMode(usbsim::ScriptedModel::Mode::Silent);
  size_t bytes = 0;
  t0 = Clock::now();
  for (int i = 0; i < images; ++i) {
    PushImage(*model);
    size_t got = 0;
    while (got < kImage && libusb_bulk_transfer(h, 0x81, in, sizeof in, &moved, 1000) == 0) got += moved;
    bytes += got;
  }
  const double it = Seconds(t0);
  std::printf("simulator alone (plain libusb): %.0f round trips/s (write + 2 reads), IN %.1f MB/s (%d x 40 KB)\n",
              rounds / rt, bytes / it / 1e6, images);
  libusb_release_interface(h, 0);
  libusb_close(h);
  libusb_exit(ctx);
}

void ThroughTheProduct(int rounds, int images) {
  usbtb::UsbTestbed testbed;
  hublink::UsbLink link(testbed);
  link.model().SetResponder([](uint8_t, const Bytes&, Bytes* reply) {
    *reply = Bytes(8, 0x5A);
    return true;
  });
  uint8_t payload[4] = {0};
  uint8_t buf[64];
  int ok = 0;
  auto t0 = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    uint32_t got = sizeof buf;
    ok += IoHubMcuSendCmd(link.hub(), 0xA8, payload, 4, buf, &got, 200, 1500) == 1 ? 1 : 0;
  }
  const double rt = Seconds(t0);

  std::mutex m;
  std::condition_variable cv;
  size_t received = 0;
  link.SetRawSink([&](const uint8_t*, uint32_t n) {
    std::lock_guard<std::mutex> lock(m);
    received += n;
    cv.notify_all();
  });
  t0 = Clock::now();
  for (int i = 0; i < images; ++i) {
    PushImage(link.sim().Model());
    std::unique_lock<std::mutex> lock(m);
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return received >= kImage * static_cast<size_t>(i + 1); });
  }
  const double it = Seconds(t0);
  std::printf("through hub + reader: %.0f command round trips/s (%d/%d ok), IN %.1f MB/s (%d x 40 KB)\n", rounds / rt,
              ok, rounds, received / it / 1e6, images);
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const int rounds = quick ? 20 : 2000;
  const int images = quick ? 5 : 200;
  SimulatorAlone(rounds, images);
  ThroughTheProduct(rounds, images);
  return 0;
}
