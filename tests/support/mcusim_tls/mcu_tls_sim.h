// The simulated MCU with its end of the secured link: on the host's
// connection request (0xD0) it runs a TLS 1.2 client with the pre-shared
// key over the link's TLS frames, answers the unlock (0xD4), and sends
// application data (images) as records once the session is up.
//
// It sits on top of the simulated MCU: the MCU hands it the records of the
// host's TLS frames.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "mcu_sim.h"
#include "psk_client.h"

namespace mcusimtls {

constexpr uint8_t kCmdConnect = 0xD0;
constexpr uint8_t kCmdUnlock = 0xD4;
constexpr size_t kImageHeader = 8;  // command, length, five bytes ahead of the image

class TlsMcuSim : public mcusim::McuSim {
 public:
  explicit TlsMcuSim(uint16_t productId = 0x5111);
  ~TlsMcuSim() override;

  // The client's key and identity for the next connection (the link key:
  // the 3-byte default until provisioning, then the provisioned key).
  void SetClientOptions(const ClientOptions& options);
  // Ignore connection requests (no acknowledgement, no handshake).
  void SetRefuseConnect(bool refuse);
  // Acknowledge connection requests but never start a handshake.
  void SetSilentConnect(bool silent);
  // An image to send as a record the moment the client's handshake is over
  // (before the host's side has finished); empty: none.
  void SetImageAfterHandshake(const Bytes& image);

  // Waits for the handshake of the latest connection to end; its result
  // (0 connected), or 1 when it has not ended in time.
  int WaitHandshake(std::chrono::milliseconds timeout);
  bool Connected();
  int Connects();
  int Unlocks();
  size_t TlsFramesFromHost();

  // An image as one application-data record: command, length, a 5-byte
  // header (first byte 0xAA for a boot image), the image, a checksum byte.
  int SendImage(const Bytes& image, uint8_t cmd = 0x22);
  // Any plaintext as one application-data record.
  int SendRecord(const Bytes& plaintext);
  // Images as records, all of them in one TLS frame.
  int SendImagesInOneFrame(const std::vector<Bytes>& images, uint8_t cmd = 0x22);
  // A record of garbage in a TLS frame (the host cannot decrypt it).
  void SendBrokenRecord(size_t size);
  // A fatal alert (internal error) on the session, as a TLS end that fails
  // sends it; 0 or the library's code.
  int SendAlert();

 private:
  void StartHandshake();
  void StopClient();
  int ClientSend(const uint8_t* data, size_t len, uint64_t generation);
  int ClientRecv(uint8_t* data, size_t len, uint64_t generation);

  std::mutex tlsMutex_;
  std::condition_variable tlsCv_;
  size_t tlsFrames_ = 0;
  // Records from the host, and bytes the client wrote (cut into records).
  std::deque<Bytes> inbox_;
  Bytes inOffset_;  // the rest of a record the client read only in part
  Bytes outBuf_;
  // The client of the latest connection.
  ClientOptions options_;
  Bytes imageAfterHandshake_;
  bool batching_ = false;  // the client's records are collected for one frame
  std::vector<Bytes> batch_;
  bool refuse_ = false;
  bool silent_ = false;
  bool closing_ = false;
  uint64_t generation_ = 0;
  int connects_ = 0;
  int unlocks_ = 0;
  int result_ = 1;
  bool ended_ = false;
  std::mutex clientMutex_;  // one user of the client at a time
  std::unique_ptr<PskClient> client_;
  std::thread worker_;
};

}  // namespace mcusimtls
