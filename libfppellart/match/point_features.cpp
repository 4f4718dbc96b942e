// Per-point measures of feature extraction and the ridge-enhanced image:
//  - the gradient coherence around each keypoint (PointLocalFeatures) and the
//    same measure over one rectangle (WindowCoherence, no caller);
//  - the balance of suspect and clean points smoothed over a box
//    (BoxDensity);
//  - how crowded each point's neighbourhood is (PointQualityMap);
//  - the packed statistics word (FeatureQualityWords, no caller passes one);
//  - RidgeEnhance: smoothing along the local ridge direction.
//
// Coherence: with Shh, Svv, Shv the mean products of the horizontal and
// vertical differences over a window, t = (Shh + Svv) / 2 and
// q = 65536 (Shh Svv - Shv^2) / (t^2 + 1), the coherence is 65536 - q (Q16):
// 1.0 for a texture of one orientation, 0 for no preferred orientation.
#include "algorithm/alg_glue.h"
#include "match/match_api.h"
#include "match/owned_buffers.h"
#include "preprocess/filters.h"

namespace {

// A gradient this weak (squared magnitude) carries no orientation.
constexpr u32 kWeakGradient = 24;
constexpr i32 kCoherenceHalfWindow = 16;

// Q16 coherence from the rounded mean products (64-bit throughout).
i64 CoherenceQ16(i64 shh, i64 svv, i64 shv) {
    const i64 t = (shh + svv) / 2;
    i64 q = ((shh * svv - shv * shv) * 65536) / (t * t + 1);
    if (q < 0) q = 0;
    const i64 k = 65536 - q;
    return k > 0 ? k : 0;
}

// Inclusive integral images of the strong-gradient mask and of the three
// gradient products over it (32-bit, as the sums of an image of at most
// 19600 pixels fit).
struct GradientIntegrals {
    u32 width;
    u32 height;
    OwnedBlock<u32> count;
    OwnedBlock<u32> hh;
    OwnedBlock<u32> vv;
    OwnedBlock<i32> hv;

    GradientIntegrals(u32 w, u32 h) : width(w), height(h), count(w * h), hh(w * h), vv(w * h), hv(w * h) {}

    // image and mask: byte images of the integrals' size.
    bool Build(const ImageBuffer* image, const ImageBuffer* mask) {
        OwnedImage dx(ImageBufferCreate(width, height, 4));
        OwnedImage dy(ImageBufferCreate(width, height, 4));
        OwnedImage magnitude(ImageBufferCreate(width, height, 4));
        if (!dx || !dy || !magnitude || !count || !hh || !vv || !hv) return false;
        ImageGradients(image, mask, dx.get(), dy.get(), magnitude.get());
        const auto* gx = reinterpret_cast<const i32*>(dx->data);
        const auto* gy = reinterpret_cast<const i32*>(dy->data);
        const auto* g2 = reinterpret_cast<const u32*>(magnitude->data);
        for (u32 y = 0; y < height; ++y) {
            u32 rowCount = 0;
            u32 rowHh = 0;
            u32 rowVv = 0;
            i32 rowHv = 0;
            for (u32 x = 0; x < width; ++x) {
                const u32 i = y * width + x;
                if (mask->data[i] != 0 && g2[i] > kWeakGradient) {
                    rowCount += 1;
                    rowHh += static_cast<u32>(gx[i] * gx[i]);
                    rowVv += static_cast<u32>(gy[i] * gy[i]);
                    rowHv += gx[i] * gy[i];
                }
                const bool top = y == 0;
                count[i] = rowCount + (top ? 0 : count[i - width]);
                hh[i] = rowHh + (top ? 0 : hh[i - width]);
                vv[i] = rowVv + (top ? 0 : vv[i - width]);
                hv[i] = rowHv + (top ? 0 : hv[i - width]);
            }
        }
        return true;
    }

    // Sum over columns x1..x2 and rows y1..y2, with x1, y1 >= 1.
    template <typename T>
    i64 Box(const OwnedBlock<T>& s, u32 x1, u32 x2, u32 y1, u32 y2) const {
        auto at = [&](u32 y, u32 x) { return static_cast<i64>(s[static_cast<u64>(y) * width + x]); };
        return at(y2, x2) - at(y1 - 1, x2) - at(y2, x1 - 1) + at(y1 - 1, x1 - 1);
    }
};

// Weight of a neighbour by 255 - its squared distance (pixels): rises from 1
// (far) to 39 (near). The runs of equal values, from index 0.
constexpr u8 kWeightRuns[][2] = {
    {1, 12},  {2, 17},  {3, 13},  {4, 11},  {5, 9},   {6, 8},   {7, 7},   {8, 7},   {9, 6},   {10, 6},
    {11, 5},  {12, 6},  {13, 5},  {14, 5},  {15, 4},  {16, 5},  {17, 4},  {18, 5},  {19, 4},  {20, 4},
    {21, 4},  {22, 5},  {23, 4},  {24, 4},  {25, 4},  {26, 4},  {27, 4},  {28, 5},  {29, 4},  {30, 4},
    {31, 5},  {32, 5},  {33, 5},  {34, 5},  {35, 6},  {36, 7},  {37, 7},  {38, 10}, {39, 21},
};

struct NeighbourWeightTable {
    u8 weight[256] = {};
    constexpr NeighbourWeightTable() {
        u32 at = 0;
        for (const auto& run : kWeightRuns) {
            for (u32 i = 0; i < run[1]; ++i) weight[at++] = run[0];
        }
    }
};
constexpr NeighbourWeightTable kNeighbourWeight;

// Ridge smoothing: per direction index, 7 taps (dx, dy) weighted 1 2 4 8 4 2 1.
constexpr i8 kRidgeTaps[12][7][2] = {
    {{-3, 0}, {-2, 0}, {-1, 0}, {0, 0}, {1, 0}, {2, 0}, {3, 0}},
    {{-3, -1}, {-2, -1}, {-1, 0}, {0, 0}, {1, 0}, {2, 1}, {3, 1}},
    {{-3, -2}, {-2, -1}, {-1, -1}, {0, 0}, {1, 1}, {2, 1}, {3, 2}},
    {{-3, -3}, {-2, -2}, {-1, -1}, {0, 0}, {1, 1}, {2, 2}, {3, 3}},
    {{-2, -3}, {-1, -2}, {-1, -1}, {0, 0}, {1, 1}, {1, 2}, {2, 3}},
    {{-1, -3}, {-1, -2}, {0, -1}, {0, 0}, {0, 1}, {1, 2}, {1, 3}},
    {{0, -3}, {0, -2}, {0, -1}, {0, 0}, {0, 1}, {0, 2}, {0, 3}},
    {{-1, 3}, {-1, 2}, {0, 1}, {0, 0}, {0, -1}, {1, -2}, {1, -3}},
    {{-2, 3}, {-1, 2}, {-1, 1}, {0, 0}, {1, -1}, {1, -2}, {2, -3}},
    {{-3, 3}, {-2, 2}, {-1, 1}, {0, 0}, {1, -1}, {2, -2}, {3, -3}},
    {{-3, 2}, {-2, 1}, {-1, 1}, {0, 0}, {1, -1}, {2, -1}, {3, -2}},
    {{-3, 1}, {-2, 1}, {-1, 0}, {0, 0}, {1, 0}, {2, -1}, {3, -1}},
};
constexpr u32 kRidgeWeights[7] = {1, 2, 4, 8, 4, 2, 1};

// Direction index of the ridges at a pixel: 0 (horizontal) below 8 or above
// 172 degrees, else 15-degree steps. Tap row k runs at 15 k degrees from the
// row direction, turning towards the next row (k = 3 from top left to bottom
// right). LocalRidgeMap reports 45 minus that ridge angle, modulo 180 (its
// value for stripes of known direction), so the angle is taken back from it:
// indexing the taps by the reported value itself would smooth 45 to 90
// degrees across the ridges and blur them.
u32 RidgeDirection(u32 reported) {
    const u32 degrees = (225 - reported % 180) % 180;
    return degrees < 8 || degrees > 172 ? 0 : (degrees - 8) / 15 + 1;
}

}  // namespace

extern "C" {

void PointLocalFeatures(const FeaturePoint* points, i32 count, const ImageBuffer* image, const ImageBuffer* mask,
                        u8* out) {
    if (points == nullptr || out == nullptr || count <= 0) return;
    if (!IsByteImage(image) || !IsByteImage(mask) || !SameShape(image, mask)) return;
    const i32 width = static_cast<i32>(image->width);
    const i32 height = static_cast<i32>(image->height);
    GradientIntegrals g(image->width, image->height);
    if (width < 3 || height < 3 || !g.Build(image, mask)) {
        AlgMemFill(out, 0, static_cast<u32>(count));
        return;
    }
    for (i32 i = 0; i < count; ++i) {
        const i32 px = points[i].x >> 8;
        const i32 py = points[i].y >> 8;
        const i32 x1 = px - kCoherenceHalfWindow > 1 ? px - kCoherenceHalfWindow : 1;
        const i32 x2 = px + kCoherenceHalfWindow < width - 2 ? px + kCoherenceHalfWindow : width - 2;
        const i32 y1 = py - kCoherenceHalfWindow > 1 ? py - kCoherenceHalfWindow : 1;
        const i32 y2 = py + kCoherenceHalfWindow < height - 2 ? py + kCoherenceHalfWindow : height - 2;
        out[i] = 0;
        if (x2 < x1 || y2 < y1) continue;
        const i64 area = static_cast<i64>(x2 - x1 + 1) * (y2 - y1 + 1);
        const u32 ux1 = static_cast<u32>(x1), ux2 = static_cast<u32>(x2);
        const u32 uy1 = static_cast<u32>(y1), uy2 = static_cast<u32>(y2);
        const i64 n = g.Box(g.count, ux1, ux2, uy1, uy2);
        if (n == 0 || 2 * n < area) continue;
        const i64 shh = (g.Box(g.hh, ux1, ux2, uy1, uy2) + n / 2) / n;
        const i64 svv = (g.Box(g.vv, ux1, ux2, uy1, uy2) + n / 2) / n;
        const i64 shv = (g.Box(g.hv, ux1, ux2, uy1, uy2) + n / 2) / n;
        out[i] = static_cast<u8>((CoherenceQ16(shh, svv, shv) * 100) >> 16);
    }
}

// Mode 0 measures against the rectangle's pixels, mode 1 against its mask
// pixels (so in mode 1 only a rectangle without mask pixels fails the first
// test).
void WindowCoherence(const ImageBuffer* gx, const ImageBuffer* gy, const ImageBuffer* magnitude,
                     const ImageBuffer* mask, i32 x1, i32 x2, i32 y1, i32 y2, u32 mode, u32* out1, u32* out2) {
    if (out1 == nullptr || out2 == nullptr) return;
    *out1 = 0;
    *out2 = 0;
    if (gx == nullptr || gy == nullptr || magnitude == nullptr || !IsByteImage(mask)) return;
    const ImageBuffer* planes[] = {gx, gy, magnitude};
    for (const ImageBuffer* p : planes) {
        if (p->data == nullptr || p->elementSize != 4 || !SameShape(p, mask) ||
            static_cast<u64>(p->width) * p->height * 4 > p->byteSize) {
            return;
        }
    }
    const i32 width = static_cast<i32>(mask->width);
    const i32 height = static_cast<i32>(mask->height);
    if (x1 < 0) x1 = 0;
    if (y1 < 0) y1 = 0;
    if (x2 > width - 1) x2 = width - 1;
    if (y2 > height - 1) y2 = height - 1;
    if (x2 < x1 || y2 < y1) return;
    const auto* h = reinterpret_cast<const i32*>(gx->data);
    const auto* v = reinterpret_cast<const i32*>(gy->data);
    const auto* m = reinterpret_cast<const u32*>(magnitude->data);
    i64 maskCount = 0;
    i64 strong = 0;
    i64 shh = 0;
    i64 svv = 0;
    i64 shv = 0;
    for (i32 y = y1; y <= y2; ++y) {
        for (i32 x = x1; x <= x2; ++x) {
            const i64 i = static_cast<i64>(y) * width + x;
            if (mask->data[i] == 0) continue;
            ++maskCount;
            if (m[i] <= kWeakGradient) continue;
            ++strong;
            shh += static_cast<i64>(h[i]) * h[i];
            svv += static_cast<i64>(v[i]) * v[i];
            shv += static_cast<i64>(h[i]) * v[i];
        }
    }
    const i64 base = mode == 1 ? maskCount : static_cast<i64>(x2 - x1 + 1) * (y2 - y1 + 1);
    if (maskCount == 0 || 2 * maskCount < base) return;
    *out2 = 1;
    if (strong == 0 || 6 * strong < base) return;
    *out1 = static_cast<u32>(
        CoherenceQ16((shh + strong / 2) / strong, (svv + strong / 2) / strong, (shv + strong / 2) / strong));
}

void BoxDensity(const i8* map, u32 rows, u32 cols, u32 radius, u8* out, u32* percents) {
    if (percents != nullptr) percents[0] = percents[1] = percents[2] = 0;
    if (map == nullptr || out == nullptr || rows == 0 || cols == 0) return;
    const u64 pixels = static_cast<u64>(rows) * cols;
    if (pixels > ALG_MAX_PIXELS) return;
    // Exclusive integral image, (rows + 1) x (cols + 1).
    const u32 stride = cols + 1;
    OwnedBlock<i32> sum((rows + 1) * stride, true);
    if (!sum) return;
    for (u32 y = 0; y < rows; ++y) {
        i32 row = 0;
        for (u32 x = 0; x < cols; ++x) {
            row += map[static_cast<u64>(y) * cols + x];
            sum[(y + 1) * stride + x + 1] = sum[y * stride + x + 1] + row;
        }
    }
    const i32 r = static_cast<i32>(radius);
    u32 zero = 0;
    u32 dense = 0;
    u32 middle = 0;
    for (i32 y = 0; y < static_cast<i32>(rows); ++y) {
        const i32 y0 = y - r > 0 ? y - r : 0;
        const i32 y1 = y + r < static_cast<i32>(rows) - 1 ? y + r : static_cast<i32>(rows) - 1;
        for (i32 x = 0; x < static_cast<i32>(cols); ++x) {
            const i32 x0 = x - r > 0 ? x - r : 0;
            const i32 x1 = x + r < static_cast<i32>(cols) - 1 ? x + r : static_cast<i32>(cols) - 1;
            const i32 n = (x1 - x0 + 1) * (y1 - y0 + 1);
            const i32 s = sum[static_cast<u32>(y1 + 1) * stride + x1 + 1] - sum[static_cast<u32>(y0) * stride + x1 + 1] -
                          sum[static_cast<u32>(y1 + 1) * stride + x0] + sum[static_cast<u32>(y0) * stride + x0];
            const i32 mean = (s + n / 2) / n;
            u8 v = 128;
            if (mean >= 2) {
                v = 255;
                ++dense;
            } else if (mean < -3) {
                v = 0;
                ++zero;
            } else {
                ++middle;
            }
            out[static_cast<u64>(y) * cols + x] = v;
        }
    }
    if (percents != nullptr) {
        percents[0] = static_cast<u32>(zero * 100ull / pixels);
        percents[1] = static_cast<u32>(dense * 100ull / pixels);
        percents[2] = static_cast<u32>(middle * 100ull / pixels);
    }
}

void PointQualityMap(FeatureSet* set, const u8* in, u8* out) {
    if (set == nullptr || set->points == nullptr || set->pointCount <= 0) return;
    const i32 count = set->pointCount < static_cast<i32>(FEATURE_SET_MAX_POINTS) ? set->pointCount
                                                                                : static_cast<i32>(FEATURE_SET_MAX_POINTS);
    FeaturePoint* points = set->points;
    if (set->densityClass == 0) {
        for (i32 i = 0; i < count; ++i) points[i].neighbourWeight = 0;
        return;
    }
    if (in == nullptr || out == nullptr) return;
    for (i32 i = 0; i < count; ++i) {
        const i32 xi = points[i].x >> 8;
        const i32 yi = points[i].y >> 8;
        u32 w = 0;
        u32 s = 0;
        u32 n = 1;
        for (i32 j = 0; j < count; ++j) {
            if (j == i) continue;
            const i32 dx = (points[j].x >> 8) - xi;
            const i32 dy = (points[j].y >> 8) - yi;
            const i32 d2 = dx * dx + dy * dy;
            if (d2 <= 0 || d2 >= 256) continue;
            u32 weight = kNeighbourWeight.weight[255 - d2];
            if (set->coherence[j] > 50) weight = weight * 3 / 2;
            w += weight;
            s += in[j];
            n += 100;
        }
        out[i] = static_cast<u8>(s * 100 / n);
        points[i].neighbourWeight = static_cast<u8>((w >> 3) < 100 ? (w >> 3) : 100);
    }
}

// s: n = min(s[0], 5) frame values s[1..n] with the reference s[10]; m =
// min(s[11], 5) values s[12..11+m]; the mark word s[9]; the level s[17].
u32 FeatureQualityWords(const u32* s) {
    if (s == nullptr) return 0;
    auto word = [s](u32 i) { return static_cast<i32>(s[i]); };
    const i32 n = word(0) < 5 ? word(0) : 5;
    i64 sumA = 0;
    for (i32 i = 1; i <= n; ++i) sumA += word(static_cast<u32>(i));
    const i32 a = (n > 0 ? static_cast<i32>((sumA + n / 2) / n) : 0) - word(10);
    const i32 m = word(11) < 5 ? word(11) : 5;
    i64 sumB = 0;
    i32 positives = 0;
    for (i32 i = 12; i <= 11 + m; ++i) {
        if (word(static_cast<u32>(i)) > 0) {
            sumB += word(static_cast<u32>(i));
            ++positives;
        }
    }
    const i32 b = positives > 0 ? static_cast<i32>((sumB + positives / 2) / positives) : 0;
    const bool marked = s[9] == 43520;
    const i32 level = word(17);
    if (m <= 0 && !marked) return level < 0 ? 3u : static_cast<u32>(1 + 2 * level);
    const u32 base = marked ? 32768u : 0u;
    const u32 low = marked ? (a < 50 ? 1u : 0u) : 1u;
    const i32 d = level - b;
    u32 result = d < 0 ? base + (low != 0 ? 3u : 2u) : base + low + 2 * static_cast<u32>(d);
    if (low == 0) result += static_cast<u32>(a) << 16;
    return result;
}

ImageBuffer* RidgeEnhance(const ImageBuffer* image) {
    if (!IsByteImage(image) || image->width == 0 || image->height == 0) return nullptr;
    const i32 width = static_cast<i32>(image->width);
    const i32 height = static_cast<i32>(image->height);
    OwnedBlock<u8> orientation(image->width * image->height);
    OwnedImage out(ImageBufferCreate(image->width, image->height, 1));
    if (!orientation || !out) return nullptr;
    if (LocalRidgeMap(image->data, orientation.get(), image->width, image->height) != ALG_OK) return nullptr;
    // Tap offsets in the image and the direction of every reported angle.
    i32 offsets[12][7];
    for (u32 k = 0; k < 12; ++k) {
        for (u32 t = 0; t < 7; ++t) offsets[k][t] = kRidgeTaps[k][t][1] * width + kRidgeTaps[k][t][0];
    }
    u8 direction[256];
    for (u32 d = 0; d < 256; ++d) direction[d] = static_cast<u8>(RidgeDirection(d));
    const u8* in = image->data;
    for (i32 y = 0; y < height; ++y) {
        const bool innerRow = y >= 3 && y < height - 3;
        for (i32 x = 0; x < width; ++x) {
            const i32 at = y * width + x;
            const u32 k = direction[orientation[static_cast<u32>(at)]];
            u32 sum = 0;
            if (innerRow && x >= 3 && x < width - 3) {
                // Every tap inside: the weights 1 2 4 8 4 2 1 sum to 22.
                const u8* c = in + at;
                const i32* o = offsets[k];
                sum = c[o[0]] + 2u * c[o[1]] + 4u * c[o[2]] + 8u * c[o[3]] + 4u * c[o[4]] + 2u * c[o[5]] + c[o[6]];
                out->data[at] = static_cast<u8>(sum / 22);
                continue;
            }
            u32 weights = 0;
            for (u32 t = 0; t < 7; ++t) {
                const i32 tx = x + kRidgeTaps[k][t][0];
                const i32 ty = y + kRidgeTaps[k][t][1];
                if (tx < 0 || ty < 0 || tx >= width || ty >= height) continue;
                sum += kRidgeWeights[t] * in[ty * width + tx];
                weights += kRidgeWeights[t];
            }
            out->data[at] = static_cast<u8>(sum / weights);  // the centre tap is always inside
        }
    }
    return out.release();
}

}  // extern "C"
