// A scripted MCU behind the I/O hub for hub tests: the hub's SendCmd writes
// to it, and a responder thread plays the MCU message dispatcher, sending
// acknowledgements and replies back through the hub's notify operations
// after scripted delays.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "iohub/io_hub.h"

namespace hubtest {

using Bytes = std::vector<uint8_t>;

struct Action {
  enum Kind { Ack, Reply, ReplyNoProcess } kind;
  int delayMs;  // after the command was written
  uint16_t cmd = 0;
  Bytes data;
  int processAfterMs = 0;  // the dispatcher's parsing takes this long
};

inline Action AckIn(int ms) { return Action{Action::Ack, ms, 0, {}, 0}; }
inline Action ReplyIn(int ms, uint16_t cmd, Bytes data) { return Action{Action::Reply, ms, cmd, std::move(data), 0}; }
inline Action SlowReplyIn(int ms, uint16_t cmd, Bytes data, int processAfterMs) {
  return Action{Action::Reply, ms, cmd, std::move(data), processAfterMs};
}
// The dispatcher takes the request but never finishes processing it.
inline Action ReplyUnprocessedIn(int ms, uint16_t cmd) { return Action{Action::ReplyNoProcess, ms, cmd, {}, 0}; }

struct Written {
  uint16_t cmd;
  Bytes payload;
};

// What the dispatcher saw for one reply.
struct Delivery {
  uint16_t cmd;
  bool gotRequest;
  int32_t status;
};

class FakeMcu {
 public:
  explicit FakeMcu(IoHub* hub);
  ~FakeMcu();

  // Script for the next write of cmd (consumed per write; none: silent).
  void Script(uint16_t cmd, std::vector<Action> actions);
  // Sends a message now as the MCU would on its own.
  void Unsolicited(Action action);
  // The write operation fails for the next n writes.
  void FailWrites(int n);

  std::vector<Written> WrittenLog();
  size_t WriteCount();
  std::vector<Delivery> Deliveries();
  bool WaitIdle(std::chrono::milliseconds timeout);

  static const McuIo kIo;

 private:
  static uint32_t SendCmd(void* ctx, void* target, uint16_t cmd, const uint8_t* out, uint16_t outLen, uint32_t sum);
  void Run();
  void Deliver(const Action& a);

  IoHub* hub_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<uint16_t, std::deque<std::vector<Action>>> scripts_;
  std::multimap<std::chrono::steady_clock::time_point, Action> timeline_;
  std::vector<Written> written_;
  std::vector<Delivery> deliveries_;
  int failWrites_ = 0;
  bool quit_ = false;
  bool busy_ = false;
  std::thread thread_;
};

}  // namespace hubtest
