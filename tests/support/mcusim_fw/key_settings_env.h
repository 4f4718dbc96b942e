// The key settings file that the isolation runner copied to its fixed path,
// finished the way the install step leaves it (root owner, mode 0400) and
// loaded. Only inside the isolation runner.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "security/sec_key_settings.h"

namespace mcufwsim {

// true when the settings are loaded.
inline bool InstallKeySettings() {
  const char* isolated = getenv("FP_ISOLATED");
  if (isolated == nullptr || strcmp(isolated, "1") != 0) return false;
  if (chown(SEC_KEY_SETTINGS_PATH, 0, 0) != 0 || chmod(SEC_KEY_SETTINGS_PATH, 0400) != 0) return false;
  return SecKeySettingsInit() == 0;
}

}  // namespace mcufwsim
