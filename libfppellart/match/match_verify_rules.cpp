// Slot verification rules: reject a slot whose transform puts the probe
// almost exactly where the stored sample lies, unless its scores are high
// enough for the probe's image condition (a print left on the sensor, or a
// replayed image, lands there with middling scores). The nearer the
// transform is to the identity, the larger the overlap of the two frames and
// the worse the condition level, the higher the scores a slot needs. A
// rejection counts the slot as suspicious. Either rule may also clear
// updateFlag. The rows are in match_rule_tables.cpp.
//
// Both work on the overlap measured by the caller: VerifyRulesLarge on the
// frame pixels that the probe frame covers under the transform,
// VerifyRulesSmall on the larger of that and the same under its inverse.
#include "match/match_api.h"

namespace {

// Largest k with 100 area > k W H, i.e. "the overlap is above k %"; -1 when
// nothing overlaps.
i32 OverlapAbovePercent(u32 area, u32 width, u32 height) {
    const u64 frame = u64{width} * height;
    if (frame == 0 || area == 0) return -1;
    return static_cast<i32>((u64{area} * 100 - 1) / frame);
}

// Applies every holding row: a reject row sets the result, a clear-update
// row clears updateFlag.
bool ApplyRows(const RuleTable& table, const RuleEnv& env, u32 type, u32* updateFlag) {
    bool reject = false;
    for (u32 i = 0; i < table.count; ++i) {
        if (!RuleRowHolds(&table.rows[i], &env, type)) continue;
        if (table.rows[i].effect == RE_CLEAR_UPDATE) {
            *updateFlag = 0;
        } else {
            reject = true;
        }
    }
    return reject;
}

u32 Reject(u32* suspicious) {
    ++*suspicious;
    return 1;
}

// The margin of the overlap test (percentage points below the full frame).
i32 OverlapMargin(i32 level, i32 state, const MatchStats* st, i32 coverage, i32 points) {
    i32 m = 10;
    if (level == 2 || level == 3) {
        if (st->verifyScore2 <= 196 && st->agreeSecond <= 194) {
            m = 20;
        } else {
            m = state >= 2 ? 15 : (state == 1 ? 13 : 10);
        }
    } else if (level == 4 || level == 5) {
        m = 20;
    }
    if ((m == 10 || m == 13) && st->consistentPairs <= 8 && coverage <= 64) m = 15;
    // A probe with fewer points than its coverage would suggest gets more.
    const i32 expected = points * 100 / 120;
    const i32 extra = coverage > expected ? (coverage - expected) / 10 : 0;
    return m + extra;
}

}  // namespace

extern "C" u32 VerifyRulesLargeOnArea(const FeatureSet* probe, const MatchStats* stats,
                                      u32 sensorType, const TransformQ8* transform,
                                      const ConditionLevels* levels, i32 comb, u32 area,
                                      u32* suspicious, u32* updateFlag) {
    const i32 level = levels->levelB;
    const i32 q = static_cast<i32>(probe->quality);
    const i32 cov = static_cast<i32>(probe->coverage);
    RuleEnv env;
    RuleEnvFromStats(&env, stats);
    i32* v = env.v;
    v[RF_L] = level;
    v[RF_Q] = q;
    v[RF_COV] = cov;
    v[RF_N] = probe->pointCount;
    v[RF_COMB] = comb;
    for (u32 k = 0; k < 4; ++k)
        v[RF_NEAR0 + k] = static_cast<i32>(TransformNearIdentity(transform, k));
    v[RF_NEARLL] = (level >= 1 && level <= 5) ? static_cast<i32>(TransformNearIdentityByLevel(
                                                    transform, static_cast<u32>(level), sensorType))
                                              : 0;
    v[RF_NEARL4] = static_cast<i32>(TransformNearIdentityByLevel(transform, 4, sensorType));
    v[RF_NEARL5] = static_cast<i32>(TransformNearIdentityByLevel(transform, 5, sensorType));
    const i32 diff = stats->consistentPairs - stats->matchedPairs;
    v[RF_CPMPABS] = diff < 0 ? -diff : diff;
    // Level phase, tolerance phase, quality bands.
    bool reject = ApplyRows(kRtVerifyLargeLevel, env, sensorType, updateFlag);
    if (RuleTableHolds(&kRtVerifyLargeTolerance, &env, sensorType)) reject = true;
    if (ApplyRows(kRtVerifyLargeBands, env, sensorType, updateFlag)) reject = true;
    if (reject || RuleTableHolds(&kRtVerifyLargeLate, &env, sensorType)) return Reject(suspicious);
    // At low levels the overlap test runs only for middling scores.
    if (level <= 3 && comb <= 3 && !(level >= 2 && levels->state >= 1) &&
        !RuleTableHolds(&kRtVerifyLargeTriggers, &env, sensorType)) {
        return 0;
    }
    const i32 margin = OverlapMargin(level, levels->state, stats, cov, probe->pointCount);
    const i32 above = OverlapAbovePercent(area, probe->width, probe->height);
    if (above >= 95 - margin) *updateFlag = 0;
    if (above >= 100 - margin) return Reject(suspicious);
    return 0;
}

extern "C" u32 VerifyRulesSmallOnOverlap(u32 width, u32 height, i32 quality,
                                         const MatchStats* stats, u32 sensorType,
                                         const ConditionLevels* levels, i32 comb, u32 ovl,
                                         u32* suspicious, u32* updateFlag) {
    const i32 level = comb > levels->levelB ? comb : levels->levelB;
    const i32 band = level <= 1 ? 0 : (level >= 5 ? 4 : level - 1);
    VerifyLevelShift shift = kVerifySmallLevels[band];
    if (levels->state >= 2) {
        shift.bonus += kVerifySmallHighState.bonus;
        shift.shift += kVerifySmallHighState.shift;
    }
    RuleEnv env;
    RuleEnvFromStats(&env, stats);
    i32* v = env.v;
    v[RF_L] = level;
    v[RF_Q] = quality;
    v[RF_COMB] = comb;
    v[RF_SUSP] = static_cast<i32>(*suspicious);
    v[RF_OVLP] = OverlapAbovePercent(ovl, width, height);
    v[RF_OVLB] = v[RF_OVLP] >= 0 ? v[RF_OVLP] + shift.shift : -1;
    v[RF_VSB] = stats->verifyScore2 - shift.bonus;
    v[RF_AGB] = stats->agreeSecond - shift.bonus;
    v[RF_VFB] = stats->verifyScore - shift.bonus;
    v[RF_S] = stats->verifyScore2 + stats->agreeSecond;
    const bool reject = RuleTableHolds(&kRtVerifySmallFirst, &env, sensorType) ||
                        RuleTableHolds(&kRtVerifySmallList, &env, sensorType) ||
                        RuleTableHolds(&kRtVerifySmallFinal, &env, sensorType);
    ApplyRows(kRtVerifySmallUpdate, env, sensorType, updateFlag);
    return reject ? Reject(suspicious) : 0;
}

extern "C" u32 VerifyRulesLarge(const FeatureSet* probe, const MatchStats* stats, u32 sensorType,
                                const TransformQ8* transform, const ConditionLevels* levels, i32 comb,
                                u32* suspicious, u32* updateFlag) {
    if (probe == nullptr || stats == nullptr || transform == nullptr || levels == nullptr ||
        suspicious == nullptr || updateFlag == nullptr)
        return 0;
    RowSpans spans;
    const u32 area = QuadRowSpans(probe->height, probe->width, probe->height, probe->width, transform, &spans);
    return VerifyRulesLargeOnArea(probe, stats, sensorType, transform, levels, comb, area, suspicious,
                                  updateFlag);
}

extern "C" u32 VerifyRulesSmall(u32 width, u32 height, i32 quality, const MatchStats* stats, u32 sensorType,
                                const TransformQ8* transform, const ConditionLevels* levels, i32 comb,
                                u32* suspicious, u32* updateFlag) {
    if (stats == nullptr || transform == nullptr || levels == nullptr || suspicious == nullptr ||
        updateFlag == nullptr)
        return 0;
    RowSpans spans;
    const u32 forward = QuadRowSpans(height, width, height, width, transform, &spans);
    TransformQ8 inverse;
    TransformInvert(transform, &inverse);
    const u32 backward = QuadRowSpans(height, width, height, width, &inverse, &spans);
    return VerifyRulesSmallOnOverlap(width, height, quality, stats, sensorType, levels, comb,
                                     forward > backward ? forward : backward, suspicious, updateFlag);
}
