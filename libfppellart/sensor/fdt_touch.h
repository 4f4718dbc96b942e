// Finger-touch detection: classifies a new frame against a stored base (a
// frame of the empty sensor) as temperature drift, a finger, an empty
// sensor, a bad base or a foreign object; and the base-status machine that
// two such results (image and NAV) drive.
//
// The detector's configuration, its work arrays and the base status are
// process-wide. One lock guards them: FdtInit, each decision and each status
// update run under it, so a decision of the temperature-drift timer's thread
// never overlaps one of an MCU event thread or a re-initialisation.
//
// Frames are u16 pixels, row-major. An image frame is H x W pixels; a NAV
// frame is read as N rows of the NAV row stride.
#pragma once

#include "common/wq_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// The chip module's detector set-up (14 bytes).
typedef struct FdtInitParam {
    u8 areaCount;   // blocks that must agree; 0 counts as 1
    u8 reserved0;
    u16 divisor;    // P1 of the thresholds
    u16 rows;       // H
    u16 cols;       // W
    u16 navFactor;  // P6 of the NAV threshold
    u8 param10;     // kept, not used by the detector
    u8 param11;     // kept, not used by the detector
    u8 navRows;     // N
    u8 reserved1;
} FdtInitParam;

#ifdef __cplusplus
static_assert(sizeof(FdtInitParam) == 14, "FdtInitParam layout");
#endif

// Decision results and base status values (one set of values and texts).
#define TOUCH_TEMPERATURE 0u
#define TOUCH_FINGER 1u
#define TOUCH_VOID 2u
#define TOUCH_BAD 3u
#define TOUCH_FOREIGN 4u
// Not a decision: the detector is not configured, or the frames are smaller
// than what it reads.
#define TOUCH_NOT_DECIDED 0xFFFFFFFFu

// Configures the detector for the geometry of param: thresholds
//   Timg = tcode * (diff mod 256) * 16 / P1, Tnav = P6 * (diff mod 256) * 16 / P1
// (diff 21 and tcode 128 when both are 0), and the block grids. Geometries:
// 88 x any, 54 x any, 112 x any (H x W) and 64 x 80; the grids must fit the
// frames. 1, or 0 (the detector is then unconfigured).
u32 FdtInit(const FdtInitParam* param, u16 diff, u16 tcode);

// What the configured detector reads and compares with.
typedef struct FdtConfigInfo {
    u32 imagePixels;  // H x W
    u32 navPixels;    // N x NAV row stride
    u16 navStride;
    u32 imageThreshold;  // Timg
    u32 navThreshold;    // Tnav
    u8 areaCount;
} FdtConfigInfo;
// 1 with the configuration, 0 when the detector is not configured.
u32 FdtGetConfig(FdtConfigInfo* out);

// The decision in image mode (8 x 8 blocks of the image grid) and in NAV
// mode (2 x 8 blocks of the NAV grid). pixels is the number of pixels of
// each frame; fewer than the mode reads gives TOUCH_NOT_DECIDED.
u32 ImageIsTouchedByFinger(const u16* base, const u16* frame, u32 pixels);
u32 NavIsTouchedByFinger(const u16* base, const u16* frame, u32 pixels);

// The base-status machine (the status starts as finger and keeps its value
// across sessions). *mayUpdate becomes 1 only when both results are void
// after a temperature, void or bad status; otherwise 0.
void FDT_UpdateBaseStatus(u8* mayUpdate, u32 imageResult, u32 navResult);

// "temperature", "finger", "void", "bad", "foreign"; "unknown" otherwise.
const char* FdtBaseStatusToString(u32 value);

#ifdef __cplusplus
}
#endif
