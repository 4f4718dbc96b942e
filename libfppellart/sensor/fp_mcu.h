// Chip commands over the MCU (the default FpInterf operations of the F
// series) and the common chip routines: chip ID, DAC read and write.
//
// Every command goes through the I/O hub of the chip context with its
// acknowledgement time-out and, where a reply is awaited, its data-in
// time-out. A reply must have the length the command asks for: a shorter
// or longer one fails the command, so a message that is not the awaited
// reply (a finger-detect report, say) can never complete it.
//
// Register words travel high byte first when read; register writes carry
// their data little-endian (as the caller hands it).
#pragma once

#include "common/fp_interf.h"
#include "common/wq_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Chip command opcodes.
#define FP_CMD_IMAGE 0x20u
#define FP_CMD_FDT_DOWN 0x32u
#define FP_CMD_FDT_UP 0x34u
#define FP_CMD_FDT_MANUAL 0x36u
#define FP_CMD_FF_MODE 0x40u
#define FP_CMD_SLEEP 0x60u
#define FP_CMD_IDLE 0x70u
#define FP_CMD_REG_WRITE 0x80u
#define FP_CMD_REG_READ 0x82u
#define FP_CMD_DOWNLOAD_CONFIG 0x90u
#define FP_CMD_RESET 0xA2u
#define FP_CMD_READ_OTP 0xA6u

// Finger-detect modes and the kind byte each sends.
#define FP_FDT_MODE_DOWN 1u
#define FP_FDT_MODE_UP 2u
#define FP_FDT_MODE_MANUAL 3u
#define FP_FDT_KIND_DOWN 0x0Cu
#define FP_FDT_KIND_UP 0x0Eu
#define FP_FDT_KIND_MANUAL 0x0Du

// Registers.
#define FP_REG_CHIP_ID 0x0000u
#define FP_REG_FDT_OFFSET 0x0056u
#define FP_REG_TCODE 0x005Cu
#define FP_REG_FDT_DELTA 0x0082u
#define FP_REG_FDT_AREA_NUM 0x00CAu
#define FP_REG_DAC0 0x0220u
#define FP_REG_DAC_BASE 0x0234u  // DAC i (1 to 3) at FP_REG_DAC_BASE + 2 * i
// The image scrambler's set-up and its seed (frames reach the host
// unscrambled).
#define FP_REG_SCRAMBLER_CTL 0x0070u
#define FP_REG_SCRAMBLER_SEED_A 0x0072u
#define FP_REG_SCRAMBLER_SEED_B 0x0074u

#define FP_CHIP_ID_SIZE 4u
#define FP_IRQ_STATUS_SIZE 4u
#define FP_CONFIG_REPLY_SIZE 2u

// FpSetRegDac's request.
typedef enum DacPurpose {
    DAC_PURPOSE_SET = 0,      // the request's values
    DAC_PURPOSE_RAISE = 1,    // the request's values raised by one step
    DAC_PURPOSE_LOWER = 2,    // lowered by one step
    DAC_PURPOSE_RESTORE = 3,  // the calibration values (defaultDac)
} DacPurpose;

struct DacRequest {
    u32 purpose;
    u16 values[4];
    u16 step;  // read only by SorvelH's DAC operation; 0: from the tcode
};

#define DAC_INDEX_ALL 4u
// The step of SorvelSetRegDac for chip type 9 (otherwise 5120 / tcode).
#define DAC_STEP_FN_HV 26u
#define DAC_STEP_DIVIDEND 5120u

// ---- FpInterf defaults (chip context first; 1 success, 0 failure) --------
// Slot 2: reads length bytes from address; each 16-bit word of the reply is
// turned into host order.
u32 FpMcuReadRegister(FingerPrintContext* ctx, u16 address, u8* buffer, u32 length);
// SorvelG's slot 2: the same read, the reply left as it arrives.
u32 SorvelGMcuReadRegister(FingerPrintContext* ctx, u16 address, u8* buffer, u32 length);
// Slot 3: writes the data bytes in the caller's order.
u32 FpMcuWriteRegister(FingerPrintContext* ctx, u16 address, const u8* data, u32 length);
// Slot 4: chip reset; the interrupt status goes to irqStatus (may be NULL).
u32 FpMcuResetFingerPrint(FingerPrintContext* ctx, u32* irqStatus);
// Slot 7: downloads the register list; the MCU's reply must begin with 1.
u32 FpMcuDownloadChipConfig(FingerPrintContext* ctx, const u8* list, u32 listSize);
// Slot 8: reads size bytes of OTP.
u32 FpMcuGetOtp(FingerPrintContext* ctx, u8* buffer, u32 size);
// Slots 22 to 26.
u32 FpMcuSwitchToFdtDown(FingerPrintContext* ctx, const u8* base, u32 baseSize);
u32 FpMcuSwitchToFdtUp(FingerPrintContext* ctx, const u8* base, u32 baseSize);
u32 FpMcuSwitchToFFMode(FingerPrintContext* ctx, const u8* data, u32 size);
u32 FpMcuSwitchToIdleMode(FingerPrintContext* ctx);
u32 FpMcuSwitchToSleepMode(FingerPrintContext* ctx);

// ---- command builders the modules call with the context's hub ------------
// One chip command with its payload; with a reply buffer the reply must be
// exactly replySize bytes (dataInTimeoutMs is then the wait for it).
u32 _FpMcuSendCmd(IoHub* hub, u16 cmd, const u8* payload, u32 length, u8* reply, u32 replySize, u32 ackTimeoutMs,
                  u32 dataInTimeoutMs);
// Capture: the reply is the parsed 16-bit image, which must fill exactly
// size bytes.
u32 _FpMcuGetImage(IoHub* hub, u8* buffer, u32 size, u32 ackTimeoutMs, u32 dataInTimeoutMs);
// Finger-detect mode 1 (down), 2 (up) or 3 (manual): kind byte, has-base
// flag, base bytes. Modes 1 and 2 wait for the acknowledgement only; mode 3
// receives the manual base into reply, which must fill *replySize bytes
// (in: the size expected; out: the size received).
u32 _FpMcuSwitchToFdtMode(IoHub* hub, u32 mode, const u8* base, u32 baseSize, u8* reply, u32* replySize,
                          u32 ackTimeoutMs, u32 dataInTimeoutMs);

// ---- common chip routines ------------------------------------------------
// The chip into idle mode through the context's own operation.
u32 FpContextSwitchToIdle(FingerPrintContext* ctx);
// One 16-bit register written (its 2 bytes little-endian) through the
// context's own register write.
u32 FpContextWriteWord(FingerPrintContext* ctx, u16 reg, u16 value);
// The dump title of a finger-detect mode ("switch to fdt down", "... up",
// "... manual").
const char* FpFdtModeName(u32 mode);

// Slot 5: the chip ID (as the loader reads it) in host byte order.
u32 SorvelGetChipId(FingerPrintContext* ctx, u8 chipId[4]);
// Slot 27: DAC index (0 to 3) or all four (4) into out and dac[].
u32 SorvelGetRegDac(FingerPrintContext* ctx, u32 index, u16* out);
// Slot 28: writes DAC 0 by the request's purpose. Only DAC index 0 is
// supported; any other index fails without touching the chip.
u32 SorvelSetRegDac(FingerPrintContext* ctx, u32 dacIndex, DacRequest* request);

#ifdef __cplusplus
}
#endif
