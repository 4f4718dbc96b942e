// Samples packed by the simulated chip (chip_model.h, written from the wire
// format alone) for every chip of the list, one per entry of the target,
// with the sizes and NAV window the chip's own geometry gives.
#include <string>

#include "chip_model.h"
#include "fuzz_chips.h"
#include "fuzz_support.h"
#include "image_sample_input.h"

int main(int argc, char** argv) {
    using namespace imagefuzz;
    const std::string dir = fpfuzz::SeedDir(argc, argv);
    for (uint8_t chip = 0; chip < FP_CHIP_LIST_SIZE; ++chip) {
        const FingerPrintInfo& info = *fpfuzz::ChipOf(chip)->Info;
        const chipsim::Model model = chipsim::LayoutModel(info.chipType, info.imageCols, info.imageRows);
        Params p;
        p.outBytes = static_cast<uint16_t>(info.imageCols * info.imageRows * 2);
        p.width = info.imageCols;
        p.rows = info.navRows;
        p.cols = info.navCols;
        p.rowStart = 0;
        p.colStart = 0;
        p.rowStep = 1;
        p.navBytes = static_cast<uint16_t>(info.navCols * info.navRows * 2);
        for (uint8_t entry = 0; entry < 4; ++entry) {
            const chipsim::Frame frame = chipsim::RampFrame(info.imageCols, info.imageRows, chip * 4 + entry);
            fpfuzz::Bytes seed{static_cast<uint8_t>(chip | entry << kEntryShift)};
            PutParams(seed, p);
            const fpfuzz::Bytes sample = chipsim::PackSample(model, frame);
            seed.insert(seed.end(), sample.begin(), sample.end());
            fpfuzz::WriteSeed(dir, "chip" + std::to_string(chip) + "-" + std::to_string(entry), seed);
        }
    }
    return 0;
}
