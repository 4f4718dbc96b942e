// The simulated MCU behind the simulated sensor bridge: the MCU's side of
// the link. It reassembles the host's frames from 64-byte bulk OUT packets,
// answers each command by its opcode (acknowledgement, reply message, state
// change), sends messages of its own (finger events, notices, images), and
// leaves and rejoins USB when it is reset.
//
// Each opcode has one handler in a table; later work adds or replaces
// handlers (SetHandler) for its own commands. Faults are injected per
// opcode: drop or delay the acknowledgement or the reply, corrupt their
// checksums, slip other messages in before the reply, report a power loss,
// acknowledge without naming the command, reply before acknowledging.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "device_model.h"

namespace mcusim {

using usbsim::Bytes;

// The link frames as the MCU builds and checks them.
namespace wire {
constexpr uint8_t kCmdFrame = 0xA0;
constexpr uint8_t kTlsFrame = 0xB0;
constexpr uint8_t kAck = 0xB0;
constexpr size_t kPacket = 64;
uint8_t HeaderSum(uint8_t type, uint16_t length);
uint8_t Checksum(uint8_t cmd, const Bytes& payload);
// A command frame: header, command, message length, payload, checksum (or
// 0x88 when checksum is false).
Bytes CmdFrame(uint8_t cmd, const Bytes& payload, bool checksum = true);
Bytes TlsFrame(const Bytes& record);
// The 64-byte packets the host writes for one frame.
std::vector<Bytes> Packets(const Bytes& frame);
}  // namespace wire

// One command as the MCU received it.
struct Command {
  uint8_t code = 0;
  Bytes payload;
};

// What the MCU does about one command.
struct Response {
  bool ack = false;
  std::optional<uint8_t> replyCmd;  // a reply message with this code...
  Bytes reply;                      // ...and this payload
  std::function<void()> after;      // runs once the answer is out
};

// A fault for the next `times` commands of one opcode.
struct Fault {
  uint8_t cmd = 0;
  int times = 1;
  bool dropAck = false;
  bool dropReply = false;
  bool corruptAck = false;    // wrong message checksum
  bool corruptReply = false;
  bool powerLost = false;     // the acknowledgement reports a power loss
  bool ackWithoutCmd = false; // the acknowledgement carries its flags byte only
  bool replyBeforeAck = false;  // the reply goes out first, the acknowledgement after it
  int ackDelayMs = 0;
  int replyDelayMs = 0;
  std::vector<Bytes> beforeReply;  // whole frames sent just before the reply
};

class McuSim : public usbsim::DeviceModel {
 public:
  using Handler = std::function<Response(const Command&)>;

  explicit McuSim(uint16_t productId = 0x5111);
  ~McuSim() override;

  int OnBulkOut(const Bytes& bytes) override;

  // How the MCU leaves and rejoins USB (wired to the bridge by the test).
  void SetUsbHooks(std::function<void()> unplug, std::function<void()> replug);
  // Adds or replaces the handler of one opcode. Handlers run under the
  // simulator's lock: they change the MCU's state through what they
  // capture and must not call the methods below.
  void SetHandler(uint8_t opcode, Handler handler);
  // The handler of one opcode (empty when none), so that a handler put in
  // its place can pass on the commands it leaves to the MCU.
  Handler GetHandler(uint8_t opcode);
  void InjectFault(const Fault& fault);
  // A silent MCU (hung firmware): it takes the host's packets and neither
  // answers them nor sends anything of its own, until set back.
  void SetSilent(bool silent);
  // Receives the record of every TLS frame from the host (none set: TLS
  // frames are dropped). Runs on the thread that delivers the host's
  // packets, without the simulator's lock.
  void SetTlsHandler(std::function<void(const Bytes& record)> handler);

  // Messages the MCU sends on its own (each one USB read).
  void SendMessage(uint8_t cmd, const Bytes& payload, bool checksum = true);
  void SendFrame(const Bytes& frame);
  // A finger-detect message: interrupt code, touch flag and the detector
  // samples. Wakes a sleeping MCU.
  void SendFingerEvent(uint8_t cmd, uint16_t interruptCode, uint16_t touchFlag, const Bytes& samples);
  // Leaves USB for good.
  void Disconnect();

  // Configuration.
  void SetVersion(const std::string& text);
  void SetChipId(uint32_t chipId);  // register 0 and 2 in host order
  void SetRegister(uint16_t address, uint16_t value);
  void SetPovImage(bool valid, const Bytes& image = {});
  void SetImage(const Bytes& image);  // payload of the image reply
  void SetIrqStatus(uint32_t status);
  void SetGpioStatus(uint8_t status);
  void SetDeviceInfo(const Bytes& reply);  // the whole 0x98 reply: status, 12 bytes
  void SetReenumDelays(int leaveMs, int backMs);

  // State as the MCU sees it.
  uint8_t DrvState();
  bool Sleeping();
  int Wakeups();
  int LowPowerDisable();  // -1 never set
  int McuResets();
  int SensorResets();
  int BadFrames();
  std::vector<Command> Received();
  std::vector<Bytes> OutPackets();  // every bulk OUT transfer as it came
  size_t CountReceived(uint8_t opcode);
  bool WaitReceived(uint8_t opcode, size_t count, std::chrono::milliseconds timeout);
  bool WaitIdle(std::chrono::milliseconds timeout);  // nothing scheduled any more

 private:
  void InstallDefaults();
  void HandleFrame(const Bytes& frame);
  void HandleCommand(const Command& cmd);
  void Emit(int delayMs, std::function<void()> fn);
  void Reenumerate();
  uint16_t ReadRegister(uint16_t address);
  bool Keyboard() const { return productId_ == 0x5111; }
  void TimelineLoop();

  const uint16_t productId_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<uint8_t, Handler> handlers_;
  std::function<void(const Bytes&)> tlsHandler_;
  std::vector<Fault> faults_;
  Bytes assembling_;
  size_t expected_ = 0;

  std::string version_ = "VYX_ST411SEC_APP_12335";
  std::map<uint16_t, uint16_t> registers_;
  bool povValid_ = false;
  Bytes povImage_;
  Bytes image_;
  uint32_t irqStatus_ = 0;
  uint8_t gpio_ = 0;
  Bytes deviceInfo_{0x01, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x3B, 0x3C};
  int leaveMs_ = 20;
  int backMs_ = 150;

  uint8_t drvState_ = 0;
  bool sleeping_ = false;
  int wakeups_ = 0;
  int lowPower_ = -1;
  int mcuResets_ = 0;
  int sensorResets_ = 0;
  int badFrames_ = 0;
  std::atomic<bool> silent_{false};  // read where the lock may be held
  std::vector<Command> received_;
  std::vector<Bytes> outPackets_;

  std::function<void()> unplug_;
  std::function<void()> replug_;

  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timeline_;
  bool busy_ = false;  // a timeline entry is running
  bool quit_ = false;
  std::thread timeline_thread_;
};

}  // namespace mcusim
