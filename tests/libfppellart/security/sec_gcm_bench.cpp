// Seal and open of a 300 KB template with the sealing module's own
// AES-256-GCM against mbed TLS's, and of the whole sealed record (GCM plus
// the record's HMAC-SHA-256), which needs the installed key settings:
//   tests/support/isolate.sh --copy libfppellart/security/keys/fp_keys.conf /etc/pellart/fp_keys.conf
//       -- sh -c 'chmod 400 /etc/pellart/fp_keys.conf && security_gcm_bench'
#include "security/jvr_blob.h"
#include "security/jvr_crypto.h"
#include "security/sec_key_settings.h"

#include <benchmark/benchmark.h>
#include <mbedtls/gcm.h>

#include <cstdint>
#include <vector>

namespace {

// Times sealing and opening of one 300 KB buffer in three ways: the JvrGcm calls, mbed TLS, and
// the complete record of JvrEnc and JvrDec. Each benchmark builds its own Data, so no buffer is
// shared between runs. The open benchmarks seal once before the timed loop, so that there is
// something valid to open. Every run reports its iterations times 307200 bytes, which makes the
// throughputs comparable.
constexpr size_t kTemplate = 300 * 1024;

struct Data {
    std::vector<uint8_t> key = std::vector<uint8_t>(32, 0x42);
    std::vector<uint8_t> iv = std::vector<uint8_t>(16, 0x24);
    std::vector<uint8_t> aad = std::vector<uint8_t>(16, 0x11);
    std::vector<uint8_t> plain = std::vector<uint8_t>(kTemplate, 0x5A);
    // The 16 extra bytes take the tag, which both implementations store right behind the
    // ciphertext at offset kTemplate; the buffer is 307216 bytes long.
    std::vector<uint8_t> sealed = std::vector<uint8_t>(kTemplate + 16);
    std::vector<uint8_t> opened = std::vector<uint8_t>(kTemplate);
};

// The context is allocated, keyed and freed in every call, so the measured time includes the key
// setup, as it does in LibSeal. The key and then the IV with the additional data have to be in
// place before the data is processed.
void OwnSeal(Data& d) {
    JvrGcmCtx* ctx = JvrGcmCtxAlloc();
    JvrGcmSetKey(ctx, d.key.data(), 256);
    JvrGcmStarts(ctx, d.iv.data(), 16, d.aad.data(), 16, JVR_GCM_ENCRYPT);
    JvrGcmUpdate(ctx, kTemplate, d.plain.data(), d.sealed.data());
    JvrGcmFinish(ctx, d.sealed.data() + kTemplate, 16);
    JvrGcmCtxFree(ctx);
}

// Recomputes the tag while decrypting and compares it with the stored one. The plaintext is
// already in d.opened by then, so only the return value tells whether it may be used.
bool OwnOpen(Data& d) {
    JvrGcmCtx* ctx = JvrGcmCtxAlloc();
    uint8_t tag[16];
    JvrGcmSetKey(ctx, d.key.data(), 256);
    JvrGcmStarts(ctx, d.iv.data(), 16, d.aad.data(), 16, JVR_GCM_DECRYPT);
    JvrGcmUpdate(ctx, kTemplate, d.sealed.data(), d.opened.data());
    JvrGcmFinish(ctx, tag, 16);
    JvrGcmCtxFree(ctx);
    return JvrMemDiff(tag, d.sealed.data() + kTemplate, 16) == 0;
}

void LibSeal(Data& d) {
    mbedtls_gcm_context g;
    mbedtls_gcm_init(&g);
    mbedtls_gcm_setkey(&g, MBEDTLS_CIPHER_ID_AES, d.key.data(), 256);
    // Start, data and tag in a single call; the tag lands at the same offset as in OwnSeal.
    mbedtls_gcm_crypt_and_tag(&g, MBEDTLS_GCM_ENCRYPT, kTemplate, d.iv.data(), 16, d.aad.data(), 16, d.plain.data(),
                              d.sealed.data(), 16, d.sealed.data() + kTemplate);
    mbedtls_gcm_free(&g);
}

bool LibOpen(Data& d) {
    mbedtls_gcm_context g;
    mbedtls_gcm_init(&g);
    mbedtls_gcm_setkey(&g, MBEDTLS_CIPHER_ID_AES, d.key.data(), 256);
    // The library compares the tag itself and returns nonzero on a mismatch, so no comparison
    // follows here.
    int ret = mbedtls_gcm_auth_decrypt(&g, kTemplate, d.iv.data(), 16, d.aad.data(), 16, d.sealed.data() + kTemplate,
                                       16, d.sealed.data(), d.opened.data());
    mbedtls_gcm_free(&g);
    return ret == 0;
}

void BM_OwnGcmSeal(benchmark::State& state) {
    Data d;
    for (auto _ : state) OwnSeal(d);
    // The library divides this count by the measured time to show bytes per second.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTemplate));
}
void BM_LibGcmSeal(benchmark::State& state) {
    Data d;
    for (auto _ : state) LibSeal(d);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTemplate));
}
void BM_OwnGcmOpen(benchmark::State& state) {
    Data d;
    // Sealed once, outside the timed loop, so that only the opening is measured.
    OwnSeal(d);
    for (auto _ : state)
        if (!OwnOpen(d)) state.SkipWithError("tag mismatch");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTemplate));
}
void BM_LibGcmOpen(benchmark::State& state) {
    Data d;
    LibSeal(d);
    for (auto _ : state)
        if (!LibOpen(d)) state.SkipWithError("tag mismatch");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTemplate));
}

void BM_RecordSeal(benchmark::State& state) {
    // Checked before the loop, because without the settings each JvrEnc call would be refused.
    if (SecKeySettingsGet() == nullptr) {
        state.SkipWithError("no key settings installed");
        return;
    }
    Data d;
    std::vector<uint8_t> rec(JvrGetSealedSize(kTemplate));
    for (auto _ : state) {
        // The size is passed by pointer, so it is set again to the full room in each pass.
        uint32_t n = static_cast<uint32_t>(rec.size());
        if (JvrEnc(d.plain.data(), kTemplate, rec.data(), &n, JVR_TYPE_GCM) != 0) state.SkipWithError("seal failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTemplate));
}

void BM_RecordOpen(benchmark::State& state) {
    if (SecKeySettingsGet() == nullptr) {
        state.SkipWithError("no key settings installed");
        return;
    }
    Data d;
    std::vector<uint8_t> rec(JvrGetSealedSize(kTemplate));
    uint32_t n = static_cast<uint32_t>(rec.size());
    JvrEnc(d.plain.data(), kTemplate, rec.data(), &n, JVR_TYPE_GCM);
    for (auto _ : state) {
        // Set again for each call, as the size in BM_RecordSeal is.
        uint32_t m = kTemplate;
        if (JvrDec(rec.data(), n, d.opened.data(), &m) != 0) state.SkipWithError("open failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTemplate));
}

}  // namespace

BENCHMARK(BM_RecordSeal);
BENCHMARK(BM_RecordOpen);
BENCHMARK(BM_OwnGcmSeal);
BENCHMARK(BM_LibGcmSeal);
BENCHMARK(BM_OwnGcmOpen);
BENCHMARK(BM_LibGcmOpen);
// Supplies main, which runs the benchmarks registered above.
BENCHMARK_MAIN();
