// Buffers of the library's allocator (galloc0) owned for a scope, for both
// production test tools.
#pragma once

#include <stddef.h>

#include <memory>

#include "common/wq_mem.h"

struct ToolFree {
    void operator()(void* p) const { gfree(p); }
};
template <typename T = u8>
using ToolOwned = std::unique_ptr<T, ToolFree>;

// count zeroed elements of T, or an empty holder (also for count 0).
template <typename T = u8>
ToolOwned<T> ToolAlloc(u64 count) {
    return ToolOwned<T>(count != 0 ? static_cast<T*>(galloc0(static_cast<size_t>(count * sizeof(T)))) : nullptr);
}
