// The STM32 MCU driver: the module descriptor the library uses to reach the
// MCU, and its tables.
#pragma once

#include "common/mcu_interf.h"

#ifdef __cplusplus
extern "C" {
#endif

extern const McuModule g_stmMcuModule;
extern const McuIo g_stmMcuIo;
extern const McuParser g_stmMcuParser;
extern const McuInterf g_stmMcuInterf;

McuContext* StmMcuCreateContext(McuContextParam* param);
void StmMcuFreeContext(McuContext* ctx);
void StmMcuStopContext(McuContext* ctx);

#ifdef __cplusplus
}
#endif
