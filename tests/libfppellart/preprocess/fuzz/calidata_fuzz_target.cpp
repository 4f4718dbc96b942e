// Fuzz target of the calibration blob loader: arbitrary bytes must never
// crash it, read outside the blob or leave a state that a save and a second
// load would not reproduce.
//
// Input layout (so that the fuzzer can reach the fields behind the CRC and
// version checks, which random bytes almost never pass):
//   byte 0      model index (mod 13)
//   byte 1      bit 0: write the version text; bit 1: recompute both plane
//               CRCs after the bytes are placed; bit 2: hand the remaining
//               bytes over as they are (any length) instead of a blob
//   bytes 2..4  offset (little-endian, mod the blob size) where the
//               remaining bytes go into an otherwise zero blob, wrapping
//   bytes 5..   the bytes
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "preprocess/filters.h"
#include "preprocess/preprocess_api.h"

namespace {

constexpr size_t kHeader = 5;

void Check(bool condition) {
    if (!condition) std::abort();
}

void PutCrc(std::vector<u8>& blob, u32 planeOffset, u32 crcOffset, u32 planeBytes) {
    const u64 crc = Crc32Update(0xFFFFFFFFu, blob.data() + planeOffset, static_cast<s32>(planeBytes));
    std::memcpy(blob.data() + crcOffset, &crc, sizeof crc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kHeader) return 0;
    PreprocStateReset();
    Check(selectModel(data[0] % MODEL_ROW_COUNT) == ALG_API_OK);
    const u8 flags = data[1];
    const u8* bytes = data + kHeader;
    const size_t count = size - kHeader;

    if ((flags & 4) != 0) {
        // Exactly the bytes given, in a block of their own size, so that a
        // read past them is seen.
        std::vector<u8> exact(bytes, bytes + count);
        const u32 r = preprocLoadCalidata(count == 0 ? nullptr : exact.data(), static_cast<u32>(count));
        Check(r == ALG_API_OK || r == ALG_API_NOT_READY || r == ALG_API_BAD_ARGUMENT);
        Check(r != ALG_API_OK || count == CALIDATA_SIZE);
        return 0;
    }

    std::vector<u8> blob(CALIDATA_SIZE, 0);
    const u32 offset = (data[2] | data[3] << 8 | data[4] << 16) % CALIDATA_SIZE;
    for (size_t i = 0; i < count; ++i) blob[(offset + i) % CALIDATA_SIZE] = bytes[i];
    if ((flags & 1) != 0) {
        std::memcpy(blob.data() + CALIDATA_OFF_VERSION, PREPROC_VERSION_TEXT, sizeof(PREPROC_VERSION_TEXT) - 1);
    }
    const u32 planeBytes = g_preprocApi.model.rows * g_preprocApi.model.cols * 2;
    if ((flags & 2) != 0) {
        PutCrc(blob, CALIDATA_OFF_GAIN, CALIDATA_OFF_GAIN_CRC, planeBytes);
        PutCrc(blob, CALIDATA_OFF_BASE, CALIDATA_OFF_BASE_CRC, planeBytes);
    }
    const u32 r = preprocLoadCalidata(blob.data(), CALIDATA_SIZE);
    Check(r == ALG_API_OK || r == ALG_API_NOT_READY);
    if (r != ALG_API_OK) return 0;

    // Whatever was loaded is in range and survives a save and a load as it is.
    const PreprocState& s = g_preprocApi.state;
    Check(s.calState <= 400);
    Check(s.anomaly.historyCount <= 3 && s.anomaly.brightFrames <= 5 && s.anomaly.touchFrames <= 50);
    std::vector<u8> first(CALIDATA_SIZE);
    u32 length = CALIDATA_SIZE;
    Check(preprocSaveCalidata(first.data(), &length) == ALG_API_OK);
    PreprocStateReset();
    Check(selectModel(data[0] % MODEL_ROW_COUNT) == ALG_API_OK);
    Check(preprocLoadCalidata(first.data(), CALIDATA_SIZE) == ALG_API_OK);
    std::vector<u8> second(CALIDATA_SIZE);
    Check(preprocSaveCalidata(second.data(), &length) == ALG_API_OK);
    Check(first == second);
    return 0;
}
