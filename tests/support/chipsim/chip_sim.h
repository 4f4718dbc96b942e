// The simulated sensor chip behind the simulated MCU: mounted on an McuSim,
// it answers the chip commands (register read and write, register-list
// download, OTP, chip reset, capture, finger-detect modes, manual base,
// flat-field, sleep and idle) the way the chip and its MCU firmware do, and
// sends finger-detect reports when a finger comes or goes while it is armed.
//
// Wire rules it keeps (the host must match them):
// - register words are read high byte first and written little-endian;
// - a register list is taken when it has the chip's size and its checksum
//   holds (0xA5A5 + the sum of its little-endian words is 0 mod 65536):
//   reply 01 00, else 00 00. Section 0 to 7's entries are programmed in
//   order at the download; a finger-detect arming reprograms section 2, a
//   capture section 4;
// - an image message carries a 5-byte header and the packed sample, and no
//   checksum byte (image messages are not summed): message length 5 + N.
//   While a TLS sender is set and reports the session up, the message goes
//   as one TLS record (command, length, header, sample); otherwise as a
//   plain command frame;
// - finger-detect reports (command 0x32 down, 0x34 up: interrupt code,
//   touched-area mask, one u16 sample per area) come only while the chip is
//   armed in the matching mode with a base of its size; a report disarms it.
//   With the base check on (SetBaseCheck) they also follow the armed base
//   and the delta register as the chip's detector does; see there;
// - the manual finger-detect command (0x36) answers with the areas' readings
//   (code, mask, one u16 per area), each with the noise of SetAreaNoise.
//
// The areas: area i reads 0x0100 + 8 i raw counts when empty and 0x60 more
// when the finger touches it (ShiftAreas moves all of them); its level is
// the reading >> 1, the unit of a base sample's high byte and of the delta.
//
// Use:
//   auto mcu = std::make_shared<mcusimtls::TlsMcuSim>();
//   chipsim::ChipSim chip(*mcu, 0x220C);         // mounts the VYX4102
//   chip.SetTlsSender(chipsim::TlsSender(*mcu)); // images inside TLS when up
//   chipsim::Scene scene(chip.model());          // realistic frames (chip_scene.h)
//   chip.SetFrameSource(scene.Source());
//   chip.SetBaseCheck(true);                     // reports follow the armed base and delta
//   chip.PlaceFinger({2, 0, 0.8});               // finger 2, first touch, 80 %
//   ... chip.LastFrame(), chip.Log(), chip.Reg(0x0082), chip.ArmedBase() ...
//   chip.LiftFinger();
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "chip_model.h"
#include "chip_otp.h"
#include "mcu_sim.h"

namespace mcusimtls {
class TlsMcuSim;
}

namespace chipsim {

// Chip command opcodes.
constexpr uint8_t kCmdCapture = 0x20;
constexpr uint8_t kCmdFdtDown = 0x32;
constexpr uint8_t kCmdFdtUp = 0x34;
constexpr uint8_t kCmdFdtManual = 0x36;
constexpr uint8_t kCmdFlatField = 0x40;
constexpr uint8_t kCmdSleep = 0x60;
constexpr uint8_t kCmdIdle = 0x70;
constexpr uint8_t kCmdRegWrite = 0x80;
constexpr uint8_t kCmdRegRead = 0x82;
constexpr uint8_t kCmdConfig = 0x90;
constexpr uint8_t kCmdReset = 0xA2;
constexpr uint8_t kCmdOtp = 0xA6;

// The largest plaintext one TLS record carries.
constexpr size_t kMaxRecordPlain = 16384;

enum class Mode { Idle, Sleep, FdtDown, FdtUp, FlatField };

// Sends one plaintext as a TLS record: true when sent, false when no
// session is up.
using TlsSender = std::function<bool(const Bytes& plaintext)>;
TlsSender MakeTlsSender(mcusimtls::TlsMcuSim& mcu);

class ChipSim {
 public:
  // Mounts the chip whose descriptor ID (register 0's ID >> 8) is lookupId
  // on the MCU; the MCU's chip commands reach it from now on (its state
  // lives as long as the ChipSim or the MCU's handlers). Mounting another
  // chip on the same MCU replaces this one.
  ChipSim(mcusim::McuSim& mcu, uint32_t lookupId);
  ~ChipSim();
  ChipSim(const ChipSim&) = delete;
  ChipSim& operator=(const ChipSim&) = delete;

  const Model& model() const;

  // ---- the scene ----
  void PlaceFinger(const Finger& finger);
  void LiftFinger();
  // No finger, nothing happening (the same as a lifted finger).
  void LeaveIdle();
  // A finger-detect message with another interrupt code (a chip reset,
  // 1024, say) and the areas' samples, armed or not.
  void Interrupt(uint8_t cmd, uint16_t code);
  // An interrupt report notice (command 0xC0) with the code.
  void Notice(uint16_t code);
  // The MCU's POV image (command 0xD2) from now on: this frame, packed as a
  // capture is and delivered the same way. The MCU says it holds one only
  // with McuSim::SetPovImage(true).
  void ServePovImage(const Frame& frame);
  // Renders the frames of captures (default: BuiltinFrame; a Scene of
  // chip_scene.h gives realistic ones).
  void SetFrameSource(FrameSource source);

  // ---- the finger-detect areas ----
  // With the base check on, an armed chip reports finger down when some
  // area's level reaches its base level (the high byte of the armed base's
  // sample) plus the delta (the high byte of register 0x0082), with the
  // mask of those areas; and finger up when some area's level falls below
  // its base level minus the delta. So a base that is too low reports at
  // once, one that is too high never. Off (default): reports follow the
  // scene alone.
  void SetBaseCheck(bool on);
  // Manual readings vary by up to +-amplitude raw counts (deterministic
  // sequence); reports do not.
  void SetAreaNoise(uint16_t amplitude);
  // Every area's reading moves by counts (the areas drift with temperature).
  void ShiftAreas(int counts);
  // The base samples of the last finger-detect arming with a base of the
  // chip's size (empty before one).
  std::vector<uint16_t> ArmedBase();
  // The delta register's high byte (what the host programmed).
  uint16_t FdtDelta();
  // Manual readings answered so far.
  uint64_t ManualReadings();

  // ---- delivery ----
  void SetTlsSender(TlsSender sender);
  // Send image messages as plain frames even while TLS is up (a link that
  // must be refused).
  void SetPlainImages(bool plain);

  // ---- state ----
  // Every chip command with its payload, in arrival order.
  std::vector<mcusim::Command> Log();
  size_t Count(uint8_t opcode);
  bool WaitCount(uint8_t opcode, size_t count, std::chrono::milliseconds timeout);
  Mode CurrentMode();
  bool Armed();  // armed for a report in the current finger-detect mode
  Frame LastFrame();  // the frame of the last capture
  Bytes LastSample();  // as it was packed
  uint64_t Captures();
  uint16_t Reg(uint16_t address);
  void SetReg(uint16_t address, uint16_t value);
  // The next count reads of the chip ID register (0) answer another chip's
  // ID (a sensor that does not come back after a reset).
  void FailChipIdReads(int count);
  // The OTP record (default: a valid one of the chip, chip_otp.h).
  void SetOtp(const Bytes& otp);
  Bytes Otp();
  Bytes LastConfig();  // the last list the chip took
  int ConfigDownloads();  // lists taken
  int ConfigRefusals();   // lists refused (size or checksum)
  int BadCommands();      // chip commands with a payload it could not use
  // Samples of the finger-detect areas now (one per area) and the areas
  // the finger touches.
  std::vector<uint16_t> AreaSamples();
  uint16_t TouchMask();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The 0xA5A5 checksum rule over a whole register list.
bool ConfigChecksumHolds(const Bytes& list);

}  // namespace chipsim
