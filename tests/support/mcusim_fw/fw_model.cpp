/*
 * Models a firmware update as a small state machine behind one mutex. An erase only marks the
 * application as gone; Restart then enters the loader, where frames fill flash_ and a check with
 * the right size and CRC marks the image accepted. The next Restart runs it under the version
 * chosen during the check. Injected faults lose or damage single frames along the way, and each
 * step is recorded for later queries.
 */
#include "fw_model.h"

#include <algorithm>

#include "bytes.h"

namespace mcufwsim {

uint32_t Crc32Mpeg2(const uint8_t* data, size_t length) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < length; ++i) {
    crc ^= static_cast<uint32_t>(data[i]) << 24;
    // Works from the top bit down with no final inversion, so empty input returns 0xFFFFFFFF.
    for (int b = 0; b < 8; ++b) crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  return crc;
}

FwModel::FwModel(std::string appVersion, std::string loaderVersion)
    : appVersion_(std::move(appVersion)), loaderVersion_(std::move(loaderVersion)) {}

void FwModel::AddKnownApp(const Bytes& app, const std::string& version) {
  std::lock_guard<std::mutex> lock(mutex_);
  known_.emplace_back(app, version);
}

void FwModel::SetLoaderVersion(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  loaderVersion_ = text;
}

void FwModel::CorruptFrame(uint32_t index, int times) {
  std::lock_guard<std::mutex> lock(mutex_);
  corrupt_.emplace_back(index, times);
}

void FwModel::LoseFrame(uint32_t index, int times) {
  std::lock_guard<std::mutex> lock(mutex_);
  lose_.emplace_back(index, times);
}

Bytes FwModel::OnVersion() {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string& text = mode_ == Mode::App ? appVersion_ : loaderVersion_;
  reported_.push_back(text);
  return Bytes(text.begin(), text.end());
}

Bytes FwModel::OnErase(const Bytes& payload) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (payload.size() != 2) return {0x00, 0x00};
  // The mode stays as it is until Restart, and an image accepted earlier no longer counts.
  ++erases_;
  erased_ = true;
  accepted_ = false;
  return {0x01, 0x00};
}

bool FwModel::OnFrame(const Bytes& payload, Bytes* reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (payload.size() < 8) return false;
  const uint32_t offset = Le32(&payload[0]);
  const uint32_t length = Le32(&payload[4]);
  // The length field must match the bytes after the 8-byte header, so a full frame is 1016 bytes
  // of payload.
  if (length != payload.size() - 8 || length == 0 || length > 1008) return false;
  // Frame indexes assume 1008-byte steps: offset 2016 is frame 2. A lost frame leaves before it is
  // recorded or stored, so Frames() omits it.
  for (auto& l : lose_) {
    if (l.first == offset / 1008 && l.second > 0) {
      --l.second;
      ++lost_;
      return false;
    }
  }
  frames_.push_back(FrameRecord{offset, length});
  if (mode_ != Mode::Loader) {
    *reply = {0x01};  // the application does not take frames
    return true;
  }
  // Gaps read as 0xFF: a first frame of 16 bytes at offset 1008 makes flash_ 1024 bytes long, the
  // first 1008 of them filler.
  if (flash_.size() < offset + length) flash_.resize(offset + length, 0xFF);
  std::copy(payload.begin() + 8, payload.end(), flash_.begin() + offset);
  const uint32_t index = offset / 1008;
  for (auto& c : corrupt_) {
    if (c.first == index && c.second > 0) {
      // The frame is still answered with 0x00, so the damage shows only in the CRC check. Sending
      // the frame again overwrites the flipped bit once the count is used up.
      flash_[offset] ^= 0x01;
      --c.second;
    }
  }
  *reply = {0x00};
  return true;
}

Bytes FwModel::OnCheck(const Bytes& payload) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++checks_;
  Bytes reply;
  bool ok = false;
  if (payload.size() == 12 && Le32(&payload[0]) == 0 && mode_ == Mode::Loader) {
    const uint32_t size = Le32(&payload[4]);
    const uint32_t crc = Le32(&payload[8]);
    checkRequests_.emplace_back(size, crc);
    // The size test comes first so that the CRC never reads past flash_. Bytes stored beyond size
    // are ignored.
    ok = size != 0 && size <= flash_.size() && Crc32Mpeg2(flash_.data(), size) == crc;
    if (ok) {
      const Bytes image(flash_.begin(), flash_.begin() + size);
      // Stays in place when the image matches no known application; if several match, the last one
      // added wins.
      acceptedVersion_ = "VYX_ST411SEC_APP_00000";
      for (const auto& k : known_) {
        if (k.first == image) acceptedVersion_ = k.second;
      }
      accepted_ = true;
    }
  }
  PutLe32(&reply, ok ? 1u : 0u);
  return reply;
}

void FwModel::Restart() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++restarts_;
  // Acceptance is tested first because erased_ is normally still set from the erase that began the
  // update. With neither flag set, the mode is kept.
  if (accepted_) {
    mode_ = Mode::App;
    appVersion_ = acceptedVersion_;
    erased_ = false;
    accepted_ = false;
  } else if (erased_) {
    mode_ = Mode::Loader;
  }
  // Received bytes do not survive a restart, so an image must be written and checked without one
  // in between.
  flash_.clear();
}

FwModel::Mode FwModel::CurrentMode() {
  std::lock_guard<std::mutex> lock(mutex_);
  return mode_;
}

std::string FwModel::Version() {
  std::lock_guard<std::mutex> lock(mutex_);
  return mode_ == Mode::App ? appVersion_ : loaderVersion_;
}

int FwModel::LostFrames() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lost_;
}

std::vector<FrameRecord> FwModel::Frames() {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_;
}

std::vector<std::string> FwModel::VersionsReported() {
  std::lock_guard<std::mutex> lock(mutex_);
  return reported_;
}

int FwModel::Erases() {
  std::lock_guard<std::mutex> lock(mutex_);
  return erases_;
}

int FwModel::Checks() {
  std::lock_guard<std::mutex> lock(mutex_);
  return checks_;
}

int FwModel::Restarts() {
  std::lock_guard<std::mutex> lock(mutex_);
  return restarts_;
}

std::vector<std::pair<uint32_t, uint32_t>> FwModel::CheckRequests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return checkRequests_;
}

}  // namespace mcufwsim
