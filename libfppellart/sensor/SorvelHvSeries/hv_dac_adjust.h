// The HV chips' dynamic DAC adjustment: after a finger capture that asks
// for it, the press mean of the image (its signal level, 12-bit) moves the
// capture DAC dac_h one step towards a target band, so that the next
// capture is better exposed. A higher dac_h gives a lower level.
//
// One library-wide record holds the state. It is set up for a capture
// session (HVDacDynamicAdjustArgInit, from the calibrated dac_h and tcode
// of the OTP) and stepped after each such capture (HVDefaultDacDynamicAdjust);
// dac_h never leaves [min_dac, max_dac], which the set-up derives from the
// calibrated value:
//   min_dac = (dac_h - 1) - trunc(minRange / divisor), at least 0
//   max_dac = trunc(maxRange / divisor) + dac_h + 1, at most 511
//   divisor = tcode * 0.283 (adjust chip codes 22, 24-27, 30, 34) or
//             tcode * 0.326 (28, 29)
// Without a divisor (a chip code of neither group at the first set-up) the
// bounds are dac_h - 1 and dac_h + 1, and mode 2 steps by 0.
//
// Mode 1 (TxPositive, the one the system selects): lines 3000 / 800, band
// [1100, 2700]. Three successive press means above 3000 (below 800) start a
// sequence that raises (lowers) dac_h by trunc(min(distance to the band,
// 300) / divisor), at least 1, per capture until the press mean is back in
// the band.
// Mode 2 (TxHV10VReverse): lines 1000 / 3300, band [1300, 3000], run
// limits 3, saturation limits 400 and 3600.
//
// The record is guarded by its own lock: set-up and steps may come from
// different threads.
#pragma once

#include "common/fp_interf.h"
#include "common/wq_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Chip codes of the adjustment.
#define DAC_ADJUST_CHIP_FN_HV 24u  // chip type 9
#define DAC_ADJUST_CHIP_HU_HV 29u  // chip type 13

#define DAC_ADJUST_MODE_TX_POSITIVE 1u
#define DAC_ADJUST_MODE_TX_REVERSE 2u

// start_adjust
#define DAC_ADJUST_NONE 0u
#define DAC_ADJUST_UPPER 1u
#define DAC_ADJUST_LOWER 2u

#define DAC_ADJUST_MAX_DAC 511
#define DAC_ADJUST_DEFAULT_DAC_H 151u

typedef struct DacDynamicAdjustArg {
    u16* image;  // frame of the mode 2 press mean (only during a step)
    u32 chip_type;
    u32 dac_adjust_type;
    u16 rows;
    u16 cols;
    s16 dac_data_h_dynamic;  // current dac_h
    u16 hv_tcode_data_otp;
    u16 hv_dac_data_h_otp;   // calibrated dac_h (mode 1 sets the default at each step)
    u16 lineA;
    u16 lineB;
    u16 upper_target_line;
    u16 lower_target_line;
    u16 reserved;
    u16 saturationLow;
    u16 saturationHigh;
    u16 saturationRange;
    u16 minRange;
    u16 maxRange;
    s16 max_dac;
    s16 min_dac;
    u16 lowRun;
    u16 highRun;
    u16 lowRunLimit;
    u16 highRunLimit;
    float divisor;
    u32 start_adjust;
    s16 press_mean;
    float coverage;
} DacDynamicAdjustArg;

typedef struct DacDynamicAdjustInit {
    u32 chip_type;
    u16 rows;
    u16 cols;
    u16 tcode;
    u16 dacH;
    u32 dac_adjust_type;
} DacDynamicAdjustInit;

// Sets the record up for a capture session; a NULL record or a zero rows,
// cols or tcode logs "params err" and changes nothing. The run counters of
// both modes start again at 0.
void HVDacDynamicAdjustArgInit(const DacDynamicAdjustInit* init);
// A copy of the record.
void HVDacDynamicGetAdjustArg(DacDynamicAdjustArg* out);
// One step on a finger frame and its image base (rows x cols u16, row-major,
// rows and cols at least 3). Mode 1 starts from *dac and writes the new
// dac_h to *dac and the record; mode 2 steps the record's dac_h and leaves
// in *dac the value from before the step. "params err" for a missing
// argument.
void HVDefaultDacDynamicAdjust(u16* frame, const u16* base, u16 rows, u16 cols, s16* dac, u16 defaultDacH);
// Mode 2's parts, on the record: the step towards the band, the judgement
// that starts and ends it, and the press mean of the record's image (1 when
// it exceeds 4095 or there is no image).
void DacAdjustOneStep(void);
void JudgeAdjustTarget(void);
u32 HVDacAdjustCalcPressMean(void);

// The smallest of four DAC values; moving all four so that the smallest
// becomes newDacH (raised values keep 9 bits).
u16 dynamic_dac_adjust_find_min_dac(const u16 dacs[4]);
void dynamic_dac_adjust_set_dacH(u16 newDacH, u16 dacs[4]);

// One step on a capture (frame: the parsed image, base: the image base,
// both at least the image size, bytes the frame's size) through the adapter
// layer; the new dac_h goes to dacs[0] (chip type 13: all four moved with
// dynamic_dac_adjust_set_dacH). 1, or 0 with "invalid param".
u32 SorvelHvSerDynamicAdjustDac(FingerPrintContext* ctx, const u8* frame, const void* base, u16* dacs, u32 bytes);

#ifdef __cplusplus
}
#endif
