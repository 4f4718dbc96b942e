// The key settings file: what the loader accepts and refuses, and that its
// log lines never carry a value. Runs in the isolation runner (as root).
#include "sec_test_env.h"
#include "sec_test_util.h"
#include "security/sec_errors.h"
#include "security/sec_key_settings.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

using namespace sectest;

namespace {

// Runs SecKeySettingsParse on copies of the project's settings file, written to a temporary
// directory of each test. Installed reads the good text from the source tree (FP_SOURCE_DIR must
// be set), Replace derives a faulty text from it, and the fixture's Write stores a text with a
// chosen mode. A good file must give its known values; a bad one must give SEC_ERR_KEY_SETTINGS,
// an unchanged output and a logged reason that holds no value.
std::string Installed() {
    std::ifstream f(std::string(getenv("FP_SOURCE_DIR")) + "/libfppellart/security/keys/fp_keys.conf");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Changes the first occurrence only. If the text to replace is absent, the test fails, so a case
// cannot go on unnoticed with an unedited file.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// Root is required because the loader insists on a file owned by root, and the files written here
// belong to the running user.
class KeySettings : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(geteuid(), 0u) << "run inside tests/support/isolate.sh";
        char tmpl[] = "/tmp/sec-keys-XXXXXX";
        // mkdtemp writes the final name into its argument, so the template has to be a writable
        // array.
        dir_ = mkdtemp(tmpl);
        path_ = dir_ + "/fp_keys.conf";
    }
    // Removes whatever a test may have left; calls for entries that were not made just fail. The
    // directory goes last, since rmdir takes only an empty one.
    void TearDown() override {
        unlink(path_.c_str());
        unlink((dir_ + "/link").c_str());
        rmdir((dir_ + "/sub").c_str());
        rmdir(dir_.c_str());
    }
    void Write(const std::string& text, mode_t mode = 0400) {
        // Starting from a new file drops the mode and owner that an earlier Write or chown left.
        unlink(path_.c_str());
        // The temporary stream closes at the end of this statement, so the text is in the file
        // before the mode is set and the loader reads it.
        std::ofstream(path_) << text;
        ASSERT_EQ(chmod(path_.c_str(), mode), 0);
    }
    std::string dir_, path_;
};

}  // namespace

TEST_F(KeySettings, InstalledFileParsesToItsValues) {
    Write(Installed());
    SecKeySettings s;
    ASSERT_EQ(SecKeySettingsParse(path_.c_str(), &s), SEC_OK);
    EXPECT_EQ(ToHex(s.rootHmacKey, 16), "c47f0eaaf24a48878ba6e960430133a0");
    EXPECT_EQ(ToHex(s.tlsDefaultKey, 3), "a7e9c0");
    EXPECT_EQ(ToHex(s.pbkdf2Password, 32), "0b7a6f3b67d73156eaffbc5c13e874ecde9fa6dcfbd3e597e611d884ebdc0730");
    // The label is a byte array, so its text is taken by length and not up to a zero byte.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.sealKdfLabel), 10), "JvrSealKdf");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.key1VarSeedDefault), 6), "Quinta");
    EXPECT_EQ(ToHex(s.key2Var.hmacKey, 16), "bcede132dde2f3c7c45399426aaf3250");
    // Write permission for the owner is accepted; it is the bits for group and others that lead to
    // a refusal.
    Write(Installed(), 0600);
    EXPECT_EQ(SecKeySettingsParse(path_.c_str(), &s), SEC_OK);
}

TEST_F(KeySettings, RefusedFiles) {
    // Each case spoils one thing and gives a piece of the log line it must cause. tls_default_key
    // takes 3 bytes: a7e9 is one too few, a7e9c000 one too many, and a7e9cg has the right length
    // but a bad digit.
    const std::string good = Installed();
    struct Case {
        const char* name;
        std::string text;
        mode_t mode;
        const char* logged;
    } cases[] = {
        {"group readable", good, 0440, "group or others"},
        {"others readable", good, 0404, "group or others"},
        {"group writable", good, 0420, "group or others"},
        {"missing name", Replace(good, "tls_default_key = a7e9c0", ""), 0400, "missing name: tls_default_key"},
        {"name twice", good + "tls_default_key = a7e9c0\n", 0400, "name given twice"},
        {"unknown name", good + "extra_key = 00\n", 0400, "unknown name"},
        // A value written on the wrong side of '=': the line is named by its
        // number, the text before '=' is not copied (it is no name).
        {"value before the equals sign", good + "\n0b2e97ec38fe7831a7e9c0 = tls_default_key\n", 0400,
         "unknown name (line "},
        {"short value", Replace(good, "tls_default_key = a7e9c0", "tls_default_key = a7e9"), 0400, "wrong length"},
        {"long value", Replace(good, "tls_default_key = a7e9c0", "tls_default_key = a7e9c000"), 0400,
         "wrong length"},
        {"not hex", Replace(good, "tls_default_key = a7e9c0", "tls_default_key = a7e9cg"), 0400, "not hexadecimal"},
        {"no equals sign", good + "tls_default_key\n", 0400, "without '='"},
        {"empty", "", 0400, "empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Write(c.text, c.mode);
        // A new capture for each case, so the text searched below comes from this parse alone.
        LogCapture log;
        SecKeySettings s;
        // The pattern makes a partly filled output visible: after a refusal the root key must
        // still read 0x5A.
        memset(&s, 0x5A, sizeof(s));
        EXPECT_EQ(SecKeySettingsParse(path_.c_str(), &s), SEC_ERR_KEY_SETTINGS);
        EXPECT_EQ(ToHex(s.rootHmacKey, 16), ToHex(Bytes(16, 0x5A))) << "output changed on failure";
        std::string text = log.Text();
        EXPECT_NE(text.find(c.logged), std::string::npos) << text;
        EXPECT_NE(text.find("sealing and the TLS link are disabled"), std::string::npos);
        // No value of the file reaches the log.
        for (const char* secret : {"a7e9c0", "c43bdeba626a2996", "0b2e97ec38fe7831", "a7e9cg", "a7e9c000"})
            EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
    // A name that looks like one is named with its line.
    Write(good + "extra_key = 00\n");
    LogCapture log;
    SecKeySettings s;
    EXPECT_EQ(SecKeySettingsParse(path_.c_str(), &s), SEC_ERR_KEY_SETTINGS);
    EXPECT_NE(log.Text().find(", name extra_key)"), std::string::npos) << log.Text();
}

TEST_F(KeySettings, RefusedPaths) {
    Write(Installed());
    SecKeySettings s;
    // The link leads to a good file, so the refusal is due to the link itself.
    ASSERT_EQ(symlink(path_.c_str(), (dir_ + "/link").c_str()), 0);
    EXPECT_EQ(SecKeySettingsParse((dir_ + "/link").c_str(), &s), SEC_ERR_KEY_SETTINGS);
    // Mode 0700 gives group and others nothing, so it is not the permissions that get the
    // directory refused.
    ASSERT_EQ(mkdir((dir_ + "/sub").c_str(), 0700), 0);
    EXPECT_EQ(SecKeySettingsParse((dir_ + "/sub").c_str(), &s), SEC_ERR_KEY_SETTINGS);
    EXPECT_EQ(SecKeySettingsParse((dir_ + "/absent").c_str(), &s), SEC_ERR_KEY_SETTINGS);
    // A null path is a caller's error and has its own code, unlike a file that cannot be used.
    EXPECT_EQ(SecKeySettingsParse(nullptr, &s), SEC_ERR_INVALID_PARAM);
    // Owned by someone else than root (possible only with a real root).
    if (chown(path_.c_str(), 1000, 1000) == 0) {
        LogCapture log;
        // Text and mode are still good here, so the owner is the only reason left.
        EXPECT_EQ(SecKeySettingsParse(path_.c_str(), &s), SEC_ERR_KEY_SETTINGS);
        EXPECT_NE(log.Text().find("not owned by root"), std::string::npos);
    }
}
