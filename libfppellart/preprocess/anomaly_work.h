// Working pieces shared by the anomaly analysis (histogram modes, broken
// pixels, frame classification, dark-area stage, anomaly map): per-call
// planes and the 16-bit filter call on plain planes. Nothing here keeps state.
#pragma once

#include <stdlib.h>

#include "preprocess/alg_image.h"
#include "preprocess/filters.h"

namespace anomaly {

// A zero-filled plane of count elements, owned for one call. ok() is false
// when the memory could not be had; the callers then skip their work or
// report ALG_ERR_NO_MEMORY as their routine says.
template <typename T>
class Plane {
public:
    explicit Plane(size_t count) : data_(static_cast<T*>(calloc(count == 0 ? 1 : count, sizeof(T)))) {}
    ~Plane() { free(data_); }
    Plane(const Plane&) = delete;
    Plane& operator=(const Plane&) = delete;

    bool ok() const { return data_ != nullptr; }
    T* get() const { return data_; }
    T& operator[](size_t i) const { return data_[i]; }

private:
    T* data_;
};

// Number of non-zero bytes of a plane.
inline u32 CountSet(const u8* plane, u64 pixels) {
    u32 n = 0;
    for (u64 i = 0; i < pixels; ++i) n += plane[i] != 0;
    return n;
}

// FilterSeparable with a table kernel on a plain rows x cols plane of 16-bit
// values; out may be in. The filter reads its samples as unsigned.
inline void FilterPlane(const u16* in, u16* out, u32 rows, u32 cols, s32 kernelId) {
    ImageBuffer source;
    ImageBuffer dest;
    ImageBufferSetHeader(&source, cols, rows, 2);
    ImageBufferSetHeader(&dest, cols, rows, 2);
    source.data = reinterpret_cast<u8*>(const_cast<u16*>(in));
    dest.data = reinterpret_cast<u8*>(out);
    FilterSeparable(&source, &dest, PackU32Pair(0, 0), kernelId, 0, 0);
}

}  // namespace anomaly
