/*
 * Turns MCU commands into changes of one shared state and sends back images and finger reports.
 * The constructor installs a handler per opcode; each logs its command, and those that start a
 * capture or arm detection leave the sending to the response's `after` step. Test calls change the
 * same state and then check whether a report has become due. Handlers arrive with the MCU's lock
 * held and then take the chip's, so the chip's lock is always released before a call into the MCU.
 * A register list must be downloaded before arming or capturing can program its section.
 */
#include "chip_sim.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "chip_otp.h"
#include "mcu_tls_sim.h"

namespace chipsim {

using mcusim::Command;
using mcusim::Response;

namespace {

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Only the low 16 bits of v are written, so a longer length would be cut silently.
void PutLe16(Bytes* b, uint32_t v) {
  b->push_back(static_cast<uint8_t>(v & 0xFF));
  b->push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
}

constexpr size_t kImageHeader = 5;

// A plain image message: no checksum byte, the length counts the header
// and the sample.
Bytes ImageFrame(uint8_t cmd, const Bytes& message) {
  Bytes f;
  // The outer length also covers the command byte and the two-byte inner length. A 100-byte sample
  // makes a 105-byte message: the inner length is 105, the outer 108, and the whole frame 112
  // bytes.
  const uint32_t frameLen = static_cast<uint32_t>(message.size()) + 3;
  f.push_back(mcusim::wire::kCmdFrame);
  PutLe16(&f, frameLen);
  f.push_back(mcusim::wire::HeaderSum(mcusim::wire::kCmdFrame, static_cast<uint16_t>(frameLen)));
  f.push_back(cmd);
  PutLe16(&f, static_cast<uint32_t>(message.size()));
  f.insert(f.end(), message.begin(), message.end());
  return f;
}

}  // namespace

// The last word is chosen to bring the sum to zero. The shortest list that passes is 5B 5A: its
// word is 0x5A5B, and 0xA5A5 + 0x5A5B = 0x10000, whose low 16 bits are 0. Empty and odd-sized
// lists fail before any word is read.
bool ConfigChecksumHolds(const Bytes& list) {
  if (list.size() < 2 || list.size() % 2 != 0) return false;
  uint32_t sum = 0xA5A5;
  for (size_t i = 0; i < list.size(); i += 2) sum += Le16(&list[i]);
  return (sum & 0xFFFF) == 0;
}

// The sender keeps a reference to the MCU, which must outlive it. A false result, from no session
// or a failed send, makes SendSample fall back to a plain frame.
TlsSender MakeTlsSender(mcusimtls::TlsMcuSim& mcu) {
  return [&mcu](const Bytes& plaintext) { return mcu.Connected() && mcu.SendRecord(plaintext) == 0; };
}

// Shared by the ChipSim and the handlers it installs, so it can outlive the ChipSim. The MCU is
// held by plain pointer and must still exist whenever something is sent. The fields from the log
// down are guarded by the mutex; mcu, model and the two saved handlers are set in the constructor
// and only read afterwards.
struct ChipSim::State {
  mcusim::McuSim* mcu = nullptr;
  const Model* model = nullptr;
  mcusim::McuSim::Handler mcuSleep;
  mcusim::McuSim::Handler mcuReset;

  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Command> log;
  std::map<uint16_t, uint16_t> regs;
  Bytes otp;
  Bytes config;
  int downloads = 0;
  int refusals = 0;
  int bad = 0;
  Mode mode = Mode::Idle;
  // True only between an arming with a base of the right size and the next report or mode change.
  bool armed = false;
  bool fingerPresent = false;
  Finger finger;
  FrameSource source = BuiltinFrame;
  TlsSender tls;
  bool plain = false;
  Frame lastFrame;
  Bytes lastSample;
  uint64_t captures = 0;
  bool baseCheck = false;
  // Little-endian words from the arming command. Only their high bytes are compared with area
  // levels.
  std::vector<uint16_t> armedBase;
  uint16_t areaNoise = 0;
  uint32_t noiseState = 0x2545F491u;
  int areaShift = 0;
  uint64_t manualReadings = 0;
  int failChipIdReads = 0;

  // ---- under the lock ----
  void Note(const Command& c) {
    log.push_back(c);
    cv.notify_all();
  }
  Response Bad() {
    ++bad;
    return Response{};
  }
  // Programs the entries of one section of the list taken last (entries
  // stop before the checksum word).
  void ApplySection(int k) {
    // Before the first download there is nothing to program, and the command goes on with the
    // registers as they are.
    if (config.empty()) return;
    // The list begins with a table of byte pairs, start offset and length, from byte 1 on; section
    // 2 uses bytes 5 and 6. With 20 and 8 there, the entries at 20 and 24 are programmed, each an
    // address word followed by a value word. The list must be long enough to hold the table, 17
    // bytes for section 7.
    const size_t start = config[static_cast<size_t>(2 * k + 1)];
    const size_t end = std::min<size_t>(start + config[static_cast<size_t>(2 * k + 2)], config.size() - 2);
    for (size_t at = start; at + 4 <= end; at += 4) regs[Le16(&config[at])] = Le16(&config[at + 2]);
  }
  // A base holds one 16-bit sample per area, hence half its size in bytes.
  uint32_t Areas() const { return model->fdtBaseSize / 2; }
  uint16_t MaskLocked() const { return AreaTouchMask(Areas(), fingerPresent, finger); }
  std::vector<uint16_t> SamplesLocked() const { return AreaReadings(Areas(), MaskLocked(), areaShift); }
  // A manual reading: the samples with their noise.
  std::vector<uint16_t> ManualLocked() {
    std::vector<uint16_t> s = SamplesLocked();
    ++manualReadings;
    if (areaNoise == 0) return s;
    for (uint16_t& v : s) {
      // A linear congruential step from a fixed start, so each run sees the same noise. The low 8
      // bits are dropped below because the low bits of such a generator repeat after short
      // periods.
      noiseState = noiseState * 1664525u + 1013904223u;
      // An amplitude of 3 gives a span of 7: remainders 0 to 6 become offsets -3 to 3. The clamp
      // keeps a small reading from wrapping round to a huge one.
      const int span = 2 * areaNoise + 1;
      const int n = static_cast<int>((noiseState >> 8) % static_cast<uint32_t>(span)) - areaNoise;
      v = static_cast<uint16_t>(std::clamp(static_cast<int>(v) + n, 0, 0xFFFF));
    }
    return s;
  }
  // Indexing the map creates a missing register as 0, so an unprogrammed delta is 0 and this
  // method cannot be const.
  uint16_t DeltaLocked() { return static_cast<uint16_t>(regs[0x0082] >> 8); }
  // The areas whose level left the armed base by the delta: upward in down
  // mode, downward in up mode.
  uint16_t CrossedLocked(bool down) {
    const std::vector<uint16_t> s = SamplesLocked();
    const int d = DeltaLocked();
    uint16_t crossed = 0;
    for (size_t i = 0; i < s.size() && i < armedBase.size(); ++i) {
      // Both sides are brought to the same unit. With a base sample of 0x8000 and a delta of 0x10,
      // a reading of 0x0160 has level 0xB0, which reaches 0x80 + 0x10 and sets the area's bit. The
      // down test includes the threshold itself; the up test needs a level strictly below base
      // minus delta.
      const int level = s[i] >> 1;
      const int base = armedBase[i] >> 8;
      if (down ? level >= base + d : level + d < base) crossed = static_cast<uint16_t>(crossed | (1u << i));
    }
    return crossed;
  }
  // The report of a finger that came (down) or went (up); disarms.
  Bytes ReportLocked(bool down, uint16_t mask) {
    // Disarming in the same locked stretch that builds the report means one arming yields at most
    // one report, even if two threads check at once.
    armed = false;
    Bytes data;
    PutLe16(&data, down ? model->downCode : model->upCode);
    PutLe16(&data, down ? mask : 0);
    for (uint16_t v : SamplesLocked()) PutLe16(&data, v);
    return data;
  }
  // The report due now in the armed mode, if any.
  bool DueLocked(uint8_t* cmd, Bytes* data) {
    // The outputs are written only when the result is true. Taking a report consumes the arming,
    // so the caller has to send what it gets.
    if (!armed || (mode != Mode::FdtDown && mode != Mode::FdtUp)) return false;
    const bool down = mode == Mode::FdtDown;
    uint16_t mask = 0;
    if (baseCheck) {
      mask = CrossedLocked(down);
      if (mask == 0) return false;
    } else {
      // Without the base check a down report needs a finger present and an up report needs it
      // absent; the armed base then has no influence.
      if (down != fingerPresent) return false;
      mask = MaskLocked();
    }
    *cmd = down ? kCmdFdtDown : kCmdFdtUp;
    *data = ReportLocked(down, mask);
    return true;
  }

  // ---- without the lock (timeline or test thread) ----
  void SendDue() {
    // The report is built under the lock but sent after its release, since the MCU's own lock
    // comes first in the locking order.
    uint8_t cmd = 0;
    Bytes data;
    bool due;
    {
      std::lock_guard<std::mutex> l(mutex);
      due = DueLocked(&cmd, &data);
    }
    if (due) mcu->SendMessage(cmd, data);
  }
  void Capture(uint8_t cmd) {
    // Everything the rendering needs is copied under the lock, so the frame source runs unlocked
    // and the scene may change meanwhile without affecting this capture.
    FrameRequest req;
    FrameSource src;
    TlsSender tlsSender;
    bool plainOnly;
    {
      std::lock_guard<std::mutex> l(mutex);
      req.model = model;
      req.fingerPresent = fingerPresent;
      req.finger = finger;
      req.index = captures;
      src = source;
      tlsSender = tls;
      plainOnly = plain;
    }
    Frame frame = src(req);
    // PackSample gets exactly cols x rows pixels: a short frame from the source is filled up with
    // zeros, a long one cut.
    frame.resize(static_cast<size_t>(model->cols) * model->rows);
    const Bytes sample = PackSample(*model, frame);
    {
      // The frame is stored before the image leaves, so a test that has received the image finds
      // it in LastFrame.
      std::lock_guard<std::mutex> l(mutex);
      lastFrame = frame;
      lastSample = sample;
      ++captures;
      cv.notify_all();
    }
    SendSample(cmd, sample, tlsSender, plainOnly);
  }
  // An image message with a packed sample: inside TLS while it is up.
  void SendSample(uint8_t cmd, const Bytes& sample, const TlsSender& tlsSender, bool plainOnly) {
    Bytes message(kImageHeader, 0x00);
    message.insert(message.end(), sample.begin(), sample.end());
    if (tlsSender && !plainOnly) {
      // One record: command, length (the message and one), the message.
      Bytes plaintext{cmd};
      // Inside TLS the length is one more than the message, while the plain frame gives the
      // message size itself. With 3 bytes in front and the 5-byte image header, a sample of up to
      // 16376 bytes fits one record.
      PutLe16(&plaintext, static_cast<uint32_t>(message.size()) + 1);
      plaintext.insert(plaintext.end(), message.begin(), message.end());
      if (plaintext.size() > kMaxRecordPlain) {
        // Too large for one record: the MCU cannot send it securely.
        std::fprintf(stderr, "chipsim: a %zu-byte image does not fit one TLS record\n", plaintext.size());
        return;
      }
      if (tlsSender(plaintext)) return;
    }
    mcu->SendFrame(ImageFrame(cmd, message));
  }
};

ChipSim::ChipSim(mcusim::McuSim& mcu, uint32_t lookupId) : state_(std::make_shared<State>()) {
  // An unknown ID ends the process, so every later use can rely on the model being set.
  const Model* model = FindModel(lookupId);
  if (model == nullptr) {
    std::fprintf(stderr, "chipsim: no chip with ID 0x%x\n", lookupId);
    std::abort();
  }
  std::shared_ptr<State> s = state_;
  s->mcu = &mcu;
  s->model = model;
  s->otp = DefaultOtp(model->chipId >> 8, model->otpSize);
  // The 32-bit ID is split over two registers, low half first: 0x00220C01 would give 0x0C01 in
  // register 0 and 0x0022 in register 2.
  s->regs[0] = static_cast<uint16_t>(model->chipId & 0xFFFF);
  s->regs[2] = static_cast<uint16_t>(model->chipId >> 16);
  // The MCU's own handlers must be fetched before the chip's are installed under the same opcodes;
  // otherwise sleep and reset would forward to themselves.
  s->mcuSleep = mcu.GetHandler(kCmdSleep);
  s->mcuReset = mcu.GetHandler(kCmdReset);
  // The chip ID register file of the MCU stays in step, for tests that read it there.
  mcu.SetChipId(model->chipId);

  auto ack = [] { return Response{true, std::nullopt, {}, nullptr}; };
  auto reply = [](uint8_t code, Bytes data) { return Response{true, code, std::move(data), nullptr}; };

  // Each handler runs under the MCU's lock and takes the chip's.
  auto capture = [s, ack](const Command& c) {
    std::lock_guard<std::mutex> l(s->mutex);
    s->Note(c);
    // Models with DAC values in the header use 10 bytes instead of 2, but the 2-byte form is
    // accepted for them as well. The size test comes first, so an empty payload is refused before
    // its bytes are read.
    const size_t size = s->model->dacsInHeader ? 10 : 2;
    if ((c.payload.size() != 2 && c.payload.size() != size) || c.payload[0] != 0x01 || c.payload[1] != 0x00) {
      return s->Bad();
    }
    // Section 4 overwrites register writes made to its addresses since the last capture.
    s->ApplySection(4);
    Response r = ack();
    const uint8_t cmd = c.code;
    // Capture takes the chip's lock itself, and the mutex is not recursive, so calling it directly
    // here would deadlock.
    r.after = [s, cmd] { s->Capture(cmd); };
    return r;
  };
  mcu.SetHandler(kCmdCapture, capture);
  // The opcode is passed on to Capture, so the image comes back under the command that asked for
  // it.
  mcu.SetHandler(0x22, capture);

  auto fdt = [s, ack, reply](const Command& c) {
    std::lock_guard<std::mutex> l(s->mutex);
    s->Note(c);
    const uint8_t kind = c.code == kCmdFdtDown ? 0x0C : c.code == kCmdFdtUp ? 0x0E : 0x0D;
    const size_t head = s->model->dacsInHeader ? 10 : 2;
    // The second byte is a flag that must agree with the size: 1 exactly when base bytes follow
    // the header.
    if (c.payload.size() < head || c.payload[0] != kind || c.payload[1] > 1 ||
        (c.payload[1] == 1) != (c.payload.size() > head)) {
      return s->Bad();
    }
    const size_t baseSize = c.payload.size() - head;
    // A base of the wrong size is not a bad command: it is acknowledged and the mode changes, but
    // the chip stays unarmed and the previous armed base is kept.
    const bool baseOk = c.payload[1] == 1 && baseSize == s->model->fdtBaseSize;
    s->ApplySection(2);
    if (c.code == kCmdFdtManual) {
      // A reading of the areas, returned at once; the chip idles after it.
      s->mode = Mode::Idle;
      s->armed = false;
      Bytes data;
      PutLe16(&data, 0);
      PutLe16(&data, s->MaskLocked());
      for (uint16_t v : s->ManualLocked()) PutLe16(&data, v);
      return reply(kCmdFdtManual, data);
    }
    if (baseOk) {
      s->armedBase.clear();
      for (size_t i = head; i + 1 < c.payload.size(); i += 2) s->armedBase.push_back(Le16(&c.payload[i]));
    }
    s->mode = c.code == kCmdFdtDown ? Mode::FdtDown : Mode::FdtUp;
    s->armed = baseOk;
    Response r = ack();
    // If the condition already holds, such as a finger lying on the sensor when down mode is
    // armed, the report follows right after the acknowledgement.
    r.after = [s] { s->SendDue(); };
    return r;
  };
  mcu.SetHandler(kCmdFdtDown, fdt);
  mcu.SetHandler(kCmdFdtUp, fdt);
  mcu.SetHandler(kCmdFdtManual, fdt);

  mcu.SetHandler(kCmdFlatField, [s, ack](const Command& c) {
    std::lock_guard<std::mutex> l(s->mutex);
    s->Note(c);
    if (c.payload.size() < 2 || c.payload[0] != 0x00 || (c.payload[1] == 1) != (c.payload.size() > 2)) {
      return s->Bad();
    }
    s->mode = Mode::FlatField;
    s->armed = false;
    return ack();
  });
  mcu.SetHandler(kCmdIdle, [s, ack](const Command& c) {
    std::lock_guard<std::mutex> l(s->mutex);
    s->Note(c);
    if (c.payload != Bytes{0x14, 0x00}) return s->Bad();
    s->mode = Mode::Idle;
    s->armed = false;
    return ack();
  });
  // Sleep: the chip's own (01 00); the MCU's sleep with a finger-up base is
  // the MCU's business.
  mcu.SetHandler(kCmdSleep, [s](const Command& c) {
    {
      std::lock_guard<std::mutex> l(s->mutex);
      s->Note(c);
      if (c.payload == Bytes{0x01, 0x00}) {
        s->mode = Mode::Sleep;
        s->armed = false;
      }
    }
    // The MCU's handler gets every sleep command, whatever its payload, and runs after the chip's
    // lock is released.
    return s->mcuSleep ? s->mcuSleep(c) : Response{};
  });
  mcu.SetHandler(kCmdRegWrite, [s, ack](const Command& c) {
    std::lock_guard<std::mutex> l(s->mutex);
    s->Note(c);
    // A zero byte, a two-byte address and at least one whole word. For example 00 82 00 80 24
    // stores 0x2480 in register 0x0082, which makes the delta 0x24; a later read returns it as 24
    // 80.
    if (c.payload.size() < 5 || c.payload[0] != 0x00 || (c.payload.size() - 3) % 2 != 0) return s->Bad();
    uint16_t addr = Le16(&c.payload[1]);
    for (size_t i = 3; i + 1 < c.payload.size(); i += 2, addr = static_cast<uint16_t>(addr + 2)) {
      s->regs[addr] = Le16(&c.payload[i]);  // little-endian
    }
    return ack();
  });
  mcu.SetHandler(kCmdRegRead, [s, reply](const Command& c) {
    std::lock_guard<std::mutex> l(s->mutex);
    s->Note(c);
    if (c.payload.size() != 5 || c.payload[0] != 0x00) return s->Bad();
    const uint16_t addr = Le16(&c.payload[1]);
    const uint16_t len = Le16(&c.payload[3]);
    if (len == 0 || len % 2 != 0) return s->Bad();
    // The failure counts read commands that start at address 0, not words, and inverts every word
    // of such a reply. The stored registers stay intact, so the right ID returns once the count is
    // used up.
    const bool wrongId = addr == 0 && s->failChipIdReads > 0;
    if (wrongId) --s->failChipIdReads;
    Bytes data;
    for (uint16_t off = 0; off < len; off = static_cast<uint16_t>(off + 2)) {
      uint16_t word = s->regs[static_cast<uint16_t>(addr + off)];
      if (wrongId) word = static_cast<uint16_t>(~word);
      data.push_back(static_cast<uint8_t>(word >> 8));  // high byte first
      data.push_back(static_cast<uint8_t>(word & 0xFF));
    }
    return reply(kCmdRegRead, data);
  });
  mcu.SetHandler(kCmdConfig, [s, reply](const Command& c) {
    std::lock_guard<std::mutex> l(s->mutex);
    s->Note(c);
    // A refused list changes neither the stored list nor the registers, and counts as a refusal
    // rather than a bad command.
    if (c.payload.size() != s->model->configSize || !ConfigChecksumHolds(c.payload)) {
      ++s->refusals;
      return reply(kCmdConfig, Bytes{0x00, 0x00});
    }
    s->config = c.payload;
    ++s->downloads;
    // Where two sections program the same register, the later section wins.
    for (int k = 0; k < 8; ++k) s->ApplySection(k);
    return reply(kCmdConfig, Bytes{0x01, 0x00});
  });
  mcu.SetHandler(kCmdReset, [s, reply](const Command& c) {
    {
      std::lock_guard<std::mutex> l(s->mutex);
      s->Note(c);
      // A sensor reset returns the chip to idle and disarms it, but registers, the downloaded list
      // and the OTP record keep their values.
      if (c.payload == Bytes{0x05, 0x14}) {
        s->mode = Mode::Idle;
        s->armed = false;
      }
    }
    // The MCU counts the resets and answers the sensor reset with the
    // chip's interrupt status.
    if (c.payload != Bytes{0x05, 0x14}) return s->mcuReset ? s->mcuReset(c) : Response{};
    // Called for its effect on the MCU only; its response is dropped in favour of the interrupt
    // status, sent low word first.
    if (s->mcuReset) s->mcuReset(c);
    Bytes irq;
    PutLe16(&irq, s->model->irqStatus & 0xFFFF);
    PutLe16(&irq, s->model->irqStatus >> 16);
    return reply(kCmdReset, irq);
  });
  mcu.SetHandler(kCmdOtp, [s, reply](const Command& c) {
    std::lock_guard<std::mutex> l(s->mutex);
    s->Note(c);
    if (c.payload != Bytes{0x00, 0x00}) return s->Bad();
    return reply(kCmdOtp, s->otp);
  });
}

// Destruction does not unmount the chip: the installed handlers hold the state and go on
// answering.
ChipSim::~ChipSim() = default;

// The frame is packed once, here, and each request sends that same sample; another call replaces
// the handler. These images leave Captures, LastFrame and LastSample unchanged.
void ChipSim::ServePovImage(const Frame& frame) {
  std::shared_ptr<State> s = state_;
  Frame f = frame;
  f.resize(static_cast<size_t>(s->model->cols) * s->model->rows);
  const Bytes sample = PackSample(*s->model, f);
  s->mcu->SetHandler(0xD2, [s, sample](const Command& c) {
    std::lock_guard<std::mutex> l(s->mutex);
    s->Note(c);
    Response r{true, std::nullopt, {}, nullptr};
    // The delivery settings are read at request time under the lock, because SendSample runs later
    // without it.
    const TlsSender tls = s->tls;
    const bool plain = s->plain;
    r.after = [s, sample, tls, plain] { s->SendSample(0xD2, sample, tls, plain); };
    return r;
  });
}

const Model& ChipSim::model() const { return *state_->model; }

void ChipSim::PlaceFinger(const Finger& finger) {
  {
    std::lock_guard<std::mutex> l(state_->mutex);
    state_->fingerPresent = true;
    state_->finger = finger;
  }
  // SendDue locks the mutex again, so the block above has to end first. Nothing is sent unless the
  // chip is armed and the condition of its mode holds.
  state_->SendDue();
}

void ChipSim::LiftFinger() {
  {
    std::lock_guard<std::mutex> l(state_->mutex);
    state_->fingerPresent = false;
  }
  state_->SendDue();
}

void ChipSim::LeaveIdle() { LiftFinger(); }

// Uses the current mask and samples but leaves mode and arming alone, so a pending arming can
// still report afterwards.
void ChipSim::Interrupt(uint8_t cmd, uint16_t code) {
  Bytes data;
  PutLe16(&data, code);
  {
    std::lock_guard<std::mutex> l(state_->mutex);
    PutLe16(&data, state_->MaskLocked());
    for (uint16_t v : state_->SamplesLocked()) PutLe16(&data, v);
  }
  state_->mcu->SendMessage(cmd, data);
}

void ChipSim::Notice(uint16_t code) {
  Bytes data;
  PutLe16(&data, code);
  state_->mcu->SendMessage(0xC0, data);
}

void ChipSim::SetFrameSource(FrameSource source) {
  std::lock_guard<std::mutex> l(state_->mutex);
  // An empty function is replaced by the built-in source, because calling an empty std::function
  // in Capture would throw.
  state_->source = source ? std::move(source) : FrameSource(BuiltinFrame);
}

void ChipSim::SetBaseCheck(bool on) {
  {
    std::lock_guard<std::mutex> l(state_->mutex);
    state_->baseCheck = on;
  }
  // Switching the check can make a report due at once, for instance when the levels already exceed
  // the armed base by the delta.
  state_->SendDue();
}

void ChipSim::SetAreaNoise(uint16_t amplitude) {
  std::lock_guard<std::mutex> l(state_->mutex);
  state_->areaNoise = amplitude;
}

void ChipSim::ShiftAreas(int counts) {
  {
    std::lock_guard<std::mutex> l(state_->mutex);
    // Sets the total shift rather than adding to it: calls with 10 and then 20 leave the areas
    // shifted by 20, and 0 restores them.
    state_->areaShift = counts;
  }
  state_->SendDue();
}

std::vector<uint16_t> ChipSim::ArmedBase() {
  std::lock_guard<std::mutex> l(state_->mutex);
  return state_->armedBase;
}

uint16_t ChipSim::FdtDelta() {
  std::lock_guard<std::mutex> l(state_->mutex);
  return state_->DeltaLocked();
}

uint64_t ChipSim::ManualReadings() {
  std::lock_guard<std::mutex> l(state_->mutex);
  return state_->manualReadings;
}

void ChipSim::SetTlsSender(TlsSender sender) {
  std::lock_guard<std::mutex> l(state_->mutex);
  state_->tls = std::move(sender);
}

void ChipSim::SetPlainImages(bool plain) {
  std::lock_guard<std::mutex> l(state_->mutex);
  state_->plain = plain;
}

std::vector<Command> ChipSim::Log() {
  std::lock_guard<std::mutex> l(state_->mutex);
  return state_->log;
}

size_t ChipSim::Count(uint8_t opcode) {
  std::lock_guard<std::mutex> l(state_->mutex);
  size_t n = 0;
  for (const Command& c : state_->log) n += c.code == opcode ? 1 : 0;
  return n;
}

// Counts over the whole log, which is never cleared, so to wait for a further command pass the
// current Count plus one. A handler logs first but keeps the lock while it changes the state, so a
// waiter that wakes sees that change. A capture's frame may still be missing at that point, as it
// is rendered later.
bool ChipSim::WaitCount(uint8_t opcode, size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> l(state_->mutex);
  return state_->cv.wait_for(l, timeout, [&] {
    size_t n = 0;
    for (const Command& c : state_->log) n += c.code == opcode ? 1 : 0;
    return n >= count;
  });
}

Mode ChipSim::CurrentMode() {
  std::lock_guard<std::mutex> l(state_->mutex);
  return state_->mode;
}

bool ChipSim::Armed() {
  std::lock_guard<std::mutex> l(state_->mutex);
  return state_->armed;
}

Frame ChipSim::LastFrame() {
  std::lock_guard<std::mutex> l(state_->mutex);
  return state_->lastFrame;
}

Bytes ChipSim::LastSample() {
  std::lock_guard<std::mutex> l(state_->mutex);
  return state_->lastSample;
}

uint64_t ChipSim::Captures() {
  std::lock_guard<std::mutex> l(state_->mutex);
  return state_->captures;
}

uint16_t ChipSim::Reg(uint16_t address) {
  std::lock_guard<std::mutex> l(state_->mutex);
  // Looked up with find, so asking for an unknown register gives 0 without creating it.
  auto it = state_->regs.find(address);
  return it != state_->regs.end() ? it->second : 0;
}

void ChipSim::SetReg(uint16_t address, uint16_t value) {
  std::lock_guard<std::mutex> l(state_->mutex);
  // Bypasses the command log. A later download, arming or capture may overwrite the value if its
  // section holds this address.
  state_->regs[address] = value;
}

void ChipSim::FailChipIdReads(int count) {
  std::lock_guard<std::mutex> l(state_->mutex);
  state_->failChipIdReads = count;
}

void ChipSim::SetOtp(const Bytes& otp) {
  std::lock_guard<std::mutex> l(state_->mutex);
  state_->otp = otp;
}

Bytes ChipSim::Otp() {
  std::lock_guard<std::mutex> l(state_->mutex);
  return state_->otp;
}

Bytes ChipSim::LastConfig() {
  std::lock_guard<std::mutex> l(state_->mutex);
  return state_->config;
}

int ChipSim::ConfigDownloads() {
  std::lock_guard<std::mutex> l(state_->mutex);
  return state_->downloads;
}

int ChipSim::ConfigRefusals() {
  std::lock_guard<std::mutex> l(state_->mutex);
  return state_->refusals;
}

int ChipSim::BadCommands() {
  std::lock_guard<std::mutex> l(state_->mutex);
  return state_->bad;
}

std::vector<uint16_t> ChipSim::AreaSamples() {
  std::lock_guard<std::mutex> l(state_->mutex);
  // Readings without the manual noise, the same values a report would carry now.
  return state_->SamplesLocked();
}

uint16_t ChipSim::TouchMask() {
  std::lock_guard<std::mutex> l(state_->mutex);
  return state_->MaskLocked();
}

}  // namespace chipsim
