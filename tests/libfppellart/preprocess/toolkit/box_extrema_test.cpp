// Box means, integral sums, sliding extrema and the ridge-orientation map
// against naive reference loops.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "preprocess/filters.h"
#include "preprocess/fixmath.h"
#include "toolkit_test_util.h"

using namespace toolkit_test;

namespace {

// Width and height pairs. Single pixels, single lines and sides shorter than a filter window push
// the border handling hardest; 140 x 140 is mostly interior.
const std::pair<u32, u32> kShapes[] = {{1, 1}, {1, 12}, {12, 1}, {2, 3}, {5, 40}, {40, 5}, {31, 17}, {140, 140}};

// The box mean written out: pixels are read as signed, and indices outside the image are brought
// back in by Reflect. The mean is a product with a truncated reciprocal, so it can differ from a
// true division: a flat 3 x 3 window of 9 sums to 81, and 81 * 7281 >> 16 gives 8. With -9 the
// shift rounds down and gives -9. An exact mean here would make the comparison fail.
std::vector<u16> ReferenceBoxMean(const std::vector<u16>& in, long w, long h, long hx, long hy) {
    // Half widths stop at 15, a window of 31 x 31, so a request for 20 and 40 must give the same
    // as 15 and 15.
    hx = std::min(hx, 15L);
    hy = std::min(hy, 15L);
    const long long reciprocal = 65536 / ((2 * hx + 1) * (2 * hy + 1));
    std::vector<u16> out(in.size());
    for (long y = 0; y < h; ++y) {
        for (long x = 0; x < w; ++x) {
            long long sum = 0;
            for (long dy = -hy; dy <= hy; ++dy)
                for (long dx = -hx; dx <= hx; ++dx)
                    sum += static_cast<s16>(in[Reflect(y + dy, h) * w + Reflect(x + dx, w)]);
            out[y * w + x] = static_cast<u16>(static_cast<s16>((sum * reciprocal) >> 16));
        }
    }
    return out;
}

TEST(BoxMean16, MatchesReferenceOnSignedImages) {
    std::mt19937 rng(21);
    for (auto [w, h] : kShapes) {
        // The pair 0, 0 has the reciprocal 65536 and must return the image unchanged; the uneven
        // pairs would expose swapped axes.
        for (auto [hx, hy] : {std::pair{0u, 0u}, {1u, 1u}, {7u, 7u}, {3u, 0u}, {2u, 9u}, {20u, 40u}}) {
            std::vector<u16> in = RandomPlane(rng, w * h);
            Buffer src = Make16(w, h, in);
            Buffer dst = Make16(w, h, {});
            ASSERT_EQ(BoxMean16(src.get(), dst.get(), hx, hy), ALG_OK);
            EXPECT_EQ(Pixels16(dst.get()), ReferenceBoxMean(in, w, h, hx, hy))
                << w << "x" << h << " " << hx << "," << hy;
            // This call must come last, since it overwrites the source. dst has already been
            // checked against the reference and serves as the expected result.
            ASSERT_EQ(BoxMean16(src.get(), src.get(), hx, hy), ALG_OK);  // in place
            EXPECT_EQ(Pixels16(src.get()), Pixels16(dst.get()));
        }
    }
}

TEST(BoxMean16, ExtremesAndErrors) {
    // The largest window of the most negative and most positive pixels: the
    // product with the reciprocal comes within 0.3 % of the i32 range.
    for (u16 v : {u16{0x8000}, u16{0x7FFF}}) {
        // The window sum of 961 pixels at -32768 times the reciprocal 68 is -2141323264, just
        // inside the i32 limit of -2147483648. The shift then gives -32674 and not -32768, because
        // 68 is cut from 68.19.
        Buffer src = Make16(40, 40, std::vector<u16>(1600, v));
        Buffer dst = Make16(40, 40, {});
        ASSERT_EQ(BoxMean16(src.get(), dst.get(), 15, 15), ALG_OK);
        EXPECT_EQ(Pixels16(dst.get()), ReferenceBoxMean(std::vector<u16>(1600, v), 40, 40, 15, 15));
    }
    Buffer src = Make16(4, 4, std::vector<u16>(16, 1));
    Buffer bytes(ImageBufferCreate(4, 4, 1));
    Buffer small = Make16(2, 2, {});
    EXPECT_EQ(BoxMean16(nullptr, src.get(), 1, 1), ALG_ERR_NULL);
    EXPECT_EQ(BoxMean16(src.get(), nullptr, 1, 1), ALG_ERR_NULL);
    EXPECT_EQ(BoxMean16(src.get(), bytes.get(), 1, 1), ALG_ERR_ELEMENT_SIZE);
    EXPECT_EQ(BoxMean16(bytes.get(), src.get(), 1, 1), ALG_ERR_ELEMENT_SIZE);
    // A destination that is too small is reported with the element size code as well.
    EXPECT_EQ(BoxMean16(src.get(), small.get(), 1, 1), ALG_ERR_ELEMENT_SIZE);
}

TEST(BoxSumIntegral, SumsRectanglesOfAnIntegralImage) {
    std::mt19937 rng(22);
    const s32 w = 23, h = 17;
    // Each integral entry is the sum of the pixels above and to the left, its own row and column
    // included. It adds the left and upper entries and takes away the upper left one, which both
    // of them contain.
    std::vector<u32> pixels(w * h), integral(w * h);
    for (auto& p : pixels) p = rng() % 1000;
    for (s32 y = 0; y < h; ++y)
        for (s32 x = 0; x < w; ++x)
            integral[y * w + x] = pixels[y * w + x] + (x > 0 ? integral[y * w + x - 1] : 0) +
                                  (y > 0 ? integral[(y - 1) * w + x] : 0) -
                                  (x > 0 && y > 0 ? integral[(y - 1) * w + x - 1] : 0);
    // Both corners belong to the rectangle, as in the function under test.
    auto naive = [&](s32 x0, s32 y0, s32 x1, s32 y1) {
        u32 s = 0;
        for (s32 y = y0; y <= y1; ++y)
            for (s32 x = x0; x <= x1; ++x) s += pixels[y * w + x];
        return s;
    };
    for (int i = 0; i < 2000; ++i) {
        // Starts are at least 1, so that the row above and the column to the left exist for the
        // corner differences. The ends never pass w - 1 and h - 1.
        s32 x0 = 1 + rng() % (w - 1), x1 = x0 + rng() % (w - x0);
        s32 y0 = 1 + rng() % (h - 1), y1 = y0 + rng() % (h - y0);
        ASSERT_EQ(BoxSumIntegral(integral.data(), x0, y0, x1, y1, h, w), naive(x0, y0, x1, y1));
        // A rectangle from row or column 0 is summed from row or column 1.
        ASSERT_EQ(BoxSumIntegral(integral.data(), 0, 0, x1, y1, h, w), naive(1, 1, x1, y1));
        // x1 is at least 1, so moving the start from column 0 to column 1 cannot turn the
        // rectangle inside out.
        ASSERT_EQ(BoxSumIntegral(integral.data(), 0, y0, x1, y1, h, w), naive(1, y0, x1, y1));
    }
    // A start of 0 is moved to 1, but a negative one is refused with 0. The ends are inclusive, so
    // w and h themselves already lie outside.
    EXPECT_EQ(BoxSumIntegral(integral.data(), -1, 0, 3, 3, h, w), 0u);
    EXPECT_EQ(BoxSumIntegral(integral.data(), 0, -1, 3, 3, h, w), 0u);
    EXPECT_EQ(BoxSumIntegral(integral.data(), 0, 0, w, 3, h, w), 0u);
    EXPECT_EQ(BoxSumIntegral(integral.data(), 0, 0, 3, h, h, w), 0u);
    EXPECT_EQ(BoxSumIntegral(nullptr, 1, 1, 3, 3, h, w), 0u);
    // Inverted rectangles with a corner outside the image are not read.
    EXPECT_EQ(BoxSumIntegral(integral.data(), 0, 0, -1, 3, h, w), 0u);
    EXPECT_EQ(BoxSumIntegral(integral.data(), 2, 2, 3, -2, h, w), 0u);
    EXPECT_EQ(BoxSumIntegral(integral.data(), w + 1, 2, 3, 3, h, w), 0u);
    EXPECT_EQ(BoxSumIntegral(integral.data(), 2, h + 5, 3, 3, h, w), 0u);
}

// Samples p - 6 .. p + 5 of a line of n, the last five positions p - 5 ..
// the end, both clipped.
std::pair<u16, u16> ReferenceExtremes(const std::vector<u16>& line, long p) {
    const long n = static_cast<long>(line.size());
    // The window is lopsided, 12 samples with six before p and five after. Over the last five
    // positions its start moves one further on: with n = 14, p = 8 covers 2..13 but p = 9 covers
    // 4..13, so sample 3 is left out there.
    long lo = p >= n - 5 ? p - 5 : p - 6;
    long hi = std::min(p + 5, n - 1);
    lo = std::max(lo, 0L);
    // minmax_element takes an end past the last element, hence the + 1 on the inclusive hi.
    auto [mn, mx] = std::minmax_element(line.begin() + lo, line.begin() + hi + 1);
    return {*mn, *mx};
}

TEST(SlidingMinMax, BothDirectionsMatchReference) {
    std::mt19937 rng(23);
    std::vector<std::pair<u32, u32>> shapes(std::begin(kShapes), std::end(kShapes));
    // n is the number of columns, so these shapes vary the length of the horizontal lines.
    for (u32 n = 1; n <= 14; ++n) shapes.push_back({n, 3});  // lines around the window length
    for (auto [cols, rows] : shapes) {
        for (u32 range : {3u, 0xFFFFu}) {  // few values: many ties with the leaving sample
            std::vector<u16> plane = RandomPlane(rng, rows * cols, range);
            std::vector<u16> mn(plane.size()), mx(plane.size());
            ASSERT_EQ(SlidingMinMax16(plane.data(), rows, cols, mn.data(), mx.data()), ALG_OK);
            for (u32 r = 0; r < rows; ++r) {
                std::vector<u16> line(plane.begin() + r * cols, plane.begin() + (r + 1) * cols);
                for (u32 c = 0; c < cols; ++c) {
                    auto [emn, emx] = ReferenceExtremes(line, c);
                    ASSERT_EQ(mn[r * cols + c], emn) << rows << "x" << cols << " at " << r << "," << c;
                    ASSERT_EQ(mx[r * cols + c], emx) << rows << "x" << cols << " at " << r << "," << c;
                }
            }
            ASSERT_EQ(SlidingMinMaxVertical16(plane.data(), rows, cols, mn.data(), mx.data()), ALG_OK);
            // Each column is gathered into a line so that the same reference serves both
            // directions. The results keep the row-by-row layout of the plane.
            for (u32 c = 0; c < cols; ++c) {
                std::vector<u16> line;
                for (u32 r = 0; r < rows; ++r) line.push_back(plane[r * cols + c]);
                for (u32 r = 0; r < rows; ++r) {
                    auto [emn, emx] = ReferenceExtremes(line, r);
                    ASSERT_EQ(mn[r * cols + c], emn) << rows << "x" << cols << " at " << r << "," << c;
                    ASSERT_EQ(mx[r * cols + c], emx) << rows << "x" << cols << " at " << r << "," << c;
                }
            }
        }
    }
    u16 one = 5, a, b;
    EXPECT_EQ(SlidingMinMax16(nullptr, 1, 1, &a, &b), ALG_ERR_NULL);
    EXPECT_EQ(SlidingMinMaxVertical16(&one, 1, 1, nullptr, &b), ALG_ERR_NULL);
}

// Orientation written out directly: Sobel at interior pixels, window sums
// by plain loops.
std::vector<u8> ReferenceRidgeMap(const std::vector<u8>& img, long w, long h) {
    // U and V hold the squared gradient, which has twice its angle. The two flanks of a ridge have
    // opposite gradients that would cancel in a plain sum; after squaring they add up. The border
    // has no full Sobel neighbourhood and stays 0.
    std::vector<long long> U(img.size(), 0), V(img.size(), 0);
    auto p = [&](long y, long x) { return static_cast<long long>(img[y * w + x]); };
    for (long y = 1; y < h - 1; ++y) {
        for (long x = 1; x < w - 1; ++x) {
            long long gx = (p(y - 1, x + 1) + 2 * p(y, x + 1) + p(y + 1, x + 1)) -
                           (p(y - 1, x - 1) + 2 * p(y, x - 1) + p(y + 1, x - 1));
            long long gy = (p(y + 1, x - 1) + 2 * p(y + 1, x) + p(y + 1, x + 1)) -
                           (p(y - 1, x - 1) + 2 * p(y - 1, x) + p(y - 1, x + 1));
            U[y * w + x] = gx * gx - gy * gy;
            V[y * w + x] = 2 * gx * gy;
        }
    }
    std::vector<u8> out(img.size());
    for (long y = 0; y < h; ++y) {
        for (long x = 0; x < w; ++x) {
            long long su = 0, sv = 0;
            // The 13 x 13 window is clipped rather than reflected. It may include the last row and
            // column, which add only zeros, and in an image one pixel high or wide it is empty, so
            // both sums are 0.
            for (long yy = std::max(y - 6, 1L); yy <= std::min(y + 6, h - 1); ++yy)
                for (long xx = std::max(x - 6, 1L); xx <= std::min(x + 6, w - 1); ++xx) {
                    su += U[yy * w + xx];
                    sv += V[yy * w + xx];
                }
            // The sums fit: a Sobel value is at most 1020, so 169 terms of 2 * 1020 * 1020 stay
            // near 352 million.
            s32 vy = static_cast<s32>(sv), ux = static_cast<s32>(su);
            // The arctangent is the library's own, so this reference checks the gradients, sums
            // and angle mapping around it, not the arctangent itself.
            s32 a = Atan2Cordic(&vy, &ux);
            if (a < 0) a += 25736;
            // A full turn is 25736 units and scales to 180, which halves the doubled angle again:
            // half a turn, 12868, gives d = 90.
            s32 d = static_cast<s32>((static_cast<long long>(a) * 7334) >> 20);
            // The mapping reverses the direction and shifts it, staying in 0..179: d = 0 gives
            // 135, d = 90 gives 45, d = 135 gives 0 and d = 136 wraps to 179.
            out[y * w + x] = static_cast<u8>(180 - (d - 135 >= 1 ? d - 135 : d + 45));
        }
    }
    return out;
}

TEST(LocalRidgeMap, MatchesReferenceOnRandomImages) {
    std::mt19937 rng(24);
    for (auto [w, h] : kShapes) {
        std::vector<u8> img(w * h);
        for (auto& v : img) v = static_cast<u8>(rng());
        // The fill 0xEE is 238, above any valid angle, so a pixel left unwritten is caught.
        std::vector<u8> out(img.size(), 0xEE);
        ASSERT_EQ(LocalRidgeMap(img.data(), out.data(), w, h), ALG_OK);
        EXPECT_EQ(out, ReferenceRidgeMap(img, w, h)) << w << "x" << h;
        for (u8 v : out) EXPECT_LT(v, 180);
    }
}

TEST(LocalRidgeMap, StripesGiveTheirDirection) {
    // Stripes of period 8 along four directions; interior pixels report the
    // direction of the intensity change: vertical stripes 135, horizontal 45,
    // the two diagonals 90 and 0. A flat image gives 45 everywhere.
    const long n = 40;
    struct Case {
        int fx, fy;
        u8 expected;
    };
    // In the flat case both sums are 0, and the expected 45 means that Atan2Cordic must answer two
    // zeros with half a turn.
    for (const Case& c : {Case{1, 0, 135}, Case{0, 1, 45}, Case{1, 1, 90}, Case{1, -1, 0}, Case{0, 0, 45}}) {
        std::vector<u8> img(n * n);
        for (long y = 0; y < n; ++y)
            for (long x = 0; x < n; ++x)
                img[y * n + x] = static_cast<u8>(128 + 100 * std::sin(2 * M_PI * (c.fx * x + c.fy * y) / 8.0));
        std::vector<u8> out(img.size());
        ASSERT_EQ(LocalRidgeMap(img.data(), out.data(), n, n), ALG_OK);
        // A result depends on pixels up to 7 away, 6 for the window and 1 for Sobel, so from 10 to
        // 29 the border plays no part. The tolerance does not wrap: near 0 a result of 1 passes
        // but 179 fails.
        for (long y = 10; y < 30; ++y)
            for (long x = 10; x < 30; ++x) ASSERT_NEAR(out[y * n + x], c.expected, 1) << c.fx << "," << c.fy;
    }
    EXPECT_EQ(LocalRidgeMap(nullptr, nullptr, 3, 3), ALG_ERR_NULL);
}

}  // namespace
