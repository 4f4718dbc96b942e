// Learning guard and study hooks of the match driver (run after its slot
// loop when every slot may be matched).
//
// A matched probe that some slot allowed to update the template is a
// candidate for learning. Before the study step may merge it, the guard
//  - keeps only the probe points that the matched slots confirmed (their
//    votes), that lie outside the matched slot, or that a smear or a
//    repeated texture does not explain, and compacts the point list (each
//    point's coherence byte moves with it);
//  - cleans the probe's masks of dense residue on types 10 and 23;
//  - runs a veto that withdraws the update permission, and in one type-10
//    case the match itself, when the probe looks partial, smeared or
//    untypical for the template.
// The study hooks then put an unconfirmed probe into the template's
// candidate ring, merge ring candidates on an explicit control word, and
// (StudyRematchCandidates, called by the study update) match the ring
// entries again after a slot changed.
#include "algorithm/alg_glue.h"
#include "match/match_api.h"
#include "match/owned_buffers.h"
#include "match/sensor_types.h"

namespace {

constexpr i32 kPatch = 21;
constexpr i32 kPatchHalf = 10;
// This is 50 grey levels per pixel averaged over the 441 pixels of a patch. The test against it is
// strict, so a sum of exactly 22050 is not a repeat.
constexpr u32 kPatchDuplicate = 22050;  // sum of absolute differences of a repeated texture
constexpr u32 kSmearCorrelation = 206;

i32 Abs(i32 v) { return v < 0 ? -v : v; }

// The caller owns the returned map and gets null when the allocation fails. Only the shifted
// pointer goes into the map, so its indices count from points + first; whoever looks points up
// must use the same shifted base.
ImageBuffer* IndexMapOf(const FeatureSet* s, i32 first, i32 count) {
    ImageBuffer* map = ImageBufferCreate(s->width, s->height, 2);
    if (map == nullptr) return nullptr;
    PointIndexMap(map, s->points + first, count, 2);
    return map;
}

// Rows and columns that repeat their neighbour on the side the finger moved
// from: a finger dragged over the sensor leaves such a smear.
void SmearMask(const FeatureSet* probe, const TransformQ8& t, u32 mappedType, u8* mask) {
    // The mask holds one byte per pixel and must be zero on entry: smeared pixels are set to 1 and
    // nothing is ever cleared. An early return therefore means that no smear was found.
    const u32 cols = probe->width;
    const u32 rows = probe->height;
    if (probe->imageCopy == nullptr || cols < 3 || rows < 3) return;
    // The matrix is Q8, so 256 is 1.0. A row or column comparison needs a nearly pure shift; each
    // matrix entry may stray from identity by 43/256 (about 0.17) for mapped type 17 and by 22/256
    // (about 0.09) otherwise.
    const i32 limit = mappedType == 17 ? 43 : 22;
    if (Abs(t.m11 - 256) > limit || Abs(t.m12) > limit || Abs(t.m21) > limit || Abs(t.m22 - 256) > limit) return;
    const i32 c = t.tx;
    const i32 f = t.ty;
    // A shift below 8 pixels in x and 12 in y covers nearly the same skin on mapped type 17, so
    // the whole probe is marked instead of looking for single rows.
    if (mappedType == 17 && Abs(c) < 2048 && Abs(f) < 3072) {
        AlgMemFill(mask, 1, cols * rows);
        return;
    }
    // A shift beyond the sensor size leaves no overlap in that direction. The products are 64-bit
    // so that a large size times 256 cannot overflow.
    if (static_cast<i64>(Abs(c)) > static_cast<i64>(cols) * 256 || static_cast<i64>(Abs(f)) > static_cast<i64>(rows) * 256)
        return;
    const u8* img = probe->imageCopy;
    const i32 R = static_cast<i32>(rows);
    const i32 C = static_cast<i32>(cols);
    i32 sh = Abs(f) >> 8;
    if (f > 0) {
        // The walk starts the shift plus five rows before the bottom edge and marks rows while
        // each resembles the next. With 100 rows and f = 2560 the shift is 10, so it covers rows
        // 85 to 98. The first row that differs ends the run, even when that is the starting row.
        for (i32 r = R - sh - 5 > 0 ? R - sh - 5 : 0; r <= R - 2; ++r) {
            if (DescriptorCorrelation(img + r * C, img + (r + 1) * C, cols) < kSmearCorrelation) break;
            AlgMemFill(mask + r * C, 1, cols);
        }
    } else if (f < 0) {
        // The mirrored walk runs upwards from the shift plus five, at most the last row. With f =
        // -2560 it goes from row 15 to row 2; rows 0 and 1 are never marked by it.
        for (i32 r = sh + 5 < R - 1 ? sh + 5 : R - 1; r >= 2; --r) {
            if (DescriptorCorrelation(img + r * C, img + (r - 1) * C, cols) < kSmearCorrelation) break;
            AlgMemFill(mask + r * C, 1, cols);
        }
    }
    // Pixels of a column are not adjacent in memory, so both columns are copied out before they
    // can be correlated. If this allocation fails, the row marks made so far still stand.
    OwnedBlock<u8> colA(rows), colB(rows);
    if (!colA || !colB) return;
    auto column = [&](i32 x, u8* out) {
        for (i32 r = 0; r < R; ++r) out[r] = img[r * C + x];
    };
    auto markColumn = [&](i32 x) {
        for (i32 r = 0; r < R; ++r) mask[r * C + x] = 1;
    };
    sh = Abs(c) >> 8;
    if (c > 0) {
        for (i32 x = C - sh - 5 > 0 ? C - sh - 5 : 0; x <= C - 2; ++x) {
            column(x, colA.get());
            column(x + 1, colB.get());
            if (DescriptorCorrelation(colA.get(), colB.get(), rows) < kSmearCorrelation) break;
            markColumn(x);
        }
    } else if (c < 0) {
        for (i32 x = sh + 5 < C - 1 ? sh + 5 : C - 1; x >= 2; --x) {
            column(x, colA.get());
            column(x - 1, colB.get());
            if (DescriptorCorrelation(colA.get(), colB.get(), rows) < kSmearCorrelation) break;
            markColumn(x);
        }
    }
}

bool PatchInside(i32 left, i32 top, i32 w, i32 h) {
    return left >= 0 && top >= 0 && left + kPatch <= w && top + kPatch <= h;
}

// Both patches must already have passed PatchInside, as there is no bounds check here. The largest
// sum, 441 * 255 = 112455, fits easily into 32 bits.
u32 PatchDifference(const u8* img, i32 w, i32 la, i32 ta, i32 lb, i32 tb) {
    u32 sum = 0;
    for (i32 r = 0; r < kPatch; ++r) {
        const u8* a = img + (ta + r) * w + la;
        const u8* b = img + (tb + r) * w + lb;
        for (i32 x = 0; x < kPatch; ++x) sum += static_cast<u32>(Abs(a[x] - b[x]));
    }
    return sum;
}

// Points whose surroundings repeat elsewhere in the probe are kept: a
// repeated texture does not tell a residue from a finger.
void TextureDuplicates(const FeatureSet* probe, const u32* keep, u32* votes) {
    // This pass only adds votes. It runs after the coherence pruning and can give a pruned point
    // its vote back when the surroundings repeat.
    const i32 w = static_cast<i32>(probe->width);
    const i32 h = static_cast<i32>(probe->height);
    const u8* img = probe->imageCopy;
    const bool small = w * h < 6000;
    const i32 n = probe->pointCount;
    for (i32 i = 0; i < n; ++i) {
        // A point that already has its vote gains nothing from the search, which compares it
        // against the whole point list and is the costly part.
        if (votes[i] == 1) continue;
        const i32 xi = probe->points[i].x >> 8;
        const i32 yi = probe->points[i].y >> 8;
        i32 left = xi - kPatchHalf;
        i32 top = yi - kPatchHalf;
        // On small sensors many points lie near an edge, so their patch is pushed inside rather
        // than skipped. With w = 64 and x = 58 the centred patch would span 48 to 68; it moves to
        // 42 to 62. The partner patch is not moved and must fit as it is.
        if (small) {
            if (xi < kPatchHalf) left = 0;
            if (xi >= w - kPatchHalf) left = w - 22;
            if (yi < kPatchHalf) top = 0;
            if (yi >= h - kPatchHalf) top = h - 22;
        }
        if (!PatchInside(left, top, w, h)) continue;
        for (i32 j = 0; j < n; ++j) {
            if (j == i) continue;
            const i32 xj = probe->points[j].x >> 8;
            const i32 yj = probe->points[j].y >> 8;
            const i32 dx = xj - xi;
            const i32 dy = yj - yi;
            // Close neighbours share most of their patch and would look alike without any
            // repetition. An offset of (5, 3) gives 34 and is skipped, (6, 0) gives 36 and is
            // compared.
            if (dx * dx + dy * dy <= 35) continue;
            if (!PatchInside(xj - kPatchHalf, yj - kPatchHalf, w, h)) continue;
            // A likeness counts only when at least one of the two points lacks the keep mark.
            if (keep[i] == 1 && keep[j] == 1) continue;
            if (PatchDifference(img, w, left, top, xj - kPatchHalf, yj - kPatchHalf) < kPatchDuplicate) {
                votes[i] = 1;
                break;
            }
        }
    }
}

// The coherence pruning of large sensors: when the confirmed points are
// clearly less coherent than the others and the overlap is small, the
// weakest confirmed points lose their votes.
void CoherencePruning(const FeatureSet* probe, const u32* keep, const MatchStats* best, u32* votes) {
    // Weights start at 1 and grow by 10 per point, so an empty group cannot cause a division by
    // zero. Fifty kept points of coherence 20 give 1000 * 10 / 502 = 19, slightly below the true
    // mean.
    i64 weight[4] = {1, 1, 1, 1};  // kept & high, kept & low, other & high, other & low
    i64 sum[4] = {};
    for (i32 i = 0; i < probe->pointCount; ++i) {
        const i32 b = probe->coherence[i];
        const bool kept = keep[i] == 1;
        const u32 g = kept ? (b > 29 ? 0 : 1) : (b >= 30 ? 2 : 3);
        weight[g] += 10;
        sum[g] += b;
    }
    const i64 meanKept = (sum[0] + sum[1]) * 10 / (weight[0] + weight[1]);
    const i64 meanOther = (sum[2] + sum[3]) * 10 / (weight[2] + weight[3]);
    // Several conditions must agree before votes are lost: a mean more than 35 lower, mostly high
    // coherence among the others, mostly low among the kept, and a small overlap. A kept weight
    // above 500 means at least 50 kept points.
    if (meanKept < meanOther - 35 && weight[3] * 5 < weight[2] && weight[0] < weight[1] &&
        weight[0] + weight[1] > 500 && best->overlapArea < 62) {
        // The cut at 25 is below the 30 used for grouping, so kept points with coherence 25 to 29
        // count as low but retain their votes.
        for (i32 i = 0; i < probe->pointCount; ++i)
            if (keep[i] == 1 && probe->coherence[i] < 25) votes[i] = 0;
    }
}

// Keeps the voted points in order, with their coherence bytes.
void Compact(FeatureSet* probe, const u32* votes) {
    // Copying in place works because the write index never passes the read index. The order must
    // survive: the guard takes the first darkCount points as the dark group, so a reordered list
    // would split wrongly.
    i32 kept = 0;
    u32 dark = 0;
    for (i32 i = 0; i < probe->pointCount; ++i) {
        if (votes[i] == 0) continue;
        probe->points[kept] = probe->points[i];
        probe->coherence[kept] = probe->coherence[i];
        if ((probe->points[kept].kind & FEATURE_POINT_POLARITY_MASK) == 0) ++dark;
        ++kept;
    }
    probe->pointCount = kept;
    probe->darkCount = dark;
}

void MaskCleanup(FeatureSet* probe, u32 type, u32 halfRes) {
    const u32 pixels = probe->width * probe->height;
    if (probe->maskCopy == nullptr || probe->densityMap == nullptr || pixels == 0) return;
    // Type 23 drops pixels from half density upwards, while type 10 drops only those at the byte
    // maximum of 255.
    const u8 limit = type == 23 ? 128 : 255;
    for (u32 i = 0; i < pixels; ++i)
        if (probe->densityMap[i] >= limit) probe->maskCopy[i] = 0;
    OwnedImage bits(ImageBufferCreate(probe->width, probe->height, 1));
    if (!bits) return;
    for (u32 i = 0; i < pixels; ++i) bits->data[i] = probe->maskCopy[i] != 0 ? 1 : 0;
    BlockMaskBitmap(bits.get(), probe->blockMask);
    // The expansion starts from the block mask, so it has to follow the BlockMaskBitmap call. The
    // packed bits then agree with the block mask rather than with the raw pixel mask.
    OwnedImage expanded(BlockMaskExpand(probe->blockMask, halfRes, probe->height, probe->width));
    if (expanded) PackBytesToBits(expanded.get(), &probe->maskBits);
}

// The update veto (see the file comment). R: removed points in percent.
void UpdateVeto(MatchGuardInput* in, i32 R, i32 P0, i32 P1) {
    FeatureSet* probe = in->probe;
    MatchResult* result = in->result;
    const MatchStats* b = in->bestStats;
    const u32 type = in->tpl->sensorType;
    const i64 A = static_cast<i64>(probe->width) * probe->height;
    // A value of -1 stands for an unknown unique area. It passes tests such as A > 20 * U and
    // fails 5 * U > A, so rules that need a measured area must also ask for Uok or for U == 0.
    i64 U = -1;
    if (result->baseSeen == 1) U = ProbeUniqueArea(in->tpl, probe, &result->baseTransform, -1);
    const bool Uok = U >= 0;
    const u32 N0 = in->zeroStateMark;
    const i32 M = Abs(in->meanQualityDiff);
    const i32 CL = in->conditionLevel;
    const i32 D = static_cast<i32>(probe->denseArea);
    const i32 bv = b->verifyScore, bv2 = b->verifyScore2, bc = b->consistentPairs;
    const i32 bag = b->agreeSecond, bpp = b->pairPercent, bov = b->overlapArea;
    // K / 256 is the share of the points expected outside the overlap, and E is how many points
    // remain beyond the share expected inside. With P0 = 100, overlap 192 and P1 = 80, K is 6400,
    // 25 points are expected outside and E = 80 - 75 = 5. K / 512 and K / 768 are a half and a
    // third of the outside share, here 12 and 8.
    const i64 K = static_cast<i64>(256 - bov) * P0;
    const i64 E = P1 - (P0 - K / 256);
    // Scaling by 100 keeps the ratio tests in integers: R100 > D * 45 asks whether the removed
    // percentage exceeds 0.45 * D. For D = 40 that needs R of at least 19.
    const i64 R100 = static_cast<i64>(R) * 100;
    const u32 eff = in->effSeverity;
    // The veto can only take the permission away; no rule sets it again, so later rules may clear
    // it repeatedly without harm.
    auto clear = [&] { result->updateFlag = 0; };
    // 1-3
    if (result->baseSeen == 1 && Uok && eff == 2 && A > 20 * U && probe->densityClass >= 1) {
        clear();
        return;
    }
    // From here on a plain return leaves the permission as it stands. The order matters, since
    // these exits shield a probe with strong scores or enough unique area from all rules below.
    if (N0 == 1 && bv > 225 && bv2 >= 221 && bc > 14) return;
    if (5 * U > A) return;
    if (N0 == 1 && A < 10 * U) return;
    if (D >= 87 && E > K / 768) return;
    // 4
    if (type == 23 && Uok && D >= 5 && N0 == 0 && A > 20 * U && R100 > D * 45 && bv2 < 215 && bc < 16 && bpp <= 49 &&
        bag <= 210 && CL > 4) {
        clear();
        return;
    }
    // 5-7: type 10.
    if (type == 10) {
        // With the zero-state mark set, or a unique area of at least a twentieth of the probe, the
        // first rules are skipped. The last rule of this block tests the area again, so in effect
        // it is the only one here that can fire when the mark is set.
        bool to7 = N0 == 1;
        if (!to7 && A <= 20 * U) to7 = true;
        if (!to7) {
            if (D > 49) {
                // The type-10 rules clear without returning, unlike rule 4, because rule 12
                // further down must still get its chance to withdraw the match.
                if (R100 > D * 45 && bv2 <= 212 && bc <= 14 && bpp <= 31 && bag <= 191 && CL > 3 && M > 24) clear();
                if (D > 64 && R100 > D * 25 && CL > 3 && bv2 <= 239 && bc <= 18 && bag <= 227 && M > 18) clear();
            }
            if (bv2 <= 232 && D > 74 && CL > 3 && R100 > D * 40) {
                if ((M > 18 && bc <= 14) || (D >= 80 && M > 34 && bc <= 17)) clear();
            }
            if (D >= 95 && R100 > D * 45 && bv2 <= 226 && bc <= 19 && CL > 3 && M > 22) clear();
        }
        if (D >= 36 && A > 20 * U && R100 > D * 45 && bv2 <= 205 && bc <= 21 && CL > 3 && M > 19) clear();
    }
    // 8
    if (eff != 0 && Uok && M > 9 && A > 20 * U && probe->densityClass >= 1) clear();
    // 9
    if ((type == 10 || type == 24) && U == 0 && N0 == 0 && CL > 3 && D > 21) {
        if (bag <= 199 && R100 > D * 22 && bv2 <= 203 && bc <= 14 && bpp <= 33) {
            clear();
        } else if (bag <= 197 && D > 29 && R100 > D * 31 && bv2 <= 210 && bc <= 18 && bpp <= 31) {
            clear();
        }
    }
    // 10-11
    if (E <= K / 512) {
        if (Uok && M > 9 && A > 20 * U && D > 25) clear();
        if (type == 10 && U == 0 && M >= 4 && D > 30 && R100 > D * 45 && bv2 <= 209 && bc <= 17 && bpp <= 28 &&
            bag <= 196 && CL > 3)
            clear();
    }
    if (E <= K / 768 && Uok && M >= 15 && A > 10 * U && D > 50) clear();
    // 12: the match itself is withdrawn.
    if (type == 10 && N0 == 0 && A > 20 * U && R100 > D * 40 && bv2 <= 212 && CL > 3 && D > 99 && M > 38 &&
        bc <= 10) {
        *in->io = 0;
        // Match flag, caller's io value and update permission fall together, so that no learning
        // follows from a withdrawn match.
        result->matchFlag = 0;
        result->updateFlag = 0;
    }
}

bool ControlWordValid(i32 word, i32* a, i32* b) {
    // The word is widened before negation, since the smallest 32-bit value has no positive
    // counterpart. A valid word is the negative of an eight-digit number starting with 10;
    // -10251299 gives a = 25 and b = 12, and the last two digits are ignored. The outputs stay
    // untouched on failure.
    const i64 c = -static_cast<i64>(word);
    if (c < 10000000 || c > 10999999) return false;
    *a = static_cast<i32>((c / 10000) % 100);
    *b = static_cast<i32>((c / 100) % 100);
    return true;
}

}  // namespace

extern "C" {

void MatchLearningGuard(MatchGuardInput* in) {
    if (in == nullptr || in->probe == nullptr || in->tpl == nullptr || in->result == nullptr ||
        in->bestStats == nullptr || in->votes == nullptr)
        return;
    FeatureSet* probe = in->probe;
    AlgTemplate* tpl = in->tpl;
    MatchResult* result = in->result;
    // Probes without a density map, or without update permission, leave here with neither filter
    // nor veto applied.
    if (probe->densityMap == nullptr || result->updateFlag < 1) return;
    const u32 type = tpl->sensorType;
    const i32 D = static_cast<i32>(probe->denseArea);
    const u32 eff = in->effSeverity;
    // For type 23 the last two terms together make the severity irrelevant: a dense area of 1 is
    // enough to start the filter.
    const bool filter = probe->densityClass >= 1 || (eff != 0 && D >= 1) || (type == 23 && eff == 0 && D >= 1);
    const i32 m = result->matchedSlot;
    const i32 P0 = probe->pointCount;
    // Without a matched slot there is nothing to confirm points against.
    if (!filter || m < 0 || static_cast<u32>(m) >= tpl->setCount || tpl->slots[m] == nullptr ||
        probe->points == nullptr || P0 <= 0 || P0 > static_cast<i32>(FEATURE_SET_MAX_POINTS)) {
        // Passing R = 0 and equal counts disables the rules that compare the removed share with
        // the dense area; those based on unique area can still veto. The limit on P0 above also
        // protects the fixed-size keep array.
        UpdateVeto(in, 0, P0, P0);
        return;
    }
    u32* votes = in->votes;
    // Slot votes may be counts, but the later passes test for exactly 0 or 1, so they are reduced
    // first.
    for (i32 i = 0; i < P0; ++i) votes[i] = votes[i] > 0 ? 1 : 0;
    const FeatureSet* B = tpl->slots[m];
    // Types 10, 24, 25 and 26 share the marking and smear rules of type 17. The mask cleanup and
    // the veto still use the real type.
    const u32 mapped = TypeIn(type, {10, 24, 25, 26}) ? 17 : type;
    // Clamping the dark count to the point count keeps the size of the second group from going
    // negative when the list is split.
    const i32 bDark = static_cast<i32>(B->darkCount < static_cast<u32>(B->pointCount) ? B->darkCount
                                                                                        : static_cast<u32>(B->pointCount));
    const i32 pDark = static_cast<i32>(probe->darkCount < static_cast<u32>(P0) ? probe->darkCount
                                                                                 : static_cast<u32>(P0));
    OwnedImage darkMap(IndexMapOf(B, 0, bDark));
    OwnedImage otherMap(IndexMapOf(B, bDark, B->pointCount - bDark));
    OwnedBlock<u8> smear(probe->width * probe->height, true);
    // Without the maps no point can be judged, so the list stays complete and only the veto runs.
    if (!darkMap || !otherMap || !smear) {
        UpdateVeto(in, 0, P0, P0);
        return;
    }
    SmearMask(probe, result->bestTransform, mapped, smear.get());
    u32 keep[FEATURE_SET_MAX_POINTS] = {};
    i32 counter = 0;
    MarkPointsContext mc{};
    mc.densityMap = probe->densityMap;
    mc.cleanCount = probe->cleanCount;
    mc.zeroStateMark = in->zeroStateMark;
    mc.effSeverity = eff;
    mc.smearMask = smear.get();
    mc.storedPoints = B->points;
    mc.storedCount = bDark;
    mc.probePoints = probe->points;
    mc.probeCount = pDark;
    mc.indexMap = darkMap.get();
    MarkMatchedPoints(&mc, probe->coherence, &result->bestTransform, mapped, 0, tpl->halfRes, probe->conditionMap,
                      votes, keep, &counter);
    // The second pass handles the points after the dark ones. Stored points, index map, coherence,
    // votes and keep must all start at the same split, otherwise a mark lands on the wrong point.
    // The counter is not reset and sums over both passes.
    mc.storedPoints = B->points + bDark;
    mc.storedCount = B->pointCount - bDark;
    mc.probePoints = probe->points + pDark;
    mc.probeCount = P0 - pDark;
    mc.indexMap = otherMap.get();
    MarkMatchedPoints(&mc, probe->coherence + pDark, &result->bestTransform, mapped, 1, tpl->halfRes,
                      probe->conditionMap, votes + pDark, keep + pDark, &counter);
    if (probe->width * probe->height > 6000) CoherencePruning(probe, keep, in->bestStats, votes);
    if ((mapped == 17 || mapped == 23) && probe->imageCopy != nullptr) TextureDuplicates(probe, keep, votes);
    if (counter != P0) Compact(probe, votes);
    if ((type == 23 || type == 10) && probe->densityClass == 1) MaskCleanup(probe, type, tpl->halfRes);
    const i32 P1 = probe->pointCount;
    // The extra 1 in the divisor keeps the result below 100: removing 10 of 50 points gives 1000 /
    // 51 = 19, removing all 50 gives 98.
    const i32 R = (P0 - P1) * 100 / (P0 + 1);
    UpdateVeto(in, R, P0, P1);
}

void MatchStudyHooks(MatchGuardInput* in) {
    if (in == nullptr || in->probe == nullptr || in->tpl == nullptr || in->result == nullptr) return;
    FeatureSet* probe = in->probe;
    AlgTemplate* tpl = in->tpl;
    MatchResult* result = in->result;
    const u32 type = tpl->sensorType;
    // Only probes without update permission go to the ring, including those the guard has just
    // vetoed; permitted ones belong to the study step. A probe with dense residue needs a quality
    // above 70, others above 15.
    if (result->updateFlag == 0) {
        const bool refuse = (probe->densityClass != 0 && probe->quality <= 70) || in->levelA != 0 ||
                            probe->coverage <= 65 || probe->quality <= 15 || in->levelB > 3 || in->state > 2 ||
                            tpl->ring.closed != 0;
        if (!refuse) StudyCandidateRingPut(probe, tpl, tpl->ring.entries, tpl->ring.ages, TEMPLATE_RING_SIZE);
    }
    if (!TypeIn(type, {10, 17, 18, 24, 25, 26})) return;
    // This counter advances before the control word is checked, so it also counts calls that carry
    // no valid word.
    if (in->count != 2) tpl->controlCountB += 1;
    i32 a = 0, b = 0;
    if (!ControlWordValid(in->controlWord, &a, &b)) return;
    if (result->matchFlag > 0) {
        tpl->controlCountA += 1;
        // Restarting at 10 instead of 0 means that a required count b of up to 10 remains
        // fulfilled after the wrap.
        if (tpl->controlCountA > 1000) tpl->controlCountA = 10;
    }
    // The merge is for templates with fewer than a slots and at least b counted matches. With a =
    // 25 and b = 12, a template of 24 slots qualifies from its twelfth counted match on.
    if (!(a > static_cast<i32>(tpl->setCount) && b <= static_cast<i32>(tpl->controlCountA) &&
          result->matchFlag > 0 && tpl->controlCountB <= 39))
        return;
    u32 n = 0;
    for (u32 j = 0; j < TEMPLATE_RING_SIZE; ++j)
        if (tpl->ring.entries[j] != nullptr && tpl->ring.ages[j] != -1) ++n;
    // The subtraction is done in 64 bits so that a larger count A gives a negative result. With B
    // = 30 and A = 9 the gap is 21 and the merge is refused.
    if (static_cast<i64>(tpl->controlCountB) - static_cast<i64>(tpl->controlCountA) > 20) return;
    for (u32 j = 0; j < n; ++j) {
        if (tpl->ring.entries[j] == nullptr || tpl->ring.ages[j] == -1) continue;
        u32 scratch = 0;
        EnrolAddFeatureSet(&scratch, tpl->ring.entries[j], tpl, nullptr);
        // An age of -1 marks the ring entry as used up; the pointer remains, so readers of the
        // ring must check both.
        tpl->ring.ages[j] = -1;
    }
    tpl->controlCountA -= 2;
}

u32 StudyRematchCandidates(AlgTemplate* tpl, i32 slot, u32 levelWord, void* out, u32* status) {
    (void)out;
    if (status != nullptr) *status = 0;
    if (tpl == nullptr) return ALG_ERR_NULL;
    MatchParams params;
    const u32 code = MatchSetupParams(tpl, &params, levelWord, 1);
    if (code != 0) return code;
    params.probeTag = 0;
    params.matchAllSlots = 0;
    const u32 type = tpl->sensorType;
    // Slots whose change is still to be tried against the ring wait here, first in, first out. A
    // slot is queued only when a ring entry is used up, which is what lets the loop run dry.
    i32 queue[TEMPLATE_RING_SIZE];
    u32 head = 0, tail = 0, size = 0;
    queue[tail] = slot;
    tail = (tail + 1) % TEMPLATE_RING_SIZE;
    size = 1;
    OwnedBlock<MatchResult> result(1);
    if (!result) return ALG_ERR_NO_MEMORY;
    while (size > 0) {
        const i32 s = queue[head];
        head = (head + 1) % TEMPLATE_RING_SIZE;
        --size;
        for (u32 j = 0; j < TEMPLATE_RING_SIZE; ++j) {
            FeatureSet* entry = tpl->ring.entries[j];
            if (entry == nullptr || tpl->ring.ages[j] == -1) continue;
            // Each attempt is limited to the slot that changed. The result block is shared by all
            // attempts and must be reset before every one.
            params.onlySlot = s;
            MatchResultInit(result.get());
            if (type == 9 || type == 18) continue;
            i32 io = 0;
            MatchFeatureSet(&io, entry, tpl, &params, result.get(), nullptr);
            if (result.get()->updateFlag == 0) continue;
            u32 st[2] = {0, 0};
            const i32 r = TypeIn(type, {7, 10, 17, 23, 24, 25, 26})
                              ? StudyUpdateSmallSensor(tpl, entry, result.get(), st, params.studyRingFlag)
                              : StudyUpdateWithProbe(tpl, entry, result.get(), st, params.studyRingFlag);
            // A negative return means that no slot was changed; the entry stays live and can be
            // tried against the next queued slot.
            if (r < 0) continue;
            if (status != nullptr) *status = STUDY_REMATCHED;
            // Higher ages move down to close the gap: with ages 0, 1, 2, 3 and the entry of age 1
            // used, the result is 0, -1, 1, 2. The age is read first because the entry itself is
            // set to -1 afterwards.
            const i32 age = tpl->ring.ages[j];
            for (u32 k = 0; k < TEMPLATE_RING_SIZE; ++k)
                if (tpl->ring.ages[k] > age) tpl->ring.ages[k] -= 1;
            tpl->ring.ages[j] = -1;
            if (size < TEMPLATE_RING_SIZE) {
                queue[tail] = r;
                tail = (tail + 1) % TEMPLATE_RING_SIZE;
                ++size;
            }
            // When slot s itself changed, comparing further entries in this round is pointless; it
            // has been queued again, and the scan restarts from the first entry.
            if (r == s) break;
        }
    }
    return 0;
}

}  // extern "C"
