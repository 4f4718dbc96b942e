// The simulated HV-series chip (SorvelFnHv 0x220C, SorvelHuHv 0x220F)
// behind the simulated MCU. It mounts the ChipSim of the same chip ID (same
// geometry and frame layout) for the commands the two series share
// (registers, register lists, OTP, reset, idle, sleep) with an HV OTP
// record, and answers the commands whose HV form differs:
// - capture (0x20): flag byte (bit 7 Tx off, bit 6 the extra flag, the rest
//   0x01), register byte (SorvelFnHv 0x06 or 0x10, SorvelHuHv 0x03 or
//   0x01), then the chip's DAC values (1 or 4, little-endian). The image
//   goes out as the ChipSim's captures do. With Tx off the finger is not
//   driven: the frame is the empty sensor's. A Tx-on frame's pixels rise by
//   countsPerDac for every unit the smallest DAC lies below the nominal one
//   and fall as much for every unit above it (SetDacResponse), clamped to
//   12 bits;
// - finger detect (0x32 down, 0x34 up): SorvelFnHv the shared form (kind
//   0x0C/0x0E, has-base flag, base); SorvelHuHv kind 0x8C/0x8E, has-base
//   flag, four DACs, then the base and a last byte, sent twice (last 0,
//   then last 1: it arms on the second); without a base the 10-byte head,
//   which sets the mode and does not arm. Armed with a base of the chip's
//   size it reports finger down (code 2, touched-area mask, one u16 per
//   area) when a finger is present, finger up (code 512, mask 0) when none;
//   a report disarms it;
// - manual reading (0x36): kind 0x0D (Tx on) or 0x8D (Tx off), 1, then for
//   SorvelHuHv the four DACs, then the base (none or the chip's size) and
//   for SorvelHuHv a last byte (0: acknowledged only, 1: answered). The
//   answer: code 0, the touched-area mask, one u16 per area. With Tx off
//   the finger does not show in the readings.
//
// The areas read as ChipSim's (AreaReadings): fdtBaseSize / 2 of them.
//
// Use:
//   chipsim::HvChipSim hv(*mcu, 0x220F);   // mounts the VYX4202
//   hv.SetDacResponse(0x150, 36);
//   hv.PlaceFinger({2, 0, 0.8});
//   ... hv.Captures(), hv.ArmedBase(), hv.chip().Reg(0x022C) ...
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "chip_hv_otp.h"
#include "chip_sim.h"

namespace chipsim {

struct HvModel {
  uint32_t lookupId;
  const char* name;
  uint32_t chipType;
  uint32_t fdtBaseSize;
  uint32_t otpSize;
  bool dacsInFdt;         // finger-detect and manual frames carry 4 DACs and a last byte
  uint32_t captureDacs;   // DAC values of a capture
  uint8_t regOn;          // capture register bytes
  uint8_t regOff;
};
const HvModel* FindHvModel(uint32_t lookupId);

// One capture as the chip received it.
struct HvCapture {
  bool txOn = true;
  bool extra = false;
  uint8_t reg = 0;
  std::vector<uint16_t> dacs;
  uint16_t captureReg = 0;  // register 0x022C at the capture
};

class HvChipSim {
 public:
  // Mounts the HV chip whose descriptor ID is lookupId (0x220C or 0x220F).
  HvChipSim(mcusim::McuSim& mcu, uint32_t lookupId);
  ~HvChipSim();
  HvChipSim(const HvChipSim&) = delete;
  HvChipSim& operator=(const HvChipSim&) = delete;

  const HvModel& model() const;
  // The shared part: registers, OTP, register lists, frames, its command
  // log (captures appear there as 01 00).
  ChipSim& chip();

  // ---- the scene ----
  void PlaceFinger(const Finger& finger);
  void LiftFinger();
  // Every area's reading moves by counts.
  void ShiftAreas(int counts);
  // Frames before the DAC response (default BuiltinFrame).
  void SetFrameSource(FrameSource source);
  // The level of a Tx-on frame falls by countsPerDac per DAC unit above
  // nominalDac (rises below it); 0 (default) leaves the frames alone.
  void SetDacResponse(uint16_t nominalDac, int countsPerDac);

  // ---- state ----
  std::vector<HvCapture> Captures();
  Mode CurrentMode();
  bool Armed();
  std::vector<uint16_t> ArmedBase();  // samples of the last arming with a base
  std::vector<uint16_t> ArmedDacs();  // SorvelHuHv: the DACs of the last arming
  std::vector<uint16_t> AreaSamples(bool txOn = true);
  uint16_t TouchMask();
  uint64_t ManualReadings();
  int BadCommands();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace chipsim
