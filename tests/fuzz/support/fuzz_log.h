// The sensor library's log in a fuzz target: at its most detailed level, to
// standard output (which run_target.sh has libFuzzer discard with
// -close_fd_mask=1), so that every log line a bad input leads to is
// formatted with the values that input gave.
#pragma once

#include "common/wq_log.h"
#include "fuzz_support.h"

namespace fpfuzz {

inline void FormatLibraryLog() {
    static LogHandle* handle = LogCreate("fuzz", LOG_LEVEL_DUMP, nullptr, LOG_FLAG_STDOUT | LOG_FLAG_DIRECT);
    if (handle == nullptr) Die("no log handle", "");
    LogSetGlobal(handle);
}

}  // namespace fpfuzz
