/*
 * Plays the MCU's end of the TLS link with a real PSK client on a worker thread. A connect command
 * starts a fresh client; its output is cut into records and framed to the host, while frames from
 * the host wait in an inbox until the client reads them. tlsMutex_ guards the flags, buffers and
 * counters, and clientMutex_ the client, which needs tlsMutex_ in its transport callbacks; where
 * both are held, clientMutex_ is taken first. Raising generation_ makes the callbacks of an
 * outgoing client fail, so its thread can be joined.
 */
#include "mcu_tls_sim.h"

#include <algorithm>
#include <cstring>

namespace mcusimtls {

namespace {
constexpr size_t kRecordHeader = 5;

// The plaintext of an image message: command, length, a 5-byte header, the
// image, the (unchecked) checksum byte; the length field counts the data
// and one more.
Bytes ImagePlain(const Bytes& image, uint8_t cmd) {
  // Written low byte first: a 300-byte image declares 307, or 0x133, stored as 0x33, 0x01.
  const size_t declared = 5 + image.size() + 1 + 1;
  Bytes plain;
  plain.reserve(3 + declared);
  plain.push_back(cmd);
  plain.push_back(static_cast<uint8_t>(declared & 0xFF));
  plain.push_back(static_cast<uint8_t>(declared >> 8));
  // Zero-fills what is left of the header, so the image starts at offset kImageHeader.
  plain.resize(kImageHeader, 0);
  for (uint8_t b : image) plain.push_back(b);
  plain.push_back(0x88);
  return plain;
}
}  // namespace

TlsMcuSim::TlsMcuSim(uint16_t productId) : McuSim(productId) {
  SetHandler(kCmdConnect, [this](const mcusim::Command&) {
    mcusim::Response r;
    {
      std::lock_guard<std::mutex> l(tlsMutex_);
      // Returns before the count, so Connects() leaves out refused attempts.
      if (refuse_) return r;
      ++connects_;
    }
    r.ack = true;
    r.after = [this] { StartHandshake(); };
    std::lock_guard<std::mutex> l(tlsMutex_);
    // A silent connect is acknowledged and counted, but no client starts and the host waits in
    // vain for a handshake.
    if (silent_) r.after = nullptr;
    return r;
  });
  SetTlsHandler([this](const Bytes& record) {
    std::lock_guard<std::mutex> l(tlsMutex_);
    ++tlsFrames_;
    inbox_.push_back(record);
    tlsCv_.notify_all();
  });
  SetHandler(kCmdUnlock, [this](const mcusim::Command&) {
    {
      std::lock_guard<std::mutex> l(tlsMutex_);
      ++unlocks_;
    }
    mcusim::Response r;
    r.ack = true;
    return r;
  });
}

TlsMcuSim::~TlsMcuSim() {
  {
    std::lock_guard<std::mutex> l(tlsMutex_);
    // Set first, so that a StartHandshake still to come gives up instead of starting a new thread.
    // Then the frame handler is removed, pending work gets up to three seconds, and the client is
    // stopped last.
    closing_ = true;
  }
  SetTlsHandler(nullptr);
  WaitIdle(std::chrono::seconds(3));
  StopClient();
}

void TlsMcuSim::SetClientOptions(const ClientOptions& options) {
  std::lock_guard<std::mutex> l(tlsMutex_);
  options_ = options;
}

void TlsMcuSim::SetRefuseConnect(bool refuse) {
  std::lock_guard<std::mutex> l(tlsMutex_);
  refuse_ = refuse;
}

void TlsMcuSim::SetSilentConnect(bool silent) {
  std::lock_guard<std::mutex> l(tlsMutex_);
  silent_ = silent;
}

void TlsMcuSim::SetImageAfterHandshake(const Bytes& image) {
  std::lock_guard<std::mutex> l(tlsMutex_);
  imageAfterHandshake_ = image;
}

void TlsMcuSim::StopClient() {
  {
    std::lock_guard<std::mutex> l(tlsMutex_);
    ++generation_;  // the running client's transport now fails
    tlsCv_.notify_all();
  }
  // Joined with neither mutex held: the worker keeps clientMutex_ through the handshake and needs
  // tlsMutex_ to finish, so holding either here would deadlock.
  if (worker_.joinable()) worker_.join();
  std::lock_guard<std::mutex> c(clientMutex_);
  client_.reset();
}

// A new connection: the MCU drops its session and runs a fresh client.
void TlsMcuSim::StartHandshake() {
  StopClient();
  uint64_t gen;
  ClientOptions options;
  {
    std::lock_guard<std::mutex> l(tlsMutex_);
    if (closing_) return;
    // Leftover bytes of the old session would be read as part of the new handshake. The old worker
    // has been joined by now, so nothing of it can refill them.
    inbox_.clear();
    inOffset_.clear();
    outBuf_.clear();
    ended_ = false;
    result_ = 1;
    // Copied into the callbacks below, which compare it with the current value; the next
    // StopClient makes them differ.
    gen = generation_;
    options = options_;
  }
  {
    std::lock_guard<std::mutex> c(clientMutex_);
    client_ = std::make_unique<PskClient>(
        options, [this, gen](const uint8_t* d, size_t n) { return ClientSend(d, n, gen); },
        [this, gen](uint8_t* d, size_t n) { return ClientRecv(d, n, gen); });
  }
  worker_ = std::thread([this] {
    int r;
    {
      std::lock_guard<std::mutex> c(clientMutex_);
      r = client_->Handshake(std::chrono::seconds(5));
      Bytes image;
      {
        std::lock_guard<std::mutex> l(tlsMutex_);
        image = imageAfterHandshake_;
      }
      // Written before ended_ is set, so once WaitHandshake reports success the client has already
      // been given the image to send.
      if (r == 0 && !image.empty()) client_->Write(ImagePlain(image, 0x22));
    }
    std::lock_guard<std::mutex> l(tlsMutex_);
    result_ = r;
    ended_ = true;
    tlsCv_.notify_all();
  });
}

// The client's output, cut into whole records, each in one TLS frame.
int TlsMcuSim::ClientSend(const uint8_t* data, size_t len, uint64_t generation) {
  std::vector<Bytes> records;
  {
    std::lock_guard<std::mutex> l(tlsMutex_);
    if (generation != generation_) return MBEDTLS_ERR_SSL_INTERNAL_ERROR;
    outBuf_.insert(outBuf_.end(), data, data + len);
    while (outBuf_.size() >= kRecordHeader) {
      // The record length is big-endian in header bytes 3 and 4: with 0x00, 0x20 there, the record
      // is 5 + 32 = 37 bytes. An incomplete record stays in outBuf_ for the next call.
      const size_t size = kRecordHeader + ((outBuf_[3] << 8) | outBuf_[4]);
      if (outBuf_.size() < size) break;
      records.emplace_back(outBuf_.begin(), outBuf_.begin() + static_cast<long>(size));
      outBuf_.erase(outBuf_.begin(), outBuf_.begin() + static_cast<long>(size));
    }
    // While batching, records are held back for SendImagesInOneFrame. All of len is reported as
    // sent, since the bytes have been taken over.
    if (batching_) {
      batch_.insert(batch_.end(), records.begin(), records.end());
      return static_cast<int>(len);
    }
  }
  // Frames go out after tlsMutex_ is released, so the frame handler and the getters are not held
  // up by sending.
  for (const Bytes& r : records) SendFrame(mcusim::wire::TlsFrame(r));
  return static_cast<int>(len);
}

int TlsMcuSim::ClientRecv(uint8_t* data, size_t len, uint64_t generation) {
  std::unique_lock<std::mutex> l(tlsMutex_);
  // The wait is short and ends in WANT_READ, which tells mbed TLS to try again later; a raised
  // generation_ ends it at once.
  tlsCv_.wait_for(l, std::chrono::milliseconds(20),
                  [&] { return generation != generation_ || !inOffset_.empty() || !inbox_.empty(); });
  if (generation != generation_) return MBEDTLS_ERR_SSL_INTERNAL_ERROR;
  if (inOffset_.empty()) {
    if (inbox_.empty()) return MBEDTLS_ERR_SSL_WANT_READ;
    inOffset_ = std::move(inbox_.front());
    inbox_.pop_front();
  }
  // A frame may be read in pieces: a 37-byte record can be taken as 5 header bytes and then 32,
  // the rest waiting in inOffset_ between calls.
  const size_t n = std::min(len, inOffset_.size());
  memcpy(data, inOffset_.data(), n);
  inOffset_.erase(inOffset_.begin(), inOffset_.begin() + static_cast<long>(n));
  return static_cast<int>(n);
}

int TlsMcuSim::WaitHandshake(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> l(tlsMutex_);
  // A time-out returns 1, the same value result_ holds while a handshake is running; 0 means
  // success.
  if (!tlsCv_.wait_for(l, timeout, [&] { return ended_; })) return 1;
  return result_;
}

bool TlsMcuSim::Connected() {
  std::lock_guard<std::mutex> l(tlsMutex_);
  return ended_ && result_ == 0;
}

int TlsMcuSim::Connects() {
  std::lock_guard<std::mutex> l(tlsMutex_);
  return connects_;
}

int TlsMcuSim::Unlocks() {
  std::lock_guard<std::mutex> l(tlsMutex_);
  return unlocks_;
}

size_t TlsMcuSim::TlsFramesFromHost() {
  std::lock_guard<std::mutex> l(tlsMutex_);
  return tlsFrames_;
}

int TlsMcuSim::SendRecord(const Bytes& plaintext) {
  if (!Connected()) return MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
  std::lock_guard<std::mutex> c(clientMutex_);
  // The client is checked again because a reconnect may have dropped it after Connected() released
  // its lock.
  return client_ != nullptr ? client_->Write(plaintext) : MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
}

int TlsMcuSim::SendImage(const Bytes& image, uint8_t cmd) { return SendRecord(ImagePlain(image, cmd)); }

int TlsMcuSim::SendImagesInOneFrame(const std::vector<Bytes>& images, uint8_t cmd) {
  if (!Connected()) return MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
  std::lock_guard<std::mutex> c(clientMutex_);
  if (client_ == nullptr) return MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
  {
    std::lock_guard<std::mutex> l(tlsMutex_);
    // From here ClientSend collects the records instead of framing them. clientMutex_ stays held
    // throughout, so no other sender's records can slip into the batch.
    batching_ = true;
    batch_.clear();
  }
  int r = 0;
  for (const Bytes& image : images) {
    // The first failure stops further writes; batching is still switched off below, and nothing is
    // sent.
    if (r == 0) r = client_->Write(ImagePlain(image, cmd));
  }
  Bytes joined;
  {
    std::lock_guard<std::mutex> l(tlsMutex_);
    batching_ = false;
    for (const Bytes& record : batch_) joined.insert(joined.end(), record.begin(), record.end());
    batch_.clear();
  }
  if (r == 0) SendFrame(mcusim::wire::TlsFrame(joined));
  return r;
}

int TlsMcuSim::SendAlert() {
  if (!Connected()) return MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
  std::lock_guard<std::mutex> c(clientMutex_);
  return client_ != nullptr ? client_->Alert(MBEDTLS_SSL_ALERT_MSG_INTERNAL_ERROR) : MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
}

// Builds a record with an application data header and a fixed byte pattern in place of ciphertext.
// It bypasses the client, so it needs no finished handshake and leaves the client's record counter
// alone. The length field has 16 bits: size 300 is written as 1, 44.
void TlsMcuSim::SendBrokenRecord(size_t size) {
  Bytes rec = {23, 3, 3, static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size & 0xFF)};
  for (size_t i = 0; i < size; ++i) rec.push_back(static_cast<uint8_t>(i * 31 + 7));
  SendFrame(mcusim::wire::TlsFrame(rec));
}

}  // namespace mcusimtls
