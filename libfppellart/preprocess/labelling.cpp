// Connected-component labelling, the top-k pick and the unsigned sort.
#include <cstdlib>
#include <initializer_list>

#include "preprocess/filters.h"

namespace {

constexpr u64 kDefaultLabelLimit = 70;

// A horizontal run of one component's pixels: row y, columns first..last.
struct Run {
    u32 y;
    u32 first;
    u32 last;
};

// One component's flood, run by run. What it produces does not depend on
// the order of its steps: every pixel of the component gets the label, every
// background pixel next to one of them (4 or 8 neighbours, inside the
// rectangle) 0, and the count is the component's size. Working in horizontal
// runs keeps the tests per pixel to the run's own ends.
struct Flood {
    const u8* image;
    u32* labels;
    Run* stack;  // every run is pushed once: at most ceil(width / 2) per row
    u64 cols;
    s64 x0, x1, y0, y1;
    s64 reach;  // 1 for 8-connectivity (the rows above and below reach one further), else 0

    bool Unvisited(u64 at) const { return labels[at] == LABEL_UNVISITED; }
    u64 At(s64 y, s64 x) const { return static_cast<u64>(y) * cols + static_cast<u64>(x); }

    // The run through the unvisited foreground pixel (x, y), labelled.
    Run Grow(s64 y, s64 x, u32 label) const {
        const u64 row = At(y, 0);
        s64 first = x;
        s64 last = x;
        labels[row + x] = label;
        while (first > x0 && Unvisited(row + first - 1) && image[row + first - 1] != 0) labels[row + --first] = label;
        while (last < x1 && Unvisited(row + last + 1) && image[row + last + 1] != 0) labels[row + ++last] = label;
        return Run{static_cast<u32>(y), static_cast<u32>(first), static_cast<u32>(last)};
    }

    // Floods from the unvisited foreground pixel (x, y); returns the
    // component's size.
    u32 Fill(s64 x, s64 y, u32 label) const {
        size_t top = 0;
        u32 count = 0;
        stack[top++] = Grow(y, x, label);
        while (top > 0) {
            const Run run = stack[--top];
            const s64 first = run.first;
            const s64 last = run.last;
            count += static_cast<u32>(last - first + 1);
            // Its ends on its own row are visited or background.
            const u64 row = At(run.y, 0);
            if (first > x0 && Unvisited(row + first - 1)) labels[row + first - 1] = 0;
            if (last < x1 && Unvisited(row + last + 1)) labels[row + last + 1] = 0;
            // The rows above and below, over the run and (8) one further:
            // background becomes 0, foreground starts a run of its own.
            const s64 from = first - reach > x0 ? first - reach : x0;
            const s64 to = last + reach < x1 ? last + reach : x1;
            for (const s64 y : {static_cast<s64>(run.y) - 1, static_cast<s64>(run.y) + 1}) {
                if (y < y0 || y > y1) continue;
                const u64 other = At(y, 0);
                for (s64 x = from; x <= to; ++x) {
                    if (!Unvisited(other + x)) continue;
                    if (image[other + x] == 0) {
                        labels[other + x] = 0;
                        continue;
                    }
                    const Run found = Grow(y, x, label);
                    stack[top++] = found;
                    x = found.last;  // the pixel after it is visited or background
                }
            }
        }
        return count;
    }
};

// Labelling inside columns left..cols-left-1 and rows top..rows-top-1, in
// scan order of each component's first pixel.
s32 LabelInside(const u8* image, u32 rows, u32 cols, u32* labels, u32* areas, s32 connectivity, u32 left, u32 top,
                u64 limit) {
    if (image == nullptr || labels == nullptr || (connectivity != 4 && connectivity != 8)) return -1;
    const u64 total = static_cast<u64>(rows) * cols;
    if (total > 0xFFFFFFFFu) return -1;  // runs hold u32 coordinates
    for (u64 i = 0; i < total; ++i) labels[i] = LABEL_UNVISITED;
    if (areas != nullptr) areas[0] = 0;
    const s64 x0 = left;
    const s64 y0 = top;
    const s64 x1 = static_cast<s64>(cols) - left - 1;
    const s64 y1 = static_cast<s64>(rows) - top - 1;
    if (x1 < x0 || y1 < y0) return 0;
    const u64 runsPerRow = static_cast<u64>(x1 - x0 + 2) / 2;
    auto* stack = static_cast<Run*>(std::malloc(static_cast<size_t>(runsPerRow * (y1 - y0 + 1)) * sizeof(Run)));
    if (stack == nullptr) return -1;
    const Flood flood{image, labels, stack, cols, x0, x1, y0, y1, connectivity == 8 ? 1 : 0};
    u32 label = 0;
    for (s64 y = y0; y <= y1; ++y) {
        for (s64 x = x0; x <= x1; ++x) {
            const u64 start = static_cast<u64>(y) * cols + x;
            if (labels[start] != LABEL_UNVISITED) continue;
            if (image[start] == 0) {
                labels[start] = 0;
                continue;
            }
            ++label;
            const u32 count = flood.Fill(x, y, label);
            if (areas != nullptr) areas[label] = count;
            if (label > limit) {
                std::free(stack);
                return static_cast<s32>(label);
            }
        }
    }
    std::free(stack);
    return static_cast<s32>(label);
}

void SortRange(u32* a, s64 lo, s64 hi) {
    while (lo < hi) {
        // Hoare partition around the first element: [lo, j] <= pivot <= [j + 1, hi].
        const u32 pivot = a[lo];
        s64 i = lo - 1;
        s64 j = hi + 1;
        for (;;) {
            do ++i;
            while (a[i] < pivot);
            do --j;
            while (a[j] > pivot);
            if (i >= j) break;
            const u32 t = a[i];
            a[i] = a[j];
            a[j] = t;
        }
        if (j - lo < hi - j) {
            SortRange(a, lo, j);
            lo = j + 1;
        } else {
            SortRange(a, j + 1, hi);
            hi = j;
        }
    }
}

}  // namespace

extern "C" {

s32 LabelComponents(const u8* image, u32 rows, u32 cols, u32* labels, s32 connectivity) {
    return LabelInside(image, rows, cols, labels, nullptr, connectivity, 0, 0, kDefaultLabelLimit);
}

s32 LabelComponentsStats(const u8* image, u32 rows, u32 cols, u32* labels, u32* areas, u64 connectivityLeft,
                         u64 topLimit) {
    if (areas == nullptr) return -1;
    return LabelInside(image, rows, cols, labels, areas, static_cast<s32>(static_cast<u32>(connectivityLeft)),
                       static_cast<u32>(connectivityLeft >> 32), static_cast<u32>(topLimit),
                       static_cast<u32>(topLimit >> 32));
}

s32 LabelBrightAreas(const u8* image, u32 rows, u32 cols, u32* labels) {
    if (image == nullptr || labels == nullptr) return -1;
    const u64 total = static_cast<u64>(rows) * cols;
    auto* bright = static_cast<u8*>(std::malloc(total == 0 ? 1 : static_cast<size_t>(total)));
    if (bright == nullptr) return -1;
    for (u64 i = 0; i < total; ++i) bright[i] = image[i] > 200 ? 1 : 0;
    s32 count = LabelComponents(bright, rows, cols, labels, 8);
    std::free(bright);
    return count;
}

void TopValues(u32* values, s32 last, u32* indices, s32 k, s32 floor) {
    if (values == nullptr || indices == nullptr || k < 1 || k > 10) return;
    s32 savedIndex[10];
    u32 savedValue[10];
    s32 saved = 0;
    for (s32 pick = 0; pick < k; ++pick) {
        s32 best = -1;
        for (s32 i = 0; i <= last; ++i) {
            if (static_cast<s64>(values[i]) > floor && (best < 0 || values[i] > values[best])) best = i;
        }
        if (best < 0) continue;
        indices[pick] = static_cast<u32>(best);
        if (best > 0) {
            savedIndex[saved] = best;
            savedValue[saved] = values[best];
            ++saved;
            values[best] = 0;
        }
    }
    while (saved > 0) {
        --saved;
        values[savedIndex[saved]] = savedValue[saved];
    }
}

void QuickSortU32(u32* values, u32 count) {
    if (values == nullptr || count < 2) return;
    SortRange(values, 0, static_cast<s64>(count) - 1);
}

}  // extern "C"
