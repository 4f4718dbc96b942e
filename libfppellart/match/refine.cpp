// Transform refinement and coverage spans:
//  - a least-squares refit of a similarity (rotation with scale, and shift)
//    from the keypoint pairs a transform implies, followed by a new overlap
//    verification (RefineAndVerify);
//  - the scale, rotation and skew of a transform (TransformToScaleAngle);
//  - the per-row column spans of a transformed rectangle (QuadRowSpans) and
//    the clearing of those spans in a row-packed bit image, with which the
//    matcher and the template update measure how much of one sample another
//    one covers.
//
// Roles of RefineAndVerify and FitSimilarityTransform: the transform carries
// the moving set's coordinates into the fixed set's frame. The match driver
// refines its probe-to-slot transform with the probe moving and the slot
// fixed; the index maps of the moving set's points are made once and serve
// every fixed set the same moving set is refined against.
#include "match/match_api.h"
#include "match/owned_buffers.h"
#include "preprocess/fixmath.h"

namespace {

constexpr i32 kUndecided = 128;

bool IndexMap(const ImageBuffer* map) {
    return map != nullptr && map->data != nullptr && map->elementSize == 2 &&
           static_cast<u64>(map->width) * map->height * 2 <= map->byteSize;
}

u32 ClampCount(i32 count) {
    if (count < 0) return 0;
    return static_cast<u32>(count) < FEATURE_SET_MAX_POINTS ? static_cast<u32>(count) : FEATURE_SET_MAX_POINTS;
}

// Rounded Q8 to whole units: (v + 128) >> 8, arithmetic.
i64 WholeQ8(i64 v) { return (v + 128) >> 8; }
i64 WholeQ16(i64 v) { return (v + 32768) >> 16; }

// Degrees 0..359 of the vector (x, y), from the arctangent in angle units.
u32 DegreesOf(i32 x, i32 y) {
    s32 vx = x;
    s32 vy = y;
    i32 angle = Atan2Cordic(&vy, &vx);
    if (angle < 0) angle += FIX_TWO_PI;
    return static_cast<u32>((static_cast<i64>(angle) * 917) >> 16);
}

i64 Abs(i64 v) { return v < 0 ? -v : v; }

}  // namespace

extern "C" {

void PointIndexMap(ImageBuffer* map, const FeaturePoint* points, i32 count, i32 radius) {
    if (!IndexMap(map)) return;
    const i32 width = static_cast<i32>(map->width);
    const i32 height = static_cast<i32>(map->height);
    auto* m = reinterpret_cast<u16*>(map->data);
    for (i32 i = 0; i < width * height; ++i) m[i] = static_cast<u16>(POINT_INDEX_NONE);
    if (points == nullptr || radius < 0) return;
    for (i32 i = 0; i < count && i < static_cast<i32>(POINT_INDEX_NONE); ++i) {
        const i32 cx = (points[i].x + 128) >> 8;
        const i32 cy = (points[i].y + 128) >> 8;
        for (i32 y = cy - radius > 0 ? cy - radius : 0; y <= cy + radius && y < height; ++y) {
            for (i32 x = cx - radius > 0 ? cx - radius : 0; x <= cx + radius && x < width; ++x) {
                m[y * width + x] = static_cast<u16>(i);
            }
        }
    }
}

void PointsThroughTransform(const FeaturePoint* points, const TransformQ8* transform, i32 count, u32 mapWidth,
                            u32 mapHeight, const u16* map, PointPair* pairs, i32* inside, i32* pairCount) {
    if (inside != nullptr) *inside = 0;
    if (pairCount != nullptr) *pairCount = 0;
    if (points == nullptr || transform == nullptr || map == nullptr || pairs == nullptr) return;
    TransformQ8 inv;
    TransformInvert(transform, &inv);
    i32 in = 0;
    i32 paired = 0;
    for (i32 i = 0; i < count; ++i) {
        const i64 x = points[i].x;
        const i64 y = points[i].y;
        const i64 tx = (inv.tx + ((x * inv.m11 + y * inv.m12 + 128) >> 8) + 128) >> 8;
        const i64 ty = (inv.ty + ((y * inv.m22 + x * inv.m21 + 128) >> 8) + 128) >> 8;
        if (tx < 0 || ty < 0 || tx >= mapWidth || ty >= mapHeight) continue;
        ++in;
        const i16 index = static_cast<i16>(map[ty * mapWidth + tx]);
        if (index >= 0) pairs[paired++] = PointPair{index, i};
    }
    if (inside != nullptr) *inside = in;
    if (pairCount != nullptr) *pairCount = paired;
}

void FitSimilarityTransform(const FeatureSet* fixed, const FeatureSet* moving, const TransformQ8* in, TransformQ8* out,
                            const ImageBuffer* darkMap, const ImageBuffer* brightMap) {
    if (in == nullptr || out == nullptr) return;
    const TransformQ8 start = *in;
    *out = start;
    if (fixed == nullptr || moving == nullptr || fixed->points == nullptr || moving->points == nullptr ||
        !IndexMap(darkMap) || !IndexMap(brightMap) || darkMap->width != brightMap->width ||
        darkMap->height != brightMap->height) {
        return;
    }
    // Pairs of equal polarity: the fixed points carried into the moving
    // frame, each with the moving point the map holds there.
    const u32 count = ClampCount(fixed->pointCount);
    const u32 dark = fixed->darkCount < count ? fixed->darkCount : count;
    const i32 movingCount = static_cast<i32>(ClampCount(moving->pointCount));
    const i32 movingDark = static_cast<i32>(moving->darkCount);
    PointPair pairs[FEATURE_SET_MAX_POINTS];
    i32 inside = 0;
    i32 nDark = 0;
    i32 nBright = 0;
    const u32 w = darkMap->width;
    const u32 h = darkMap->height;
    PointsThroughTransform(fixed->points, &start, static_cast<i32>(dark), w, h,
                           reinterpret_cast<const u16*>(darkMap->data), pairs, &inside, &nDark);
    PointsThroughTransform(fixed->points + dark, &start, static_cast<i32>(count - dark), w, h,
                           reinterpret_cast<const u16*>(brightMap->data), pairs + nDark, &inside, &nBright);
    for (i32 k = nDark; k < nDark + nBright; ++k) {
        pairs[k].probe += static_cast<i32>(dark);
        pairs[k].stored += movingDark;
    }

    // Sums over the pairs, q the moving point, p the fixed one (Q8).
    i64 n = 0;
    i64 sqx = 0, sqy = 0, spx = 0, spy = 0, q2 = 0, dot = 0, cross = 0;
    for (i32 k = 0; k < nDark + nBright; ++k) {
        if (pairs[k].stored < 0 || pairs[k].stored >= movingCount) continue;  // maps of another set
        const FeaturePoint& q = moving->points[pairs[k].stored];
        const FeaturePoint& p = fixed->points[pairs[k].probe];
        const i64 qx = q.x, qy = q.y, px = p.x, py = p.y;
        ++n;
        sqx += qx;
        sqy += qy;
        spx += px;
        spy += py;
        q2 += qx * qx + qy * qy;
        dot += qx * px + qy * py;
        cross += qx * py - qy * px;
    }
    if (n < 3) return;
    // Whole pixels.
    sqx = WholeQ8(sqx);
    sqy = WholeQ8(sqy);
    spx = WholeQ8(spx);
    spy = WholeQ8(spy);
    q2 = WholeQ16(q2);
    dot = WholeQ16(dot);
    cross = WholeQ16(cross);
    const i64 centre = sqx * sqx + sqy * sqy;
    // The spread of the moving points; it is never negative but for the
    // rounding of points that (nearly) coincide, which fit no rotation.
    const i64 den = q2 * n - centre;
    if (den <= 0) return;
    const i64 inv = ((static_cast<i64>(1) << 35) + den / 2) / den;
    const i64 k = ((static_cast<i64>(1) << 35) + centre * inv) / n;
    const i64 a = (inv * (dot * n - sqx * spx - sqy * spy)) >> 27;
    const i64 b = (inv * (cross * n + sqy * spx - sqx * spy)) >> 27;
    const i64 tx = (inv * (sqy * cross - sqx * dot) + spx * k) >> 27;
    const i64 ty = (-inv * (sqy * dot + sqx * cross) + spy * k) >> 27;
    *out = TransformQ8{static_cast<i32>(a), static_cast<i32>(-b), static_cast<i32>(tx),
                       static_cast<i32>(b), static_cast<i32>(a), static_cast<i32>(ty)};
}

// The second verify score is compared and kept as OverlapVerify's score2,
// the meaning it has in every MatchStats (the refit replaces the verify
// fields when the first score was undecided or the second one improves).
// Types 9 and 18 (their pair walk and disagreement area) are not built.
void RefineAndVerify(const FeatureSet* fixed, RefineContext* context, TransformQ8* out, MatchStats* stats,
                     u32 sensorType) {
    if (fixed == nullptr || context == nullptr || context->moving == nullptr || out == nullptr || stats == nullptr) {
        return;
    }
    const FeatureSet* moving = context->moving;
    if (context->darkMap == nullptr || context->brightMap == nullptr) {
        if (context->darkMap != nullptr) ImageBufferFree(&context->darkMap);
        if (context->brightMap != nullptr) ImageBufferFree(&context->brightMap);
        OwnedImage darkMap(ImageBufferCreate(moving->width, moving->height, 2));
        OwnedImage brightMap(ImageBufferCreate(moving->width, moving->height, 2));
        if (!darkMap || !brightMap || moving->points == nullptr) return;
        const u32 count = ClampCount(moving->pointCount);
        const u32 dark = moving->darkCount < count ? moving->darkCount : count;
        PointIndexMap(darkMap.get(), moving->points, static_cast<i32>(dark), context->radius);
        PointIndexMap(brightMap.get(), moving->points + dark, static_cast<i32>(count - dark), context->radius);
        context->darkMap = darkMap.release();
        context->brightMap = brightMap.release();
    }
    TransformQ8 refit;
    FitSimilarityTransform(fixed, moving, &context->transform, &refit, context->darkMap, context->brightMap);
    i32 score2 = 0;
    i32 zero = 0;
    i32 fraction = 0;
    const i32 score = OverlapVerify(moving, fixed, &refit, &context->verify, nullptr, &score2, &zero, &fraction,
                                    context->support, nullptr, nullptr);
    if (score == kUndecided) return;
    if (stats->verifyScore != kUndecided && stats->verifyScore2 >= score2) return;
    stats->verifyScore = score;
    stats->verifyScore2 = score2;
    stats->overlapArea = static_cast<i32>((static_cast<i64>(context->areaScale) * fraction) >> 8);
    PairsUnderTransform(fixed, moving, &refit, stats->matchedPairs, stats->nearStats, stats->usedPoints, sensorType);
    stats->nearPercent = stats->nearStats[NS_NEAR_PERCENT];
    stats->pairPercent = stats->nearStats[NS_PAIR_PERCENT];
    *out = refit;
}

void TransformToScaleAngle(const TransformQ8* transform, u32* out) {
    if (transform == nullptr || out == nullptr) return;
    i64 a = transform->m11;
    i64 b = transform->m12;
    i64 c = transform->m21;
    i64 d = transform->m22;
    const u64 l1 = ISqrt64(static_cast<u64>(a * a + c * c));
    const u64 l2 = ISqrt64(static_cast<u64>(b * b + d * d));
    out[0] = static_cast<u32>((l1 + l2) >> 1);
    out[1] = 0;
    out[2] = 0;
    if (l1 == 0) return;
    const u32 degrees = DegreesOf(static_cast<i32>((a << 8) / static_cast<i64>(l1)),
                                  static_cast<i32>((c << 8) / static_cast<i64>(l1)));
    const u32 v = degrees < 180 ? degrees : degrees - 180;
    out[1] = v < 180 - v ? v : 180 - v;
    // The cosine of the angle between the columns does not change when all
    // four words are scaled down together, which keeps the products of a
    // degenerate transform in range.
    while (Abs(a) >= 32768 || Abs(b) >= 32768 || Abs(c) >= 32768 || Abs(d) >= 32768) {
        a >>= 1;
        b >>= 1;
        c >>= 1;
        d >>= 1;
    }
    const u64 root = ISqrt64(static_cast<u64>(a * a + c * c) * static_cast<u64>(b * b + d * d));
    if (root != 0) out[2] = static_cast<u32>(Abs(((a * b + c * d) << 16) / static_cast<i64>(root)));
}

u32 VectorAngleDegrees(const TransformQ8* transform, u32* out) {
    if (transform == nullptr || out == nullptr) return ALG_ERR_NULL;
    const i64 a = transform->m11;
    const i64 c = transform->m21;
    const i64 n = static_cast<i64>(ISqrt64(static_cast<u64>(a * a + c * c))) + 1;
    *out = DegreesOf(static_cast<i32>((a << 8) / n), static_cast<i32>((c << 8) / n));
    return ALG_OK;
}

void EdgeColumnRange(i32 start, i32 step, i32 n, i32 count, i32* lo, i32* hi) {
    if (lo == nullptr || hi == nullptr) return;
    const i64 limit = static_cast<i64>(static_cast<u32>(n - 1) & 0xFFFFFFu) * 256;
    const i64 s = start;
    const i64 k = step;
    auto at = [&](i64 i) { return s + k * i; };
    i64 first;
    i64 last;
    if (k > 0) {
        first = -s / k;
        last = (limit - s) / k;
        while (first < count && at(first) < 0) ++first;
        while (last >= 0 && at(last) > limit) --last;
    } else if (k < 0) {
        first = (limit - s) / k;
        last = -s / k;
        while (at(first) > limit && first < count) ++first;
        while (at(last) < 0 && last >= 0) --last;
    } else if (s >= 0 && s <= limit) {
        first = 0;
        last = count - 1;
    } else {
        first = 0x0FFFFFFF;
        last = -268435455;
    }
    *lo = static_cast<i32>(first);
    *hi = static_cast<i32>(last);
}

// Rows beyond the 256 a RowSpans holds are not measured.
u32 QuadRowSpans(u32 rows, u32 cols, u32 sourceHeight, u32 sourceWidth, const TransformQ8* transform,
                 RowSpans* spans) {
    if (transform == nullptr || spans == nullptr) return 0;
    // Every row starts empty, so that a row without a span clears nothing.
    spans->firstRow = static_cast<i32>(rows);
    spans->lastRow = 0;
    for (u32 r = 0; r < ROW_SPANS_MAX; ++r) {
        spans->lo[r] = 0;
        spans->hi[r] = -1;
    }
    const u32 measured = rows < ROW_SPANS_MAX ? rows : ROW_SPANS_MAX;
    const i32 columns = static_cast<i32>(cols);
    u32 inside = 0;
    for (u32 i = 0; i < measured; ++i) {
        const i32 row = static_cast<i32>(i);
        i32 loX, hiX, loY, hiY;
        EdgeColumnRange(transform->tx + row * transform->m12, transform->m11, static_cast<i32>(sourceWidth), columns,
                        &loX, &hiX);
        EdgeColumnRange(transform->ty + row * transform->m22, transform->m21, static_cast<i32>(sourceHeight), columns,
                        &loY, &hiY);
        i32 lo = loX > loY ? loX : loY;
        i32 hi = hiX < hiY ? hiX : hiY;
        if (lo < 0) lo = 0;
        if (hi > columns - 1) hi = columns - 1;
        if (lo > hi) continue;
        spans->lo[i] = lo;
        spans->hi[i] = hi;
        if (row < spans->firstRow) spans->firstRow = row;
        if (row > spans->lastRow) spans->lastRow = row;
        inside += static_cast<u32>(hi - lo + 1);
    }
    return inside;
}

void ClearBitsInsideSpans(ImageBuffer* bits, const RowSpans* spans) {
    if (bits == nullptr || bits->data == nullptr || spans == nullptr) return;
    const i64 stride = bits->width;  // bytes per row
    if (static_cast<u64>(stride) * bits->height > bits->byteSize) return;
    const i32 last = spans->lastRow < static_cast<i32>(ROW_SPANS_MAX) ? spans->lastRow : ROW_SPANS_MAX - 1;
    for (i32 r = spans->firstRow < 0 ? 0 : spans->firstRow; r <= last && r < static_cast<i32>(bits->height); ++r) {
        u8* row = bits->data + r * stride;
        const i64 lo = spans->lo[r] < 0 ? 0 : spans->lo[r];
        const i64 hi = spans->hi[r] < stride * 8 - 1 ? spans->hi[r] : stride * 8 - 1;
        if (lo > hi) continue;
        // Whole bytes at once; the partial bytes at both ends bit by bit.
        const i64 firstByte = lo / 8, lastByte = hi / 8;
        const u8 headMask = static_cast<u8>(0xFFu << (lo % 8));
        const u8 tailMask = static_cast<u8>(0xFFu >> (7 - hi % 8));
        if (firstByte == lastByte) {
            row[firstByte] = static_cast<u8>(row[firstByte] & ~(headMask & tailMask));
            continue;
        }
        row[firstByte] = static_cast<u8>(row[firstByte] & ~headMask);
        for (i64 b = firstByte + 1; b < lastByte; ++b) row[b] = 0;
        row[lastByte] = static_cast<u8>(row[lastByte] & ~tailMask);
    }
}

}  // extern "C"
