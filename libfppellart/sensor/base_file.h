// The calibration base file: the chip's OTP bytes, finger-detect base, NAV
// base, image base and the preprocessor's calibration data, kept between
// runs in one named-record store ("Otp", "FdtBase", "NavBase", "ImageBase",
// "CaliData", in this order).
//
// The file holds an image of the sensor (which may show a finger), so it is
// readable by its owner only (mode 0400, set after every read and save). It
// is never reached through a link: a read opens it without following one,
// and a save writes a new file next to it and renames that over the name,
// so a crash leaves the old file or the new one, never half of one.
//
// Which sensor a file belongs to, and whether its records have the chip's
// sizes, is checked by BaseDataCheck; the reader itself only reads.
#pragma once

#include "common/wq_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BASE_FILE_PATH_MAX 127u  // characters

typedef struct BaseDataEntry {
    u8* buffer;
    u32 size;
} BaseDataEntry;

typedef struct BaseData {
    BaseDataEntry otp;
    BaseDataEntry fdtBase;
    BaseDataEntry navBase;
    BaseDataEntry imageBase;
    BaseDataEntry caliData;
} BaseData;

// The process-wide path of the file. NULL: "invalid param"; longer than 127
// characters: "size not match". 1 or 0.
u32 SetBaseFilePath(const char* path);

// Fills all five entries (buffers allocated with galloc; free them with
// FreeBaseData). 1; or 0 with every entry cleared (a missing file, a missing
// record, a damaged record).
u32 ReadBaseFromFile(BaseData* data);
// Writes the file anew with the five records (four when CaliData is absent;
// the next read then fails). Otp, FdtBase, NavBase and ImageBase must be
// present. 1 or 0; a failed save leaves no base file.
u32 SaveBaseToFile(const BaseData* data);
// 1 when the file is gone or was not there; 0 when it could not be removed.
u32 DeleteBaseFile(void);
// Frees the five buffers and clears the entries.
void FreeBaseData(BaseData* data);

// What the current sensor expects of a base file.
typedef struct BaseDataExpect {
    const u8* otp;  // the sensor's OTP as read from the chip
    u32 otpSize;
    u32 fdtBaseSize;
    u32 navBytes;
    u32 imageBytes;
} BaseDataExpect;

#define BASE_DATA_OK 0u
#define BASE_DATA_FOREIGN 1u     // another sensor's file: OTP size or its bytes 0-15 differ
#define BASE_DATA_IMAGE_SIZE 2u  // the image base is not the chip's size
#define BASE_DATA_FDT_SIZE 3u    // the finger-detect base is not the chip's size
#define BASE_DATA_NAV_SIZE 4u    // the NAV base is not the chip's size
#define BASE_DATA_INVALID 5u     // a NULL argument

// Whether a read base file belongs to this sensor and every base has the
// chip's size, checked in the order of the codes above; each refusal is
// logged ("sensor not match", "size of ImageBase not match", "size of
// FdtBase not match", "size of NavBase not match"). A file refused here must
// not be used: copying the chip's sizes out of its records would read past
// them.
u32 BaseDataCheck(const BaseData* data, const BaseDataExpect* expect);

#ifdef __cplusplus
}
#endif
