/*
 * Plays the device end of a hub with one responder thread and a timeline of actions sorted by due
 * time. SendCmd runs on the thread that calls it: it logs the write and moves that command's next
 * script onto the timeline. Run takes each action when it falls due and hands it to Deliver, which
 * calls back into the hub. mutex_ guards the scripts, timeline and logs, and cv_ signals both new
 * work and the return to idle.
 */
#include "fake_mcu.h"

namespace hubtest {

namespace {
uint32_t ReadRawUnused(void*, void*, uint8_t*, uint32_t, uint64_t) { return 0; }
uint32_t WriteRawUnused(void*, void*, const uint8_t*, uint32_t) { return 1; }
uint32_t WriteTlsUnused(void*, void*, const uint8_t*, uint32_t) { return 1; }
}  // namespace

const McuIo FakeMcu::kIo = {ReadRawUnused, WriteRawUnused, FakeMcu::SendCmd, WriteTlsUnused};

FakeMcu::FakeMcu(IoHub* hub) : hub_(hub) {
  IoHubSetIo(hub, &kIo, sizeof kIo, this);
  thread_ = std::thread([this] { Run(); });
}

FakeMcu::~FakeMcu() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void FakeMcu::Script(uint16_t cmd, std::vector<Action> actions) {
  // The MCU's acknowledgement names the command it acknowledges.
  for (Action& a : actions) {
    // Deliver treats command 0 as an acknowledgement without a name, so Script(0x82, {AckIn(5)})
    // ends up naming 0x82. Unsolicited skips this step and keeps the 0.
    if (a.kind == Action::Ack && a.cmd == 0) a.cmd = cmd;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  scripts_[cmd].push_back(std::move(actions));
}

void FakeMcu::Unsolicited(Action action) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    timeline_.emplace(std::chrono::steady_clock::now() + std::chrono::milliseconds(action.delayMs), action);
  }
  cv_.notify_all();
}

void FakeMcu::FailWrites(int n) {
  std::lock_guard<std::mutex> lock(mutex_);
  failWrites_ = n;
}

std::vector<Written> FakeMcu::WrittenLog() {
  std::lock_guard<std::mutex> lock(mutex_);
  return written_;
}

size_t FakeMcu::WriteCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return written_.size();
}

std::vector<Delivery> FakeMcu::Deliveries() {
  std::lock_guard<std::mutex> lock(mutex_);
  return deliveries_;
}

bool FakeMcu::WaitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // An action leaves the timeline before it is delivered; busy_ covers that gap.
  return cv_.wait_for(lock, timeout, [&] { return timeline_.empty() && !busy_; });
}

uint32_t FakeMcu::SendCmd(void* ctx, void*, uint16_t cmd, const uint8_t* out, uint16_t outLen, uint32_t) {
  auto* self = static_cast<FakeMcu*>(ctx);
  std::lock_guard<std::mutex> lock(self->mutex_);
  // A refused write leaves no log entry and uses up no script, so the next accepted write still
  // gets it.
  if (self->failWrites_ > 0) {
    --self->failWrites_;
    return 0;
  }
  self->written_.push_back(Written{cmd, Bytes(out, out + outLen)});
  auto it = self->scripts_.find(cmd);
  if (it != self->scripts_.end() && !it->second.empty()) {
    auto now = std::chrono::steady_clock::now();
    // One base time serves the whole script, so delays count from the write and not from the
    // previous action.
    for (auto& a : it->second.front()) self->timeline_.emplace(now + std::chrono::milliseconds(a.delayMs), a);
    it->second.pop_front();
  }
  self->cv_.notify_all();
  return 1;
}

void FakeMcu::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!quit_) {
    if (timeline_.empty()) {
      cv_.notify_all();
      cv_.wait(lock);
      continue;
    }
    auto first = timeline_.begin();
    if (std::chrono::steady_clock::now() < first->first) {
      cv_.wait_until(lock, first->first);
      continue;
    }
    Action a = first->second;
    timeline_.erase(first);
    busy_ = true;
    // Deliver locks mutex_ itself, and holding it here would also block SendCmd on other threads
    // during the callbacks.
    lock.unlock();
    Deliver(a);
    lock.lock();
    busy_ = false;
    cv_.notify_all();
  }
}

// The dispatcher's order for one message.
void FakeMcu::Deliver(const Action& a) {
  if (a.kind == Action::Ack) {
    if (a.cmd != 0) {
      IoHubNotifyAckCmd(hub_, a.cmd);
    } else {
      IoHubNotifyAck(hub_);
    }
    return;
  }
  IoRequest* request = nullptr;
  IoHubNotifyDataIn(hub_, a.cmd, &request);
  Delivery d{a.cmd, request != nullptr, request != nullptr ? IoRequestGetStatus(request) : 0};
  if (a.processAfterMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(a.processAfterMs));
  if (request != nullptr && d.status == IO_STATUS_OK && a.kind == Action::Reply)
    IoHubNotifyDataProcessed(hub_, request, a.cmd, a.data.data(), static_cast<uint32_t>(a.data.size()));
  // An unprocessed reply still gives its request back here.
  if (request != nullptr) IoRequestRelease(request);
  std::lock_guard<std::mutex> lock(mutex_);
  deliveries_.push_back(d);
}

}  // namespace hubtest
