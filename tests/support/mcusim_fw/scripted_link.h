// A scripted MCU behind the firmware-update and key-provisioning link: each
// command is answered from a table (queued answers per opcode, then a
// handler per opcode); a command nobody answers fails like a link that
// timed out. Every command and reset is recorded. One instance at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <vector>

#include "fw_model.h"
#include "key_store.h"
#include "mcufw/mcu_fwupdate.h"

namespace mcufwsim {

struct Answer {
  bool ok = true;  // false: the command failed on the link
  Bytes reply;
};

struct Sent {
  uint8_t cmd;
  Bytes payload;
  uint32_t ackMs;
  uint32_t dataMs;
  // The context's own data-in time-out when the command went out: what any
  // other command on the link would wait.
  uint32_t contextDataMs;
};

class ScriptedLink {
 public:
  using Handler = std::function<Answer(const Bytes& payload)>;

  ScriptedLink();
  ~ScriptedLink();
  ScriptedLink(const ScriptedLink&) = delete;
  ScriptedLink& operator=(const ScriptedLink&) = delete;

  const McuFwLink* Link() const { return &link_; }

  // Answers taken in order before the opcode's handler is asked.
  void Queue(uint8_t cmd, std::vector<Answer> answers);
  void Handle(uint8_t cmd, Handler handler);
  // Results of the next resets (default: the MCU comes back).
  void QueueResets(std::vector<bool> results);
  // Answers the firmware commands (0xA8, 0xA4, 0xF0, 0xF4) from the model;
  // a reset that comes back restarts it.
  void Attach(FwModel* fw);
  // Answers the production commands (0xE4, 0xE0) from the store.
  void Attach(KeyStore* keys);

  const std::vector<Sent>& SentCommands() const { return sent_; }
  size_t Count(uint8_t cmd) const;
  int Resets() const { return resets_; }

 private:
  static u32 SendThunk(McuContext* ctx, u16 cmd, const u8* payload, u32 length, u8* reply, u32* replySize, u32 ackMs,
                       u32 dataMs);
  static u32 ResetThunk(McuContext* ctx);
  u32 Send(McuContext* ctx, u16 cmd, const u8* payload, u32 length, u8* reply, u32* replySize, u32 ackMs,
           u32 dataMs);
  u32 Reset(McuContext* ctx);

  McuFwLink link_;
  std::map<uint8_t, std::deque<Answer>> queued_;
  std::map<uint8_t, Handler> handlers_;
  std::deque<bool> resets_queued_;
  FwModel* fw_ = nullptr;
  std::vector<Sent> sent_;
  int resets_ = 0;
};

// A production read reply: status, header (type, length), data.
Bytes ProductionReply(uint8_t status, uint32_t type, const Bytes& data);

}  // namespace mcufwsim
