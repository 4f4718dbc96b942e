/*
 * Queues what the simulated device has for the host and implements a device that tests can script.
 * OnBulkOut records a transfer and answers through PushIn, which appends an item and then runs the
 * wake callback so that the simulator can pop it. Base class and ScriptedModel each have their own
 * mutex, and neither is held while a callback or handler runs.
 */
#include "device_model.h"

#include <cerrno>

namespace usbsim {

void DeviceModel::PushIn(Bytes bytes) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    in_.push_back(InItem{std::move(bytes), 0});
  }
  Wake();
}

void DeviceModel::PushInError(int status) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    in_.push_back(InItem{{}, status});
  }
  Wake();
}

bool DeviceModel::PopIn(InItem* item) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (in_.empty()) return false;
  *item = std::move(in_.front());
  in_.pop_front();
  return true;
}

// Puts back the unread rest of an item ahead of newer ones: a 100-byte item read into 64 bytes
// returns as 36. It does not wake the simulator, whose pump loop is the caller.
void DeviceModel::PushFrontIn(InItem item) {
  std::lock_guard<std::mutex> lock(mutex_);
  in_.push_front(std::move(item));
}

size_t DeviceModel::PendingIn() {
  std::lock_guard<std::mutex> lock(mutex_);
  return in_.size();
}

void DeviceModel::SetWake(std::function<void()> wake) {
  std::lock_guard<std::mutex> lock(mutex_);
  wake_ = std::move(wake);
}

// The callback is copied and run unlocked because it leads back into PopIn, which takes the same
// non-recursive mutex.
void DeviceModel::Wake() {
  std::function<void()> wake;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    wake = wake_;
  }
  if (wake) wake();
}

int ScriptedModel::OnBulkOut(const Bytes& bytes) {
  std::function<int(const Bytes&)> handler;
  std::vector<Bytes> reads;
  Mode mode;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    written_.push_back(bytes);
    handler = handler_;
    mode = mode_;
    // A handler leaves the scripted replies untouched for later.
    if (!handler && mode == Mode::Scripted && !replies_.empty()) {
      reads = std::move(replies_.front());
      replies_.pop_front();
    }
  }
  cv_.notify_all();
  if (handler) return handler(bytes);
  switch (mode) {
    case Mode::Echo:
      PushIn(bytes);
      return 0;
    case Mode::Scripted:
      for (auto& r : reads) PushIn(std::move(r));
      return 0;
    case Mode::Silent:
      return 0;
    case Mode::StallOut:
      return -EPIPE;
  }
  return 0;
}

void ScriptedModel::SetMode(Mode mode) {
  std::lock_guard<std::mutex> lock(mutex_);
  mode_ = mode;
}

void ScriptedModel::AddReply(std::vector<Bytes> reads) {
  std::lock_guard<std::mutex> lock(mutex_);
  replies_.push_back(std::move(reads));
}

void ScriptedModel::SetHandler(std::function<int(const Bytes&)> handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handler_ = std::move(handler);
}

std::vector<Bytes> ScriptedModel::Written() {
  std::lock_guard<std::mutex> lock(mutex_);
  return written_;
}

size_t ScriptedModel::WrittenCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return written_.size();
}

// written_ is never cleared, so count is a total since construction; a timeout returns false.
bool ScriptedModel::WaitWritten(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return written_.size() >= count; });
}

}  // namespace usbsim
