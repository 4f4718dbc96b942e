// Test fixtures of the security layer: the installed key settings file
// inside the isolation runner, and a capture of the library's log.
#pragma once

#include "common/wq_log.h"
#include "security/sec_key_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace sectest {

// Finishes what the install step does for the key settings file that the
// isolation runner copied in: root owner and mode 0400 (or the mode that
// FP_KEYS_MODE names, for the tests of unsafe files).
class KeyFileEnv : public ::testing::Environment {
public:
    void SetUp() override {
        ASSERT_STREQ(getenv("FP_ISOLATED"), "1") << "run inside tests/support/isolate.sh";
        const char* mode = getenv("FP_KEYS_MODE");
        struct stat st;
        if (stat(SEC_KEY_SETTINGS_PATH, &st) == 0) {
            ASSERT_EQ(chown(SEC_KEY_SETTINGS_PATH, 0, 0), 0);
            ASSERT_EQ(chmod(SEC_KEY_SETTINGS_PATH, mode ? static_cast<mode_t>(strtoul(mode, nullptr, 8)) : 0400), 0);
        }
    }
};

// Sends the library's log to a private file for the life of the object.
class LogCapture {
public:
    LogCapture() {
        char tmpl[] = "/tmp/sec-log-XXXXXX";
        dir_ = mkdtemp(tmpl);
        path_ = dir_ + "/drv.log";
        handle_ = LogCreate("sectest", LOG_LEVEL_DUMP, path_.c_str(), LOG_FLAG_FILE | LOG_FLAG_DIRECT);
        saved_ = LogSetGlobal(handle_);
    }
    ~LogCapture() {
        LogSetGlobal(saved_);
        LogDestroy(handle_);
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    std::string Text() {
        LogFlush(handle_);
        std::ifstream f(path_);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }

private:
    std::string dir_, path_;
    LogHandle* saved_ = nullptr;
    LogHandle* handle_ = nullptr;
};

}  // namespace sectest
