// Separable filtering, box means and integral sums, sliding extrema and the
// ridge-orientation map.
//
// Edges: every routine that reads outside an image mirrors it without
// repeating the edge pixel (index -1 reads 1, index n reads n - 2), as a
// periodic reflection so that offsets beyond the image stay inside; a line
// of one pixel reads that pixel.
#include "preprocess/filters.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "algorithm/alg_glue.h"
#include "preprocess/fixmath.h"
#include "preprocess/lanes.h"

namespace {

s64 Mirror(s64 i, s64 n) {
    if (n <= 1) return 0;
    s64 period = 2 * (n - 1);
    i %= period;
    if (i < 0) i += period;
    return i < n ? i : period - i;
}

u64 PixelCount(const ImageBuffer* image) { return static_cast<u64>(image->width) * image->height; }

bool Is16Bit(const ImageBuffer* image) {
    return image != nullptr && image->data != nullptr && image->elementSize == 2 &&
           image->byteSize >= PixelCount(image) * 2;
}

// Gives dest the source's header (and pixels) when their sizes differ; false
// when dest's block cannot hold the source.
bool TakeOverShape(const ImageBuffer* source, ImageBuffer* dest) {
    if (dest->width == source->width && dest->height == source->height) return true;
    if (dest->byteSize < source->byteSize) return false;
    ImageBuffer* handle = dest;
    ImageBufferCopy(source, &handle);
    return true;
}

void CopyPixels(const ImageBuffer* source, ImageBuffer* dest) {
    if (source->data != dest->data) AlgMemCopy(dest->data, source->data, static_cast<u32>(PixelCount(source) * 2));
}

// True when a sum of taps x 16-bit samples always fits a u32: non-negative
// taps summing to at most 65537 (every table kernel). The sum is then at
// most 65535 x 65537 = 2^32 - 1, so its top 16 bits never exceed 65535.
bool FitsU32(const s32* taps, u32 tapCount) {
    s64 sum = 0;
    for (u32 j = 0; j < tapCount; ++j) {
        if (taps[j] < 0) return false;
        sum += taps[j];
    }
    return sum <= 65537;
}

// True when every tap fits 16 bits as well (all but a delta of 65536): the
// products are then 16 x 16-bit ones, which vector units multiply directly.
bool Fits16(const s32* taps, u32 tapCount) {
    for (u32 j = 0; j < tapCount; ++j) {
        if (taps[j] > 0xFFFF) return false;
    }
    return FitsU32(taps, tapCount);
}

// Outputs per block: two halves of kLanes. Fixed counts let the compiler run
// each half as vector code with its sums in registers; lines are worked in
// whole blocks over buffers padded to a multiple of kBlock.
constexpr u32 kLanes = 8;
constexpr u32 kBlock = 2 * kLanes;

u32 RoundUpToBlock(u32 n) { return (n + kBlock - 1) / kBlock * kBlock; }

// One block of outputs: the sum of rows[j][offset + x] x tap j over the taps,
// floor(sum >> 16) kept in 0..65535, written to out[x], x < kBlock. Tap j
// is given kLanes times (tapLanes[j * kLanes + lane]), so that it is read
// as a vector instead of being spread over one on every step.
template <typename Tap, typename Acc>
void WeightedBlock(const u16* const* rows, const Tap* tapLanes, u32 tapCount, u32 offset, u16* out) {
    Acc low[kLanes] = {};
    Acc high[kLanes] = {};
    for (u32 j = 0; j < tapCount; ++j) {
        const u16* row = rows[j] + offset;
        const Tap* tap = tapLanes + j * kLanes;
        for (u32 x = 0; x < kLanes; ++x) low[x] += static_cast<Acc>(row[x]) * static_cast<Acc>(tap[x]);
        for (u32 x = 0; x < kLanes; ++x) high[x] += static_cast<Acc>(row[kLanes + x]) * static_cast<Acc>(tap[x]);
    }
    auto narrow = [](Acc sum) {
        if constexpr (sizeof(Acc) == 4) {
            return static_cast<u16>(sum >> 16);  // at most 65535 (FitsU32)
        } else {
            const s64 value = static_cast<s64>(sum >> 16);
            return static_cast<u16>(value < 0 ? 0 : (value > 0xFFFF ? 0xFFFF : value));
        }
    };
    for (u32 x = 0; x < kLanes; ++x) out[x] = narrow(low[x]);
    for (u32 x = 0; x < kLanes; ++x) out[kLanes + x] = narrow(high[x]);
}

// Both passes in whole blocks: rows are filtered into a row-pass image whose
// `stride` is the width rounded up to whole blocks, columns from it straight
// into the destination, the last partial block of a row through a spare
// line; the padding lanes are computed and dropped. The taps come as lanes
// (TapsAs). Tap is u16 with u32 sums, u32 with u32 sums, or s64 with s64
// sums (kernels whose sums may not fit 32 bits).
template <typename Tap, typename Acc>
void Separable(const u16* in, u16* out, u32 width, u32 height, const Tap* rowLanes, u32 rowCount,
               const Tap* columnLanes, u32 columnCount) {
    const u32 stride = RoundUpToBlock(width);
    const u32 paddedLength = stride + rowCount - 1;
    // Not cleared: every element is written before it is read.
    std::unique_ptr<u16[]> work(new u16[static_cast<size_t>(stride) * height + paddedLength + kBlock]);
    u16* rowPass = work.get();
    u16* padded = rowPass + static_cast<size_t>(stride) * height;
    u16* line = padded + paddedLength;
    std::vector<const u16*> sources(rowCount > columnCount ? rowCount : columnCount);
    // Along rows: tap j reads the mirrored row shifted by j - anchor.
    const s64 rowAnchor = (static_cast<s64>(rowCount) - 1) / 2;
    for (u32 j = 0; j < rowCount; ++j) sources[j] = padded + j;
    for (u32 i = width + rowCount - 1; i < paddedLength; ++i) padded[i] = 0;
    // The mirrored samples before and after each row (the line's own ones
    // are copied in between).
    const s64 rowAfter = static_cast<s64>(rowCount) - 1 - rowAnchor;
    std::vector<u32> before(static_cast<size_t>(rowAnchor));
    std::vector<u32> after(static_cast<size_t>(rowAfter));
    for (s64 i = 0; i < rowAnchor; ++i) before[i] = static_cast<u32>(Mirror(i - rowAnchor, width));
    for (s64 i = 0; i < rowAfter; ++i) after[i] = static_cast<u32>(Mirror(width + i, width));
    for (u32 y = 0; y < height; ++y) {
        const u16* source = in + static_cast<u64>(y) * width;
        for (s64 i = 0; i < rowAnchor; ++i) padded[i] = source[before[i]];
        std::memcpy(padded + rowAnchor, source, static_cast<size_t>(width) * 2);
        for (s64 i = 0; i < rowAfter; ++i) padded[rowAnchor + width + i] = source[after[i]];
        u16* target = rowPass + static_cast<u64>(y) * stride;
        for (u32 x = 0; x < stride; x += kBlock) {
            WeightedBlock<Tap, Acc>(sources.data(), rowLanes, rowCount, x, target + x);
        }
    }
    // Along columns: tap j reads the mirrored row y + j - anchor.
    const s64 columnAnchor = (static_cast<s64>(columnCount) - 1) / 2;
    for (u32 y = 0; y < height; ++y) {
        for (u32 j = 0; j < columnCount; ++j) {
            const s64 at = static_cast<s64>(y) + j - columnAnchor;
            sources[j] = rowPass + (at >= 0 && at < height ? at : Mirror(at, height)) * stride;
        }
        // Whole blocks straight into the image, the last partial one through
        // the padded line.
        u16* target = out + static_cast<u64>(y) * width;
        u32 x = 0;
        for (; x + kBlock <= width; x += kBlock) {
            WeightedBlock<Tap, Acc>(sources.data(), columnLanes, columnCount, x, target + x);
        }
        if (x < width) {
            WeightedBlock<Tap, Acc>(sources.data(), columnLanes, columnCount, x, line);
            std::memcpy(target + x, line, static_cast<size_t>(width - x) * 2);
        }
    }
}

// The taps in the type the chosen path multiplies with, each kLanes times.
template <typename Tap>
std::vector<Tap> TapsAs(const s32* taps, u32 count) {
    std::vector<Tap> lanes(static_cast<size_t>(count) * kLanes);
    for (u32 j = 0; j < count; ++j) {
        for (u32 x = 0; x < kLanes; ++x) lanes[j * kLanes + x] = static_cast<Tap>(taps[j]);
    }
    return lanes;
}

template <typename Tap, typename Acc>
void SeparableAs(const u16* in, u16* out, u32 width, u32 height, const s32* rowTaps, u32 rowCount,
                 const s32* columnTaps, u32 columnCount) {
    const std::vector<Tap> rows = TapsAs<Tap>(rowTaps, rowCount);
    const std::vector<Tap> columns = TapsAs<Tap>(columnTaps, columnCount);
    Separable<Tap, Acc>(in, out, width, height, rows.data(), rowCount, columns.data(), columnCount);
}

// The window of position p on a line of n samples: p - 6 .. p + 5, the last
// five positions p - 5 .. the end, clipped to the line. Inside, from p = 6
// to n - 6, it is always the 12 samples from p - 6.
void SlidingWindow(s64 p, s64 n, s64* lo, s64* hi) {
    *lo = p >= n - 5 ? p - 5 : p - 6;
    if (*lo < 0) *lo = 0;
    *hi = p + 5 < n ? p + 5 : n - 1;
}

// Sliding extremes inside the lines are built from extremes of 4: with
// q(i) the extreme of samples i .. i + 3, the window p - 6 .. p + 5 is
// q(p - 6), q(p - 2) and q(p + 2). Both steps work on samples `stride`
// apart (1 along a row, the row length down a column) for x < count, at
// most kBlock; a whole block (count fixed) runs as vector code over x.
u16 Min(u16 a, u16 b) { return a < b ? a : b; }
u16 Max(u16 a, u16 b) { return a > b ? a : b; }

template <bool kWholeBlock>
void Extremes4(const u16* first, u64 stride, u16* __restrict low, u16* __restrict high, u32 partCount) {
    const u32 count = kWholeBlock ? kBlock : partCount;
    const u16* a = first;
    const u16* b = first + stride;
    const u16* c = first + 2 * stride;
    const u16* d = first + 3 * stride;
    for (u32 x = 0; x < count; ++x) {
        low[x] = Min(Min(a[x], b[x]), Min(c[x], d[x]));
        high[x] = Max(Max(a[x], b[x]), Max(c[x], d[x]));
    }
}

template <bool kWholeBlock>
void Extremes12(const u16* low, const u16* high, u64 stride, u16* __restrict minimum, u16* __restrict maximum,
                u32 partCount) {
    const u32 count = kWholeBlock ? kBlock : partCount;
    for (u32 x = 0; x < count; ++x) {
        minimum[x] = Min(Min(low[x], low[x + 4 * stride]), low[x + 8 * stride]);
        maximum[x] = Max(Max(high[x], high[x + 4 * stride]), high[x + 8 * stride]);
    }
}

// Runs step(x, count) over 0 .. n - 1 in whole blocks, then the rest.
template <typename Step>
void OverBlocks(u64 n, Step step) {
    u64 x = 0;
    for (; x + kBlock <= n; x += kBlock) step.template operator()<true>(x, kBlock);
    if (x < n) step.template operator()<false>(x, static_cast<u32>(n - x));
}

// Positions 0..5 and n - 5 .. n - 1 of one line: for n >= 12 their windows
// are 0 .. p + 5 and p - 5 .. n - 1, extremes of a growing prefix and
// suffix; a shorter line is worked window by window.
void SlidingEdges(const u16* line, u32 n, u64 step, u16* minimum, u16* maximum) {
    auto at = [line, step](s64 i) { return line[i * step]; };
    if (n < 12) {
        for (s64 p = 0; p < n; ++p) {
            s64 lo;
            s64 hi;
            SlidingWindow(p, n, &lo, &hi);
            u16 mn = 0xFFFF;
            u16 mx = 0;
            for (s64 i = lo; i <= hi; ++i) {
                mn = Min(mn, at(i));
                mx = Max(mx, at(i));
            }
            minimum[p * step] = mn;
            maximum[p * step] = mx;
        }
        return;
    }
    u16 mn = at(0);
    u16 mx = mn;
    for (s64 i = 1; i <= 10; ++i) {
        mn = Min(mn, at(i));
        mx = Max(mx, at(i));
        if (i >= 5) {
            minimum[(i - 5) * step] = mn;
            maximum[(i - 5) * step] = mx;
        }
    }
    const s64 last = static_cast<s64>(n) - 1;
    mn = at(last);
    mx = mn;
    for (s64 i = last - 1; i >= last - 9; --i) {
        mn = Min(mn, at(i));
        mx = Max(mx, at(i));
        if (i <= last - 5) {
            minimum[(i + 5) * step] = mn;
            maximum[(i + 5) * step] = mx;
        }
    }
}

}  // namespace

extern "C" {

u64 PackU32Pair(u32 low, u32 high) { return static_cast<u64>(low) | static_cast<u64>(high) << 32; }

void AssertStub(s32) {}

KernelRecord GaussKernelMake(u32 typeCode, u32 length, s32 sigma) {
    KernelRecord kernel = {1, 0, typeCode, nullptr};
    if (length == 0) return kernel;
    auto* weights = static_cast<s32*>(std::malloc(static_cast<size_t>(length) * sizeof(s32)));
    if (weights == nullptr) return kernel;
    const s64 half = (static_cast<s64>(length) - 1) / 2;
    // 1 / (2 sigma^2) in Q16: sigma^2 is Q32, so 2^48 / (2 sigma^2).
    u64 magnitude = sigma < 0 ? 0 - static_cast<u64>(static_cast<s64>(sigma)) : static_cast<u64>(sigma);
    u64 twoSigmaSquared = 2 * magnitude * magnitude;
    u64 inverse = twoSigmaSquared == 0 ? 0 : (static_cast<u64>(1) << 48) / twoSigmaSquared;
    u64 total = 0;
    for (u32 j = 0; j < length; ++j) {
        u64 p = static_cast<u64>(j > half ? j - half : half - j);
        u64 p2 = p * p;
        u32 w;
        if (sigma == 0) {
            w = p == 0 ? 65536 : 0;
        } else if (p2 != 0 && inverse > 726816 / p2) {
            w = 0;  // e^-x is 0 in Q16 beyond 726816
        } else {
            w = FixedExpNegInv(static_cast<s32>(p2 * inverse));
        }
        weights[j] = static_cast<s32>(w);
        total += w;
    }
    for (u32 j = 0; j < length; ++j) {
        weights[j] = static_cast<s32>((static_cast<u64>(weights[j]) * 65536 + total / 2) / total);
    }
    kernel.length = length;
    kernel.coefficients = weights;
    return kernel;
}

void GaussKernelRelease(KernelRecord* kernel) {
    if (kernel == nullptr) return;
    std::free(kernel->coefficients);
    kernel->coefficients = nullptr;
    kernel->length = 0;
}

void FilterSeparable(const ImageBuffer* source, ImageBuffer* dest, u64 window, s32 kernelId, u32 sigma, u32 sigma2) {
    if (!Is16Bit(source) || dest == nullptr || dest->data == nullptr || dest->elementSize != 2) return;
    const s32 windowWidth = static_cast<s32>(static_cast<u32>(window));
    const s32 windowHeight = static_cast<s32>(static_cast<u32>(window >> 32));
    const bool copyOnly =
        (windowWidth == 1 && windowHeight == 1) || (kernelId < 0 && (windowWidth <= 0 || windowHeight <= 0));
    const s32* entry = kernelId >= 0 ? KernelTableEntry(kernelId) : nullptr;
    if (!copyOnly && kernelId >= 0 && entry == nullptr) return;
    if (!TakeOverShape(source, dest) || !Is16Bit(dest)) return;
    if (copyOnly) {
        CopyPixels(source, dest);
        return;
    }
    KernelRecord rowKernel = {1, 0, ALG_TYPE_U16C1, nullptr};
    KernelRecord columnKernel = rowKernel;
    const s32* rowTaps;
    const s32* columnTaps;
    u32 rowCount;
    u32 columnCount;
    if (entry != nullptr) {
        rowTaps = columnTaps = entry + 1;
        rowCount = columnCount = static_cast<u32>(entry[0]);
    } else {
        rowKernel = GaussKernelMake(ALG_TYPE_U16C1, static_cast<u32>(windowWidth), static_cast<s32>(sigma));
        columnKernel = GaussKernelMake(ALG_TYPE_U16C1, static_cast<u32>(windowHeight), static_cast<s32>(sigma2));
        rowTaps = rowKernel.coefficients;
        columnTaps = columnKernel.coefficients;
        rowCount = rowKernel.length;
        columnCount = columnKernel.length;
    }
    if (rowCount != 0 && columnCount != 0 && source->width != 0 && source->height != 0) {
        const auto* in = reinterpret_cast<const u16*>(source->data);
        auto* out = reinterpret_cast<u16*>(dest->data);
        try {
            const u32 w = source->width;
            const u32 h = source->height;
            if (Fits16(rowTaps, rowCount) && Fits16(columnTaps, columnCount)) {
                SeparableAs<u16, u32>(in, out, w, h, rowTaps, rowCount, columnTaps, columnCount);
            } else if (FitsU32(rowTaps, rowCount) && FitsU32(columnTaps, columnCount)) {
                SeparableAs<u32, u32>(in, out, w, h, rowTaps, rowCount, columnTaps, columnCount);
            } else {
                SeparableAs<s64, s64>(in, out, w, h, rowTaps, rowCount, columnTaps, columnCount);
            }
        } catch (const std::bad_alloc&) {
            // No work area: the destination is left as it is.
        }
    }
    GaussKernelRelease(&rowKernel);
    GaussKernelRelease(&columnKernel);
}

u32 BoxMean16(const ImageBuffer* source, ImageBuffer* dest, u32 halfWidth, u32 halfHeight) {
    if (source == nullptr || dest == nullptr || source->data == nullptr || dest->data == nullptr) return ALG_ERR_NULL;
    if (!Is16Bit(source) || dest->elementSize != 2) return ALG_ERR_ELEMENT_SIZE;
    if (!TakeOverShape(source, dest) || !Is16Bit(dest)) return ALG_ERR_ELEMENT_SIZE;
    const s64 width = source->width;
    const s64 height = source->height;
    if (width == 0 || height == 0) return ALG_OK;
    const s64 hx = halfWidth < 15 ? halfWidth : 15;
    const s64 hy = halfHeight < 15 ? halfHeight : 15;
    // Integral image of the mirrored extension, with a leading zero row and
    // column: I[y + 1][x + 1] = sum of extension rows 0..y, columns 0..x.
    const s64 extWidth = width + 2 * hx;
    const s64 extHeight = height + 2 * hy;
    const s64 stride = extWidth + 1;
    auto* integral = static_cast<s64*>(std::malloc(static_cast<size_t>(stride * (extHeight + 1)) * sizeof(s64)));
    // The mirrored column of every extension column, worked out once.
    auto* column = static_cast<s64*>(std::malloc(static_cast<size_t>(extWidth) * sizeof(s64)));
    if (integral == nullptr || column == nullptr) {
        std::free(integral);
        std::free(column);
        return ALG_ERR_NO_MEMORY;
    }
    for (s64 x = 0; x < extWidth; ++x) column[x] = Mirror(x - hx, width);
    // The leading zero row and column; every other entry is written below.
    for (s64 x = 0; x < stride; ++x) integral[x] = 0;
    for (s64 y = 1; y <= extHeight; ++y) integral[y * stride] = 0;
    const auto* in = reinterpret_cast<const u16*>(source->data);
    for (s64 y = 0; y < extHeight; ++y) {
        const u16* row = in + Mirror(y - hy, height) * width;
        const s64* above = integral + y * stride + 1;
        s64* here = integral + (y + 1) * stride + 1;
        s64 rowSum = 0;
        for (s64 x = 0; x < extWidth; ++x) {
            rowSum += static_cast<s16>(row[column[x]]);
            here[x] = above[x] + rowSum;
        }
    }
    std::free(column);
    const s64 reciprocal = 65536 / ((2 * hx + 1) * (2 * hy + 1));
    auto* out = reinterpret_cast<u16*>(dest->data);
    for (s64 y = 0; y < height; ++y) {
        // Output (x, y) covers extension rows y..y + 2hy, columns x..x + 2hx.
        const s64* top = integral + y * stride;
        const s64* bottom = integral + (y + 2 * hy + 1) * stride;
        for (s64 x = 0; x < width; ++x) {
            s64 sum = bottom[x + 2 * hx + 1] - bottom[x] - top[x + 2 * hx + 1] + top[x];
            out[y * width + x] = static_cast<u16>(static_cast<s16>((sum * reciprocal) >> 16));
        }
    }
    std::free(integral);
    return ALG_OK;
}

u32 BoxSumIntegral(const u32* integral, s32 x0, s32 y0, s32 x1, s32 y1, s32 height, s32 width) {
    if (integral == nullptr || x0 < 0 || y0 < 0 || x1 >= width || y1 >= height) return 0;
    // Inverted rectangles whose corners would be read outside the image.
    if (x1 < 0 || y1 < 0 || x0 > width || y0 > height) return 0;
    const s64 xa = x0 - 1 > 0 ? x0 - 1 : 0;
    const s64 ya = y0 - 1 > 0 ? y0 - 1 : 0;
    auto at = [integral, width](s64 y, s64 x) { return integral[y * width + x]; };
    return at(y1, x1) - at(y1, xa) - at(ya, x1) + at(ya, xa);
}

u32 SlidingMinMax16(const u16* plane, u32 rows, u32 cols, u16* minimum, u16* maximum) {
    if (plane == nullptr || minimum == nullptr || maximum == nullptr) return ALG_ERR_NULL;
    std::unique_ptr<u16[]> low(new (std::nothrow) u16[cols]);
    std::unique_ptr<u16[]> high(new (std::nothrow) u16[cols]);
    if (low == nullptr || high == nullptr) return ALG_ERR_NO_MEMORY;
    for (u32 r = 0; r < rows; ++r) {
        const u64 base = static_cast<u64>(r) * cols;
        const u16* line = plane + base;
        SlidingEdges(line, cols, 1, minimum + base, maximum + base);
        if (cols < 12) continue;
        // Extremes of 4 from every sample that starts 4, then positions
        // 6 .. cols - 6 from three of them.
        OverBlocks(cols - 3, [&]<bool kWhole>(u64 x, u32 n) {
            Extremes4<kWhole>(line + x, 1, low.get() + x, high.get() + x, n);
        });
        OverBlocks(cols - 11, [&]<bool kWhole>(u64 x, u32 n) {
            Extremes12<kWhole>(low.get() + x, high.get() + x, 1, minimum + base + 6 + x, maximum + base + 6 + x, n);
        });
    }
    return ALG_OK;
}

u32 SlidingMinMaxVertical16(const u16* plane, u32 rows, u32 cols, u16* minimum, u16* maximum) {
    if (plane == nullptr || minimum == nullptr || maximum == nullptr) return ALG_ERR_NULL;
    if (rows < 12) {
        for (u32 c = 0; c < cols; ++c) SlidingEdges(plane + c, rows, cols, minimum + c, maximum + c);
        return ALG_OK;
    }
    // The first and last rows of output as in SlidingEdges, but whole rows at
    // a time: row p from row p - 1 and plane row p + 5 (p = 1..5, row 0 from
    // plane rows 0..5), the last rows likewise from the end.
    using preproc::lanes::MinMaxLines;
    auto row = [cols](auto* base, u64 r) { return base + r * cols; };
    std::memcpy(minimum, plane, static_cast<size_t>(cols) * 2);
    std::memcpy(maximum, plane, static_cast<size_t>(cols) * 2);
    for (u64 r = 1; r <= 5; ++r) {
        MinMaxLines(minimum, row(plane, r), minimum, maximum, row(plane, r), maximum, cols);
    }
    for (u64 p = 1; p <= 5; ++p) {
        MinMaxLines(row(minimum, p - 1), row(plane, p + 5), row(minimum, p), row(maximum, p - 1), row(plane, p + 5),
                    row(maximum, p), cols);
    }
    const u64 last = rows - 1;
    std::memcpy(row(minimum, last), row(plane, last), static_cast<size_t>(cols) * 2);
    std::memcpy(row(maximum, last), row(plane, last), static_cast<size_t>(cols) * 2);
    for (u64 r = last - 5; r < last; ++r) {
        MinMaxLines(row(minimum, last), row(plane, r), row(minimum, last), row(maximum, last), row(plane, r),
                    row(maximum, last), cols);
    }
    for (u64 p = last - 1; p >= last - 4; --p) {
        MinMaxLines(row(minimum, p + 1), row(plane, p - 5), row(minimum, p), row(maximum, p + 1), row(plane, p - 5),
                    row(maximum, p), cols);
    }
    // The same down the columns, a row of columns at a time: extremes of 4
    // rows, then rows 6 .. rows - 6 from three of them.
    const size_t planeSize = static_cast<size_t>(rows - 3) * cols;
    std::unique_ptr<u16[]> low(new (std::nothrow) u16[planeSize]);
    std::unique_ptr<u16[]> high(new (std::nothrow) u16[planeSize]);
    if (low == nullptr || high == nullptr) return ALG_ERR_NO_MEMORY;
    for (u64 r = 0; r + 3 < rows; ++r) {
        const u64 base = r * cols;
        OverBlocks(cols, [&]<bool kWhole>(u64 x, u32 n) {
            Extremes4<kWhole>(plane + base + x, cols, low.get() + base + x, high.get() + base + x, n);
        });
    }
    for (u64 p = 6; p + 6 <= rows; ++p) {
        const u64 from = (p - 6) * cols;
        const u64 base = p * cols;
        OverBlocks(cols, [&]<bool kWhole>(u64 x, u32 n) {
            Extremes12<kWhole>(low.get() + from + x, high.get() + from + x, cols, minimum + base + x, maximum + base + x,
                               n);
        });
    }
    return ALG_OK;
}

u32 LocalRidgeMap(const u8* image, u8* orientation, u32 cols, u32 rows) {
    if (image == nullptr || orientation == nullptr) return ALG_ERR_NULL;
    const s64 w = cols;
    const s64 h = rows;
    if (w == 0 || h == 0) return ALG_OK;
    // Inclusive integral images of U = hx^2 - hy^2 and V = 2 hx hy; the
    // border pixels carry no derivative, so row 0 and column 0 stay zero.
    std::vector<s64> sumU;
    std::vector<s64> sumV;
    try {
        sumU.assign(static_cast<size_t>(w * h), 0);
        sumV.assign(static_cast<size_t>(w * h), 0);
    } catch (const std::bad_alloc&) {
        return ALG_ERR_NO_MEMORY;
    }
    auto px = [image, w](s64 y, s64 x) { return static_cast<s64>(image[y * w + x]); };
    for (s64 y = 0; y < h; ++y) {
        s64 rowU = 0;
        s64 rowV = 0;
        for (s64 x = 0; x < w; ++x) {
            if (y > 0 && y < h - 1 && x > 0 && x < w - 1) {
                s64 hx = px(y - 1, x + 1) + 2 * px(y, x + 1) + px(y + 1, x + 1) - px(y - 1, x - 1) - 2 * px(y, x - 1) -
                         px(y + 1, x - 1);
                s64 hy = px(y + 1, x - 1) + 2 * px(y + 1, x) + px(y + 1, x + 1) - px(y - 1, x - 1) - 2 * px(y - 1, x) -
                         px(y - 1, x + 1);
                rowU += hx * hx - hy * hy;
                rowV += 2 * hx * hy;
            }
            sumU[y * w + x] = (y > 0 ? sumU[(y - 1) * w + x] : 0) + rowU;
            sumV[y * w + x] = (y > 0 ? sumV[(y - 1) * w + x] : 0) + rowV;
        }
    }
    auto box = [w](const std::vector<s64>& s, s64 y0, s64 y1, s64 x0, s64 x1) -> s64 {
        if (y1 < y0 || x1 < x0) return 0;
        return s[y1 * w + x1] - s[(y0 - 1) * w + x1] - s[y1 * w + x0 - 1] + s[(y0 - 1) * w + x0 - 1];
    };
    for (s64 y = 0; y < h; ++y) {
        const s64 y0 = y - 6 > 1 ? y - 6 : 1;
        const s64 y1 = y + 6 < h - 1 ? y + 6 : h - 1;
        for (s64 x = 0; x < w; ++x) {
            const s64 x0 = x - 6 > 1 ? x - 6 : 1;
            const s64 x1 = x + 6 < w - 1 ? x + 6 : w - 1;
            // A 13 x 13 window of 8-bit Sobel products fits 32 bits.
            s32 v = static_cast<s32>(box(sumV, y0, y1, x0, x1));
            s32 u = static_cast<s32>(box(sumU, y0, y1, x0, x1));
            s32 a = Atan2Cordic(&v, &u);
            if (a < 0) a += FIX_TWO_PI;
            s32 d = static_cast<s32>((static_cast<s64>(a) * 7334) >> 20);
            orientation[y * w + x] = static_cast<u8>(180 - (d - 135 >= 1 ? d - 135 : d + 45));
        }
    }
    return ALG_OK;
}

}  // extern "C"
