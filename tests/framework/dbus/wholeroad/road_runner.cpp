// Runs a command under umockdev's preload (this program serves the testbed
// from outside it) with a testbed holding the whole simulated sensor: one
// bridge 27c6:5111 served by the simulated MCU with its firmware, key store
// and TLS end, the simulated F-series chip (VYX4102) on it rendering frames
// of a synthetic sensor and synthetic fingers, and a display that is on.
//
//   road_runner --control FIFO -- command [args...]
//
// The command (and its children: the daemon) steer the sensor by writing
// lines to FIFO:
//   place F [CONTACT]   finger F (synthetic finger number) on the sensor
//                       with the given contact (0..1, default 1); every
//                       press lands anew (the finger's next touch: its own
//                       shift, rotation and pressure), as a real finger does.
//                       The same placement over and over is what a residue
//                       left on the sensor looks like to the algorithm.
//   lift                the finger leaves
//   up                  a finger-up report as the chip sends it
//   unplug / replug     the bridge leaves / comes back (fresh MCU state)
//   fault OP KIND [N]   the MCU's next N (default 1) commands of opcode OP
//                       (hex) lose or corrupt their answer; KIND is dropAck,
//                       dropReply, corruptAck or corruptReply
//   silent 1|0          the MCU stops / resumes answering anything
//   alert               the MCU's TLS end sends a fatal alert
//   opcodes             how many commands of each opcode the MCU has had
//                       since the last plug, to standard error
// The exit status is the command's.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "child_command.h"
#include "chip_scene.h"
#include "chip_sim.h"
#include "fw_model.h"
#include "key_store.h"
#include "mcu_fw_sim.h"
#include "mcu_tls_sim.h"
#include "session_usb.h"
#include "usb_sim.h"

namespace {

constexpr uint16_t kProduct = 0x5111;
constexpr uint32_t kChip = 0x220C;  // VYX4102, 108 x 88
constexpr char kAppVersion[] = "VYX_ST411SEC_APP_12335";
// How far a press lands from the finger's centre: a user who puts the same
// finger on a small sensor again and again.
constexpr double kTouchRotationDeg = 15;
constexpr double kTouchShift = 10;

// The sensor behind the bridge; rebuilt at every replug (a fresh MCU that
// keeps its firmware and key).
struct Sensor {
  explicit Sensor(mcufwsim::FwModel& fw, mcufwsim::KeyStore& keys) {
    tls = std::make_shared<mcusimtls::TlsMcuSim>(kProduct);
    plug = std::make_unique<mcufwsim::McuFwSim>(*tls, fw, keys);
    plug->SetKeyListener([t = tls](const mcufwsim::Bytes& psk) {
      mcusimtls::ClientOptions options;
      options.key = psk;
      t->SetClientOptions(options);
    });
    chip = std::make_unique<chipsim::ChipSim>(*tls, kChip);
    chip->SetTlsSender(chipsim::MakeTlsSender(*tls));
    scene = std::make_unique<chipsim::Scene>(chip->model(), 7);
    scene->SetTouchSpread(kTouchRotationDeg, kTouchShift);
    chip->SetFrameSource(scene->Source());
  }
  std::shared_ptr<mcusimtls::TlsMcuSim> tls;
  std::unique_ptr<mcufwsim::McuFwSim> plug;
  std::unique_ptr<chipsim::ChipSim> chip;
  std::unique_ptr<chipsim::Scene> scene;
};

struct Rig {
  usbtb::UsbTestbed testbed;
  mcufwsim::FwModel fw{kAppVersion};
  mcufwsim::KeyStore keys{true};
  std::mutex mutex;
  std::unique_ptr<Sensor> sensor;
  std::unique_ptr<usbsim::UsbSim> bridge;
  std::map<int, int> nextTouch;  // per synthetic finger, over replugs

  void Plug(bool announce) {
    sensor = std::make_unique<Sensor>(fw, keys);
    bridge = std::make_unique<usbsim::UsbSim>(testbed, sensor->tls, announce);
  }
  void Command(const std::string& line) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    std::lock_guard<std::mutex> lock(mutex);
    if (verb == "place" && sensor != nullptr) {
      chipsim::Finger f;
      in >> f.finger;
      f.touch = nextTouch[f.finger]++;
      double contact = 1.0;
      if (!(in >> contact)) contact = 1.0;
      f.contact = contact;
      sensor->chip->PlaceFinger(f);
    } else if (verb == "lift" && sensor != nullptr) {
      sensor->chip->LiftFinger();
    } else if (verb == "up" && sensor != nullptr) {
      sensor->chip->Interrupt(chipsim::kCmdFdtUp, 512);
    } else if (verb == "fault" && sensor != nullptr) {
      std::string op, kind;
      int times = 1;
      in >> op >> kind;
      if (!(in >> times)) times = 1;
      mcusim::Fault f;
      f.cmd = static_cast<uint8_t>(std::strtoul(op.c_str(), nullptr, 16));
      f.times = times;
      f.dropAck = kind == "dropAck";
      f.dropReply = kind == "dropReply";
      f.corruptAck = kind == "corruptAck";
      f.corruptReply = kind == "corruptReply";
      sensor->tls->InjectFault(f);
    } else if (verb == "silent" && sensor != nullptr) {
      int on = 1;
      in >> on;
      sensor->tls->SetSilent(on != 0);
    } else if (verb == "alert" && sensor != nullptr) {
      if (sensor->tls->SendAlert() != 0) std::fprintf(stderr, "road_runner: no session for the alert\n");
    } else if (verb == "opcodes" && sensor != nullptr) {
      std::map<int, int> count;
      for (const mcusim::Command& c : sensor->tls->Received()) ++count[c.code];
      std::string text;
      for (const auto& [op, n] : count) {
        char item[32];
        std::snprintf(item, sizeof item, " %02x:%d", op, n);
        text += item;
      }
      std::fprintf(stderr, "road_runner: opcodes%s\n", text.c_str());
    } else if (verb == "unplug" && bridge != nullptr) {
      bridge->Unplug();
    } else if (verb == "replug" && bridge != nullptr) {
      // A fresh MCU behind the same bus address.
      bridge.reset();
      Plug(true);
    } else {
      std::fprintf(stderr, "road_runner: ignored \"%s\"\n", line.c_str());
    }
  }
};

// Reads the control pipe until `stop` becomes readable.
void ReadControl(Rig* rig, std::string path, int stop) {
  // Opened for reading and writing, so that the open never waits for a
  // writer: an open for reading only blocks until the first writer comes,
  // and it would block inside umockdev's wrapper of open, which holds the
  // lock its ioctl server takes too (the whole testbed would stall). The
  // pipe never ends either: this end keeps a writer.
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    std::perror("road_runner: control pipe");
    return;
  }
  std::string pending;
  char buffer[256];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (!line.empty()) rig->Command(line);
    }
  }
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  std::string control;
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a == "--control" && i + 1 < argc) {
      control = argv[++i];
    } else {
      std::fprintf(stderr, "road_runner: unknown option %s\n", a.c_str());
      return 2;
    }
  }
  if (i >= argc || control.empty()) {
    std::fprintf(stderr, "usage: road_runner --control FIFO -- command [args...]\n");
    return 2;
  }
  // A fresh pipe: whatever an earlier run left there (a pipe, or a plain
  // file a writer made when no pipe was there) goes.
  unlink(control.c_str());
  if (mkfifo(control.c_str(), 0600) != 0) {
    std::perror("road_runner: mkfifo");
    return 2;
  }
  // The command inherits the preload and finds the pipe by this name (set
  // before any thread starts).
  setenv("FP_ROAD_CONTROL", control.c_str(), 1);
  const sigset_t set = usbtb::BlockCommandSignals({});

  int stop[2];
  if (pipe2(stop, O_CLOEXEC) != 0) {
    std::perror("road_runner: pipe");
    return 2;
  }
  auto rig = std::make_unique<Rig>();
  sesstest::ScreenOn(rig->testbed);
  rig->Plug(false);
  std::thread reader(ReadControl, rig.get(), control, stop[0]);

  const int status = usbtb::RunCommand("road_runner", argv + i, set, nullptr);
  unlink(control.c_str());
  // The simulated sensor ends before the testbed, whose folder goes with it.
  (void)!write(stop[1], "x", 1);
  reader.join();
  {
    std::lock_guard<std::mutex> lock(rig->mutex);
    rig->bridge.reset();
    rig->sensor.reset();
  }
  rig.reset();
  std::fflush(nullptr);
  return status;
}
