// Helpers of the algorithm adapter used by preprocessing and matching.
#include "algorithm/alg_glue.h"

#include <cstdint>

extern "C" {

void AlgMemCopy(void* destination, const void* source, u32 count) {
    if (destination == nullptr || source == nullptr || count == 0) return;
    // Compare as integers: the two buffers are usually unrelated objects.
    auto d = reinterpret_cast<uintptr_t>(destination);
    auto s = reinterpret_cast<uintptr_t>(source);
    if (d < s + count && d + count > s) return;
    auto* out = static_cast<u8*>(destination);
    const auto* in = static_cast<const u8*>(source);
    for (u32 i = 0; i < count; ++i) out[i] = in[i];
}

void AlgMemFill(void* destination, u8 value, u32 count) {
    if (destination == nullptr) return;
    auto* out = static_cast<u8*>(destination);
    for (u32 i = 0; i < count; ++i) out[i] = value;
}

}  // extern "C"
