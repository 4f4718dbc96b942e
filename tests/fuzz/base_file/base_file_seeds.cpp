// Base files saved by the chip code's writer (SaveBaseToFile): every chip's
// sizes with the sensor's OTP, with and without calibration data, one with
// an image base of another chip, one with a foreign OTP checked against
// itself.
#include <string>
#include <vector>

#include "base_file_input.h"
#include "fuzz_chips.h"
#include "fuzz_support.h"

namespace {

using fpfuzz::Bytes;
using namespace basefilefuzz;

// The file the writer makes of these records, behind the head byte.
Bytes Saved(uint8_t head, Bytes otp, Bytes fdt, Bytes nav, Bytes image, Bytes cali) {
    BaseData d{};
    d.otp = {otp.data(), static_cast<u32>(otp.size())};
    d.fdtBase = {fdt.data(), static_cast<u32>(fdt.size())};
    d.navBase = {nav.data(), static_cast<u32>(nav.size())};
    d.imageBase = {image.data(), static_cast<u32>(image.size())};
    if (!cali.empty()) d.caliData = {cali.data(), static_cast<u32>(cali.size())};
    if (SaveBaseToFile(&d) != 1) fpfuzz::Die("base file not saved at", Path());
    return fpfuzz::WithHead({head}, fpfuzz::ReadFile(Path()));
}

}  // namespace

int main(int argc, char** argv) {
    const std::string dir = fpfuzz::SeedDir(argc, argv);
    UsePath();
    for (uint8_t chip = 0; chip < FP_CHIP_LIST_SIZE; ++chip) {
        const FingerPrintInfo& info = *fpfuzz::ChipOf(chip)->Info;
        const Bytes fdt = fpfuzz::Pattern(info.fdtBaseSize, 1);
        const Bytes nav = fpfuzz::Pattern(static_cast<size_t>(info.navCols) * info.navRows * 2, 2);
        const Bytes image = fpfuzz::Pattern(static_cast<size_t>(info.imageCols) * info.imageRows * 2, 3);
        const std::string name = "chip" + std::to_string(chip);
        fpfuzz::WriteSeed(dir, name, Saved(chip, SensorOtp(info.otpSize), fdt, nav, image, fpfuzz::Pattern(300, 4)));
        if (chip == 0) {
            fpfuzz::WriteSeed(dir, name + "-no-cali", Saved(chip, SensorOtp(info.otpSize), fdt, nav, image, {}));
            fpfuzz::WriteSeed(dir, name + "-other-image",
                              Saved(chip, SensorOtp(info.otpSize), fdt, nav, fpfuzz::Pattern(image.size() / 2, 5), fpfuzz::Pattern(8, 6)));
            fpfuzz::WriteSeed(dir, name + "-own-otp",
                              Saved(chip | kOwnOtpBit, fpfuzz::Pattern(info.otpSize, 7), fdt, nav, image, fpfuzz::Pattern(8, 8)));
        }
    }
    return 0;
}
