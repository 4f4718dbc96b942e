// Feature extraction: one preprocessed 8-bit image becomes a FeatureSet, the
// only record the matcher, enrolment and the template update work on. The
// set holds the one-bit images and masks that the overlap verification
// compares, the 4 x 4-block texture mask, and up to a few hundred keypoints
// with bit-string descriptors that the pairing compares.
//
// Mode 0 (enrolment) and mode 1 (identification) differ in the point limit
// and in the descriptor forms identification adds (reversed profile bits and
// the mirrored inner bytes, PointsUnpackFields). The steps run in a fixed
// order; the ones that need explaining say why where they run.
//
// Images: the working image is the input after the width adjustment of types
// 0, 12 and 63 (108 columns cropped to 104, 118 widened to 120) or the row
// duplication of type 23; the texture mask M, the ridge image R and the
// smoothed image F have its size. The image tag and its map stay at the input
// image's size and are read without a column offset, as the condition step
// reads the condition record.
//
// State: the mask history of the condition step and the keypoint scratch
// persist across calls (see their modules); nothing here keeps any.
#include "algorithm/alg_glue.h"
#include "match/match_api.h"
#include "match/owned_buffers.h"
#include "match/sensor_types.h"
#include "preprocess/filters.h"

namespace {

constexpr u64 kTableKernel = ~static_cast<u64>(0);  // a table kernel at its own length
constexpr u16 kTextureThreshold = 110;
constexpr u32 kRidgeReplaceDistance = 20;  // t7, t23: working pixels this far from R take R's value
constexpr i32 kBalanceHalf = 15;           // the 30 x 30 square of a point, rows py - 15 .. py + 14
constexpr u32 kFewPointsFloor = 200;       // maxPoints x coverage below this leaves one point

ImageBuffer* CopyImage(const ImageBuffer* image) {
    ImageBuffer* out = ImageBufferCreate(image->width, image->height, 1);
    if (out != nullptr) AlgMemCopy(out->data, image->data, image->width * image->height);
    return out;
}

// maxPoints x coverage / 100, or 1 when that product is below 200.
u32 LimitByCoverage(u32 maxPoints, u32 coverage) {
    const u64 product = static_cast<u64>(maxPoints) * coverage;
    return product >= kFewPointsFloor ? static_cast<u32>(product / 100) : 1;
}

// Removes point i: the last point takes its place (with its coherence byte)
// and the vacated record is zeroed.
void RemovePoint(FeaturePoint* points, u8* coherence, i32* count, i32 i) {
    const i32 last = *count - 1;
    points[i] = points[last];
    points[last] = FeaturePoint{};
    if (coherence != nullptr) {
        coherence[i] = coherence[last];
        coherence[last] = 0;
    }
    *count = last;
}

// Removes every point for which drop holds; a point moved into a vacated
// place is examined in turn.
template <typename Drop>
void RemovePointsWhere(FeaturePoint* points, u8* coherence, i32* count, Drop drop) {
    for (i32 i = 0; i < *count;) {
        if (drop(points[i])) {
            RemovePoint(points, coherence, count, i);
        } else {
            ++i;
        }
    }
}

u32 RoundedColumn(const FeaturePoint& p) { return (static_cast<u32>(p.x) + 128) >> 8; }
u32 RoundedRow(const FeaturePoint& p) { return (static_cast<u32>(p.y) + 128) >> 8; }

// A per-pixel buffer of a set that is reused when the set is refilled: kept
// when it holds the new size, else replaced. oldPixels is the size it was
// made for (the set's earlier width x height).
bool PixelPlane(u8** plane, u32 oldPixels, u32 pixels) {
    if (*plane != nullptr && oldPixels < pixels) {
        ApiFree(*plane);
        *plane = nullptr;
    }
    if (*plane == nullptr) *plane = static_cast<u8*>(ApiMalloc(pixels));
    if (*plane == nullptr) return false;
    AlgMemFill(*plane, 0, pixels);
    return true;
}

// One extraction call: its inputs and the images of its steps.
struct Extraction {
    Extraction(const ImageBuffer* image_, u32 quality_, u32 coverage_, u32 mode_, const AlgTemplate* tpl_,
               const u8* conditionRecord_)
        : image(image_), quality(quality_), coverage(coverage_), mode(mode_), tpl(tpl_),
          conditionRecord(conditionRecord_), type(tpl_->sensorType) {}

    const ImageBuffer* image;
    u32 quality;
    u32 coverage;
    u32 mode;
    const AlgTemplate* tpl;
    const u8* conditionRecord;
    u32 type;

    u32 tagWord = 0;
    OwnedBlock<u8> tagMap;
    u32 levelA = 0;
    u32 levelB = 0;  // as read (before any raise by the condition step)
    u32 header[ICR_HEADER_WORDS] = {};
    KeypointParams params{};

    OwnedImage work;    // working image
    OwnedImage mask;    // M: 1 on textured pixels
    OwnedImage ridge;   // R
    OwnedImage smooth;  // F
};

// Step 1: the tag word and map of the image, the levels and the condition
// header.
void ReadTagAndHeader(Extraction& e) {
    // The map is handed out only when the tag's map flag is set.
    ReadImageTag(e.image->data, e.tagMap.cell(), e.image->height, e.image->width, &e.tagWord);
    TagDecodeLevels(e.tagWord, &e.levelA, &e.levelB);
    if (e.conditionRecord != nullptr) {
        TagBytesToWords(e.conditionRecord, e.header);
        if (e.header[ICR_LEVEL] > 0) e.levelB = TagLevelLookup(e.header[ICR_LEVEL]);
    }
}

// Step 2: the point limit of the mode, cut by coverage for the types that
// take few points from a partial touch.
void PointLimit(Extraction& e) {
    u32 maxPoints = e.mode == 0 ? e.tpl->maxEnrolPoints : e.tpl->maxProbePoints;
    if (TypeIn(e.type, {12, 13, 16, 22})) maxPoints = LimitByCoverage(maxPoints, e.coverage);
    KeypointParamsInit(&e.params, e.type, maxPoints, e.quality, e.coverage);
    if (e.type == 9 || e.type == 18) e.params.maxPoints = (maxPoints * e.coverage + 50) / 100;
}

// Step 3.
ImageBuffer* WorkingImage(const Extraction& e) {
    if (TypeIn(e.type, {0, 12, 63})) return PadWidthTo8(e.image, e.image->width == 118 ? 1 : 0);
    if (e.type == 23 && e.image->height == 42) return ImageDupBorderRows(e.image);
    return CopyImage(e.image);
}

// Step 4: a new set, or the caller's set to refill.
FeatureSet* NewSet(const AlgTemplate* tpl) {
    auto* set = static_cast<FeatureSet*>(ApiMalloc(sizeof(FeatureSet)));
    if (set == nullptr) return nullptr;
    AlgMemFill(set, 0, sizeof(FeatureSet));
    u32 capacity = tpl->maxEnrolPoints > tpl->maxProbePoints ? tpl->maxEnrolPoints : tpl->maxProbePoints;
    if (capacity == 0) capacity = 1;
    set->points = static_cast<FeaturePoint*>(ApiMalloc(capacity * static_cast<u32>(sizeof(FeaturePoint))));
    if (set->points == nullptr) {
        ApiFree(set);
        return nullptr;
    }
    AlgMemFill(set->points, 0, capacity * static_cast<u32>(sizeof(FeaturePoint)));
    return set;
}

// Steps 5 and 6: texture mask, ridge image, smoothed image.
u32 MaskRidgeSmooth(Extraction& e) {
    const u32 width = e.work->width;
    const u32 height = e.work->height;
    const u32 pixels = width * height;
    e.mask.reset(ImageBufferCreate(width, height, 1));
    if (!e.mask) return ALG_ERR_NO_MEMORY;
    AlgMemFill(e.mask->data, 0, pixels);
    TexturedAreaRatio(e.work.get(), e.mask.get(), 1, kTextureThreshold, 1);
    if (e.tpl->ridge != 0) {
        e.ridge.reset(RidgeEnhance(e.work.get()));
        if (!e.ridge) return ALG_ERR_NO_MEMORY;
        if (e.type == 7 || e.type == 23) {
            u8* w = e.work->data;
            const u8* r = e.ridge->data;
            for (u32 i = 0; i < pixels; ++i) {
                const u32 d = w[i] > r[i] ? w[i] - r[i] : r[i] - w[i];
                if (d > kRidgeReplaceDistance) w[i] = r[i];
            }
        }
    }
    OwnedImage wide(ImageBufferCreate(width, height, 2));
    OwnedImage filtered(ImageBufferCreate(width, height, 2));
    e.smooth.reset(ImageBufferCreate(width, height, 1));
    if (!wide || !filtered || !e.smooth) return ALG_ERR_NO_MEMORY;
    ImageU8ToU16(e.work.get(), wide.get());
    FilterSeparable(wide.get(), filtered.get(), kTableKernel, e.type == 9 || e.type == 18 ? 7 : 6, 0, 0);
    ImageU16ToU8(filtered.get(), e.smooth.get());
    return ALG_OK;
}

// Step 8. Types without a ridge image skip it: the step reads R.
void ConditionStep(Extraction& e, FeatureSet* set) {
    if (e.conditionRecord == nullptr || !e.ridge) return;
    ConditionStepInput in{};
    in.ridge = e.ridge.get();
    in.mask = e.mask.get();
    for (u32 i = 0; i < ICR_HEADER_WORDS; ++i) in.header[i] = e.header[i];
    in.levelA = e.levelA;
    in.levelB = e.levelB;
    in.quality = e.quality;
    in.coverage = e.coverage;
    in.halfRes = e.tpl->halfRes;
    in.record = e.conditionRecord;
    in.imageWidth = e.image->width;
    in.type = e.type;
    FeatureConditionStep(&in, set, &e.tagWord);
}

// Step 9: the point limit by coverage of the types whose limit follows the
// touched area.
void PointLimitAfterCondition(Extraction& e) {
    u32& maxPoints = e.params.maxPoints;
    if (TypeIn(e.type, {7, 11, 21})) {
        maxPoints = static_cast<u32>((static_cast<i64>(maxPoints) - 120) * e.coverage / 100 + 120);
    } else if (e.type == 23) {
        maxPoints = LimitByCoverage(maxPoints, e.coverage);
    }
}

// Steps 12 and 13: points suspect from the condition state or from their
// texture, and where suspect points outnumber clean ones. Returns 0 or
// ALG_ERR_NO_MEMORY.
u32 MarkSuspectPoints(const Extraction& e, FeatureSet* set) {
    const i32 count = set->pointCount;
    FeaturePoint* points = set->points;
    const u32 state = e.header[ICR_STATE];
    // A refilled set starts from the values of a new one: what an earlier
    // image left here says nothing about this one.
    set->denseArea = 0;
    set->densityClass = 0;
    set->cleanCount = 0;
    u32 marked = 0;
    for (i32 i = 0; i < count; ++i) {
        FeaturePoint& p = points[i];
        const u8 c = set->coherence[i];
        if (p.flag > 0 || (p.flag == 0 && ((state == 2 && c < 20) || (state >= 3 && c < 30)))) p.flag = 2;
        if (p.flag == 2) ++marked;
    }
    if (marked == 0) return ALG_OK;

    // Each point adds +1 (suspect) or -1 to its 30 x 30 square, in 8 bits
    // with wrap-around: corner marks of a difference table, then the sums.
    const i32 width = static_cast<i32>(set->width);
    const i32 height = static_cast<i32>(set->height);
    const u32 stride = set->width + 1;
    OwnedBlock<i32> marks(stride * (set->height + 1), true);
    OwnedBlock<i8> balance(set->width * set->height);
    if (!marks || !balance) return ALG_ERR_NO_MEMORY;
    for (i32 i = 0; i < count; ++i) {
        const i32 px = points[i].x >> 8;
        const i32 py = points[i].y >> 8;
        const i32 x0 = px - kBalanceHalf > 0 ? px - kBalanceHalf : 0;
        const i32 x1 = px + kBalanceHalf < width ? px + kBalanceHalf : width;  // end, exclusive
        const i32 y0 = py - kBalanceHalf > 0 ? py - kBalanceHalf : 0;
        const i32 y1 = py + kBalanceHalf < height ? py + kBalanceHalf : height;
        if (x0 >= x1 || y0 >= y1) continue;
        const i32 v = points[i].flag >= 1 ? 1 : -1;
        marks[static_cast<u32>(y0) * stride + static_cast<u32>(x0)] += v;
        marks[static_cast<u32>(y0) * stride + static_cast<u32>(x1)] -= v;
        marks[static_cast<u32>(y1) * stride + static_cast<u32>(x0)] -= v;
        marks[static_cast<u32>(y1) * stride + static_cast<u32>(x1)] += v;
    }
    for (u32 y = 0; y < set->height; ++y) {
        i32 row = 0;
        for (u32 x = 0; x < set->width; ++x) {
            row += marks[y * stride + x];
            marks[y * stride + x] = row + (y > 0 ? marks[(y - 1) * stride + x] : 0);
            balance[y * set->width + x] = static_cast<i8>(static_cast<u8>(marks[y * stride + x]));
        }
    }
    u32 percents[3] = {};
    BoxDensity(balance.get(), set->height, set->width, kBalanceHalf, set->densityMap, percents);
    u32 clean = 0;
    for (i32 i = 0; i < count; ++i) {
        FeaturePoint& p = points[i];
        const u8 d = set->densityMap[(p.y >> 8) * set->width + (p.x >> 8)];
        if (d == 255 && p.flag == 0) p.flag = 3;
        if (d == 0 && p.flag > 0) p.flag = -1;
        if (p.flag < 1) ++clean;
    }
    set->cleanCount = clean;
    set->denseArea = percents[1];
    const u32 sparse = e.type == 7 || e.type == 23 ? 5 : 10;
    set->densityClass = set->denseArea < sparse ? 0 : (set->denseArea < 65 ? 1 : 2);
    return ALG_OK;
}

// Step 20: neighbour weights; in a set of medium density a suspect point in a
// well supported, coherent neighbourhood is cleared again.
void NeighbourWeights(const Extraction& e, FeatureSet* set) {
    u8 support[FEATURE_SET_MAX_POINTS] = {};
    if (set->densityClass != 1) {
        const u8 none[FEATURE_SET_MAX_POINTS] = {};
        PointQualityMap(set, none, support);
        return;
    }
    u8 coherence2[FEATURE_SET_MAX_POINTS] = {};
    PointLocalFeatures(set->points, set->pointCount, e.ridge.get(), e.mask.get(), coherence2);
    PointQualityMap(set, coherence2, support);
    for (i32 i = 0; i < set->pointCount; ++i) {
        FeaturePoint& p = set->points[i];
        if (p.flag != 0 && set->coherence[i] > 30 && support[i] > 65 && coherence2[i] > 65 && p.neighbourWeight > 35) {
            p.flag = 0;
        }
    }
}

// Steps 4 to 23 on a set; the caller handles a set it made when this fails.
u32 FillSet(Extraction& e, FeatureSet* set, u32 oldPixels, u32** statistics) {
    const u32 width = e.work->width;
    const u32 height = e.work->height;
    const u32 pixels = width * height;
    set->width = width;
    set->height = height;
    set->coverage = e.coverage;
    set->quality = e.quality;

    u32 status = MaskRidgeSmooth(e);
    if (status != ALG_OK) return status;
    status = MakeBitmapsFull(e.tpl->halfRes, e.smooth.get(), e.ridge.get(), e.mask.get(), set);
    if (status != ALG_OK) return status;
    ConditionStep(e, set);
    if (!e.ridge) {
        e.ridge.reset(CopyImage(e.smooth.get()));
        if (!e.ridge) return ALG_ERR_NO_MEMORY;
    }
    PointLimitAfterCondition(e);

    // Step 10. The coherence array bounds the points a set can describe.
    if (e.params.maxPoints > FEATURE_SET_MAX_POINTS) e.params.maxPoints = FEATURE_SET_MAX_POINTS;
    KeypointDetect(e.ridge.get(), e.smooth.get(), set->points, &set->pointCount, &e.params);

    // Step 11.
    if (!PixelPlane(&set->maskCopy, oldPixels, pixels) || !PixelPlane(&set->densityMap, oldPixels, pixels) ||
        !PixelPlane(&set->imageCopy, oldPixels, pixels)) {
        return ALG_ERR_NO_MEMORY;
    }
    AlgMemFill(set->coherence, 0, FEATURE_SET_MAX_POINTS);
    PointLocalFeatures(set->points, set->pointCount, e.work.get(), e.mask.get(), set->coherence);
    AlgMemCopy(set->imageCopy, e.work->data, pixels);

    status = MarkSuspectPoints(e, set);
    if (status != ALG_OK) return status;

    // Step 14: points off the texture mask, for the types whose mask is
    // trusted to outline the finger.
    if (TypeIn(e.type, {0, 6, 7, 9, 10, 11, 17, 18, 21, 23, 24, 25, 26, 62})) {
        const u8* m = e.mask->data;
        RemovePointsWhere(set->points, set->coherence, &set->pointCount, [&](const FeaturePoint& p) {
            const u32 x = RoundedColumn(p);
            const u32 y = RoundedRow(p);
            return x < width && y < height && m[y * width + x] == 0;
        });
    }

    // Step 15: points near the holes the tag map marks; with a raised level
    // the mask loses those areas too.
    if (e.tagMap) {
        const bool mild = e.levelB <= 3 || TypeIn(e.type, {24, 25, 26});
        const u32 radius = mild ? 2 : (e.type == 11 ? 7 : 5);
        PointsDropNearHoles(set->points, e.tagMap.get(), e.mask->data, &set->pointCount, e.image->width, width,
                            e.image->height, radius, mild ? 0 : 1, set->coherence);
        e.tagMap.reset();
    }

    // Step 16.
    BlockMaskBitmap(e.mask.get(), set->blockMask);
    OwnedImage expanded(BlockMaskExpand(set->blockMask, e.tpl->halfRes, e.tpl->rows, e.tpl->cols));
    if (!expanded) return ALG_ERR_NO_MEMORY;
    PackBytesToBits(expanded.get(), &set->maskBits);
    if (set->maskBits == nullptr) return ALG_ERR_NO_MEMORY;

    set->tagWord = e.tagWord;  // step 17
    if (e.type != 9 && e.type != 18) {
        for (i32 i = 0; i < set->pointCount; ++i) PointsUnpackFields(&set->points[i], e.mode);  // step 18
    }
    PointsPartitionByType(set);  // step 19
    NeighbourWeights(e, set);    // step 20
    AlgMemCopy(set->maskCopy, e.mask->data, pixels);  // step 21
    set->qualityWord = statistics != nullptr && *statistics != nullptr ? FeatureQualityWords(*statistics) : 0;
    // Step 23 (uniqueArea and overlaps are the template's and stay).
    set->active = 0;
    set->relationBase = 0;
    set->state = 0;
    set->slot = 0;
    set->updates = 0;
    set->matchCount = 0;
    set->matchAux = 0;
    return ALG_OK;
}

}  // namespace

extern "C" {

// On failure a set that this call made is released and the cell cleared; a
// set passed in stays the caller's, with contents that are then not usable.
// A set passed in must hold max(maxEnrolPoints, maxProbePoints) points of
// tpl (every set of one template does).
u32 ExtractFeatures(FeatureSet** cell, const ImageBuffer* image, u32 quality, u32 coverage, u32 mode,
                    const AlgTemplate* tpl, u32** statistics, const u8* conditionRecord) {
    if (cell == nullptr || image == nullptr || tpl == nullptr) return ALG_ERR_NULL;
    if (!IsByteImage(image) || image->width == 0 || image->height == 0 ||
        static_cast<u64>(image->width) * image->height > ALG_MAX_PIXELS) {
        return ALG_ERR_ELEMENT_SIZE;
    }
    Extraction e(image, quality, coverage, mode, tpl, conditionRecord);
    ReadTagAndHeader(e);
    PointLimit(e);
    e.work.reset(WorkingImage(e));
    if (!e.work) return ALG_ERR_NO_MEMORY;
    if (static_cast<u64>(e.work->width) * e.work->height > ALG_MAX_PIXELS) return ALG_ERR_ELEMENT_SIZE;

    const bool made = *cell == nullptr;
    if (made) {
        *cell = NewSet(tpl);
        if (*cell == nullptr) return ALG_ERR_NO_MEMORY;
    }
    FeatureSet* set = *cell;
    const u32 oldPixels = made ? 0 : set->width * set->height;
    const u32 status = FillSet(e, set, oldPixels, statistics);
    if (status != ALG_OK && made) FeatureSetRelease(cell);
    return status;
}

u32 ExtractFeaturesEntry(FeatureSet** cell, const ImageBuffer* image, u32 quality, u32 coverage, u32 mode,
                         const AlgTemplate* tpl, u32** statistics, const u8* conditionRecord) {
    return ExtractFeatures(cell, image, quality, coverage, mode, tpl, statistics, conditionRecord);
}

void PointsDropNearHoles(FeaturePoint* points, const u8* tagMap, u8* mask, i32* count, u32 imageWidth,
                         u32 maskWidth, u32 imageHeight, u32 radius, u32 clear, u8* coherence) {
    if (points == nullptr || tagMap == nullptr || count == nullptr || *count < 1) return;
    if (static_cast<u64>(imageWidth) * imageHeight > ALG_MAX_PIXELS) return;
    OwnedBlock<u16> counts(ALG_MAX_PIXELS, true);
    u32 total = 0;
    if (!counts || ZeroCountBox(tagMap, counts.get(), imageWidth, imageHeight, radius, &total) != ALG_OK) return;
    if (total < 50) return;
    if (clear == 1 && mask != nullptr) {
        // Columns both images have: a widened working image is wider than
        // the tag map, whose rows must not be read past their end.
        const u32 columns = maskWidth < imageWidth ? maskWidth : imageWidth;
        for (u32 y = 0; y < imageHeight; ++y) {
            for (u32 x = 0; x < columns; ++x) {
                if (counts[y * imageWidth + x] != 0) mask[y * maskWidth + x] = 0;
            }
        }
    }
    RemovePointsWhere(points, coherence, count, [&](const FeaturePoint& p) {
        const u32 x = RoundedColumn(p);
        const u32 y = RoundedRow(p);
        return x < imageWidth && y < imageHeight && counts[y * imageWidth + x] > 1;
    });
}

}  // extern "C"
