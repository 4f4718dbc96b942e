// Session glue between the library context and the USB reader.
#pragma once

#include "common/fp_context.h"
#include "common/wq_types.h"

#ifdef __cplusplus
extern "C" {
#endif

s32 usbdevice_prepare(FpContext* context);
s32 usbdevice_release(FpContext* context);
s32 usbdevice_suspend(FpContext* context);
s32 usbdevice_resume(FpContext* context);
// The reader's listener: routes reads and hot-plug to the MCU driver.
void EvtReadComplete(u8 type, u8* data, u32 length, void* context);

// The MCU contexts that reads may be delivered to. An MCU context is added
// once it is built and removed before it is freed; the removal waits until
// no read is inside the context any more, and later reads that still name
// it are turned away. Add returns 1, or 0 when the context cannot be added.
u32 UsbSessionAddTarget(void* mcuContext);
void UsbSessionRemoveTarget(void* mcuContext);

#ifdef __cplusplus
}
#endif
