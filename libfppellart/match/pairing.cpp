// Keypoint pairing and transform hypotheses.
//
// Candidate pairs come from the bit-string descriptors: every builder fills
// a best-two table (for each row point, the two smallest distances and the
// column point of the smallest), and SelectBestPairs turns it into a pair
// list with the ratio test (the best must beat the second by 40 : 38) and a
// spatial thinning that keeps one pair per column point position. The
// identification builders compare only points of equal polarity (dark points
// are the first darkCount of a set, the rest are bright) and keep their
// distances in the caller's 180 x 180 byte maps (row = stored point, column
// = probe point), which the later builders of the same slot read again.
//
// Hypotheses: TripletMatchA/B form the exact affine map of every triplet of
// pairs and keep the one most pairs agree with (within 2.5 pixels), under
// the principal-scale test (0.80 .. 1.25); B also asks for consistent point
// angles, similar side lengths and a near-similarity. TripletMatchA, which
// has no minimum of its own, never keeps a hypothesis with fewer than three
// inliers (TripletMatchB holds the caller's minimum, and none without an
// inlier, whose mean error would divide by zero).
// RefitTransformLeastSquares re-solves a kept hypothesis from its inliers,
// when at least three are flagged.
//
// Sets of more than FEATURE_SET_MAX_POINTS points (the side of the maps) or
// with a dark count above their point count are refused: the builders give
// an empty list. Sensor types 9 and 18, whose descriptor layout is not
// built, get no pairs either.
#include "algorithm/alg_glue.h"
#include "match/bit_count.h"
#include "match/match_api.h"
#include "match/sensor_types.h"

namespace {

constexpr i32 kMapSide = static_cast<i32>(DISTANCE_MAP_SIDE);
constexpr u8 kMapEmpty = 0xFF;
constexpr i32 kListMax = static_cast<i32>(PAIR_LIST_MAX);
constexpr i32 kEnrolPairs = 31;
// Ratio test of enrolment pairing.
constexpr PairParams kEnrolRatio = {0, 0, 40, 38, 0, 0};

// The hypotheses: inlier window (2.5 pixels in Q8), score with no
// hypothesis, the early stop, the cap of TripletMatchB and the scale range.
constexpr i64 kInlierAxis = 640;
constexpr i64 kInlierSquared = 409600;
constexpr i32 kNoScore = 1638400;
constexpr i32 kEnoughInliers = 20;
constexpr i32 kHypothesisCap = 946;
constexpr i32 kScaleHi = 401;
constexpr i32 kScaleLo = 163;
constexpr i32 kMinScoredInliers = 3;

// Identification pairing keeps 42 pairs for types 12, 13, 16 and 22.
i32 PairCountFor(u32 sensorType) { return TypeIn(sensorType, {12, 13, 16, 22}) ? 42 : 31; }

bool LayoutNotBuilt(u32 sensorType) { return sensorType == 9 || sensorType == 18; }

// A set the maps and tables can take.
bool SetUsable(const FeatureSet* set) {
    if (set == nullptr) return false;
    if (set->pointCount < 0 || set->pointCount > kMapSide) return false;
    if (set->darkCount > static_cast<u32>(set->pointCount)) return false;
    return set->pointCount == 0 || set->points != nullptr;
}

// The two polarity blocks of a set: [0, darkCount) and [darkCount, pointCount).
struct Block {
    i32 first;
    i32 end;
};
Block DarkBlock(const FeatureSet* s) { return {0, static_cast<i32>(s->darkCount)}; }
Block BrightBlock(const FeatureSet* s) { return {static_cast<i32>(s->darkCount), s->pointCount}; }
// The polarity block of the probe that stored point i may pair with.
Block ProbeBlockFor(const FeatureSet* stored, const FeatureSet* probe, i32 i) {
    return i < static_cast<i32>(stored->darkCount) ? DarkBlock(probe) : BrightBlock(probe);
}

void BestTwoInit(BestTwo* table, i32 count) {
    for (i32 i = 0; i < count; ++i) table[i] = BestTwo{{DISTANCE_NONE, DISTANCE_NONE}, {-1, -1}};
}

// A strictly smaller distance takes the first place (the old first becomes
// second); one below the second only takes the second.
void BestTwoOffer(BestTwo* entry, i32 distance, i32 index) {
    if (distance < entry->distance[0]) {
        entry->distance[1] = entry->distance[0];
        entry->index[1] = entry->index[0];
        entry->distance[0] = distance;
        entry->index[0] = index;
    } else if (distance < entry->distance[1]) {
        entry->distance[1] = distance;
        entry->index[1] = index;
    }
}

void ClearPairs(PointPair* pairs, i32 n) {
    for (i32 i = 0; i < n; ++i) pairs[i] = PointPair{-1, -1};
}

// The four words {innerBits, innerProfileBits} and the two mirror words.
void InnerWords(const FeaturePoint& p, u32* out) {
    out[0] = p.innerBits;
    out[1] = p.innerProfileBits;
}
void MirrorWords(const FeaturePoint& p, u32* out) {
    out[0] = static_cast<u32>(p.mirror[0]) | static_cast<u32>(p.mirror[1]) << 8 | static_cast<u32>(p.mirror[2]) << 16 |
             static_cast<u32>(p.mirror[3]) << 24;
    out[1] = static_cast<u32>(p.mirror[4]) | static_cast<u32>(p.mirror[5]) << 8 | static_cast<u32>(p.mirror[6]) << 16 |
             static_cast<u32>(p.mirror[7]) << 24;
}

u32 InnerDistance(const FeaturePoint& s, const FeaturePoint& p, bool direct) {
    u32 sw[2], pw[2];
    InnerWords(s, sw);
    if (direct) {
        InnerWords(p, pw);
    } else {
        MirrorWords(p, pw);
    }
    return DescriptorHamming(sw, pw, 2);
}

// SelectBestPairs; returns the number of pairs kept.
struct Candidate {
    i32 row;
    i32 column;
    i32 distance;
};

bool ColumnsClose(const FeaturePoint* points, i32 a, i32 b) {
    const i64 dx = static_cast<i64>(points[a].x) - points[b].x;
    const i64 dy = static_cast<i64>(points[a].y) - points[b].y;
    return dx * dx + dy * dy < 65536;
}

i32 SelectBest(const FeaturePoint* points, const BestTwo* table, i32 rowCount, i32 n, const PairParams* params,
               PointPair* pairs) {
    if (pairs == nullptr || n <= 0) return 0;
    if (points == nullptr || table == nullptr || params == nullptr || rowCount <= 0) {
        ClearPairs(pairs, n);
        return 0;
    }
    const i32 capacity = n < kListMax ? n : kListMax;
    Candidate kept[PAIR_LIST_MAX];
    i32 count = 0;
    const i64 p2 = params->ratioNumerator;
    const i64 p3 = params->ratioDenominator;
    for (i32 i = 0; i < rowCount; ++i) {
        const i32 j1 = table[i].index[0];
        const i32 d1 = table[i].distance[0];
        if (j1 < 0 || p2 * d1 >= p3 * table[i].distance[1]) continue;
        // Thinning: one pair per column position, the smaller distance wins.
        i32 placed = -1;
        bool dropped = false;
        for (i32 k = 0; k < count;) {
            if (k == placed || !ColumnsClose(points, j1, kept[k].column)) {
                ++k;
                continue;
            }
            if (d1 < kept[k].distance) {
                if (placed < 0) {
                    kept[k] = Candidate{i, j1, d1};
                    placed = k;
                    ++k;
                } else {
                    // The last entry moves into the removed one's place and
                    // is looked at in turn (i itself sits before k).
                    kept[k] = kept[count - 1];
                    --count;
                }
                continue;
            }
            if (placed < 0) {
                dropped = true;
                break;
            }
            ++k;
        }
        if (dropped || placed >= 0) continue;
        if (count < capacity) {
            kept[count++] = Candidate{i, j1, d1};
            continue;
        }
        i32 worst = 0;
        for (i32 k = 1; k < count; ++k) {
            if (kept[k].distance > kept[worst].distance) worst = k;
        }
        if (d1 < kept[worst].distance) kept[worst] = Candidate{i, j1, d1};
    }
    for (i32 k = 0; k < count; ++k) pairs[k] = PointPair{kept[k].row, kept[k].column};
    ClearPairs(pairs + count, n - count);
    return count;
}

// Stored point i mapped by t (Q8 in, whole pixels out, rounded to nearest).
Point32 MapToPixels(const TransformQ8& t, const FeaturePoint& p) {
    const i64 x = p.x, y = p.y;
    const i64 sx = static_cast<i64>(t.m11) * x + static_cast<i64>(t.m12) * y + static_cast<i64>(t.tx) * 256;
    const i64 sy = static_cast<i64>(t.m21) * x + static_cast<i64>(t.m22) * y + static_cast<i64>(t.ty) * 256;
    return Point32{static_cast<i32>((sx + 32768) >> 16), static_cast<i32>((sy + 32768) >> 16)};
}

// The Q8 image of a point under t (truncating, as the words' definition).
void MapQ8(const TransformQ8& t, const FeaturePoint& p, i64* x, i64* y) {
    *x = (static_cast<i64>(t.m11) * p.x + static_cast<i64>(t.m12) * p.y) / 256 + t.tx;
    *y = (static_cast<i64>(t.m21) * p.x + static_cast<i64>(t.m22) * p.y) / 256 + t.ty;
}

// The candidate walk of the pairing under a transform T (probe to stored):
// stored point i is looked at when T's inverse puts it inside the probe
// with 5 pixels to spare; probe point j of the same polarity block when T
// puts it within 21 pixels of i on both axes and, in whole pixels, 6 inside
// the left and top and 4 inside the right and bottom of the stored set.
// offer(i, j) lets the builder rate the pair.
template <typename Offer>
void WalkUnderTransform(const FeatureSet* stored, const FeatureSet* probe, const TransformQ8& t, Offer offer) {
    TransformQ8 inverse;
    TransformInvert(&t, &inverse);
    const i32 pw = static_cast<i32>(probe->width), ph = static_cast<i32>(probe->height);
    const i32 sw = static_cast<i32>(stored->width), sh = static_cast<i32>(stored->height);
    // The probe points' images depend on j only: mapped once, not once per
    // stored point.
    i64 mappedX[kMapSide], mappedY[kMapSide];
    bool inside[kMapSide];
    for (i32 j = 0; j < probe->pointCount; ++j) {
        const FeaturePoint& p = probe->points[j];
        MapQ8(t, p, &mappedX[j], &mappedY[j]);
        const Point32 at = MapToPixels(t, p);
        inside[j] = !(at.x < 6 || at.y < 6 || at.x >= sw - 4 || at.y >= sh - 4);
    }
    for (i32 i = 0; i < stored->pointCount; ++i) {
        const FeaturePoint& s = stored->points[i];
        const Point32 back = MapToPixels(inverse, s);
        if (!(back.x > 5 && back.x < pw - 5 && back.y > 5 && back.y < ph - 5)) continue;
        const Block block = ProbeBlockFor(stored, probe, i);
        for (i32 j = block.first; j < block.end; ++j) {
            const i64 x = mappedX[j], y = mappedY[j];
            if (x - s.x > 5376 || s.x - x > 5376 || y - s.y > 5376 || s.y - y > 5376) continue;
            if (!inside[j]) continue;
            offer(i, j);
        }
    }
}

// ---------------------------------------------------------------------------
// Hypotheses.

struct Fit {
    i32 inliers;
    i32 score;
};

// Inliers of t over the n pairs: a's image within 2.5 pixels of b. rounding:
// 128 when the map rounds (X = c + ((a x + b y + 128) >> 8)), else 0.
Fit CountInliers(const TransformQ8& t, const Point32* a, const Point32* b, i32 n, i64 rounding, u8* flags) {
    i64 sum = 0;
    i32 count = 0;
    for (i32 m = 0; m < n; ++m) {
        const i64 x = a[m].x, y = a[m].y;
        const i64 mx = t.tx + ((static_cast<i64>(t.m11) * x + static_cast<i64>(t.m12) * y + rounding) >> 8);
        const i64 my = t.ty + ((static_cast<i64>(t.m21) * x + static_cast<i64>(t.m22) * y + rounding) >> 8);
        const i64 dx = mx - b[m].x, dy = my - b[m].y;
        bool inlier = false;
        if (dx <= kInlierAxis && dx >= -kInlierAxis && dy <= kInlierAxis && dy >= -kInlierAxis) {
            const i64 e = dx * dx + dy * dy;
            if (e < kInlierSquared) {
                inlier = true;
                sum += e;
                ++count;
            }
        }
        if (flags != nullptr) flags[m] = inlier ? 1 : 0;
    }
    const i32 score = count > 0 ? static_cast<i32>((sum + count / 2) / count) : kNoScore;
    return Fit{count, score};
}

// The best hypothesis so far and its inlier flags.
struct Best {
    i32 inliers = 0;
    i32 score = kNoScore;
    TransformQ8 transform = {0, 0, 0, 0, 0, 0};
    u8 flags[PAIR_LIST_MAX] = {};
};

// Step 5 of both searches: more inliers (at least minInliers, and at least
// one to have a score), or as many with a lower score, and a scale in range.
// Returns true when the search may stop.
bool Consider(Best* best, const TransformQ8& t, const Point32* a, const Point32* b, i32 n, i64 rounding,
              i32 minInliers) {
    u8 flags[PAIR_LIST_MAX];
    const Fit fit = CountInliers(t, a, b, n, rounding, flags);
    if (fit.inliers < minInliers || fit.inliers < 1) return false;
    const bool better = fit.inliers > best->inliers || (fit.inliers == best->inliers && fit.score < best->score);
    if (!better || TransformScaleInRange(&t, kScaleHi, kScaleLo) == 0) return false;
    best->inliers = fit.inliers;
    best->score = fit.score;
    best->transform = t;
    for (i32 m = 0; m < n; ++m) best->flags[m] = flags[m];
    return best->inliers > kEnoughInliers;
}

// Writes the best hypothesis out: its transform (all zero for none), the
// flags of the n pairs (none beyond the 42 a list holds) and its score.
i32 Report(const Best& best, i32 n, TransformQ8* transform, u8* flags, i32* score) {
    *transform = best.transform;
    if (flags != nullptr) {
        for (i32 m = 0; m < n && m < kListMax; ++m) flags[m] = best.flags[m];
    }
    if (score != nullptr) *score = best.score;
    return best.inliers;
}

void Triplet(const Point32* p, i32 i, i32 j, i32 k, Point32* out) {
    out[0] = p[i];
    out[1] = p[j];
    out[2] = p[k];
}

// (dx^2 >> 2) + (dy^2 >> 2), or (dx^2 + dy^2) >> 2 for the side (j, k).
i64 SideSplit(const Point32& p, const Point32& q) {
    const i64 dx = static_cast<i64>(p.x) - q.x, dy = static_cast<i64>(p.y) - q.y;
    return ((dx * dx) >> 2) + ((dy * dy) >> 2);
}
i64 SideJoined(const Point32& p, const Point32& q) {
    const i64 dx = static_cast<i64>(p.x) - q.x, dy = static_cast<i64>(p.y) - q.y;
    return (dx * dx + dy * dy) >> 2;
}

// Both measures at least 0x30000 (about 3.5 pixels) and within 5 : 6.
bool SidesAgree(i64 sa, i64 sb) {
    if (sa < 0x30000 || sb < 0x30000) return false;
    return 5 * sa <= 6 * sb && 5 * sb <= 6 * sa;
}

i32 WrapAngle(i32 value, i32 period) {
    const i32 half = period / 2;
    while (value > half) value -= period;
    while (value < -half) value += period;
    return value;
}

bool AnglesAgree(const i32* diff, i32 tol) {
    const i32 mean = (diff[0] + diff[1] + diff[2]) / 3;
    for (i32 m = 0; m < 3; ++m) {
        const i32 d = diff[m] - mean;
        if (d > tol || d < -tol) return false;
    }
    return true;
}

// Cofactor solution of the 3 x 3 system M u = r, each quotient rounded half
// away from zero. False when M is singular or a word leaves 32 bits.
bool Solve3(const i64 (&m)[3][3], const i64 (&r)[3], i64 (&u)[3]) {
    using i128 = __int128;
    auto minor = [&](i32 r0, i32 r1, i32 c0, i32 c1) {
        return static_cast<i128>(m[r0][c0]) * m[r1][c1] - static_cast<i128>(m[r0][c1]) * m[r1][c0];
    };
    const i128 c00 = minor(1, 2, 1, 2), c01 = -minor(1, 2, 0, 2), c02 = minor(1, 2, 0, 1);
    const i128 c10 = -minor(0, 2, 1, 2), c11 = minor(0, 2, 0, 2), c12 = -minor(0, 2, 0, 1);
    const i128 c20 = minor(0, 1, 1, 2), c21 = -minor(0, 1, 0, 2), c22 = minor(0, 1, 0, 1);
    const i128 det = m[0][0] * c00 + m[0][1] * c01 + m[0][2] * c02;
    if (det == 0) return false;
    // u = adj(M) r / det; adj(M) is the transposed cofactor matrix.
    const i128 num[3] = {c00 * r[0] + c10 * r[1] + c20 * r[2], c01 * r[0] + c11 * r[1] + c21 * r[2],
                         c02 * r[0] + c12 * r[1] + c22 * r[2]};
    const i128 absDet = det < 0 ? -det : det;
    for (i32 k = 0; k < 3; ++k) {
        const bool negative = (num[k] < 0) != (det < 0);
        const i128 absNum = num[k] < 0 ? -num[k] : num[k];
        const i128 q = (absNum + absDet / 2) / absDet;
        if (q > 0x7FFFFFFF) return false;
        u[k] = static_cast<i64>(negative ? -q : q);
    }
    return true;
}

}  // namespace

extern "C" {

u32 DescriptorHamming(const u32* p, const u32* q, u32 n) {
    if (p == nullptr || q == nullptr) return 0;
    u32 d = 0;
    u32 i = 0;
    for (; i + 1 < n; i += 2) d += BitCount64(Words64(p[i], p[i + 1]) ^ Words64(q[i], q[i + 1]));
    if (i < n) d += BitCount64(p[i] ^ q[i]);
    return d;
}

void SelectBestPairs(const FeaturePoint* points, const BestTwo* table, i32 rowCount, i32 n, const PairParams* params,
                     PointPair* pairs) {
    SelectBest(points, table, rowCount, n, params, pairs);
}

void PairSelectTop(const FeaturePoint* points, const BestTwo* table, i32 count, const PairParams* params,
                   PointPair* pairs) {
    if (pairs == nullptr) return;
    // The table's rows are probe points and its columns stored ones.
    const i32 kept = SelectBest(points, table, count, kEnrolPairs, params, pairs);
    for (i32 k = 0; k < kept; ++k) pairs[k] = PointPair{pairs[k].probe, pairs[k].stored};
}

void PairDistanceRows(const FeaturePoint* stored, const FeaturePoint* probe, const PairDistanceBlock* block,
                      BestTwo* table, u8* distanceMap, u8* mirrorMap) {
    if (stored == nullptr || probe == nullptr || block == nullptr || table == nullptr) return;
    // The ranges must lie inside the maps.
    if (block->storedFirst < 0 || block->probeFirst < 0 || block->storedEnd > kMapSide || block->probeEnd > kMapSide)
        return;
    // The probe block's main bits as word columns, padded to whole lanes.
    // For each stored point the two cheap stages (front and back halves of
    // the main bits) are counted over the whole block first; the points that
    // pass are then listed without a branch, and only they get the profile
    // distances. The order of the offers is the column order, as before.
    constexpr i32 kPadded = (kMapSide + 3) / 4 * 4;
    const i32 first = block->probeFirst;
    const i32 columns = block->probeEnd > first ? block->probeEnd - first : 0;
    const i32 padded = (columns + 3) / 4 * 4;
    alignas(16) u32 words[4][kPadded] = {};
    for (i32 k = 0; k < columns; ++k)
        for (i32 w = 0; w < 4; ++w) words[w][k] = probe[first + k].bits[w];
    alignas(16) u32 front[kPadded], back[kPadded];
    i32 passed[kPadded];
    for (i32 i = block->storedFirst; i < block->storedEnd; ++i) {
        const FeaturePoint& s = stored[i];
        PairDistances4(words[0], words[1], s.bits[0], s.bits[1], front, padded);
        PairDistances4(words[2], words[3], s.bits[2], s.bits[3], back, padded);
        i32 count = 0;
        for (i32 k = 0; k < columns; ++k) {
            const i32 h1 = static_cast<i32>(front[k]);
            const i32 h2 = static_cast<i32>(back[k]);
            const bool pass = (h1 <= block->firstLimit) &
                              ((h1 + h2 <= block->twoStageLimit) | (64 - h2 + h1 <= block->twoStageLimit));
            passed[count] = k;
            count += pass ? 1 : 0;
        }
        const u64 sProfile = Words64(s.profileBits, s.innerBits);
        for (i32 m = 0; m < count; ++m) {
            const i32 k = passed[m];
            const i32 j = first + k;
            const FeaturePoint& p = probe[j];
            const i32 h1 = static_cast<i32>(front[k]);
            const i32 h2 = static_cast<i32>(back[k]);
            const bool direct = h1 + h2 <= block->twoStageLimit;
            const bool mirrored = 64 - h2 + h1 <= block->twoStageLimit;
            i32 dA = DISTANCE_NONE, dB = DISTANCE_NONE;
            if (direct) dA = static_cast<i32>(BitCount64(sProfile ^ Words64(p.profileBits, p.innerBits)));
            if (mirrored) {
                u32 mw[2];
                MirrorWords(p, mw);
                dB = static_cast<i32>(BitCount64(sProfile ^ Words64(p.profileBitsReversed, mw[0])));
            }
            const i32 tA = dA + h1 + h2;
            const i32 tB = dB + 64 - h2 + h1;
            const i32 distance = tA < tB ? tA : tB;
            const u64 cell = static_cast<u64>(i) * DISTANCE_MAP_SIDE + static_cast<u64>(j);
            if (distanceMap != nullptr) distanceMap[cell] = static_cast<u8>(distance);
            if (mirrorMap != nullptr) mirrorMap[cell] = tA < tB ? 1 : 0;
            BestTwoOffer(&table[i], distance, j);
        }
    }
}

void GridBestTwo(const u8* distanceMap, i32 rowFirst, i32 rowEnd, i32 columnFirst, i32 columnEnd, BestTwo* perColumn) {
    if (distanceMap == nullptr || perColumn == nullptr) return;
    if (rowFirst < 0 || columnFirst < 0 || rowEnd > kMapSide || columnEnd > kMapSide) return;
    for (i32 j = columnFirst; j < columnEnd; ++j) {
        BestTwoInit(&perColumn[j], 1);
        for (i32 i = rowFirst; i < rowEnd; ++i) {
            const i32 d = distanceMap[static_cast<u64>(i) * DISTANCE_MAP_SIDE + static_cast<u64>(j)];
            if (d < DISTANCE_NONE) BestTwoOffer(&perColumn[j], d, i);
        }
    }
}

i32 PairByDescriptorsA(const FeatureSet* stored, const FeatureSet* probe, PointPair* pairs) {
    if (pairs == nullptr) return 0;
    if (!SetUsable(stored) || !SetUsable(probe)) {
        ClearPairs(pairs, kEnrolPairs);
        return 0;
    }
    // Enrolment: every point against every point, the 128 main bits and
    // the two profile words.
    BestTwo table[DISTANCE_MAP_SIDE];
    BestTwoInit(table, stored->pointCount);
    for (i32 i = 0; i < stored->pointCount; ++i) {
        const FeaturePoint& s = stored->points[i];
        for (i32 j = 0; j < probe->pointCount; ++j) {
            const FeaturePoint& p = probe->points[j];
            const u32 d = DescriptorHamming(s.bits, p.bits, 4) + DescriptorHamming(&s.profileBits, &p.profileBits, 2);
            BestTwoOffer(&table[i], static_cast<i32>(d), j);
        }
    }
    return SelectBest(probe->points, table, stored->pointCount, kEnrolPairs, &kEnrolRatio, pairs);
}

i32 PairByDescriptorsB(const FeatureSet* stored, const FeatureSet* probe, PointPair* second, PointPair* pairs,
                       const PairParams* params, u32 sensorType, u8* distanceMap, u8* mirrorMap) {
    (void)second;  // only the layout of types 9 and 18 fills it
    if (pairs == nullptr) return 0;
    const i32 n = PairCountFor(sensorType);
    if (!SetUsable(stored) || !SetUsable(probe) || params == nullptr || LayoutNotBuilt(sensorType)) {
        ClearPairs(pairs, n);
        return 0;
    }
    // The maps start empty, so that no entry of an earlier slot or of the
    // other polarity is read as a candidate.
    if (distanceMap != nullptr) AlgMemFill(distanceMap, kMapEmpty, DISTANCE_MAP_SIDE * DISTANCE_MAP_SIDE);
    if (mirrorMap != nullptr) AlgMemFill(mirrorMap, 0, DISTANCE_MAP_SIDE * DISTANCE_MAP_SIDE);
    BestTwo table[DISTANCE_MAP_SIDE];
    BestTwoInit(table, stored->pointCount);
    PairDistanceBlock block{};
    block.width = stored->width;
    block.height = stored->height;
    block.firstLimit = params->firstLimit;
    block.twoStageLimit = params->twoStageLimit;
    block.innerLimit = params->innerLimit;
    for (const bool dark : {true, false}) {
        const Block s = dark ? DarkBlock(stored) : BrightBlock(stored);
        const Block p = dark ? DarkBlock(probe) : BrightBlock(probe);
        block.storedFirst = s.first;
        block.storedEnd = s.end;
        block.probeFirst = p.first;
        block.probeEnd = p.end;
        PairDistanceRows(stored->points, probe->points, &block, table, distanceMap, mirrorMap);
    }
    return SelectBest(probe->points, table, stored->pointCount, n, params, pairs);
}

i32 PairByDistanceMap(const FeatureSet* stored, const FeatureSet* probe, PointPair* pairs, const PairParams* params,
                      const u8* distanceMap) {
    if (pairs == nullptr) return 0;
    if (!SetUsable(stored) || !SetUsable(probe) || params == nullptr || distanceMap == nullptr) {
        ClearPairs(pairs, kEnrolPairs);
        return 0;
    }
    BestTwo perProbe[DISTANCE_MAP_SIDE];
    BestTwoInit(perProbe, probe->pointCount);
    GridBestTwo(distanceMap, 0, static_cast<i32>(stored->darkCount), 0, static_cast<i32>(probe->darkCount), perProbe);
    GridBestTwo(distanceMap, static_cast<i32>(stored->darkCount), stored->pointCount,
                static_cast<i32>(probe->darkCount), probe->pointCount, perProbe);
    PairSelectTop(stored->points, perProbe, probe->pointCount, params, pairs);
    i32 count = 0;
    while (count < kEnrolPairs && pairs[count].stored >= 0) ++count;
    return count;
}

i32 PairByTransformA(const FeatureSet* stored, const FeatureSet* probe, PointPair* pairs, const TransformQ8* transform,
                     const PairParams* params, u32 sensorType, const u8* distanceMap) {
    if (pairs == nullptr) return 0;
    const i32 n = PairCountFor(sensorType);
    if (!SetUsable(stored) || !SetUsable(probe) || transform == nullptr || params == nullptr ||
        distanceMap == nullptr || LayoutNotBuilt(sensorType)) {
        ClearPairs(pairs, n);
        return 0;
    }
    BestTwo table[DISTANCE_MAP_SIDE];
    BestTwoInit(table, stored->pointCount);
    WalkUnderTransform(stored, probe, *transform, [&](i32 i, i32 j) {
        const u8 d = distanceMap[static_cast<u64>(i) * DISTANCE_MAP_SIDE + static_cast<u64>(j)];
        if (d < kMapEmpty) BestTwoOffer(&table[i], d, j);
    });
    return SelectBest(probe->points, table, stored->pointCount, n, params, pairs);
}

i32 PairByTransformC(const FeatureSet* stored, const FeatureSet* probe, PointPair* pairs, const TransformQ8* transform,
                     const PairParams* params, u32 sensorType) {
    if (pairs == nullptr) return 0;
    const i32 n = PairCountFor(sensorType);
    if (!SetUsable(stored) || !SetUsable(probe) || transform == nullptr || params == nullptr ||
        LayoutNotBuilt(sensorType)) {
        ClearPairs(pairs, n);
        return 0;
    }
    BestTwo table[DISTANCE_MAP_SIDE];
    BestTwoInit(table, stored->pointCount);
    WalkUnderTransform(stored, probe, *transform, [&](i32 i, i32 j) {
        const FeaturePoint& s = stored->points[i];
        const FeaturePoint& p = probe->points[j];
        const u32 direct = InnerDistance(s, p, true);
        const u32 mirrored = InnerDistance(s, p, false);
        const i32 d = static_cast<i32>(direct < mirrored ? direct : mirrored);
        if (d <= params->innerLimit) BestTwoOffer(&table[i], d, j);
    });
    return SelectBest(probe->points, table, stored->pointCount, n, params, pairs);
}

void PairByZones(const FeatureSet* stored, const FeatureSet* probe, PointPair* top, PointPair* bottom,
                 const PairParams* params, u32 sensorType, const u8* distanceMap, const u8* mirrorMap) {
    const i32 n = PairCountFor(sensorType);
    PointPair* lists[2] = {top, bottom};
    const bool usable = SetUsable(stored) && SetUsable(probe) && params != nullptr && distanceMap != nullptr &&
                        mirrorMap != nullptr && !LayoutNotBuilt(sensorType);
    for (u32 zone = 1; zone <= 2; ++zone) {
        PointPair* out = lists[zone - 1];
        if (out == nullptr) continue;
        if (!usable) {
            ClearPairs(out, n);
            continue;
        }
        BestTwo table[DISTANCE_MAP_SIDE];
        BestTwoInit(table, stored->pointCount);
        for (i32 i = 0; i < stored->pointCount; ++i) {
            const FeaturePoint& s = stored->points[i];
            if (s.zone != zone) continue;
            const Block block = ProbeBlockFor(stored, probe, i);
            for (i32 j = block.first; j < block.end; ++j) {
                const FeaturePoint& p = probe->points[j];
                const u64 cell = static_cast<u64>(i) * DISTANCE_MAP_SIDE + static_cast<u64>(j);
                if (p.zone != zone || distanceMap[cell] == kMapEmpty) continue;
                const i32 d = static_cast<i32>(InnerDistance(s, p, mirrorMap[cell] != 0));
                if (d <= params->innerLimit) BestTwoOffer(&table[i], d, j);
            }
        }
        SelectBest(probe->points, table, stored->pointCount, n, params, out);
    }
}

i32 TripletMatchA(const Point32* a, const Point32* b, i32 n, TransformQ8* transform, u8* flags, i32* score) {
    if (transform == nullptr) return 0;
    Best best;
    if (a == nullptr || b == nullptr || n < 3 || n > kListMax) return Report(best, n, transform, flags, score);
    bool stop = false;
    for (i32 i = 0; i < n - 2 && !stop; ++i) {
        for (i32 j = i + 1; j < n - 1 && !stop; ++j) {
            for (i32 k = j + 1; k < n && !stop; ++k) {
                Point32 from[3], to[3];
                Triplet(a, i, j, k, from);
                Triplet(b, i, j, k, to);
                TransformQ8 t;
                AffineFrom3Pairs(&t, from, to);
                stop = Consider(&best, t, a, b, n, 0, kMinScoredInliers);
            }
        }
    }
    return Report(best, n, transform, flags, score);
}

i32 TripletMatchB(const Point32* a, const Point32* b, const i32* anglesB, const i32* anglesA, i32 n,
                  TransformQ8* transform, u8* flags, i32* score, i32 minInliers, u32 axial) {
    if (transform == nullptr) return 0;
    Best best;
    if (a == nullptr || b == nullptr || anglesA == nullptr || anglesB == nullptr || n < 3 || n > kListMax)
        return Report(best, n, transform, flags, score);
    const i32 period = axial != 0 ? 12868 : 25736;
    const i32 tol = axial != 0 ? 1024 : 2048;
    // Everything the triplet tests read depends on one pair or on two: the
    // wrapped angle differences (and, for axial angles, the same moved by
    // half a period) and the side tests of every two pairs are worked out
    // once instead of once per triplet.
    i32 angle[kListMax], angleMoved[kListMax];
    for (i32 m = 0; m < n; ++m) {
        angle[m] = WrapAngle(anglesB[m] - anglesA[m], period);
        angleMoved[m] = WrapAngle(angle[m] + period / 2, period);
    }
    bool splitAgree[kListMax][kListMax], joinedAgree[kListMax][kListMax];
    for (i32 u = 0; u < n; ++u) {
        for (i32 v = u + 1; v < n; ++v) {
            splitAgree[u][v] = SidesAgree(SideSplit(a[u], a[v]), SideSplit(b[u], b[v]));
            joinedAgree[u][v] = SidesAgree(SideJoined(a[u], a[v]), SideJoined(b[u], b[v]));
        }
    }
    i32 formed = 0;
    bool stop = false;
    for (i32 i = 0; i < n - 2 && !stop && formed < kHypothesisCap; ++i) {
        for (i32 j = i + 1; j < n - 1 && !stop; ++j) {
            if (!splitAgree[i][j]) continue;
            for (i32 k = j + 1; k < n && !stop; ++k) {
                if (!splitAgree[i][k] || !joinedAgree[j][k]) continue;
                i32 diff[3] = {angle[i], angle[j], angle[k]};
                bool agree = AnglesAgree(diff, tol);
                if (!agree && axial != 0) {
                    // Orientations modulo pi: move the wrap point by half a period.
                    diff[0] = angleMoved[i];
                    diff[1] = angleMoved[j];
                    diff[2] = angleMoved[k];
                    agree = AnglesAgree(diff, tol);
                }
                if (!agree) continue;
                Point32 from[3], to[3];
                Triplet(a, i, j, k, from);
                Triplet(b, i, j, k, to);
                TransformQ8 t;
                AffineFrom3Pairs(&t, from, to);
                ++formed;
                // Near a similarity with a scale below about 1.17.
                const i64 ta = t.m11, tb = t.m12, td = t.m21, te = t.m22;
                auto small = [](i64 v, i64 limit) { return v <= limit && v >= -limit; };
                if (!small(ta - te, 49) || !small(tb + td, 49) || !small(ta, 299) || !small(tb, 299) ||
                    !small(td, 299) || !small(te, 299))
                    continue;
                stop = Consider(&best, t, a, b, n, 128, minInliers);
            }
        }
    }
    return Report(best, n, transform, flags, score);
}

void RefitTransformLeastSquares(const Point32* a, const Point32* b, u8* flags, i32 n, i32 score,
                                TransformQ8* transform) {
    if (a == nullptr || b == nullptr || flags == nullptr || transform == nullptr || n <= 0 || n > kListMax) return;
    // Normal equations of X = (a x + b y + 256 c) / 256 over the flagged
    // pairs, rows (x, y, 256); both sides scaled by 1/256.
    i64 sums[3][3] = {};
    i64 rx[3] = {}, ry[3] = {};
    i32 flagged = 0;
    for (i32 m = 0; m < n; ++m) {
        if (flags[m] == 0) continue;
        ++flagged;
        const i64 r[3] = {a[m].x, a[m].y, 256};
        for (i32 u = 0; u < 3; ++u) {
            for (i32 v = 0; v < 3; ++v) sums[u][v] += r[u] * r[v];
            rx[u] += r[u] * b[m].x * 256;
            ry[u] += r[u] * b[m].y * 256;
        }
    }
    if (flagged < kMinScoredInliers) return;
    i64 mat[3][3], vx[3], vy[3];
    for (i32 u = 0; u < 3; ++u) {
        for (i32 v = 0; v < 3; ++v) mat[u][v] = (sums[u][v] + 128) >> 8;
        vx[u] = (rx[u] + 128) >> 8;
        vy[u] = (ry[u] + 128) >> 8;
    }
    i64 ux[3], uy[3];
    if (!Solve3(mat, vx, ux) || !Solve3(mat, vy, uy)) return;
    const TransformQ8 refit = {static_cast<i32>(ux[0]), static_cast<i32>(ux[1]), static_cast<i32>(ux[2]),
                               static_cast<i32>(uy[0]), static_cast<i32>(uy[1]), static_cast<i32>(uy[2])};
    u8 newFlags[PAIR_LIST_MAX];
    const Fit fit = CountInliers(refit, a, b, n, 128, newFlags);
    if (fit.inliers < flagged || fit.score >= score) return;
    *transform = refit;
    for (i32 m = 0; m < n; ++m) flags[m] = newFlags[m];
}

}  // extern "C"
