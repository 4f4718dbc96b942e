// The MCU application firmware images carried inside the library. Each
// image is: one byte n, the n-byte version text (no terminator), then the
// application data written to the MCU. The image bytes are generated into
// the build tree and compiled in as read-only data.
#pragma once

#include "common/fp_context.h"
#include "common/wq_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct McuFwImage {
    const u8* data;  // the whole image, header included
    u32 size;        // total size
    u32 appCrc;      // CRC-32/MPEG-2 of the application data, noted when the image was made
} McuFwImage;

// The keyboard's MCU (USB product 0x5111).
extern const McuFwImage g_mcuFwImageKeyboard;
// Every other product's MCU.
extern const McuFwImage g_mcuFwImageBuiltin;
// The image of the first MCU driver's platform; only recorded, never written.
extern const McuFwImage g_mcuFwImageQn;
// {image, size} of that third image, for the device configuration.
extern const McuFirmwareRecord g_mcuFirmwareQn;

// The image for a USB product ID.
const McuFwImage* McuFwImageForProduct(u16 productId);

// Splits an image into its version text and application data. 1 when the
// header fits the image, 0 otherwise. The text is copied (at most
// textSize - 1 characters, zero-filled); app/appSize may be NULL.
u32 McuFwImageSplit(const McuFwImage* image, char* text, u32 textSize, const u8** app, u32* appSize);

#ifdef __cplusplus
}
#endif
