/*
 * Simulates a fingerprint MCU behind USB bulk transfers. Packets from the host are assembled into
 * frames and checked, and good commands go to a table of handlers that change the MCU's state and
 * describe the answer. Acknowledgements, replies, messages of the MCU's own and USB restarts are
 * then queued with a due time and run by one timeline thread. A single non-recursive mutex guards
 * the shared state, so code that holds it must not call methods that lock it again. Injected
 * faults alter the answers, not the handling of the command.
 */
#include "mcu_sim.h"

#include <cstdio>

namespace mcusim {

namespace {

// Reads two bytes with no length check, so callers test the size first.
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

void PutLe16(Bytes* b, uint32_t v) {
  b->push_back(static_cast<uint8_t>(v & 0xFF));
  b->push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
}

void PutLe32(Bytes* b, uint32_t v) {
  PutLe16(b, v & 0xFFFF);
  PutLe16(b, v >> 16);
}

// The receiver's rule: command + both bytes of the message length + every
// data byte (payload and checksum) sum to 0xAA; 0x88 as the last byte skips
// the check.
bool MessageSumOk(uint8_t cmd, const uint8_t* data, size_t total) {
  // Must come first: with a total of 0 the next line would index before the data.
  if (total == 0) return false;
  if (data[total - 1] == 0x88) return true;
  uint32_t sum = cmd + (total & 0xFF) + ((total >> 8) & 0xFF);
  for (size_t i = 0; i < total; ++i) sum += data[i];
  return (sum & 0xFF) == 0xAA;
}

}  // namespace

namespace wire {

// The sum is kept modulo 256. OnBulkOut compares it with the fourth byte of a frame's first
// packet.
uint8_t HeaderSum(uint8_t type, uint16_t length) {
  return static_cast<uint8_t>(type + (length & 0xFF) + (length >> 8));
}

// Chosen so that the sum in MessageSumOk ends in 0xAA. For command 0xA8 without payload the
// message length is 1, the sum 0xA8 + 1 = 0xA9, and the checksum 0xAA - 0xA9 = 0x01.
uint8_t Checksum(uint8_t cmd, const Bytes& payload) {
  const uint32_t msgLen = static_cast<uint32_t>(payload.size()) + 1;
  uint32_t sum = cmd + (msgLen & 0xFF) + ((msgLen >> 8) & 0xFF);
  for (uint8_t b : payload) sum += b;
  return static_cast<uint8_t>(0xAA - sum);
}

Bytes CmdFrame(uint8_t cmd, const Bytes& payload, bool checksum) {
  Bytes f;
  // Two lengths are in play: the frame length counts command, length field, payload and checksum,
  // the message length only payload and checksum. A payload of 2 bytes gives a frame length of 6,
  // a message length of 3 and, with the 4 header bytes, 10 bytes in all.
  const uint32_t frameLen = static_cast<uint32_t>(payload.size()) + 4;
  f.push_back(kCmdFrame);
  PutLe16(&f, frameLen);
  f.push_back(HeaderSum(kCmdFrame, static_cast<uint16_t>(frameLen)));
  f.push_back(cmd);
  PutLe16(&f, static_cast<uint32_t>(payload.size()) + 1);
  f.insert(f.end(), payload.begin(), payload.end());
  f.push_back(checksum ? Checksum(cmd, payload) : 0x88);
  return f;
}

// A record follows the 4-byte header directly, with no command, message length or checksum. The
// length field has 16 bits, so a record can be at most 65535 bytes.
Bytes TlsFrame(const Bytes& record) {
  Bytes f;
  f.push_back(kTlsFrame);
  PutLe16(&f, static_cast<uint32_t>(record.size()));
  f.push_back(HeaderSum(kTlsFrame, static_cast<uint16_t>(record.size())));
  f.insert(f.end(), record.begin(), record.end());
  return f;
}

std::vector<Bytes> Packets(const Bytes& frame) {
  std::vector<Bytes> out;
  for (size_t off = 0; off < frame.size(); off += kPacket) {
    // Each packet starts out as zeros, so the unused end of the last one is zero padding. An empty
    // frame gives no packets.
    Bytes p(kPacket, 0);
    const size_t n = std::min(kPacket, frame.size() - off);
    std::copy(frame.begin() + static_cast<long>(off), frame.begin() + static_cast<long>(off + n), p.begin());
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace wire

McuSim::McuSim(uint16_t productId) : productId_(productId) {
  SetChipId(0x00220C01);
  image_ = Bytes{0x00, 0x00, 0x00, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44};
  InstallDefaults();
  // Started last, so the thread finds the state and the handler table complete; InstallDefaults
  // can therefore fill the table without the lock.
  timeline_thread_ = std::thread([this] { TimelineLoop(); });
}

McuSim::~McuSim() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the lock so that the thread cannot miss it between its check and its wait. A
    // function already running is finished before the join returns; entries still queued are
    // dropped.
    quit_ = true;
  }
  cv_.notify_all();
  timeline_thread_.join();
}

// ---- the opcode table ---------------------------------------------------------
// Every command the MCU knows has one entry here. A handler runs under the
// simulator's lock: it may read and change the MCU's state but must not
// call the public methods.

void McuSim::InstallDefaults() {
  // Handlers capture this helper by value because they outlive InstallDefaults.
  auto reply = [](uint8_t code, Bytes data) { return Response{true, code, std::move(data), nullptr}; };

  // No-op: the driver does not wait for anything.
  handlers_[0x00] = [](const Command&) { return Response{}; };
  // Image capture: the frame, as the chip delivers it.
  auto image = [this, reply](const Command& c) { return reply(c.code, image_); };
  handlers_[0x20] = image;
  handlers_[0x22] = image;
  // Sleep mode: kind 0x01, flag 0x00.
  handlers_[0x60] = [this](const Command& c) {
    if (c.payload != Bytes{0x01, 0x00}) return Response{};
    sleeping_ = true;
    return Response{true, std::nullopt, {}, nullptr};
  };
  // Register write and read (16-bit registers, high byte first on the wire).
  handlers_[0x80] = [this](const Command& c) {
    // Byte 0 is not looked at, the address is in bytes 1 and 2, low byte first, and the values
    // start at byte 3.
    if (c.payload.size() < 3) return Response{};
    uint16_t addr = Le16(&c.payload[1]);
    // Each value goes two addresses further on. The payload 00 20 01 12 34 56 78 sets register
    // 0x0120 to 0x1234 and 0x0122 to 0x5678; a single byte left at the end is ignored.
    for (size_t i = 3; i + 1 < c.payload.size(); i += 2, addr = static_cast<uint16_t>(addr + 2)) {
      registers_[addr] = static_cast<uint16_t>((c.payload[i] << 8) | c.payload[i + 1]);
    }
    return Response{true, std::nullopt, {}, nullptr};
  };
  handlers_[0x82] = [this, reply](const Command& c) {
    if (c.payload.size() != 5) return Response{};
    const uint16_t addr = Le16(&c.payload[1]);
    const uint16_t len = Le16(&c.payload[3]);
    Bytes data;
    // The length is in bytes, and each register gives its high byte first. Reading 4 bytes at
    // address 0 with the constructor's chip id 0x00220C01 gives 0C 01 00 22. With an odd length
    // the last register gives only its high byte.
    for (uint16_t off = 0; off < len; off = static_cast<uint16_t>(off + 2)) {
      const uint16_t word = ReadRegister(static_cast<uint16_t>(addr + off));
      data.push_back(static_cast<uint8_t>(word >> 8));
      if (off + 1 < len) data.push_back(static_cast<uint8_t>(word & 0xFF));
    }
    return reply(0x82, data);
  };
  handlers_[0x94] = [this, reply](const Command&) { return reply(0x94, Bytes{gpio_, 0x00}); };
  // Device information: two zero bytes; status and 12 information bytes.
  handlers_[0x98] = [this, reply](const Command& c) {
    if (c.payload.size() != 2) return Response{};
    return reply(0x98, deviceInfo_);
  };
  // Driver state: acknowledged by the built-in sensor's MCU, not by the
  // keyboard's.
  handlers_[0x96] = [this](const Command& c) {
    if (c.payload.size() != 2) return Response{};
    drvState_ = c.payload[0];
    return Response{!Keyboard(), std::nullopt, {}, nullptr};
  };
  handlers_[0x97] = [this](const Command& c) {
    if (c.payload.size() != 2) return Response{};
    drvState_ = c.payload[0];
    return Response{!Keyboard(), std::nullopt, {}, nullptr};
  };
  // Resets: the MCU reset leaves and rejoins USB; the sensor reset answers
  // with the interrupt status.
  handlers_[0xA2] = [this, reply](const Command& c) {
    if (c.payload.size() != 2) return Response{};
    // The kind is sent low byte first, so 0x1405 arrives as 05 14.
    const uint16_t kind = Le16(c.payload.data());
    if (kind == 0x1405) {
      ++sensorResets_;
      Bytes irq;
      PutLe32(&irq, irqStatus_);
      return reply(0xA2, irq);
    }
    if (kind == 0x3202 || kind == 0x3203) {
      ++mcuResets_;
      if (kind == 0x3203) ++sensorResets_;
      // The restart is handed back as follow-up work because Reenumerate takes the mutex, which is
      // already held while a handler runs; calling it here would deadlock.
      return Response{false, std::nullopt, {}, [this] { Reenumerate(); }};
    }
    return Response{};
  };
  handlers_[0xA4] = [reply](const Command&) { return reply(0xA4, Bytes{0x01, 0x00}); };
  // The text is sent without a terminating zero byte.
  handlers_[0xA8] = [this, reply](const Command&) { return reply(0xA8, Bytes(version_.begin(), version_.end())); };
  handlers_[0xAC] = [this](const Command& c) {
    if (c.payload.size() != 2) return Response{};
    lowPower_ = c.payload[0];
    return Response{!Keyboard(), std::nullopt, {}, nullptr};
  };
  // MCU state: 22 bytes on the keyboard (POV image valid in bit 0 of byte
  // 1), 10 bytes otherwise (bit 0 of byte 0).
  handlers_[0xAE] = [this, reply](const Command& c) {
    if (c.payload != Bytes{0x55}) return Response{};
    Bytes state(Keyboard() ? 22 : 10, 0);
    state[Keyboard() ? 1 : 0] = povValid_ ? 0x01 : 0x00;
    return reply(0xAE, state);
  };
  // POV image: the keyboard answers under 0xD2 (the host takes it as an
  // image message), the others as an image message.
  handlers_[0xD2] = [this, reply](const Command&) { return reply(Keyboard() ? 0xD2 : 0x20, povImage_); };
}

int McuSim::OnBulkOut(const Bytes& bytes) {
  std::vector<Bytes> frames;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Kept before any check, so OutPackets also shows packets that are malformed or arrive while
    // the MCU is silent.
    outPackets_.push_back(bytes);
    if (silent_) return 0;
    if (assembling_.empty()) {
      // Only a packet that starts a frame is checked for a header; later ones are appended as they
      // are. A packet that fails is dropped whole, and the next one is again taken as a possible
      // start.
      if (bytes.size() < 4 || (bytes[0] != wire::kCmdFrame && bytes[0] != wire::kTlsFrame) ||
          wire::HeaderSum(bytes[0], Le16(&bytes[1])) != bytes[3]) {
        ++badFrames_;
        return 0;
      }
      const size_t len = Le16(&bytes[1]);
      expected_ = 4 + len;
    }
    assembling_.insert(assembling_.end(), bytes.begin(), bytes.end());
    if (assembling_.size() >= expected_) {
      assembling_.resize(expected_);  // the rest of the last packet is padding
      frames.push_back(std::move(assembling_));
      // A moved-from vector has no guaranteed content, and the test for a new frame relies on this
      // one being empty.
      assembling_.clear();
      expected_ = 0;
    }
  }
  // Done after the lock is released, since HandleFrame and what it calls take it themselves.
  for (const Bytes& f : frames) HandleFrame(f);
  return 0;
}

void McuSim::HandleFrame(const Bytes& frame) {
  if (frame[0] == wire::kTlsFrame) {
    // TLS records are the secure channel's business; without a handler
    // they are dropped.
    std::function<void(const Bytes&)> tls;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Copied out so that the handler runs without the lock and may call the public methods.
      tls = tlsHandler_;
    }
    if (tls) tls(Bytes(frame.begin() + 4, frame.end()));
    return;
  }
  // The smallest command frame: 4 header bytes, the command, 2 length bytes and the checksum.
  if (frame.size() < 8) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++badFrames_;
    return;
  }
  const uint8_t code = frame[4];
  const size_t total = Le16(&frame[5]);
  // The message may be shorter than the frame, but never reach past its end.
  if (total == 0 || 7 + total > frame.size() || !MessageSumOk(code, &frame[7], total)) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++badFrames_;
    return;
  }
  // The message length includes the checksum, which is left off the payload here.
  HandleCommand(Command{code, Bytes(frame.begin() + 7, frame.begin() + 7 + static_cast<long>(total) - 1)});
}

void McuSim::HandleCommand(const Command& cmd) {
  Response r;
  Fault fault;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    received_.push_back(cmd);
    // Every command but the sleep command wakes the MCU, so a repeated sleep command does not
    // count as a wakeup.
    if (sleeping_ && cmd.code != 0x60) {
      sleeping_ = false;
      ++wakeups_;
    }
    auto h = handlers_.find(cmd.code);
    if (h != handlers_.end()) r = h->second(cmd);
    // At most one fault applies to a command: the oldest one for its code. With times at 2 it
    // affects two such commands and is then erased. The loop has to end there, as erasing
    // invalidates the iterator.
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
      if (it->cmd != cmd.code) continue;
      fault = *it;
      if (--it->times <= 0) faults_.erase(it);
      break;
    }
  }
  cv_.notify_all();
  // Answers due at the same time go out in the order they are queued.
  auto ack = [&] {
    if (!r.ack || fault.dropAck) return;
    const uint8_t flags = fault.powerLost ? 0x02 : 0x00;
    Bytes frame = wire::CmdFrame(wire::kAck, fault.ackWithoutCmd ? Bytes{flags} : Bytes{cmd.code, flags});
    if (fault.corruptAck) frame.back() ^= 0x5A;
    // When the reply goes first, the acknowledgement must not fall due before it. With an
    // acknowledgement delay of 0 and a reply delay of 50 it is queued for 50 ms, behind the reply.
    const int delay = fault.replyBeforeAck ? std::max(fault.ackDelayMs, fault.replyDelayMs) : fault.ackDelayMs;
    Emit(delay, [this, frame] { PushIn(frame); });
  };
  if (!fault.replyBeforeAck) ack();
  // These frames go out at the reply's time even if the command has no reply or the reply is
  // dropped.
  for (const Bytes& extra : fault.beforeReply) Emit(fault.replyDelayMs, [this, extra] { PushIn(extra); });
  if (r.replyCmd && !fault.dropReply) {
    Bytes frame = wire::CmdFrame(*r.replyCmd, r.reply);
    if (fault.corruptReply) frame.back() ^= 0x5A;
    Emit(fault.replyDelayMs, [this, frame] { PushIn(frame); });
  }
  if (fault.replyBeforeAck) ack();
  // The later of the two delays puts the follow-up behind both answers, so a restart does not
  // overtake them.
  if (r.after) Emit(std::max(fault.ackDelayMs, fault.replyDelayMs), r.after);
}

// ---- messages of the MCU's own -------------------------------------------------

void McuSim::SendMessage(uint8_t cmd, const Bytes& payload, bool checksum) {
  SendFrame(wire::CmdFrame(cmd, payload, checksum));
}

void McuSim::SendFrame(const Bytes& frame) {
  if (silent_) return;
  Emit(0, [this, frame] { PushIn(frame); });
}

// A finger event wakes a sleeping MCU just as a command does. The payload is the interrupt code
// and the touch flag, each low byte first, then the samples.
void McuSim::SendFingerEvent(uint8_t cmd, uint16_t interruptCode, uint16_t touchFlag, const Bytes& samples) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (sleeping_) {
      sleeping_ = false;
      ++wakeups_;
    }
  }
  Bytes data;
  PutLe16(&data, interruptCode);
  PutLe16(&data, touchFlag);
  data.insert(data.end(), samples.begin(), samples.end());
  SendMessage(cmd, data);
}

// Only runs the unplug hook, taken as it is set at this moment; unlike Reenumerate it resets no
// MCU state and does not plug back in.
void McuSim::Disconnect() {
  std::function<void()> unplug;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    unplug = unplug_;
  }
  Emit(0, [unplug] {
    if (unplug) unplug();
  });
}

// Runs on the timeline: the MCU restarts, drops what it had queued, leaves
// USB and comes back.
void McuSim::Reenumerate() {
  std::function<void()> unplug;
  std::function<void()> replug;
  int leave;
  int back;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    unplug = unplug_;
    replug = replug_;
    leave = leaveMs_;
    back = backMs_;
    // Registers, images, the low-power value and the counters survive a restart.
    drvState_ = 0;
    sleeping_ = false;
    assembling_.clear();
    expected_ = 0;
  }
  usbsim::InItem dropped;
  // Empties only what was already pushed towards the host; answers still waiting on the timeline
  // stay there.
  while (PopIn(&dropped)) {
  }
  Emit(leave, [unplug] {
    if (unplug) unplug();
  });
  // Both times count from now: leaving after 50 ms and coming back 200 ms later puts the replug at
  // 250 ms.
  Emit(leave + back, [replug] {
    if (replug) replug();
  });
}

// Takes the mutex, so it must not be called from a handler. The notification matters when the new
// entry is due before the one the timeline thread is sleeping towards.
void McuSim::Emit(int delayMs, std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    timeline_.emplace(std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs), std::move(fn));
  }
  cv_.notify_all();
}

void McuSim::TimelineLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!quit_) {
    if (timeline_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto first = timeline_.begin();
    if (std::chrono::steady_clock::now() < first->first) {
      cv_.wait_until(lock, first->first);
      // Looks at the queue afresh after each wait, because an earlier entry may have been added or
      // the wait may have ended early.
      continue;
    }
    std::function<void()> fn = std::move(first->second);
    timeline_.erase(first);
    // Tells WaitIdle that work is still going on, since the entry has already left the queue.
    busy_ = true;
    // Released while the function runs, because functions such as Reenumerate lock the mutex and
    // queue further entries.
    lock.unlock();
    fn();
    lock.lock();
    busy_ = false;
    cv_.notify_all();
  }
}

// Takes no lock, as it is called from handlers that run with it held. Registers never written read
// as 0.
uint16_t McuSim::ReadRegister(uint16_t address) {
  auto it = registers_.find(address);
  return it != registers_.end() ? it->second : 0;
}

// ---- configuration and state ---------------------------------------------------

void McuSim::SetUsbHooks(std::function<void()> unplug, std::function<void()> replug) {
  std::lock_guard<std::mutex> lock(mutex_);
  unplug_ = std::move(unplug);
  replug_ = std::move(replug);
}

// Replaces a built-in handler too. The new one runs under the lock and must keep to the rules of
// the opcode table.
void McuSim::SetHandler(uint8_t opcode, Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handlers_[opcode] = std::move(handler);
}

// Returns a copy, so a test can wrap the current handler in one of its own; an opcode without an
// entry gives an empty handler, to be tested before calling.
McuSim::Handler McuSim::GetHandler(uint8_t opcode) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = handlers_.find(opcode);
  return it != handlers_.end() ? it->second : Handler();
}

void McuSim::SetTlsHandler(std::function<void(const Bytes& record)> handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  tlsHandler_ = std::move(handler);
}

void McuSim::InjectFault(const Fault& fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.push_back(fault);
}

void McuSim::SetSilent(bool silent) {
  std::lock_guard<std::mutex> lock(mutex_);
  silent_ = silent;
  // Drops a half-received frame, so the next packet taken after the change has to start a new one.
  // Answers already on the timeline are still delivered.
  assembling_.clear();
  expected_ = 0;
}

void McuSim::SetVersion(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  version_ = text;
}

// The low half goes to register 0 and the high half to register 2: 0x00220C01 becomes 0x0C01 and
// 0x0022.
void McuSim::SetChipId(uint32_t chipId) {
  std::lock_guard<std::mutex> lock(mutex_);
  registers_[0] = static_cast<uint16_t>(chipId & 0xFFFF);
  registers_[2] = static_cast<uint16_t>(chipId >> 16);
}

void McuSim::SetRegister(uint16_t address, uint16_t value) {
  std::lock_guard<std::mutex> lock(mutex_);
  registers_[address] = value;
}

void McuSim::SetPovImage(bool valid, const Bytes& image) {
  std::lock_guard<std::mutex> lock(mutex_);
  povValid_ = valid;
  povImage_ = image;
}

void McuSim::SetImage(const Bytes& image) {
  std::lock_guard<std::mutex> lock(mutex_);
  image_ = image;
}

void McuSim::SetIrqStatus(uint32_t status) {
  std::lock_guard<std::mutex> lock(mutex_);
  irqStatus_ = status;
}

void McuSim::SetGpioStatus(uint8_t status) {
  std::lock_guard<std::mutex> lock(mutex_);
  gpio_ = status;
}

void McuSim::SetDeviceInfo(const Bytes& reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  deviceInfo_ = reply;
}

// The delays are read when a restart runs, not when its command arrives.
void McuSim::SetReenumDelays(int leaveMs, int backMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  leaveMs_ = leaveMs;
  backMs_ = backMs;
}

uint8_t McuSim::DrvState() {
  std::lock_guard<std::mutex> lock(mutex_);
  return drvState_;
}

bool McuSim::Sleeping() {
  std::lock_guard<std::mutex> lock(mutex_);
  return sleeping_;
}

int McuSim::Wakeups() {
  std::lock_guard<std::mutex> lock(mutex_);
  return wakeups_;
}

int McuSim::LowPowerDisable() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lowPower_;
}

int McuSim::McuResets() {
  std::lock_guard<std::mutex> lock(mutex_);
  return mcuResets_;
}

int McuSim::SensorResets() {
  std::lock_guard<std::mutex> lock(mutex_);
  return sensorResets_;
}

// Counts bad headers, command frames that are too short, and messages with a wrong length or sum.
int McuSim::BadFrames() {
  std::lock_guard<std::mutex> lock(mutex_);
  return badFrames_;
}

// Holds only commands that passed the checks, including those without a handler. It is returned as
// a copy because the list may grow meanwhile.
std::vector<Command> McuSim::Received() {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

std::vector<Bytes> McuSim::OutPackets() {
  std::lock_guard<std::mutex> lock(mutex_);
  return outPackets_;
}

size_t McuSim::CountReceived(uint8_t opcode) {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const Command& c : received_) n += c.code == opcode ? 1 : 0;
  return n;
}

// Counts from the start of the simulator's life, not from this call: after three such commands,
// waiting for the next one needs a count of 4. It returns once the command is handled, when its
// answers may still be queued.
bool McuSim::WaitReceived(uint8_t opcode, size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] {
    size_t n = 0;
    for (const Command& c : received_) n += c.code == opcode ? 1 : 0;
    return n >= count;
  });
}

bool McuSim::WaitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Also waits for delayed answers and for the replug of a restart. Called from a function on the
  // timeline it could only time out, as that function itself keeps the simulator busy.
  return cv_.wait_for(lock, timeout, [&] { return timeline_.empty() && !busy_; });
}

}  // namespace mcusim
