// Record names of the store seeds, looked up by the target.
#pragma once

namespace nlvfsfuzz {

inline const char* const kNames[] = {
    "calibration",
    "base",
    "B",
    // the longest name a record holds (63 characters and the terminator)
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_",
};

}  // namespace nlvfsfuzz
