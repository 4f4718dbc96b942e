// Q8 affine transforms: the exact map from three point pairs, composition
// (with and without re-orthonormalisation), inversion, mapping a point, the
// principal-scale test, the bilinear warp with its per-row valid spans, and
// the normalised correlation of two byte vectors.
//
// Direction: a transform carries the first set's coordinates into the
// second's; "a after b" applies b first (README.md of this folder).
//
// Widths: where a step says 32-bit (the determinants of the inversion and
// the warp, the point map, the squares of the scale test) the value wraps in
// two's complement, written out through u32 so that the wrap is visible;
// everything else runs in 64 bits and is truncated to 32 at the end.
#include "match/match_api.h"

#include "preprocess/fixmath.h"

namespace {

// 32-bit products and sums that wrap.
i32 Mul32(i32 a, i32 b) { return static_cast<i32>(static_cast<u32>(a) * static_cast<u32>(b)); }
i32 Sub32(i32 a, i32 b) { return static_cast<i32>(static_cast<u32>(a) - static_cast<u32>(b)); }
i32 Add32(i32 a, i32 b) { return static_cast<i32>(static_cast<u32>(a) + static_cast<u32>(b)); }

// The 2 x 2 determinant a e - b d in 32-bit arithmetic.
i32 Det32(const TransformQ8* t) { return Sub32(Mul32(t->m11, t->m22), Mul32(t->m12, t->m21)); }

// Linear coefficients that mark a degenerate triangle: far outside any
// scale range the matcher accepts.
constexpr i32 kDegenerateQ8 = 0x1FFFFFFF;
constexpr i64 kDegenerateQ10 = 0x7FFFFFFF;

// One output row of AffineFrom3Pairs: p, q are the source coordinates, t the
// target coordinate of the row (Q10), with the determinant and the two
// coefficient numerators already formed.
void SolveRow(i64 det, i64 numP, i64 numQ, i64 target, i64 p, i64 q, i32* coefP, i32* coefQ, i32* offset) {
    i64 p10 = kDegenerateQ10;
    i64 q10 = kDegenerateQ10;
    if (det != 0) {
        p10 = numP / det;
        q10 = numQ / det;
        *coefP = static_cast<i32>(p10 >> 2);
        *coefQ = static_cast<i32>(q10 >> 2);
    } else {
        *coefP = kDegenerateQ8;
        *coefQ = kDegenerateQ8;
    }
    *offset = static_cast<i32>((target - p10 * p - q10 * q) >> 10);
}

// The inverse of a transform in Q10, as the warp samples the source: for a
// destination pixel (k, r) the source lies at (c + a k + b r, f + d k + e r)
// / 1024. A singular transform gives the map (k, r) / 1024.
struct InverseQ10 {
    i64 a, b, c, d, e, f;
};

InverseQ10 InverseMapQ10(const TransformQ8* t) {
    const i64 det = Det32(t);
    if (det == 0) return {1, 0, 0, 0, 1, 0};
    const i64 a = t->m11, b = t->m12, c = t->tx, d = t->m21, e = t->m22, f = t->ty;
    InverseQ10 inv;
    inv.a = (e << 18) / det;
    inv.b = -b * 262144 / det;
    inv.d = -d * 262144 / det;
    inv.e = a * 262144 / det;
    inv.c = ((b * f - e * c) << 10) / det;
    inv.f = ((c * d - a * f) << 10) / det;
    return inv;
}

}  // namespace

extern "C" {

void AffineFrom3Pairs(TransformQ8* out, const Point32* source, const Point32* target) {
    if (out == nullptr || source == nullptr || target == nullptr) return;
    const i64 p0x = source[0].x, p0y = source[0].y;
    const i64 p1x = source[1].x, p1y = source[1].y;
    const i64 p2x = source[2].x, p2y = source[2].y;
    // Targets in Q10, so that the coefficients come out in Q10 and the
    // translation keeps ten fraction bits until the end.
    const i64 q0x = static_cast<i64>(target[0].x) * 1024, q0y = static_cast<i64>(target[0].y) * 1024;
    const i64 q1x = static_cast<i64>(target[1].x) * 1024, q1y = static_cast<i64>(target[1].y) * 1024;
    const i64 q2x = static_cast<i64>(target[2].x) * 1024, q2y = static_cast<i64>(target[2].y) * 1024;

    // Row Y (m21, m22, ty) from the differences to point 0; the translation
    // is taken at point 2.
    const i64 detY = (p1x - p0x) * (p2y - p0y) - (p2x - p0x) * (p1y - p0y);
    const i64 numD = (p2y - p0y) * (q1y - q0y) - (p1y - p0y) * (q2y - q0y);
    const i64 numE = (p1x - p0x) * (q2y - q0y) - (p2x - p0x) * (q1y - q0y);
    SolveRow(detY, numD, numE, q2y, p2x, p2y, &out->m21, &out->m22, &out->ty);

    // Row X (m11, m12, tx) from consecutive differences; the translation is
    // taken at point 0.
    const i64 detX = (p0x - p1x) * (p1y - p2y) - (p1x - p2x) * (p0y - p1y);
    const i64 numA = (p1y - p2y) * (q0x - q1x) - (p0y - p1y) * (q1x - q2x);
    const i64 numB = (p0x - p1x) * (q1x - q2x) - (p1x - p2x) * (q0x - q1x);
    SolveRow(detX, numA, numB, q0x, p0x, p0y, &out->m11, &out->m12, &out->tx);
}

void TransformOrthonormalise(TransformQ8* transform) {
    if (transform == nullptr) return;
    const i64 s = (static_cast<i64>(transform->m21) - transform->m12) >> 1;
    const i64 k = (static_cast<i64>(transform->m11) + transform->m22) >> 1;
    const i64 r = ISqrt32(static_cast<u32>(s * s + k * k));
    if (r == 0) {
        transform->m11 = transform->m22 = 256;
        transform->m12 = transform->m21 = 0;
        return;
    }
    // The rotation nearest to the linear part: cosine k / r, sine s / r.
    const i32 m11 = static_cast<i32>(((r >> 1) + 256 * k) / r);
    const i32 m12 = static_cast<i32>(((r >> 1) - 256 * s) / r);
    transform->m11 = transform->m22 = m11;
    transform->m12 = m12;
    transform->m21 = -m12;
}

void TransformComposeRaw(const TransformQ8* a, const TransformQ8* b, TransformQ8* out) {
    if (a == nullptr || b == nullptr || out == nullptr) return;
    const i64 aa = a->m11, ab = a->m12, ad = a->m21, ae = a->m22;
    TransformQ8 r;
    r.m11 = static_cast<i32>((aa * b->m11 + ab * b->m21) >> 8);
    r.m12 = static_cast<i32>((aa * b->m12 + ab * b->m22) >> 8);
    r.tx = Add32(a->tx, static_cast<i32>((aa * b->tx + ab * b->ty) >> 8));
    r.m21 = static_cast<i32>((ad * b->m11 + ae * b->m21) >> 8);
    r.m22 = static_cast<i32>((ad * b->m12 + ae * b->m22) >> 8);
    r.ty = Add32(a->ty, static_cast<i32>((ad * b->tx + ae * b->ty) >> 8));
    *out = r;  // out may be a or b
}

void TransformCompose(const TransformQ8* a, const TransformQ8* b, TransformQ8* out) {
    if (a == nullptr || b == nullptr || out == nullptr) return;
    TransformComposeRaw(a, b, out);
    TransformOrthonormalise(out);
}

void TransformInvert(const TransformQ8* transform, TransformQ8* out) {
    if (transform == nullptr || out == nullptr) return;
    const i64 det = Det32(transform);
    if (det == 0) {
        *out = *transform;
        return;
    }
    const i64 a = transform->m11, b = transform->m12, c = transform->tx;
    const i64 d = transform->m21, e = transform->m22, f = transform->ty;
    TransformQ8 r;
    r.m11 = static_cast<i32>(e * 65536 / det);
    r.m12 = static_cast<i32>(-b * 65536 / det);
    r.m21 = static_cast<i32>(-d * 65536 / det);
    r.m22 = static_cast<i32>(a * 65536 / det);
    r.tx = static_cast<i32>(((b * f - c * e) << 8) / det);
    r.ty = static_cast<i32>(((c * d - a * f) << 8) / det);
    *out = r;  // out may be transform
}

void TransformPoint(const Point32* point, Point32* out, const TransformQ8* transform) {
    if (point == nullptr || out == nullptr || transform == nullptr) return;
    const i32 x = point->x;
    const i32 y = point->y;
    const i32 sx = Add32(Add32(Add32(Mul32(x, transform->m11), Mul32(y, transform->m12)), transform->tx), 128);
    const i32 sy = Add32(Add32(Add32(Mul32(x, transform->m21), Mul32(y, transform->m22)), transform->ty), 128);
    out->x = sx >> 8;
    out->y = sy >> 8;
}

u32 TransformScaleInRange(const TransformQ8* transform, i32 hi, i32 lo) {
    if (transform == nullptr) return 0;
    // Squares in 32 bits (a degenerate transform's huge words wrap here and
    // fail the tests below); sums and products in 64 bits, wrapping.
    const i64 a2 = Mul32(transform->m11, transform->m11);
    const i64 b2 = Mul32(transform->m12, transform->m12);
    const i64 d2 = Mul32(transform->m21, transform->m21);
    const i64 e2 = Mul32(transform->m22, transform->m22);
    const u64 s = static_cast<u64>(a2 + b2 + d2 + e2);
    const u64 cross = static_cast<u64>(static_cast<i64>(transform->m11) * transform->m21 +
                                       static_cast<i64>(transform->m12) * transform->m22);
    const u64 g = static_cast<u64>(d2 + e2) * static_cast<u64>(a2 + b2) - cross * cross;
    const i64 disc = static_cast<i64>(s * s - 4 * g);
    const i64 sum = static_cast<i64>(s);
    const i64 low = 512 * static_cast<i64>(lo);
    const i64 high = 512 * static_cast<i64>(hi);
    if (disc < 0 || sum < low || sum > high) return 0;
    if (disc >= (low - sum) * (low - sum)) return 0;
    return disc < (high - sum) * (high - sum) ? 1 : 0;
}

void WarpImageBilinear(const u8* source, u8* dest, const TransformQ8* transform, u32 sourceHeight, u32 sourceWidth,
                       u32 destRows, u32 destCols, u32 margin) {
    if (source == nullptr || dest == nullptr || transform == nullptr || destRows == 0 || destCols == 0) return;
    const u8 fill = dest[0];
    const InverseQ10 inv = InverseMapQ10(transform);
    const i64 w = sourceWidth;
    const i64 h = sourceHeight;
    const i64 m = margin;
    for (u32 r = 0; r < destRows; ++r) {
        u8* out = dest + static_cast<u64>(r) * destCols;
        for (u32 k = 0; k < destCols; ++k) {
            const i64 sx = inv.c + inv.a * k + inv.b * r;
            const i64 sy = inv.f + inv.d * k + inv.e * r;
            const i64 x0 = sx >> 10;
            const i64 y0 = sy >> 10;
            if (!(x0 + 1 >= m && x0 < w - m && y0 + 1 >= m && y0 < h - m)) {
                out[k] = fill;
                continue;
            }
            const bool left = x0 >= m;
            const bool top = y0 >= m;
            const bool right = x0 + 1 < w - m;
            const bool bottom = y0 + 1 < h - m;
            // Read only where the flags above allow: (x, y) inside the image.
            auto at = [&](i64 x, i64 y) -> i64 { return source[y * w + x]; };
            if (left && top && right && bottom) {
                const i64 fx = sx & 1023;
                const i64 fy = sy - 1024 * y0;
                const i64 value = (at(x0, y0 + 1) * (1024 - fx) * fy +
                                   (at(x0 + 1, y0) * fx + at(x0, y0) * (1024 - fx)) * (1024 - fy) +
                                   at(x0 + 1, y0 + 1) * fx * fy + 0x80000) >>
                                  20;
                out[k] = static_cast<u8>(value);
                continue;
            }
            // At the margin: the plain mean of the neighbours that lie inside.
            u32 sum = 0;
            u32 count = 0;
            if (left && top) sum += static_cast<u32>(at(x0, y0)), ++count;
            if (right && top) sum += static_cast<u32>(at(x0 + 1, y0)), ++count;
            if (left && bottom) sum += static_cast<u32>(at(x0, y0 + 1)), ++count;
            if (right && bottom) sum += static_cast<u32>(at(x0 + 1, y0 + 1)), ++count;
            out[k] = static_cast<u8>(count == 0 ? 0 : sum / count);
        }
    }
}

void WarpRowSpans(i16* start, i16* end, const TransformQ8* transform, u32 height, u32 width, u32 rows, u32 cols) {
    if (start == nullptr || end == nullptr || transform == nullptr) return;
    const InverseQ10 inv = InverseMapQ10(transform);
    auto inside = [&](i64 k, i64 r) {
        const i64 x = (inv.c + inv.a * k + inv.b * r) >> 10;
        const i64 y = (inv.f + inv.d * k + inv.e * r) >> 10;
        return x >= 0 && x < static_cast<i64>(width) && y >= 0 && y < static_cast<i64>(height);
    };
    for (u32 r = 0; r < rows; ++r) {
        i64 first = cols;
        for (i64 k = 0; k < cols; ++k) {
            if (inside(k, r)) {
                first = k;
                break;
            }
        }
        i64 last = first - 1;
        for (i64 k = static_cast<i64>(cols) - 1; k >= first; --k) {
            if (inside(k, r)) {
                last = k;
                break;
            }
        }
        start[r] = static_cast<i16>(first);
        end[r] = static_cast<i16>(last);
    }
}

u32 DescriptorCorrelation(const u8* p, const u8* q, u32 n) {
    if (p == nullptr || q == nullptr || n < 1) return 0;
    u64 sxx = 0;
    u64 sxy = 0;
    u64 syy = 0;
    for (u32 i = 0; i < n; ++i) {
        sxx += static_cast<u64>(p[i]) * p[i];
        sxy += static_cast<u64>(p[i]) * q[i];
        syy += static_cast<u64>(q[i]) * q[i];
    }
    if (sxx == 0 || syy == 0) return 0;
    return static_cast<u32>(((sxy * sxy) << 8) / (sxx * syy));
}

}  // extern "C"
