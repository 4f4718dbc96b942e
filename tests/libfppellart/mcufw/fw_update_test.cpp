// Firmware update decisions against a scripted MCU: when the application is
// replaced, how the image goes out in frames, what the MCU is asked to
// check, and what every failure leaves behind.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "common/wq_crc.h"
#include "log_capture.h"
#include "mcufw/mcu_fw_images.h"
#include "mcufw/mcu_fwupdate.h"
#include "scripted_link.h"
#include "test_mcu_context.h"

using mcufwsim::Answer;
using mcufwsim::Bytes;
using mcufwsim::FwModel;
using mcufwsim::ScriptedLink;
using mcufwsim::TestMcuContext;

namespace {

constexpr uint16_t kKeyboard = 0x5111;
constexpr uint16_t kBuiltin = 0x4301;

struct ImageParts {
  std::string version;
  Bytes app;
};

ImageParts Parts(const McuFwImage* image) {
  char text[129];
  const u8* app = nullptr;
  u32 appSize = 0;
  EXPECT_EQ(McuFwImageSplit(image, text, sizeof(text), &app, &appSize), 1u);
  return ImageParts{text, Bytes(app, app + appSize)};
}

class FwUpdateTest : public ::testing::Test {
 protected:
  void Use(uint16_t product, const std::string& mcuVersion) {
    mcu_ = std::make_unique<TestMcuContext>(product, "/nonexistent");
    fw_ = std::make_unique<FwModel>(mcuVersion);
    for (const McuFwImage* image : {&g_mcuFwImageKeyboard, &g_mcuFwImageBuiltin}) {
      ImageParts p = Parts(image);
      fw_->AddKnownApp(p.app, p.version);
    }
    link_.reset();
    link_ = std::make_unique<ScriptedLink>();
    link_->Attach(fw_.get());
  }
  // Puts the MCU into its loader, reporting the given version text.
  void InLoader(const std::string& loaderVersion) {
    fw_->SetLoaderVersion(loaderVersion);
    fw_->OnErase(Bytes{0, 200});
    fw_->Restart();
  }
  u32 Update() {
    u32 out = 0xAA;
    const u32 r = McuFwUpdateFirmware(mcu_->ctx(), &out, link_->Link());
    EXPECT_EQ(out, 0u);
    EXPECT_EQ(mcu_->ctx()->io.dataInTimeoutMs, 1500u) << "data-in time-out restored";
    return r;
  }

  std::unique_ptr<ScriptedLink> link_;
  std::unique_ptr<TestMcuContext> mcu_;
  std::unique_ptr<FwModel> fw_;
};

TEST_F(FwUpdateTest, CurrentApplicationIsLeftAlone) {
  LogCapture log;
  Use(kKeyboard, "VYX_ST411SEC_APP_12335");
  EXPECT_EQ(Update(), 1u);
  EXPECT_EQ(link_->SentCommands().size(), 1u);
  EXPECT_EQ(link_->Count(0xA8), 1u);
  EXPECT_EQ(fw_->Erases(), 0);
  EXPECT_TRUE(log.Contains("current firmware APP version is up to date, no need to update"));
}

// The whole road of an outdated application: erase with only the
// acknowledgement awaited, restart into the loader, version read with the
// wider time-out, frames, check, restart into the new application.
TEST_F(FwUpdateTest, OutdatedApplicationIsReplaced) {
  struct Case {
    uint16_t product;
    const McuFwImage* image;
    const char* before;
    uint32_t frames;
    uint32_t lastFrame;
  };
  const Case cases[] = {
      {kKeyboard, &g_mcuFwImageKeyboard, "VYX_ST411SEC_APP_12300", 130, 130375 - 129 * 1008},
      {kBuiltin, &g_mcuFwImageBuiltin, "VYX4301_ST411SEC_APP_12000", 76, 75951 - 75 * 1008},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    Use(c.product, c.before);
    ASSERT_EQ(Update(), 1u);
    const ImageParts image = Parts(c.image);
    EXPECT_EQ(fw_->Version(), image.version);
    EXPECT_EQ(fw_->CurrentMode(), FwModel::Mode::App);
    EXPECT_EQ(fw_->Erases(), 1);
    EXPECT_EQ(link_->Resets(), 2);
    EXPECT_STREQ(mcu_->ctx()->iapVersion, "VYX_ST411SEC_IAP_10003");

    const auto frames = fw_->Frames();
    ASSERT_EQ(frames.size(), c.frames);
    for (uint32_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].offset, i * 1008u);
      EXPECT_EQ(frames[i].length, i + 1 < frames.size() ? 1008u : c.lastFrame);
    }
    const auto checks = fw_->CheckRequests();
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0].first, image.app.size());
    EXPECT_EQ(checks[0].second, c.image->appCrc);

    // Order and waits: version, erase (acknowledgement only), reset,
    // version (2000 ms), frames, check, reset.
    const auto& sent = link_->SentCommands();
    ASSERT_GE(sent.size(), 5u);
    EXPECT_EQ(sent[0].cmd, 0xA8);
    EXPECT_EQ(sent[1].cmd, 0xA4);
    EXPECT_EQ(sent[1].payload, (Bytes{0x00, 200}));
    EXPECT_EQ(sent[1].ackMs, 200u);
    EXPECT_EQ(sent[1].dataMs, 0u);
    EXPECT_EQ(sent[2].cmd, 0xA2);
    EXPECT_EQ(sent[3].cmd, 0xA8);
    EXPECT_EQ(sent[3].dataMs, 2000u);
    EXPECT_EQ(sent[4].cmd, 0xF0);
    EXPECT_EQ(sent[4].dataMs, 1500u);
    EXPECT_EQ(sent[sent.size() - 2].cmd, 0xF4);
    EXPECT_EQ(sent.back().cmd, 0xA2);
    // The waits are the commands' own: the context's time-out, which
    // every other command on the link reads, never changes meanwhile.
    for (const auto& s : sent) EXPECT_EQ(s.contextDataMs, 1500u) << int(s.cmd);
  }
}

// Modes and versions that decide whether anything is written.
TEST_F(FwUpdateTest, DecisionByModeAndVersion) {
  struct Case {
    const char* version;
    bool force;
    u32 result;
    int erases;
    bool written;
  };
  const Case cases[] = {
      {"VYX_ST411SEC_APP_12335", true, 1, 1, true},    // forced despite equal numbers
      {"VYX_ST411SEC_APP_99999", false, 1, 1, true},   // newer on the MCU: numbers differ, replaced
      {"VYX_ST411SEC_IAP_10003", false, 1, 0, true},   // loader: written without comparison
      {"VYX_ST411SEC_TESTIAP_1", false, 1, 0, true},   // test loader: the same
      {"VYX_ST411SEC_BOOT_1", false, 1, 0, false},     // unknown mode: nothing
      {"VYX_ST411SEC", false, 0, 0, false},            // too few fields: refused before any erase
      {"VYX_ST411SEC_APP_123456789012345678901234567890123", false, 0, 0, false},  // field too long
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    const bool loader = std::string(c.version).find("IAP") != std::string::npos;
    Use(kKeyboard, c.version);
    if (loader) InLoader(c.version);
    const int erasesBefore = fw_->Erases();
    mcu_->ctx()->forceFirmwareUpdate = c.force ? 1 : 0;
    EXPECT_EQ(Update(), c.result);
    EXPECT_EQ(fw_->Erases() - erasesBefore, c.erases);
    EXPECT_EQ(link_->Count(0xF0) != 0, c.written);
    if (c.written) {
      EXPECT_EQ(fw_->Version(), "VYX_ST411SEC_APP_12335");
    }
  }
}

// Failures on the way: each ends the update with 0 at once and leaves the
// MCU where the next load can carry on.
TEST_F(FwUpdateTest, FailuresEndTheUpdate) {
  const std::string app = "VYX_ST411SEC_APP_1";
  const Answer appVersion{true, Bytes(app.begin(), app.end())};
  const Answer fail{false, {}};
  {
    SCOPED_TRACE("erase refused twice");
    LogCapture log;
    Use(kKeyboard, app);
    link_->Queue(0xA4, {fail, fail});
    EXPECT_EQ(Update(), 0u);
    EXPECT_EQ(link_->Count(0xA4), 2u);
    EXPECT_EQ(link_->Resets(), 0);
    EXPECT_TRUE(log.Contains("erase app failed"));
  }
  {
    SCOPED_TRACE("erase refused once");
    Use(kKeyboard, app);
    link_->Queue(0xA4, {fail});
    EXPECT_EQ(Update(), 1u);
    EXPECT_EQ(link_->Count(0xA4), 2u);
  }
  {
    SCOPED_TRACE("MCU does not come back after the erase");
    Use(kKeyboard, app);
    link_->QueueResets({false});
    EXPECT_EQ(Update(), 0u);
    EXPECT_EQ(link_->Count(0xA8), 1u);
    EXPECT_EQ(link_->Count(0xF0), 0u);
  }
  {
    SCOPED_TRACE("loader version unreadable five times");
    LogCapture log;
    Use(kKeyboard, app);
    link_->Queue(0xA8, {appVersion, fail, Answer{true, Bytes{'b', 'a', 'd'}}, fail, fail, fail});
    EXPECT_EQ(Update(), 0u);
    EXPECT_EQ(link_->Count(0xA8), 6u);
    EXPECT_EQ(link_->Count(0xF0), 0u);
    EXPECT_TRUE(log.Contains("get firmware version failed"));
  }
  {
    SCOPED_TRACE("loader version readable on the fifth try");
    Use(kKeyboard, app);
    link_->Queue(0xA8, {appVersion, fail, fail, fail, fail});
    EXPECT_EQ(Update(), 1u);
    EXPECT_EQ(link_->Count(0xA8), 6u);
  }
  {
    SCOPED_TRACE("a frame fails on the link");
    Use(kBuiltin, app);
    InLoader("VYX4301_ST411SEC_IAP_1");
    std::vector<Answer> frames(10, Answer{true, Bytes{0}});
    frames.push_back(fail);
    link_->Queue(0xF0, frames);
    EXPECT_EQ(Update(), 0u);
    EXPECT_EQ(link_->Count(0xF0), 11u) << "no frame after the failed one";
    EXPECT_EQ(link_->Count(0xF4), 0u);
    EXPECT_EQ(link_->Resets(), 0);
  }
  {
    SCOPED_TRACE("check reply too short");
    Use(kBuiltin, app);
    InLoader("VYX4301_ST411SEC_IAP_1");
    link_->Queue(0xF4, {Answer{true, Bytes{1}}});
    EXPECT_EQ(Update(), 0u);
    EXPECT_EQ(link_->Resets(), 0);
  }
  {
    SCOPED_TRACE("new application does not come back");
    Use(kBuiltin, app);
    InLoader("VYX4301_ST411SEC_IAP_1");
    link_->QueueResets({false});
    EXPECT_EQ(Update(), 0u);
    EXPECT_EQ(link_->Count(0xF4), 1u);
  }
}

// A frame stored wrongly makes the MCU's CRC check fail: the MCU stays in
// its loader, and the next update writes the application again, this time
// accepted.
TEST_F(FwUpdateTest, CrcFailureIsRetriedByTheNextUpdate) {
  LogCapture log;
  Use(kKeyboard, "VYX_ST411SEC_APP_12000");
  fw_->CorruptFrame(57);
  EXPECT_EQ(Update(), 0u);
  EXPECT_TRUE(log.Contains("check firmware failed"));
  EXPECT_EQ(fw_->CurrentMode(), FwModel::Mode::Loader);
  EXPECT_EQ(link_->Resets(), 1);

  EXPECT_EQ(Update(), 1u);
  EXPECT_EQ(fw_->Erases(), 1) << "the loader is written again without another erase";
  EXPECT_EQ(fw_->Checks(), 2);
  EXPECT_EQ(fw_->Version(), "VYX_ST411SEC_APP_12335");
  EXPECT_EQ(link_->Resets(), 2);
}

TEST_F(FwUpdateTest, InvalidArguments) {
  Use(kKeyboard, "VYX_ST411SEC_APP_1");
  u32 out = 0;
  EXPECT_EQ(McuFwUpdateFirmware(nullptr, &out, link_->Link()), 0u);
  EXPECT_EQ(McuFwUpdateFirmware(mcu_->ctx(), nullptr, link_->Link()), 0u);
  mcu_->ctx()->config = nullptr;
  EXPECT_EQ(McuFwUpdateFirmware(mcu_->ctx(), &out, link_->Link()), 0u);
  EXPECT_EQ(McuFwUpdateApp(mcu_->ctx(), &out, link_->Link()), 0u);
  EXPECT_TRUE(link_->SentCommands().empty());
}

// The carried images: layout, sizes, version texts and CRCs, checked
// against the files the build wrote and against an independent CRC.
TEST(FwImages, LayoutSizesAndCrc) {
  struct Case {
    const McuFwImage* image;
    const char* file;
    const char* version;
    uint32_t size;
  };
  const Case cases[] = {
      {&g_mcuFwImageKeyboard, "fw_image_keyboard.bin", "VYX_ST411SEC_APP_12335", 130398},
      {&g_mcuFwImageBuiltin, "fw_image_builtin.bin", "VYX4301_ST411SEC_APP_12131", 75978},
      {&g_mcuFwImageQn, "fw_image_qn.bin", "VYX4102_QN540SEC_APP_10009", 26170},
  };
  const char* bin = getenv("FP_BINARY_DIR");
  ASSERT_NE(bin, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(c.image->size, c.size);
    const ImageParts parts = Parts(c.image);
    EXPECT_EQ(parts.version, c.version);
    EXPECT_EQ(parts.app.size(), c.size - 1 - strlen(c.version));
    EXPECT_EQ(mcufwsim::Crc32Mpeg2(parts.app.data(), parts.app.size()), c.image->appCrc);
    EXPECT_EQ(Crc32Calc(parts.app.data(), static_cast<u32>(parts.app.size())), c.image->appCrc);
    std::ifstream f(std::string(bin) + "/libfppellart/mcufw/gen/" + c.file, std::ios::binary);
    const Bytes file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(file, Bytes(c.image->data, c.image->data + c.image->size));
  }
  EXPECT_EQ(g_mcuFirmwareQn.image, g_mcuFwImageQn.data);
  EXPECT_EQ(g_mcuFirmwareQn.size, 26170u);
  EXPECT_EQ(McuFwImageForProduct(0x5111), &g_mcuFwImageKeyboard);
  EXPECT_EQ(McuFwImageForProduct(0x5110), &g_mcuFwImageBuiltin);
  EXPECT_EQ(McuFwImageForProduct(0), &g_mcuFwImageBuiltin);
}

}  // namespace
