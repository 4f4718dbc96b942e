// The MCU link's TLS send and receive targets for the tests of the TLS
// layer that run on their own transport and leave the MCU layer out: the
// host end of the link names the targets, and here they carry nothing.
#include "common/wq_types.h"

typedef struct McuContext McuContext;

extern "C" s32 SendTlsPackage(McuContext*, const u8*, u32) { return -1; }
extern "C" s32 RecvTlsPackage(McuContext*, u8*, u32) { return -1; }
