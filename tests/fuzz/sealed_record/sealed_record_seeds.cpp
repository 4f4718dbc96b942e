// Records made by the security layer's own sealing functions: sealed
// records (CBC and GCM, plaintexts around the block size, each key
// selection the product uses), white-box and CBC envelopes, and CBC
// ciphertexts with every padding length.
#include <string>

#include "fuzz_keys.h"
#include "fuzz_support.h"
#include "sealed_record_input.h"
#include "security/jvr_blob.h"
#include "security/jvr_crypto.h"
#include "security/sec_crypto.h"
#include "security/sec_errors.h"

namespace {

using fpfuzz::Bytes;
using namespace sealedfuzz;

Bytes Plain(uint32_t n) {
    Bytes b(n);
    // The step of 13 is odd, so the bytes repeat only after 256 positions and neighbouring cipher
    // blocks get different plaintext. Byte 16 is 0x30 + 208, which wraps to 0x00.
    for (uint32_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(0x30 + i * 13);
    return b;
}

// The head is taken by value and grown into the whole seed. Head leaves its byte 8 at 0, so the
// target offers an output capacity equal to the record's length.
Bytes With(Bytes head, const uint8_t* body, uint32_t n) {
    head.insert(head.end(), body, body + n);
    return head;
}

void Check(int32_t r, const char* what) {
    if (r != SEC_OK) fpfuzz::Die("seed sealing failed:", what);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string dir = fpfuzz::SeedDir(argc, argv);
    // The target makes the same call at its start, so records sealed here open there under the
    // same keys.
    fpfuzz::InstallKeys();
    const uint32_t lengths[] = {1, 15, 16, 17, 32, 300};
    const uint8_t device[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    struct Selection {
        const char* name;
        uint8_t byte;  // the head's byte 1
        const uint8_t* diversifier;
        // Has to agree with what the target derives from byte: 0 gives 1 + 0 = 1, 1 gives 1 + 1 =
        // 2, and 0x85 gives 1 + 5 mod 6 = 6 with the diversifier in use.
        int32_t length;
    } selections[] = {{"v1", 0, nullptr, 1}, {"v2", 1, nullptr, 2}, {"div6", 0x80 | 5, device, 6}};

    for (const Selection& s : selections) {
        for (uint16_t type : {JVR_TYPE_CBC, JVR_TYPE_GCM}) {
            for (uint32_t n : lengths) {
                const Bytes plain = Plain(n);
                Bytes sealed(JvrGetSealedSize(n));
                // Goes in as the buffer's capacity and comes back as the record's real length,
                // which is what the seed stores.
                uint32_t sealedLength = static_cast<uint32_t>(sealed.size());
                Check(JvrInit(s.diversifier, s.length), "JvrInit");
                Check(JvrEnc(plain.data(), n, sealed.data(), &sealedLength, type), "JvrEnc");
                const std::string name = std::string(s.name) + (type == JVR_TYPE_CBC ? "-cbc-" : "-gcm-") +
                                         std::to_string(n);
                // The 16-byte plaintexts go to the handle opener, which makes 6 of these 36 seeds;
                // the others go to JvrDec.
                const SealedOp op = n == 16 ? kJvrDecHandle : kJvrDec;
                fpfuzz::WriteSeed(dir, name, With(Head(op, s.byte, s.diversifier), sealed.data(), sealedLength));
            }
        }
    }
    for (uint32_t n : lengths) {
        const Bytes plain = Plain(n);
        Bytes out(n + 128);
        uint32_t outLength = static_cast<uint32_t>(out.size());
        Check(SecWhiteEncrypt(plain.data(), n, out.data(), &outLength), "SecWhiteEncrypt");
        fpfuzz::WriteSeed(dir, "white-" + std::to_string(n), With(Head(kWhite), out.data(), outLength));
        // The call before left its result length here, so the full capacity is restored before
        // each further use of out.
        outLength = static_cast<uint32_t>(out.size());
        Check(SecAes256CbcPKCS7padEncrypt(kEnvelopeKey, plain.data(), n, out.data(), &outLength), "envelope");
        fpfuzz::WriteSeed(dir, "envelope-" + std::to_string(n), With(Head(kCbcEnvelope), out.data(), outLength));
        // The same envelope with the MAC bit set: the target computes the MAC anew, so a mutated
        // copy still gets past that check.
        fpfuzz::WriteSeed(dir, "envelope-mac-" + std::to_string(n),
                          With(Head(kCbcEnvelope, kFixMacBit), out.data(), outLength));
        outLength = static_cast<uint32_t>(out.size());
        // The first argument 0 encrypts; the target passes 1 with the same key and IV to decrypt.
        Check(SecAes256CbcPKCS7pad(0, kPaddingIv, kPaddingKey256, plain.data(), n, out.data(), &outLength), "cbc256");
        fpfuzz::WriteSeed(dir, "padded256-" + std::to_string(n), With(Head(kCbcPaddingCapped), out.data(), outLength));
    }
    // AES-128-CBC with each padding length 1..16.
    JvrAesCtx* aes = JvrAesCtxAlloc();
    if (aes == nullptr || JvrAesSetKeyEnc(aes, kPaddingKey, 128) != SEC_OK) fpfuzz::Die("AES key", "");
    for (uint32_t pad = 1; pad <= 16; ++pad) {
        // Plaintext and padding together fill two blocks: pad 1 gives 31 bytes and one 0x01, pad
        // 16 gives 16 bytes and a whole block of 0x10.
        Bytes block = Plain(32 - pad);
        block.resize(32, static_cast<uint8_t>(pad));
        uint8_t iv[16];
        // Copied anew each round, so every seed starts from kPaddingIv, as the target does, even
        // if the call changes its iv argument.
        memcpy(iv, kPaddingIv, sizeof(iv));
        Bytes cipher(32);
        JvrAesCbcEncrypt(aes, 32, iv, block.data(), cipher.data());
        fpfuzz::WriteSeed(dir, "padded128-" + std::to_string(pad), With(Head(kCbcPadding), cipher.data(), 32));
    }
    JvrAesCtxFree(aes);
    return 0;
}
