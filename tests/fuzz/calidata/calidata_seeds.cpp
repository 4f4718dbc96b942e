// Calibration blobs saved by the preprocessing itself (preprocInitCalidata,
// then preprocSaveCalidata) for a few sensor models, in the target's input layout: model, flags (0: the blob placed at offset
// 0; 4: the bytes as they are), offset, blob.
#include <string>

#include "fuzz_support.h"
#include "preprocess/preprocess_api.h"

int main(int argc, char** argv) {
    const std::string dir = fpfuzz::SeedDir(argc, argv);
    for (u32 model : {0u, 5u, MODEL_ROW_COUNT - 1}) {
        PreprocStateReset();
        if (selectModel(model) != ALG_API_OK || preprocInitCalidata() != ALG_API_OK)
            fpfuzz::Die("no calibration state for model", std::to_string(model));
        fpfuzz::Bytes blob(CALIDATA_SIZE);
        u32 length = CALIDATA_SIZE;
        if (preprocSaveCalidata(blob.data(), &length) != ALG_API_OK || length != CALIDATA_SIZE)
            fpfuzz::Die("no calibration blob saved for model", std::to_string(model));
        for (uint8_t flags : {uint8_t{0}, uint8_t{4}}) {
            fpfuzz::WriteSeed(dir, "model" + std::to_string(model) + "-" + std::to_string(flags),
                              fpfuzz::WithHead({static_cast<uint8_t>(model), flags, 0, 0, 0}, blob));
        }
    }
    return 0;
}
