// The I/O head that every MCU context and chip context begins with, and the
// opaque I/O types the interface tables pass around.
#pragma once

#include "common/wq_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DEV_IO_PARAM_TAG 0x44223388u
#define DEV_IO_ACK_TIMEOUT_MS 200u
#define DEV_IO_DATAIN_TIMEOUT_MS 1500u

typedef struct IoHub IoHub;
typedef struct IoRequest IoRequest;

typedef struct DevIoParam {
    u32 tag;  // DEV_IO_PARAM_TAG
    IoHub* hub;
    u32 ackTimeoutMs;
    u32 dataInTimeoutMs;
} DevIoParam;

#ifdef __cplusplus
}
#endif
