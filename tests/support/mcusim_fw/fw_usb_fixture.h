// The firmware update and the key check over the real USB path: the
// product's USB reader and session glue on a umockdev testbed, the
// simulated sensor bridge serving usbdevfs, and the simulated MCU behind it
// with its firmware and key store. An MCU reset makes the device leave the
// bus; it comes back running what it restarted into.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "fw_model.h"
#include "key_store.h"
#include "log_capture.h"
#include "mcu/mcu_context.h"
#include "mcu/mcu_stm32.h"
#include "mcu_fw_sim.h"
#include "mcu_test_support.h"
#include "mcufw/mcu_fw_images.h"
#include "usb_sim.h"
#include "usbdev/usb_reader.h"
#include "usbdev/usb_session.h"

namespace mcufwsim {

class FwUsbFixture : public ::testing::Test {
 protected:
  static constexpr uint16_t kProduct = 0x5111;  // the bridge of the testbed

  // Brings the link up with the MCU running the given version text.
  void Start(const std::string& version, std::shared_ptr<mcusim::McuSim> sim = nullptr) {
    sim_ = sim != nullptr ? sim : std::make_shared<mcusim::McuSim>(kProduct);
    fw_ = std::make_unique<FwModel>(version);
    for (const McuFwImage* image : {&g_mcuFwImageKeyboard, &g_mcuFwImageBuiltin}) {
      char text[129];
      const u8* app = nullptr;
      u32 appSize = 0;
      ASSERT_EQ(McuFwImageSplit(image, text, sizeof(text), &app, &appSize), 1u);
      fw_->AddKnownApp(Bytes(app, app + appSize), text);
    }
    keys_ = std::make_unique<KeyStore>(true);
    plug_ = std::make_unique<McuFwSim>(*sim_, *fw_, *keys_);
    bridge_ = std::make_unique<usbsim::UsbSim>(testbed_, sim_);
    sim_->SetUsbHooks([this] { bridge_->Unplug(); },
                      [this] {
                        plug_->Restarted();
                        bridge_->Replug();
                      });
    config_ = mcutest::MakeConfig(kProduct);
    fp_.config = &config_;
    ASSERT_EQ(usbdevice_prepare(&fp_), 0);
    McuContextParam param;
    memset(&param, 0, sizeof(param));
    param.ioTarget = fp_.usbReader;
    param.module = &g_stmMcuModule;
    param.config = &config_;
    snprintf(param.dataDir, sizeof(param.dataDir), "%s", dir_.path().c_str());
    ctx_ = g_stmMcuModule.CreateContext(&param);
    ASSERT_NE(ctx_, nullptr);
    g_stmMcuModule.SetEventCallbacks(ctx_, &mcutest::EventLog::kTable, &events_);
    g_stmMcuModule.SetFp(ctx_, mcutest::TestChipDescriptor(), nullptr);
    fp_.mcuModule = &g_stmMcuModule;
    fp_.mcuInterf = g_stmMcuModule.Interf;
    fp_.mcuContext = ctx_;
    __atomic_store_n(&fp_.mcuLoaded, 1, __ATOMIC_SEQ_CST);
  }

  void TearDown() override {
    if (HasFailure()) {
      // The end of the library's log explains most failures.
      const std::string text = log_.Text();
      fprintf(stderr, "---- library log (end) ----\n%s\n", text.substr(text.size() > 20000 ? text.size() - 20000 : 0).c_str());
    }
    __atomic_store_n(&fp_.mcuLoaded, 0, __ATOMIC_SEQ_CST);
    if (ctx_ != nullptr) g_stmMcuModule.StopContext(ctx_);
    if (fp_.usbReader != nullptr) usbdevice_release(&fp_);
    if (ctx_ != nullptr) g_stmMcuModule.FreeContext(ctx_);
    if (sim_ != nullptr) sim_->WaitIdle(std::chrono::seconds(3));
    bridge_.reset();
  }

  std::string CacheFile() const { return dir_.path() + "/cache.dat"; }

  std::string ReadVersion() {
    char v[128];
    if (g_stmMcuModule.Interf->GetFirmwareVersion(ctx_, v, sizeof(v)) == 0) return "";
    return v;
  }

  // Before the reader and the context: their threads log through it.
  LogCapture log_;
  TempDir dir_;
  usbtb::UsbTestbed testbed_;
  std::shared_ptr<mcusim::McuSim> sim_;
  std::unique_ptr<FwModel> fw_;
  std::unique_ptr<KeyStore> keys_;
  std::unique_ptr<McuFwSim> plug_;
  std::unique_ptr<usbsim::UsbSim> bridge_;
  FpConfig config_{};
  FpContext fp_{};
  McuContext* ctx_ = nullptr;
  mcutest::EventLog events_;
};

}  // namespace mcufwsim
