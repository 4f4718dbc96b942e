// Threads: first use of the lazily built state from many threads at once,
// the sealing lock between JvrInit and the seal or open that depends on it,
// and the per-thread error text buffer.
#include "sec_test_env.h"
#include "sec_test_util.h"
#include "security/jvr_blob.h"
#include "security/jvr_crypto.h"
#include "security/sec_errors.h"
#include "security/sec_log.h"

#include <gtest/gtest.h>
#include <mbedtls/error.h>

#include <atomic>
#include <barrier>
#include <string>
#include <thread>
#include <vector>

using namespace sectest;

namespace {

const auto* g_env = ::testing::AddGlobalTestEnvironment(new KeyFileEnv);

Bytes SealNow(const Bytes& plain, uint16_t type) {
    Bytes out(JvrGetSealedSize(static_cast<uint32_t>(plain.size())));
    uint32_t n = static_cast<uint32_t>(out.size());
    EXPECT_EQ(JvrEnc(plain.data(), static_cast<uint32_t>(plain.size()), out.data(), &n, type), SEC_OK);
    out.resize(n);
    return out;
}

int32_t OpenNow(const Bytes& rec, Bytes* plain) {
    Bytes out(rec.size());
    uint32_t n = static_cast<uint32_t>(out.size());
    int32_t ret = JvrDec(rec.data(), static_cast<uint32_t>(rec.size()), out.data(), &n);
    out.resize(ret == SEC_OK ? n : 0);
    if (plain) *plain = out;
    return ret;
}

}  // namespace

// Declared first so that it runs first: the key settings and the AES tables
// are built by whichever thread gets there first, exactly once.
TEST(SecConcurrency, FirstUseFromManyThreads) {
    constexpr int kThreads = 8;
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            Bytes plain(32, static_cast<uint8_t>(t));
            Bytes rec = SealNow(plain, t % 2 ? 0xFF01 : 0xFF02);
            Bytes back;
            bool ok = OpenNow(rec, &back) == SEC_OK && back == plain;
            JvrAesCtx* ctx = JvrAesCtxAlloc();
            Bytes key = Hex("000102030405060708090a0b0c0d0e0f"), in = Hex("00112233445566778899aabbccddeeff");
            uint8_t out[16];
            ok = ok && JvrAesSetKeyEnc(ctx, key.data(), 128) == SEC_OK;
            JvrAesEncryptBlock(ctx, in.data(), out);
            JvrAesCtxFree(ctx);
            ok = ok && ToHex(out, 16) == "69c4e0d86a7b0430d8cdb78070b4c55a";
            if (ok) good++;
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(good.load(), kThreads);
}

// Each thread seals under its own key selection while the others change
// theirs; holding the sealing lock across JvrInit and the seal keeps every
// record under the key its thread chose.
TEST(SecConcurrency, SealingLockKeepsEachThreadsKey) {
    constexpr int kThreads = 6;
    constexpr int kRounds = 40;
    struct Sel {
        Bytes div;
        int variant;
    };
    std::vector<Sel> sels;
    for (int t = 0; t < kThreads - 2; t++) sels.push_back({Bytes{0xD0, 1, 2, 3, 4, static_cast<uint8_t>(t)}, 0});
    sels.push_back({{}, 1});
    sels.push_back({{}, 2});
    std::vector<std::vector<Bytes>> records(kThreads);
    std::atomic<int> failures{0};
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    auto apply = [](const Sel& s) {
        return s.div.empty() ? JvrInit(nullptr, s.variant) : JvrInit(s.div.data(), 6);
    };
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int r = 0; r < kRounds; r++) {
                Bytes plain(20 + r, static_cast<uint8_t>(t * 16 + r));
                JvrSealLock();
                bool ok = apply(sels[t]) == SEC_OK;
                Bytes rec = SealNow(plain, r % 2 ? 0xFF01 : 0xFF02);
                Bytes back;
                ok = ok && OpenNow(rec, &back) == SEC_OK && back == plain;
                JvrSealUnlock();
                if (!ok) failures++;
                records[t].push_back(rec);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    // Afterwards, on one thread: every record opens under its own selection
    // and under no other.
    for (int t = 0; t < kThreads; t++) {
        for (int k = 0; k < kThreads; k++) {
            ASSERT_EQ(apply(sels[k]), SEC_OK);
            for (const Bytes& rec : records[t])
                EXPECT_EQ(OpenNow(rec, nullptr), t == k ? SEC_OK : SEC_ERR_SEAL_MAC) << t << " under " << k;
        }
    }
    JvrInit(nullptr, 1);
}

TEST(SecConcurrency, ErrorTextBufferPerThread) {
    const int32_t codes[2] = {-0x100007, -0x400302};
    std::string expect[2];
    for (int i = 0; i < 2; i++) {
        char buf[1024] = {};
        mbedtls_strerror(codes[i], buf, sizeof(buf));
        expect[i] = buf;
    }
    ASSERT_NE(expect[0], expect[1]);
    std::atomic<int> wrong{0};
    std::barrier start(2);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; t++) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < 2000; i++) {
                const char* text = SecGetErrorText(codes[t]);
                std::this_thread::yield();
                if (expect[t] != text) wrong++;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}
