// TLS over the MCU link: the transport of the TLS engine (TLS frames out
// through the I/O hub, received records from the link's ring buffer), the
// reading of received TLS frames shared by both MCU drivers, the start with
// the MCU's connection request (and, for the STM32 driver, the unlock), the
// stop and the restart after a failed read.
#pragma once

#include "common/mcu_interf.h"
#include "common/wq_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MCU_CMD_TLS_CONNECT 0xD0u
#define MCU_CMD_TLS_UNLOCK 0xD4u
#define MCU_TLS_LOG_LEVEL 7u
#define MCU_TLS_HANDSHAKE_STEPS 10
#define MCU_TLS_RECV_WAIT_MS 50u

// McuInterf slot 18 of the STM32 driver: start with the unlock command.
u32 StmMcuStartTls(McuContext* ctx);
// The common start (first driver and the restart), without the unlock.
u32 McuStartTls(McuContext* ctx);
// McuInterf slot 19; always 1.
u32 McuStopTls(McuContext* ctx);

// The TLS frame of one USB read, in the context's driver format: its record
// goes to the ring buffer. While the handshake runs it wakes the handshake;
// once it is over, every whole record that the ring buffer or the engine
// holds is decrypted and becomes a message for the pool (the start reads
// what waits when its handshake completes). 1 taken, 0 refused.
u32 McuTlsTakeFrame(McuContext* ctx, const u8* frame, u32 length);

// Transport of the TLS engine. Receive: bytes taken from the ring buffer (0
// when none arrived, after waiting up to 50 ms while the link is not up), -1
// for a bad call. Send: the length sent, 0 when the write failed, -1 for a
// bad call.
s32 RecvTlsPackage(McuContext* ctx, u8* buffer, u32 length);
s32 SendTlsPackage(McuContext* ctx, const u8* buffer, u32 length);

#ifdef __cplusplus
}
#endif
