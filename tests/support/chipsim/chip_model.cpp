/*
 * Renders raw 12-bit frames and finger-detect readings for a chip from its table entry, and packs
 * frames into the byte stream the MCU receives. The readings and patterns depend only on their
 * arguments, so a test can compute the expected values itself. A frame stays row-major until
 * PackSample, which reorders it by chip type, packs it in groups and appends the CRC. The table is
 * built once and handed out by reference, so pointers from FindModel stay valid.
 */
#include "chip_model.h"

#include <algorithm>

#include "fw_model.h"

namespace chipsim {

namespace {

// Covers everything already in out, so it must run after the last packed byte. A CRC of 0x11223344
// is stored as 33 44 11 22.
void PutCrc(Bytes* out) {
  const uint32_t crc = mcufwsim::Crc32Mpeg2(out->data(), out->size());
  out->push_back(static_cast<uint8_t>(crc >> 8));
  out->push_back(static_cast<uint8_t>(crc));
  out->push_back(static_cast<uint8_t>(crc >> 24));
  out->push_back(static_cast<uint8_t>(crc >> 16));
}

// Pixels in the order given, four to six bytes.
void PackRun(const std::vector<uint16_t>& pixels, Bytes* out) {
  // Only whole groups of four are packed; one to three pixels left over would be dropped, so
  // callers pass lengths divisible by four.
  for (size_t i = 0; i + 4 <= pixels.size(); i += 4) {
    uint8_t b[6];
    PackGroup(&pixels[i], b);
    out->insert(out->end(), b, b + 6);
  }
}

// Column c of a row-major frame.
std::vector<uint16_t> Column(const Frame& f, int cols, int rows, int c) {
  std::vector<uint16_t> col(static_cast<size_t>(rows));
  for (int r = 0; r < rows; ++r) col[static_cast<size_t>(r)] = f[static_cast<size_t>(r * cols + c)];
  return col;
}

}  // namespace

const std::vector<Model>& Models() {
  // chipId, name, type, cols, rows, fdt base, otp, list, irq, DACs in header,
  // down code, up code, base, gain. SorvelF reports both directions with
  // code 2 (the host takes the direction from the mode it armed).
  static const std::vector<Model> kModels = {
      {0x00220201, "VYX4101", 0, 108, 88, 24, 32, 256, 0x100, false, 2, 2, 1800, 900},
      {0x00220C01, "VYX4102", 11, 108, 88, 24, 32, 256, 0x100, false, 2, 512, 1700, 1000},
      {0x00220F01, "VYX4104 RV2", 10, 80, 64, 12, 64, 256, 0x100, true, 2, 512, 1600, 1100},
      {0x00220801, "VYX4103", 2, 176, 54, 20, 32, 224, 0x400, false, 2, 512, 1900, 800},
      {0x00220501, "VYX4105", 3, 132, 112, 24, 32, 256, 0x100, false, 2, 512, 1750, 950},
      {0x00250401, "VYX4301 RV3", 12, 80, 64, 12, 64, 256, 0x800, false, 2, 512, 1650, 1050},
  };
  return kModels;
}

const Model* FindModel(uint32_t lookupId) {
  for (const Model& m : Models()) {
    // The low byte is the revision and takes no part in the match: 0x00220F01 is found as 0x220F.
    // An unknown ID gives nullptr.
    if ((m.chipId >> 8) == lookupId) return &m;
  }
  return nullptr;
}

uint16_t AreaTouchMask(uint32_t areas, bool fingerPresent, const Finger& finger) {
  if (!fingerPresent || areas == 0) return 0;
  // Rounds to the nearest count, and the areas wrap past the last one. With 12 areas, contact 0.5
  // and touch 10, k is 6 and areas 10, 11, 0, 1, 2 and 3 are set: mask 0x0C0F.
  const uint32_t k = static_cast<uint32_t>(std::clamp(finger.contact, 0.0, 1.0) * areas + 0.5);
  uint16_t mask = 0;
  for (uint32_t j = 0; j < k; ++j) mask |= static_cast<uint16_t>(1u << ((static_cast<uint32_t>(finger.touch) + j) % areas));
  return mask;
}

std::vector<uint16_t> AreaReadings(uint32_t areas, uint16_t touchMask, int shift) {
  std::vector<uint16_t> s(areas);
  for (uint32_t i = 0; i < areas; ++i) {
    // Area 3, touched, with shift -0x20 reads 0x100 + 0x18 + 0x60 - 0x20 = 0x158.
    const int v = 0x0100 + 8 * static_cast<int>(i) + ((touchMask >> i) & 1u ? 0x60 : 0) + shift;
    s[i] = static_cast<uint16_t>(std::clamp(v, 0, 0xFFFF));
  }
  return s;
}

Frame BuiltinFrame(const FrameRequest& request) {
  const Model& m = *request.model;
  Frame f(static_cast<size_t>(m.cols) * m.rows);
  const int slope = request.finger.finger % 3 + 1;
  const int phase = request.finger.touch * 3 + request.finger.finger;
  const double contact = std::clamp(request.finger.contact, 0.0, 1.0);
  // The finger covers the rows up to its contact (from the top).
  const int covered = static_cast<int>(contact * m.rows + 0.5);
  for (int r = 0; r < m.rows; ++r) {
    for (int c = 0; c < m.cols; ++c) {
      int v = m.base + ((r * 7 + c * 13) % 32);
      if (request.fingerPresent && r < covered) {
        // Ridges and valleys are each four rows high, and slope tilts them by one to three rows
        // per column. Finger 2 in touch 1 has slope 3 and phase 5, so at row 0, column 0 the term
        // is 5 / 4 = 1, a valley.
        const bool ridge = ((r + c * slope + phase) / 4) % 2 == 0;
        if (ridge) v += m.gain;
      }
      // The packer keeps only 12 bits, so a higher value would wrap to a dark pixel instead of
      // saturating.
      f[static_cast<size_t>(r * m.cols + c)] = static_cast<uint16_t>(std::min(v, 4095));
    }
  }
  return f;
}

Frame RampFrame(int cols, int rows, int seed) {
  Frame f(static_cast<size_t>(cols) * rows);
  // The multiplier is odd, so any 4096 consecutive pixels get different values before the two ends
  // are overwritten. Those writes need a frame of at least one pixel.
  for (size_t i = 0; i < f.size(); ++i) f[i] = static_cast<uint16_t>((i * 2654435761u + seed * 977u) % 4096u);
  f.front() = 0;
  f.back() = 4095;
  return f;
}

Model LayoutModel(uint32_t chipType, uint16_t cols, uint16_t rows) {
  Model m{};
  m.chipType = chipType;
  m.cols = cols;
  m.rows = rows;
  return m;
}

// The pixels 0x123, 0x456, 0x789, 0xABC become 61 23 89 45 AB C7. Bits above the twelfth are lost.
void PackGroup(const uint16_t s[4], uint8_t out[6]) {
  out[0] = static_cast<uint8_t>(((s[0] >> 8) & 0x0F) | ((s[1] & 0x0F) << 4));
  out[1] = static_cast<uint8_t>(s[0] & 0xFF);
  out[2] = static_cast<uint8_t>(s[2] & 0xFF);
  out[3] = static_cast<uint8_t>((s[1] >> 4) & 0xFF);
  out[4] = static_cast<uint8_t>((s[3] >> 4) & 0xFF);
  out[5] = static_cast<uint8_t>(((s[2] >> 8) & 0x0F) | ((s[3] & 0x0F) << 4));
}

// Bytes 0, 1 and 3 sit where a full group has its first two pixels: 0x123, 0x456 become 61 23 5A
// 45.
void PackShortGroup(const uint16_t s[2], uint8_t out[4]) {
  out[0] = static_cast<uint8_t>(((s[0] >> 8) & 0x0F) | ((s[1] & 0x0F) << 4));
  out[1] = static_cast<uint8_t>(s[0] & 0xFF);
  out[2] = 0x5A;  // not used by the host
  out[3] = static_cast<uint8_t>((s[1] >> 4) & 0xFF);
}

Bytes PackSample(const Model& m, const Frame& frame) {
  Bytes out;
  const int cols = m.cols;
  const int rows = m.rows;
  switch (m.chipType) {
    case 10:
    case 13:
      for (int c = 0; c < cols; ++c) PackRun(Column(frame, cols, rows, c), &out);
      break;
    case 12:
      for (int c = 0; c < cols; ++c) {
        PackRun(Column(frame, cols, rows, c), &out);
        // The noise depends on column and position only, so equal frames pack to equal bytes.
        for (int i = 0; i < 36; ++i) out.push_back(static_cast<uint8_t>(c * 31 + i * 7 + 0x11));
      }
      break;
    case 2:
      for (int c = 0; c < cols; ++c) {
        const std::vector<uint16_t> col = Column(frame, cols, rows, c);
        // 54 rows do not divide by four: 52 pixels go out as 78 bytes, and the short group and the
        // padding bring the line to 84.
        std::vector<uint16_t> head(col.begin(), col.end() - 2);
        PackRun(head, &out);
        uint8_t b[4];
        PackShortGroup(&col[static_cast<size_t>(rows - 2)], b);
        out.insert(out.end(), b, b + 4);
        out.push_back(0x00);
        out.push_back(0x00);
      }
      break;
    default:
      PackRun(frame, &out);
      break;
  }
  // The CRC also covers the noise and padding bytes of the column layouts.
  PutCrc(&out);
  return out;
}

}  // namespace chipsim
