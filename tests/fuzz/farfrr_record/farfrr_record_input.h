// The input of the FAR/FRR record target and its seeds: a head byte, then
// the file. Head bits 0-1 pick the reader: a sample frame, a template frame
// (condition record and side block asked), a sample frame with only the side
// block asked, or a template record. Bit 2: the rest is the plain record,
// which the tool's own sealer seals into the file (mutations then reach the
// record rather than stop at the seal); without it the rest is the file as
// it is. Bit 3, with bit 2: the last 4 bytes become the CRC-32/MPEG-2 of the
// bytes before them, so that mutations reach the field checks.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "fw_model.h"

namespace farfrrfuzz {

enum Kind : uint8_t { kSample = 0, kTemplateFrame = 1, kSampleWithSide = 2, kTemplate = 3 };
constexpr uint8_t kKindMask = 3;
constexpr uint8_t kPlainBit = 4;
constexpr uint8_t kFixCrcBit = 8;

inline void FixCrc(std::vector<uint8_t>& plain) {
    if (plain.size() < 4) return;
    const size_t body = plain.size() - 4;
    const uint32_t crc = mcufwsim::Crc32Mpeg2(plain.data(), body);
    for (int i = 0; i < 4; ++i) plain[body + i] = static_cast<uint8_t>(crc >> (8 * i));
}

// A private file in the scratch folder for one input, removed with it.
class TempFile {
public:
    TempFile() {
        std::string pattern = fpfuzz::Scratch() + "/farfrr-XXXXXX";
        const int fd = mkstemp(pattern.data());
        if (fd < 0 || close(fd) != 0) fpfuzz::Die("cannot make a file like", pattern);
        path_ = pattern;
    }
    ~TempFile() { unlink(path_.c_str()); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const char* Path() const { return path_.c_str(); }

private:
    std::string path_;
};

}  // namespace farfrrfuzz
