// Hard reset of the sensor's microcontroller over I2C.
#include "mcu_reset.h"

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "daemon_session.h"
#include "hal_log.h"
#include "securec.h"

namespace {

constexpr const char *kI2cNode = "/dev/i2c-3";
constexpr const char *kLoadModule = "modprobe i2c-dev";
constexpr const char *kUnloadModule = "modprobe -r i2c-dev";
// 50 * 1000 * 1000 ns is 50 ms, below the one-second limit on tv_nsec, so it can be passed with
// zero seconds.
constexpr long kStepIntervalNs = 50L * 1000L * 1000L;

// Set once this process has loaded the i2c-dev module.
std::atomic<bool> g_loadedI2cModule{false};

void SleepInterval()
{
    struct timespec ts {0, kStepIntervalNs};
    // A signal ends nanosleep early and leaves the unslept time in ts, so the next round sleeps
    // only the remainder.
    while (nanosleep(&ts, &ts) != 0) {
    }
}

}  // namespace

extern "C" {

int I2cWrite(uint8_t value)
{
    // The module is loaded only when the node is absent. The modprobe status is just logged; the
    // open below decides whether the bus is usable.
    if (access(kI2cNode, F_OK) != 0) {
        int status = system(kLoadModule);
        g_loadedI2cModule.store(true);
        LOG_INFO1("system result = %d\n", status);
    }

    int fd = open(kI2cNode, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        if (g_loadedI2cModule.load()) {
            int status = system(kUnloadModule);
            LOG_INFO1("system result = %d\n", status);
        }
        LOG_ERROR("I2cWrite Init failed\n");
        return -1;
    }

    auto *msg = static_cast<struct i2c_msg *>(std::malloc(sizeof(struct i2c_msg)));
    if (msg == nullptr) {
        close(fd);
        return -1;
    }
    // The value travels as the last byte: I2cWrite(2) sends 04 40 01 02. The message only points
    // at this array, which must outlive the ioctl.
    uint8_t command[MCU_RESET_CMD_LEN] = {0x04, 0x40, 0x01, value};
    (void)memset_s(msg, sizeof(*msg), 0, sizeof(*msg));
    msg->addr = MCU_RESET_I2C_ADDR;
    msg->flags = 0;
    msg->len = MCU_RESET_CMD_LEN;
    msg->buf = command;

    struct i2c_rdwr_ioctl_data transfer {};
    transfer.msgs = msg;
    transfer.nmsgs = 1;
    // I2C_RDWR takes the target address from the message itself, so no I2C_SLAVE call comes first.
    // Success gives the number of messages done, hence the test for negative values only.
    int ret = ioctl(fd, I2C_RDWR, &transfer);
    int result = 0;
    if (ret < 0) {
        // A refused transfer is a failed write: the reset did not happen.
        LOG_INFO1("i2c transfer failed ret = %d!\n", ret);
        result = -1;
    }

    close(fd);
    std::free(msg);
    return result;
}

int ResetMCU(void)
{
    LOG_INFO1("Hard reset MCU!\n");
    (void)SessionInit(0);

    const uint8_t steps[] = {2, 1, 2};
    for (size_t i = 0; i < sizeof(steps); ++i) {
        // Pauses fall between writes only: three steps, two pauses, about 100 ms in all.
        if (i > 0) {
            SleepInterval();
        }
        if (I2cWrite(steps[i]) != 0) {
            LOG_ERROR("i2c Write failed!\n");
            return -1;
        }
    }
    return 0;
}

}  // extern "C"
