// Host-message pipe: records of a type byte, a little-endian u32 length and
// the data, written with one write to the descriptor the configuration names.
#pragma once

#include "common/wq_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HOST_MSG_ENROLL_RESULT 6
#define HOST_MSG_FINGER_UP 7
#define HOST_MSG_IDENTIFY_RESULT 8

void chrome_setfd(s32 fd);
s32 chrome_sendmsg(u8 type, const u8* data, s32 length);

#ifdef __cplusplus
}
#endif
