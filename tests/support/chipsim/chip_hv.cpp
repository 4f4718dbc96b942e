/*
 * Answers the capture and finger-detect commands of two HV chip models, on top of the shared
 * ChipSim. The constructor puts its own handlers for four commands into the McuSim; each checks
 * the payload against the model's layout and counts a refused one. A capture notes its settings,
 * then runs the shared handler, which comes back through Render for the pixels. An armed down or
 * up command is answered by SendDue once the finger's presence fits, whether at once or after
 * PlaceFinger or LiftFinger. One mutex guards the changing state and is released before messages
 * are sent or frames rendered.
 */
#include "chip_hv.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace chipsim {

using mcusim::Command;
using mcusim::Response;

namespace {

// Low byte first: 0x34, 0x12 gives 0x1234.
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

void PutLe16(Bytes* b, uint32_t v) {
  b->push_back(static_cast<uint8_t>(v & 0xFF));
  b->push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
}

// Does no bounds check: the caller must have made sure that p holds from + 2 * count bytes.
std::vector<uint16_t> Words(const Bytes& p, size_t from, size_t count) {
  std::vector<uint16_t> w;
  for (size_t i = 0; i < count; ++i) w.push_back(Le16(&p[from + 2 * i]));
  return w;
}

constexpr uint16_t kRegCapture = 0x022C;
constexpr uint16_t kDownCode = 2;
constexpr uint16_t kUpCode = 512;
constexpr uint8_t kManualTxOn = 0x0D;
constexpr uint8_t kManualTxOff = 0x8D;
constexpr size_t kDacHead = 10;  // kind, flag, four DACs

Response Ack() { return Response{true, std::nullopt, {}, nullptr}; }

}  // namespace

const HvModel* FindHvModel(uint32_t lookupId) {
  // The table is static, so the returned pointer stays valid for the whole run. An unknown ID
  // gives null.
  static const HvModel kModels[] = {
      {0x220C, "VYX4201", 9, 24, 32, false, 1, 0x06, 0x10},
      {0x220F, "VYX4202", 13, 16, 64, true, 4, 0x03, 0x01},
  };
  for (const HvModel& m : kModels) {
    if (m.lookupId == lookupId) return &m;
  }
  return nullptr;
}

// Shared by the simulator object and the handlers inside the McuSim, which may outlive that
// object. Methods ending in Locked, and Bad, expect the caller to hold the mutex.
struct HvChipSim::State {
  mcusim::McuSim* mcu = nullptr;
  const HvModel* model = nullptr;
  std::unique_ptr<ChipSim> chip;
  mcusim::McuSim::Handler chipCapture;

  std::mutex mutex;
  bool fingerPresent = false;
  Finger finger;
  int areaShift = 0;
  FrameSource inner = BuiltinFrame;
  uint16_t nominalDac = 0;
  int countsPerDac = 0;
  bool txOn = true;   // of the capture in flight
  uint16_t dac = 0;   // its smallest DAC
  std::vector<HvCapture> captures;
  Mode mode = Mode::Idle;
  // Good for one answer: SendDue clears it, and a new command with a base must set it again.
  bool armed = false;
  std::vector<uint16_t> armedBase;
  std::vector<uint16_t> armedDacs;
  uint64_t manualReadings = 0;
  int bad = 0;

  // ---- under the lock ----
  uint32_t Areas() const { return model->fdtBaseSize / 2; }
  uint16_t MaskLocked() const { return AreaTouchMask(Areas(), fingerPresent, finger); }
  // With TX off the mask is 0, so a finger that is present leaves no trace in the readings.
  std::vector<uint16_t> ReadingsLocked(bool tx) const { return AreaReadings(Areas(), tx ? MaskLocked() : 0, areaShift); }
  Response Bad() {
    ++bad;
    return Response{};
  }

  // ---- without the lock ----
  void SendDue() {
    Bytes data;
    uint8_t cmd = 0;
    {
      std::lock_guard<std::mutex> l(mutex);
      const bool down = mode == Mode::FdtDown;
      // A down command waits for a finger and an up command for its absence; in any other case
      // nothing is sent and the arming stays.
      if (!armed || (mode != Mode::FdtDown && mode != Mode::FdtUp) || down != fingerPresent) return;
      // Cleared under the lock, so two threads that arrive together can't both send the answer.
      armed = false;
      cmd = down ? kCmdFdtDown : kCmdFdtUp;
      PutLe16(&data, down ? kDownCode : kUpCode);
      PutLe16(&data, down ? MaskLocked() : 0);
      // After the code and the mask comes one word per area; with 8 areas the message has 4 + 16 =
      // 20 bytes.
      for (uint16_t v : ReadingsLocked(true)) PutLe16(&data, v);
    }
    // Sent without the lock, so a handler that needs the mutex meanwhile is not blocked by the
    // sending.
    mcu->SendMessage(cmd, data);
  }

  Frame Render(const FrameRequest& request) {
    FrameSource source;
    bool tx;
    int shift = 0;
    {
      std::lock_guard<std::mutex> l(mutex);
      source = inner;
      tx = txOn;
      // A DAC below the nominal one raises the pixels: nominal 100, DAC 90 and 4 counts per step
      // give -(90 - 100) * 4 = +40.
      if (countsPerDac != 0) shift = -(static_cast<int>(dac) - static_cast<int>(nominalDac)) * countsPerDac;
    }
    FrameRequest q = request;
    if (!tx) {
      // The finger is not driven: the empty sensor's frame.
      q.fingerPresent = false;
      shift = 0;
    }
    Frame f = source(q);
    // Pixels stay within 12 bits: 4090 + 40 becomes 4095 instead of running over.
    for (uint16_t& v : f) v = static_cast<uint16_t>(std::clamp(static_cast<int>(v) + shift, 0, 4095));
    return f;
  }

  Response Capture(const Command& c) {
    const HvModel& m = *model;
    const Bytes& p = c.payload;
    // The size is tested first, so the byte accesses behind it are in range. With one DAC the
    // payload has 4 bytes, with four it has 10. In byte 0 the low six bits must be 1; bit 7 turns
    // TX off and bit 6 is the extra flag, so 0x81 is a capture without TX.
    if (p.size() != 2 + 2 * m.captureDacs || (p[0] & 0x3F) != 0x01 || (p[1] != m.regOn && p[1] != m.regOff)) {
      std::lock_guard<std::mutex> l(mutex);
      return Bad();
    }
    HvCapture cap;
    cap.txOn = (p[0] & 0x80) == 0;
    cap.extra = (p[0] & 0x40) != 0;
    cap.reg = p[1];
    cap.dacs = Words(p, 2, m.captureDacs);
    cap.captureReg = chip->Reg(kRegCapture);
    {
      std::lock_guard<std::mutex> l(mutex);
      // Render picks up txOn and dac from here when the shared handler asks for the frame, so they
      // must be set before chipCapture runs.
      txOn = cap.txOn;
      dac = *std::min_element(cap.dacs.begin(), cap.dacs.end());
      captures.push_back(cap);
    }
    // The shared capture renders the frame (through Render) and sends it.
    return chipCapture(Command{c.code, Bytes{0x01, 0x00}});
  }

  Response FingerDetect(const Command& c, std::shared_ptr<State> self) {
    const HvModel& m = *model;
    const bool down = c.code == kCmdFdtDown;
    const Bytes& p = c.payload;
    std::lock_guard<std::mutex> l(mutex);
    const uint8_t kind = m.dacsInFdt ? (down ? 0x8C : 0x8E) : (down ? 0x0C : 0x0E);
    const size_t head = m.dacsInFdt ? kDacHead : 2;
    if (p.size() < head || p[0] != kind || p[1] > 1) return Bad();
    const bool hasBase = p[1] == 1;
    const size_t tail = m.dacsInFdt && hasBase ? 1 : 0;
    // With DACs and a 16-byte base the length is 10 + 16 + 1 = 27, the last byte telling the first
    // part (0) from the final one (1). Without a base it is just the head, and there is no part
    // byte.
    if (p.size() != head + (hasBase ? m.fdtBaseSize + tail : 0) || (tail != 0 && p.back() > 1)) return Bad();
    // Stored before the part byte is looked at, so a first part already updates the DACs, while
    // mode and base wait for the final part.
    if (m.dacsInFdt) armedDacs = Words(p, 2, 4);
    // The first part of a frame in two parts is only taken.
    if (tail != 0 && p.back() == 0) return Ack();
    mode = down ? Mode::FdtDown : Mode::FdtUp;
    // A command without a base sets the mode but disarms, so no answer follows until one with a
    // base arrives.
    armed = hasBase;
    if (hasBase) armedBase = Words(p, head, m.fdtBaseSize / 2);
    Response r = Ack();
    // SendDue takes the mutex held here, so calling it directly would deadlock; it is handed over
    // to run later. It covers a finger that is already in the wanted state. The captured pointer
    // keeps the state alive until then.
    r.after = [self] { self->SendDue(); };
    return r;
  }

  Response Manual(const Command& c) {
    const HvModel& m = *model;
    const Bytes& p = c.payload;
    std::lock_guard<std::mutex> l(mutex);
    const size_t head = m.dacsInFdt ? kDacHead : 2;
    const size_t tail = m.dacsInFdt ? 1 : 0;
    if (p.size() < head + tail || (p[0] != kManualTxOn && p[0] != kManualTxOff) || p[1] != 1) return Bad();
    // Unlike the down and up commands, the flag must be 1 even when no base follows, and the part
    // byte is there either way. The base is checked for its size only; its values are not used.
    const size_t baseSize = p.size() - head - tail;
    if ((baseSize != 0 && baseSize != m.fdtBaseSize) || (tail != 0 && p.back() > 1)) return Bad();
    if (tail != 0 && p.back() == 0) return Ack();
    const bool tx = p[0] == kManualTxOn;
    mode = Mode::Idle;
    // A manual reading cancels a waiting down or up command, which must then be sent again.
    armed = false;
    ++manualReadings;
    Bytes data;
    // The same layout as a down or up message, with 0 in place of the code.
    PutLe16(&data, 0);
    PutLe16(&data, tx ? MaskLocked() : 0);
    for (uint16_t v : ReadingsLocked(tx)) PutLe16(&data, v);
    return Response{true, kCmdFdtManual, data, nullptr};
  }
};

HvChipSim::HvChipSim(mcusim::McuSim& mcu, uint32_t lookupId) : state_(std::make_shared<State>()) {
  const HvModel* model = FindHvModel(lookupId);
  if (model == nullptr) {
    std::fprintf(stderr, "chipsim: no HV chip with ID 0x%x\n", lookupId);
    std::abort();
  }
  std::shared_ptr<State> s = state_;
  s->mcu = &mcu;
  s->model = model;
  s->chip = std::make_unique<ChipSim>(mcu, lookupId);
  s->chip->SetOtp(model->otpSize == 32 ? OtpSorvelFnHv(FnHvOtp{}) : OtpSorvelHuHv(HuHvOtp{}));
  // Taken after the ChipSim was made and before SetHandler below replaces the entry; taken later,
  // it would be this class's own handler and Capture would call itself without end.
  s->chipCapture = mcu.GetHandler(kCmdCapture);
  // The shared chip renders through this chip's state; it must not keep it.
  std::weak_ptr<State> weak = s;
  // The state owns the chip and the chip owns this function, so a strong pointer here would form a
  // cycle that is never freed.
  s->chip->SetFrameSource([weak](const FrameRequest& r) {
    std::shared_ptr<State> st = weak.lock();
    return st ? st->Render(r) : BuiltinFrame(r);
  });
  mcu.SetHandler(kCmdCapture, [s](const Command& c) { return s->Capture(c); });
  mcu.SetHandler(kCmdFdtDown, [s](const Command& c) { return s->FingerDetect(c, s); });
  mcu.SetHandler(kCmdFdtUp, [s](const Command& c) { return s->FingerDetect(c, s); });
  mcu.SetHandler(kCmdFdtManual, [s](const Command& c) { return s->Manual(c); });
}

HvChipSim::~HvChipSim() = default;

const HvModel& HvChipSim::model() const { return *state_->model; }

ChipSim& HvChipSim::chip() { return *state_->chip; }

void HvChipSim::PlaceFinger(const Finger& finger) {
  // The finger is kept twice: the chip's copy shapes the frames, the one in the state shapes mask
  // and readings. Both must change together.
  state_->chip->PlaceFinger(finger);  // its frames
  {
    std::lock_guard<std::mutex> l(state_->mutex);
    state_->fingerPresent = true;
    state_->finger = finger;
  }
  // Outside the block above, because SendDue locks the mutex itself. It answers a waiting down
  // command on the caller's thread.
  state_->SendDue();
}

void HvChipSim::LiftFinger() {
  state_->chip->LiftFinger();
  {
    std::lock_guard<std::mutex> l(state_->mutex);
    state_->fingerPresent = false;
  }
  state_->SendDue();
}

void HvChipSim::ShiftAreas(int counts) {
  std::lock_guard<std::mutex> l(state_->mutex);
  // Only changes later readings; nothing is sent, and an answer already sent keeps its old values.
  state_->areaShift = counts;
}

void HvChipSim::SetFrameSource(FrameSource source) {
  std::lock_guard<std::mutex> l(state_->mutex);
  // An empty function brings back the built-in frames, so Render always has something to call.
  state_->inner = source ? std::move(source) : FrameSource(BuiltinFrame);
}

// With countsPerDac at 0 the DAC has no effect on the pixels.
void HvChipSim::SetDacResponse(uint16_t nominalDac, int countsPerDac) {
  std::lock_guard<std::mutex> l(state_->mutex);
  state_->nominalDac = nominalDac;
  state_->countsPerDac = countsPerDac;
}

std::vector<HvCapture> HvChipSim::Captures() {
  std::lock_guard<std::mutex> l(state_->mutex);
  return state_->captures;
}

Mode HvChipSim::CurrentMode() {
  std::lock_guard<std::mutex> l(state_->mutex);
  return state_->mode;
}

bool HvChipSim::Armed() {
  std::lock_guard<std::mutex> l(state_->mutex);
  return state_->armed;
}

// The base remains after the answer is sent or a manual reading disarms the chip, so it does not
// show by itself that a command is waiting; Armed does.
std::vector<uint16_t> HvChipSim::ArmedBase() {
  std::lock_guard<std::mutex> l(state_->mutex);
  return state_->armedBase;
}

// Stays empty for a model whose finger-detect commands carry no DACs.
std::vector<uint16_t> HvChipSim::ArmedDacs() {
  std::lock_guard<std::mutex> l(state_->mutex);
  return state_->armedDacs;
}

std::vector<uint16_t> HvChipSim::AreaSamples(bool txOn) {
  std::lock_guard<std::mutex> l(state_->mutex);
  return state_->ReadingsLocked(txOn);
}

uint16_t HvChipSim::TouchMask() {
  std::lock_guard<std::mutex> l(state_->mutex);
  return state_->MaskLocked();
}

uint64_t HvChipSim::ManualReadings() {
  std::lock_guard<std::mutex> l(state_->mutex);
  return state_->manualReadings;
}

int HvChipSim::BadCommands() {
  std::lock_guard<std::mutex> l(state_->mutex);
  return state_->bad;
}

}  // namespace chipsim
