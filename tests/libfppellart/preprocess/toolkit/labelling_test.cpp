// Labelling against a depth-first flood-fill reference, the top-k pick and
// the unsigned sort against std::sort.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>
#include <vector>

#include "preprocess/filters.h"

namespace {

// Compares the component labelling with a flood fill that starts components in row order, so label
// numbers must agree and not just shapes. Labelled holds the reference answer: the count, one
// label per pixel, and areas indexed by label with slot 0 for the background. RandomMask supplies
// noise and BlobMask smooth shapes; both draw from the generator passed in, so the order of calls
// decides the data. TopValues is compared with a plain repeated search, and QuickSortU32 with
// std::sort.
struct Labelled {
    s32 count;
    std::vector<u32> labels;
    std::vector<u32> areas;
};

// The reference: scan order, each new foreground pixel floods its component
// depth-first (background neighbours of the flood become 0), stopping after
// the component whose label exceeds the limit, inside the margins.
Labelled ReferenceLabels(const std::vector<u8>& img, long rows, long cols, int conn, long left = 0, long top = 0,
                         u32 limit = 70) {
    // Every pixel starts as unvisited, and pixels in the margins or past an early stop keep that
    // value. The areas start with one zero so that the area of label l lands at index l.
    Labelled r{0, std::vector<u32>(img.size(), LABEL_UNVISITED), {0}};
    // Both ends are inclusive and a margin is cut from both sides: 14 columns with left = 5 leave
    // columns 5 to 8. Margins that are too large make x1 < x0, so the loops do not run and the
    // count stays 0.
    const long x0 = left, x1 = cols - left - 1, y0 = top, y1 = rows - top - 1;
    auto inside = [&](long y, long x) { return y >= y0 && y <= y1 && x >= x0 && x <= x1; };
    for (long y = y0; y <= y1; ++y) {
        for (long x = x0; x <= x1; ++x) {
            // Skips pixels that an earlier flood has labelled or set to background.
            if (r.labels[y * cols + x] != LABEL_UNVISITED) continue;
            if (img[y * cols + x] == 0) {
                r.labels[y * cols + x] = 0;
                continue;
            }
            // Incremented before use, so labels start at 1 and 0 is free for the background.
            const u32 label = static_cast<u32>(++r.count);
            u32 area = 0;
            std::vector<std::pair<long, long>> stack{{y, x}};
            // A pixel is labelled when it is pushed, not when it is popped. Otherwise several
            // neighbours could push it and the area would count it more than once.
            r.labels[y * cols + x] = label;
            while (!stack.empty()) {
                auto [cy, cx] = stack.back();
                stack.pop_back();
                ++area;
                for (long dy = -1; dy <= 1; ++dy) {
                    for (long dx = -1; dx <= 1; ++dx) {
                        // With connectivity 4 a step that changes both row and column is a
                        // diagonal and is left out.
                        if ((dy == 0 && dx == 0) || (conn == 4 && dy != 0 && dx != 0)) continue;
                        long ny = cy + dy, nx = cx + dx;
                        // The bounds test comes first, as the index is only valid inside.
                        if (!inside(ny, nx) || r.labels[ny * cols + nx] != LABEL_UNVISITED) continue;
                        if (img[ny * cols + nx] == 0) {
                            // This shows when the scan stops early: background touching the last
                            // component reads 0, while background further on stays unvisited.
                            r.labels[ny * cols + nx] = 0;
                        } else {
                            r.labels[ny * cols + nx] = label;
                            stack.push_back({ny, nx});
                        }
                    }
                }
            }
            r.areas.push_back(area);
            // Tested after the flood, so the component that passes the limit is still complete:
            // limit 70 ends with 71 labels, limit 0 with one.
            if (label > limit) return r;
        }
    }
    return r;
}

std::vector<u8> RandomMask(std::mt19937& rng, size_t n, int percent) {
    std::vector<u8> img(n);
    // Foreground takes any value from 1 to 255, so code that tests for one fixed value would fail.
    // The remainder is 0 to 99, so 0 percent gives an empty mask and 100 a full one.
    for (auto& v : img) v = static_cast<int>(rng() % 100) < percent ? static_cast<u8>(1 + rng() % 255) : 0;
    return img;
}

const std::pair<long, long> kShapes[] = {{1, 1}, {1, 30}, {30, 1}, {2, 2}, {9, 14}, {40, 60}, {140, 140}, {54, 176}};

TEST(LabelComponents, MatchesFloodFillReference) {
    std::mt19937 rng(31);
    int stopped = 0;
    for (auto [rows, cols] : kShapes) {
        for (int percent : {0, 10, 45, 60, 90, 100}) {
            for (int conn : {4, 8}) {
                std::vector<u8> img = RandomMask(rng, rows * cols, percent);
                // The odd fill value exposes pixels the routine fails to write, the unvisited ones
                // included.
                std::vector<u32> labels(img.size(), 12345);
                s32 count = LabelComponents(img.data(), rows, cols, labels.data(), conn);
                Labelled ref = ReferenceLabels(img, rows, cols, conn);
                ASSERT_EQ(count, ref.count) << rows << "x" << cols << " " << percent << "% conn " << conn;
                ASSERT_EQ(labels, ref.labels) << rows << "x" << cols << " " << percent << "% conn " << conn;
                // A count of 71 means the default limit of 70 ended the scan. The check after the
                // loops makes sure that this path was really taken.
                if (count == 71) ++stopped;
            }
        }
    }
    EXPECT_GT(stopped, 0);  // some images had more than 71 components
}

// Blobs like a finger or dark-area mask: a random field smoothed by a box
// of the given radius, thresholded at its median or so, so that components
// have bays, holes and runs that meet again rows later.
std::vector<u8> BlobMask(std::mt19937& rng, long rows, long cols, long radius, int level) {
    std::vector<int> field(rows * cols);
    for (auto& v : field) v = static_cast<int>(rng() % 256);
    std::vector<u8> img(field.size());
    for (long y = 0; y < rows; ++y) {
        for (long x = 0; x < cols; ++x) {
            long sum = 0, n = 0;
            // The box is clipped at the image edge and n counts the pixels really summed, so edge
            // averages are not pulled towards 0.
            for (long yy = std::max(0L, y - radius); yy <= std::min(rows - 1, y + radius); ++yy) {
                for (long xx = std::max(0L, x - radius); xx <= std::min(cols - 1, x + radius); ++xx) {
                    sum += field[yy * cols + xx];
                    ++n;
                }
            }
            // The average is cut to an integer before the strict comparison: 1148 / 9 gives 127,
            // which is not above level 127.
            img[y * cols + x] = sum / n > level ? 1 : 0;
        }
    }
    return img;
}

TEST(LabelComponents, BlobMasksMatchFloodFillReference) {
    std::mt19937 rng(33);
    for (auto [rows, cols] : kShapes) {
        if (rows * cols > 20000) continue;
        for (long radius : {1L, 2L, 4L}) {
            // The field averages about 127.5, so these levels give masks with more, about equal
            // and less foreground.
            for (int level : {120, 127, 134}) {
                const std::vector<u8> img = BlobMask(rng, rows, cols, radius, level);
                for (int conn : {4, 8}) {
                    std::vector<u32> labels(img.size(), 12345);
                    const s32 count = LabelComponents(img.data(), rows, cols, labels.data(), conn);
                    const Labelled ref = ReferenceLabels(img, rows, cols, conn);
                    ASSERT_EQ(count, ref.count) << rows << "x" << cols << " radius " << radius << " conn " << conn;
                    ASSERT_EQ(labels, ref.labels) << rows << "x" << cols << " radius " << radius << " conn " << conn;
                    // Inside margins, with a low label limit.
                    std::vector<u32> areas(12, 777);
                    // The first pair is connectivity and left margin, the second top margin and
                    // limit. The label buffer still holds the previous result, so the routine has
                    // to set the margins back to unvisited itself.
                    const s32 inside = LabelComponentsStats(img.data(), rows, cols, labels.data(), areas.data(),
                                                            PackU32Pair(static_cast<u32>(conn), 2), PackU32Pair(3, 9));
                    const Labelled margins = ReferenceLabels(img, rows, cols, conn, 2, 3, 9);
                    ASSERT_EQ(inside, margins.count);
                    ASSERT_EQ(labels, margins.labels);
                    for (size_t l = 1; l < margins.areas.size(); ++l) ASSERT_EQ(areas[l], margins.areas[l]) << l;
                }
            }
        }
    }
}

TEST(LabelComponents, StopsAfterComponent71) {
    // 100 isolated dots in the first rows: 71 are labelled, the scan ends
    // there, and the pixels it never reached stay unvisited.
    const long rows = 10, cols = 40;
    std::vector<u8> img(rows * cols, 0);
    // Twenty dots per row, on even rows and columns, so a background pixel separates them even
    // under connectivity 8. Dot 70, counted from 0, sits at row 6, column 20.
    for (int i = 0; i < 100; ++i) img[(i / 20) * 2 * cols + (i % 20) * 2] = 1;
    std::vector<u32> labels(img.size());
    ASSERT_EQ(LabelComponents(img.data(), rows, cols, labels.data(), 8), 71);
    EXPECT_EQ(labels[(70 / 20) * 2 * cols + (70 % 20) * 2], 71u);
    // The next dot is two columns on; the last flood only touched direct neighbours, so it is
    // still unvisited.
    EXPECT_EQ(labels[(71 / 20) * 2 * cols + (71 % 20) * 2], LABEL_UNVISITED);
    EXPECT_EQ(labels[(rows - 1) * cols + cols - 1], LABEL_UNVISITED);
}

TEST(LabelComponents, EmptyAndBadInput) {
    std::vector<u8> img(12 * 7, 0);
    // Filled with 9 so that the zeros expected below must have been written by the call.
    std::vector<u32> labels(img.size(), 9);
    EXPECT_EQ(LabelComponents(img.data(), 12, 7, labels.data(), 4), 0);
    EXPECT_EQ(labels, std::vector<u32>(img.size(), 0));
    EXPECT_EQ(LabelComponents(img.data(), 12, 7, labels.data(), 6), -1);
    EXPECT_EQ(LabelComponents(img.data(), 12, 7, nullptr, 4), -1);
    EXPECT_EQ(LabelComponents(nullptr, 12, 7, labels.data(), 4), -1);
}

// Largest queue of an 8-connected breadth-first flood from start.
size_t LargestBreadthFirstQueue(const std::vector<u8>& img, long rows, long cols, long start) {
    std::vector<char> seen(img.size(), 0);
    // Positions are stored as y * cols + x, and the start pixel is taken without looking at its
    // value.
    std::deque<long> queue{start};
    seen[start] = 1;
    size_t largest = 1;
    while (!queue.empty()) {
        long at = queue.front();
        queue.pop_front();
        const long y = at / cols, x = at % cols;
        const long steps[8][2] = {{0, -1}, {-1, 0}, {0, 1}, {1, 0}, {-1, -1}, {-1, 1}, {1, 1}, {1, -1}};
        for (auto& s : steps) {
            long ny = y + s[0], nx = x + s[1];
            if (ny < 0 || nx < 0 || ny >= rows || nx >= cols || seen[ny * cols + nx] || !img[ny * cols + nx]) continue;
            // Marked on entry, so a pixel is queued at most once and the size is not inflated by
            // duplicates.
            seen[ny * cols + nx] = 1;
            queue.push_back(ny * cols + nx);
        }
        largest = std::max(largest, queue.size());
    }
    return largest;
}

TEST(LabelComponents, WideFrontierAndLargeImageStayOneComponent) {
    // A component whose breadth-first frontier outgrows a queue of 2450
    // positions, and that has more pixels than 19601: every pixel found is
    // expanded, so it keeps one label (a bounded queue that skipped pixels
    // found while full would split it).
    const long rows = 1300, cols = 1300;
    std::vector<u8> img(rows * cols, 1);
    // The holes lie seven rows apart and cannot cut the image in two. The one in row 0 is pixel 0,
    // where the queue measurement starts; the flood spreads from it all the same.
    for (long y = 0; y < rows; y += 7) img[y * cols + (y * 13) % cols] = 0;  // a few holes
    // Guards the premise: if the frontier were smaller, the label checks below would prove nothing
    // about large queues.
    ASSERT_GT(LargestBreadthFirstQueue(img, rows, cols, 0), 2450u);
    std::vector<u32> labels(img.size());
    ASSERT_EQ(LabelComponents(img.data(), rows, cols, labels.data(), 8), 1);
    EXPECT_EQ(labels, ReferenceLabels(img, rows, cols, 8).labels);
}

TEST(LabelComponentsStats, MarginsLimitAndAreas) {
    std::mt19937 rng(32);
    for (auto [rows, cols] : kShapes) {
        // The pairs are left and top margin. With 100 on each side no shape has an inside left, so
        // the count is 0 and every label stays unvisited.
        for (auto [left, top] : {std::pair{0L, 0L}, {2L, 0L}, {0L, 3L}, {5L, 5L}, {100L, 100L}}) {
            for (u32 limit : {70u, 29u, 0u, 500u}) {
                for (int conn : {4, 8}) {
                    std::vector<u8> img = RandomMask(rng, rows * cols, 40);
                    std::vector<u32> labels(img.size());
                    // Labels can run up to limit + 1, and slot 0 is for the background, which
                    // makes limit + 2 slots.
                    std::vector<u32> areas(limit + 2, 777);
                    s32 count = LabelComponentsStats(img.data(), rows, cols, labels.data(), areas.data(),
                                                     PackU32Pair(conn, left), PackU32Pair(top, limit));
                    Labelled ref = ReferenceLabels(img, rows, cols, conn, left, top, limit);
                    ASSERT_EQ(count, ref.count) << rows << "x" << cols << " margins " << left << "," << top;
                    ASSERT_EQ(labels, ref.labels);
                    // Only slots 0 to count are compared; those behind them are not covered by
                    // this check.
                    ASSERT_EQ(std::vector<u32>(areas.begin(), areas.begin() + count + 1), ref.areas);
                    ASSERT_LE(static_cast<u32>(count), limit + 1);
                }
            }
        }
    }
    std::vector<u8> img(4, 1);
    std::vector<u32> labels(4), areas(72);
    EXPECT_EQ(LabelComponentsStats(img.data(), 2, 2, labels.data(), nullptr, PackU32Pair(4, 0), PackU32Pair(0, 70)),
              -1);
    EXPECT_EQ(
        LabelComponentsStats(img.data(), 2, 2, labels.data(), areas.data(), PackU32Pair(5, 0), PackU32Pair(0, 70)), -1);
}

TEST(LabelBrightAreas, LabelsPixelsAbove200) {
    const std::vector<u8> img = {201, 200, 255, 0, 250, 199, 0, 0, 0, 0, 0, 201};
    std::vector<u32> labels(img.size());
    // 200 is not bright: 255 at (0, 2) stands alone; 201 at (0, 0) and 250
    // below it form one area; 201 in the far corner another.
    ASSERT_EQ(LabelBrightAreas(img.data(), 3, 4, labels.data()), 3);
    // Numbers follow the scan order, so 250 at (1, 0) takes label 1 from the pixel above it,
    // although label 2 appears earlier in the list than 250 does.
    EXPECT_EQ(labels, (std::vector<u32>{1, 0, 2, 0, 1, 0, 0, 0, 0, 0, 0, 3}));
}

// TopValues written out: k picks of the first largest value above the floor,
// an index above 0 left out of later picks.
std::vector<u32> ReferenceTop(std::vector<u32> values, s32 last, s32 k, s32 floor, std::vector<u32> indices) {
    // The values are a copy, so zeroing picks here does not disturb the caller.
    for (s32 i = 0; i < k; ++i) {
        s32 best = -1;
        for (s32 j = 0; j <= last; ++j)
            if (static_cast<long long>(values[j]) > floor && (best < 0 || values[j] > values[best])) best = j;
        // Without a value above the floor the slot keeps its old content, which the tests see as
        // 99.
        if (best < 0) continue;
        indices[i] = best;
        // A zeroed entry cannot be picked again: a floor of 0 or more excludes it, and under a
        // negative floor index 0 comes first and wins the tie.
        if (best > 0) values[best] = 0;
    }
    return indices;
}

TEST(TopValues, MatchesReferenceAndRestoresValues) {
    std::mt19937 rng(33);
    for (int round = 0; round < 3000; ++round) {
        // This is the last valid index and not a count; it runs from -1, meaning no values at all,
        // to 38.
        const s32 last = static_cast<s32>(rng() % 40) - 1;
        std::vector<u32> values(41);
        for (auto& v : values) v = rng() % (round % 2 ? 10 : 1000);  // odd rounds: many ties
        const s32 k = 1 + rng() % 10;
        const s32 floor = static_cast<s32>(rng() % 12) - 2;
        std::vector<u32> indices(10, 99), copy = values;
        TopValues(values.data(), last, indices.data(), k, floor);
        ASSERT_EQ(indices, ReferenceTop(copy, last, k, floor, std::vector<u32>(10, 99)));
        ASSERT_EQ(values, copy);
    }
    // Index 0 is not left out: when it holds the largest value it is picked
    // every time. k outside 1..10 does nothing.
    std::vector<u32> values = {90, 5, 7}, indices(11, 99);
    TopValues(values.data(), 2, indices.data(), 3, 0);
    EXPECT_EQ(std::vector<u32>(indices.begin(), indices.begin() + 3), (std::vector<u32>{0, 0, 0}));
    std::fill(indices.begin(), indices.end(), 99);
    TopValues(values.data(), 2, indices.data(), 11, 0);
    TopValues(values.data(), 2, indices.data(), 0, 0);
    EXPECT_EQ(indices, std::vector<u32>(11, 99));
    // A negative floor compares as a number: every value is above it.
    std::vector<u32> zeros = {0, 0};
    // The slot still holds 99 from before, so reading 0 afterwards proves that a pick was made.
    TopValues(zeros.data(), 1, indices.data(), 1, -1);
    EXPECT_EQ(indices[0], 0u);
}

TEST(QuickSortU32, SortsLikeStdSort) {
    std::mt19937 rng(34);
    // Empty, single, reversed, equal and long constant inputs.
    std::vector<std::vector<u32>> inputs = {{}, {5}, {2, 1}, {1, 1}, std::vector<u32>(1000, 42)};
    for (size_t n : {3, 10, 100, 1000, 5000}) {
        std::vector<u32> v(n);
        for (auto& x : v) x = static_cast<u32>(rng());
        inputs.push_back(v);
        // The push above stored a copy, so reducing v in place gives a second input and leaves the
        // first as it was.
        for (auto& x : v) x %= 3;  // few distinct keys
        inputs.push_back(v);
        std::vector<u32> sorted(n);
        std::iota(sorted.begin(), sorted.end(), 0u);
        inputs.push_back(sorted);
        std::reverse(sorted.begin(), sorted.end());
        inputs.push_back(sorted);
    }
    // Values with the top bit set: a signed comparison would put 0xFFFFFFFF before 0.
    inputs.push_back({0xFFFFFFFFu, 0, 0xFFFFFFFFu, 1, 0});
    for (auto& v : inputs) {
        std::vector<u32> expected = v;
        std::sort(expected.begin(), expected.end());
        QuickSortU32(v.data(), static_cast<u32>(v.size()));
        ASSERT_EQ(v, expected) << v.size();
    }
    // A null pointer with a nonzero count has to return without touching memory.
    QuickSortU32(nullptr, 5);
}

}  // namespace
