// The per-sensor-type part of the match parameters and the starting state of
// a match result. The match driver builds its MatchParams from these and adds
// the level-word offsets, the study flags and the probe's tag.
#include "match/match_api.h"
#include "match/sensor_types.h"

namespace {

// Overlap areas are expressed as if the sensor had this many pixels.
constexpr u64 kReferenceArea = 9504;

}  // namespace

extern "C" {

void MatchParamsInit(MatchParams* params, u32 sensorType, u32 cols, u32 rows) {
    if (params == nullptr) return;
    const u32 t = sensorType;
    const bool pairTypes = t == 9 || t == 18;
    *params = MatchParams{};
    params->thresholdOffset = 0;
    params->thresholdOffset2 = 0;
    params->minFallbackPairs = 5;
    params->reservedThreshold = 218;
    params->pairParamA = pairTypes ? 22 : 23;
    params->pairParamB = pairTypes ? 45 : 47;
    params->ratioNumerator = 40;
    params->ratioDenominator = 38;
    params->pairParamC = t == 9 ? 120 : (t == 18 ? 100 : -1);
    params->pairParamD = 16;
    params->areaScale = static_cast<i32>(256 * static_cast<u64>(cols) * rows / kReferenceArea);
    params->matchAllSlots = 1;
    params->sensorType = t;
    params->typeGroupA = TypeIn(t, {6, 7, 10, 11, 13, 16, 17, 21, 22, 23, 24, 25, 26, 63}) ? 1 : 0;
    params->typeGroupB = TypeIn(t, {12, 13, 16, 18, 22}) ? 1 : 0;
}

void MatchResultInit(MatchResult* result) {
    if (result == nullptr) return;
    *result = MatchResult{};
    result->matchedSlot = -1;
    result->bestTransform = kTransformIdentity;
    result->baseTransform = kTransformIdentity;
}

}  // extern "C"
