// A chip's OTP record from the fuzzer, as a chip module takes it after
// reading it from the chip: its check (FpCheckOtp, which may rewrite bytes
// of an old layout), the register list built from it (FpGetChipConfig: the
// tcode, difference, offset and DAC decoders and the list patches), the
// details decoded into the context and the finger-detect parameters.
// Input: a head byte (bits 0-2 the chip, bit 3 the record at the input's
// own length instead of the chip's OTP size, cut or zero-filled), then the
// record. Checks:
//   - the record is read and written only within its size;
//   - a check passes only for a record of the chip's OTP size;
//   - a register list has the chip's list size and a checksum that holds,
//     whatever the record.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "common/wq_mem.h"
#include "fuzz_chips.h"
#include "fuzz_log.h"
#include "fuzz_support.h"
#include "sensor/chip_config.h"
#include "sensor/fdt_touch.h"
#include "sensor/fp_otp.h"
#include "sensor/image_sample.h"

namespace {

constexpr uint8_t kOwnSizeBit = 8;

// The list's rule, from its definition: 0xA5A5 and every little-endian word
// sum to 0 modulo 65536.
bool ChecksumHolds(const u8* list, u32 size) {
    u32 sum = CHIP_CONFIG_CHECKSUM_SEED;
    for (u32 i = 0; i + 1 < size; i += 2) sum += static_cast<u32>(list[i] | (list[i + 1] << 8));
    return (sum & 0xFFFFu) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fpfuzz::FormatLibraryLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    fpfuzz::Input in(data, size);
    const uint8_t head = in.Byte();
    fpfuzz::ChipContext chip(fpfuzz::ChipOf(head));
    const u32 otpSize = chip.Info().otpSize;
    const size_t recordSize = (head & kOwnSizeBit) != 0 ? in.RestSize() : otpSize;
    if (recordSize == 0) return 0;
    // Exactly the record's bytes in a block of their own.
    std::vector<u8> record(recordSize, 0);
    std::copy(in.Rest(), in.Rest() + std::min(recordSize, in.RestSize()), record.begin());
    const u32 n = static_cast<u32>(recordSize);

    const FpInterf& f = chip.F();
    if (f.FpCheckOtp(chip.get(), record.data(), n) != 0 && n != otpSize) fpfuzz::Fail("a record of another size passed");

    u8* list = nullptr;
    u32 listSize = 0;
    if (f.FpGetChipConfig(chip.get(), record.data(), n, &list, &listSize) != 0) {
        const u32 expected = chip.Info().chipType == CHIP_TYPE_SORVEL_G ? CHIP_CONFIG_SIZE_SORVEL_G : CHIP_CONFIG_SIZE;
        if (list == nullptr || listSize != expected) fpfuzz::Fail("a register list of another size");
        if (!ChecksumHolds(list, listSize)) fpfuzz::Fail("a register list whose checksum does not hold");
        gfree(list);
    }
    OtpDetails details;
    f.FpGetOtpDetails(chip.get(), &details);
    FdtInitParam fdt;
    f.FpGetFdtInitParam(chip.get(), &fdt);
    return 0;
}
