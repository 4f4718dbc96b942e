// Replays the calibration-blob fuzz target on a fixed set of inputs in every
// build (the libFuzzer program itself needs clang): random bytes of every
// kind the target distinguishes, and a saved blob with damaged fields.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "preprocess/preprocess_api.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

class CalidataFuzzReplay : public ::testing::Test {
protected:
    void TearDown() override { PreprocStateReset(); }
};

void PutOffset(std::vector<u8>& input, u32 offset) {
    input[2] = static_cast<u8>(offset);
    input[3] = static_cast<u8>(offset >> 8);
    input[4] = static_cast<u8>(offset >> 16);
}

TEST_F(CalidataFuzzReplay, RandomInputs) {
    std::mt19937 rng(2024);
    for (int n = 0; n < 1200; ++n) {
        std::vector<u8> input(5 + 32 + rng() % (n % 10 == 0 ? CALIDATA_SIZE : 600));
        for (u8& b : input) b = static_cast<u8>(rng());
        // Besides plain random bytes, reach the fields behind the version and
        // CRC checks more often than chance would.
        switch (n % 4) {
        case 1:  // the counter
            input[1] = 3;
            PutOffset(input, CALIDATA_OFF_CAL_STATE + rng() % 8);
            break;
        case 2: {  // the anomaly record, with its marker and often its version
            input[1] = 3;
            PutOffset(input, CALIDATA_OFF_ANOMALY);
            std::memcpy(input.data() + 5, kAnomalyRecordMarker, 8);
            const u32 version = ANOMALY_RECORD_VERSION;
            if (rng() % 4 != 0) std::memcpy(input.data() + 13, &version, 4);
            break;
        }
        case 3:  // the bytes as they are, at their own length
            input[1] |= 4;
            break;
        default:
            break;
        }
        ASSERT_EQ(LLVMFuzzerTestOneInput(input.data(), input.size()), 0) << n;
    }
}

TEST_F(CalidataFuzzReplay, LengthsAroundTheBlobSize) {
    std::vector<u8> input(5 + CALIDATA_SIZE + 1, 0);
    input[1] = 4;
    for (size_t size : {size_t{5}, size_t{6}, size_t{5 + CALIDATA_SIZE - 1}, size_t{5 + CALIDATA_SIZE},
                        size_t{5 + CALIDATA_SIZE + 1}}) {
        ASSERT_EQ(LLVMFuzzerTestOneInput(input.data(), size), 0) << size;
    }
}

}  // namespace
