// Display connectors as the kernel's DRM class shows them: one folder per
// connector ("card0-HDMI-A-1", "card0-eDP-1", ...) with the files "status"
// ("connected"/"disconnected") and "enabled" ("enabled"/"disabled").
//
// Only for tests running in the isolation runner with a tmpfs over
// /sys/class (tests/support/isolate.sh --tmpfs /sys/class): the files are
// created there and can be changed while the code under test reads them.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace drmfixture {

constexpr const char *kDrmDir = "/sys/class/drm";

// Does nothing at all outside the isolation runner, so that the machine's
// own files are never touched.
class DrmConnectors {
public:
    DrmConnectors()
    {
        const char *isolated = getenv("FP_ISOLATED");
        active_ = isolated != nullptr && std::string(isolated) == "1";
        Clear();
    }
    ~DrmConnectors() { Clear(); }

    // Removes every connector and the folder itself.
    void Clear()
    {
        if (active_) {
            std::filesystem::remove_all(kDrmDir);
        }
    }
    // An existing, empty DRM folder.
    void MakeDir()
    {
        if (active_) {
            std::filesystem::create_directories(kDrmDir);
        }
    }

    void Set(const std::string &connector, bool connected, bool enabled)
    {
        Write(connector, "status", connected ? "connected\n" : "disconnected\n");
        Write(connector, "enabled", enabled ? "enabled\n" : "disabled\n");
    }
    // Writes one file with exactly the given text.
    void Write(const std::string &connector, const std::string &file, const std::string &text)
    {
        if (!active_) {
            return;
        }
        std::string dir = std::string(kDrmDir) + "/" + connector;
        std::filesystem::create_directories(dir);
        std::string path = dir + "/" + file;
        std::string tmp = path + ".new";
        {
            std::ofstream out(tmp, std::ios::trunc);
            out << text;
        }
        std::filesystem::rename(tmp, path);
    }
    void Remove(const std::string &connector)
    {
        if (active_) {
            std::filesystem::remove_all(std::string(kDrmDir) + "/" + connector);
        }
    }

private:
    bool active_ = false;
};

}  // namespace drmfixture
