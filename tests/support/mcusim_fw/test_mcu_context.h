// An STM32 MCU context for tests that drive the firmware update and the
// key check over a scripted link: no I/O hub, only the fields those steps
// read (I/O head with its time-outs, configuration, key cache path,
// production value).
#pragma once

#include <cstdio>
#include <cstring>
#include <string>

#include "common/fp_context.h"
#include "mcu/mcu_context.h"

namespace mcufwsim {

class TestMcuContext {
 public:
  TestMcuContext(uint16_t productId, const std::string& dataDir) {
    memset(&stm_, 0, sizeof(stm_));
    config_.usbProductId = productId;
    stm_.common.io.tag = DEV_IO_PARAM_TAG;
    stm_.common.io.ackTimeoutMs = DEV_IO_ACK_TIMEOUT_MS;
    stm_.common.io.dataInTimeoutMs = DEV_IO_DATAIN_TIMEOUT_MS;
    stm_.common.config = &config_;
    snprintf(stm_.pskCacheFile, sizeof(stm_.pskCacheFile), "%s/cache.dat", dataDir.c_str());
  }
  TestMcuContext(const TestMcuContext&) = delete;
  TestMcuContext& operator=(const TestMcuContext&) = delete;

  McuContext* ctx() { return &stm_.common; }
  StmMcuContext& stm() { return stm_; }
  FpConfig& config() { return config_; }
  std::string CacheFile() const { return stm_.pskCacheFile; }

 private:
  FpConfig config_{};
  StmMcuContext stm_;
};

}  // namespace mcufwsim
