// Random bytes (a new link key, a new production value) come from the
// kernel's generator straight into the caller's buffer, never through a
// stdio buffer that would keep them in freed memory. The test runs with
// /dev/random replaced by /dev/zero: a read through the file gives zeros.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "sec_test_env.h"
#include "security/sec_keys.h"

namespace {

const auto* g_env = ::testing::AddGlobalTestEnvironment(new sectest::KeyFileEnv);

using Bytes = std::vector<uint8_t>;

bool AllZero(const Bytes& b) {
  for (uint8_t v : b)
    if (v != 0) return false;
  return true;
}

TEST(SecRandom, BytesComeFromTheKernelNotTheDeviceFile) {
  ASSERT_STREQ(getenv("FP_ISOLATED"), "1") << "run inside tests/support/isolate.sh";
  FILE* f = fopen("/dev/random", "rb");
  ASSERT_NE(f, nullptr);
  Bytes file(32, 0xEE);
  ASSERT_EQ(fread(file.data(), 1, file.size(), f), file.size());
  fclose(f);
  ASSERT_TRUE(AllZero(file)) << "the isolation runner did not replace /dev/random";

  Bytes a(32, 0), b(32, 0);
  uint32_t n = 32;
  ASSERT_EQ(ReadRandom(a.data(), &n), 1u);
  ASSERT_EQ(ReadRandom(b.data(), &n), 1u);
  EXPECT_FALSE(AllZero(a));
  EXPECT_NE(a, b);

  // An all-zero device value is replaced by random bytes.
  Bytes r(18, 0);
  Bytes material(64, 0);
  uint32_t m = 64;
  ASSERT_EQ(GenerateEntropy(material.data(), &m, r.data(), 18), 0);
  EXPECT_FALSE(AllZero(r));
}

}  // namespace
