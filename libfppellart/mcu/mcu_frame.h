// MCU link frames: the command frame and the TLS frame with their header
// and message checksums. Pure builders and checks, shared by the writer and
// the reader.
#pragma once

#include "common/wq_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MCU_PACKET_SIZE 64u
#define MCU_FRAME_CMD 0xA0u
#define MCU_FRAME_TLS 0xB0u
#define MCU_CMD_HEADER_SIZE 7u  // frame header 4, command 1, message length 2
#define MCU_TLS_HEADER_SIZE 4u
#define MCU_NO_CHECKSUM 0x88u
#define MCU_MESSAGE_SUM 0xAAu
// Largest payload of a command frame: the frame length field (payload + 4)
// is 16 bits wide.
#define MCU_CMD_MAX_PAYLOAD 0xFFFBu
// Largest TLS record: the whole frame (record + 4) stays within 16 bits.
#define MCU_TLS_MAX_RECORD 0xFFFBu

// (type + low + high byte of the length) mod 256.
u8 McuHeaderSum(u8 type, u16 length);
// The checksum byte of a command message: 0xAA minus the command, the two
// bytes of the message length (payload + 1) and the payload bytes.
u8 McuMessageChecksum(u8 cmd, const u8* payload, u32 length);
// Builds a command frame of length + 8 bytes into out. Returns the frame
// length, or 0 when the payload is too long or out too small.
u32 McuBuildCmdFrame(u8 cmd, const u8* payload, u32 length, u32 withChecksum, u8* out, u32 outSize);
// Builds a TLS frame of length + 4 bytes into out; 0 as above.
u32 McuBuildTlsFrame(const u8* record, u32 length, u8* out, u32 outSize);
// The receiver's checksum rule over a message of total bytes (payload and
// checksum): 1 good or not checked, 0 bad.
u32 McuMessageSumOk(u16 cmd, u32 total, const u8* data);

#ifdef __cplusplus
}
#endif
