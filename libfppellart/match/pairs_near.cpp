// Near-point statistics under a transform: how many of the probe's points,
// carried into the stored set's frame, land on a stored point of the same
// polarity (within 2 pixels), and how alike their inner descriptors are. The
// slot estimators and the refinement judge a transform by it beside the
// pair count that produced it.
#include <cstring>

#include "match/bit_count.h"
#include "match/match_api.h"

namespace {

constexpr i64 kLeftTop = 1536;       // 6 pixels inside the left and top edges (Q8)
constexpr i64 kRightBottom = 7;      // pixels off the right and bottom edges
constexpr i64 kNear = 512;           // 2 pixels along each axis (Q8)
constexpr i64 kNearSquared = 0x3FFFF;

// v / 256 rounded half away from zero.
i64 RoundQ8(i64 v) { return v >= 0 ? (v + 128) / 256 : -((128 - v) / 256); }

u32 Hamming2(u32 a0, u32 a1, u32 b0, u32 b1) {
    return BitCount64(Words64(a0, a1) ^ Words64(b0, b1));
}

// Distance of the inner descriptors, the probe's seen directly or mirrored.
u32 InnerDistance(const FeaturePoint& stored, const FeaturePoint& probe) {
    u32 mirror[2];
    std::memcpy(mirror, probe.mirror, sizeof mirror);
    const u32 direct = Hamming2(stored.innerBits, stored.innerProfileBits, probe.innerBits, probe.innerProfileBits);
    const u32 mirrored = Hamming2(stored.innerBits, stored.innerProfileBits, mirror[0], mirror[1]);
    return direct < mirrored ? direct : mirrored;
}

}  // namespace

extern "C" {

void PairsUnderTransform(const FeatureSet* stored, const FeatureSet* probe, const TransformQ8* transform, i32 pairCount,
                         i32* block, u8* used, u32 sensorType) {
    (void)used;        // read by the type 9/18 walk only
    (void)sensorType;  // every built type takes the inner-descriptor distance
    if (block == nullptr) return;
    for (u32 i = 0; i < NS_WORDS; ++i) block[i] = 0;
    if (stored == nullptr || probe == nullptr || transform == nullptr || stored->points == nullptr ||
        probe->points == nullptr) {
        return;
    }
    const TransformQ8& t = *transform;
    const i64 right = (static_cast<i64>(stored->width) - kRightBottom) * 256;
    const i64 bottom = (static_cast<i64>(stored->height) - kRightBottom) * 256;
    i64 inside = 0;
    i64 near = 0;
    i64 distance = 0;
    for (i32 j = 0; j < probe->pointCount; ++j) {
        const FeaturePoint& p = probe->points[j];
        const i64 x = RoundQ8(static_cast<i64>(t.m11) * p.x + static_cast<i64>(t.m12) * p.y + 256 * static_cast<i64>(t.tx));
        const i64 y = RoundQ8(static_cast<i64>(t.m21) * p.x + static_cast<i64>(t.m22) * p.y + 256 * static_cast<i64>(t.ty));
        if (x < kLeftTop || x >= right || y < kLeftTop || y >= bottom) continue;
        ++inside;
        const u32 polarity = p.kind & FEATURE_POINT_POLARITY_MASK;
        i32 best = -1;
        i64 bestSquared = 0;
        for (i32 i = 0; i < stored->pointCount; ++i) {
            const FeaturePoint& s = stored->points[i];
            if ((s.kind & FEATURE_POINT_POLARITY_MASK) != polarity) continue;
            const i64 dx = s.x - x;
            const i64 dy = s.y - y;
            if (dx < -kNear || dx > kNear || dy < -kNear || dy > kNear) continue;
            const i64 squared = dx * dx + dy * dy;
            if (best < 0 || squared < bestSquared) {
                best = i;
                bestSquared = squared;
            }
        }
        if (best < 0 || bestSquared > kNearSquared) continue;
        ++near;
        distance += InnerDistance(stored->points[best], p);
    }
    block[NS_INSIDE] = static_cast<i32>(inside);
    block[NS_NEAR] = static_cast<i32>(near);
    if (near > 0) block[NS_MEAN_HAMMING] = static_cast<i32>(distance / near);
    if (inside > 0) {
        block[NS_NEAR_PERCENT] = static_cast<i32>(near * 100 / inside);
        block[NS_PAIR_PERCENT] = static_cast<i32>(static_cast<i64>(pairCount) * 100 / inside);
    }
}

}  // extern "C"
