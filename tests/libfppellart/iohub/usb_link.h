// The I/O hub on the real USB reader and the simulated bridge, with a small
// test protocol: a command goes out as [cmd, len lo, len hi, payload] in
// 64-byte packets; the bridge answers with an acknowledgement read [0xB0]
// and a reply read [cmd, data...]. The reader's listener plays the MCU
// message dispatcher.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "iohub/io_hub.h"
#include "usb_sim.h"
#include "usbdev/usb_reader.h"

namespace hublink {

using usbsim::Bytes;

constexpr uint8_t kAck = 0xB0;

// The bridge side of the test protocol.
class ProtocolModel : public usbsim::DeviceModel {
 public:
  // reply(cmd, payload) gives the reply data; nullopt-like: return false to
  // stay silent.
  using Responder = std::function<bool(uint8_t cmd, const Bytes& payload, Bytes* reply)>;
  int OnBulkOut(const Bytes& bytes) override;
  void SetResponder(Responder r);
  size_t Packets() const { return packets_.load(); }

 private:
  std::mutex mutex_;
  Responder responder_;
  Bytes pending_;  // frame being assembled
  size_t need_ = 0;
  std::atomic<size_t> packets_{0};
};

class UsbLink {
 public:
  explicit UsbLink(usbtb::UsbTestbed& testbed);
  ~UsbLink();
  IoHub* hub() { return hub_; }
  ProtocolModel& model() { return *model_; }
  usbsim::UsbSim& sim() { return *sim_; }
  UsbReaderHandle* reader() { return reader_; }
  // Bytes the listener took that were not protocol messages.
  void SetRawSink(std::function<void(const uint8_t*, uint32_t)> sink);

  static const McuIo kIo;

 private:
  static void Listener(uint8_t type, uint8_t* data, uint32_t length, void* context);
  static uint32_t SendCmd(void* ctx, void* target, uint16_t cmd, const uint8_t* out, uint16_t outLen, uint32_t sum);
  static uint32_t WriteRaw(void* ctx, void* target, const uint8_t* out, uint32_t outLen);

  std::shared_ptr<ProtocolModel> model_;
  std::unique_ptr<usbsim::UsbSim> sim_;
  UsbErrorCounter errors_{0, 10};
  UsbReaderHandle* reader_ = nullptr;
  IoHub* hub_ = nullptr;
  std::mutex sinkMutex_;
  std::function<void(const uint8_t*, uint32_t)> rawSink_;
};

}  // namespace hublink
