// Template objects: creation with every slot and ring entry allocated in
// advance, destruction, removal of the newest slot, the copy of points into a
// slot, the polarity partition of a set's points, and the small accessors.
//
// Relations: slot k gets relationBase = relationCount when it is filled, and
// relationCount grows by k (by 1 for slot 0, whose one entry is never a
// valid relation). The relation of slots j < k sits at relationBase(k) + j
// and carries slot k's coordinates into slot j's frame. A reset relation is
// flag -1 with the identity transform.
//
// Ownership: a template is one heap block; its slots and ring entries are
// FeatureSets of their own, released only by AlgTemplateDestroy (a removed
// slot stays allocated for the next sample). Extracted samples are released
// with FeatureSetRelease as well.
#include "algorithm/alg_glue.h"
#include "match/match_api.h"
#include "match/sensor_types.h"

namespace {

// One row of the creation table.
struct TypeLimits {
    u32 ridge;
    u32 points;  // maxEnrolPoints and maxProbePoints
    u32 sets;    // largest capacity
    u32 halfRes;
};

TypeLimits LimitsFor(u32 type) {
    if (TypeIn(type, {0, 12, 20, 6, 7, 13, 16, 22, 62})) return {1, 150, 40, 1};
    if (type == 2) return {1, 150, 30, 1};
    if (type == 3) return {1, 150, 15, 1};
    if (type == 4) return {0, 150, 40, 0};
    if (type == 9) return {1, 150, 45, 0};
    if (TypeIn(type, {10, 17, 24, 25, 26, 23})) return {1, 120, 50, 1};
    if (type == 18) return {1, 120, 50, 0};
    if (TypeIn(type, {11, 21, 63})) return {1, 140, 50, 1};
    return {0, 160, 50, 0};  // 1, 5, 8, 14, 15, 19, 27-61
}

bool PairLayoutType(u32 type) { return type == 9 || type == 18; }

constexpr SlotRelation kResetRelation = {-1, {256, 0, 0, 0, 256, 0}};

// The memory report's own sizes of a set and of a template block.
constexpr u32 kSetReportBytes = 560;
constexpr u32 kTemplateReportBytes = 36376;
constexpr u32 kImageReportOverhead = 32;

// A zeroed one-bit or byte image.
ImageBuffer* ZeroImage(u32 width, u32 height, u32 elementSize) {
    ImageBuffer* image = ImageBufferCreate(width, height, elementSize);
    if (image != nullptr) AlgMemFill(image->data, 0, image->byteSize);
    return image;
}

// A slot or ring entry as creation makes it: zero-filled, with its bit
// images of the slot image size, a byte mask of ceil(width / 8) x height and
// room for `points` points; NULL when memory runs out (nothing kept).
FeatureSet* NewSlotSet(u32 width, u32 height, u32 points, u32 type) {
    auto* set = static_cast<FeatureSet*>(ApiMalloc(sizeof(FeatureSet)));
    if (set == nullptr) return nullptr;
    AlgMemFill(set, 0, sizeof(FeatureSet));
    set->brightBits = ZeroImage(width, height, IMAGE_BUFFER_ONE_BIT);
    set->ridgeBits = ZeroImage(width, height, IMAGE_BUFFER_ONE_BIT);
    if (!PairLayoutType(type)) set->brightBits55 = ZeroImage(width, height, IMAGE_BUFFER_ONE_BIT);
    set->maskBits = ZeroImage((width + 7) / 8, height, 1);
    set->points = static_cast<FeaturePoint*>(ApiMalloc(points * sizeof(FeaturePoint)));
    if (set->points != nullptr) AlgMemFill(set->points, 0, points * sizeof(FeaturePoint));
    const bool complete = set->brightBits != nullptr && set->ridgeBits != nullptr && set->maskBits != nullptr &&
                          set->points != nullptr && (PairLayoutType(type) || set->brightBits55 != nullptr);
    if (!complete) {
        FeatureSetRelease(&set);
        return nullptr;
    }
    return set;
}

// Index of the relation of slots j < k (both filled).
u32 RelationIndex(const AlgTemplate* tpl, u32 j, u32 k) { return tpl->slots[k]->relationBase + j; }

void ResetRelation(AlgTemplate* tpl, u32 index) {
    if (index < TEMPLATE_RELATIONS) tpl->relations[index] = kResetRelation;
}

bool RelationValid(const AlgTemplate* tpl, u32 j, u32 k) {
    const u32 index = RelationIndex(tpl, j, k);
    return index < TEMPLATE_RELATIONS && tpl->relations[index].flag >= 0;
}

// The template's slots and relation bookkeeping agree with its limits.
bool SlotsInUse(const AlgTemplate* tpl) {
    if (tpl->setCount == 0 || tpl->setCount > tpl->capacity || tpl->capacity > TEMPLATE_MAX_SLOTS) return false;
    for (u32 k = 0; k < tpl->setCount; ++k) {
        if (tpl->slots[k] == nullptr) return false;
    }
    return true;
}

u32 ImageReportBytes(const ImageBuffer* image) { return image == nullptr ? 0 : kImageReportOverhead + image->byteSize; }

bool IsDark(const FeaturePoint& p) { return (p.kind & FEATURE_POINT_POLARITY_MASK) == 0; }

}  // namespace

extern "C" {

u32 FeatureSetRelease(FeatureSet** holder) {
    if (holder == nullptr || *holder == nullptr) return ALG_ERR_NULL;
    FeatureSet* set = *holder;
    ImageBufferFree(&set->brightBits);
    ImageBufferFree(&set->ridgeBits);
    ImageBufferFree(&set->brightBits55);
    ImageBufferFree(&set->maskImage);
    ImageBufferFree(&set->maskBits);
    ApiFree(set->points);
    ApiFree(set->conditionMap);
    ApiFree(set->maskCopy);
    ApiFree(set->imageCopy);
    ApiFree(set->densityMap);
    ApiFree(set);
    *holder = nullptr;
    return ALG_OK;
}

u32 AlgTemplateCreate(AlgTemplate** cell, u32 samples, SensorConfigWord config) {
    if (cell == nullptr) return ALG_ERR_NULL;
    *cell = nullptr;
    u32 type = ScwType(config);
    u32 rows = ScwRows(config);
    u32 cols = ScwCols(config);
    const TypeLimits limits = LimitsFor(type);
    if (TypeIn(type, {0, 12, 20}) && cols == 108) cols = 104;
    if (type == 23 && rows == 42) rows = 44;
    if (type == 63 && cols == 118) cols = 120;
    if (type == 20) type = 0;

    auto* tpl = static_cast<AlgTemplate*>(ApiMalloc(sizeof(AlgTemplate)));
    if (tpl == nullptr) return ALG_ERR_NO_MEMORY;
    // Every field is set below; the fill only keeps padding and the unused
    // slot pointers defined.
    AlgMemFill(tpl, 0, sizeof(AlgTemplate));
    tpl->version = ALG_TEMPLATE_VERSION;
    tpl->compatVersion = ALG_TEMPLATE_COMPAT_VERSION;
    tpl->sensorType = type;
    tpl->cols = cols;
    tpl->rows = rows;
    tpl->halfRes = limits.halfRes;
    tpl->ridge = limits.ridge;
    tpl->maxEnrolPoints = limits.points;
    tpl->maxProbePoints = limits.points;
    tpl->setCount = 0;
    tpl->capacity = samples < limits.sets ? samples : limits.sets;
    tpl->relationCount = 0;
    for (u32 r = 0; r < TEMPLATE_RELATIONS; ++r) tpl->relations[r] = kResetRelation;
    tpl->reservedWord = 0;
    tpl->baseSlot = -1;
    tpl->reservedA = -1;
    tpl->reservedB = -1;
    tpl->baseValid = 0;
    for (u32 k = 0; k < TEMPLATE_MAX_SLOTS; ++k) tpl->order[k] = -1;
    tpl->reservedC = -1;
    AlgMemCopy(tpl->versionText, ALG_VERSION_TEXT, sizeof ALG_VERSION_TEXT);
    tpl->reorderCount = 0;
    tpl->studyCount = 0;
    tpl->studyAddCount = 0;
    tpl->coveredArea = 0;
    tpl->controlCountA = 0;
    tpl->controlCountB = 0;
    for (u32 e = 0; e < TEMPLATE_RING_SIZE; ++e) tpl->ring.ages[e] = -1;
    tpl->ring.closed = 0;
    tpl->ring.counter = 0;

    const u32 width = limits.halfRes != 0 ? cols / 2 : cols;
    const u32 height = limits.halfRes != 0 ? rows / 2 : rows;
    bool complete = true;
    for (u32 k = 0; k < tpl->capacity && complete; ++k) {
        tpl->slots[k] = NewSlotSet(width, height, limits.points, type);
        complete = tpl->slots[k] != nullptr;
    }
    for (u32 e = 0; e < TEMPLATE_RING_SIZE && complete; ++e) {
        tpl->ring.entries[e] = NewSlotSet(width, height, limits.points, type);
        complete = tpl->ring.entries[e] != nullptr;
    }
    if (!complete) {
        // Nothing half-made is handed out.
        AlgTemplateDestroy(&tpl);
        return ALG_ERR_NO_MEMORY;
    }
    *cell = tpl;
    return ALG_OK;
}

u32 AlgTemplateDestroy(AlgTemplate** cell) {
    if (cell == nullptr || *cell == nullptr) return ALG_ERR_NULL;
    AlgTemplate* tpl = *cell;
    const u32 slots = tpl->capacity < TEMPLATE_MAX_SLOTS ? tpl->capacity : TEMPLATE_MAX_SLOTS;
    for (u32 k = 0; k < slots; ++k) FeatureSetRelease(&tpl->slots[k]);
    for (u32 e = 0; e < TEMPLATE_RING_SIZE; ++e) FeatureSetRelease(&tpl->ring.entries[e]);
    ApiFree(tpl);
    *cell = nullptr;
    return ALG_OK;
}

u32 AlgTemplateRemoveLast(AlgTemplate* tpl) {
    if (tpl == nullptr) return ALG_ERR_NULL;
    if (tpl->setCount == 0) return ALG_ERR_ELEMENT_SIZE;
    if (!SlotsInUse(tpl)) return ALG_ERR_NULL;
    const u32 k = tpl->setCount - 1;
    const u32 first = tpl->slots[k]->relationBase;
    for (u32 r = first; r < tpl->relationCount; ++r) ResetRelation(tpl, r);
    tpl->setCount = k;
    tpl->relationCount = first;
    // The match order forgets the slot, so that nothing reaches it through
    // the list.
    u32 kept = 0;
    for (u32 p = 0; p < TEMPLATE_MAX_SLOTS; ++p) {
        if (tpl->order[p] != static_cast<i32>(k)) tpl->order[kept++] = tpl->order[p];
    }
    while (kept < TEMPLATE_MAX_SLOTS) tpl->order[kept++] = -1;
    if (static_cast<i32>(k) == tpl->baseSlot) {
        // The base group dissolves with its base.
        tpl->baseValid = 0;
        tpl->baseSlot = -1;
        for (u32 j = 0; j < k; ++j) tpl->slots[j]->active = 0;
    }
    StudyRefreshUniqueAreas(tpl);
    return ALG_OK;
}

char* AlgTemplateVersionString(AlgTemplate* tpl) { return tpl == nullptr ? nullptr : tpl->versionText; }

char* AlgTemplateNote(AlgTemplate* tpl) { return tpl == nullptr ? nullptr : tpl->note; }

u64 AlgTemplateReservedWord(const AlgTemplate* tpl) { return tpl == nullptr ? 0 : tpl->reservedWord; }

void SlotCopyPoints(const FeatureSet* source, FeatureSet* dest, u32 limit, u32 clearModeFields) {
    if (source == nullptr || dest == nullptr) return;
    const i32 count = source->pointCount;
    if (count < 0 || count > static_cast<i32>(FEATURE_SET_MAX_POINTS) || (count > 0 && source->points == nullptr))
        return;
    if (dest->points == nullptr) {
        dest->points = static_cast<FeaturePoint*>(ApiMalloc(limit * sizeof(FeaturePoint)));
        if (dest->points == nullptr) {
            dest->pointCount = 0;
            dest->darkCount = 0;
            return;
        }
    }
    if (limit >= static_cast<u32>(count)) {
        AlgMemCopy(dest->points, source->points, static_cast<u32>(count) * sizeof(FeaturePoint));
        dest->pointCount = count;
        dest->darkCount = source->darkCount;
    } else {
        // The strongest responses (most negative scores), lower index first
        // on ties. Whole points are copied, so that no field of the slot's
        // former content stays behind.
        ScoreIndex order[FEATURE_SET_MAX_POINTS];
        for (i32 i = 0; i < count; ++i) order[i] = ScoreIndex{source->points[i].score, i};
        SortPairsByKey(order, static_cast<u32>(count));
        for (u32 m = 0; m < limit; ++m) {
            AlgMemCopy(&dest->points[m], &source->points[order[m].index], sizeof(FeaturePoint));
        }
        dest->pointCount = static_cast<i32>(limit);
        PointsPartitionByType(dest);
    }
    if (clearModeFields != 0) {
        for (i32 m = 0; m < dest->pointCount; ++m) {
            dest->points[m].profileBitsReversed = 0;
            AlgMemFill(dest->points[m].mirror, 0, sizeof dest->points[m].mirror);
        }
    }
}

void PointsPartitionByType(FeatureSet* set) {
    if (set == nullptr) return;
    const i32 count = set->pointCount;
    if (count <= 0 || set->points == nullptr || count > static_cast<i32>(FEATURE_SET_MAX_POINTS)) {
        if (count == 0) set->darkCount = 0;
        return;
    }
    FeaturePoint* points = set->points;
    i32 front = 0;
    i32 back = count - 1;
    while (true) {
        while (front < count && IsDark(points[front])) ++front;
        while (back >= 0 && !IsDark(points[back])) --back;
        if (front >= back) break;
        const FeaturePoint p = points[front];
        points[front] = points[back];
        points[back] = p;
        const u8 c = set->coherence[front];
        set->coherence[front] = set->coherence[back];
        set->coherence[back] = c;
    }
    set->darkCount = static_cast<u32>(front);
}

u32 TemplateCountSlots(const AlgTemplate* tpl, u32* first, u32* second) {
    if (tpl == nullptr || first == nullptr || second == nullptr) return ALG_ERR_NULL;
    u32 count = 0;
    for (u32 e = 0; e < TEMPLATE_RING_SIZE; ++e) {
        if (tpl->ring.ages[e] != -1) ++count;
    }
    *first = 0;
    *second = 0;
    const bool open = tpl->ring.closed == 0;
    if (TypeIn(tpl->sensorType, {7, 9, 10, 17, 18, 23, 24, 25, 26})) {
        (open ? *first : *second) = count;
    } else if (open) {
        *first = count;
    }
    return ALG_OK;
}

u32 FeatureSetMemorySize(const FeatureSet* set, u32 pointLimit) {
    if (set == nullptr) return 0;
    return kSetReportBytes + static_cast<u32>(sizeof(FeaturePoint)) * pointLimit + ImageReportBytes(set->brightBits) +
           ImageReportBytes(set->ridgeBits) + ImageReportBytes(set->maskImage) + ImageReportBytes(set->brightBits55) +
           ImageReportBytes(set->maskBits);
}

u32 AlgTemplateMemorySize(const AlgTemplate* tpl, u32* out) {
    if (tpl == nullptr) {
        if (out != nullptr) *out = 0;
        return ALG_ERR_NULL;
    }
    u32 total = kTemplateReportBytes;
    const u32 slots = tpl->capacity < TEMPLATE_MAX_SLOTS ? tpl->capacity : TEMPLATE_MAX_SLOTS;
    for (u32 k = 0; k < slots; ++k) total += FeatureSetMemorySize(tpl->slots[k], tpl->maxEnrolPoints);
    for (u32 e = 0; e < TEMPLATE_RING_SIZE; ++e)
        total += FeatureSetMemorySize(tpl->ring.entries[e], tpl->maxEnrolPoints);
    if (out != nullptr) *out = total;
    return ALG_OK;
}

u32 RelationsKeepBaseOnly(AlgTemplate* tpl) {
    if (tpl == nullptr) return ALG_ERR_NULL;
    if (!SlotsInUse(tpl)) return ALG_ERR_ELEMENT_SIZE;
    const i32 base = tpl->baseSlot;
    if (tpl->baseValid == 0 || base < 0 || base >= static_cast<i32>(tpl->setCount)) return ALG_OK;
    const u32 b = static_cast<u32>(base);
    for (u32 s = 0; s < tpl->setCount; ++s) {
        if (s == b) continue;
        const bool tied = s < b ? RelationValid(tpl, s, b) : RelationValid(tpl, b, s);
        if (!tied) continue;
        // Below the base: every relation to a lower slot goes. Above it:
        // every relation to a lower slot but the base.
        for (u32 j = 0; j < s; ++j) {
            if (s > b && j == b) continue;
            ResetRelation(tpl, RelationIndex(tpl, j, s));
        }
    }
    return ALG_OK;
}

u32 RelationsClearNonBase(AlgTemplate* tpl) {
    if (tpl == nullptr) return ALG_ERR_NULL;
    if (!SlotsInUse(tpl) || tpl->baseSlot < 0 || tpl->baseSlot >= static_cast<i32>(tpl->setCount))
        return ALG_ERR_ELEMENT_SIZE;
    const u32 b = static_cast<u32>(tpl->baseSlot);
    for (u32 r = 0; r < tpl->slots[b]->relationBase; ++r) ResetRelation(tpl, r);
    for (u32 k = b + 1; k < tpl->setCount; ++k) {
        for (u32 j = 0; j < k; ++j) {
            if (j != b) ResetRelation(tpl, RelationIndex(tpl, j, k));
        }
    }
    return ALG_OK;
}

}  // extern "C"
