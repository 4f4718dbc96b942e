// Pre-shared key of the TLS link to the MCU: the host recovers the key from
// its cache file or from the record the MCU keeps for it, seals it the way
// the MCU's own copy was sealed and compares the digests; a match installs
// the key for TLS. Only a definite answer of the MCU (its digest differs,
// or it holds no usable key) leads to a new key: a new key also changes the
// template key of the keyboard, so failed or timed-out reads never do.
#pragma once

#include "common/mcu_interf.h"
#include "common/wq_types.h"
#include "mcufw/mcu_fwupdate.h"

#ifdef __cplusplus
extern "C" {
#endif

// MCU data types of the production read and write.
#define MCU_PSK_TYPE_HOST_RECORD 0xBB010002u  // the key sealed for the host, R, 2 zero bytes
#define MCU_PSK_TYPE_MCU_FORM 0xBB010003u     // the key sealed for the MCU
#define MCU_PSK_TYPE_MCU_HASH 0xBB020003u     // SHA-256 of the MCU form (read only)

#define MCU_CMD_PRODUCTION_WRITE 0xE0u
#define MCU_CMD_PRODUCTION_READ 0xE4u

#define MCU_PSK_KEY_SIZE 32u
#define MCU_PSK_TAG_SIZE 16u
#define MCU_PSK_R_SIZE 18u
// Sealed key (32 + 16), R (18), 2 zero bytes: the host record and the
// whole content of the cache file.
#define MCU_PSK_HOST_RECORD_SIZE 68u
#define MCU_PSK_HASH_SIZE 32u
#define MCU_PSK_READ_MAX 2048u
#define MCU_PSK_READ_HEADER 9u  // status byte and the 8-byte header
#define MCU_PSK_CHECKS 3u
#define MCU_PSK_WRITE_ATTEMPTS 3u
#define MCU_PSK_MISMATCH (-0xFFFFFF)
// A production read whose reply is too short for its status and header.
#define MCU_PSK_SHORT_REPLY (-0x200002)

// What one key check learnt.
typedef enum McuPskOutcome {
    MCU_PSK_VALID = 0,           // digests equal, key installed
    MCU_PSK_MCU_MISMATCH = 1,    // the MCU's own record gives a key whose digest differs
    MCU_PSK_NO_KEY = 2,          // the MCU holds no key this host can use
    MCU_PSK_CACHE_MISMATCH = 3,  // the cached key differs; the cache file was removed
    MCU_PSK_ERROR = 4,           // the link or a local step failed: nothing decided
} McuPskOutcome;

// Production read of one data type (0xE4): 0 with the data copied and
// *length set, or a negative code (-0x600104 link, -0x100006 reply length,
// -0x200004 the MCU refused, -0x200002 reply too short, -0x100005 buffer too
// small, -0x100001 bad input).
s32 ProductionReadSpecificData(McuContext* ctx, u32 dataType, u8* buffer, u32* length);
// Production write of a key record (0xE0): 0, -0x600104 or -0x200004.
s32 ProductionWriteMcu(McuContext* ctx, const u8* data, u32 length);
// The key check: 0 when the key is valid and installed, else a negative code.
s32 ProductionCheckPskIsValid(McuContext* ctx);
// A new key, written to the MCU and to the cache file: 0 or a negative code.
s32 ProductionWriteKey(McuContext* ctx);
// McuInterf slot 17: key check, and provisioning after a definite answer.
u32 StmMcuProcessPsk(McuContext* ctx);

// The same over a given link.
s32 McuPskReadSpecificData(McuContext* ctx, const McuFwLink* link, u32 dataType, u8* buffer, u32* length);
s32 McuPskWriteMcu(McuContext* ctx, const McuFwLink* link, const u8* data, u32 length);
s32 McuPskCheck(McuContext* ctx, const McuFwLink* link, McuPskOutcome* outcome);
s32 McuPskWriteKey(McuContext* ctx, const McuFwLink* link);
u32 McuPskProcess(McuContext* ctx, const McuFwLink* link);

// The cache file. Read: 1 with exactly MCU_PSK_HOST_RECORD_SIZE bytes in
// record, 0 when the file is absent, not a regular file, a link, of any
// other size or unreadable. Write: replaces the file as a whole (mode 0400)
// without following a link at its name; 1/0.
u32 McuPskCacheRead(const char* path, u8 record[MCU_PSK_HOST_RECORD_SIZE]);
u32 McuPskCacheWrite(const char* path, const u8* record, u32 length);

#ifdef __cplusplus
}
#endif
