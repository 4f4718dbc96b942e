// Quality and coverage of an 8-bit finger image, both 0..100.
//
// Quality is built from block coherence: in blocks over the finger, how well
// the gradients agree on one direction (ridges run one way; noise and smudges
// do not). A local pattern test (how often a pixel sits on a straight
// ridge flank) scales it down where the coherence alone would flatter the
// image. Coverage is the share of the image that shows ridge texture. Type A
// (small sensors among them) corrects quality by coverage; type B corrects
// by the gap between the unsaturated and the textured area.
//
// Saturated (255) pixels are the background of a normalised image: the
// normaliser writes 255 outside the finger mask.
#include <cstring>
#include <new>
#include <vector>

#include "preprocess/filters.h"
#include "preprocess/lanes.h"
#include "preprocess/preprocess_api.h"
#include "preprocess/stage_util.h"

namespace {

using preproc::PlaneView;
using preproc::TryAssign;
using preproc::TypeIn;

constexpr u32 kQ16 = 65536;
constexpr u32 kLowCoherence = 45;  // below this ImageQualityTypeA reports PREPROC_LOW_COHERENCE

u64 Pixels(const ImageBuffer* image) { return static_cast<u64>(image->width) * image->height; }

bool Is8Bit(const ImageBuffer* image) {
    return image != nullptr && image->data != nullptr && image->elementSize == 1 && image->byteSize >= Pixels(image) &&
           Pixels(image) != 0 && Pixels(image) <= ALG_MAX_PIXELS;
}

// A mask that goes with the image: 8-bit and at least as large.
bool MaskFits(const ImageBuffer* image, const ImageBuffer* mask) {
    return mask != nullptr && mask->data != nullptr && mask->byteSize >= Pixels(image);
}

i32 Clamp(i32 v, i32 lo, i32 hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Index -1 reads 1, index n reads n - 2 (a line of one pixel reads itself).
u32 Reflect(i64 i, u32 n) {
    if (n <= 1) return 0;
    if (i < 0) return 1;
    if (i >= n) return n - 2;
    return static_cast<u32>(i);
}

// The image smoothed by table kernel k at 16 bits (x 256 on the way in,
// / 256 on the way out), into out (pixels bytes).
bool Smooth8(const ImageBuffer* image, s32 kernel, u8* out) {
    const u32 cols = image->width;
    const u32 rows = image->height;
    preproc::Scratch<u16> wide(Pixels(image));
    if (!wide) return false;
    ImageBuffer view = PlaneView(wide.data(), cols, rows, 2);
    ImageBuffer src8 = PlaneView(image->data, cols, rows, 1);
    ImageBuffer dst8 = PlaneView(out, cols, rows, 1);
    ImageU8ToU16(&src8, &view);
    FilterSeparable(&view, &view, PackU32Pair(3, 3), kernel, 0, 0);
    ImageU16ToU8(&view, &dst8);
    return true;
}

// Coherence of one structure tensor, Q16: 1 - 4 det / trace^2, clipped to 0..1.
u32 Coherence(i64 gxx, i64 gyy, i64 gxy) {
    const i64 half = (gxx + gyy) / 2;
    i64 r = ((gxx * gyy - gxy * gxy) * static_cast<i64>(kQ16)) / (half * half + 1);
    if (r < 0) r = 0;
    const i64 k = static_cast<i64>(kQ16) - r;
    return static_cast<u32>(k < 0 ? 0 : k);
}

// The ring of the eight neighbours in circular order.
constexpr i32 kRingDy[8] = {-1, -1, -1, 0, 1, 1, 1, 0};
constexpr i32 kRingDx[8] = {-1, 0, 1, 1, 1, 0, -1, -1};

// Class of a ring of brighter (1) and other (0) neighbours, bit k for ring
// position k: the number of brighter ones when the ring changes at most
// twice going round, else 9.
constexpr u8 RingClass(u32 ring) {
    u32 count = 0;
    u32 changes = 0;
    for (u32 k = 0; k < 8; ++k) {
        count += (ring >> k) & 1u;
        changes += ((ring >> k) & 1u) != ((ring >> ((k + 1) & 7)) & 1u) ? 1 : 0;
    }
    return static_cast<u8>(changes <= 2 ? count : 9);
}

struct RingTable {
    u8 v[256];
};

constexpr RingTable MakeRingTable() {
    RingTable t{};
    for (u32 r = 0; r < 256; ++r) t.v[r] = RingClass(r);
    return t;
}

constexpr RingTable kRingTable = MakeRingTable();
constexpr const u8* kRingClass = kRingTable.v;

// Sums of the tensor products over the pixels of rows y0..y1, columns
// x0..x1 whose magnitude is at least g, and their count; four lanes at a time
// (a window's sums fit 32 bits: at most 625 x 2 x 255^2).
void WindowTensor(const i32* xx, const i32* yy, const i32* xy, const i32* mag, u32 cols, u32 y0, u32 x0, u32 y1,
                  u32 x1, i32 g, i64* sxx, i64* syy, i64* sxy, i64* count) {
    using preproc::lanes::I32x4;
    using preproc::lanes::Load4;
    I32x4 vxx = {0, 0, 0, 0};
    I32x4 vyy = vxx;
    I32x4 vxy = vxx;
    I32x4 vn = vxx;
    i32 txx = 0;
    i32 tyy = 0;
    i32 txy = 0;
    i32 tn = 0;
    const I32x4 level = {g, g, g, g};
    for (u32 y = y0; y <= y1; ++y) {
        const u64 row = static_cast<u64>(y) * cols;
        u32 x = x0;
        for (; x + 4 <= x1 + 1; x += 4) {
            const I32x4 take = Load4(mag + row + x) >= level;  // -1 where taken
            vxx += Load4(xx + row + x) & take;
            vyy += Load4(yy + row + x) & take;
            vxy += Load4(xy + row + x) & take;
            vn -= take;
        }
        for (; x <= x1; ++x) {
            const i32 take = mag[row + x] >= g ? 1 : 0;
            txx += take * xx[row + x];
            tyy += take * yy[row + x];
            txy += take * xy[row + x];
            tn += take;
        }
    }
    *sxx = preproc::lanes::Sum(vxx) + txx;
    *syy = preproc::lanes::Sum(vyy) + tyy;
    *sxy = preproc::lanes::Sum(vxy) + txy;
    *count = preproc::lanes::Sum(vn) + tn;
}

// Bit k set where ring neighbour k (offset[k] from pixel i) is brighter
// than the pixel by more than 4.
u32 RingBits(const u8* p, i64 i, const i64* offset) {
    const i32 level = static_cast<i32>(p[i]) + 4;
    u32 ring = 0;
    for (u32 k = 0; k < 8; ++k) ring |= (static_cast<i32>(p[i + offset[k]]) > level ? 1u : 0u) << k;
    return ring;
}

// Inclusive-exclusive integral image of n x m values with a zero first row
// and column: I[(y + 1) (m + 1) + x + 1] = sum over rows 0..y, columns 0..x,
// modulo 2^32 (a window's sum is exact whenever it fits 32 bits).
template <typename F>
void Integral(u32* out, u32 rows, u32 cols, F value) {
    const u64 stride = cols + 1;
    for (u64 x = 0; x <= cols; ++x) out[x] = 0;
    for (u32 y = 0; y < rows; ++y) {
        u32* here = out + (y + 1) * stride;
        const u32* above = here - stride;
        here[0] = 0;
        u32 run = 0;
        for (u32 x = 0; x < cols; ++x) {
            run += value(static_cast<u64>(y) * cols + x);
            here[x + 1] = above[x + 1] + run;
        }
    }
}

// Sum over rows y0..y1, columns x0..x1 (inclusive) of an Integral image.
u32 WindowSum(const u32* integral, u32 cols, u32 y0, u32 x0, u32 y1, u32 x1) {
    const u64 stride = cols + 1;
    return integral[(y1 + 1) * stride + x1 + 1] - integral[y0 * stride + x1 + 1] - integral[(y1 + 1) * stride + x0] +
           integral[y0 * stride + x0];
}

// Destination 255 where any (dilate) or every (erode) existing pixel of the
// plus of reach two around it is non-zero; else 0. Pixels outside the image
// do not exist: for the dilation they count as clear, for the erosion as
// set. Any pixel set is the maximum non-zero, every pixel set the minimum:
// the extreme of a five-wide run along the row, then with the five-tall run
// down the column, sixteen bytes at a time.
void PlusShape(const u8* source, u8* dest, u32 rows, u32 cols, bool every) {
    using preproc::lanes::Load16;
    using preproc::lanes::Store16;
    using preproc::lanes::U8x16;
    const u64 pixels = static_cast<u64>(rows) * cols;
    preproc::Scratch<u8> acrossPlane(pixels);
    if (!acrossPlane) {
        std::memset(dest, 0, pixels);
        return;
    }
    u8* across = acrossPlane.data();
    const u8 outside = every ? 255 : 0;
    auto pick = [every](u8 a, u8 b) { return every ? (a < b ? a : b) : (a > b ? a : b); };
    auto pickLanes = [every](U8x16 a, U8x16 b) {
        return every ? preproc::lanes::MinBytes(a, b) : preproc::lanes::MaxBytes(a, b);
    };
    auto at = [&](i64 y, i64 x) { return y < 0 || x < 0 || y >= rows || x >= cols ? outside : source[y * cols + x]; };
    // Along the rows.
    for (u32 y = 0; y < rows; ++y) {
        const u8* b = source + static_cast<u64>(y) * cols;
        u8* a = across + static_cast<u64>(y) * cols;
        auto scalar = [&](u32 x) {
            u8 v = at(y, x);
            for (i32 k = -2; k <= 2; ++k) v = pick(v, at(y, static_cast<i64>(x) + k));
            a[x] = v;
        };
        u32 x = 0;
        for (; x < cols && x < 2; ++x) scalar(x);
        for (; x + 2 + 16 <= cols; x += 16) {
            U8x16 v = Load16(b + x - 2);
            for (u32 k = 1; k <= 4; ++k) v = pickLanes(v, Load16(b + x - 2 + k));
            Store16(a + x, v);
        }
        for (; x < cols; ++x) scalar(x);
    }
    // Down the columns, with the row runs; then set or clear.
    for (u32 y = 0; y < rows; ++y) {
        const u8* rowsOf[5];
        for (i32 k = -2; k <= 2; ++k) {
            const i64 yy = static_cast<i64>(y) + k;
            rowsOf[k + 2] = yy < 0 || yy >= rows ? nullptr : source + yy * cols;
        }
        const u8* a = across + static_cast<u64>(y) * cols;
        u8* d = dest + static_cast<u64>(y) * cols;
        u32 x = 0;
        for (; x + 16 <= cols; x += 16) {
            U8x16 v = Load16(a + x);
            for (const u8* r : rowsOf) {
                if (r != nullptr) v = pickLanes(v, Load16(r + x));
            }
            Store16(d + x, reinterpret_cast<U8x16>(v != preproc::lanes::Splat16(0)));
        }
        for (; x < cols; ++x) {
            u8 v = a[x];
            for (const u8* r : rowsOf) {
                if (r != nullptr) v = pick(v, r[x]);
            }
            d[x] = v != 0 ? 255 : 0;
        }
    }
}

}  // namespace

namespace preproc {

bool TexturedMeans(const ImageBuffer* image, u16* means) {
    if (!Is8Bit(image) || means == nullptr) return false;
    using lanes::Load16;
    using lanes::U8x16;
    typedef i16 I16x8 __attribute__((vector_size(16)));
    typedef u8 U8x8 __attribute__((vector_size(8)));
    const u32 cols = image->width;
    const u32 rows = image->height;
    const u64 pixels = Pixels(image);
    Scratch<u8> smooth(pixels);
    Scratch<u16> vertical(pixels);
    if (!smooth || !vertical || !Smooth8(image, 7, smooth.data())) return false;
    const u8* s = smooth.data();
    ImageBuffer smoothView = PlaneView(smooth.data(), cols, rows, 1);
    ImageBuffer verticalView = PlaneView(vertical.data(), cols, rows, 2);
    GradientYSmoothed(&smoothView, &verticalView);
    // |hx| / 2 + |hy| / 2, hx the horizontal central difference smoothed
    // down the column [1 2 1] (0 in the first and last column, rows mirrored).
    auto widen = [](const u8* p) {
        U8x8 v;
        std::memcpy(&v, p, sizeof v);
        return __builtin_convertvector(v, I16x8);
    };
    auto absolute = [](I16x8 v) { return (v ^ (v >> 15)) - (v >> 15); };
    for (u32 y = 0; y < rows; ++y) {
        const u8* above = s + static_cast<u64>(Reflect(static_cast<i64>(y) - 1, rows)) * cols;
        const u8* at = s + static_cast<u64>(y) * cols;
        const u8* below = s + static_cast<u64>(Reflect(static_cast<i64>(y) + 1, rows)) * cols;
        const u16* hyRow = vertical.data() + static_cast<u64>(y) * cols;
        u16* out = means + static_cast<u64>(y) * cols;
        auto scalar = [&](u32 x) {
            i32 hx = 0;
            if (x > 0 && x + 1 < cols) {
                hx = (above[x + 1] - above[x - 1]) + 2 * (at[x + 1] - at[x - 1]) + (below[x + 1] - below[x - 1]);
            }
            const i32 hy = static_cast<i16>(hyRow[x]);
            out[x] = static_cast<u16>((hx < 0 ? -hx : hx) / 2 + (hy < 0 ? -hy : hy) / 2);
        };
        u32 x = 0;
        scalar(x++);
        for (; x + 8 + 1 <= cols; x += 8) {
            const I16x8 hx = (widen(above + x + 1) - widen(above + x - 1)) + 2 * (widen(at + x + 1) - widen(at + x - 1)) +
                             (widen(below + x + 1) - widen(below + x - 1));
            I16x8 hy;
            std::memcpy(&hy, hyRow + x, sizeof hy);
            const I16x8 sum = (absolute(hx) >> 1) + (absolute(hy) >> 1);
            std::memcpy(out + x, &sum, sizeof sum);
        }
        for (; x < cols; ++x) scalar(x);
    }
    ImageBuffer meanView = PlaneView(means, cols, rows, 2);
    return BoxMean16(&meanView, &meanView, 3, 3) == ALG_OK;
}

u32 TexturedShare(const u16* means, u64 pixels, u16 threshold, u8* mask, u8 mark) {
    u64 count = 0;
    for (u64 i = 0; i < pixels; ++i) {
        const u32 textured = means[i] > threshold ? 1u : 0u;
        count += textured;
        if (mask != nullptr) mask[i] = static_cast<u8>(mark & (0u - textured));
    }
    return static_cast<u32>(count * kQ16 / pixels);
}

}  // namespace preproc

namespace {

// The scoring proper. means: the textured-area box means of the image when
// the caller has them (NULL: measured here).
u32 TexturedRatio120(const ImageBuffer* image, ImageBuffer* mask, const u16* means) {
    if (means == nullptr) return TexturedAreaRatio(image, mask, mask != nullptr ? 1 : 0, 120, 255);
    return preproc::TexturedShare(means, Pixels(image), 120, mask != nullptr ? mask->data : nullptr, 255);
}

u32 QualityScore(const ImageBuffer* image, const ImageBuffer* mask, u16 configLow, const QualityParams* params,
                 u32* quality, u32* coverage, const u16* means);

u32 QualityTypeA(const ImageBuffer* image, SensorConfigWord config, i32* quality, u32* coverage, const u16* means) {
    if (!Is8Bit(image)) {
        if (quality != nullptr) *quality = 0;
        if (coverage != nullptr) *coverage = 0;
        return ALG_ERR_ELEMENT_SIZE;
    }
    std::vector<u8> maskPixels;
    if (!TryAssign<u8>(maskPixels, Pixels(image))) {
        if (quality != nullptr) *quality = 0;
        if (coverage != nullptr) *coverage = 0;
        return ALG_ERR_NO_MEMORY;
    }
    ImageBuffer mask = PlaneView(maskPixels.data(), image->width, image->height, 1);
    ForegroundMaskFromSaturation(image, &mask);
    const QualityParams params = {1, 1, 1, 35, 70, 25, 0};
    u32 rawQuality = 0;
    u32 rawCoverage = 0;
    const u32 h = QualityScore(image, &mask, static_cast<u16>(config), &params, &rawQuality, &rawCoverage, means);
    i64 q = static_cast<i32>(rawQuality);
    const i64 cv = rawCoverage;

    const u32 type = ScwType(config);
    const bool weighted = TypeIn(type, {4, 10, 13, 16, 17, 18, 22, 24, 25, 26});
    if (q > 0) {
        if (type == 1 || type == 15) {
            q += 4;
        } else if (type == 8 || type == 12 || weighted) {
            q += 7;
        }
    }
    // Small coverage weighs the quality down (quadratically below 50 %).
    if (weighted && cv < 50) q = q * cv * cv / 2500;

    if (quality != nullptr) *quality = Clamp(static_cast<i32>(q), 0, 100);
    if (coverage != nullptr) *coverage = static_cast<u32>(Clamp(static_cast<i32>(cv), 0, 100));
    return h < kLowCoherence ? PREPROC_LOW_COHERENCE : ALG_OK;
}

u32 QualityTypeB(const ImageBuffer* image, SensorConfigWord config, i32* quality, u32* coverage, const u16* means) {
    if (!Is8Bit(image)) return ALG_ERR_ELEMENT_SIZE;
    const u32 cols = image->width;
    const u32 rows = image->height;
    std::vector<u8> maskPixels;
    std::vector<u8> smoothed;
    if (!TryAssign<u8>(maskPixels, Pixels(image)) || !TryAssign<u8>(smoothed, Pixels(image))) {
        return ALG_ERR_NO_MEMORY;
    }
    ImageBuffer mask = PlaneView(maskPixels.data(), cols, rows, 1);
    // The textured mask written here is replaced at once by the saturation mask.
    const u32 t = TexturedRatio120(image, nullptr, means);
    const u32 u = ForegroundMaskFromSaturation(image, &mask);

    const u32 type = ScwType(config);
    i64 h;
    u32 r = 0;
    if (ScwFlagC(config) != 0 || (type == 63 && ScwFlagA(config) != 0)) {
        h = BlockCoherenceQuality(image, &mask, 0, 0, type);
        // The pattern test on a lightly smoothed copy (box of three).
        ImageBuffer smooth = PlaneView(smoothed.data(), cols, rows, 1);
        if (!Smooth8(image, 6, smoothed.data())) return ALG_ERR_NO_MEMORY;
        LocalPatternRatio(&smooth, &mask, &r);
        if (r < 45 && h < 90) {
            const i64 s = static_cast<i64>(r) * 256 / 45;
            h = s * (s * h / 256) / 256;
        }
    } else {
        h = BlockCoherenceQuality(image, &mask, 1, 1, type);
        LocalPatternRatio(image, &mask, &r);
        if (r < 45 && h <= 69) {
            const i64 s = static_cast<i64>(r) * 256 / 45;
            h = s * (s * h / 256) / 256;
        }
    }
    // Much unsaturated area without texture: a smudge, not a finger.
    if (u > t && u - t > 13107) h = (h * t / u) * t / u;

    if (TypeIn(type, {0, 2, 9, 10, 17, 18, 24, 25, 26})) {
        h -= 1;
    } else if (type == 6) {
        h += 2;
    } else if (type == 7 || type == 23) {
        h -= 2;
    } else if (type == 8) {
        h += 3;
    } else if (type == 63) {
        h -= 8;
    }
    if (quality != nullptr) *quality = Clamp(static_cast<i32>(h), 0, 100);
    if (coverage != nullptr) *coverage = t * 100 >> 16;
    return ALG_OK;
}

u32 QualityScore(const ImageBuffer* image, const ImageBuffer* mask, u16 configLow, const QualityParams* params,
                 u32* quality, u32* coverage, const u16* means) {
    if (quality != nullptr) *quality = 0;
    if (coverage != nullptr) *coverage = 0;
    if (!Is8Bit(image) || !MaskFits(image, mask) || params == nullptr) return 0;
    const u64 pixels = Pixels(image);
    std::vector<u8> workPixels;
    if (!TryAssign<u8>(workPixels, pixels)) return 0;
    u64 inside = 0;
    for (u64 i = 0; i < pixels; ++i) {
        workPixels[i] = mask->data[i];
        inside += mask->data[i] != 0 ? 1 : 0;
    }
    ImageBuffer work = PlaneView(workPixels.data(), image->width, image->height, 1);
    i64 cv = static_cast<i64>(inside * kQ16 / pixels);

    const u32 type = ScwType(configLow);
    const u32 h = BlockCoherenceQuality(image, &work, params->usePattern != 0 && params->clearBlocks != 0 ? 1 : 0, 1,
                                        type);
    i64 q = h;
    if (params->usePattern != 0) {
        u32 r = 100;
        if (h < params->coherenceLimit) LocalPatternRatio(image, &work, &r);
        if (r < params->patternFloor) {
            const i64 s = static_cast<i64>(r) * 256 / params->patternFloor;
            q = (q * s / 256) * s / 256;
        }
        if (r >= params->patternLimit) q += params->bonus;
    }
    if (params->useTexture != 0) {
        const i64 t = TexturedRatio120(image, nullptr, means);
        if (cv - t > 13107) q = (q * t / cv) * t / cv;
        cv = t;
    }
    if (quality != nullptr) *quality = static_cast<u32>(static_cast<i32>(q));
    if (coverage != nullptr) *coverage = static_cast<u32>(cv * 100 / kQ16);
    return h;
}

}  // namespace

namespace preproc {

u32 QualityCoverage(const ImageBuffer* image, SensorConfigWord config, i32* quality, u32* coverage, const u16* means) {
    const u32 type = ScwType(config);
    if (TypeIn(type, {1, 4, 8, 10, 11, 12, 13, 14, 15, 16, 17, 18, 22, 24, 25, 26})) {
        return QualityTypeA(image, config, quality, coverage, means);
    }
    return QualityTypeB(image, config, quality, coverage, means);
}

}  // namespace preproc

extern "C" {

u32 ImageQualityCoverage(const ImageBuffer* image, SensorConfigWord config, i32* quality, u32* coverage) {
    return preproc::QualityCoverage(image, config, quality, coverage, nullptr);
}

u32 ImageQualityTypeA(const ImageBuffer* image, SensorConfigWord config, i32* quality, u32* coverage) {
    return QualityTypeA(image, config, quality, coverage, nullptr);
}

u32 ImageQualityTypeB(const ImageBuffer* image, SensorConfigWord config, i32* quality, u32* coverage) {
    return QualityTypeB(image, config, quality, coverage, nullptr);
}

u32 ImageQualityScore(const ImageBuffer* image, const ImageBuffer* mask, u16 configLow, const QualityParams* params,
                      u32* quality, u32* coverage) {
    return QualityScore(image, mask, configLow, params, quality, coverage, nullptr);
}


u32 ImageQualitySimple(const ImageBuffer* image, const ImageBuffer* mask, u16 configLow) {
    if (!Is8Bit(image)) return 0;
    QualityParams params = {0, 1, 0, 20, 70, 20, 15};
    if (TypeIn(ScwType(configLow), {11, 12, 13, 16, 22})) {
        params.patternFloor = 25;
        params.patternLimit = 30;
    }
    u32 quality = 0;
    ImageQualityScore(image, mask, configLow, &params, &quality, nullptr);
    return static_cast<u32>(Clamp(static_cast<i32>(quality), 0, 100));
}

u32 BlockCoherenceQuality(const ImageBuffer* image, ImageBuffer* mask, u32 clear, u32 fixed, u32 type) {
    if (!Is8Bit(image) || !MaskFits(image, mask)) return 0;
    const u32 cols = image->width;
    const u32 rows = image->height;
    const u64 pixels = Pixels(image);
    const bool small = TypeIn(type, {10, 17, 18, 24, 25, 26});
    const u32 step = small ? 6 : 8;
    const u32 window = small ? 19 : 25;
    const u32 margin = small ? 9 : 12;
    const u32 area = window * window;
    constexpr u32 kFixedLevel = 25;  // the magnitude threshold when fixed, and its floor

    // Gradients and their tensor products (dx^2, dy^2, dx dy), then window
    // sums from integral images: the mask count and magnitude always; with
    // the fixed threshold also the tensor sums of the pixels at or above it
    // (exact: every window sum fits 32 bits).
    const u64 integralSize = static_cast<u64>(rows + 1) * (cols + 1);
    preproc::Scratch<i32> planes(4 * pixels);
    preproc::Scratch<u32> integrals((fixed != 0 ? 6 : 2) * integralSize);
    if (!planes || !integrals) return 0;
    i32* xx = planes.data();
    i32* yy = xx + pixels;
    i32* mag = yy + pixels;
    i32* xy = mag + pixels;
    ImageBuffer dx = PlaneView(xx, cols, rows, 4);
    ImageBuffer dy = PlaneView(yy, cols, rows, 4);
    ImageBuffer magnitude = PlaneView(mag, cols, rows, 4);
    ImageGradients(image, mask, &dx, &dy, &magnitude);
    for (u64 i = 0; i < pixels; ++i) {
        xy[i] = xx[i] * yy[i];
        xx[i] *= xx[i];
        yy[i] *= yy[i];
    }
    const u8* m = mask->data;
    u32* maskCount = integrals.data();
    u32* magSum = maskCount + integralSize;
    Integral(maskCount, rows, cols, [m](u64 i) { return m[i] != 0 ? 1u : 0u; });
    Integral(magSum, rows, cols, [m, mag](u64 i) { return m[i] != 0 ? static_cast<u32>(mag[i]) : 0u; });
    u32* fxx = magSum + integralSize;
    u32* fyy = fxx + integralSize;
    u32* fxy = fyy + integralSize;
    u32* fcount = fxy + integralSize;
    if (fixed != 0) {
        auto strong = [mag](u64 i) { return static_cast<u32>(mag[i]) >= kFixedLevel; };
        Integral(fxx, rows, cols, [&](u64 i) { return strong(i) ? static_cast<u32>(xx[i]) : 0u; });
        Integral(fyy, rows, cols, [&](u64 i) { return strong(i) ? static_cast<u32>(yy[i]) : 0u; });
        Integral(fxy, rows, cols, [&](u64 i) { return strong(i) ? static_cast<u32>(xy[i]) : 0u; });
        Integral(fcount, rows, cols, [&](u64 i) { return strong(i) ? 1u : 0u; });
    }

    // Quality of each block: -1 too little mask, else 0..100. Centres lie
    // step 6 or more apart in an image of at most 19600 pixels: no more than
    // 441 blocks (a 140 x 140 image at step 6).
    constexpr u32 kMaxBlocks = 24 * 24;
    i32 blockQuality[kMaxBlocks];
    u32 blockX[kMaxBlocks];
    u32 blockY[kMaxBlocks];
    u32 blocks = 0;
    u64 sumK = 0;
    u32 valid = 0;
    for (u32 cy = margin; cy + margin < rows && blocks < kMaxBlocks; cy += step) {
        for (u32 cx = margin; cx + margin < cols && blocks < kMaxBlocks; cx += step) {
            if (m[static_cast<u64>(cy) * cols + cx] == 0) continue;
            const u32 y0 = cy - margin;
            const u32 y1 = cy + margin;
            const u32 x0 = cx - margin;
            const u32 x1 = cx + margin;
            const u32 n = WindowSum(maskCount, cols, y0, x0, y1, x1);
            i32 quality = -1;
            if (n >= area / 2) {
                i64 sxx = 0;
                i64 syy = 0;
                i64 sxy = 0;
                i64 count = 0;
                if (fixed != 0) {
                    sxx = WindowSum(fxx, cols, y0, x0, y1, x1);
                    syy = WindowSum(fyy, cols, y0, x0, y1, x1);
                    sxy = static_cast<i32>(WindowSum(fxy, cols, y0, x0, y1, x1));
                    count = WindowSum(fcount, cols, y0, x0, y1, x1);
                } else {
                    const u64 mean = (static_cast<u64>(WindowSum(magSum, cols, y0, x0, y1, x1)) + n / 2) / n;
                    // The magnitude is at most 2 x 255^2: the level compares as i32.
                    const i32 g = static_cast<i32>(mean > kFixedLevel ? mean : kFixedLevel);
                    WindowTensor(xx, yy, xy, mag, cols, y0, x0, y1, x1, g, &sxx, &syy, &sxy, &count);
                }
                quality = 0;
                if (count >= area / 6) {
                    const u32 k = Coherence((sxx + count / 2) / count, (syy + count / 2) / count,
                                            preproc::RoundedMeanSigned(sxy, count));
                    quality = static_cast<i32>(static_cast<u64>(k) * 100 / kQ16);
                    sumK += k;
                }
                ++valid;
            }
            blockQuality[blocks] = quality;
            blockX[blocks] = cx;
            blockY[blocks] = cy;
            ++blocks;
        }
    }
    u32 value = 0;
    if (valid != 0) value = static_cast<u32>(((sumK + valid / 2) / valid) * 100 / kQ16) + (fixed == 0 ? 5 : 0);

    if (clear != 0) {
        // The median block quality splits the blocks; the mask keeps the
        // squares of the blocks above it, so the weak (noisy, smudged) half
        // leaves the mask.
        u32 histogram[101] = {};
        for (u32 b = 0; b < blocks; ++b) {
            if (blockQuality[b] >= 0) histogram[blockQuality[b] > 100 ? 100 : blockQuality[b]] += 1;
        }
        i32 median = 0;
        u32 running = 0;
        for (u32 level = 0; level <= 100; ++level) {
            running += histogram[level];
            if (valid != 0 && running * 2 >= valid) {
                median = static_cast<i32>(level);
                break;
            }
        }
        std::vector<u8> marked;
        if (!TryAssign<u8>(marked, pixels)) return value;
        for (u32 b = 0; b < blocks; ++b) {
            if (blockQuality[b] <= median) continue;
            for (u32 y = blockY[b] - margin; y < blockY[b] + margin; ++y) {
                const u64 row = static_cast<u64>(y) * cols;
                for (u32 x = blockX[b] - margin; x < blockX[b] + margin; ++x) marked[row + x] |= m[row + x] != 0 ? 1 : 0;
            }
        }
        for (u64 i = 0; i < pixels; ++i) mask->data[i] = marked[i] != 0 ? 255 : 0;
    }
    return value;
}

void ImageGradients(const ImageBuffer* image, const ImageBuffer* mask, ImageBuffer* dx, ImageBuffer* dy,
                    ImageBuffer* magnitude) {
    if (!Is8Bit(image) || !MaskFits(image, mask)) return;
    const u64 pixels = Pixels(image);
    for (ImageBuffer* out : {dx, dy, magnitude}) {
        if (out == nullptr || out->data == nullptr || out->elementSize != 4 || out->byteSize < pixels * 4) return;
    }
    const u32 cols = image->width;
    const u32 rows = image->height;
    const u8* p = image->data;
    const u8* m = mask->data;
    auto* gx = reinterpret_cast<i32*>(dx->data);
    auto* gy = reinterpret_cast<i32*>(dy->data);
    auto* g2 = reinterpret_cast<i32*>(magnitude->data);
    std::memset(gx, 0, pixels * 4);
    std::memset(gy, 0, pixels * 4);
    std::memset(g2, 0, pixels * 4);
    if (rows < 3 || cols < 3) return;
    preproc::Scratch<u8> column(cols);  // the pixel and those above and below it in the mask
    if (!column) return;
    for (u32 y = 1; y + 1 < rows; ++y) {
        const u8* above = m + static_cast<u64>(y - 1) * cols;
        const u8* at = above + cols;
        const u8* below = at + cols;
        for (u32 x = 0; x < cols; ++x) column[x] = (above[x] != 0) & (at[x] != 0) & (below[x] != 0);
        for (u32 x = 1; x + 1 < cols; ++x) {
            const u64 i = static_cast<u64>(y) * cols + x;
            if ((column[x - 1] & column[x] & column[x + 1]) == 0) continue;
            const i32 a = static_cast<i32>(p[i + 1]) - p[i - 1];
            const i32 b = static_cast<i32>(p[i + cols]) - p[i - cols];
            gx[i] = a;
            gy[i] = b;
            g2[i] = a * a + b * b;
        }
    }
}

void PatternClassify(const ImageBuffer* image, const ImageBuffer* mask, u8* classes) {
    if (!Is8Bit(image) || !MaskFits(image, mask) || classes == nullptr) return;
    using preproc::lanes::Load16;
    using preproc::lanes::U8x16;
    const u32 cols = image->width;
    const u32 rows = image->height;
    const u8* p = image->data;
    const u8* m = mask->data;
    std::memset(classes, 9, Pixels(image));
    i64 offset[8];
    for (u32 k = 0; k < 8; ++k) offset[k] = static_cast<i64>(kRingDy[k]) * cols + kRingDx[k];
    // Bit k of a pixel's ring: neighbour k brighter than the pixel by more
    // than 4 (none can be above a pixel of 251 or more).
    u8 rings[16];
    for (u32 y = 1; y + 1 < rows; ++y) {
        const u64 row = static_cast<u64>(y) * cols;
        u32 x = 1;
        for (; x + 16 < cols; x += 16) {
            const u64 i = row + x;
            const U8x16 centre = Load16(p + i);
            const U8x16 level = centre + preproc::lanes::Splat16(4);  // wraps only where the pixel is 252 or more
            const U8x16 room = reinterpret_cast<U8x16>(centre < preproc::lanes::Splat16(251));
            U8x16 ring = {};
            for (u32 k = 0; k < 8; ++k) {
                const U8x16 brighter = reinterpret_cast<U8x16>(Load16(p + static_cast<i64>(i) + offset[k]) > level);
                ring |= brighter & room & preproc::lanes::Splat16(static_cast<u8>(1u << k));
            }
            std::memcpy(rings, &ring, sizeof rings);
            for (u32 j = 0; j < 16; ++j) {
                if (m[i + j] != 0) classes[i + j] = kRingClass[rings[j]];
            }
        }
        for (; x + 1 < cols; ++x) {
            if (m[row + x] != 0) classes[row + x] = kRingClass[RingBits(p, static_cast<i64>(row + x), offset)];
        }
    }
}

void PatternHistogram(const u8* classes, const ImageBuffer* mask, u32* histogram) {
    if (classes == nullptr || mask == nullptr || mask->data == nullptr || histogram == nullptr) return;
    for (u32 b = 0; b < 10; ++b) histogram[b] = 0;
    const u64 pixels = static_cast<u64>(mask->width) * mask->height;
    if (mask->byteSize < pixels) return;
    for (u64 i = 0; i < pixels; ++i) {
        if (mask->data[i] != 0) histogram[classes[i] > 9 ? 9 : classes[i]] += 1;
    }
}

u32 PatternRatioFromHistogram(const u32* histogram, u32 bins) {
    if (histogram == nullptr || bins <= 4) return 0;
    u64 counted = 0;
    for (u32 b = 0; b < bins && b <= 8; ++b) counted += histogram[b];
    return counted == 0 ? 0 : static_cast<u32>(static_cast<u64>(histogram[4]) * 100 / counted);
}

u32 LocalPatternRatio(const ImageBuffer* image, const ImageBuffer* mask, u32* ratio) {
    if (!Is8Bit(image) || !MaskFits(image, mask) || ratio == nullptr) return ALG_ERR_ELEMENT_SIZE;
    preproc::Scratch<u8> classes(Pixels(image));
    if (!classes) return ALG_ERR_NO_MEMORY;
    ImageBuffer view = PlaneView(mask->data, image->width, image->height, 1);
    u32 histogram[10];
    PatternClassify(image, &view, classes.data());
    PatternHistogram(classes.data(), &view, histogram);
    *ratio = PatternRatioFromHistogram(histogram, 10);
    return ALG_OK;
}

u32 ForegroundMaskFromSaturation(const ImageBuffer* image, ImageBuffer* mask) {
    if (!Is8Bit(image) || !MaskFits(image, mask)) return 0;
    const u64 pixels = Pixels(image);
    u64 saturated = 0;
    for (u64 i = 0; i < pixels; ++i) saturated += image->data[i] == 255 ? 1 : 0;
    if (saturated == 0) {
        for (u64 i = 0; i < pixels; ++i) mask->data[i] = 255;
        return kQ16;
    }
    preproc::Scratch<u8> unsaturated(pixels);
    if (!unsaturated) return 0;
    for (u64 i = 0; i < pixels; ++i) unsaturated[i] = image->data[i] != 255 ? 255 : 0;
    MaskDilate4(unsaturated.data(), mask->data, image->height, image->width);
    return static_cast<u32>((pixels - saturated) * kQ16 / pixels);
}

u32 TexturedAreaRatio(const ImageBuffer* image, ImageBuffer* mask, u32 write, u16 threshold, u8 mark) {
    if (!Is8Bit(image)) return 0;
    preproc::Scratch<u16> means(Pixels(image));
    if (!means || !preproc::TexturedMeans(image, means.data())) return 0;
    const bool writeMask = write != 0 && mask != nullptr && MaskFits(image, mask);
    return preproc::TexturedShare(means.data(), Pixels(image), threshold, writeMask ? mask->data : nullptr, mark);
}

void GradientYSmoothed(const ImageBuffer* image8, ImageBuffer* out16) {
    if (!Is8Bit(image8) || out16 == nullptr || out16->data == nullptr || out16->elementSize != 2 ||
        out16->byteSize < Pixels(image8) * 2) {
        return;
    }
    const u32 cols = image8->width;
    const u32 rows = image8->height;
    const u8* s = image8->data;
    auto* out = reinterpret_cast<u16*>(out16->data);
    for (u32 y = 0; y < rows; ++y) {
        const u64 row = static_cast<u64>(y) * cols;
        if (y == 0 || y + 1 >= rows) {
            for (u32 x = 0; x < cols; ++x) out[row + x] = 0;
            continue;
        }
        const u8* above = s + row - cols;
        const u8* below = s + row + cols;
        auto at = [&](u32 l, u32 x, u32 r) {
            const i32 v = (below[l] - above[l]) + 2 * (below[x] - above[x]) + (below[r] - above[r]);
            out[row + x] = static_cast<u16>(static_cast<i16>(v));
        };
        at(Reflect(-1, cols), 0, Reflect(1, cols));
        for (u32 x = 1; x + 1 < cols; ++x) at(x - 1, x, x + 1);
        if (cols > 1) at(cols - 2, cols - 1, Reflect(cols, cols));
    }
}

i32 CoverageScale(i32 value, i32 coverage) {
    if (coverage < 6 || coverage > 49) return value;
    const i64 scaled = static_cast<i64>(value) * 2500 / (static_cast<i64>(coverage) * coverage);
    return static_cast<i32>(scaled < 100 ? scaled : 100);
}

i32 CoverageWeight(i32 value, i32 coverage) {
    if (coverage > 49) return value;
    return static_cast<i32>(static_cast<i64>(value) * coverage * coverage / 2500);
}

void MaskDilate4(const u8* source, u8* dest, u32 rows, u32 cols) {
    if (source == nullptr || dest == nullptr || source == dest) return;
    PlusShape(source, dest, rows, cols, false);
}

void MaskErode4(const u8* source, u8* dest, u32 rows, u32 cols) {
    if (source == nullptr || dest == nullptr || source == dest) return;
    PlusShape(source, dest, rows, cols, true);
}

}  // extern "C"
