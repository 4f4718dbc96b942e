// Every opener of sealed data in the security layer on a record of the
// fuzzer's bytes (layout in sealed_record_input.h), with these checks:
//   - nothing reaches the output beyond the capacity given (the buffer is
//     exactly that size) and a success reports at most that length;
//   - a sealed record that does not open leaves the output untouched or
//     cleared: no byte of a plaintext;
//   - a CBC sealed record that opens is exactly the record that sealing its
//     plaintext again gives (the format has one record per plaintext and
//     key: a changed byte anywhere must be refused).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_keys.h"
#include "fuzz_log.h"
#include "fuzz_support.h"
#include "sealed_record_input.h"
#include "security/jvr_blob.h"
#include "security/jvr_crypto.h"
#include "security/sec_crypto.h"
#include "security/sec_errors.h"

namespace {

using namespace sealedfuzz;

void Fail(const char* what, int32_t result) {
    fprintf(stderr, "%s (result %d)\n", what, result);
    abort();
}

constexpr uint8_t kUntouched = 0xEE;

// The output after a refusal: untouched, or cleared as a whole.
bool UntouchedOrCleared(const std::vector<uint8_t>& b, uint32_t n) {
    if (n == 0) return true;
    const uint8_t first = b[0];
    if (first != 0 && first != kUntouched) return false;
    for (uint32_t i = 1; i < n; ++i) {
        if (b[i] != first) return false;
    }
    return true;
}

// A CBC record that opened must be the one sealing gives.
void CheckCanonical(const uint8_t* record, uint32_t length, const uint8_t* plain, uint32_t plainLength) {
    if (length < JVR_HEADER_SIZE || plainLength == 0) return;
    if ((record[32] | record[33] << 8) != JVR_TYPE_CBC) return;
    std::vector<uint8_t> again(JvrGetSealedSize(plainLength));
    uint32_t againLength = static_cast<uint32_t>(again.size());
    const int32_t r = JvrEnc(plain, plainLength, again.data(), &againLength, JVR_TYPE_CBC);
    if (r != SEC_OK) Fail("resealing an opened record failed", r);
    if (againLength != length || memcmp(again.data(), record, length) != 0)
        Fail("an opened CBC record differs from its plaintext sealed again", 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fpfuzz::InstallKeys();
    fpfuzz::FormatLibraryLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kHeadSize || size - kHeadSize > 1u << 20) return 0;
    const uint8_t op = data[0] % kOpCount;
    const uint8_t selection = data[1];
    const uint8_t* diversifier = data + 2;
    const uint8_t cap = data[8];
    const uint8_t* record = data + kHeadSize;
    const uint32_t length = static_cast<uint32_t>(size - kHeadSize);
    const uint32_t capacity = (cap & 0x80) != 0 ? cap & 0x7Fu : length;
    // The output buffer has exactly the capacity (one byte when that is 0,
    // so that the pointer is valid).
    std::vector<uint8_t> out(capacity > 0 ? capacity : 1, kUntouched);
    uint32_t outLength = capacity;
    const bool useDiversifier = (selection & 0x80) != 0;
    const int32_t keyLength = useDiversifier ? 1 + (selection & 7) % 6 : 1 + (selection & 1);
    const uint8_t* keyBytes = useDiversifier ? diversifier : nullptr;

    int32_t r = SEC_OK;
    switch (op) {
        case kJvrDec: {
            JvrSealLock();
            r = JvrInit(keyBytes, keyLength);
            if (r != SEC_OK) Fail("JvrInit refused a valid key selection", r);
            r = JvrDec(record, length, out.data(), &outLength);
            if (r == SEC_OK) CheckCanonical(record, length, out.data(), outLength);
            JvrSealUnlock();
            break;
        }
        case kJvrDecHandle: {
            JvrHandle* handle = nullptr;
            r = JvrCreateHandle(&handle, keyBytes, keyLength);
            if (r != SEC_OK) Fail("JvrCreateHandle refused a valid key selection", r);
            r = JvrDecWithHandle(handle, record, length, out.data(), &outLength);
            JvrFreeHandle(&handle);
            break;
        }
        case kWhite:
            r = SecWhiteDecrypt(record, length, out.data(), &outLength);
            break;
        case kCbcEnvelope: {
            std::vector<uint8_t> envelope(record, record + length);
            if ((selection & kFixMacBit) != 0 && length >= 48 &&
                SecHmacSha256(kEnvelopeKey + 32, 32, envelope.data(), length - 32, envelope.data() + length - 32) != 0)
                Fail("HMAC failed", 0);
            r = SecAes256CbcPKCS7padDecrypt(kEnvelopeKey, envelope.data(), length, out.data(), &outLength);
            break;
        }
        case kCbcPadding: {
            // This primitive writes the whole decrypted length: its caller
            // gives a buffer of the input's size.
            if (length % 16 != 0 || length == 0) break;
            std::vector<uint8_t> whole(length);
            r = JvrAes128CbcPkcs7Decrypt(kPaddingKey, kPaddingIv, record, length, whole.data(), &outLength);
            if (r == SEC_OK && (outLength >= length || length - outLength > 16))
                Fail("padding removed more than one block", r);
            return 0;
        }
        case kCbcPaddingCapped:
            r = SecAes256CbcPKCS7pad(1, kPaddingIv, kPaddingKey256, record, length, out.data(), &outLength);
            break;
    }
    if (r == SEC_OK && outLength > capacity) Fail("reported more than the capacity", r);
    if (r != SEC_OK && (op == kJvrDec || op == kJvrDecHandle) && !UntouchedOrCleared(out, capacity))
        Fail("a record that did not open left bytes in the output", r);
    return 0;
}
