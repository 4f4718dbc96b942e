// OTP records of the simulated chips (chip_otp.h, chip_hv_otp.h: built from
// the record layouts): every acceptance path of each chip's check, and a
// broken record, each behind the head byte of its chip.
#include <string>

#include "chip_hv_otp.h"
#include "chip_otp.h"
#include "fuzz_chips.h"
#include "fuzz_support.h"

namespace {

using fpfuzz::Bytes;

// Runs on across all chips, so no two seeds share a file name.
int g_count = 0;

// The chip's position in FingerPrintList becomes the head byte. The search compares pointers and
// has no end check, so fp must be an entry of the list.
void Seed(const std::string& dir, const FingerPrint* fp, const Bytes& record) {
    uint8_t index = 0;
    while (FingerPrintList[index] != fp) ++index;
    fpfuzz::WriteSeed(dir, "chip" + std::to_string(index) + "-" + std::to_string(g_count++),
                      fpfuzz::WithHead({index}, record));
}

}  // namespace

int main(int argc, char** argv) {
    const std::string dir = fpfuzz::SeedDir(argc, argv);
    using chipsim::Otp32Path;
    // Each path gives three seeds, so this loop uses the numbers 0 to 14 and the broken record
    // after it gets 15.
    for (Otp32Path path : {Otp32Path::Blank, Otp32Path::ByteSum, Otp32Path::Crc22, Otp32Path::Crc23, Otp32Path::Crc25}) {
        Seed(dir, &g_sorvelF, chipsim::Otp32(path));
        Seed(dir, &g_sorvelL, chipsim::Otp32(path, 0x2A));
        Seed(dir, &g_sorvelFn, chipsim::OtpSorvelFn(path));
    }
    Seed(dir, &g_sorvelF, chipsim::BrokenOtp(0x2202, 32));
    Seed(dir, &g_sorvelG, chipsim::OtpSorvelG());
    Seed(dir, &g_sorvelG, chipsim::OtpSorvelG(0x00, 0x00));
    Seed(dir, &g_sorvelG, chipsim::BrokenOtp(0x2208, 32));
    const uint8_t mt[4] = {0x11, 0x22, 0x33, 0x44}, ft[4] = {0x55, 0x66, 0x77, 0x88};
    Seed(dir, &g_sorvelH, chipsim::OtpSorvelH(mt, ft));
    Seed(dir, &g_sorvelH, chipsim::BrokenOtp(0x220F, 64));
    Seed(dir, &g_dunmereHS, chipsim::OtpDunmereHS(mt, ft));
    Seed(dir, &g_dunmereHS, chipsim::BrokenOtp(0x2504, 64));
    Seed(dir, &g_sorvelFnHv, chipsim::OtpSorvelFnHv({}));
    // Differs from the seed before it only in k and tcode, which are set to 0 here; the other
    // fields keep their defaults.
    chipsim::FnHvOtp plain;
    plain.k = 0;
    plain.tcode = 0;
    Seed(dir, &g_sorvelFnHv, chipsim::OtpSorvelFnHv(plain));
    Seed(dir, &g_sorvelHuHv, chipsim::OtpSorvelHuHv({}));
    // Again the default record with two fields changed, captureFlag and fdtOffset.
    chipsim::HuHvOtp other;
    other.captureFlag = false;
    other.fdtOffset = 0;
    Seed(dir, &g_sorvelHuHv, chipsim::OtpSorvelHuHv(other));
    return 0;
}
