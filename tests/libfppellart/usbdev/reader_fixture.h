// A USB reader on the simulated sensor bridge, with a listener that records
// what the reader hands over.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "usb_sim.h"
#include "usbdev/usb_reader.h"

namespace readertest {

using usbsim::Bytes;

struct ListenerEvent {
  uint8_t type;
  Bytes data;
};

// Listener runs on the reader's side while the test waits, so mutex_ guards events_ and cv_ wakes
// the waiter. Events are never cleared: a test that wants the next one takes the count first and
// waits for count + 1.
class Recorder {
 public:
  static void Listener(uint8_t type, uint8_t* data, uint32_t length, void* context) {
    auto* self = static_cast<Recorder*>(context);
    std::lock_guard<std::mutex> lock(self->mutex_);
    // The bytes are copied, so an event stays valid whatever the reader does with its buffer
    // afterwards.
    self->events_.push_back(ListenerEvent{type, Bytes(data, data + length)});
    self->cv_.notify_all();
  }
  // Waits until pred(events) holds.
  bool WaitFor(const std::function<bool(const std::vector<ListenerEvent>&)>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> lock(mutex_);
    // pred runs with mutex_ held, so it must not call Events() or any other method that locks it
    // again. On a time-out the result is pred's last answer.
    return cv_.wait_for(lock, timeout, [&] { return pred(events_); });
  }
  bool WaitCount(uint8_t type, size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    return WaitFor([&](const std::vector<ListenerEvent>& ev) { return Count(ev, type) >= count; }, timeout);
  }
  std::vector<ListenerEvent> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  static size_t Count(const std::vector<ListenerEvent>& ev, uint8_t type) {
    size_t n = 0;
    for (const auto& e : ev) n += e.type == type ? 1 : 0;
    return n;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<ListenerEvent> events_;
};

class ReaderFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    UsbReader_setReadTimeout(0);
    model_ = std::make_shared<usbsim::ScriptedModel>(usbsim::ScriptedModel::Mode::Silent);
    sim_ = std::make_unique<usbsim::UsbSim>(testbed_, model_);
    // The reader gets the addresses of errors_ and recorder_, so TearDown must free it before
    // these members go.
    errors_.count = 0;
    errors_.max = 10;
  }
  void TearDown() override {
    // A test that frees the reader itself must set reader_ to null, or it is stopped and freed
    // twice.
    if (reader_ != nullptr) {
      UsbReader_stop(reader_);
      UsbReader_free(reader_);
      reader_ = nullptr;
    }
    sim_.reset();
    UsbReader_setReadTimeout(0);
  }
  void StartReader() {
    ASSERT_EQ(UsbReader_malloc(&reader_), 0);
    ASSERT_EQ(UsbReader_init(reader_, usbtb::kVendorId, usbtb::kProductId, 0, 0x81, 0x01, &errors_), 0);
    // The listener is set before the start so that no early read is missed.
    ASSERT_EQ(UsbReader_setListener(reader_, Recorder::Listener, &recorder_), 0);
    ASSERT_EQ(UsbReader_start(reader_), 0);
  }
  // Atomic because the reader changes the count while the test polls it.
  uint16_t ErrorCount() { return __atomic_load_n(&errors_.count, __ATOMIC_SEQ_CST); }

  usbtb::UsbTestbed testbed_;
  std::shared_ptr<usbsim::ScriptedModel> model_;
  std::unique_ptr<usbsim::UsbSim> sim_;
  UsbErrorCounter errors_{};
  UsbReaderHandle* reader_ = nullptr;
  Recorder recorder_;
};

}  // namespace readertest
