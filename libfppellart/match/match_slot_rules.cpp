// The smaller rules around the decision rules: the near-identity tests of a
// slot transform, the filter that skips a slot before any rule runs, the
// condition-level rule after MatchApplyRules, the reject list of sensor
// types 7 and 10, the marking of confirmed probe points for the learning
// guard, and the fallback score of the best slot. None keeps state. The
// bounds are in match_rule_tables.cpp.
#include <string.h>

#include "match/match_api.h"

namespace {

i64 Abs64(i64 v) { return v < 0 ? -v : v; }

// Every element within its tolerance (times mul) of the identity.
u32 NearWithin(const TransformQ8* t, const TransformQ8& tol, i64 mul) {
    return (Abs64(i64{t->m11} - 256) <= tol.m11 * mul && Abs64(t->m12) <= tol.m12 * mul &&
            Abs64(t->tx) <= tol.tx * mul && Abs64(t->m21) <= tol.m21 * mul &&
            Abs64(i64{t->m22} - 256) <= tol.m22 * mul && Abs64(t->ty) <= tol.ty * mul)
               ? 1u
               : 0u;
}

bool UsesLevelSetA(u32 t) {
    switch (t) {
        case 4:
        case 10:
        case 13:
        case 16:
        case 17:
        case 18:
        case 22:
        case 24:
        case 25:
        case 26: return true;
        default: return false;
    }
}

bool UsesLevelSetB(u32 t) {
    switch (t) {
        case 0:
        case 2:
        case 6:
        case 7:
        case 9:
        case 11:
        case 12:
        case 62:
        case 63: return true;
        default: return false;
    }
}

i32 ClampToI32(i64 v) {
    return v > 0x7FFFFFFF ? 0x7FFFFFFF : (v < -0x7FFFFFFF ? -0x7FFFFFFF : static_cast<i32>(v));
}

i32 Ov2(const MatchStats* st) { return ClampToI32(i64{st->overlapArea} * st->pairPercent / 256); }

}  // namespace

extern "C" u32 TransformNearIdentity(const TransformQ8* transform, u32 set) {
    if (transform == nullptr || set >= 6) return 0;
    return NearWithin(transform, kNearIdentitySets[set], 1);
}

extern "C" u32 TransformNearIdentityByLevel(const TransformQ8* transform, u32 level,
                                            u32 sensorType) {
    if (transform == nullptr) return 0;
    i64 mul = (level == 2 || level == 3) ? 2 : 1;
    const TransformQ8* a = &kNearLevelA;
    const TransformQ8* b = &kNearLevelB;
    if (level == 4) a = b = &kNearLevel4;
    if (level == 5) a = b = &kNearLevel5;
    if (UsesLevelSetA(sensorType)) return NearWithin(transform, *a, mul);
    if (UsesLevelSetB(sensorType)) return NearWithin(transform, *b, 1);
    return 0;
}

extern "C" u32 SlotPreFilter(const FeatureSet* probe, const MatchStats* stats, u32 sensorType,
                             const TransformQ8* /*transform*/, i32 levelB, i32 state,
                             i32 /*conditionLevel*/, const u32* classCounts) {
    // Type 23 has rules of its own that are not built: skip its slots.
    if (sensorType == 23) return 1;
    const i64 d1 = classCounts != nullptr ? classCounts[0] : 0;
    const i64 d2 = classCounts != nullptr ? classCounts[1] : 0;
    const i64 d3 = classCounts != nullptr ? classCounts[2] : 0;
    const i64 n = d1 + d2 + d3 + 1;
    RuleEnv env;
    RuleEnvFromStats(&env, stats);
    i32* v = env.v;
    v[RF_Q] = static_cast<i32>(probe->quality);
    v[RF_STATE] = state;
    v[RF_LEVELB] = levelB;
    v[RF_BOTH] = (100 * d1 > 25 * n && 100 * d3 > 25 * n) ? 1 : 0;
    v[RF_SPREAD] = (100 * (d2 + d3 + 1) > 25 * d1 + d2 + d3 + 1 || d2 + d3 + 1 > 250) ? 1 : 0;
    v[RF_R1] = ClampToI32(256 * (d1 + d3) / n);
    v[RF_R2] = ClampToI32(256 * d3 / (d2 + d3 + 1));
    v[RF_OV2] = Ov2(stats);
    v[RF_PQS] = stats->probeQuality + stats->slotQuality;
    v[RF_S] = stats->verifyScore2 + stats->agreeSecond;
    if (sensorType != 10 && sensorType != 24) {
        const bool a = RuleTableHolds(&kRtPreFilterABase, &env, sensorType) &&
                       RuleTableHolds(&kRtPreFilterATail, &env, sensorType);
        return (a || RuleTableHolds(&kRtPreFilterB, &env, sensorType)) ? 1u : 0u;
    }
    if (RuleTableHolds(&kRtPreFilterStage1, &env, sensorType)) return 1;
    return (sensorType == 10 && levelB >= 5 &&
            RuleTableHolds(&kRtPreFilterStage2, &env, sensorType))
               ? 1u
               : 0u;
}

extern "C" void MatchRuleConditionLevel(const MatchStats* stats, i32 quality, i32 denseArea,
                                        i32 levelB, i32 state, i32 ratio, u32* matchFlag,
                                        u32* updateFlag, u32 sensorType) {
    // The type-23 rules that come first are not built (type 23 never gets
    // here: the slot filter skips it).
    if ((levelB <= 1 && state == 0) || *matchFlag == 0) return;
    RuleEnv env;
    RuleEnvFromStats(&env, stats);
    i32* v = env.v;
    v[RF_LEVELB] = levelB;
    v[RF_STATE] = state;
    v[RF_Q] = quality;
    v[RF_DENSE] = denseArea;
    v[RF_RATIO] = ratio;
    v[RF_OV2] = Ov2(stats);
    v[RF_S] = stats->verifyScore2 + stats->agreeSecond;
    v[RF_PQS] = stats->probeQuality + stats->slotQuality;
    const auto clearBoth = [&] {
        *matchFlag = 0;
        *updateFlag = 0;
    };
    if (sensorType == 24 && *matchFlag == 1 && RuleTableHolds(&kRtCondLevelT24, &env, sensorType)) {
        clearBoth();
    }
    if (*matchFlag == 1 && RuleTableHolds(&kRtCondLevelGate4, &env, sensorType) &&
        RuleTableHolds(&kRtCondLevelClear4, &env, sensorType)) {
        clearBoth();
    }
    if (RuleTableHolds(&kRtCondLevelUpdate5, &env, sensorType)) {
        *updateFlag = 0;
    } else if (RuleTableHolds(&kRtCondLevelWhen6, &env, sensorType)) {
        *updateFlag = 0;
        if (RuleTableHolds(&kRtCondLevelMatch6, &env, sensorType)) *matchFlag = 0;
    }
    if (sensorType == 10 && levelB >= 5 && RuleTableHolds(&kRtCondLevelK, &env, sensorType))
        clearBoth();
}

extern "C" u32 MatchRejectSmallTypes(const MatchStats* stats, i32 slotQuality, u32 slotState,
                                     i32 probeQuality, i32 denseArea, u32* matchFlag,
                                     u32* updateFlag, u32 sensorType) {
    if (sensorType != 7 && sensorType != 10) return 0;
    RuleEnv env;
    RuleEnvFromStats(&env, stats);
    i32* v = env.v;
    v[RF_ST] = slotState != 0 ? 1 : 0;
    v[RF_DENSE] = denseArea;
    v[RF_Q] = probeQuality;
    v[RF_QS] = slotQuality;
    v[RF_P] = probeQuality + slotQuality;
    v[RF_S] = stats->verifyScore2 + stats->agreeSecond;
    v[RF_SPP] = v[RF_S] + stats->pairPercent;
    v[RF_SQSUM] = v[RF_S] + probeQuality;
    if (!RuleTableHolds(&kRtRejectSmall, &env, sensorType)) return 0;
    *matchFlag = 0;
    *updateFlag = 0;
    return 1;
}

namespace {

// The probe's condition class at its pixel (x, y); 0 without a map. The map
// is at the bitmap resolution, and its first six bytes are its header.
u32 ClassAt(const u8* classMap, u32 halfRes, u32 width, u32 height, u32 x, u32 y) {
    if (classMap == nullptr || x >= width || y >= height) return 0;
    const u32 w = halfRes != 0 ? (width + 1) / 2 : width;
    const u32 index = halfRes != 0 ? (y / 2) * w + x / 2 : y * w + x;
    return index < 6 ? 0 : classMap[index];
}

// The small sensors' rules for a point that no stored point confirms (fill:
// chosen here, on the strict side, to be tuned against the matching
// evaluation). A point that lies in a persistent region of its own
// polarity (residue), or on a smeared row or column, is never kept. Inside
// the slot image a point is still counted as matched when it is a normal
// point (flag 0) in a clean neighbourhood (density class 0), with a
// coherence of at least kMarkSmallCoherence, and the probe is not degraded
// (effSeverity 0); outside the slot image it is kept.
struct SmallPointView {
    bool residue;
    bool smeared;
    bool clean;
};

SmallPointView ViewSmallPoint(const MarkPointsContext* c, const FeaturePoint& pt, u32 mode,
                              u32 selector, const u8* classMap, u32 width, u32 height) {
    const u32 x = pt.x >> 8;
    const u32 y = pt.y >> 8;
    SmallPointView view{false, false, false};
    if (x >= width || y >= height) return view;
    const u32 own = mode == 0 ? 1u : 2u;  // dark regions for dark points, bright for the rest
    view.residue = ClassAt(classMap, selector, width, height, x, y) == own;
    view.smeared = c->smearMask != nullptr && c->smearMask[y * width + x] != 0;
    view.clean = c->densityMap != nullptr && c->densityMap[y * width + x] == 0;
    return view;
}

u16 IndexAt(const ImageBuffer* map, u32 x, u32 y) {
    u16 value;
    memcpy(&value, map->data + (static_cast<size_t>(y) * map->width + x) * 2, sizeof value);
    return value;
}

}  // namespace

extern "C" void MarkMatchedPoints(const MarkPointsContext* context, const u8* coherence,
                                  const TransformQ8* transform, u32 sensorType, u32 mode,
                                  u32 selector, const u8* classMap, u32* matched, u32* kept,
                                  i32* counter) {
    if (context == nullptr || coherence == nullptr || transform == nullptr || matched == nullptr ||
        kept == nullptr || counter == nullptr) {
        return;
    }
    const ImageBuffer* map = context->indexMap;
    const i32 n = context->probeCount;
    const i32 stored = context->storedCount;
    // Point lists longer than a set can hold never reach the marks.
    if (n <= 0 || n > static_cast<i32>(FEATURE_SET_MAX_POINTS) || stored < 0 ||
        stored > static_cast<i32>(FEATURE_SET_MAX_POINTS) || map == nullptr ||
        map->data == nullptr || map->elementSize != 2 || context->probePoints == nullptr ||
        (stored > 0 && context->storedPoints == nullptr)) {
        return;
    }
    const u32 width = map->width;
    const u32 height = map->height;
    const TransformQ8& t = *transform;
    i32 count = *counter;
    for (i32 i = 0; i < n; ++i) {
        const FeaturePoint& pt = context->probePoints[i];
        const i64 x = pt.x;
        const i64 y = pt.y;
        const i64 px = ((((i64{t.m11} * x + i64{t.m12} * y + 128) >> 8) + t.tx + 128) >> 8);
        const i64 py = ((((i64{t.m21} * x + i64{t.m22} * y + 128) >> 8) + t.ty + 128) >> 8);
        const bool inside = px >= 0 && py >= 0 && px < width && py < height;
        if (!inside) {
            if (sensorType == 17) {
                const SmallPointView view =
                    ViewSmallPoint(context, pt, mode, selector, classMap, width, height);
                if (!view.residue && !view.smeared) kept[i] = 1;
            } else if (sensorType != 23) {
                kept[i] = 1;
            }
            continue;
        }
        if (matched[i] == 1) {
            ++count;
            continue;
        }
        const u16 j = IndexAt(map, static_cast<u32>(px), static_cast<u32>(py));
        if (j != POINT_INDEX_NONE && j < stored) {
            // Type 23's own rules are not built: it marks nothing.
            if (sensorType == 23) continue;
            i32 d = context->storedPoints[j].angle - pt.angle;
            if (d < 0) d = -d;
            d %= 12868;
            if (12868 - d < d) d = 12868 - d;
            if (((d * 15) >> 10) <= 30 && coherence[i] >= 10) {
                matched[i] = 1;
                ++count;
            }
            continue;
        }
        if (sensorType == 17) {
            const SmallPointView view =
                ViewSmallPoint(context, pt, mode, selector, classMap, width, height);
            if (!view.residue && !view.smeared && view.clean && pt.flag == 0 &&
                coherence[i] >= kMarkSmallCoherence && context->effSeverity == 0) {
                matched[i] = 1;
                ++count;
            }
        }
    }
    *counter = count;
}

extern "C" i32 MatchFallbackScore(const MatchStats* stats, u32 sensorType, u32 typeGroupB) {
    const bool groupOne =
        sensorType == 12 || sensorType == 13 || sensorType == 16 || sensorType == 22;
    bool small;
    switch (sensorType) {
        case 5:
        case 7:
        case 10:
        case 11:
        case 17:
        case 21:
        case 23:
        case 24:
        case 25:
        case 26: small = true; break;
        default: small = false;
    }
    const i32 lim = groupOne ? 42 : 31;
    const i32 flags = static_cast<i32>(stats->scaleOut + stats->skewHigh + stats->skewVeryHigh);
    RuleEnv env;
    RuleEnvFromStats(&env, stats);
    i32* v = env.v;
    v[RF_PQS] = stats->probeQuality + stats->slotQuality;
    v[RF_S] = stats->verifyScore2 + stats->agreeSecond;
    bool accept;
    if (typeGroupB == 0) {
        if (small) {
            const i32 pen = flags + (stats->consistentPairs <= 4 ? 1 : 0);
            v[RF_SUM] = (stats->verifyScore2 - 3 * pen) + (stats->agreeSecond - 3 * pen);
            accept = !RuleTableHolds(&kRtFallbackSmallZero, &env, sensorType) &&
                     RuleTableHolds(&kRtFallbackSmall, &env, sensorType);
        } else {
            accept = RuleTableHolds(&kRtFallbackLarge, &env, sensorType);
        }
    } else {
        i32 vs = stats->verifyScore2 - (small ? 3 * flags : 0);
        i32 ag = stats->agreeSecond - (small ? 3 * flags : 0);
        if (stats->consistentPairs < stats->matchedPairs) {
            vs -= 2;
            ag -= 2;
        }
        v[RF_SUM] = vs + ag - 4 * flags;
        accept = RuleTableHolds(&kRtFallbackGroupB, &env, sensorType);
    }
    if (!accept) return 0;
    const i32 score = ((lim / 2 + 256 * stats->matchedPairs) / lim) * 100 >> 8;
    return score < 0 ? 0 : (score > 100 ? 100 : score);
}
