// Device side of the simulated sensor bridge: what the bridge does with the
// bytes the host writes to bulk OUT 0x01, and what it has queued for bulk
// IN 0x81.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace usbsim {

using Bytes = std::vector<uint8_t>;

// One completion of a bulk IN transfer: the bytes the host receives in one
// read (a frame of several 64-byte packets ending the transfer counts as one
// item), or a transfer error (a negative errno as the kernel reports it:
// -EPROTO for an I/O error, -EPIPE for a stall).
struct InItem {
  Bytes bytes;
  int status = 0;
};

class DeviceModel {
 public:
  virtual ~DeviceModel() = default;

  // Called on the simulator's thread for every bulk OUT transfer. The
  // result is the transfer's status: 0 delivered, or a negative errno
  // (-EPIPE stalls the endpoint until the host clears the halt).
  virtual int OnBulkOut(const Bytes& bytes) = 0;

  // Queue bytes (or an error) for the host's next bulk IN read. Thread-safe.
  void PushIn(Bytes bytes);
  void PushInError(int status);

  // Used by the simulator.
  bool PopIn(InItem* item);
  void PushFrontIn(InItem item);
  void SetWake(std::function<void()> wake);
  size_t PendingIn();

 private:
  void Wake();
  std::mutex mutex_;
  std::deque<InItem> in_;
  std::function<void()> wake_;
};

// A bridge whose behaviour a test scripts. Every OUT transfer is recorded.
class ScriptedModel : public DeviceModel {
 public:
  enum class Mode {
    Echo,      // every OUT transfer comes back as one IN read
    Scripted,  // each OUT transfer takes the next scripted reply (none left: silent)
    Silent,    // nothing comes back
    StallOut,  // OUT transfers stall
  };

  explicit ScriptedModel(Mode mode = Mode::Echo) : mode_(mode) {}

  int OnBulkOut(const Bytes& bytes) override;

  void SetMode(Mode mode);
  // The IN reads that answer the next OUT transfer (in Scripted mode).
  void AddReply(std::vector<Bytes> reads);
  // Custom behaviour; when set it runs instead of the mode (result as
  // OnBulkOut's).
  void SetHandler(std::function<int(const Bytes&)> handler);

  std::vector<Bytes> Written();
  size_t WrittenCount();
  // Waits until at least count OUT transfers arrived.
  bool WaitWritten(size_t count, std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  Mode mode_;
  std::deque<std::vector<Bytes>> replies_;
  std::function<int(const Bytes&)> handler_;
  std::vector<Bytes> written_;
};

}  // namespace usbsim
