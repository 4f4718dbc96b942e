// Bit-string descriptors of a keypoint.
//
// Around the point, the gradient magnitudes of a window are binned into a
// 6 x 6 grid of cells (a 4 x 4 descriptor grid and a border ring) of 8
// orientations, in the frame of the point's `angle`: cells are 3 sigma wide
// (512 units of the cell coordinates u, v), orientations are relative to the
// point's, and each pixel's weight is split bilinearly over the four cells
// around it and linearly over two orientation bins. The 128 values of the
// inner 4 x 4 cells are clipped at 0.2 of their norm and square-rooted, then
// reduced to bits:
//  - main descriptor: 128 signs of 16-bit Walsh-Hadamard projections into
//    `bits` and 32 median comparisons into `profileBits`;
//  - inner descriptor (the four central cells, 32 values): 32 Walsh-Hadamard
//    signs into `innerBits` and 32 median comparisons into `innerProfileBits`.
// Bit i of a field of 32-bit words is bit i mod 32 of word i / 32.
#include <array>

#include "match/match_api.h"
#include "match/sensor_types.h"
#include "preprocess/fixmath.h"

namespace {

constexpr u32 kCells = 6;  // with the border ring
constexpr u32 kBins = 8;
constexpr u32 kMainValues = 128;
constexpr u32 kInnerValues = 32;
constexpr i32 kWindowMax = 32;
// The four central cells of the 4 x 4 grid, in this order.
constexpr u32 kInnerCells[4] = {5, 6, 9, 10};
// The 4 x 4 Hadamard rows that combine the four 32-value projections.
constexpr i32 kCombine[4][4] = {{1, 1, 1, 1}, {1, -1, 1, -1}, {1, 1, -1, -1}, {1, -1, -1, 1}};

// Row k of the order-32 Sylvester matrix: the top-left block of the table.
const i16* HadamardRow(const i16* hadamard, u32 k) { return hadamard + static_cast<u64>(k) * HADAMARD_ORDER; }

// Sum of a[j] x b[j] over 32 entries in 32-bit arithmetic (wrapping). A fixed
// count, so that it runs as vector multiply-adds.
i32 Dot32(const i16* a, const i16* b) {
    i32 sum = 0;
    for (u32 j = 0; j < 32; ++j) sum += a[j] * b[j];
    return sum;
}

// How many of n values are at most t, in blocks of 16 (vector compares).
u32 CountAtMost(const i16* values, u32 n, i16 t) {
    auto block = [t](const i16* __restrict v, u32 count) {
        u32 c = 0;
        for (u32 i = 0; i < count; ++i) c += v[i] <= t;
        return c;
    };
    u32 total = 0;
    u32 i = 0;
    for (; i + 16 <= n; i += 16) total += block(values + i, 16);
    return total + block(values + i, n - i);
}

// The value of the given rank (from 0, ascending, signed) among n > rank
// values: the smallest t with more than `rank` values at most t, found by
// halving the range from the smallest to the largest value (a count per
// halving, and no branch that depends on how the values are ordered).
i16 RankValue(const i16* values, u32 n, u32 rank) {
    i32 low = values[0];
    i32 high = values[0];
    for (u32 i = 1; i < n; ++i) {
        low = values[i] < low ? values[i] : low;
        high = values[i] > high ? values[i] : high;
    }
    while (low < high) {
        const i32 middle = (low + high) >> 1;
        const bool enough = CountAtMost(values, n, static_cast<i16>(middle)) > rank;
        high = enough ? middle : high;
        low = enough ? low : middle + 1;
    }
    return static_cast<i16>(low);
}

// floor(n / d). The window's bounds fit 32 bits, where a division costs a
// fraction of a 64-bit one; the 64-bit form stays for the rest.
i64 FloorDiv(i64 n, i64 d) {
    i64 q;
    i64 r;
    if (n == static_cast<i32>(n) && d == static_cast<i32>(d) && d != -1) {
        q = static_cast<i32>(n) / static_cast<i32>(d);
        r = static_cast<i32>(n) % static_cast<i32>(d);
    } else {
        q = n / d;
        r = n % d;
    }
    return (r != 0 && (n < 0) != (d < 0)) ? q - 1 : q;
}

// Narrows [lo, hi] to the x where |a x + b| <= limit (the window pixels
// whose cell coordinate lies inside the grid).
void NarrowLinear(i64 a, i64 b, i64 limit, i64* lo, i64* hi) {
    if (a == 0) {
        if (b > limit || b < -limit) *hi = *lo - 1;
        return;
    }
    const i64 first = a > 0 ? -FloorDiv(limit + b, a) : -FloorDiv(b - limit, a);  // ceil((-limit - b) / a) resp. ceil((limit - b) / a)
    const i64 last = a > 0 ? FloorDiv(limit - b, a) : FloorDiv(-limit - b, a);
    if (first > *lo) *lo = first;
    if (last < *hi) *hi = last;
}

// 512 e^-X in Q9 for X = x / 65536, 0 from x = 454262: the series of e^X to
// the fifth power, then its reciprocal, in u32 arithmetic.
constexpr u32 GaussWeight(u32 x) {
    if (x >= 454262) return 0;
    const u32 y = (x >> 8) * (x >> 8);
    const u32 z = ((y >> 8) * (y >> 8)) >> 8;
    const u32 t1 = ((((x / 5 + 65536) >> 8) * z) >> 7) / 24;
    const u32 t2 = (((x / 6 + 32768) >> 8) * y) >> 15;
    const u32 t3 = (x >> 7) + 512;
    const u32 p = t1 + t2 + t3;
    return (p / 2 + (1u << 18)) / p;
}

// The n x n table of GaussWeightTable: entry (i, j) = entry (j, i) = the
// weight of x = (i^2 + j^2) k (u32, wrapping).
constexpr void FillGaussWeights(u32* table, u32 n, u32 k) {
    for (u32 i = 0; i < n; ++i) {
        for (u32 j = i; j < n; ++j) {
            const u32 weight = GaussWeight((i * i + j * j) * k);
            table[i * n + j] = weight;
            table[j * n + i] = weight;
        }
    }
}

// A descriptor's window: radius 3 sigma times 5 / sqrt(2), rounded, at most
// kWindowMax; weights 512 exp(-d^2 / (2 (6 sigma)^2)), i.e. the factor
// k = 2^45 / (3 sigma)^2 with (3 sigma)^2 in Q32.
struct DescriptorWindow {
    i32 radius;
    u32 k;
};

constexpr DescriptorWindow WindowOf(u32 sigma) {
    const u64 threeSigma = 3 * static_cast<u64>(sigma);
    const i32 radius = static_cast<i32>((threeSigma * 231702 + (static_cast<u64>(1) << 31)) >> 32);
    return {radius > kWindowMax ? kWindowMax : radius,
            static_cast<u32>((static_cast<u64>(1) << 45) / (threeSigma * threeSigma))};
}

// The weight tables of the two descriptor scales that KeypointParamsInit
// gives the sensor types (1.5085 and 1.6797 in Q16), made at compile time by
// the same rule: every point of a sample is described at its type's scale,
// so the table need not be made again for each point. Any other scale gets
// its table made.
struct ScaleWeights {
    DescriptorWindow window;
    std::array<u32, (kWindowMax + 1) * (kWindowMax + 1)> table;
};

constexpr ScaleWeights MakeScaleWeights(u32 sigma) {
    ScaleWeights w{WindowOf(sigma), {}};
    FillGaussWeights(w.table.data(), static_cast<u32>(w.window.radius + 1), w.window.k);
    return w;
}

constexpr ScaleWeights kScaleWeights[] = {MakeScaleWeights(98862), MakeScaleWeights(110078)};

}  // namespace

extern "C" {

void GaussWeightTable(u32* table, u32 n, u32 k) {
    if (table != nullptr) FillGaussWeights(table, n, k);
}

void KeypointDescriptors(FeaturePoint* point, i32 column, i32 row, u32 sigma, const ImageBuffer* angle,
                         const ImageBuffer* magnitude, const i16* hadamard, const KeypointParams* params) {
    if (point == nullptr || angle == nullptr || magnitude == nullptr || hadamard == nullptr || params == nullptr ||
        sigma == 0)
        return;
    const i32 width = static_cast<i32>(angle->width);
    const i32 height = static_cast<i32>(angle->height);
    const auto* angles = reinterpret_cast<const i16*>(angle->data);
    const auto* magnitudes = reinterpret_cast<const u32*>(magnitude->data);

    const DescriptorWindow window = WindowOf(sigma);
    const i32 radius = window.radius;
    const u32* weights = nullptr;
    for (const ScaleWeights& known : kScaleWeights) {
        if (known.window.radius == radius && known.window.k == window.k) weights = known.table.data();
    }
    u32 made[(kWindowMax + 1) * (kWindowMax + 1)];
    if (weights == nullptr) {
        FillGaussWeights(made, static_cast<u32>(radius + 1), window.k);
        weights = made;
    }
    const u64 threeSigma = 3 * static_cast<u64>(sigma);

    // Steps of the cell coordinates per pixel: 512 units per 3 sigma.
    s32 sine = 0;
    s32 cosine = 0;
    SinCosCordic(point->angle, &sine, &cosine);
    const i64 inverse = static_cast<i64>((static_cast<u64>(1) << 36) / threeSigma);
    const i64 sc = (inverse * cosine) >> 25;
    const i64 ss = (inverse * sine) >> 25;

    // pi minus the point's angle, in 0 .. 2 pi: a pixel's orientation
    // relative to the point is this minus its gradient angle.
    i64 turned = (FIX_PI - static_cast<i64>(point->angle)) % FIX_TWO_PI;
    if (turned < 0) turned += FIX_TWO_PI;
    u32 grid[kCells][kCells][kBins] = {};
    for (i32 dr = -radius; dr <= radius; ++dr) {
        const i32 y = row + dr;
        if (y < 1 || y > height - 2) continue;
        // The columns inside the image whose cell coordinates u and v stay
        // within 1279 of the centre (the others are skipped).
        i64 first = -radius > 1 - column ? -radius : 1 - column;
        i64 last = radius < width - 2 - column ? radius : width - 2 - column;
        NarrowLinear(sc, -dr * ss, 1279, &first, &last);
        NarrowLinear(ss, dr * sc, 1279, &first, &last);
        if (first > last) continue;
        // The table is symmetric: row |dr| holds the weights of every |dc|.
        const u32* weightRow = weights + static_cast<u64>(dr < 0 ? -dr : dr) * (radius + 1);
        const i64 rowStart = static_cast<i64>(y) * width + column;
        const i16* angleRow = angles + rowStart;
        const u32* magnitudeRow = magnitudes + rowStart;
        // U = u + 768 and V = v + 768 along the row, one step per column.
        i64 bigU = first * sc - dr * ss + 768;
        i64 bigV = dr * sc + first * ss + 768;
        for (i64 dc = first; dc <= last; ++dc, bigU += sc, bigV += ss) {
            const u32 fu = static_cast<u32>(bigU & 511);
            const u32 fv = static_cast<u32>(bigV & 511);
            // Cell (cv, cu) and its neighbours right, below and diagonal.
            u32* cell = grid[(bigV >> 9) + 1][(bigU >> 9) + 1];
            // Orientation relative to the point's, in 0 .. 2 pi: bin o and
            // the Q12 fraction f towards the next bin. The angles lie in
            // -pi .. pi (a little beyond), so one fold each way suffices; the
            // first is a mask, as its outcome is an even bet.
            i64 t = turned - angleRow[dc];
            t += FIX_TWO_PI & (t >> 63);
            if (t >= FIX_TWO_PI) t -= FIX_TWO_PI;
            const i64 scaled = t * 83443;
            const i64 o = scaled >> 28;
            const u32 f = static_cast<u32>((scaled >> 16) & 4095);
            const i64 next = (o + 1) & (kBins - 1);
            const u32 w = (weightRow[dc < 0 ? -dc : dc] * magnitudeRow[dc]) >> 9;
            auto add = [o, next, f](u32* bins, u32 share) {
                bins[o] += (share - ((share * f) >> 12)) >> 5;
                bins[next] += (share * f) >> 17;
            };
            const u32 wA = (fv * w) >> 9;  // the share of row cv + 1
            const u32 wB = ((w - wA) * fu) >> 9;
            const u32 wC = (wA * fu) >> 9;
            add(cell + kBins, wB);
            add(cell, w - wA - wB);
            add(cell + (kCells + 1) * kBins, wC);
            add(cell + kCells * kBins, wA - wC);
        }
    }

    u32 vector[kMainValues];
    for (u32 cell = 0; cell < 16; ++cell) {
        for (u32 b = 0; b < kBins; ++b) vector[cell * kBins + b] = grid[cell / 4 + 1][cell % 4 + 1][b];
    }
    const DescriptorParams main = {0, params->type, params->mainProfile.count, params->mainProfile.stride,
                                   params->mainProfile.unused};
    PointDescriptor(point, hadamard, vector, kMainValues, &main);

    // A first screening: descriptors of flat or patchy texture are suspect.
    // Near the border (10 pixels) weak cells do not count.
    const i32 x = point->x;
    const i32 y = point->y;
    const u32 nearBorder = x > 2560 && x < width * 256 - 2560 && y > 2560 && y < height * 256 - 2560 ? 0 : 1;
    point->flag = 0;
    if (DescriptorTextureCheck(vector, kMainValues, nearBorder, params->type) == 1) point->flag = 2;

    u32 inner[kInnerValues];
    for (u32 c = 0; c < 4; ++c) {
        for (u32 b = 0; b < kBins; ++b) inner[c * kBins + b] = vector[kInnerCells[c] * kBins + b];
    }
    const DescriptorParams innerParams = {1, params->type, params->innerProfile.count, params->innerProfile.stride,
                                          params->innerProfile.unused};
    PointDescriptor(point, hadamard, inner, kInnerValues, &innerParams);
}

void PointDescriptor(FeaturePoint* point, const i16* hadamard, const u32* vector, u32 n,
                     const DescriptorParams* params) {
    if (point == nullptr || hadamard == nullptr || vector == nullptr || params == nullptr || n > kMainValues) return;
    u64 squares = 0;
    for (u32 i = 0; i < n; ++i) squares += static_cast<u64>(vector[i]) * vector[i];
    const u64 clip = (static_cast<u64>(ISqrt64(squares)) * 13107) >> 16;  // 0.2 of the norm
    i16 s[kMainValues];
    for (u32 i = 0; i < n; ++i) {
        const u64 v = vector[i] < clip ? vector[i] : clip;
        s[i] = static_cast<i16>(ISqrt32(static_cast<u32>(v)));
    }
    if (params->mode == 1) {
        DescriptorSignBits(point, s, hadamard);
        DescriptorProfileBits(&point->innerProfileBits, s, n, params->count, params->stride);
    } else {
        DescriptorProjectBits(point, s, hadamard);
        DescriptorProfileBits(&point->profileBits, s, n, params->count, params->stride);
    }
}

void DescriptorProjectBits(FeaturePoint* point, const i16* s, const i16* hadamard) {
    if (point == nullptr || s == nullptr || hadamard == nullptr) return;
    for (u32& word : point->bits) word = 0;
    point->profileBits = 0;
    point->profileBitsReversed = 0;
    for (u32 k = 0; k < 32; ++k) {
        const i16* h = HadamardRow(hadamard, k);
        i32 q[4];
        // The projections are 16-bit: the sums wrap modulo 65536.
        for (u32 m = 0; m < 4; ++m) q[m] = static_cast<i16>(Dot32(s + 32 * m, h));
        for (u32 r = 0; r < 4; ++r) {
            const i32 combined = kCombine[r][0] * q[0] + kCombine[r][1] * q[1] + kCombine[r][2] * q[2] +
                                 kCombine[r][3] * q[3];
            point->bits[r] |= static_cast<u32>(combined > 0) << k;
        }
    }
}

void DescriptorSignBits(FeaturePoint* point, const i16* s, const i16* hadamard) {
    if (point == nullptr || s == nullptr || hadamard == nullptr) return;
    point->innerBits = 0;
    point->innerProfileBits = 0;
    for (u8& b : point->mirror) b = 0;
    for (u32 i = 0; i < 32; ++i) {
        point->innerBits |= static_cast<u32>(Dot32(s, HadamardRow(hadamard, i)) > 0) << i;
    }
}

void DescriptorProfileBits(u32* words, const i16* s, u32 n, u32 count, u32 stride) {
    if (words == nullptr || s == nullptr || n > kMainValues || static_cast<u64>(n) < static_cast<u64>(count) * stride)
        return;
    if (n == 0 || count == 0) return;
    const i16 median = RankValue(s, n, (n - 1) / 2);
    for (u32 i = 0; i < count; ++i) {
        const u32 at = stride > 1 ? 1 + i * stride : i;
        if (at < n) words[i >> 5] |= static_cast<u32>(s[at] > median) << (i & 31);
    }
}

u32 DescriptorTextureCheck(const u32* vector, u32 n, u32 nearBorder, u32 sensorType) {
    if (vector == nullptr || n < kMainValues) return 0;
    u64 means[16];
    u64 total = 0;
    for (u32 c = 0; c < 16; ++c) {
        u64 sum = 0;
        for (u32 b = 0; b < kBins; ++b) sum += vector[c * kBins + b];
        means[c] = sum >> 3;
        total += means[c];
    }
    const u64 mean = total >> 4;
    const bool strict = TypeIn(sensorType, {7, 10, 23});
    const u64 flatBelow = strict ? mean / 30 : mean / 25;
    const u64 busyAbove = strict ? mean / 10 : mean / 8;
    u32 flat = 0;
    u32 busy = 0;
    for (u32 c = 0; c < 16; ++c) {
        if (nearBorder == 1 && mean > 3 * means[c]) continue;
        u64 spread = 0;
        for (u32 b = 0; b < kBins; ++b) {
            const i64 d = static_cast<i64>(vector[c * kBins + b]) - static_cast<i64>(means[c]);
            spread += static_cast<u64>(d * d) >> 16;
        }
        spread /= 7;
        if (spread < flatBelow) ++flat;
        if (spread > busyAbove) ++busy;
    }
    return (flat >= 4 && busy < 8) || flat > 5 ? 1 : 0;
}

}  // extern "C"
