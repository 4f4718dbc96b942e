// Reads what the preloaded platform shim saw (tests/support/platform_shim).
#ifndef TESTS_PLATFORM_RECORD_H
#define TESTS_PLATFORM_RECORD_H

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "hal_log.h"
#include "log_capture.h"

namespace platform {

// Per-test record file and scenario; the shim reads FP_SHIM_* at each call.
class ShimSession {
public:
    // The directory has to exist before FP_SHIM_RECORD names a file in it, and the old scenario is
    // cleared before the shim is reset. A test therefore calls Set() after construction, or its
    // values are lost.
    ShimSession()
    {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array.
        char dir[] = "/tmp/platform-shim.XXXXXX";
        if (mkdtemp(dir) != nullptr) {
            dir_ = dir;
        }
        record_ = dir_ + "/record.txt";
        setenv("FP_SHIM_RECORD", record_.c_str(), 1);
        // The environment outlives a test, so a scenario set by an earlier one in this process
        // would otherwise carry over.
        for (const char *name : {"FP_SHIM_UPGRADE_NODE", "FP_SHIM_UPGRADE_RESULT", "FP_SHIM_I2C_NODE",
                                 "FP_SHIM_I2C_XFER", "FP_SHIM_SYSTEM_STATUS"}) {
            unsetenv(name);
        }
        // Looked up at run time, so the program links without the shim; when it is not loaded the
        // call is skipped.
        if (auto reset = reinterpret_cast<void (*)()>(dlsym(RTLD_DEFAULT, "fp_shim_reset"))) {
            reset();
        }
    }
    ~ShimSession()
    {
        unsetenv("FP_SHIM_RECORD");
        // With an error_code, a failed removal does not throw out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // A copy would remove the same directory a second time.
    ShimSession(const ShimSession &) = delete;
    ShimSession &operator=(const ShimSession &) = delete;

    static bool Preloaded() { return dlsym(RTLD_DEFAULT, "fp_shim_reset") != nullptr; }
    static void Set(const char *name, const std::string &value) { setenv(name, value.c_str(), 1); }

    std::vector<std::string> Lines() const { return logcapture::SplitLines(logcapture::ReadFile(record_)); }
    void Clear() const { std::filesystem::remove(record_); }

private:
    std::string dir_;
    std::string record_;
};

// "word word key=value key=value ..." split into its key=value fields.
inline std::map<std::string, std::string> Fields(const std::string &line)
{
    std::map<std::string, std::string> fields;
    std::istringstream in(line);
    std::string token;
    while (in >> token) {
        // Splits at the first '=', so a value may hold further ones. A word without '=' is
        // dropped, and a repeated key keeps its last value.
        auto eq = token.find('=');
        if (eq != std::string::npos) {
            fields[token.substr(0, eq)] = token.substr(eq + 1);
        }
    }
    return fields;
}

inline std::string Hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Unsigned, because a negative char would index before the table. 0x5a gives '5' from the high
    // half and 'a' from the low.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// A macro, since GTEST_FAIL returns from the function it stands in; that function must return
// void.
#define REQUIRE_SHIM()                                                                        \
    do {                                                                                      \
        REQUIRE_ISOLATION();                                                                  \
        if (!platform::ShimSession::Preloaded()) {                                            \
            GTEST_FAIL() << "the platform shim is not preloaded (LD_PRELOAD=libfp_platform_shim.so)"; \
        }                                                                                     \
    } while (0)

// Fixture of the shim tests: isolation and shim checked, empty
// "/var/log/pellart", a fresh record, all log levels on and no log yet.
class ShimTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Returns from SetUp on failure, so shim_ stays null and the test body does not run.
        REQUIRE_SHIM();
        logcapture::ClearLogDir();
        shim_ = std::make_unique<ShimSession>();
        logcapture::WriteFile(logcapture::kConfigFile, "LogLevel=4\n");
        ASSERT_EQ(HalLogInit(), 0);
        // Removed after HalLogInit, so that a log left by the initialisation is not counted as the
        // test's own.
        std::filesystem::remove(logcapture::kLogFile);
    }

    void TearDown() override { shim_.reset(); }

    std::unique_ptr<ShimSession> shim_;
};

}  // namespace platform

#endif
