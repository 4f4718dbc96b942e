// Overlap verification: once a transform between two feature sets is
// estimated, set A's one-bit images are warped by it into set B's frame and
// the pixels where both texture masks hold are counted by the four
// combinations of the two bits (c0 both 0, c1 B 1 and A 0, c2 B 0 and A 1,
// c3 both 1; index p + 2q with p B's bit and q A's). The counts give:
//  - OverlapVerify: a verification score from the bright and ridge images
//    (0 when A's rectangle misses B's frame, 128 when the evidence is
//    inconclusive, else a score around 200-250), and the agreement of the
//    zeros;
//  - OverlapStatistics: three agreement ratios of the images above 55;
//  - MaskOverlapUnderTransform: the overlap of the two block masks alone.
//
// Direction: the transform carries A's coordinates into B's (x' = (m11 x +
// m12 y) / 256 + tx in Q8 pixels). The sets' images are held at half size
// when the template's halfRes is set; the translation is then halved, as
// (t + 1) / 2 toward zero (3 becomes 2, -3 becomes -1).
//
// Work images are made per call and sized from the images: the morphology of
// the disagreement area works in (rows + size) x (cols + size) buffers of the
// image it is given, so a full 140 x 140 image fits.
#include "algorithm/alg_glue.h"
#include "match/match_api.h"
#include "match/owned_buffers.h"

namespace {

constexpr i32 kUndecided = 128;
constexpr u8 kOn = 255;
constexpr u32 kAreaSize = 2;  // erosion and dilation of the disagreement image

// The transform on the images as the sets hold them.
TransformQ8 BitmapTransform(const TransformQ8* transform, u32 halfRes) {
    TransformQ8 t = *transform;
    if (halfRes != 0) {
        t.tx = (t.tx + 1) / 2;
        t.ty = (t.ty + 1) / 2;
    }
    return t;
}

i32 Min(i32 a, i32 b) { return a < b ? a : b; }
i32 Max(i32 a, i32 b) { return a > b ? a : b; }

// Erosion (dilate false) or dilation of a 0/255 image by the square window
// of rows and columns (-size)/2 .. size/2 - 1 around each pixel; outside the
// image counts as 0. Two zeroed buffers of (rows + size) x (cols + size)
// bytes hold the image in their middle.
void SquareMorphology(const u8* source, u8* dest, u32 size, u32 iterations, u32 rows, u32 cols, bool dilate) {
    if (source == nullptr || dest == nullptr || rows == 0 || cols == 0) return;
    const u64 pixels = static_cast<u64>(rows) * cols;
    if (size == 0 || iterations == 0) {
        if (source != dest) ApiMemcpy(dest, source, static_cast<u32>(pixels));
        return;
    }
    const u32 stride = cols + size;
    const u32 off = size / 2;
    OwnedBlock<u8> current(stride * (rows + size), true);
    OwnedBlock<u8> next(stride * (rows + size), true);
    if (!current || !next) return;
    for (u32 r = 0; r < rows; ++r) ApiMemcpy(&current[(r + off) * stride + off], source + r * cols, cols);
    const i32 lo = -static_cast<i32>(size) / 2;
    const i32 hi = static_cast<i32>(size / 2) - 1;
    u8* cur = current.get();
    u8* nxt = next.get();
    for (u32 it = 0; it < iterations; ++it) {
        for (u32 r = 0; r < rows; ++r) {
            for (u32 c = 0; c < cols; ++c) {
                const u32 at = (r + off) * stride + c + off;
                bool any = cur[at] == kOn;
                bool all = cur[at] == kOn;
                for (i32 dy = lo; dy <= hi; ++dy) {
                    for (i32 dx = lo; dx <= hi; ++dx) {
                        const bool on = cur[static_cast<i64>(at) + dy * static_cast<i64>(stride) + dx] == kOn;
                        any = any || on;
                        all = all && on;
                    }
                }
                nxt[at] = (dilate ? any : all) ? kOn : 0;
            }
        }
        for (u32 r = 0; r < rows; ++r) ApiMemcpy(dest + r * cols, nxt + (r + off) * stride + off, cols);
        u8* t = cur;
        cur = nxt;
        nxt = t;
    }
}

// Both sets' block masks expanded to their bitmaps.
struct ExpandedMasks {
    OwnedImage a;
    OwnedImage b;
    ExpandedMasks(const FeatureSet* setA, const FeatureSet* setB, u32 halfRes)
        : a(BlockMaskExpand(setA->blockMask, halfRes, setA->height, setA->width)),
          b(BlockMaskExpand(setB->blockMask, halfRes, setB->height, setB->width)) {}
};

// The four counts of A warped into B's frame (context images, A's mask warped
// with it). False when A's rectangle misses B's frame or an image is missing.
struct Counts {
    u32 c[4] = {};
    u32 total = 0;
    u32 n() const { return c[0] + c[1] + c[2] + c[3]; }
};

// Unpacks the context's bit images; false when either is missing or its
// mask does not have its shape.
bool UnpackPair(const AgreementContext* ctx, OwnedImage& a, OwnedImage& b) {
    if (ctx->aBits == nullptr || ctx->bBits == nullptr) return false;
    a.reset(UnpackBitsToBytes(ctx->aBits));
    b.reset(UnpackBitsToBytes(ctx->bBits));
    return a && b && IsByteImage(ctx->aMask) && IsByteImage(ctx->bMask) && SameShape(a.get(), ctx->aMask) &&
           SameShape(b.get(), ctx->bMask);
}

OverlapBox BoxInto(const ImageBuffer* b, const ImageBuffer* a, i32 sourceMargin) {
    OverlapBox box{};
    box.width = b->width;
    box.height = b->height;
    box.firstColumn = 0;
    box.endColumn = static_cast<i32>(a->width);
    box.margin = 0;
    box.sourceMargin = sourceMargin;
    return box;
}

}  // namespace

extern "C" {

u32 WarpMasksToBox(const ImageBuffer* a, const ImageBuffer* aMask, const TransformQ8* transform, ImageBuffer** warped,
                   ImageBuffer** warpedMask, OverlapBox* box) {
    if (!IsByteImage(a) || transform == nullptr || warped == nullptr || box == nullptr) return 0;
    const i32 m = box->margin;
    const i32 bottom = static_cast<i32>(a->height) - 1 - m;
    const Point32 corners[4] = {{box->endColumn - 1 - m, m},
                                {box->firstColumn + m, m},
                                {box->endColumn - 1 - m, bottom},
                                {box->firstColumn + m, bottom}};
    Point32 mapped[4];
    for (u32 i = 0; i < 4; ++i) TransformPoint(&corners[i], &mapped[i], transform);
    i32 minX = mapped[0].x, maxX = mapped[0].x, minY = mapped[0].y, maxY = mapped[0].y;
    for (u32 i = 1; i < 4; ++i) {
        minX = Min(minX, mapped[i].x);
        maxX = Max(maxX, mapped[i].x);
        minY = Min(minY, mapped[i].y);
        maxY = Max(maxY, mapped[i].y);
    }
    const i32 x0 = Max(0, minX);
    const i32 y0 = Max(0, minY);
    const i32 width = Min(maxX, static_cast<i32>(box->width) - 1) - x0 + 1;
    const i32 height = Min(maxY, static_cast<i32>(box->height) - 1) - y0 + 1;
    if (width < 1 || height < 1) return 0;

    // The transform into the box.
    TransformQ8 t = *transform;
    t.tx -= x0 * 256;
    t.ty -= y0 * 256;
    if (box->transformOut != nullptr) *box->transformOut = t;
    const u32 margin = box->sourceMargin > 0 ? static_cast<u32>(box->sourceMargin) : 0;
    auto warp = [&](const ImageBuffer* source) -> ImageBuffer* {
        ImageBuffer* out = ImageBufferCreate(static_cast<u32>(width), static_cast<u32>(height), 1);
        if (out == nullptr) return nullptr;
        AlgMemFill(out->data, 0xFF, out->byteSize);  // outside the source stays 255
        WarpImageBilinear(source->data, out->data, &t, source->height, source->width, out->height, out->width, margin);
        return out;
    };
    *warped = warp(a);
    if (warpedMask != nullptr) *warpedMask = IsByteImage(aMask) && SameShape(a, aMask) ? warp(aMask) : nullptr;
    box->x0 = x0;
    box->y0 = y0;
    return 1;
}

void BinaryMapAgreement(u32 bWidth, u32 bHeight, const u8* b, u32 boxWidth, u32 boxHeight, const u8* warped,
                        const u8* bMask, const u8* warpedMask, i32 y0, i32 x0, u32* counts, u32* total, u32* area) {
    if (counts != nullptr) counts[0] = counts[1] = counts[2] = counts[3] = 0;
    if (total != nullptr) *total = 0;
    if (area != nullptr) *area = 0;
    if (b == nullptr || warped == nullptr || bMask == nullptr || warpedMask == nullptr || counts == nullptr ||
        x0 < 0 || y0 < 0) {
        return;
    }
    const i64 rows = Min(static_cast<i32>(bHeight) - y0, static_cast<i32>(boxHeight));
    const i64 cols = Min(static_cast<i32>(bWidth) - x0, static_cast<i32>(boxWidth));
    if (rows < 1 || cols < 1) return;
    OwnedBlock<u8> differ(area != nullptr ? static_cast<u32>(rows * cols) : 0, true);
    if (!differ) area = nullptr;
    u32 sum = 0;
    for (i64 r = 0; r < rows; ++r) {
        const u64 bRow = static_cast<u64>(y0 + r) * bWidth + static_cast<u64>(x0);
        const u64 wRow = static_cast<u64>(r) * boxWidth;
        for (i64 c = 0; c < cols; ++c) {
            const u32 p = b[bRow + c];
            const u32 q = warped[wRow + c];
            if (p >= 2 || q >= 2 || bMask[bRow + c] == 0 || warpedMask[wRow + c] == 0) continue;
            ++counts[p + 2 * q];
            ++sum;
            if (area != nullptr && p != q) differ[static_cast<u64>(r * cols + c)] = kOn;
        }
    }
    if (total != nullptr) *total = sum;
    if (area != nullptr) {
        // Isolated disagreeing pixels are noise: the area is what survives an
        // opening with a 2 x 2 window.
        const u32 r = static_cast<u32>(rows);
        const u32 c = static_cast<u32>(cols);
        MaskErodeSquare(differ.get(), differ.get(), kAreaSize, 1, r, c);
        MaskDilateSquare(differ.get(), differ.get(), kAreaSize, 1, r, c);
        u32 left = 0;
        for (u64 i = 0; i < static_cast<u64>(r) * c; ++i) left += differ[i] != 0 ? 1 : 0;
        *area = left;
    }
}

void MaskErodeSquare(const u8* source, u8* dest, u32 size, u32 iterations, u32 rows, u32 cols) {
    SquareMorphology(source, dest, size, iterations, rows, cols, false);
}

void MaskDilateSquare(const u8* source, u8* dest, u32 size, u32 iterations, u32 rows, u32 cols) {
    SquareMorphology(source, dest, size, iterations, rows, cols, true);
}

void MorphologyDispatch(const u8* source, u8* dest, u32 mode, u32 size, u32 iterations, u32 rows, u32 cols) {
    if (mode == 0) MaskErodeSquare(source, dest, size, iterations, rows, cols);
    if (mode == 1) MaskDilateSquare(source, dest, size, iterations, rows, cols);
}

u32 BitmapAgreementScore(AgreementContext* context, u32 ruleFlag, i32* score, i32* overlap, i32* zero, u32* area) {
    if (context == nullptr || score == nullptr) return 0;
    AgreementContext& ctx = *context;
    auto fail = [&ctx]() -> u32 {
        if (ctx.aWarpedMask != nullptr) ImageBufferFree(&ctx.aWarpedMask);
        return 0;
    };
    OwnedImage a;
    OwnedImage b;
    if (!UnpackPair(&ctx, a, b)) return fail();
    OverlapBox box = BoxInto(b.get(), a.get(), ctx.sourceMargin);
    OwnedImage warped;
    const bool cached = ctx.aWarpedMask != nullptr;
    if (WarpMasksToBox(a.get(), cached ? nullptr : ctx.aMask, &ctx.transform, warped.cell(),
                       cached ? nullptr : &ctx.aWarpedMask, &box) == 0) {
        return fail();
    }
    if (!warped || !SameShape(warped.get(), ctx.aWarpedMask)) return fail();

    Counts k;
    BinaryMapAgreement(b->width, b->height, b->data, warped->width, warped->height, warped->data, ctx.bMask->data,
                       ctx.aWarpedMask->data, box.y0, box.x0, k.c, &k.total, area);
    const i64 c0 = k.c[0], c1 = k.c[1], c2 = k.c[2], c3 = k.c[3];
    const i64 n = k.n();
    const i64 pixels = static_cast<i64>(a->width) * a->height;
    const i64 half = pixels / 2;
    if (overlap != nullptr) *overlap = static_cast<i32>((static_cast<i64>(k.total) * 256 + pixels / 2) / pixels);
    if (zero != nullptr) {
        const i64 zeros = c0 + c1 + c2;
        i64 z = zeros > 0 ? (c0 * 256 + zeros / 2) / (zeros + 1) : 0;
        const i64 oneShare = (c3 * 256 + n / 2) / (n + 1);
        if (oneShare < 15) z -= ((15 - oneShare) >> 1) + 3;
        *zero = static_cast<i32>(z);
    }
    if (n == 0) {
        *score = kUndecided;
        return 1;
    }
    const i64 base = n <= half ? (c0 * 256 + n / 2) / (n + 1) + 19 + 19 * n / half + ctx.offset1
                               : (c0 * 256 + n / 2) / n + 38 + ctx.offset0;
    const i64 oneRatio = (c3 * 256 + n / 2) / n + ctx.offset2;
    bool accept = oneRatio > 23 || (base > 230 && oneRatio > 16);
    if (ruleFlag != 0) {
        // The share of both-on pixels among the pixels either image has on
        // is taken from the first pair and kept for the second.
        if (ctx.bothOn == -1) ctx.bothOn = static_cast<i32>(c3 * 256 / (c1 + c2 + c3 + 1));
        ctx.lastBase = static_cast<i32>(base);
        const i64 bothOn = ctx.bothOn;
        const i64 support = ctx.support;
        accept = accept || (oneRatio > 18 && bothOn > 62) || (oneRatio > 19 && bothOn > 50) ||
                 (oneRatio > 17 && support > 7 && bothOn > 40) || (oneRatio > 17 && support > 8);
    }
    *score = accept ? static_cast<i32>(base) : kUndecided;
    return 1;
}

i32 OverlapVerify(const FeatureSet* a, const FeatureSet* b, const TransformQ8* transform,
                  const OverlapVerifyParams* params, i32* score1, i32* score2, i32* zero, i32* overlap, i32 support,
                  u32* area, OverlapClassRecord* extra) {
    if (a == nullptr || b == nullptr || transform == nullptr || params == nullptr) return 0;
    const bool half = params->halfRes != 0;
    ExpandedMasks masks(a, b, params->halfRes);
    AgreementContext ctx{};
    ctx.aBits = a->brightBits;
    ctx.bBits = b->brightBits;
    ctx.aMask = masks.a.get();
    ctx.bMask = masks.b.get();
    ctx.transform = BitmapTransform(transform, params->halfRes);
    ctx.offset0 = half ? 3 : 0;
    ctx.offset1 = half ? 2 : 0;
    ctx.offset2 = half ? 3 : 0;
    ctx.sourceMargin = static_cast<i32>(params->borderMargin);
    ctx.support = support;
    ctx.bothOn = -1;
    struct ReleaseCached {
        AgreementContext& c;
        ~ReleaseCached() {
            if (c.aWarpedMask != nullptr) ImageBufferFree(&c.aWarpedMask);
        }
    } releaseCached{ctx};

    i32 s1 = kUndecided;
    i32 z = zero != nullptr ? *zero : 0;
    u32 a1 = 0;
    if (BitmapAgreementScore(&ctx, params->ruleFlag, &s1, overlap, &z, area != nullptr ? &a1 : nullptr) == 0) return 0;
    if (zero != nullptr) *zero = z;
    if (area != nullptr) *area = a1;
    if (score1 != nullptr) *score1 = s1;
    if (a->ridgeBits == nullptr || b->ridgeBits == nullptr) {
        if (score2 != nullptr) *score2 = 0;
        return s1;
    }

    ctx.aBits = a->ridgeBits;
    ctx.bBits = b->ridgeBits;
    i32 s2 = 0;
    i32 z2 = 0;
    u32 a2 = 0;
    BitmapAgreementScore(&ctx, params->ruleFlag, &s2, nullptr, &z2, area != nullptr ? &a2 : nullptr);
    if (extra != nullptr && extra->enabled == 1 && extra->map != nullptr && ctx.aWarpedMask != nullptr) {
        // Where A's condition classes fall in B's frame against where they
        // stay on the sensor: a residue does not move with the finger.
        const ImageBuffer* ridge = a->ridgeBits;
        const u32 pixels = ridge->width * ridge->height;
        OwnedImage classes(ImageBufferCreate(ridge->width, ridge->height, 1));
        if (classes && SameShape(classes.get(), masks.a.get())) {
            for (u32 i = 0; i < pixels; ++i) classes->data[i] = extra->map[i] != 0 ? 1 : 0;
            OverlapBox box = BoxInto(b->ridgeBits, ridge, ctx.sourceMargin);
            OwnedImage moved;
            if (WarpMasksToBox(classes.get(), nullptr, &ctx.transform, moved.cell(), nullptr, &box) != 0 && moved &&
                SameShape(moved.get(), ctx.aWarpedMask)) {
                Counts k;
                BinaryMapAgreement(ridge->width, ridge->height, classes->data, moved->width, moved->height,
                                   moved->data, masks.a->data, ctx.aWarpedMask->data, box.y0, box.x0, k.c, &k.total,
                                   nullptr);
                extra->counts[0] = k.c[0];
                extra->counts[1] = k.c[1] + k.c[2];
                extra->counts[2] = k.c[3];
            }
        }
    }

    if (area != nullptr) {
        *area = a1 > a2 ? a1 : a2;
        if (params->ruleFlag != 0 && z2 > z) z = z2;
    } else if (params->ruleFlag != 0 && z2 > z && s1 >= 221) {
        z = z2;
    }
    if (zero != nullptr) *zero = z;
    if (score2 != nullptr) *score2 = s2;
    if (s1 >= s2) return s1;
    return z2 < 196 ? s1 : s2;
}

u32 OverlapAgreement(AgreementContext* context, MatchStats* stats) {
    if (context == nullptr || stats == nullptr) return 0;
    OwnedImage a;
    OwnedImage b;
    if (!UnpackPair(context, a, b)) return 0;
    OverlapBox box = BoxInto(b.get(), a.get(), context->sourceMargin);
    OwnedImage warped;
    OwnedImage warpedMask;
    if (WarpMasksToBox(a.get(), context->aMask, &context->transform, warped.cell(), warpedMask.cell(), &box) == 0 ||
        !warped || !SameShape(warped.get(), warpedMask.get())) {
        return 0;
    }
    Counts k;
    BinaryMapAgreement(b->width, b->height, b->data, warped->width, warped->height, warped->data,
                       context->bMask->data, warpedMask->data, box.y0, box.x0, k.c, &k.total, nullptr);
    auto ratio = [](i64 part, i64 whole) { return whole < 1 ? 0 : static_cast<i32>((256 * part + whole / 2) / whole); };
    const i64 c0 = k.c[0], c1 = k.c[1], c2 = k.c[2], c3 = k.c[3];
    stats->agreeAll = ratio(c0 + c3, c0 + c1 + c2 + c3);
    stats->agreeFirst = ratio(c0, c0 + c1 + c2);
    stats->agreeSecond = ratio(c3, c1 + c2 + c3);
    return 1;
}

u32 OverlapStatistics(const FeatureSet* a, const FeatureSet* b, const TransformQ8* transform, u32 halfRes, u32 margin,
                      MatchStats* stats) {
    if (a == nullptr || b == nullptr || transform == nullptr || stats == nullptr) return 0;
    ExpandedMasks masks(a, b, halfRes);
    AgreementContext ctx{};
    ctx.aBits = a->brightBits55;
    ctx.bBits = b->brightBits55;
    ctx.aMask = masks.a.get();
    ctx.bMask = masks.b.get();
    ctx.transform = BitmapTransform(transform, halfRes);
    ctx.sourceMargin = static_cast<i32>(margin);
    ctx.bothOn = -1;
    return OverlapAgreement(&ctx, stats);
}

// The count is bounded by both masks' sizes (the sets of one template share
// theirs). The fraction is of the raw count, at the masks' resolution.
void MaskOverlapUnderTransform(const FeatureSet* a, const FeatureSet* b, const TransformQ8* transform, u32 halfRes,
                               u32* fraction, u32* count) {
    if (fraction != nullptr) *fraction = 0;
    if (count != nullptr) *count = 0;
    if (a == nullptr || b == nullptr || transform == nullptr) return;
    ExpandedMasks masks(a, b, halfRes);
    if (!masks.a || !masks.b) return;
    const TransformQ8 t = BitmapTransform(transform, halfRes);
    const ImageBuffer* ma = masks.a.get();
    const ImageBuffer* mb = masks.b.get();
    const i64 width = ma->width;
    const i64 height = ma->height;
    u32 hits = 0;
    for (i64 y = 0; y < height; ++y) {
        for (i64 x = 0; x < width; ++x) {
            if (ma->data[y * width + x] == 0) continue;
            const i64 tx = (t.m11 * x + t.m12 * y + t.tx + 128) >> 8;
            const i64 ty = (t.m21 * x + t.m22 * y + t.ty + 128) >> 8;
            if (tx < 0 || ty < 0 || tx >= width || ty >= height || tx >= mb->width || ty >= mb->height) continue;
            if (mb->data[ty * mb->width + tx] != 0) ++hits;
        }
    }
    const u64 pixels = static_cast<u64>(width) * height;
    if (pixels == 0) return;
    if (count != nullptr) *count = halfRes != 0 ? hits * 4 : hits;
    if (fraction != nullptr) *fraction = static_cast<u32>((static_cast<u64>(hits) * 256 + pixels / 2) / pixels);
}

}  // extern "C"
