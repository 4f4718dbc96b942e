// Keypoint records: the conversion of a point's descriptor bytes between
// their stored order (as the descriptor builder makes them and the template
// blob keeps them) and their in-memory order, and the keypoint parameter
// block that extraction hands to keypoint detection.
//
// The 16 bytes of `bits` are shuffled in pairs: stored bytes 2i and 2i + 1
// (a, b) become in-memory bytes i and 8 + i as the two nibble mixes
// lo(a, b) = b's high nibble with a's low one and hi(a, b) = a's high nibble
// with b's low one, lo first where the pattern 0 1 1 0 1 0 0 1 holds 0 and hi
// first where it holds 1. Bytes are the little-endian bytes of the words.
#include <cstring>

#include "match/match_api.h"
#include "match/sensor_types.h"

namespace {

constexpr u8 kNibblePattern[8] = {0, 1, 1, 0, 1, 0, 0, 1};

u8 MixLow(u8 a, u8 b) { return static_cast<u8>((b & 0xF0) | (a & 0x0F)); }
u8 MixHigh(u8 a, u8 b) { return static_cast<u8>((a & 0xF0) | (b & 0x0F)); }

void Bytes(const u32* words, u8* bytes, u32 count) { std::memcpy(bytes, words, count); }
void Words(const u8* bytes, u32* words, u32 count) { std::memcpy(words, bytes, count); }

}  // namespace

extern "C" {

void PointsUnpackFields(FeaturePoint* point, u32 mode) {
    if (point == nullptr) return;
    u8 stored[16];
    u8 memory[16];
    Bytes(point->bits, stored, sizeof stored);
    for (u32 i = 0; i < 8; ++i) {
        const u8 low = MixLow(stored[2 * i], stored[2 * i + 1]);
        const u8 high = MixHigh(stored[2 * i], stored[2 * i + 1]);
        memory[i] = kNibblePattern[i] == 0 ? low : high;
        memory[8 + i] = kNibblePattern[i] == 0 ? high : low;
    }
    Words(memory, point->bits, sizeof memory);
    if (mode == 0) {
        point->profileBitsReversed = 0;
        return;
    }
    // Identification keeps the forms the pairing compares against a stored
    // point seen the other way round.
    u32 reversed = 0;
    for (u32 i = 0; i < 32; ++i) reversed |= ((point->profileBits >> i) & 1u) << (31 - i);
    point->profileBitsReversed = reversed;
    u8 inner[4];
    u8 profile[4];
    Bytes(&point->innerBits, inner, 4);
    Bytes(&point->innerProfileBits, profile, 4);
    const u8 mirror[8] = {inner[0], static_cast<u8>(~inner[1]), static_cast<u8>(~inner[2]), inner[3],
                          profile[3], profile[2], profile[1], profile[0]};
    std::memcpy(point->mirror, mirror, sizeof mirror);
}

void PointsPackFields(FeaturePoint* point) {
    if (point == nullptr) return;
    u8 memory[16];
    u8 stored[16];
    Bytes(point->bits, memory, sizeof memory);
    for (u32 i = 0; i < 8; ++i) {
        const u8 low = MixLow(memory[i], memory[8 + i]);
        const u8 high = MixHigh(memory[i], memory[8 + i]);
        stored[2 * i] = kNibblePattern[i] == 0 ? low : high;
        stored[2 * i + 1] = kNibblePattern[i] == 0 ? high : low;
    }
    Words(stored, point->bits, sizeof stored);
    point->profileBitsReversed = 0;
}

void KeypointParamsInit(KeypointParams* params, u32 sensorType, u32 maxPoints, u32 quality, u32 coverage) {
    if (params == nullptr) return;
    const u32 t = sensorType;
    const bool pairTypes = t == 9 || t == 18;
    params->type = t;
    params->maxPoints = maxPoints;
    params->maxCandidates = t == 2 ? 450 : (t == 3 ? 600 : 300);
    params->edgeRatio = 40;
    params->retry = TypeIn(t, {6, 7, 10, 11, 12, 13, 16, 17, 21, 22, 23, 24, 25, 26}) ? 1 : 0;
    // 1.6797 and 1.5085 in Q16.
    params->descriptorScale = TypeIn(t, {7, 10, 11, 17, 21, 23, 24, 25, 26}) ? 98862 : 110078;
    params->mainProfile = pairTypes ? ProfileParams{64, 2, 0} : ProfileParams{32, 4, 0};
    params->innerProfile = ProfileParams{32, 1, 0};
    params->carried = 120;
    params->quality = quality;
    params->coverage = coverage;
}

}  // extern "C"
