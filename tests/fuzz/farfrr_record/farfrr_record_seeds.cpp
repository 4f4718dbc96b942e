// Seeds: records the FAR/FRR tool writes (writeOneFrameToFile,
// writeWholeTemplateToFile), each as the sealed file and as its plain record
// (head bits 2 and 3: sealed again with the CRC made right by the target).
// Sample frames of a few sizes up to the largest (140 x 140), template frames
// with a side block and with the zero block the writer puts in for none,
// and empty templates of two sensor types.
#include <string>
#include <vector>

#include "common/wq_mem.h"
#include "farFrrTool/farfrr_files.h"
#include "farfrr_record_input.h"
#include "fuzz_keys.h"
#include "fuzz_support.h"
#include "match/match_api.h"

namespace {

using fpfuzz::Bytes;
using namespace farfrrfuzz;

// The file at path as a sealed seed and its plain record as a plain seed;
// returns the sealed bytes.
Bytes WriteBoth(const std::string& dir, const std::string& name, uint8_t kind, const char* path) {
    Bytes sealed = fpfuzz::ReadFile(path);
    fpfuzz::WriteSeed(dir, name + "-sealed", fpfuzz::WithHead({kind}, sealed));
    u8* plain = nullptr;
    u32 length = 0;
    if (FarFrrOpenFile(path, &plain, &length) != 1) fpfuzz::Die("written record does not open:", name);
    fpfuzz::WriteSeed(dir, name + "-plain",
                      fpfuzz::WithHead({static_cast<uint8_t>(kind | kPlainBit | kFixCrcBit)}, Bytes(plain, plain + length)));
    gfree(plain);
    return sealed;
}

void Frame(const std::string& dir, const std::string& name, uint16_t width, uint16_t height, bool withCondition,
           bool withSide) {
    const uint32_t n = static_cast<uint32_t>(width) * height;
    Bytes pixels = fpfuzz::Pattern(n, static_cast<uint8_t>(width));
    std::vector<u16> raw(n);
    for (uint32_t i = 0; i < n; ++i) raw[i] = static_cast<u16>((i * 577 + height) & 0x0FFF);
    AlgImage image{};
    image.data = pixels.data();
    image.width = width;
    image.height = height;
    image.format = ALG_FORMAT_U8;
    image.byteCount = n;
    image.frameCount = 1;
    image.sensorId = 0x00ABCDEF;
    image.quality = 77;
    image.coverage = 88;
    AlgImage rawImage = image;
    rawImage.data = reinterpret_cast<u8*>(raw.data());
    rawImage.format = ALG_FORMAT_RAW16;
    rawImage.byteCount = 2 * n;
    const Bytes condition = fpfuzz::Pattern(FARFRR_CONDITION_SIZE, 9, 3);
    const Bytes side = fpfuzz::Pattern(FARFRR_SIDE_BLOCK_SIZE, 200, 11);
    TempFile file;
    if (writeOneFrameToFile(file.Path(), &image, &rawImage, withCondition ? condition.data() : nullptr,
                            withSide ? side.data() : nullptr) != 1)
        fpfuzz::Die("frame not written:", name);
    const Bytes sealed = WriteBoth(dir, name, withCondition ? kTemplateFrame : kSample, file.Path());
    if (!withCondition) fpfuzz::WriteSeed(dir, name + "-side-asked", fpfuzz::WithHead({kSampleWithSide}, sealed));
}

// An empty template of a sensor type (the blob's items are the template
// blob target's; here the record around them matters).
void Template(const std::string& dir, const std::string& name, u32 type, u16 rows, u16 cols, u32 samples) {
    const SensorConfigWord config = (type << SCW_TYPE_SHIFT) | (static_cast<u32>(rows) << SCW_ROWS_SHIFT) |
                                    (static_cast<u32>(cols) << SCW_COLS_SHIFT) | SCW_FLAG_A;
    AlgTemplate* t = nullptr;
    if (AlgTemplateCreate(&t, samples, config) != 0) fpfuzz::Die("cannot create", name);
    TempFile file;
    if (writeWholeTemplateToFile(file.Path(), &t) != 1) fpfuzz::Die("template not written:", name);
    WriteBoth(dir, name, kTemplate, file.Path());
    AlgTemplateDestroy(&t);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string dir = fpfuzz::SeedDir(argc, argv);
    fpfuzz::InstallKeys();
    Frame(dir, "sample-1x1", 1, 1, false, false);
    Frame(dir, "sample-7x3", 7, 3, false, false);
    Frame(dir, "sample-140x140", 140, 140, false, false);
    Frame(dir, "template-frame-4x5", 4, 5, true, true);
    Frame(dir, "template-frame-zero-side", 2, 3, true, false);
    Template(dir, "template-type0", 0, 88, 108, 40);
    Template(dir, "template-type10", 10, 64, 80, 3);
    return 0;
}
