// The key settings for targets built with KEYS: the file that the
// isolation runner copied to its fixed path, finished the way the install
// step leaves it (root owner, mode 0400) and loaded. The product reads it
// from its fixed path as always.
#pragma once

#include "fuzz_support.h"
#include "key_settings_env.h"

namespace fpfuzz {

inline void InstallKeys() {
    Scratch();
    if (!mcufwsim::InstallKeySettings()) Die("key settings not installed:", SEC_KEY_SETTINGS_PATH);
}

}  // namespace fpfuzz
