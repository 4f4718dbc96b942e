// The chip descriptor list and the generic chip operations: context
// creation and ownership, event callbacks, sizes, sample conversion, image
// and NAV parsing, and the interrupt-code tables of the modules.
#pragma once

#include "common/fp_interf.h"
#include "common/wq_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// The eight descriptors in list order (rows 0 to 7).
extern const FingerPrint g_sorvelF;
extern const FingerPrint g_sorvelFn;
extern const FingerPrint g_sorvelH;
extern const FingerPrint g_sorvelG;
extern const FingerPrint g_sorvelL;
extern const FingerPrint g_sorvelFnHv;
extern const FingerPrint g_sorvelHuHv;
extern const FingerPrint g_dunmereHS;

#define FP_CHIP_LIST_SIZE 8u
// The list, NULL-terminated.
extern const FingerPrint* const FingerPrintList[FP_CHIP_LIST_SIZE + 1];

// The first descriptor whose chip ID (the ID read from the sensor shifted
// right by 8) matches, or NULL (also when that descriptor lacks one of its
// operations or tables).
const FingerPrint* GetFingerPrintPtr(u32 chipId);

// A zero-filled context of size bytes (at least FP_CHIP_CONTEXT_SIZE) on the
// given hub, or on a new hub on the ioTarget, which the context then owns.
// NULL for a bad argument or without memory.
FingerPrintContext* _FpCreateContext(u32 size, const FingerPrintCreateParam* param);
// Frees the hub when the context owns it, then the context.
void FpFreeContext(FingerPrintContext* ctx);
// Copies the seven callbacks and the user pointer (a NULL table clears
// them); 1, or 0 for a NULL context.
u32 FpSetEventCallbacks(FingerPrintContext* ctx, const IoEvtTable* table, void* userData);
IoHub* FpGetIoHub(FingerPrintContext* ctx);

// Bytes of one 16-bit image and NAV frame.
u32 FpGetImageSize(const FingerPrintInfo* info);
u32 FpGetNavImageSize(const FingerPrintInfo* info);

// FpInterf slot 14 of most modules: cols x rows x 3 / 2 + 4.
u32 FpGetImageSampleSize(FingerPrintContext* ctx, u32* size);
// FpInterf slot 14 (and 18) of the chips whose frames have a layout of
// their own (SorvelG, DunmereHS): the layout's sample size.
u32 FpGetLayoutSampleSize(FingerPrintContext* ctx, u32* size);
// FpInterf slot 15: CRC check, then the plain unpacking in sample order.
u32 FpConvertImageSample(FingerPrintContext* ctx, const u8* sample, u32 sampleSize, u16* image, u32 imageSize);

// FpParser: the packed frame of an image (NAV) message into a 16-bit image
// allocated into the record (the caller frees it). On failure the record's
// buffer is NULL and its size 0.
u32 FpParseImage(FingerPrintContext* ctx, const u8* raw, u32 rawSize, McuImageRecord* record);
u32 FpParseNav(FingerPrintContext* ctx, const u8* raw, u32 rawSize, McuDataRecord* record);

// Interrupt codes to event bits, one column per module family (the
// dispatcher clears the bits first; codes 0, 32, 64 give none, codes
// outside the table the chip-reset bit 0x200).
#define FP_EVT_FINGER_DOWN 0x08u
#define FP_EVT_FINGER_UP 0x10u
#define FP_EVT_MANUAL_BASE 0x20u
#define FP_EVT_REVERSAL 0x40u
#define FP_EVT_FDT 0x80u
#define FP_EVT_CHIP_RESET 0x200u

typedef enum FpIntMap {
    FP_INT_MAP_SORVEL_F = 0,  // SorvelF
    FP_INT_MAP_COMMON = 1,    // SorvelFn, SorvelG, SorvelL, DunmereHS, SorvelFnHv
    FP_INT_MAP_SORVEL_H = 2,  // SorvelH, SorvelHuHv
} FpIntMap;
u32 FpParseIntWithMap(FpIntMap map, FingerPrintContext* ctx, u32 interruptCode, u32* eventBits);

#ifdef __cplusplus
}
#endif
