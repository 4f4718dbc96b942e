// The sample record: what the capture logic hands the algorithm adapter for
// every completed capture (inside the logic's capture sample), and what the
// adapter's FormatImage copies for enrolment and identification. Packed;
// integers little-endian (the host's order).
//
//   0       u8  flags (ALG_SAMPLE_*)
//   2       u16 image width (columns), 4 u16 image height (rows)
//   8       u16 image format, 0x108 (8-bit image)
//   10      u32 the 8-bit image's pass-through word
//   16      u32 8-bit image size in bytes, 20 u32 raw frame size in bytes
//   24      u16 frame count, 28 u32 sensor id (24 bits)
//   32      u8  quality, 33 u8 coverage, 36 tag "sgmi"
//   40      the raw 16-bit frame, immediately followed by the image base
//   60440   the 8-bit image (only when preprocessing succeeded)
//   90640   the per-pixel bytes of the preprocessing's condition record
//   110240  u8 next enrolment allowed
//   110244  the preprocessing's 28-byte auxiliary block
//   110276  u16 touch flag of the finger down behind the image
// Every byte not named here is zero.
#pragma once

#include "common/wq_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Flags.
#define ALG_SAMPLE_IMAGES 0x02u        // the images fitted their areas
#define ALG_SAMPLE_POV 0x04u           // the image came from the POV module
#define ALG_SAMPLE_STUDY 0x08u         // matched templates may learn from it (always set)
#define ALG_SAMPLE_LIVENESS 0x10u      // liveness requested (never set by the capture logic)
#define ALG_SAMPLE_PREPROCESSED 0x40u  // preprocessing succeeded

#define ALG_SAMPLE_TAG "sgmi"
#define ALG_SAMPLE_RAW_AREA 60400u        // raw frame and image base
#define ALG_SAMPLE_IMAGE_AREA 30200u      // 8-bit image
#define ALG_SAMPLE_CONDITION_BYTES 19600u  // one byte per pixel of a 140 x 140 image
#define ALG_SAMPLE_AUX_SIZE 28u
#define ALG_SAMPLE_RECORD_SIZE 110278u

#pragma pack(push, 1)
typedef struct AlgSampleRecord {
    u8 flags;
    u8 zero0;
    u16 width;
    u16 height;
    u16 zero1;
    u16 format;
    u32 passThrough;
    u16 zero2;
    u32 imageSize;
    u32 rawSize;
    u16 frameCount;
    u16 zero3;
    u32 sensorId;
    u8 quality;
    u8 coverage;
    u16 zero4;
    char tag[4];
    u8 rawAndBase[ALG_SAMPLE_RAW_AREA];  // raw frame (rawSize bytes), then the image base
    u8 image[ALG_SAMPLE_IMAGE_AREA];
    u8 condition[ALG_SAMPLE_CONDITION_BYTES];
    u8 nextEnrolAllowed;
    u8 zero5[3];
    u8 aux[ALG_SAMPLE_AUX_SIZE];
    u32 zero6;
    u16 touchFlag;
} AlgSampleRecord;
#pragma pack(pop)

#ifdef __cplusplus
}  // extern "C"

#include <cstddef>

static_assert(sizeof(AlgSampleRecord) == ALG_SAMPLE_RECORD_SIZE, "sample record size");
static_assert(offsetof(AlgSampleRecord, width) == 2, "sample record layout");
static_assert(offsetof(AlgSampleRecord, format) == 8, "sample record layout");
static_assert(offsetof(AlgSampleRecord, passThrough) == 10, "sample record layout");
static_assert(offsetof(AlgSampleRecord, imageSize) == 16, "sample record layout");
static_assert(offsetof(AlgSampleRecord, rawSize) == 20, "sample record layout");
static_assert(offsetof(AlgSampleRecord, frameCount) == 24, "sample record layout");
static_assert(offsetof(AlgSampleRecord, sensorId) == 28, "sample record layout");
static_assert(offsetof(AlgSampleRecord, quality) == 32, "sample record layout");
static_assert(offsetof(AlgSampleRecord, coverage) == 33, "sample record layout");
static_assert(offsetof(AlgSampleRecord, tag) == 36, "sample record layout");
static_assert(offsetof(AlgSampleRecord, rawAndBase) == 40, "sample record layout");
static_assert(offsetof(AlgSampleRecord, image) == 60440, "sample record layout");
static_assert(offsetof(AlgSampleRecord, condition) == 90640, "sample record layout");
static_assert(offsetof(AlgSampleRecord, nextEnrolAllowed) == 110240, "sample record layout");
static_assert(offsetof(AlgSampleRecord, aux) == 110244, "sample record layout");
static_assert(offsetof(AlgSampleRecord, touchFlag) == 110276, "sample record layout");
#endif
