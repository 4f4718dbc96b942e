// The input of the base-file target and its seeds: a head byte, then the
// file. Head bits 0-2 pick the chip whose sizes the check expects; bit 3
// makes the check expect the file's own OTP identity instead of the
// sensor's (SensorOtp), so that the size checks behind it are reached; bit
// 4 gives every whole record of the store its right CRC (records of 64-byte
// name, u32 size, u32 CRC, data after the 4-byte magic), so that changed
// records are read rather than refused at their checksum.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "fw_model.h"
#include "sensor/base_file.h"

namespace basefilefuzz {

constexpr uint8_t kOwnOtpBit = 8;
constexpr uint8_t kFixCrcBit = 16;

inline uint32_t Le32(const uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline void FixRecordCrcs(std::vector<uint8_t>& file) {
    size_t at = 4;
    while (at + 72 <= file.size()) {
        const uint32_t size = Le32(&file[at + 64]);
        if (size > file.size() - at - 72) break;
        const uint32_t crc = mcufwsim::Crc32Mpeg2(&file[at + 72], size);
        for (int i = 0; i < 4; ++i) file[at + 68 + i] = static_cast<uint8_t>(crc >> (8 * i));
        at += 72 + size;
    }
}

// The OTP the sensor gives (its first 16 bytes identify it).
inline std::vector<uint8_t> SensorOtp(uint32_t size) {
    std::vector<uint8_t> otp(size);
    for (uint32_t i = 0; i < size; ++i) otp[i] = static_cast<uint8_t>(i * 13 + 7);
    return otp;
}

inline const std::string& Path() {
    static const std::string path = fpfuzz::Scratch() + "/base.dat";
    return path;
}

inline void UsePath() {
    if (SetBaseFilePath(Path().c_str()) != 1) fpfuzz::Die("base file path refused:", Path());
}

}  // namespace basefilefuzz
