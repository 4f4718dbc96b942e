// Hard reset of the sensor's microcontroller through the controller at
// address 0x38 on I2C bus 3 ("/dev/i2c-3").
#ifndef CVN_MCU_RESET_H
#define CVN_MCU_RESET_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MCU_RESET_I2C_ADDR 0x38
#define MCU_RESET_CMD_LEN 4

// Writes 0x04 0x40 0x01 value to the controller in one combined transfer.
// 0 when the transfer was accepted; -1 when the device cannot be opened, the
// message cannot be allocated or the controller refuses the transfer.
int I2cWrite(uint8_t value);

// Closes the device session, then writes 2, 1, 2 at 50 ms intervals.
// 0, or -1 after the first failed write.
int ResetMCU(void);

#ifdef __cplusplus
}
#endif

#endif
