// Scale-space keypoints of one sample.
//
// The smoothed image (grey x 256) is blurred into levels L0..L(n-1) by the
// numbered kernels; the differences D_s = L(s+1) - L(s) are searched for
// extrema over their 26 neighbours; each extremum is refined to sub-pixel
// position and level by Newton steps on the 3 x 3 Hessian of D, tested for
// contrast and (for the base family) for edge response, given the dominant
// gradient orientation of its neighbourhood and kept with its response. The
// strongest candidates become the points and are described.
//
// Two families of sensor types:
//  - base (every type not named below): 6 levels, kernels base..base + 5
//    (base 0, or 100 on the retry pass), 3 levels per octave, sigma 1.2 x
//    2^(level / 3), the levels 1..3 scanned;
//  - fine (types 7, 10, 11, 17, 21, 23-26): 9 levels, L0 and L1 from the
//    unfiltered image with kernels 300 and 301, then 302-308, 4 levels per
//    octave, sigma 2^(level / 4), the levels 1..6 scanned (6..1 for the small
//    sensors 10, 11, 17, 21, 24-26), no edge test.
// Types 9 and 18 (a third family) are outside the sensors of this system:
// they get no keypoints.
//
// Units: grey values x 256 (Q8), offsets Q12 (4096 = one pixel or level),
// positions Q8, sigma Q16, angles with pi = 12868. Candidates, their
// geometry, the taken-pixel map, the fallback list and the Walsh-Hadamard
// table live in g_keypointScratch and are rewritten by every call.
#include <bit>

#include "algorithm/alg_glue.h"
#include "match/match_api.h"
#include "match/sensor_types.h"
#include "preprocess/filters.h"
#include "preprocess/fixmath.h"

namespace {

constexpr i32 kMinAbsD = 329;             // |D| below this is no extremum
constexpr i64 kContrastLimit = 21463039;  // 655 grey/256 in the scale of V below
constexpr i32 kBorder = 6;                // extrema are searched this far inside
constexpr u32 kFallbackMax = KEYPOINT_MAX_CANDIDATES;
constexpr u32 kFallbackUntil = 119;       // fallback candidates while the count is at most this
constexpr i32 kRetryBelow = 61;           // a retry pass when fewer candidates were found
constexpr u32 kBins = 36;
constexpr i32 kWindowMax = 32;
constexpr u32 kOnePointTwoQ16 = 78643;    // 1.2
constexpr i32 kZoneBand = 5120;           // 20 pixels in Q8

struct Family {
    u32 levels;     // n
    u32 scanned;    // S (and the highest level after refinement)
    u32 perOctave;  // K
    bool fine;
    bool descending;      // scan S..1
    bool fillsFallback;
    bool smallFallback;   // fallback under the quality rule (else: wide images)
    bool usesFallback;
};

Family FamilyOf(u32 type) {
    Family f{};
    f.fine = TypeIn(type, {7, 10, 11, 17, 21, 23, 24, 25, 26});
    f.levels = f.fine ? 9 : 6;
    f.scanned = f.fine ? 6 : 3;
    f.perOctave = f.fine ? 4 : 3;
    f.descending = TypeIn(type, {10, 11, 17, 21, 24, 25, 26});
    f.fillsFallback = !TypeIn(type, {7, 9, 11, 21, 23});
    f.usesFallback = !TypeIn(type, {7, 9, 11, 18, 21, 23});
    f.smallFallback = TypeIn(type, {10, 17, 24, 25, 26});
    return f;
}

i64 Abs(i64 v) { return v < 0 ? -v : v; }

u32 BitLength(u64 v) { return static_cast<u32>(std::bit_width(v)); }

// Rounds a Q12 offset to whole units, halves away from zero.
i32 RoundQ12(i64 o) { return static_cast<i32>(o < 0 ? -((-o + 2048) >> 12) : (o + 2048) >> 12); }

// sigma x 1.2, Q16.
u32 TimesOnePointTwo(u32 sigma) { return static_cast<u32>((static_cast<u64>(sigma) * kOnePointTwoQ16) >> 16); }

void FreeAll(ImageBuffer** images, u32 count) {
    for (u32 i = 0; i < count; ++i) {
        if (images[i] != nullptr) ImageBufferFree(&images[i]);
    }
}

// Work images of one call.
struct ScaleSpace {
    static constexpr u32 kMaxLevels = 9;
    u32 width = 0;
    u32 height = 0;
    ImageBuffer* base16 = nullptr;   // smoothed image x 256
    ImageBuffer* ridge16 = nullptr;  // ridge image x 256
    ImageBuffer* blur1 = nullptr;    // B1 and B2 of the gradient source
    ImageBuffer* blur2 = nullptr;
    ImageBuffer* level[kMaxLevels] = {};
    ImageBuffer* gradientSource = nullptr;  // i32
    ImageBuffer* magnitude = nullptr;       // u32
    ImageBuffer* angle = nullptr;           // i16
    i16* differences = nullptr;             // D_0 .. D_(n-2), one plane each

    bool Allocate(u32 w, u32 h, u32 levels) {
        width = w;
        height = h;
        base16 = ImageBufferCreate(w, h, 2);
        ridge16 = ImageBufferCreate(w, h, 2);
        blur1 = ImageBufferCreate(w, h, 2);
        blur2 = ImageBufferCreate(w, h, 2);
        gradientSource = ImageBufferCreate(w, h, 4);
        magnitude = ImageBufferCreate(w, h, 4);
        angle = ImageBufferCreate(w, h, 2);
        bool ok = base16 && ridge16 && blur1 && blur2 && gradientSource && magnitude && angle;
        for (u32 i = 0; i < levels; ++i) {
            level[i] = ImageBufferCreate(w, h, 2);
            ok = ok && level[i] != nullptr;
        }
        differences = static_cast<i16*>(ApiMalloc((levels - 1) * w * h * 2));
        return ok && differences != nullptr;
    }

    ~ScaleSpace() {
        ImageBuffer* all[] = {base16, ridge16, blur1, blur2, gradientSource, magnitude, angle};
        FreeAll(all, sizeof all / sizeof all[0]);
        FreeAll(level, kMaxLevels);
        ApiFree(differences);
    }

    const i16* D(u32 s) const { return differences + static_cast<u64>(s) * width * height; }
};

constexpr u64 kKernelWindow = ~static_cast<u64>(0);  // a table kernel at its own length

// Per-pixel steps over whole blocks of a fixed count (which the compiler runs
// as vector code), the remainder one by one.
constexpr u32 kBlock = 16;

void SharpenBlock(const u16* __restrict b1, const u16* __restrict b2, i32* __restrict g, u32 n) {
    for (u32 i = 0; i < n; ++i) g[i] = 10 * static_cast<i32>(b1[i]) - 9 * static_cast<i32>(b2[i]);
}

void DifferenceBlock(const u16* __restrict lo, const u16* __restrict hi, i16* __restrict d, u32 n) {
    for (u32 i = 0; i < n; ++i) d[i] = static_cast<i16>(static_cast<i32>(hi[i]) - lo[i]);
}

template <typename Step>
void InBlocks(u32 pixels, Step step) {
    u32 i = 0;
    for (; i + kBlock <= pixels; i += kBlock) step(i, kBlock);
    if (i < pixels) step(i, pixels - i);
}

// Levels, gradient source, gradients and differences of one pass.
void BuildPass(ScaleSpace& sp, const Family& family, s32 base) {
    const u32 pixels = sp.width * sp.height;
    if (family.fine) {
        FilterSeparable(sp.base16, sp.level[0], kKernelWindow, 300, 0, 0);
        FilterSeparable(sp.base16, sp.level[1], kKernelWindow, 301, 0, 0);
        for (u32 i = 2; i < family.levels; ++i) FilterSeparable(sp.level[i - 1], sp.level[i], kKernelWindow, 300 + i, 0, 0);
    } else {
        FilterSeparable(sp.base16, sp.level[0], kKernelWindow, base, 0, 0);
        for (u32 i = 1; i < family.levels; ++i) {
            FilterSeparable(sp.level[i - 1], sp.level[i], kKernelWindow, base + static_cast<s32>(i), 0, 0);
        }
    }
    // Gradient source G = 10 B1 - 9 B2: the ridge image sharpened against a
    // wider blur of itself.
    FilterSeparable(sp.ridge16, sp.blur1, kKernelWindow, base, 0, 0);
    FilterSeparable(sp.blur1, sp.blur2, kKernelWindow, base + 1, 0, 0);
    const auto* b1 = reinterpret_cast<const u16*>(sp.blur1->data);
    const auto* b2 = reinterpret_cast<const u16*>(sp.blur2->data);
    auto* g = reinterpret_cast<i32*>(sp.gradientSource->data);
    InBlocks(pixels, [&](u32 i, u32 n) { SharpenBlock(b1 + i, b2 + i, g + i, n); });

    auto* magnitude = reinterpret_cast<u32*>(sp.magnitude->data);
    auto* angle = reinterpret_cast<i16*>(sp.angle->data);
    AlgMemFill(magnitude, 0, pixels * 4);
    AlgMemFill(angle, 0, pixels * 2);
    const u32 w = sp.width;
    for (u32 y = 1; y + 1 < sp.height; ++y) {
        for (u32 x = 1; x + 1 < w; ++x) {
            const u32 at = y * w + x;
            auto clamp = [](i32 v) { return v < -524288 ? -524288 : (v > 524287 ? 524287 : v); };
            s32 dx = clamp(g[at + 1] - g[at - 1]) * 4096;
            s32 dy = clamp(g[at + w] - g[at - w]) * 4096;
            angle[at] = Atan2Cordic(&dy, &dx);
            const u32 m = static_cast<u32>(dx) >> 12;
            magnitude[at] = m > 0x3FFFF ? 0x3FFFF : m;
        }
    }

    for (u32 s = 0; s + 1 < family.levels; ++s) {
        const auto* lo = reinterpret_cast<const u16*>(sp.level[s]->data);
        const auto* hi = reinterpret_cast<const u16*>(sp.level[s + 1]->data);
        i16* d = sp.differences + static_cast<u64>(s) * pixels;
        InBlocks(pixels, [&](u32 i, u32 n) { DifferenceBlock(lo + i, hi + i, d + i, n); });
    }
}

// The first half of the extremum test, on D_s alone: 1 when |D| is at least
// kMinAbsD and D is at least (positive D) or at most (negative D) each of
// its 8 neighbours, ties passing. up, mid and down point at the column left
// of the pixel in the rows above, of and below it. Branch-free, so that a
// row of it runs as vector code.
inline i16 OwnLevelPeak(const i16* up, const i16* mid, const i16* down) {
    auto maximum = [](i16 a, i16 b) { return a > b ? a : b; };
    auto minimum = [](i16 a, i16 b) { return a < b ? a : b; };
    const i16 v = mid[1];
    const i16 highest = maximum(maximum(maximum(up[0], up[1]), maximum(up[2], mid[0])),
                                maximum(maximum(mid[2], down[0]), maximum(down[1], down[2])));
    const i16 lowest = minimum(minimum(minimum(up[0], up[1]), minimum(up[2], mid[0])),
                               minimum(minimum(mid[2], down[0]), minimum(down[1], down[2])));
    return static_cast<i16>(((v >= kMinAbsD) & (v >= highest)) | ((v <= -kMinAbsD) & (v <= lowest)));
}

void OwnLevelPeaks(const i16* __restrict up, const i16* __restrict mid, const i16* __restrict down,
                   i16* __restrict peaks, u32 n) {
    for (u32 i = 0; i < n; ++i) peaks[i] = OwnLevelPeak(up + i, mid + i, down + i);
}

// Offsets of the 8 neighbours of a pixel in an image of width w.
struct Neighbours {
    i64 at[8];
    explicit Neighbours(i64 w) : at{-w - 1, -w, -w + 1, -1, 1, w - 1, w, w + 1} {}
};

// The second half: D_s at (x, y) against the 9 pixels around it in D_(s-1)
// and in D_(s+1) (ties pass).
bool PeakAcrossLevels(const ScaleSpace& sp, const Neighbours& around, u32 s, i32 x, i32 y, i32 value) {
    const i64 at = y * static_cast<i64>(sp.width) + x;
    const i16* below = sp.D(s - 1) + at;
    const i16* above = sp.D(s + 1) + at;
    if (value > 0) {
        if (below[0] > value || above[0] > value) return false;
        for (i64 o : around.at) {
            if (below[o] > value || above[o] > value) return false;
        }
    } else {
        if (below[0] < value || above[0] < value) return false;
        for (i64 o : around.at) {
            if (below[o] < value || above[o] < value) return false;
        }
    }
    return true;
}

// Derivatives of D at one sample, in the integer scales the refinement uses:
// twice the gradient, four times the Hessian.
struct Stencil {
    i64 g2[3];    // 2 dx, 2 dy, 2 ds
    i64 h4[3][3]; // 4 Dxx, 4 Dxy, 4 Dxs / ... / 4 Dss
};

bool StencilAt(const ScaleSpace& sp, u32 s, i32 x, i32 y, Stencil* out) {
    const i32 w = static_cast<i32>(sp.width);
    const i16* d0 = sp.D(s - 1);
    const i16* d1 = sp.D(s);
    const i16* d2 = sp.D(s + 1);
    const i32 at = y * w + x;
    const i64 centre = d1[at];
    const i64 g2x = d1[at + 1] - d1[at - 1];
    const i64 g2y = d1[at + w] - d1[at - w];
    const i64 g2s = d2[at] - d0[at];
    const i64 dxx = d1[at + 1] + d1[at - 1] - 2 * centre;
    const i64 dyy = d1[at + w] + d1[at - w] - 2 * centre;
    const i64 dss = d2[at] + d0[at] - 2 * centre;
    const i64 cxy = d1[at + w + 1] - d1[at - w + 1] - d1[at + w - 1] + d1[at - w - 1];
    const i64 cxs = d2[at + 1] - d2[at - 1] - d0[at + 1] + d0[at - 1];
    const i64 cys = d2[at + w] - d2[at - w] - d0[at + w] + d0[at - w];
    // The solve below is sized for 16-bit derivatives.
    if (Abs(g2x) > 32767 || Abs(g2y) > 32767 || Abs(g2s) > 32767) return false;
    if (Abs(4 * dxx) > 32767 || Abs(4 * dyy) > 32767 || Abs(4 * dss) > 32767) return false;
    if (Abs(cxy) > 8191 || Abs(cxs) > 8191 || Abs(cys) > 8191) return false;
    *out = Stencil{{g2x, g2y, g2s}, {{4 * dxx, cxy, cxs}, {cxy, 4 * dyy, cys}, {cxs, cys, 4 * dss}}};
    return true;
}

i64 Det3(const i64 m[3][3]) {
    return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
           m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

// The Newton step o (Q12) with (4H) o = -2 (2g), by Cramer's rule.
void SolveOffsets(const Stencil& st, i64 offset[3]) {
    i64 det = Det3(st.h4);
    i64 numerator[3];
    for (u32 i = 0; i < 3; ++i) {
        i64 m[3][3];
        for (u32 r = 0; r < 3; ++r) {
            for (u32 c = 0; c < 3; ++c) m[r][c] = c == i ? -2 * st.g2[r] : st.h4[r][c];
        }
        numerator[i] = Det3(m);
    }
    // Scaled down together until the determinant fits 32 bits.
    while (det > 0x7FFFFFFF || det < -0x7FFFFFFF) {
        det >>= 1;
        for (i64& n : numerator) n >>= 1;
    }
    for (u32 i = 0; i < 3; ++i) {
        if (det == 0) {
            offset[i] = 0;
        } else if (BitLength(static_cast<u64>(Abs(numerator[i]))) >= BitLength(static_cast<u64>(Abs(det))) + 9) {
            offset[i] = 16777215;  // 4096 units or more: the sample runs off
        } else {
            offset[i] = numerator[i] * 4096 / det;
        }
    }
}

struct DetectContext {
    const ImageBuffer* smoothed;
    const KeypointParams* params;
    Family family;
    ScaleSpace* space;
    u32 capacity;
    u32 count;
};

void AppendFallback(const Family& family, i32 x, i32 y, u32 s, i32 response) {
    KeypointScratch& k = g_keypointScratch;
    if (!family.fillsFallback || k.fallbackCount >= kFallbackMax) return;
    KeypointSample& f = k.fallback[k.fallbackCount++];
    f.column = x;
    f.row = y;
    f.level = static_cast<i32>(s);
    f.response = response;
    f.x = static_cast<u16>((x % 256) * 256);
    f.y = static_cast<u16>((y % 256) * 256);
    f.sigma = TimesOnePointTwo(FixedPow2(static_cast<s32>(s * 65536 / family.scanned)));
}

void Orient(DetectContext& ctx, const KeypointSample& sample) {
    const ImageBuffer* f = ctx.smoothed;
    KeypointOrientation(f->data + static_cast<u64>(sample.row) * f->width + sample.column, &sample, &ctx.count,
                        ctx.space->magnitude, ctx.space->angle, ctx.capacity, ctx.params->type);
    g_keypointScratch.taken[static_cast<u64>(sample.row) * f->width + sample.column] = 1;
}

// Refines and tests the extremum of D_s at (x0, y0); appends a candidate, or
// the unrefined sample to the fallback list when it gives up.
void Candidate(DetectContext& ctx, u32 s0, i32 x0, i32 y0, i32 value) {
    const Family& family = ctx.family;
    const ScaleSpace& sp = *ctx.space;
    const i32 w = static_cast<i32>(sp.width);
    const i32 h = static_cast<i32>(sp.height);
    i32 x = x0;
    i32 y = y0;
    i32 s = static_cast<i32>(s0);
    Stencil st{};
    i64 o[3] = {};
    bool converged = false;
    for (u32 round = 0; round < 5 && !converged; ++round) {
        if (!StencilAt(sp, static_cast<u32>(s), x, y, &st)) break;
        SolveOffsets(st, o);
        if (Abs(o[0]) < 2048 && Abs(o[1]) < 2048 && Abs(o[2]) < 2048) {
            converged = true;
            break;
        }
        x += RoundQ12(o[0]);
        y += RoundQ12(o[1]);
        s += RoundQ12(o[2]);
        if (s < 1 || s > static_cast<i32>(family.scanned) || x < 1 || x > w - 2 || y < 1 || y > h - 2) break;
    }
    if (!converged) {
        AppendFallback(family, x0, y0, s0, value);
        return;
    }
    // Contrast at the refined position: V = 2^15 R, R = D + g.o / 2 (base)
    // or (D + g.o) / 2 (fine), in grey x 256.
    const i64 d = sp.D(static_cast<u32>(s))[y * w + x];
    const i64 dot = st.g2[0] * o[0] + st.g2[1] * o[1] + st.g2[2] * o[2];
    const i64 v = (family.fine ? d << 14 : d << 15) + 2 * dot;
    if (Abs(v) <= kContrastLimit) {
        AppendFallback(family, x0, y0, s0, value);
        return;
    }
    const i32 score = static_cast<i32>(-(Abs(v) >> 12));  // -8 |R|
    // Edges: principal curvature ratio of the spatial Hessian below r.
    const i64 trace = st.h4[0][0] + st.h4[1][1];
    const i64 det = st.h4[0][0] * st.h4[1][1] - st.h4[0][1] * st.h4[0][1];
    const i64 r = ctx.params->edgeRatio;
    const bool edge = family.fine ? det <= 0 : (det <= 0 || r * trace * trace >= (r + 1) * (r + 1) * det);
    if (edge) {
        AppendFallback(family, x0, y0, s0, score);
        return;
    }
    if (g_keypointScratch.taken[static_cast<u64>(y) * w + x] != 0) return;
    const i64 level = o[2] + static_cast<i64>(s) * 4096;
    u32 sigma = FixedPow2(static_cast<s32>(level * 16 / family.perOctave));
    if (!family.fine) sigma = TimesOnePointTwo(sigma);
    KeypointSample sample{};
    sample.column = x;
    sample.row = y;
    sample.level = static_cast<i32>(level);
    sample.response = score;
    sample.x = static_cast<u16>((o[0] + static_cast<i64>(x) * 4096) / 16);
    sample.y = static_cast<u16>((o[1] + static_cast<i64>(y) * 4096) / 16);
    sample.sigma = sigma;
    Orient(ctx, sample);
}

// One detection pass; the candidate count of ctx starts at 0.
void DetectPass(DetectContext& ctx, s32 base) {
    ScaleSpace& sp = *ctx.space;
    KeypointScratch& k = g_keypointScratch;
    ctx.count = 0;
    k.fallbackCount = 0;
    AlgMemFill(k.taken, 0, sizeof k.taken);
    BuildPass(sp, ctx.family, base);
    const i32 w = static_cast<i32>(sp.width);
    const i32 h = static_cast<i32>(sp.height);
    const u32 levels = ctx.family.scanned;
    const Neighbours around(w);
    // The own-level half of the extremum test for a whole row at once, then
    // the rest for its few peaks, in scan order.
    i16 peaks[256];
    const u32 columns = w > 2 * kBorder ? static_cast<u32>(w - 2 * kBorder) : 0;
    for (u32 step = 0; step < levels && ctx.count < ctx.capacity; ++step) {
        const u32 s = ctx.family.descending ? levels - step : step + 1;
        const i16* d = sp.D(s);
        for (i32 y = kBorder; y <= h - 1 - kBorder && ctx.count < ctx.capacity; ++y) {
            const i16* mid = d + y * w + kBorder - 1;
            InBlocks(columns, [&](u32 i, u32 n) { OwnLevelPeaks(mid - w + i, mid + i, mid + w + i, peaks + i, n); });
            for (i32 x = kBorder; x <= w - 1 - kBorder && ctx.count < ctx.capacity; ++x) {
                if (peaks[x - kBorder] == 0) continue;
                const i32 value = d[y * w + x];
                if (!PeakAcrossLevels(sp, around, s, x, y, value)) continue;
                Candidate(ctx, s, x, y, value);
            }
        }
    }
    // Fallback: unrefined samples where the refined ones are few.
    const KeypointParams* p = ctx.params;
    bool useFallback = false;
    if (ctx.family.usesFallback) {
        useFallback = ctx.family.smallFallback ? ctx.count <= 59 && p->quality >= 81 && p->coverage >= 81
                                               : 5 * sp.height < 2 * sp.width && ctx.count <= kFallbackUntil;
    }
    if (!useFallback) return;
    for (u32 i = 0; i < k.fallbackCount && ctx.count <= kFallbackUntil; ++i) {
        const KeypointSample& f = k.fallback[i];
        if (k.taken[static_cast<u64>(f.row) * w + f.column] != 0) continue;
        Orient(ctx, f);
    }
}

// Sylvester order: entry (i, j) is (-1) to the number of bits i and j share.
// Built by doubling, H(2k) = [[H(k), H(k)], [H(k), -H(k)]]: below and right
// of H(k), i and j gain the bit k, which they share only in the corner.
void BuildHadamard(i16* table) {
    constexpr u32 n = HADAMARD_ORDER;
    table[0] = 1;
    for (u32 k = 1; k < n; k *= 2) {
        for (u32 i = 0; i < k; ++i) {
            const i16* from = table + i * n;
            i16* right = table + i * n + k;
            i16* below = table + (i + k) * n;
            for (u32 j = 0; j < k; ++j) {
                right[j] = from[j];
                below[j] = from[j];
                below[k + j] = static_cast<i16>(-from[j]);
            }
        }
    }
}

bool ByteImage(const ImageBuffer* image) {
    return image != nullptr && image->data != nullptr && image->elementSize == 1 &&
           static_cast<u64>(image->width) * image->height <= image->byteSize;
}

}  // namespace

extern "C" {

void KeypointDetect(const ImageBuffer* ridge, const ImageBuffer* smoothed, FeaturePoint* points, i32* count,
                    const KeypointParams* params) {
    if (count == nullptr) return;
    *count = 0;
    if (points == nullptr || params == nullptr || !ByteImage(ridge) || !ByteImage(smoothed)) return;
    const u32 width = smoothed->width;
    const u32 height = smoothed->height;
    if (ridge->width != width || ridge->height != height) return;
    if (static_cast<u64>(width) * height > ALG_MAX_PIXELS || width > 255 || height > 255) return;
    if (params->type == 9 || params->type == 18) return;  // not a sensor of this system
    const Family family = FamilyOf(params->type);

    ScaleSpace space;
    if (!space.Allocate(width, height, family.levels)) return;
    const u32 pixels = width * height;
    auto* base16 = reinterpret_cast<u16*>(space.base16->data);
    auto* ridge16 = reinterpret_cast<u16*>(space.ridge16->data);
    for (u32 i = 0; i < pixels; ++i) {
        base16[i] = static_cast<u16>(smoothed->data[i] << 8);
        ridge16[i] = static_cast<u16>(ridge->data[i] << 8);
    }

    DetectContext ctx{smoothed, params, family, &space,
                      params->maxCandidates < KEYPOINT_MAX_CANDIDATES ? params->maxCandidates : KEYPOINT_MAX_CANDIDATES, 0};
    DetectPass(ctx, 0);
    if (ctx.count < kRetryBelow && params->retry != 0) DetectPass(ctx, 100);

    // The strongest candidates (scores are negative), or all of them in scan
    // order when they fit.
    KeypointScratch& k = g_keypointScratch;
    u32 kept = ctx.count;
    const bool sorted = kept > params->maxPoints;
    if (sorted) {
        SortPairsByKey(k.order, ctx.count);
        kept = params->maxPoints;
    }
    BuildHadamard(k.hadamard);
    for (u32 i = 0; i < kept; ++i) {
        const u32 from = sorted ? static_cast<u32>(k.order[i].index) : i;
        const FeaturePoint& c = k.candidates[from];
        FeaturePoint& p = points[i];
        p = FeaturePoint{};
        p.kind = c.kind;
        p.x = c.x;
        p.y = c.y;
        p.angle = c.angle;
        p.score = c.score;
        KeypointDescriptors(&p, k.geometry[from].column, k.geometry[from].row, params->descriptorScale, space.angle,
                            space.magnitude, k.hadamard, params);
        // Positions to 1/16 pixel, angles to 256 units.
        p.x = static_cast<u16>((p.x + 8) & 0xFFF0);
        p.y = static_cast<u16>((p.y + 8) & 0xFFF0);
        const i32 a = p.angle;
        p.angle = static_cast<i16>(a >= 0 ? (a + 128) & ~255 : -((128 - a) & ~255));
        p.zone = p.y < kZoneBand ? 1 : (static_cast<i32>(p.y) >= static_cast<i32>(height) * 256 - kZoneBand ? 2 : 0);
    }
    *count = static_cast<i32>(kept);
}

void KeypointOrientation(const u8* pixel, const KeypointSample* sample, u32* count, const ImageBuffer* magnitude,
                         const ImageBuffer* angle, u32 capacity, u32 sensorType) {
    if (pixel == nullptr || sample == nullptr || count == nullptr || magnitude == nullptr || angle == nullptr) return;
    if (capacity > KEYPOINT_MAX_CANDIDATES) capacity = KEYPOINT_MAX_CANDIDATES;
    if (*count >= capacity) return;
    (void)sensorType;  // every type of this system takes one axial orientation
    const u32 width = magnitude->width;
    const u32 cross = pixel[0] + pixel[-1] + pixel[1] + pixel[-static_cast<i64>(width)] + pixel[width];
    u32 bins[kBins];
    u32 peak = 0;
    const u32 maximum = OrientationHistogram(sample->column, sample->row, sample->sigma,
                                             reinterpret_cast<const i16*>(angle->data), width, angle->height,
                                             reinterpret_cast<const u32*>(magnitude->data), bins, &peak, 1);
    // Parabolic peak position in 1/512 bin.
    const i64 a = bins[(peak + kBins - 1) % kBins];
    const i64 b = bins[peak % kBins];
    const i64 c = bins[(peak + 1) % kBins];
    const i64 v = 2 * a - 4 * b + 2 * c;
    i64 position = static_cast<i64>(peak) * 512 + (v == 0 ? 0 : ((a - c) * 512 - v / 2) / v);
    position %= kBins * 512;
    if (position < 0) position += kBins * 512;
    i32 direction = static_cast<i32>(((position * FIX_TWO_PI) / kBins) >> 9);
    if (direction >= FIX_PI) direction -= FIX_PI;  // axial: modulo pi

    KeypointScratch& k = g_keypointScratch;
    const u32 index = *count;
    FeaturePoint& candidate = k.candidates[index];
    candidate = FeaturePoint{};
    candidate.kind = cross >= 640 ? FEATURE_POINT_BRIGHT : 0;
    candidate.x = sample->x;
    candidate.y = sample->y;
    candidate.angle = static_cast<i16>(direction);
    candidate.score = sample->response < 0 ? sample->response : -sample->response;
    k.order[index] = ScoreIndex{candidate.score, static_cast<i32>(index)};
    k.geometry[index] = CandidateGeometry{sample->column, sample->row, sample->sigma, maximum, bins[peak % kBins],
                                          static_cast<u16>(bins[peak % kBins] != maximum ? 1 : 0)};
    *count = index + 1;
}

u32 OrientationHistogram(i32 column, i32 row, u32 sigma, const i16* angle, u32 width, u32 height,
                         const u32* magnitude, u32* bins, u32* peakBin, u32 axial) {
    if (angle == nullptr || magnitude == nullptr || bins == nullptr || sigma == 0) return 0;
    // Window 4.5 sigma; weights 512 exp(-d^2 / (2 (1.5 sigma)^2)), (1.5 sigma)^2 in Q32.
    i32 radius = static_cast<i32>((9 * static_cast<u64>(sigma) + 65536) >> 17);
    if (radius > kWindowMax) radius = kWindowMax;
    u32 weights[(kWindowMax + 1) * (kWindowMax + 1)];
    const u64 spread = 9 * static_cast<u64>(sigma) * sigma / 4;
    GaussWeightTable(weights, static_cast<u32>(radius + 1), static_cast<u32>((static_cast<u64>(1) << 47) / spread));
    u64 raw[kBins] = {};
    const i32 w = static_cast<i32>(width);
    const i32 h = static_cast<i32>(height);
    // The window's columns inside 1 .. width - 2.
    const i32 firstColumn = -radius > 1 - column ? -radius : 1 - column;
    const i32 lastColumn = radius < w - 2 - column ? radius : w - 2 - column;
    for (i32 dr = -radius; dr <= radius; ++dr) {
        const i32 y = row + dr;
        if (y < 1 || y > h - 2) continue;
        // The table is symmetric: row |dr| holds the weights of every |dc|.
        const u32* weightRow = weights + (dr < 0 ? -dr : dr) * (radius + 1);
        const i64 rowStart = static_cast<i64>(y) * width + column;
        for (i32 dc = firstColumn; dc <= lastColumn; ++dc) {
            const i64 at = rowStart + dc;
            u32 bin = static_cast<u32>(((FIX_PI - angle[at]) * 36 + FIX_PI) / FIX_TWO_PI);
            if (bin >= kBins) bin = 0;
            const u64 value = (static_cast<u64>(weightRow[dc < 0 ? -dc : dc]) * magnitude[at]) >> 8;
            raw[bin] += value;
            if (axial != 0) raw[bin < kBins / 2 ? bin + kBins / 2 : bin - kBins / 2] += value;
        }
    }
    u32 maximum = 0;
    u32 first = 0;
    for (u32 b = 0; b < kBins; ++b) {
        const u64 smooth = (6 * raw[b] + 4 * (raw[(b + kBins - 1) % kBins] + raw[(b + 1) % kBins]) +
                            raw[(b + kBins - 2) % kBins] + raw[(b + 2) % kBins]) >>
                           4;
        bins[b] = static_cast<u32>(smooth);
        if (bins[b] > maximum) {
            maximum = bins[b];
            first = b;
        }
    }
    if (peakBin != nullptr) *peakBin = axial != 0 ? first + 18 : first;
    return maximum;
}

void SortPairsByKey(ScoreIndex* pairs, u32 n) {
    if (pairs == nullptr) return;
    for (u32 i = 1; i < n; ++i) {
        const ScoreIndex item = pairs[i];
        u32 j = i;
        while (j > 0 && (pairs[j - 1].score > item.score ||
                         (pairs[j - 1].score == item.score && pairs[j - 1].index > item.index))) {
            pairs[j] = pairs[j - 1];
            --j;
        }
        pairs[j] = item;
    }
}

}  // extern "C"
