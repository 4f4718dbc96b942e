// Characterisation of the toolkit routines that the hot paths of keypoint
// detection, extraction and preprocessing run: their exact outputs on many
// fixed random inputs (edge sizes, extreme values, every kernel id, in-place
// and reshaping calls) are pinned as CRC-32s. The reference tests say what
// the routines compute; these pins make sure that a faster version computes
// the same bits, including the roundings and wraps the references leave out.
// A changed pin is a changed result: update it only with a reason.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <random>
#include <vector>

#include "preprocess/filters.h"
#include "preprocess/fixmath.h"
#include "toolkit_test_util.h"

using namespace toolkit_test;

namespace {


// The generator's raw words only (no distribution objects), so the inputs
// are the same with every standard library.
struct Random {
    // One engine feeds each draw of a test, so adding, removing or reordering a draw changes the
    // inputs that follow it, and with them the pin.
    std::mt19937 rng;
    explicit Random(u32 seed) : rng(seed) {}
    u32 Next() { return static_cast<u32>(rng()); }
    u64 Next64() { return static_cast<u64>(Next()) << 32 | Next(); }
    // A value of a random bit length 0..bits, so that small and large
    // magnitudes are equally common.
    u64 Scaled(u32 bits) {
        const u32 length = Next() % (bits + 1);
        // Length 0 is handled apart because shifting a 64-bit value by 64 is undefined. Length 3
        // shifts by 61 and gives 0..7; length 64 shifts by 0 and keeps the whole word.
        return length == 0 ? 0 : Next64() >> (64 - length);
    }
    s32 ScaledSigned32() {
        // Scaled(31) is at most 2^31 - 1, so the negation in 64 bits and the cast back both fit.
        // INT_MIN cannot come out of here; the arctangent test lists it by hand.
        const s64 m = static_cast<s64>(Scaled(31));
        return static_cast<s32>((Next() & 1) != 0 ? -m : m);
    }
    // Takes one draw per pixel whatever the mode, so the choice of mode does not shift the later
    // inputs. Callers reduce a mix of shape and case to 0..3, which spreads the four kinds of
    // image over the shapes.
    std::vector<u16> Plane(size_t n, u32 mode) {
        std::vector<u16> v(n);
        for (auto& x : v) {
            const u32 r = Next();
            switch (mode) {
                case 0: x = static_cast<u16>(r); break;                   // any value
                case 1: x = static_cast<u16>((r & 0xFF) << 8); break;     // grey x 256
                case 2: x = static_cast<u16>(0xFFF0 | (r & 15)); break;   // near the top
                default: x = static_cast<u16>((r & 7) == 0 ? 0xFFFF : 0); // sparse peaks
            }
        }
        return v;
    }
};

void ExpectPin(const char* name, u32 actual, u32 expected) {
    // The actual value is printed in hex, the form in which the pins are written, so the two can
    // be compared directly.
    EXPECT_EQ(actual, expected) << name << ": 0x" << std::hex << actual;
}

struct Shape {
    u32 w, h;
};
// Lines of one and two pixels, lines shorter than a kernel half (the mirror
// bounces more than once), the sensor sizes and the largest image.
constexpr Shape kShapes[] = {{1, 1},  {1, 9},   {9, 1},    {2, 2},   {2, 7},   {3, 17}, {13, 7},
                             {5, 31}, {16, 16}, {104, 88}, {80, 64}, {176, 54}, {132, 112}, {140, 140}, {200, 3}};

// The ids run in four blocks with gaps between them, 11 + 6 + 9 + 9 = 35 in all. With the 15
// shapes that makes 525 cases for the table-kernel test.
std::vector<s32> TableIds() {
    std::vector<s32> ids;
    for (s32 i = 0; i <= 10; ++i) ids.push_back(i);
    for (s32 i = 100; i <= 105; ++i) ids.push_back(i);
    for (s32 i = 200; i <= 208; ++i) ids.push_back(i);
    for (s32 i = 300; i <= 308; ++i) ids.push_back(i);
    return ids;
}

TEST(ToolkitPins, FilterSeparableTableKernels) {
    Random r(101);
    Digest d;
    for (s32 id : TableIds()) {
        for (const Shape& s : kShapes) {
            // Id 10 on a 9-pixel-wide image gives 19 % 4 = 3, the sparse peaks; the next id on the
            // same shape gets another kind of image.
            const std::vector<u16> in = r.Plane(s.w * s.h, static_cast<u32>(id + s.w) % 4);
            Buffer src = Make16(s.w, s.h, in);
            Buffer dst = Make16(s.w, s.h, {});
            // The window is all ones here and 3 x 3 in the in-place call, so the pin covers a
            // table id with either argument. This call has to come first, because the in-place one
            // overwrites src.
            FilterSeparable(src.get(), dst.get(), ~u64{0}, id, 0, 0);
            d.Vector(Pixels16(dst.get()));
            // In place.
            FilterSeparable(src.get(), src.get(), PackU32Pair(3, 3), id, 0, 0);
            d.Vector(Pixels16(src.get()));
        }
    }
    ExpectPin("table kernels", d.crc, 0x07C5AA18u);
}

TEST(ToolkitPins, FilterSeparableGaussians) {
    Random r(102);
    Digest d;
    // The sigmas are held as unsigned bit patterns and cast to s32 for GaussKernelMake: 0xFFFF0000
    // becomes -65536 and 0x80000000 becomes INT_MIN.
    struct Case {
        s32 ww, wh;
        u32 sigma, sigma2;
    };
    // Odd and even windows, one-tap sides, windows longer than the image,
    // zero and negative sigmas, and wide ones whose taps round to more than
    // 65536 (saturating outputs).
    const Case cases[] = {{5, 5, 65536, 65536},   {3, 7, 45000, 120000},      {4, 6, 65536, 30000},
                          {1, 7, 0, 98304},       {7, 1, 98304, 0},           {2, 2, 20000, 20000},
                          {15, 15, 163840, 163840}, {31, 9, 1u << 20, 300000}, {9, 31, 0xFFFF0000u, 70000},
                          {6, 5, 5u << 20, 1u << 22}, {11, 3, 1, 2},          {5, 5, 0x80000000u, 65536}};
    for (const Case& c : cases) {
        for (const Shape& s : kShapes) {
            const std::vector<u16> in = r.Plane(s.w * s.h, (s.h + static_cast<u32>(c.ww)) % 4);
            Buffer src = Make16(s.w, s.h, in);
            Buffer dst = Make16(s.w, s.h, {});
            // Id -1 asks for a Gaussian built from the window and the two sigmas instead of a
            // table kernel.
            FilterSeparable(src.get(), dst.get(), PackU32Pair(static_cast<u32>(c.ww), static_cast<u32>(c.wh)), -1,
                            c.sigma, c.sigma2);
            d.Vector(Pixels16(dst.get()));
        }
        // The horizontal kernel is also pinned by itself, so a changed tap counts even where the
        // filtered pixels round to the same values.
        KernelRecord k = GaussKernelMake(ALG_TYPE_U16C1, static_cast<u32>(c.ww), static_cast<s32>(c.sigma));
        // The length goes into the digest ahead of the taps, so kernels of different lengths
        // cannot run together unnoticed. The release comes last because the taps are read through
        // the record.
        d.Value(k.length);
        d.Bytes(k.coefficients, k.length * sizeof(s32));
        GaussKernelRelease(&k);
    }
    // 41 lengths, zero and even ones included, times 8 sigmas make 328 kernels; the last sigma is
    // -1 after the cast.
    for (u32 length = 0; length <= 40; ++length) {
        for (u32 sigma : {0u, 1u, 30000u, 65536u, 100000u, 400000u, 1u << 24, 0xFFFFFFFFu}) {
            KernelRecord k = GaussKernelMake(ALG_TYPE_U16C1, length, static_cast<s32>(sigma));
            d.Value(k.length);
            d.Bytes(k.coefficients, k.length * sizeof(s32));
            GaussKernelRelease(&k);
        }
    }
    ExpectPin("Gaussian windows", d.crc, 0xF1873679u);
}

TEST(ToolkitPins, FilterSeparableCopiesReshapesAndRefusals) {
    Random r(103);
    Digest d;
    const std::vector<u16> in = r.Plane(23 * 11, 0);
    // One-pixel, zero and negative sides: 0xFFFFFFFD is -3 when read as signed.
    for (u64 window : {PackU32Pair(1, 1), PackU32Pair(0, 5), PackU32Pair(5, 0), PackU32Pair(0xFFFFFFFDu, 3)}) {
        // A Gaussian, a table kernel, and two ids just past the blocks 0..10 and 300..308 of
        // TableIds.
        for (s32 id : {-1, 7, 11, 309}) {
            Buffer src = Make16(23, 11, in);
            // The fill makes an untouched destination distinguishable from a zeroed one or a copy
            // of the source.
            Buffer dst = Make16(23, 11, std::vector<u16>(23 * 11, 0x5A5A));
            FilterSeparable(src.get(), dst.get(), window, id, 65536, 65536);
            d.Vector(Pixels16(dst.get()));
        }
    }
    // A larger destination takes the source's shape; a smaller one is left.
    for (s32 id : {0, 8, 304}) {
        Buffer src = Make16(23, 11, in);
        // 900 pixels have room for the 23 x 11 = 253 of the source. The shape is digested before
        // the pixels, so the reshaping itself is pinned.
        Buffer big = Make16(30, 30, std::vector<u16>(900, 0x1111));
        FilterSeparable(src.get(), big.get(), ~u64{0}, id, 0, 0);
        d.Value(big->width);
        d.Value(big->height);
        d.Vector(Pixels16(big.get()));
        Buffer small = Make16(5, 5, std::vector<u16>(25, 0x2222));
        FilterSeparable(src.get(), small.get(), ~u64{0}, id, 0, 0);
        d.Value(small->width);
        d.Vector(Pixels16(small.get()));
    }
    ExpectPin("copies and refusals", d.crc, 0xEED31920u);
}

TEST(ToolkitPins, SquareRoots) {
    Random r(104);
    Digest d;
    for (u32 x = 0; x < 70000; ++x) d.Value(ISqrt32(x));
    // Steps of 7 end at k = 65534, so the squares and (k + 1)^2 - 1 fit in 32 bits. For k = 7 the
    // inputs are 49, 48 and 63, the two edges of root 7 and the value just below. For k = 0, sq -
    // 1 wraps to 0xFFFFFFFF.
    for (u32 k = 0; k <= 65535; k += 7) {
        const u32 sq = k * k;
        d.Value(ISqrt32(sq));
        d.Value(ISqrt32(sq - 1));
        d.Value(ISqrt32(sq + 2 * k));  // (k + 1)^2 - 1
    }
    // 0xFFFE0001 is 65535 squared, the largest square in 32 bits, and the value after it is one
    // less.
    for (u32 x : {0xFFFFFFFFu, 0xFFFE0001u, 0xFFFE0000u, 0x80000000u, 0x7FFFFFFFu}) d.Value(ISqrt32(x));
    for (int i = 0; i < 300000; ++i) d.Value(ISqrt32(static_cast<u32>(r.Scaled(32))));
    for (int i = 0; i < 200000; ++i) d.Value(ISqrt64(r.Scaled(64)));
    // k runs 1, 4, 13, 40 and so on; staying below 2^32 keeps k * k within 64 bits, and starting
    // at 1 keeps k * k - 1 from wrapping.
    for (u64 k = 1; k < (u64{1} << 32); k = k * 3 + 1) {
        d.Value(ISqrt64(k * k));
        d.Value(ISqrt64(k * k - 1));
    }
    for (u64 x : {~u64{0}, ~u64{0} - 1, u64{0xFFFFFFFE00000001ull}, u64{0xFFFFFFFE00000000ull}, u64{1} << 63})
        d.Value(ISqrt64(x));
    ExpectPin("square roots", d.crc, 0x5FCC165Bu);
}

TEST(ToolkitPins, Arctangents) {
    Random r(105);
    Digest d;
    // Both routines take their arguments by pointer and may change them, so each gets fresh
    // copies, and what they leave behind is pinned along with the angle.
    auto one = [&d](s32 y, s32 x) {
        s32 yy = y, xx = x;
        d.Value(Atan2Cordic(&yy, &xx));
        d.Value(yy);
        d.Value(xx);
        yy = y;
        xx = x;
        d.Value(Atan2CordicFast(&yy, &xx));
        d.Value(yy);
        d.Value(xx);
    };
    // All 6561 pairs around the origin: four quadrants, both axes, the diagonals and (0, 0).
    for (s32 y = -40; y <= 40; ++y) {
        for (s32 x = -40; x <= 40; ++x) one(y, x);
    }
    const s32 extremes[] = {0, 1, -1, INT_MAX, INT_MIN, INT_MIN + 1, 524287 * 4096, -524288 * 4096, 1 << 30};
    for (s32 y : extremes) {
        for (s32 x : extremes) one(y, x);
    }
    for (int i = 0; i < 300000; ++i) one(r.ScaledSigned32(), r.ScaledSigned32());
    // The gradients of keypoint detection: clamped differences times 4096.
    for (int i = 0; i < 100000; ++i) {
        // Each difference lies in -262144..262143, so times 4096 it stays within -2^30..2^30 -
        // 4096 and cannot overflow.
        const s32 dx = static_cast<s32>(r.Scaled(19)) - 262144, dy = static_cast<s32>(r.Scaled(19)) - 262144;
        one(dy * 4096, dx * 4096);
    }
    ExpectPin("arctangents", d.crc, 0xF7C264FCu);
}

TEST(ToolkitPins, SinesPowersAndExponentials) {
    Random r(106);
    Digest d;
    for (s32 a = -60000; a <= 60000; ++a) {
        s32 s = 0, c = 0;
        SinCosCordic(a, &s, &c);
        d.Value(s);
        d.Value(c);
    }
    for (int i = 0; i < 100000; ++i) {
        s32 s = 0, c = 0;
        SinCosCordic(static_cast<s32>(r.Next()), &s, &c);
        d.Value(s);
        d.Value(c);
    }
    for (s32 x = -(1 << 21); x <= (1 << 21); x += 13) d.Value(FixedPow2(x));
    for (int i = 0; i < 100000; ++i) d.Value(FixedPow2(r.ScaledSigned32()));
    for (u32 x = 0; x <= 800000; x += 3) d.Value(FixedExp(x));
    for (int i = 0; i < 100000; ++i) d.Value(FixedExpNegInv(r.ScaledSigned32()));
    for (int i = 0; i < 100000; ++i) {
        const s64 x = static_cast<s64>(r.Scaled(40));
        // About one argument in eight is negated, to pin the result for negative input as well.
        d.Value(AlgSqrtCordic((r.Next() & 7) == 0 ? -x : x));
    }
    for (int i = 0; i < 10000; ++i) {
        // 21 of the 41 possible lengths give less than 2^20, so about half of the divisors are
        // negative; the rest reach almost 2^40.
        const s64 a = static_cast<s64>(r.Next64()), b = static_cast<s64>(r.Scaled(40)) - (s64{1} << 20);
        d.Value(DivSafe64(a, b));
    }
    ExpectPin("sines, powers, exponentials", d.crc, 0xEFAC9B21u);
}

TEST(ToolkitPins, BoxMeansExtremaAndRidgeMap) {
    Random r(107);
    Digest d;
    for (const Shape& s : kShapes) {
        const std::vector<u16> in = r.Plane(s.w * s.h, s.w % 4);
        for (u32 half : {0u, 1u, 3u, 7u, 15u, 40u}) {
            Buffer src = Make16(s.w, s.h, in);
            Buffer dst = Make16(s.w, s.h, {});
            // The second half differs from the first except at 0: halves 7 and 15 are paired with
            // 21 % 17 = 4 and 45 % 17 = 11. A half of 40 spans 81 pixels, more than many of the
            // shapes have.
            d.Value(BoxMean16(src.get(), dst.get(), half, (half * 3) % 17));
            d.Vector(Pixels16(dst.get()));
        }
        std::vector<u16> mn(in.size()), mx(in.size());
        // The sliding extrema take the height before the width, LocalRidgeMap below the width
        // before the height. The non-square shapes make a swap show up in the pin.
        SlidingMinMax16(in.data(), s.h, s.w, mn.data(), mx.data());
        d.Vector(mn);
        d.Vector(mx);
        SlidingMinMaxVertical16(in.data(), s.h, s.w, mn.data(), mx.data());
        d.Vector(mn);
        d.Vector(mx);
        std::vector<u8> bytes(in.size()), orientation(in.size());
        // Keeps the high byte: grey x 256 planes give back their grey, and planes near the top
        // become a flat image of 255.
        for (size_t i = 0; i < in.size(); ++i) bytes[i] = static_cast<u8>(in[i] >> 8);
        d.Value(LocalRidgeMap(bytes.data(), orientation.data(), s.w, s.h));
        d.Vector(orientation);
    }
    // Integral sums of a random inclusive integral image.
    std::vector<u32> integral(40 * 30);
    // These are unrelated words, not running sums, so they need not grow along rows or columns as
    // a true integral image does.
    for (auto& v : integral) v = r.Next();
    for (int i = 0; i < 5000; ++i) {
        // x runs over -2..41 for columns 0..39 and y over -2..31 for rows 0..29, so corners fall
        // outside on either side, and the first may lie beyond the second.
        const s32 x0 = static_cast<s32>(r.Next() % 44) - 2, x1 = static_cast<s32>(r.Next() % 44) - 2;
        const s32 y0 = static_cast<s32>(r.Next() % 34) - 2, y1 = static_cast<s32>(r.Next() % 34) - 2;
        d.Value(BoxSumIntegral(integral.data(), x0, y0, x1, y1, 30, 40));
    }
    ExpectPin("box means, extrema, ridge map", d.crc, 0x40AC806Au);
}

TEST(ToolkitPins, LabellingTopValuesAndSort) {
    Random r(108);
    Digest d;
    for (const Shape& s : kShapes) {
        for (u32 percent : {0u, 20u, 45u, 60u, 100u}) {
            std::vector<u8> mask(s.w * s.h);
            // Set pixels take any value 1..255, not just 1, and cost a second draw; unset ones
            // cost one.
            for (auto& m : mask) m = r.Next() % 100 < percent ? static_cast<u8>(1 + r.Next() % 255) : 0;
            std::vector<u32> labels(mask.size());
            for (s32 connectivity : {4, 8}) {
                d.Value(LabelComponents(mask.data(), s.h, s.w, labels.data(), connectivity));
                d.Vector(labels);
                // Made anew for each call and digested whole, so entries the call leaves alone
                // count as zero.
                std::vector<u32> areas(40);
                d.Value(LabelComponentsStats(mask.data(), s.h, s.w, labels.data(), areas.data(),
                                             PackU32Pair(static_cast<u32>(connectivity), s.w / 5),
                                             PackU32Pair(s.h / 6, 30)));
                d.Vector(labels);
                d.Vector(areas);
            }
            d.Value(LabelBrightAreas(mask.data(), s.h, s.w, labels.data()));
            d.Vector(labels);
        }
    }
    for (int i = 0; i < 2000; ++i) {
        std::vector<u32> values(1 + r.Next() % 80);
        // Three values in four are below 50, so ties are frequent; the others can be any 32-bit
        // word.
        for (auto& v : values) v = (r.Next() & 3) == 0 ? r.Next() : r.Next() % 50;
        std::vector<u32> indices(10, 0xEEEEEEEEu);
        const s32 k = static_cast<s32>(r.Next() % 12);
        const s32 floor = static_cast<s32>(r.Next() % 60) - 10;
        // Takes the index of the last value, where QuickSortU32 takes the count. The marker
        // 0xEEEEEEEE shows which index slots were not written, and the values are digested again
        // in case the call rearranged them.
        TopValues(values.data(), static_cast<s32>(values.size()) - 1, indices.data(), k, floor);
        d.Vector(indices);
        d.Vector(values);
        QuickSortU32(values.data(), static_cast<u32>(values.size()));
        d.Vector(values);
    }
    ExpectPin("labelling, top values, sort", d.crc, 0x72888EC5u);
}

}  // namespace
