// Without a usable key settings file (absent, or readable by others) every
// operation that needs a key refuses, and the reason is logged once.
#include "sec_test_env.h"
#include "security/jvr_blob.h"
#include "security/jvr_crypto.h"
#include "security/sec_crypto.h"
#include "security/sec_errors.h"
#include "security/sec_key_settings.h"
#include "security/sec_keys.h"

#include <gtest/gtest.h>

#include <string>

using namespace sectest;

namespace {
// Shows that operations needing a key refuse when the settings cannot be loaded. KeyFileEnv,
// registered here before main starts, sets the file's owner and mode if the file exists. The
// single test then loads the settings under a log capture, calls the key operations one after
// another and searches the same log for a repeated reason. The load must come first, because the
// file is read once per process.
const auto* g_env = ::testing::AddGlobalTestEnvironment(new KeyFileEnv);
}

TEST(NoKeySettings, SealingAndKeysRefuse) {
    LogCapture log;
    EXPECT_EQ(SecKeySettingsInit(), SEC_ERR_KEY_SETTINGS);
    const std::string text = log.Text();
    EXPECT_NE(text.find("key settings " SEC_KEY_SETTINGS_PATH), std::string::npos) << text;
    EXPECT_NE(text.find("sealing and the TLS link are disabled"), std::string::npos) << text;
    // With this variable set, the file is expected to exist with an unsafe mode; otherwise it may
    // simply be absent, which has another reason.
    if (getenv("FP_KEYS_MODE") != nullptr) {
        EXPECT_NE(text.find("group or others"), std::string::npos) << text;
    }

    uint8_t buf[256] = {1, 2, 3};
    uint32_t n = sizeof(buf);
    EXPECT_EQ(JvrEnc(buf, 16, buf + 100, &n, 0xFF01), SEC_ERR_KEY_SETTINGS);
    // A refused call leaves the caller's size as it was.
    EXPECT_EQ(n, sizeof(buf));
    EXPECT_EQ(JvrEnc(buf, 16, buf + 100, &n, 0xFF02), SEC_ERR_KEY_SETTINGS);
    // 86 is the sealed size of 16 bytes, so the length gives no cause for refusal.
    EXPECT_EQ(JvrDec(buf, 86, buf + 100, &n), SEC_ERR_KEY_SETTINGS);
    uint32_t m = 64;
    uint8_t value[18] = {1};
    EXPECT_EQ(GenerateEntropy(buf, &m, value, 18), SEC_ERR_KEY_SETTINGS);
    EXPECT_EQ(SecWhiteEncrypt(buf, 16, buf + 100, &n), SEC_ERR_KEY_SETTINGS);
    EXPECT_EQ(SecAes256GcmNopad(0, buf, buf, buf, 16, buf + 100, &n), SEC_ERR_KEY_SETTINGS);
    EXPECT_EQ(JvrAes256GcmSeal(buf, 256, buf, buf, 16, buf + 100, &n), SEC_ERR_KEY_SETTINGS);
    uint8_t key[32];
    uint32_t keyLen = sizeof(key);
    EXPECT_EQ(SecGetDefaultTlsKey(key, &keyLen), SEC_ERR_KEY_SETTINGS);
    uint8_t div[6];
    EXPECT_EQ(SecGetDefaultDiversifier(div), SEC_ERR_KEY_SETTINGS);
    uint8_t half[16];
    EXPECT_EQ(JvrBuildKey1Var(half), SEC_ERR_KEY_SETTINGS);
    EXPECT_EQ(SecBuildWhiteKey(half), SEC_ERR_KEY_SETTINGS);
    // The file is read once: its failure is not logged again.
    const std::string after = log.Text();
    const std::string reason = "key settings " SEC_KEY_SETTINGS_PATH;
    // The second search starts one character after the first hit, so finding nothing means that
    // the reason was logged once.
    EXPECT_EQ(after.find(reason, after.find(reason) + 1), std::string::npos) << after;

    // Operations without keys go on working.
    uint8_t d[32];
    EXPECT_EQ(SecSha256(buf, 3, d), SEC_OK);
    // 54 bytes of header, 16 of data and 16 more for the tag or a full block of padding.
    EXPECT_EQ(JvrGetSealedSize(16), 86u);
}
