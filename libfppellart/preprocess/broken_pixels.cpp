// Broken pixels from two raw frames taken under different conditions: a
// working pixel changes between them; one that stays still while enough of
// its neighbours change is broken. Two paths: a local comparison inside a
// border margin, and, for the line sensors (types 62 and 63), row statistics
// with a run test along rows and columns. No state is kept between calls.
#include "preprocess/preprocess_api.h"
#include "preprocess/anomaly_work.h"

namespace {

// Border margin of the local comparison: 2 for types 1, 4, 5 and 8.
u32 LocalMargin(u32 type) { return (type == 1 || type == 4 || type == 5 || type == 8) ? 2 : 1; }

}  // namespace

extern "C" {

// Wraps caller-owned memory in an image header: nothing is allocated or copied, so data must
// outlive every use of the returned value. Rows are taken as packed, with elementSize in bytes; a
// 100 x 80 plane of 2-byte samples gets stride 200 and byteSize 16000.
ImageBuffer ImageGeometryMake(u32 width, u32 height, u32 elementSize, u8* data) {
    ImageBuffer b;
    b.width = width;
    b.height = height;
    b.stride = static_cast<s32>(width * elementSize);
    b.byteSize = width * height * elementSize;
    b.elementSize = elementSize;
    b.data = data;
    return b;
}

// For each pixel, counts the set flags lying before it in the four directions. The counts are
// totals up to the image edge, not contiguous runs: a zero flag does not reset them. Flags 1 1 0 1
// in a row give left 0 1 2 2 and right 2 1 1 0. The outputs are cleared before flags is read, so
// none of them may share its memory.
void DirectionalRuns(u8* left, u8* right, u8* up, u8* down, const u8* flags, u32 rows, u32 cols) {
    if (left == nullptr || right == nullptr || up == nullptr || down == nullptr || flags == nullptr) return;
    const u64 pixels = static_cast<u64>(rows) * cols;
    for (u64 i = 0; i < pixels; ++i) left[i] = right[i] = up[i] = down[i] = 0;
    // Only the stored byte stops at 255; n itself keeps counting, so long lines cannot wrap to a
    // small value.
    auto bump = [](u32 n) { return static_cast<u8>(n > 255 ? 255 : n); };
    for (u32 y = 0; y < rows; ++y) {
        const u64 row = static_cast<u64>(y) * cols;
        u32 n = 0;
        for (u32 x = 0; x < cols; ++x) {
            // Stored before the pixel's own flag is added, so a pixel never counts itself. The
            // other three passes keep the same order.
            left[row + x] = bump(n);
            n += flags[row + x] != 0;
        }
        n = 0;
        for (u32 x = cols; x-- > 0;) {
            right[row + x] = bump(n);
            n += flags[row + x] != 0;
        }
    }
    for (u32 x = 0; x < cols; ++x) {
        u32 n = 0;
        for (u32 y = 0; y < rows; ++y) {
            up[static_cast<u64>(y) * cols + x] = bump(n);
            n += flags[static_cast<u64>(y) * cols + x] != 0;
        }
        n = 0;
        for (u32 y = rows; y-- > 0;) {
            down[static_cast<u64>(y) * cols + x] = bump(n);
            n += flags[static_cast<u64>(y) * cols + x] != 0;
        }
    }
}

// Sets response to 1 where the pixel changed enough between the frames and to 0 where it stayed
// still. The border margin keeps the initial 1, so MergeDefectFlags never counts it as broken.
void FramePairDefects(const u16* frameA, const u16* frameB, u8* response, u32 rows, u32 cols, u32 margin) {
    if (frameA == nullptr || frameB == nullptr || response == nullptr) return;
    const u64 pixels = static_cast<u64>(rows) * cols;
    for (u64 i = 0; i < pixels; ++i) response[i] = 1;
    // Also keeps the unsigned rows - margin and cols - margin below from wrapping on tiny images.
    if (rows <= 2 * margin || cols <= 2 * margin) return;
    auto difference = [&](u64 i) {
        // The change is taken modulo 2^16 and read as signed, then made absolute, so brightening
        // and darkening count alike: 300 to 100 gives 200.
        const i32 d = static_cast<i16>(static_cast<u16>(frameB[i] - frameA[i]));
        return d < 0 ? -d : d;
    };
    // Threshold: a twentieth of the mean change of the clearly changed pixels, at least 5.
    u64 changed = 0;
    u64 sum = 0;
    for (u32 y = margin; y < rows - margin; ++y) {
        for (u32 x = margin; x < cols - margin; ++x) {
            const i32 d = difference(static_cast<u64>(y) * cols + x);
            if (d > 50) {
                ++changed;
                sum += static_cast<u64>(d);
            }
        }
    }
    // With 1000 changed pixels and a sum of 400000, the mean is 400 and the threshold 400000 /
    // 20000 = 20. No changed pixel means no mean to divide, hence the fixed 5.
    u64 threshold = changed == 0 ? 5 : sum / (20 * changed);
    if (threshold < 5) threshold = 5;
    for (u32 y = margin; y < rows - margin; ++y) {
        for (u32 x = margin; x < cols - margin; ++x) {
            const u64 i = static_cast<u64>(y) * cols + x;
            response[i] = static_cast<u64>(difference(i)) >= threshold ? 1 : 0;
        }
    }
}

// mask is input as well as output: non-zero entries are kept as working, and only zero entries
// take this pair's response. Passing the same mask again therefore lets a pixel recover once it
// responds, but never turns a working one back to broken. count is the number of zeros left after
// this call.
void MergeDefectFlags(const u8* response, u8* mask, u32* count, u32 rows, u32 cols) {
    if (response == nullptr || mask == nullptr || count == nullptr) return;
    const u64 pixels = static_cast<u64>(rows) * cols;
    u32 broken = 0;
    for (u64 i = 0; i < pixels; ++i) {
        if (mask[i] != 0) {
            mask[i] = 1;
        } else {
            mask[i] = response[i];
            if (response[i] == 0) ++broken;
        }
    }
    *count = broken;
}

// Fills two planes for BrokenPixelsFromRuns: response marks pixels that rose enough from frameA to
// frameB, and mask, at this stage, those brighter than their row's limit in frameB.
u32 LineStatDefects(const u16* frameA, const u16* frameB, u8* response, u8* mask, u32 rows, u32 cols,
                    u32 /*direction*/, u32 /*flagC*/) {
    if (frameA == nullptr || frameB == nullptr || response == nullptr || mask == nullptr) return ALG_ERR_NULL;
    const u64 pixels = static_cast<u64>(rows) * cols;
    anomaly::Plane<u32> limits(rows);
    anomaly::Plane<u32> line(cols);
    if (!limits.ok() || !line.ok()) return ALG_ERR_NO_MEMORY;
    for (u64 i = 0; i < pixels; ++i) mask[i] = 0;
    // Row limit: 95 % of the mean of the row's 20 brightest pixels, at least 2500.
    const u32 brightest = cols < 20 ? cols : 20;
    for (u32 y = 0; y < rows; ++y) {
        for (u32 x = 0; x < cols; ++x) line[x] = frameB[static_cast<u64>(y) * cols + x];
        QuickSortU32(line.get(), cols);
        u32 s = 0;
        for (u32 j = 0; j < brightest; ++j) s += line[cols - 1 - j];
        // 19 / 400 is 95 % divided by 20: twenty pixels of 4000 sum to 80000 and give 3800.
        const u32 limit = s * 19 / 400;
        limits[y] = limit > 2500 ? limit : 2500;
    }
    // The sign is kept here, unlike in FramePairDefects, so a pixel that got darker never counts
    // as responding.
    auto difference = [&](u64 i) { return static_cast<i32>(static_cast<i16>(static_cast<u16>(frameB[i] - frameA[i]))); };
    i64 changed = 0;
    i64 sum = 0;
    for (u64 i = 0; i < pixels; ++i) {
        const i32 d = difference(i);
        if (d > 700) {
            ++changed;
            sum += d;
        }
    }
    i64 threshold = 700;
    if (changed != 0) {
        // 46 % of the mean rise: 1000 pixels averaging 1000 give 460. If they amount to no more
        // than ten rows' worth, the threshold goes back up to 700; a larger changed area keeps the
        // 460.
        threshold = 23 * sum / (50 * changed);
        if (changed <= 10 * static_cast<i64>(cols) && threshold < 700) threshold = 700;
    }
    for (u32 y = 0; y < rows; ++y) {
        for (u32 x = 0; x < cols; ++x) {
            const u64 i = static_cast<u64>(y) * cols + x;
            mask[i] = frameB[i] > limits[y] ? 1 : 0;
            response[i] = difference(i) >= threshold ? 1 : 0;
        }
    }
    return ALG_OK;
}

// Turns the two planes of LineStatDefects into the final mask, 1 for working and 0 for broken.
// count is written only on success.
u32 BrokenPixelsFromRuns(const u8* response, u8* mask, u32* count, u32 rows, u32 cols) {
    if (response == nullptr || mask == nullptr || count == nullptr) return ALG_ERR_NULL;
    const u64 pixels = static_cast<u64>(rows) * cols;
    anomaly::Plane<u8> left(pixels);
    anomaly::Plane<u8> right(pixels);
    anomaly::Plane<u8> up(pixels);
    anomaly::Plane<u8> down(pixels);
    if (!left.ok() || !right.ok() || !up.ok() || !down.ok()) return ALG_ERR_NO_MEMORY;
    DirectionalRuns(left.get(), right.get(), up.get(), down.get(), response, rows, cols);
    u32 broken = 0;
    for (u64 i = 0; i < pixels; ++i) {
        if (mask[i] != 0 || response[i] != 0) {
            // Overwriting mask in place is harmless, as the neighbour counts were taken from
            // response alone.
            mask[i] = 1;
        } else if ((left[i] >= 3 && right[i] >= 3) || (up[i] >= 3 && down[i] >= 3)) {
            // A still pixel is broken only when responding ones surround it along one axis: in 1 1
            // 1 0 1 1 1 the middle has 3 on both sides. With only 2 on one side, the column must
            // decide.
            mask[i] = 0;
            ++broken;
        } else {
            mask[i] = 1;  // outside the stimulated area
        }
    }
    *count = broken;
    return ALG_OK;
}

// The mask contract depends on the path. Types above 61 overwrite it completely, while the local
// comparison merges into what the caller passes, so there it must be initialised beforehand, with
// zeros where pixels are to be tested.
u32 CountBrokenPixels(const u16* frameA, const u16* frameB, u8* mask, u32* count, SensorConfigWord config) {
    if (frameA == nullptr || frameB == nullptr || mask == nullptr || count == nullptr) return ALG_ERR_NULL;
    const u32 rows = ScwRows(config);
    const u32 cols = ScwCols(config);
    const u32 type = ScwType(config);
    anomaly::Plane<u8> response(static_cast<u64>(rows) * cols);
    if (!response.ok()) return ALG_ERR_NO_MEMORY;
    if (type > 61) {
        const u32 r = LineStatDefects(frameA, frameB, response.get(), mask, rows, cols, ScwFlagA(config),
                                      ScwFlagC(config));
        if (r != ALG_OK) return r;
        return BrokenPixelsFromRuns(response.get(), mask, count, rows, cols);
    }
    FramePairDefects(frameA, frameB, response.get(), rows, cols, LocalMargin(type));
    MergeDefectFlags(response.get(), mask, count, rows, cols);
    return ALG_OK;
}

}  // extern "C"
