// The power-button shield: asks the MCU to isolate the power button while
// the sensor waits for a finger for a capture request, and to release it
// when the logic idles or a capture is cancelled.
//
// Two tables of one shape, the working one and a no-op one; the capture
// logic selects the one in force when it creates its context (the working
// one needs the secure-link and the shield switches of the device
// configuration) and everyone calls through PwrBtnShieldOpsInForce().
//
// The module's state is one library-wide record behind one lock, which
// every operation takes: the MCU call of the worker runs under it, so two
// calls never overlap, and Uninit cannot free the state under a caller.
// Lock order: the capture logic's mutex may be held when an operation is
// called; the shield lock comes before the I/O hub's lock.
#pragma once

#include "common/mcu_interf.h"
#include "common/wq_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PwrBtnShieldOps {
    // Creates the state (both arguments required); a second Init replaces it.
    void (*Init)(const McuInterf* mcuInterf, McuContext* mcuContext);
    void (*Uninit)(void);
    // Isolation on: nothing when it is on already (one MCU call for any
    // number of Enables until Disable or ResetEnable).
    void (*Enable)(u32 mode, u32 delayMs, u32 runNow);
    // Isolation off.
    void (*Disable)(u32 mode, u32 delayMs, u32 runNow);
    void (*SetFlag)(u32 cancelFlag);
    u32 (*GetFlag)(void);
    // 1 after a call that sent 0, 0 after one that sent non-zero.
    u8 (*GetState)(void);
    void (*ResetEnable)(void);
} PwrBtnShieldOps;

extern const PwrBtnShieldOps g_pwrBtnShieldWorking;
extern const PwrBtnShieldOps g_pwrBtnShieldNoop;

// The table in force (the no-op one until a logic context selects).
const PwrBtnShieldOps* PwrBtnShieldOpsInForce(void);
void PwrBtnShieldSelect(const PwrBtnShieldOps* ops);
// After a cancel: when the cancel set the flag, isolation off at once and
// the flag cleared (through the table in force).
void PwrBtnShieldReleaseAfterCancel(void);

// The MCU call with the values the last Enable or Disable set; 0. Sleeps
// exactly the delay first.
u32 PwrBtnShield_Worker(void);

#ifdef __cplusplus
}
#endif
