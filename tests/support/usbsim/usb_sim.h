// The simulated sensor bridge on a umockdev testbed: an ioctl handler on the
// device node serves the usbdevfs requests that libusb makes (capabilities,
// claim and release, driver query, reset, clear halt, URB submit, reap and
// discard) and connects the bulk endpoints to a DeviceModel. The product's
// own libusb code runs unchanged against it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "device_model.h"
#include "usb_testbed.h"

typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;
typedef struct _UMockdevIoctlData UMockdevIoctlData;

namespace usbsim {

// Counters of what the host asked for (read them any time).
struct SimStats {
  std::atomic<uint64_t> submitted{0};
  std::atomic<uint64_t> submittedOut{0};
  std::atomic<uint64_t> submittedIn{0};
  std::atomic<uint64_t> reaped{0};
  std::atomic<uint64_t> emptyReaps{0};
  std::atomic<uint64_t> discarded{0};
  std::atomic<uint64_t> resets{0};
  std::atomic<uint64_t> clearHalts{0};
  std::atomic<uint64_t> claims{0};
  std::atomic<uint64_t> releases{0};
  std::atomic<uint64_t> ioctls{0};
};

class UsbSim {
 public:
  // Adds one bridge to the testbed (present from the start, or announced
  // with an "add" uevent when announce is set) and serves it with model.
  UsbSim(usbtb::UsbTestbed& testbed, std::shared_ptr<DeviceModel> model, bool announce = false);
  // (umockdev announces every added device; announce is passed on to
  // UsbTestbed::AddDevice.)
  ~UsbSim();
  UsbSim(const UsbSim&) = delete;
  UsbSim& operator=(const UsbSim&) = delete;

  // Departure: pending transfers end with ENODEV, every later request on
  // the old connection fails with ENODEV, the "remove" uevent goes out.
  void Unplug();
  // Arrival of the same device (same bus address) with fresh state.
  void Replug();
  bool Plugged() const { return plugged_; }

  const usbtb::UsbDeviceInfo& Device() const { return device_; }
  DeviceModel& Model() { return *model_; }
  SimStats& Stats() { return stats_; }
  // Interfaces the host holds claimed (bit per interface number).
  uint32_t ClaimedInterfaces();
  // True while the IN endpoint holds a submitted, unfinished URB.
  bool InUrbPending();

 private:
  struct Urb;
  static int OnIoctlThunk(UMockdevIoctlBase* handler, UMockdevIoctlClient* client, void* self);
  bool OnIoctl(UMockdevIoctlClient* client);
  void HandleSubmit(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
  void HandleReap(UMockdevIoctlClient* client, UMockdevIoctlData* arg, bool block);
  void HandleDiscard(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
  void Pump();  // matches queued IN items to pending IN URBs, answers reapers
  void PumpLocked();
  void FinishLocked(Urb* urb, int status, const uint8_t* data, size_t len);
  void AnswerReaperLocked(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
  void FailAllLocked(int status);
  struct Grave {
    Urb* urb;
    std::chrono::steady_clock::time_point when;
  };
  std::deque<Grave> graveyard_;  // reaped URBs kept until written back
  void BuryLocked(bool all);
  void Attach();
  void Detach();

  usbtb::UsbTestbed& testbed_;
  std::shared_ptr<DeviceModel> model_;
  usbtb::UsbDeviceInfo device_;
  UMockdevIoctlBase* handler_ = nullptr;
  SimStats stats_;

  std::mutex mutex_;
  uint64_t generation_ = 0;  // bumps on unplug: old URBs never come back
  bool plugged_ = true;
  bool inHalted_ = false;
  bool inShortEnd_ = false;  // the last IN URB ended its transfer early
  uint32_t claimed_ = 0;
  std::deque<Urb*> pendingIn_;  // submitted IN URBs, oldest first
  std::deque<Urb*> done_;       // finished URBs waiting to be reaped
  struct Reaper {
    UMockdevIoctlClient* client;
    UMockdevIoctlData* arg;  // the resolved URB pointer slot
  };
  std::deque<Reaper> reapers_;  // blocking reaps waiting for a URB
  // libusb polls the device with non-blocking reaps; an empty one is held
  // back briefly (answered early when a URB finishes) so that a waiting
  // host does not spin.
  struct HeldReap {
    Reaper reaper;
    std::chrono::steady_clock::time_point deadline;
  };
  std::deque<HeldReap> held_;
  std::condition_variable heldCv_;
  bool quit_ = false;
  std::thread heldThread_;
  void HeldLoop();
};

}  // namespace usbsim
