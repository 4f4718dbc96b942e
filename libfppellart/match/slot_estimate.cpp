// Slot transform estimation: for one probe and one stored set (a template
// slot, or a candidate-ring entry when the slot number is at or above the
// template's capacity) find the Q8 transform that carries the probe onto the
// stored set, count the keypoint pairs that agree with it, and fill the
// slot's MatchStats with the counts, the verification scores and the
// geometry that the decision rules read.
//
// Two estimates run one after the other: the first pairs the descriptors of
// the two sets and takes the triplet hypothesis most pairs agree with
// (PairConsensus), then re-pairs under it; the second, for slots with few
// pairs, starts from that transform (or from pairs of the top and bottom
// bands) and re-pairs under it once more. For the types that verify during
// estimation a new transform is taken only when its overlap verifies
// better; for the others, when more pairs agree with it.
//
// Direction: every transform here carries probe coordinates into the stored
// set's frame; the triplet search gets the probe points as its first list.
#include "algorithm/alg_glue.h"
#include "match/match_api.h"
#include "match/sensor_types.h"
#include "preprocess/fixmath.h"

namespace {

constexpr i32 kPi = 12868;
constexpr i32 kTwoPi = 25736;
constexpr i32 kUndecided = 128;
// Orientation agreement of a consensus pair with the hypothesis (about 18
// degrees), and the mean squared error (Q8 squared) below which the triplet
// fit is already within half a pixel and is not refitted.
constexpr i32 kAngleTolerance = 1286;
constexpr i32 kRefitScore = 16385;

bool VerifyingType(u32 t) { return TypeIn(t, {10, 11, 12, 13, 16, 17, 21, 22, 24, 25, 26}); }
bool SmallRepairType(u32 t) { return TypeIn(t, {10, 11, 17, 21, 24, 25, 26}); }

i32 BestPairsOf(u32 t) { return TypeIn(t, {12, 13, 16, 22}) ? 42 : 31; }

FeatureSet* StoredSet(AlgTemplate* tpl, i32 slot) {
    if (tpl == nullptr || slot < 0) return nullptr;
    const u32 s = static_cast<u32>(slot);
    if (s < tpl->capacity) return s < TEMPLATE_MAX_SLOTS ? tpl->slots[s] : nullptr;
    const u32 ring = s - tpl->capacity;
    return ring < TEMPLATE_RING_SIZE ? tpl->ring.entries[ring] : nullptr;
}

// The stored set of an estimator call whose inputs are all there, or NULL.
FeatureSet* EstimatorInputs(AlgTemplate* tpl, const FeatureSet* probe, const u8* distanceMap, const u8* mirrorMap,
                            const MatchParams* params, const OverlapVerifyParams* verify, i32 slot,
                            const TransformQ8* transform, const MatchStats* stats) {
    if (probe == nullptr || distanceMap == nullptr || mirrorMap == nullptr || params == nullptr || verify == nullptr ||
        transform == nullptr || stats == nullptr)
        return nullptr;
    return StoredSet(tpl, slot);
}

// Folds an angle into 0 .. pi as a distance on the circle of period 2 pi.
i32 CircleDistance(i32 d) {
    d %= kTwoPi;
    if (d < 0) d += kTwoPi;
    return d > kPi ? kTwoPi - d : d;
}

// The verify fields of one transform.
struct Verified {
    i32 score = 0;
    i32 score2 = 0;
    i32 area = 0;
    u32 scaleOut = 0;
    u32 skewHigh = 0;
    u32 skewVeryHigh = 0;
    i32 rotation = 0;
};

Verified VerifyUnder(const FeatureSet* probe, const FeatureSet* stored, const TransformQ8& t,
                     const OverlapVerifyParams* verify, i32 support, i32 areaScale) {
    Verified v;
    i32 zero = 0;
    i32 overlap = 0;
    v.score = OverlapVerify(probe, stored, &t, verify, nullptr, &v.score2, &zero, &overlap, support, nullptr,
                            nullptr);
    v.area = static_cast<i32>((static_cast<i64>(areaScale) * overlap) >> 8);
    u32 sa[3];
    TransformToScaleAngle(&t, sa);
    v.scaleOut = (sa[0] < 234 || sa[0] > 281) ? 1 : 0;
    v.skewHigh = sa[2] > 5242 ? 1 : 0;
    v.skewVeryHigh = sa[2] > 10485 ? 1 : 0;
    v.rotation = static_cast<i32>(sa[1]);
    return v;
}

void TakeVerified(MatchStats* st, const Verified& v) {
    st->verifyScore = v.score;
    st->verifyScore2 = v.score2;
    st->overlapArea = v.area;
    st->scaleOut = v.scaleOut;
    st->skewHigh = v.skewHigh;
    st->skewVeryHigh = v.skewVeryHigh;
}

// A candidate verifies better than the slot's current fields: its second
// score, less 4 for a scale out of range and 4 for a skew, above the
// current one less the same, and a decided score.
bool VerifiesBetter(const Verified& v, const MatchStats* st) {
    const i32 mine = v.score2 - 4 * static_cast<i32>(v.scaleOut + v.skewHigh);
    const i32 current = st->verifyScore2 - 4 * static_cast<i32>(st->scaleOut + st->skewHigh);
    return mine > current && v.score > kUndecided;
}

void NearInto(MatchStats* st, const i32* block) {
    for (u32 k = 0; k < NS_WORDS; ++k) st->nearStats[k] = block[k];
    st->nearPercent = block[NS_NEAR_PERCENT];
    st->pairPercent = block[NS_PAIR_PERCENT];
}

void NearUnder(const FeatureSet* stored, const FeatureSet* probe, const TransformQ8& t, i32 pairs, MatchStats* st,
               u32 type) {
    i32 block[NS_WORDS] = {};
    PairsUnderTransform(stored, probe, &t, pairs, block, st->usedPoints, type);
    NearInto(st, block);
}

// The pairing parameters of the re-pairing under a transform.
PairParams RepairParams(u32 type) {
    PairParams p{23, 47, 40, 38, 0, 16};
    if (type == 63) p.ratioDenominator = 32;
    return p;
}

}  // namespace

extern "C" {

i32 PairConsensus(AlgTemplate* tpl, FeatureSet* probe, i32 slot, i32 n, i32 minPairs, i32 minInliers,
                  PointPair* pairs, TransformQ8* transform) {
    const FeatureSet* stored = StoredSet(tpl, slot);
    if (stored == nullptr || probe == nullptr || pairs == nullptr || transform == nullptr || n <= 0) return 0;
    if (stored->points == nullptr || probe->points == nullptr) return 0;
    Point32 a[PAIR_LIST_MAX];
    Point32 b[PAIR_LIST_MAX];
    i32 anglesA[PAIR_LIST_MAX];
    i32 anglesB[PAIR_LIST_MAX];
    i32 k = 0;
    const i32 limit = n < static_cast<i32>(PAIR_LIST_MAX) ? n : static_cast<i32>(PAIR_LIST_MAX);
    for (i32 i = 0; i < limit; ++i) {
        const i32 s = pairs[i].stored;
        const i32 p = pairs[i].probe;
        if (s < 0) continue;
        if (s >= stored->pointCount || p < 0 || p >= probe->pointCount) continue;
        const FeaturePoint& sp = stored->points[s];
        const FeaturePoint& pp = probe->points[p];
        a[k] = Point32{pp.x, pp.y};
        b[k] = Point32{sp.x, sp.y};
        anglesA[k] = pp.angle;
        anglesB[k] = sp.angle;
        ++k;
    }
    if (k <= minPairs) return 0;
    u8 flags[PAIR_LIST_MAX] = {};
    i32 score = 0;
    TransformQ8 t{};
    TripletMatchB(a, b, anglesB, anglesA, k, &t, flags, &score, minInliers, 1);
    *transform = t;
    // Scale and rotation of the hypothesis.
    const i64 sa = ISqrt64(static_cast<u64>(static_cast<i64>(t.m11) * t.m11 + static_cast<i64>(t.m21) * t.m21));
    const i64 sb = ISqrt64(static_cast<u64>(static_cast<i64>(t.m12) * t.m12 + static_cast<i64>(t.m22) * t.m22));
    const i64 s = (sa + sb) / 2;
    i32 rotation = 0;
    if (s != 0) {
        s32 y = static_cast<s32>(((((static_cast<i64>(t.m21) - t.m12) / 2)) << 8) / s);
        s32 x = static_cast<s32>(((((static_cast<i64>(t.m11) + t.m22) / 2)) << 8) / s);
        rotation = Atan2Cordic(&y, &x);
        if (rotation < 0) rotation += kTwoPi;
    }
    // Keep the inliers whose point angles turn with the hypothesis. A stored
    // angle is the probe's turned by the rotation (modulo pi: orientations
    // are axial), so the difference that must vanish is rotation - (stored -
    // probe).
    i32 kept = 0;
    for (i32 i = 0; i < k; ++i) {
        if (flags[i] == 0) continue;
        if (s != 0) {
            const i32 diff = rotation - anglesB[i] + anglesA[i];
            const i32 d1 = CircleDistance(diff);
            const i32 d2 = CircleDistance(diff + kPi);
            if ((d1 < d2 ? d1 : d2) > kAngleTolerance) continue;
        }
        a[kept] = a[i];
        b[kept] = b[i];
        flags[kept] = 1;
        ++kept;
    }
    if (kept >= 4 && score >= kRefitScore) RefitTransformLeastSquares(a, b, flags, kept, score, transform);
    return kept;
}

void SlotTransformByDescriptors(AlgTemplate* tpl, FeatureSet* probe, u8* distanceMap, u8* mirrorMap,
                                MatchParams* params, const OverlapVerifyParams* verify, i32 slot,
                                TransformQ8* transform, MatchStats* stats) {
    FeatureSet* stored =
        EstimatorInputs(tpl, probe, distanceMap, mirrorMap, params, verify, slot, transform, stats);
    if (stored == nullptr) return;
    const u32 type = params->sensorType;
    const i32 n = BestPairsOf(type);
    const i32 areaScale = params->areaScale;
    AlgMemFill(distanceMap, 0xFF, DISTANCE_MAP_SIDE * DISTANCE_MAP_SIDE);
    AlgMemFill(mirrorMap, 0, DISTANCE_MAP_SIDE * DISTANCE_MAP_SIDE);
    PointPair pairs[PAIR_LIST_MAX];
    const PairParams pp = PairParamsOf(params);
    PairByDescriptorsB(stored, probe, nullptr, pairs, &pp, type, distanceMap, mirrorMap);
    TransformQ8 t = *transform;
    const i32 c = PairConsensus(tpl, probe, slot, n, 2, 2, pairs, &t);
    *transform = t;
    stats->consistentPairs = c;
    stats->matchedPairs = c;
    const bool verifying = VerifyingType(type);
    if (verifying && c >= 3) TakeVerified(stats, VerifyUnder(probe, stored, t, verify, c, areaScale));

    const bool repair = SmallRepairType(type) ? (stats->verifyScore2 > 180 && c <= 15) : (c >= 1 && c <= 15);
    if (repair) {
        PairParams local = RepairParams(type);
        if (c < 11 && TypeIn(type, {7, 10, 11, 17, 21, 23, 24, 25, 26})) local.ratioDenominator = 36;
        PointPair again[PAIR_LIST_MAX];
        PairByTransformA(stored, probe, again, &t, &local, type, distanceMap);
        TransformQ8 t2 = t;
        const i32 c2 = PairConsensus(tpl, probe, slot, n, 2, 2, again, &t2);
        if (verifying) {
            const Verified v = VerifyUnder(probe, stored, t2, verify, c2, areaScale);
            if (VerifiesBetter(v, stats)) {
                TakeVerified(stats, v);
                *transform = t2;
            }
        } else if (c2 > c) {
            *transform = t2;
        }
        if (c < c2) {
            // Take the larger count only where the overlap and the near
            // points back it (the overlap as the Q8 fraction of the probe
            // mask that falls inside the stored mask).
            u32 fraction = 0;
            MaskOverlapUnderTransform(probe, stored, transform, tpl->halfRes, &fraction, nullptr);
            const i32 area = static_cast<i32>((static_cast<i64>(fraction) * areaScale) >> 8);
            NearUnder(stored, probe, t2, c2, stats, type);
            const i32 near = stats->nearPercent;
            const i32 pairPct = stats->pairPercent;
            if ((area >= 145 && near > 39) || (area < 105 && near >= 66 && pairPct > 50) ||
                (area >= 105 && near >= 45 && pairPct > 25) || type == 17 || type == 21 || c2 > 18 ||
                TypeIn(type, {7, 10, 11, 23, 24, 25, 26}) || pairPct > 80) {
                stats->matchedPairs = c2;
            }
        }
    }
    if (c > 4 && stats->nearPercent < 30) NearUnder(stored, probe, *transform, c, stats, type);
}

void SlotTransformGuided(AlgTemplate* tpl, FeatureSet* probe, u8* distanceMap, u8* mirrorMap,
                         MatchParams* params, const OverlapVerifyParams* verify, i32 slot,
                         TransformQ8* transform, MatchStats* stats) {
    FeatureSet* stored =
        EstimatorInputs(tpl, probe, distanceMap, mirrorMap, params, verify, slot, transform, stats);
    if (stored == nullptr) return;
    const u32 type = params->sensorType;
    const i32 n = BestPairsOf(type);
    if (stats->consistentPairs < 9 && stats->matchedPairs < 9) {
        TransformQ8 t = *transform;
        i32 c = 0;
        bool search = true;
        if (stats->matchedPairs > 3) {
            c = stats->matchedPairs;
        } else {
            PointPair top[PAIR_LIST_MAX];
            PointPair bottom[PAIR_LIST_MAX];
            const PairParams pp = PairParamsOf(params);
            PairByZones(stored, probe, top, bottom, &pp, type, distanceMap, mirrorMap);
            TransformQ8 tTop = t;
            TransformQ8 tBottom = t;
            const i32 cTop = PairConsensus(tpl, probe, slot, n, 2, 2, top, &tTop);
            const i32 cBottom = PairConsensus(tpl, probe, slot, n, 2, 2, bottom, &tBottom);
            c = cTop > cBottom ? cTop : cBottom;
            t = cTop > cBottom ? tTop : tBottom;
            if (c > stats->consistentPairs) stats->consistentPairs = c;
            search = c >= 3;
        }
        if (search) {
            const PairParams local = RepairParams(type);
            PointPair pairs[PAIR_LIST_MAX];
            PairByTransformC(stored, probe, pairs, &t, &local, type);
            TransformQ8 t3 = t;
            const i32 g = PairConsensus(tpl, probe, slot, n, 2, 2, pairs, &t3);
            if (g > c) {
                const bool verifying = VerifyingType(type);
                if (verifying) {
                    const Verified v = VerifyUnder(probe, stored, t3, verify, g, params->areaScale);
                    if (VerifiesBetter(v, stats)) {
                        TakeVerified(stats, v);
                        *transform = t3;
                    }
                }
                i32 block[NS_WORDS] = {};
                PairsUnderTransform(stored, probe, &t3, g, block, stats->usedPoints, type);
                const i32 p = block[NS_NEAR_PERCENT];
                const i32 q = block[NS_NEAR];
                const i32 r = block[NS_PAIR_PERCENT];
                u32 sa[3];
                TransformToScaleAngle(&t3, sa);
                const bool weak = (p <= 40 || q <= 23) && (p <= 45 || q <= 11) && p < 76 && g <= 16;
                if (sa[2] <= 10485 && sa[0] >= 234 && sa[0] <= 281 && !weak) {
                    if (!verifying) *transform = t3;
                    stats->guidedPairs = g;
                    stats->nearPercent = p;
                    stats->pairPercent = r;
                    for (u32 k = 0; k < NS_WORDS; ++k) stats->nearStats[k] = block[k];
                }
            }
        }
    }
    if (stats->nearPercent >= 31) {
        const i32 bonus = stats->nearStats[NS_MEAN_HAMMING] <= 9 ? 1 : 0;
        const i32 cp = stats->consistentPairs + bonus;
        const i32 mp = stats->matchedPairs + bonus;
        stats->consistentPairs = cp < n ? cp : n;
        stats->matchedPairs = mp < n ? mp : n;
    }
}

u32 MatchVerifySlot(FeatureSet* probe, MatchStats* stats, u32 sensorType, const TransformQ8* transform,
                    const ConditionLevels* levels, i32 comb, u32* suspicious, u32* updateFlag) {
    if (probe == nullptr || stats == nullptr || transform == nullptr || levels == nullptr || suspicious == nullptr ||
        updateFlag == nullptr)
        return 0;
    if (TypeIn(sensorType, {7, 10, 23, 24, 25, 26})) {
        return VerifyRulesSmall(probe->width, probe->height, static_cast<i32>(probe->quality), stats, sensorType,
                                transform, levels, comb, suspicious, updateFlag);
    }
    return VerifyRulesLarge(probe, stats, sensorType, transform, levels, comb, suspicious, updateFlag);
}

void TransformToBase(FeatureSet** slots, const SlotRelation* relations, const TransformQ8* transform, i32 slot,
                     i32 base, TransformQ8* out) {
    if (transform == nullptr || out == nullptr) return;
    if (slot == base || slots == nullptr || relations == nullptr || slot < 0 || base < 0) {
        *out = *transform;
        return;
    }
    const i32 lo = slot < base ? slot : base;
    const i32 hi = slot < base ? base : slot;
    if (slots[hi] == nullptr) {
        *out = *transform;
        return;
    }
    // relation(lo, hi) carries slot hi's coordinates into slot lo's frame.
    const TransformQ8 relation = relations[static_cast<u32>(lo) + slots[hi]->relationBase].transform;
    const TransformQ8 t = *transform;
    if (slot < base) {
        TransformQ8 inverse;
        TransformInvert(&relation, &inverse);
        TransformCompose(&inverse, &t, out);
    } else {
        TransformCompose(&relation, &t, out);
    }
}

void MatchStatsClear(MatchStats* stats) {
    if (stats != nullptr) AlgMemFill(stats, 0, sizeof *stats);
}

u32 MaskAngleCheck(const TransformQ8* transform, const u32* size, i32 level) {
    if (transform == nullptr || size == nullptr) return 0;
    const i32 l = (level < 3 ? level : 3) * 5;
    u32 g = 0;
    VectorAngleDegrees(transform, &g);
    const i32 degrees = static_cast<i32>(g);
    if (l <= degrees && degrees + l < 361) return 0;
    const u32 width = size[0];
    const u32 height = size[1];
    RowSpans spans;
    const u64 covered = QuadRowSpans(height, width, height, width, transform, &spans);
    return covered * 100 > static_cast<u64>(100 - (l + 10)) * width * height ? 1 : 0;
}

}  // extern "C"
