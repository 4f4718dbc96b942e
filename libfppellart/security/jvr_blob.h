// Sealed records (JvrBlob): HMAC-SHA-256 authenticated, AES-128-CBC or
// AES-256-GCM encrypted, keys derived from two key halves that the key
// builders make at run time.
//
// Record layout (little-endian):
//   0  32  MAC over bytes 32..37 and the payload
//   32  2  type: 0xFF01 AES-128-CBC with PKCS#7, 0xFF02 AES-256-GCM
//   34  4  plaintext length
//   38 16  IV
//   54  n  payload (CBC ciphertext, or GCM ciphertext followed by the tag)
#pragma once

#include <cstdint>

enum : uint16_t { JVR_TYPE_CBC = 0xFF01, JVR_TYPE_GCM = 0xFF02 };
enum : uint32_t { JVR_HEADER_SIZE = 54, JVR_SEAL_OVERHEAD = 70 };

extern "C" {

// Key selection of the module state and of a handle.
struct JvrHandle {
    uint8_t variant;         // 1 or 2: which word seeds the first key half without diversifier
    uint8_t diversifier[6];  // per-device diversifier, zero-padded
    uint32_t diversifierMode;  // 1 while a diversifier is set
};

// The sealing lock. Hold it across JvrInit and the JvrEnc / JvrDec calls
// that depend on it so that no other thread changes the key in between
// (recursive; JvrInit, JvrEnc and JvrDec also take it themselves).
void JvrSealLock(void);
void JvrSealUnlock(void);

// diversifier of 1..6 bytes: sets it. NULL with length 1 or 2: no
// diversifier, that key variant. 0 or -0x100001.
int32_t JvrInit(const uint8_t* diversifier, int32_t length);

// length + 70, the output capacity JvrEnc needs; 0 when length is too large
// to be sealed.
uint32_t JvrGetSealedSize(uint32_t length);

// Seals plain into out. *outLength: capacity on entry (at least length + 70),
// record size on success. type 0xFF01 selects CBC, any other value GCM. A
// CBC record's IV is derived from the plaintext, a GCM record's is fresh.
int32_t JvrEnc(const uint8_t* plain, uint32_t length, uint8_t* out, uint32_t* outLength, uint16_t type);
// As JvrEnc, with the IV derived from the plaintext whatever the type: the
// same input under the same key selection always gives the same record.
// Only for the MCU's copy of the link key, whose digest the MCU compares.
int32_t JvrEncDerivedIv(const uint8_t* plain, uint32_t length, uint8_t* out, uint32_t* outLength, uint16_t type);

// Opens a record. *outLength: capacity on entry, plaintext length on
// success. Nothing of the plaintext reaches out unless the record is
// authentic and fits.
int32_t JvrDec(const uint8_t* record, uint32_t recordLength, uint8_t* out, uint32_t* outLength);

// Handle family: as above with the key selection held in a handle.
uint32_t JvrGetBlockSize(void);
int32_t JvrCreateHandle(JvrHandle** handle, const uint8_t* diversifier, int32_t length);
int32_t JvrEncWithHandle(const JvrHandle* handle, const uint8_t* plain, uint32_t length, uint8_t* out,
                         uint32_t* outLength);
int32_t JvrDecWithHandle(const JvrHandle* handle, const uint8_t* record, uint32_t recordLength, uint8_t* out,
                         uint32_t* outLength);
int32_t JvrFreeHandle(JvrHandle** handle);

}  // extern "C"
