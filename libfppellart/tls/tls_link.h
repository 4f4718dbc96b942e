// The host end of the TLS link to the MCU: the host is the TLS server keyed
// by the link key, its transport is the MCU link, its log the library's
// logger. Incoming records are decrypted here, and a copy of each decrypted
// record is kept, tied to the message the record became, for the parser of
// that message (the image parser).
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/wq_types.h"

extern "C" {

typedef struct McuContext McuContext;

#define TLS_LINK_KEY_MAX 32u
// Bytes of the second reader's record header (command, length, five bytes
// ahead of the image) that the pending copy leaves out.
#define TLS_RECORD_HEADER_SIZE 8u

// Builds a fresh TLS server on the MCU link (releasing any earlier one).
s32 tlslib_server_init(u32 logLevel, McuContext* ctx);
s32 tlslib_handshake(u32* state);
s32 tlslib_get_state(void);
s32 tlslib_exit(void);
// Non-zero while the engine holds data that a read returns without the
// transport (a record decrypted but not read whole, or bytes received).
u32 tlslib_pending(void);

int tlslib_send_cb(void* ctx, const unsigned char* buffer, size_t length);
int tlslib_recv_cb(void* ctx, unsigned char* buffer, size_t length);
void tlslib_log_cb(uint32_t level, const char* file, const char* func, uint32_t line, const char* text);

// Reads the next application data into the record buffer; the result of
// the read (-1 for an absent buffer). The first keeps the whole plaintext as
// the pending copy, the second the plaintext behind the 8-byte header.
s32 vyx_tls_read(u8* buffer, u16 length, u32* state);
s32 vyx_tls_read2(u8* buffer, u16 length, u32* state);

// The link key: the provisioned key once validated (at most 32 bytes),
// else the default key of the key settings. Set returns 1, or 0 for a key
// that is absent, empty or too long.
u32 TlsLinkKeySet(const u8* key, u32 length);
// Copies the key in force into key (capacity *length); 0, -0x100001,
// -0x100006 or the key settings' failure.
s32 TlsLinkKeyGet(u8* key, u32* length);
// Forgets a provisioned key (the default is used again).
void TlsLinkKeyReset(void);

// The pending decrypted copies. Each read keeps a copy of the record it
// decrypted (a new read frees a copy that nobody tied). The reader ties that
// copy to the message the record became, given as its bytes [message,
// message + length); the parser of the message takes it with a pointer
// into those bytes (its own input), gets its length with it, and frees it
// with gfree (a copy whose length disagrees with the parser's input is not
// the one to parse). A copy still tied when its message is freed is
// released with it.
// Tie: 1 when the last read's copy was tied, 0 when none was pending.
u32 TlsPendingTie(const u8* message, u32 length);
// The copy tied to the message that data points into, or NULL; it is no
// longer pending.
u8* TlsPendingTake(const u8* data, u32* length);
// Frees the copy tied to the message that starts at message, if any.
void TlsPendingRelease(const u8* message);
// Frees the last read's copy when nobody tied it.
void TlsPendingDiscard(void);
// Frees every pending copy.
void TlsPendingDrop(void);

}  // extern "C"
