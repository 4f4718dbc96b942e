// Probe point confirmation: which of the probe's keypoints does a matched
// slot confirm? The slot's bright-pixel image is warped onto the probe's
// frame (slot to probe, the inverse of the match transform), and three maps
// are counted where both masks hold: both bright, both dark, both valid. A
// probe point is confirmed by the stored point it lands on (orientation
// agreement), by its coherence and neighbour weight, and by the
// co-occurrence counts in the 11 x 11 box around it, read at the probe
// point's own pixel (all counts live in the probe's frame). Marks are set
// to 1 and never cleared; the match driver sums them over the matched slots.
//
// Integral images are padded by one zero row and column ((h + 1) x (w + 1)
// words, I(r, c) = sum of the rows above r and the columns left of c), so
// that a box sum covers exactly the pixels its area counts. Sums are modulo
// 65536; a box holds at most 121 pixels, so its sum is exact.
#include "algorithm/alg_glue.h"
#include "match/match_api.h"
#include "match/owned_buffers.h"
#include "match/sensor_types.h"

namespace {

constexpr i32 kBoxHalf = 5;
// Pi in Q12 radians (3.14159 * 4096 = 12868), the unit the angle folding in PointConfirm assumes.
constexpr i32 kPi = 12868;

// Reads the u16 index stored at a pixel. A null map, a pixel outside it and POINT_INDEX_NONE all
// give -1, so callers need only test the sign.
i32 IndexAt(const ImageBuffer* map, i32 x, i32 y) {
    if (map == nullptr || map->data == nullptr || x < 0 || y < 0 || static_cast<u32>(x) >= map->width ||
        static_cast<u32>(y) >= map->height)
        return -1;
    const u16 v = reinterpret_cast<const u16*>(map->data)[static_cast<u32>(y) * map->width + static_cast<u32>(x)];
    return v == POINT_INDEX_NONE ? -1 : v;
}

// integral must hold (w + 1) * (h + 1) words. The zero row and column are written here, so the
// block need not be cleared beforehand. Each entry adds the running row sum to the entry above it,
// and both wrap at 16 bits.
void BuildIntegral(const u8* plane, u32 w, u32 h, u16* integral) {
    const u32 stride = w + 1;
    for (u32 c = 0; c <= w; ++c) integral[c] = 0;
    for (u32 r = 0; r < h; ++r) {
        u16 row = 0;
        integral[(r + 1) * stride] = 0;
        for (u32 c = 0; c < w; ++c) {
            row = static_cast<u16>(row + plane[r * w + c]);
            integral[(r + 1) * stride + c + 1] = static_cast<u16>(integral[r * stride + c + 1] + row);
        }
    }
}

// The indices in the map count from first, not from the start of the set, so a reader must offset
// the point array by the same amount. The caller owns the returned image; null means it could not
// be allocated.
ImageBuffer* IndexMapOf(const FeatureSet* s, i32 first, i32 count, i32 radius) {
    ImageBuffer* map = ImageBufferCreate(s->width, s->height, 2);
    if (map == nullptr) return nullptr;
    PointIndexMap(map, s->points + first, count, radius);
    return map;
}

}  // namespace

extern "C" {

// The box is clipped at the borders and area reports the pixels left: at x = 2, y = 20 in a 100 x
// 100 plane it spans columns 0..7 and rows 15..25, so area is 88. A centre outside the plane gives
// sum 0 and area 0. Note that height comes before width.
u32 IntegralBoxSum(const u16* integral, i32 x, i32 y, i32 height, i32 width, u32* area) {
    if (area != nullptr) *area = 0;
    if (integral == nullptr || x < 0 || y < 0 || x >= width || y >= height) return 0;
    const i32 x0 = x - kBoxHalf > 0 ? x - kBoxHalf : 0;
    const i32 x1 = x + kBoxHalf < width - 1 ? x + kBoxHalf : width - 1;
    const i32 y0 = y - kBoxHalf > 0 ? y - kBoxHalf : 0;
    const i32 y1 = y + kBoxHalf < height - 1 ? y + kBoxHalf : height - 1;
    const i32 stride = width + 1;
    auto at = [&](i32 r, i32 c) { return integral[r * stride + c]; };
    // The cast back to 16 bits undoes any wrap of the corners: true sums 65546 and 65530 are
    // stored as 10 and 65530, and 10 - 65530 taken modulo 65536 is again 16.
    const u16 sum = static_cast<u16>(at(y1 + 1, x1 + 1) - at(y0, x1 + 1) - at(y1 + 1, x0) + at(y0, x0));
    if (area != nullptr) *area = static_cast<u32>((y1 - y0 + 1) * (x1 - x0 + 1));
    return sum;
}

// Handles one group of probe points, dark or other, against the stored points of the same group.
// coherence and marks are indexed by the absolute probe index pi, while indexMap entries are
// relative to storedPoints.
void PointConfirm(const PointConfirmGroup* g, const u8* coherence, const TransformQ8* transform, u32* marks,
                  u32 halfRes, const PointConfirmConfig* config) {
    if (g == nullptr || coherence == nullptr || transform == nullptr || marks == nullptr || config == nullptr ||
        g->probePoints == nullptr || g->storedPoints == nullptr || g->indexMap == nullptr)
        return;
    const i64 a = transform->m11, b = transform->m12, c = transform->tx;
    const i64 d = transform->m21, e = transform->m22, f = transform->ty;
    const u32 type = config->mappedType;
    const u32 sev = config->severityClass;
    const i32 width = static_cast<i32>(g->indexMap->width);
    const i32 height = static_cast<i32>(g->indexMap->height);
    for (i32 n = 0; n < g->probeCount; ++n) {
        const i32 pi = g->probeFirst + n;
        const FeaturePoint& p = g->probePoints[pi];
        const i64 x = p.x;
        const i64 y = p.y;
        // Matrix and coordinates are Q8, so the product is brought back to Q8 before the
        // translation is added, then rounded to a whole pixel. With a = 256, b = 0, x = 2560 and c
        // = 384 the sum is 2944 (11.5 pixels) and X is 12.
        const i32 X = static_cast<i32>((c + ((b * y + a * x + 128) >> 8) + 128) >> 8);
        const i32 Y = static_cast<i32>((f + ((e * y + d * x + 128) >> 8) + 128) >> 8);
        if (X < 0 || X >= width || Y < 0 || Y >= height) continue;
        const i32 k = coherence[pi];
        const i32 idx = IndexAt(g->indexMap, X, Y);
        bool near = false;
        if (idx >= 0) {
            // Orientations are axial: the distance is taken modulo pi.
            i32 dd = p.angle - g->storedPoints[idx].angle;
            if (dd < 0) dd = -dd;
            dd %= kPi;
            // Folding gives the shorter way round: a difference of 12000 becomes 868 and dA =
            // 13020 >> 10 = 12. A right angle, the largest distance, gives 94. So a dA of 12 can
            // mark a point directly for type 10 (up to 15) but not for the other types (below 11).
            const i32 folded = dd < (kPi - dd) ? dd : kPi - dd;
            const i32 dA = (folded * 15) >> 10;
            if (type != 10) {
                near = dA < 31 && k >= 11 && k <= 59;
                if (dA < 11 && k > 50) marks[pi] = 1;
            } else if (dA <= 30) {
                near = k > 10;
                if (dA <= 15 && k >= 41) marks[pi] = 1;
            }
        }
        // From severity class 3 on, only the orientation agreement above can confirm a point; box
        // and neighbour weight are not consulted.
        if (sev > 2) continue;
        // Co-occurrence box at the probe point's own pixel.
        i32 bx = static_cast<i32>(p.x >> 8);
        i32 by = static_cast<i32>(p.y >> 8);
        if (halfRes != 0) {
            // The co-occurrence planes are at half scale here, so the pixel is halved with
            // rounding up: 7 becomes 4.
            bx = (bx + 1) >> 1;
            by = (by + 1) >> 1;
        }
        // Stays false when there are no planes (width and height 0), which leaves orientation and
        // neighbour weight to decide.
        bool box = false;
        const i32 iw = static_cast<i32>(g->width);
        const i32 ih = static_cast<i32>(g->height);
        if (g->bothBright != nullptr && bx >= 0 && by >= 0 && bx < iw && by < ih) {
            u32 area = 0;
            const i64 bb = IntegralBoxSum(g->bothBright, bx, by, ih, iw, &area);
            const i64 bd = IntegralBoxSum(g->bothDark, bx, by, ih, iw, nullptr);
            const i64 v = IntegralBoxSum(g->valid, bx, by, ih, iw, nullptr);
            const i64 A = area;
            if (config->mode == 0) {
                // More than half the box must be valid, more than a tenth of the valid pixels
                // bright in both, and more than 80 percent alike. For A = 121, v = 100, bb = 15,
                // bd = 70: 121 < 200, 100 < 150 and 800 < 850, so it passes. With v = 0 the first
                // test fails.
                box = A < 2 * v && v < 10 * bb && 8 * v < 10 * (bb + bd);
            } else if (type == 10) {
                // Mode 1 lowers the bounds: bright in both above 1/30 and agreement above 65
                // percent for type 10, against 1/20 and 75 percent for the other types.
                box = A < 2 * v && v < 30 * bb && 100 * (bb + bd) > 65 * v;
            } else {
                box = A < 2 * v && v < 20 * bb && 100 * (bb + bd) > 75 * v;
            }
        }
        const i32 w = p.neighbourWeight;
        const i32 fl = p.flag;
        // Only the sign of D is used: whether a dark stored point lies near the landing pixel.
        // darkMapR stays the dark points' map in both groups, so D must not index storedPoints,
        // which is shifted for the second group.
        const i32 D = IndexAt(g->darkMapR, X, Y);
        // A flagged point without a near orientation match needs more than the box alone at
        // severity 1 or 2. At severity 0 nothing is guarded.
        const bool guarded = sev != 0 && !near && fl != 0;
        const bool close = config->close != 0;
        if (type != 10 && type != 17) {
            if (box) {
                if (!guarded) marks[pi] = 1;
            } else if (sev == 0 && w >= 61) {
                marks[pi] = 1;
            }
        } else if (type == 10) {
            const bool strong = D < 0 ? (k > 15 && g->group == 1 && sev != 2) : k > 10;
            // A weak point loses the box confirmation when guarded and needs a weight above 40
            // instead of 20 without a box. For example, idx < 0, D < 0, close unset, k = 12 and w
            // = 30 is weak, so at severity 0 without a box it stays unmarked; with idx >= 0 the
            // same weight would mark it.
            const bool weak = ((idx >= 0 && w <= 20) || (idx < 0 && !(sev != 2 && close && w > 24))) && !strong &&
                              !(D >= 0 && k >= 26);
            if (box) {
                if (!(weak && guarded)) marks[pi] = 1;
            } else if (sev == 0 && (weak ? w > 40 : w > 20)) {
                marks[pi] = 1;
            }
        } else {
            // For type 17 any one of these supports lifts the guard, so a box marks the point even
            // when guarded is set.
            const bool firm = (idx < 0 && sev != 2 && close && w > 34) || (idx >= 0 && w > 25) ||
                              (D < 0 ? (k > 20 && g->group == 1 && sev != 2) : k > 10);
            if (firm) {
                if (box || (sev == 0 && w > 30)) marks[pi] = 1;
            } else {
                const bool hi = k >= 31 && D >= 0;
                if (box && (hi || !guarded)) marks[pi] = 1;
                if (sev == 0 && ((hi && w > 30) || w >= 61)) marks[pi] = 1;
            }
        }
    }
}

// Prepares the planes, index maps and thresholds, then runs PointConfirm for the dark points and
// again for the rest. Both sets are taken to hold their dark points first. marks needs one entry
// per probe point.
void MaskOverlapCheck(const FeatureSet* stored, const FeatureSet* probe, const MaskOverlapContext* context,
                      u32* marks) {
    if (stored == nullptr || probe == nullptr || context == nullptr || marks == nullptr ||
        context->transform == nullptr || stored->points == nullptr || probe->points == nullptr)
        return;
    if (probe->pointCount <= 0 || probe->pointCount > static_cast<i32>(FEATURE_SET_MAX_POINTS) ||
        stored->pointCount < 0 || stored->pointCount > static_cast<i32>(FEATURE_SET_MAX_POINTS))
        return;
    const u32 half = context->halfRes;
    OwnedImage sMask(BlockMaskExpand(stored->blockMask, half, stored->height, stored->width));
    OwnedImage pMask(BlockMaskExpand(probe->blockMask, half, probe->height, probe->width));
    OwnedImage sBright(stored->brightBits != nullptr ? UnpackBitsToBytes(stored->brightBits) : nullptr);
    OwnedImage pBright(probe->brightBits != nullptr ? UnpackBitsToBytes(probe->brightBits) : nullptr);
    // When an image is missing or the probe's sizes differ, the planes shrink to 0 x 0 and the box
    // test is skipped; the points are still judged by the other measures.
    const bool images = sMask && pMask && sBright && pBright && pBright->width == pMask->width &&
                        pBright->height == pMask->height;
    const u32 iw = images ? pBright->width : 0;
    const u32 ih = images ? pBright->height : 0;
    OwnedBlock<u16> bothBright((iw + 1) * (ih + 1)), bothDark((iw + 1) * (ih + 1)), valid((iw + 1) * (ih + 1));
    if (images) {
        // Slot to probe, on the images as the sets hold them.
        TransformQ8 back;
        TransformInvert(context->transform, &back);
        // Halving both frames leaves the matrix part unchanged; only the translation scales, 301
        // becoming 151.
        if (half != 0) {
            back.tx = (back.tx + 1) / 2;
            back.ty = (back.ty + 1) / 2;
        }
        OverlapBox box{};
        box.width = iw;
        box.height = ih;
        box.endColumn = static_cast<i32>(sBright->width);
        OwnedImage warped, warpedMask;
        const u32 pixels = iw * ih;
        // Cleared, so that pixels the warped image does not reach count as not valid.
        OwnedBlock<u8> bb(pixels, true), bd(pixels, true), vv(pixels, true);
        if (!bb || !bd || !vv || !bothBright || !bothDark || !valid) return;
        if (WarpMasksToBox(sBright.get(), sMask.get(), &back, warped.cell(), warpedMask.cell(), &box) != 0 && warped &&
            warpedMask) {
            // Clips the part of the warped image beyond the probe's right edge: iw = 100, x0 = 30
            // and a warped width of 80 leave 70 columns. The rows are clipped likewise.
            const i32 cw = static_cast<i32>(iw) - box.x0 < static_cast<i32>(warped->width)
                               ? static_cast<i32>(iw) - box.x0
                               : static_cast<i32>(warped->width);
            const i32 chh = static_cast<i32>(ih) - box.y0 < static_cast<i32>(warped->height)
                                ? static_cast<i32>(ih) - box.y0
                                : static_cast<i32>(warped->height);
            for (i32 r = 0; r < chh; ++r) {
                for (i32 col = 0; col < cw; ++col) {
                    const u32 at = static_cast<u32>(r + box.y0) * iw + static_cast<u32>(col + box.x0);
                    const u32 wat = static_cast<u32>(r) * warped->width + static_cast<u32>(col);
                    const u8 sa = warped->data[wat];
                    const u8 pa = pBright->data[at];
                    // The products below hold for pixels of 0 or 1 only, so any other value is
                    // left out along with masked pixels.
                    if (sa > 1 || pa > 1 || warpedMask->data[wat] == 0 || pMask->data[at] == 0) continue;
                    bb[at] = static_cast<u8>(sa & pa);
                    bd[at] = static_cast<u8>((1 - sa) & (1 - pa));
                    vv[at] = 1;
                }
            }
        }
        // Built even when the warp failed: the planes are then all zero, and PointConfirm finds no
        // valid pixels and rejects every box.
        BuildIntegral(bb.get(), iw, ih, bothBright.get());
        BuildIntegral(bd.get(), iw, ih, bothDark.get());
        BuildIntegral(vv.get(), iw, ih, valid.get());
    }

    const u32 type = context->sensorType;
    // Clamped to the point count, so the range of other points never gets a negative length.
    const i32 sDark = static_cast<i32>(stored->darkCount < static_cast<u32>(stored->pointCount)
                                           ? stored->darkCount
                                           : static_cast<u32>(stored->pointCount));
    const i32 radiusR = TypeIn(type, {23, 24, 25, 26}) ? 4 : 6;
    OwnedImage darkMap(IndexMapOf(stored, 0, sDark, 2));
    OwnedImage otherMap(IndexMapOf(stored, sDark, stored->pointCount - sDark, 2));
    OwnedImage darkMapR(IndexMapOf(stored, 0, sDark, radiusR));
    if (!darkMap || !otherMap || !darkMapR) return;
    // The other-point map holds indices from the first non-dark point.
    PointConfirmConfig config{};
    // Types 23 to 26 share the rules of type 17 in PointConfirm.
    config.mappedType = TypeIn(type, {23, 24, 25, 26}) ? 17 : type;
    const i32 q = static_cast<i32>(probe->quality);
    const i32 limit = probe->width * probe->height <= 6000 ? 70 : 80;
    const u32 eff = context->effSeverity;
    // effSeverity 1 and 2 become classes 2 and 3; otherwise the class is 0, raised to 1 for a
    // probe below the quality limit when the stored state is nonzero. A 75 x 75 probe (5625
    // pixels) of quality 72 is not below its limit of 70, but an 80 x 80 one is below 80.
    config.severityClass = eff == 1 ? 2 : (eff == 2 ? 3 : 0);
    if (q < limit && stored->state != 0 && eff != 1 && eff != 2) config.severityClass = 1;
    const i32 sq = static_cast<i32>(stored->quality);
    // Both qualities must be low and alike: probe 27 with stored 31 sets it, stored 32 does not.
    config.close = (q < limit && (sq - q <= 4 && q - sq <= 4) && q <= 29) ? 1 : 0;
    const MatchStats* st = context->stats;
    config.mode = (stored->state == 0 && context->updateFlag > 0 && q <= 39 && st != nullptr &&
                   st->verifyScore2 > 210 && st->agreeSecond > 210)
                      ? 1
                      : 0;
    const i32 pDark = static_cast<i32>(probe->darkCount < static_cast<u32>(probe->pointCount)
                                           ? probe->darkCount
                                           : static_cast<u32>(probe->pointCount));
    PointConfirmGroup g{};
    g.storedPoints = stored->points;
    g.probePoints = probe->points;
    g.darkMapR = darkMapR.get();
    g.bothBright = bothBright.get();
    g.bothDark = bothDark.get();
    g.valid = valid.get();
    g.width = iw;
    g.height = ih;
    g.probeFirst = 0;
    g.probeCount = pDark;
    g.indexMap = darkMap.get();
    g.group = 0;
    PointConfirm(&g, probe->coherence, context->transform, marks, half, &config);
    // The other stored points are indexed from their own start.
    g.storedPoints = stored->points + sDark;
    // The probe array itself is not shifted, so coherence and marks keep their absolute indices in
    // the second pass.
    g.probeFirst = pDark;
    g.probeCount = probe->pointCount - pDark;
    g.indexMap = otherMap.get();
    g.group = 1;
    PointConfirm(&g, probe->coherence, context->transform, marks, half, &config);
}

}  // extern "C"
