// Sensor-type lists of the matching modules. A type list is written as the
// rule that uses it states it, including types no sensor model selects, so
// that each condition reads as one list.
#pragma once

#include <initializer_list>

#include "common/wq_types.h"

inline bool TypeIn(u32 type, std::initializer_list<u32> types) {
    for (u32 t : types) {
        if (t == type) return true;
    }
    return false;
}
