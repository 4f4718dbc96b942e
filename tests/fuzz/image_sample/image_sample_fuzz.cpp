// A chip's image sample from the fuzzer through the readers of samples
// (input layout: image_sample_input.h): the chip's parsers (FpParseImage,
// FpParseNav), its sample conversion (FpConvertImageSample), the adapter
// layer's parse and NAV cut (TvqFpParseImage, TvqFpParseNav) with fuzzed
// sizes and window, and the restructuring per layout. Every buffer has
// exactly the size given to the call. Checks:
//   - a sample is taken only at the chip's sample size with its right CRC;
//   - a parsed image (NAV frame) has the chip's image (NAV) size; a failed
//     parse hands out no buffer.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "common/tvq/WbdiDataProcessUnify.h"
#include "common/wq_mem.h"
#include "fuzz_chips.h"
#include "fuzz_log.h"
#include "fuzz_support.h"
#include "fw_model.h"
#include "image_sample_input.h"
#include "sensor/image_sample.h"

namespace {

using namespace imagefuzz;

// The CRC as the chip stores it behind the packed bytes: bits 15-8, 7-0,
// 31-24, 23-16.
void PutCrc(std::vector<u8>& sample) {
    const size_t n = sample.size() - IMAGE_SAMPLE_CRC_SIZE;
    const u32 crc = mcufwsim::Crc32Mpeg2(sample.data(), n);
    sample[n] = static_cast<u8>(crc >> 8);
    sample[n + 1] = static_cast<u8>(crc);
    sample[n + 2] = static_cast<u8>(crc >> 24);
    sample[n + 3] = static_cast<u8>(crc >> 16);
}

bool CrcHolds(const std::vector<u8>& sample) {
    if (sample.size() < IMAGE_SAMPLE_CRC_SIZE) return false;
    std::vector<u8> fixed = sample;
    PutCrc(fixed);
    return fixed == sample;
}

void Parsers(const fpfuzz::ChipContext& chip, const std::vector<u8>& sample, bool taken) {
    const FingerPrint* fp = chip.get()->fingerPrint;
    const u32 n = static_cast<u32>(sample.size());
    McuImageRecord image{};
    if (fp->Parser->FpParseImage(chip.get(), sample.data(), n, &image) != 0) {
        if (!taken) fpfuzz::Fail("an image sample of the wrong size or CRC was parsed");
        if (image.data == nullptr || image.size != FpGetImageSize(&chip.Info())) fpfuzz::Fail("a parsed image of another size");
        gfree(image.data);
    } else if (image.data != nullptr) {
        fpfuzz::Fail("a failed image parse handed out a buffer");
    }
    McuDataRecord nav{};
    if (fp->Parser->FpParseNav(chip.get(), sample.data(), n, &nav) != 0) {
        u32 navSample = 0;
        if (chip.F().FpGetNavSampleSize(chip.get(), &navSample) == 0 || n != navSample || !CrcHolds(sample))
            fpfuzz::Fail("a NAV sample of the wrong size or CRC was parsed");
        if (nav.data == nullptr || nav.length != FpGetNavImageSize(&chip.Info())) fpfuzz::Fail("a parsed NAV frame of another size");
        gfree(nav.data);
    } else if (nav.data != nullptr) {
        fpfuzz::Fail("a failed NAV parse handed out a buffer");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fpfuzz::FormatLibraryLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 + kParamsSize) return 0;
    fpfuzz::Input in(data, size);
    const uint8_t head = in.Byte();
    const Params p = ReadParams(in);
    fpfuzz::ChipContext chip(fpfuzz::ChipOf(head));
    const FingerPrintInfo& info = chip.Info();
    if (InitTEEParam(&info) != TVQ_OK) fpfuzz::Die("no adapter buffers for", info.name);
    u32 sampleSize = 0;
    if (chip.F().FpGetImageSampleSize(chip.get(), &sampleSize) == 0) fpfuzz::Die("no sample size of", info.name);

    const size_t n = (head & kOwnLengthBit) != 0 ? in.RestSize() : sampleSize;
    std::vector<u8> sample(n, 0);
    std::copy(in.Rest(), in.Rest() + std::min(n, in.RestSize()), sample.begin());
    if ((head & kFixCrcBit) != 0 && n >= IMAGE_SAMPLE_CRC_SIZE) PutCrc(sample);
    const bool taken = n == sampleSize && CrcHolds(sample);

    switch (static_cast<Entry>((head >> kEntryShift) & 3)) {
        case Entry::Parser:
            Parsers(chip, sample, taken);
            break;
        case Entry::Convert: {
            std::vector<u16> image(p.outBytes / 2u);
            const u32 bytes = static_cast<u32>(image.size() * 2);
            if (chip.F().FpConvertImageSample(chip.get(), sample.data(), static_cast<u32>(n), image.data(), bytes) != 0 &&
                !taken)
                fpfuzz::Fail("a sample of the wrong size or CRC was converted");
            break;
        }
        case Entry::Tvq: {
            std::vector<u8> out(p.outBytes);
            if (TvqFpParseImage(sample.data(), static_cast<u32>(n), p.outBytes, out.data()) == TVQ_OK &&
                (n != ImageSampleSizeOf(&info) || !CrcHolds(sample)))
                fpfuzz::Fail("the adapter layer took a sample of the wrong size or CRC");
            std::vector<u8> nav(p.navBytes);
            TvqFpParseNav(sample.data(), static_cast<u32>(n), p.width, nav.data(), p.navBytes,
                          static_cast<int8_t>(p.rows), static_cast<int8_t>(p.cols), p.rowStart,
                          static_cast<int8_t>(p.colStart), p.rowStep);
            break;
        }
        case Entry::Restruct: {
            std::vector<u16> image(static_cast<size_t>(info.imageCols) * info.imageRows);
            const std::vector<u8> packed(sample.begin(), sample.end() - std::min<size_t>(n, IMAGE_SAMPLE_CRC_SIZE));
            ImageRestructInterface(&info, image.data(), packed.data(), static_cast<u32>(packed.size()));
            break;
        }
    }
    return 0;
}
