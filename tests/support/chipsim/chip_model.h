// The chips the simulated sensor knows, their frames and how the chip packs
// a frame for the MCU. Written from the wire format alone (none of the
// product's code), so that the product's unpacking is checked against an
// independent packer.
//
// A sample is the 12-bit pixels packed four to six bytes, followed by the
// CRC-32/MPEG-2 of the packed bytes stored as bits 15-8, 7-0, 31-24, 23-16.
// Layouts by chip type:
//   0, 9, 11  row-major
//   10, 13    80 columns of 64 pixels, column after column
//   12        the same columns, each in a line of 132 bytes (96 used, the
//             other 36 filled with the chip's noise)
//   2         one line of 84 bytes per column of 54 pixels: 13 groups of six
//             bytes and a short group of four (two pixels), two bytes pad
//   3         no layout is known; packed row-major here
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace chipsim {

using Bytes = std::vector<uint8_t>;
// A raw frame: cols x rows 12-bit pixels, row-major.
using Frame = std::vector<uint16_t>;

struct Model {
  uint32_t chipId;  // as register 0 holds it (the descriptor's ID << 8 | revision)
  std::string name;
  uint32_t chipType;
  uint16_t cols;
  uint16_t rows;
  uint32_t fdtBaseSize;
  uint32_t otpSize;
  uint32_t configSize;  // register list bytes
  uint32_t irqStatus;   // what a chip reset reports
  bool dacsInHeader;    // finger-detect commands carry four DACs after kind and flag
  uint16_t downCode;    // interrupt code of a finger-down report
  uint16_t upCode;      // and of a finger-up report
  uint16_t base;        // level of the empty sensor
  uint16_t gain;        // rise of a ridge under full contact
};

// The chips of the descriptor list that a sensor can report (one per chip ID).
const std::vector<Model>& Models();
// By the chip ID the host looks up (register 0's ID shifted right by 8).
const Model* FindModel(uint32_t lookupId);

// Which finger lies on the sensor, in which placement (touch), with how much
// of the sensor in contact (0 to 1).
struct Finger {
  int finger = 0;
  int touch = 0;
  double contact = 1.0;
};

// The finger-detect areas of a chip with `areas` areas: area i reads
// 0x0100 + 8 i raw counts when empty and 0x60 more when the finger touches
// it, all moved by shift (clamped to 16 bits). A present finger touches
// round(contact x areas) areas from area `touch` on (bit i of the mask).
uint16_t AreaTouchMask(uint32_t areas, bool fingerPresent, const Finger& finger);
std::vector<uint16_t> AreaReadings(uint32_t areas, uint16_t touchMask, int shift);

// What a frame source is asked to render.
struct FrameRequest {
  const Model* model = nullptr;
  bool fingerPresent = false;
  Finger finger;
  uint64_t index = 0;  // the chip's capture count
};
using FrameSource = std::function<Frame(const FrameRequest&)>;
// A deterministic pattern: the empty sensor's base with a fixed texture, and
// ridges whose direction and phase follow finger and touch and whose height
// follows the contact.
Frame BuiltinFrame(const FrameRequest& request);

// A frame over the whole 12-bit range (0 and 4095 included) that differs
// from pixel to pixel, for layout tests.
Frame RampFrame(int cols, int rows, int seed);
// A model with only the layout of a chip (type and geometry), for packing.
Model LayoutModel(uint32_t chipType, uint16_t cols, uint16_t rows);

// The packed frame and its CRC as the chip delivers it.
Bytes PackSample(const Model& model, const Frame& frame);
// The packed bytes of one group of four pixels (six bytes) and of a short
// group of two (four bytes, the third unused).
void PackGroup(const uint16_t s[4], uint8_t out[6]);
void PackShortGroup(const uint16_t s[2], uint8_t out[4]);

}  // namespace chipsim
