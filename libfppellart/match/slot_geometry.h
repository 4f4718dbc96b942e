// Small geometry helpers that enrolment, the blob reader and the template
// update share with the slot geometry: where a relation of two slots sits,
// the transforms between a slot and the base slot, and the transform used on
// the half-size slot images.
#pragma once

#include "match/match_api.h"
#include "match/sensor_types.h"

// The relation of slots j < k: relationBase(k) + j, or TEMPLATE_RELATIONS
// when that index is not one of the template's entries.
inline u32 SlotRelationIndex(const AlgTemplate* tpl, u32 j, u32 k) {
    const u64 index = static_cast<u64>(tpl->slots[k]->relationBase) + j;
    return index < TEMPLATE_RELATIONS ? static_cast<u32>(index) : TEMPLATE_RELATIONS;
}

inline constexpr SlotRelation kRelationReset = {-1, {256, 0, 0, 0, 256, 0}};

// True when baseSlot names a slot in use and anchors a group.
inline bool TemplateHasBase(const AlgTemplate* tpl) {
    return tpl->baseValid != 0 && tpl->baseSlot >= 0 && static_cast<u32>(tpl->baseSlot) < tpl->setCount;
}

// The transform on images held at half size: translation halved (rounded
// as the overlap verification rounds it).
inline TransformQ8 TransformAtImageSize(const TransformQ8& t, u32 halfRes) {
    TransformQ8 out = t;
    if (halfRes != 0) {
        out.tx = (out.tx + 1) / 2;
        out.ty = (out.ty + 1) / 2;
    }
    return out;
}

// The size the slot images are held at.
inline u32 SlotImageWidth(const AlgTemplate* tpl) { return tpl->halfRes != 0 ? tpl->cols / 2 : tpl->cols; }
inline u32 SlotImageHeight(const AlgTemplate* tpl) { return tpl->halfRes != 0 ? tpl->rows / 2 : tpl->rows; }

inline TransformQ8 InverseOf(const TransformQ8& t) {
    TransformQ8 out;
    TransformInvert(&t, &out);
    return out;
}

// a composed after b (b first).
inline TransformQ8 ComposedAfter(const TransformQ8& a, const TransformQ8& b) {
    TransformQ8 out;
    TransformCompose(&a, &b, &out);
    return out;
}

// The types that take the small-sensor template update.
inline bool SmallSensorUpdateType(u32 type) { return TypeIn(type, {7, 9, 10, 17, 18, 23, 24, 25, 26}); }

// The overlap verification of enrolment and of the relation refits.
inline OverlapVerifyParams SlotVerifyOptions(const AlgTemplate* tpl) {
    return OverlapVerifyParams{tpl->halfRes, TypeIn(tpl->sensorType, {1, 4, 5, 8}) ? 4u : 0u, 0};
}

// A new image with the pixels of source; NULL for none or out of memory.
inline ImageBuffer* ImageCopyOf(const ImageBuffer* source) {
    if (source == nullptr) return nullptr;
    ImageBuffer* copy = ImageBufferCreate(source->width, source->height, source->elementSize);
    if (copy != nullptr) ImageBufferCopy(source, &copy);
    return copy;
}

// Base to slot j: the inverse of R(base, j) for j > base, R(j, base) for
// j < base, the identity for the base itself. Needs a base.
void BaseToSlotTransform(const AlgTemplate* tpl, u32 j, TransformQ8* out);
