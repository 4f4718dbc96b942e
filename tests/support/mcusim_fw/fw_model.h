// The MCU's firmware as the MCU sees it: the application it runs (or its
// loader after an erase), the application frames it receives in the
// loader, the CRC check of the received image and the restart that makes
// the result take effect. Shared by the scripted MCU and the simulated MCU
// on the USB bridge. Thread-safe.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "bytes.h"

namespace mcufwsim {

// CRC-32/MPEG-2 as the MCU computes it (bitwise).
uint32_t Crc32Mpeg2(const uint8_t* data, size_t length);

struct FrameRecord {
  uint32_t offset;
  uint32_t length;
};

class FwModel {
 public:
  enum class Mode { App, Loader };

  explicit FwModel(std::string appVersion, std::string loaderVersion = "VYX_ST411SEC_IAP_10003");

  // An application image the MCU recognises once written, with the version
  // text it then reports.
  void AddKnownApp(const Bytes& app, const std::string& version);
  // The loader answers "TESTIAP" instead of "IAP" in its version text.
  void SetLoaderVersion(const std::string& text);
  // Flips one byte of the given frame when it is stored, `times` times.
  void CorruptFrame(uint32_t index, int times = 1);
  // Discards the given frame unanswered, `times` times, as the MCU does
  // with a frame whose checksum it finds wrong.
  void LoseFrame(uint32_t index, int times = 1);

  // Command answers (reply payloads).
  Bytes OnVersion();
  Bytes OnErase(const Bytes& payload);
  // false: the frame is malformed or lost, and not answered.
  bool OnFrame(const Bytes& payload, Bytes* reply);
  Bytes OnCheck(const Bytes& payload);
  // The MCU restarted: an erased application leaves it in its loader, an
  // accepted image starts as the new application.
  void Restart();

  Mode CurrentMode();
  std::string Version();
  std::vector<FrameRecord> Frames();
  std::vector<std::string> VersionsReported();
  int Erases();
  int Checks();
  int Restarts();
  int LostFrames();
  // Sizes and CRC of each check command as the host sent them.
  std::vector<std::pair<uint32_t, uint32_t>> CheckRequests();

 private:
  std::mutex mutex_;
  Mode mode_ = Mode::App;
  std::string appVersion_;
  std::string loaderVersion_;
  bool erased_ = false;
  bool accepted_ = false;
  std::string acceptedVersion_;
  Bytes flash_;
  std::vector<std::pair<Bytes, std::string>> known_;
  std::vector<std::pair<uint32_t, int>> corrupt_;
  std::vector<std::pair<uint32_t, int>> lose_;
  int lost_ = 0;
  std::vector<FrameRecord> frames_;
  std::vector<std::string> reported_;
  std::vector<std::pair<uint32_t, uint32_t>> checkRequests_;
  int erases_ = 0;
  int checks_ = 0;
  int restarts_ = 0;
};

}  // namespace mcufwsim
