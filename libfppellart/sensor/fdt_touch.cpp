// Finger-touch detection and base status.
//
// A decision compares the frame with the base block by block (mean of each,
// mean absolute difference, variance of the absolute difference) and pixel
// by pixel (pixels well above or below the base, saturated or dark pixels),
// then walks a fixed ladder of rules; see Decide. Sums are unsigned and wide
// enough for any 12- or 16-bit frame, so extreme frames never overflow.
#include "sensor/fdt_touch.h"

#include <string.h>

#include <mutex>

#include "common/wq_log.h"

namespace {

// The longest axis has five starts and the largest grid 3 x 4 = 12 blocks. SetAxis and Decide
// index by these sizes, so a new geometry must fit them or raise them.
constexpr u32 kMaxGrid = 5;     // starts per axis
constexpr u32 kMaxBlocks = 12;  // blocks of one grid
constexpr u32 kBlockCols = 8;
constexpr u32 kImageBlockRows = 8;
constexpr u32 kNavBlockRows = 2;
constexpr u16 kSaturated = 4095;

struct Grid {
    u16 rows[kMaxGrid];
    u16 cols[kMaxGrid];
    u32 rowCount;
    u32 colCount;
    u32 Blocks() const { return rowCount * colCount; }
};

// The process-wide detector: configuration, work arrays, base status.
struct Detector {
    bool ready = false;
    u8 areaCount = 0;
    u32 height = 0;  // H
    u32 width = 0;   // W
    u32 imageThreshold = 0;
    u32 navThreshold = 0;
    Grid image{};
    Grid nav{};
    u32 navStride = 0;
    u32 navRows = 0;  // N
    // Per block of the last decision.
    u32 meanBase[kMaxBlocks] = {};
    u32 meanFrame[kMaxBlocks] = {};
    u32 mad[kMaxBlocks] = {};
    u64 var[kMaxBlocks] = {};
    // Starting as finger means the first void result after start-up only moves the status to void;
    // a base update is allowed from the next one on.
    u32 status = TOUCH_FINGER;
};

// Guards g_fdt with the work arrays Decide writes, so decisions run one at a time. It is not
// recursive: code running under it must not call a function that takes it.
std::mutex g_lock;
Detector g_fdt;
using Guard = std::lock_guard<std::mutex>;

void SetAxis(u16* out, u32* count, std::initializer_list<u32> starts) {
    *count = 0;
    for (u32 v : starts) out[(*count)++] = static_cast<u16>(v);
}

// The grids of one geometry (H x W, N NAV rows). The NAV row stride is the
// width of the NAV frame; for 64 x 80 that is the frame's own 80 pixels.
bool SetGeometry(Detector* d, u32 h, u32 w, u32 n) {
    // Height 88 puts the image columns at 8, 36, 64 and 92, so the checks below demand a width of
    // at least 100; with 112 they reach 116 and the width must be at least 124.
    if (h == 88 || h == 112) {
        const u32 rowStep = h == 88 ? 32 : 44;
        const u32 colStep = h == 88 ? 28 : 36;
        SetAxis(d->image.rows, &d->image.rowCount, {8, 8 + rowStep, 8 + 2 * rowStep});
        SetAxis(d->image.cols, &d->image.colCount, {8, 8 + colStep, 8 + 2 * colStep, 8 + 3 * colStep});
        SetAxis(d->nav.rows, &d->nav.rowCount, {0, n / 2, n - 2});
        SetAxis(d->nav.cols, &d->nav.colCount, {8, 8 + colStep, 8 + 2 * colStep, 8 + 3 * colStep});
        d->navStride = w;
    } else if (h == 54) {
        SetAxis(d->image.rows, &d->image.rowCount, {8, 38});
        SetAxis(d->image.cols, &d->image.colCount, {12, 48, 84, 120, 156});
        SetAxis(d->nav.rows, &d->nav.rowCount, {0, n / 4, 2 * n / 4, 3 * n / 4, n - 2});
        SetAxis(d->nav.cols, &d->nav.colCount, {8, 38});
        d->navStride = h;
    } else if (h == 64 && w == 80) {
        SetAxis(d->image.rows, &d->image.rowCount, {12, 44});
        SetAxis(d->image.cols, &d->image.colCount, {4, 36, 68});
        SetAxis(d->nav.rows, &d->nav.rowCount, {0, n / 2, n - 2});
        SetAxis(d->nav.cols, &d->nav.colCount, {12, 44});
        d->navStride = w;
    } else {
        return false;
    }
    // Every block inside its frame.
    for (u32 i = 0; i < d->image.rowCount; ++i) {
        if (d->image.rows[i] + kImageBlockRows > h) return false;
    }
    for (u32 i = 0; i < d->image.colCount; ++i) {
        if (d->image.cols[i] + kBlockCols > w) return false;
    }
    for (u32 i = 0; i < d->nav.rowCount; ++i) {
        // n is tested first because below 2 the n - 2 in the row list has wrapped, and that start
        // means nothing.
        if (n < kNavBlockRows || d->nav.rows[i] + kNavBlockRows > n) return false;
    }
    for (u32 i = 0; i < d->nav.colCount; ++i) {
        if (d->nav.cols[i] + kBlockCols > d->navStride) return false;
    }
    d->height = h;
    d->width = w;
    d->navRows = n;
    return true;
}

u32 Floor(u32 value, double factor) { return static_cast<u32>(static_cast<double>(value) * factor); }

u32 AbsDiff(u16 a, u16 b) { return a > b ? static_cast<u32>(a - b) : static_cast<u32>(b - a); }

// The decision; the lock is held.
u32 Decide(Detector* d, const u16* base, const u16* frame, bool navMode) {
    memset(d->meanBase, 0, sizeof(d->meanBase));
    memset(d->meanFrame, 0, sizeof(d->meanFrame));
    memset(d->mad, 0, sizeof(d->mad));
    memset(d->var, 0, sizeof(d->var));

    const Grid& grid = navMode ? d->nav : d->image;
    const u32 stride = navMode ? d->navStride : d->width;
    const u32 blockRows = navMode ? kNavBlockRows : kImageBlockRows;
    const u32 n = blockRows * kBlockCols;
    const u32 t = navMode ? d->navThreshold : d->imageThreshold;
    // Both products are cut to whole numbers: a threshold of 672 gives hi 940 (from 940.8) and lo
    // 403 (from 403.2).
    const u32 hi = Floor(t, 1.4);
    const u32 lo = Floor(t, 0.6);

    // Block statistics.
    u8 highVar = 0;
    u8 midCount = 0;
    bool anyHigh = false;
    bool frameBrighter = false;
    u32 b = 0;
    for (u32 gr = 0; gr < grid.rowCount; ++gr) {
        for (u32 gc = 0; gc < grid.colCount; ++gc, ++b) {
            const u32 r0 = grid.rows[gr];
            const u32 c0 = grid.cols[gc];
            u32 sumBase = 0, sumFrame = 0, sumAbs = 0;
            for (u32 i = 0; i < blockRows; ++i) {
                for (u32 j = 0; j < kBlockCols; ++j) {
                    const u32 at = (r0 + i) * stride + c0 + j;
                    sumBase += base[at];
                    sumFrame += frame[at];
                    sumAbs += AbsDiff(frame[at], base[at]);
                }
            }
            d->meanBase[b] = sumBase / n;
            d->meanFrame[b] = sumFrame / n;
            d->mad[b] = sumAbs / n;
            u64 squares = 0;
            for (u32 i = 0; i < blockRows; ++i) {
                for (u32 j = 0; j < kBlockCols; ++j) {
                    const u32 at = (r0 + i) * stride + c0 + j;
                    // Signed, because a pixel may differ by less or by more than the block's mean
                    // difference. The spread is taken around the truncated mean and divided by n -
                    // 1, which is 63 for image blocks and 15 for NAV blocks.
                    const s64 dev = static_cast<s64>(d->mad[b]) - AbsDiff(frame[at], base[at]);
                    squares += static_cast<u64>(dev * dev);
                }
            }
            d->var[b] = squares / (n - 1);
            if (d->var[b] > hi) ++highVar;
            // Both bounds are strict: with lo 403 and hi 940 a mean difference of 500 counts as
            // middle and 1000 as high, while exactly 403 or 940 is neither.
            if (d->mad[b] > lo && d->mad[b] < hi) ++midCount;
            if (d->mad[b] > hi) anyHigh = true;
            if (static_cast<u64>(d->meanFrame[b]) > static_cast<u64>(hi) + d->meanBase[b]) frameBrighter = true;
        }
    }

    // Pixel counts.
    u32 up = 0, down = 0, far = 0, dark = 0;
    u32 q = 0;
    if (navMode) {
        // Skips the first and last column but keeps every row, and q is a tenth of those pixels:
        // stride 80 with 16 rows gives 78 * 16 = 1248 and q = 124. far and dark stay 0 in this
        // mode.
        for (u32 r = 0; r < d->navRows; ++r) {
            for (u32 c = 1; c + 1 < stride; ++c) {
                const s64 f = frame[r * stride + c];
                const s64 s = base[r * stride + c];
                if (f > s + 32) ++up;
                if (s > f + 32) ++down;
            }
        }
        q = Floor((stride - 2) * d->navRows, 0.1);
    } else {
        const u32 h = d->height, w = d->width;
        const u32 half = h * w / 2;
        u32 baseLow = 0, baseSat = 0, frameLow = 0, frameSat = 0;
        for (u32 r = 1; r + 1 < h; ++r) {
            for (u32 c = 1; c + 1 < w; ++c) {
                const s64 f = frame[r * w + c];
                const s64 s = base[r * w + c];
                if (f > s + 32) ++up;
                if (s > f + 32) ++down;
                if (f > s + static_cast<s64>(t)) ++far;
                if (s > f + 100) ++dark;
                if (s < static_cast<s64>(t)) ++baseLow;
                if (s == kSaturated) ++baseSat;
                if (f < static_cast<s64>(t)) ++frameLow;
                if (f == kSaturated) ++frameSat;
            }
        }
        // The expression equals (h - 2) * (w - 2), the pixels inside the one-pixel border: 62 * 78
        // = 4836 for 64 x 80, so q is 483.
        q = Floor(h * w - 2 * (h + w) + 4, 0.1);
        // The base is judged before the frame, so when both are mostly below the threshold or at
        // 4095 the answer is TOUCH_BAD. half is taken from the full frame, 2560 for 64 x 80,
        // though the border is not counted.
        if (baseLow > half || baseSat > half) return TOUCH_BAD;
        if (frameLow > half || frameSat > half) return TOUCH_FINGER;
    }
    const bool upMany = up >= q;
    const bool downMany = down >= q;

    // The ladder.
    const u32 areas = d->areaCount != 0 ? d->areaCount : 1u;
    // A zero area count was raised to 1 because areas - 1 would otherwise wrap to the largest u32
    // and this rule could never match.
    if (highVar >= areas - 1) return upMany && !downMany ? TOUCH_BAD : TOUCH_FINGER;
    if (anyHigh) return frameBrighter ? TOUCH_BAD : TOUCH_FINGER;
    if (midCount >= areas) return TOUCH_TEMPERATURE;
    if (far > 60) return TOUCH_BAD;
    const u32 p = d->height * d->width;
    // For 64 x 80, 102 to 1024 dark pixels give TOUCH_FOREIGN and fewer or more give TOUCH_VOID. A
    // NAV frame has dark at 0, so it ends as void when it gets this far.
    if (dark < Floor(p, 0.02) || dark > Floor(p, 0.2)) return TOUCH_VOID;
    return TOUCH_FOREIGN;
}

u32 Decision(const u16* base, const u16* frame, u32 pixels, bool navMode) {
    if (base == nullptr || frame == nullptr) {
        WQ_INVALID_PARAM();
        return TOUCH_NOT_DECIDED;
    }
    Guard guard(g_lock);
    if (!g_fdt.ready) {
        WQ_LOGE("fdt not initialized");
        return TOUCH_NOT_DECIDED;
    }
    // The one count stands for both buffers, so base and frame must each hold that many pixels.
    const u32 needed = navMode ? g_fdt.navRows * g_fdt.navStride : g_fdt.height * g_fdt.width;
    if (pixels < needed) {
        WQ_LOGE("frame too small: %d < %d", static_cast<int>(pixels), static_cast<int>(needed));
        return TOUCH_NOT_DECIDED;
    }
    return Decide(&g_fdt, base, frame, navMode);
}

}  // namespace

extern "C" {

u32 FdtInit(const FdtInitParam* param, u16 diff, u16 tcode) {
    if (param == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    // The defaults apply only when both are 0. A single 0 is kept and makes the image threshold 0.
    if (diff == 0 && tcode == 0) {
        diff = 21;
        tcode = 128;
    }
    WQ_LOGT("%x,%x,%x,%x,%x...%x,%x,%x,%x,%x", param->areaCount, param->divisor, diff, tcode, param->rows,
            param->cols, param->navFactor, param->param10, param->param11, param->navRows);
    Guard guard(g_lock);
    // Built in a local and copied over once the geometry is accepted, so a refused one leaves no
    // mixed grids in g_fdt. It does clear ready, which puts the earlier configuration out of use.
    Detector d;
    d.status = g_fdt.status;  // the status outlives a re-initialisation
    d.areaCount = param->areaCount;
    const u32 p1 = param->divisor;
    // Only the low byte of diff counts: 277 acts as 21. With tcode 128, diff 21 and divisor 64 the
    // image threshold is 128 * 21 * 16 / 64 = 672; a divisor of 0 gives 0 instead of a division by
    // zero.
    const u32 d8 = diff % 256u;
    d.imageThreshold = p1 != 0 ? static_cast<u32>(tcode) * d8 * 16u / p1 : 0u;
    d.navThreshold = p1 != 0 ? static_cast<u32>(param->navFactor) * d8 * 16u / p1 : 0u;
    if (!SetGeometry(&d, param->rows, param->cols, param->navRows)) {
        WQ_LOGE("fdt geometry not supported: %d x %d, nav rows %d", param->rows, param->cols, param->navRows);
        g_fdt.ready = false;
        return 0;
    }
    d.ready = true;
    g_fdt = d;
    return 1;
}

u32 FdtGetConfig(FdtConfigInfo* out) {
    if (out == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    Guard guard(g_lock);
    // Cleared before the ready test, so a failed call leaves zeros rather than old values.
    memset(out, 0, sizeof(*out));
    if (!g_fdt.ready) return 0;
    out->imagePixels = g_fdt.height * g_fdt.width;
    out->navPixels = g_fdt.navRows * g_fdt.navStride;
    out->navStride = static_cast<u16>(g_fdt.navStride);
    out->imageThreshold = g_fdt.imageThreshold;
    out->navThreshold = g_fdt.navThreshold;
    out->areaCount = g_fdt.areaCount;
    return 1;
}

u32 ImageIsTouchedByFinger(const u16* base, const u16* frame, u32 pixels) {
    return Decision(base, frame, pixels, false);
}

u32 NavIsTouchedByFinger(const u16* base, const u16* frame, u32 pixels) {
    return Decision(base, frame, pixels, true);
}

void FDT_UpdateBaseStatus(u8* mayUpdate, u32 imageResult, u32 navResult) {
    if (mayUpdate == nullptr) {
        WQ_INVALID_PARAM();
        return;
    }
    Guard guard(g_lock);
    *mayUpdate = 0;
    const u32 old = g_fdt.status;
    auto either = [&](u32 v) { return imageResult == v || navResult == v; };
    u32 decided;
    // The tests run in order of precedence over both results, so an image void with a NAV finger
    // is finger. Void counts only when both say so.
    if (either(TOUCH_FINGER)) {
        decided = TOUCH_FINGER;
    } else if (either(TOUCH_FOREIGN)) {
        decided = TOUCH_FOREIGN;
    } else if (either(TOUCH_BAD)) {
        decided = TOUCH_BAD;
    } else if (either(TOUCH_TEMPERATURE)) {
        decided = TOUCH_TEMPERATURE;
    } else if (imageResult == TOUCH_VOID && navResult == TOUCH_VOID) {
        decided = TOUCH_VOID;
        // After finger or foreign the first void pair only moves the status to void and the second
        // grants the update: 0, then 1. After temperature or bad the grant comes at once and the
        // status stays, so the next void pair is granted too.
        if (old == TOUCH_TEMPERATURE || old == TOUCH_VOID || old == TOUCH_BAD) {
            *mayUpdate = 1;
        } else {
            g_fdt.status = TOUCH_VOID;
        }
        WQ_LOGD("gPreRet: %s...curRet: %s", FdtBaseStatusToString(old), FdtBaseStatusToString(decided));
        return;
    } else {
        WQ_LOGE("unknown baseRet");
        // A void paired with an undecided result lands here. Treating it as finger withholds the
        // update and makes two void pairs necessary again.
        decided = TOUCH_FINGER;
    }
    g_fdt.status = decided;
    WQ_LOGD("gPreRet: %s...curRet: %s", FdtBaseStatusToString(old), FdtBaseStatusToString(decided));
}

const char* FdtBaseStatusToString(u32 value) {
    switch (value) {
        case TOUCH_TEMPERATURE:
            return "temperature";
        case TOUCH_FINGER:
            return "finger";
        case TOUCH_VOID:
            return "void";
        case TOUCH_BAD:
            return "bad";
        case TOUCH_FOREIGN:
            return "foreign";
        default:
            return "unknown";
    }
}

}  // extern "C"
