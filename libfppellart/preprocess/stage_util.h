// Little helpers that the image stages of the pipeline share: type lists,
// views of plain planes as ImageBuffers, work planes that are allocated once
// per call, and the rounding divisions the stages use.
//
// Internal to this folder; nothing here has C linkage.
#pragma once

#include <initializer_list>
#include <new>
#include <vector>

#include "preprocess/alg_image.h"
#include "preprocess/preproc_records.h"

namespace preproc {

inline bool TypeIn(u32 type, std::initializer_list<u32> types) {
    for (u32 t : types) {
        if (t == type) return true;
    }
    return false;
}

// An ImageBuffer header over a caller's plane (nothing is allocated).
inline ImageBuffer PlaneView(void* data, u32 cols, u32 rows, u32 elementSize) {
    ImageBuffer view{};
    view.width = cols;
    view.height = rows;
    view.stride = static_cast<s32>(cols * elementSize);
    view.byteSize = rows * cols * elementSize;
    view.elementSize = elementSize;
    view.data = static_cast<u8*>(data);
    return view;
}

inline ImageBuffer PlaneView(const void* data, u32 cols, u32 rows, u32 elementSize) {
    return PlaneView(const_cast<void*>(data), cols, rows, elementSize);
}

// Sets v to n copies of value; false when the memory cannot be had (v is
// then empty). Every work plane of a stage is had this way, once per call.
template <typename T>
bool TryAssign(std::vector<T>& v, size_t n, T value = T{}) {
    try {
        v.assign(n, value);
    } catch (const std::bad_alloc&) {
        v.clear();
        v.shrink_to_fit();
        return false;
    }
    return true;
}

// A work plane whose every element the stage writes before it reads it:
// had once per call, not cleared. Empty (data() NULL) when the memory cannot
// be had.
template <typename T>
class Scratch {
  public:
    explicit Scratch(size_t n) : p_(new (std::nothrow) T[n]) {}
    ~Scratch() { delete[] p_; }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    T* data() const { return p_; }
    T& operator[](size_t i) const { return p_[i]; }
    explicit operator bool() const { return p_ != nullptr; }

  private:
    T* p_;
};

// A plane of a frame the stages can take: 1 .. 140 x 140 pixels.
inline bool FrameFits(const FrameParams* p) {
    return p != nullptr && p->pixels != 0 && p->pixels <= ALG_MAX_PIXELS &&
           static_cast<u64>(p->rows) * p->cols == p->pixels;
}

// Rounded mean, halves away from zero, of a signed sum over count > 0 items.
inline i64 RoundedMeanSigned(i64 sum, i64 count) {
    return sum >= 0 ? (sum + count / 2) / count : (sum - count / 2) / count;
}

// The levelling and the stripe measure work along columns for these types
// (not 20, above 3, neither 8 nor 12), along rows for the others.
inline u32 ColumnsFlag(u32 type) { return type != 20 && type > 3 && type != 8 && type != 12 ? 1u : 0u; }

// The sensor types whose finger mask comes from block means.
inline bool BorderGroup(u32 type) { return TypeIn(type, {1, 4, 8, 11, 12, 13, 16, 17, 18, 22, 25}); }

// The low word of a configuration word rebuilt from a frame's parameters.
inline u16 ConfigLowWord(const FrameParams* p, u32 forceFlagA) {
    const u32 w = ((p->flagA | forceFlagA) & 1u) | ((p->flagB & 1u) << 1) | ((p->flagC & 1u) << 2) |
                  ((p->type & SCW_TYPE_MASK) << SCW_TYPE_SHIFT) | ((p->extra & SCW_EXTRA_MASK) << SCW_EXTRA_SHIFT) |
                  ((p->rows & SCW_SIZE_MASK) << SCW_ROWS_SHIFT);
    return static_cast<u16>(w);
}

// The textured-area measure in two steps, so that a caller that measures
// one image twice (the pipeline: threshold 100, then its quality at 120)
// forms the means once. TexturedMeans: the 7 x 7 box means of the smoothed
// gradient magnitude (false when memory runs out); TexturedShare: the Q16
// share of means above the threshold, the mask (may be NULL) taking mark
// there and 0 elsewhere.
bool TexturedMeans(const ImageBuffer* image, u16* means);
u32 TexturedShare(const u16* means, u64 pixels, u16 threshold, u8* mask, u8 mark);
// ImageQualityCoverage with the image's textured-area means already formed
// (means may be NULL).
u32 QualityCoverage(const ImageBuffer* image, SensorConfigWord config, i32* quality, u32* coverage, const u16* means);

}  // namespace preproc
