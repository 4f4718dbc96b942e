/*
 * Stands in for the MCU link by handing out two plain functions that forward to the current
 * instance. A command is recorded first, then answered from its opcode's queue, then from its
 * handler, and otherwise fails with 0. Attached models supply handlers through raw pointers and
 * must outlive the link's use. Resets go into the same record, so tests can check their order
 * among the commands.
 */
#include "scripted_link.h"

#include <cstring>

#include "mcu/mcu_context.h"

namespace mcufwsim {

namespace {
// The link's functions carry no object pointer, so the thunks find their instance here. The
// instance built last takes the place.
ScriptedLink* g_current = nullptr;
}  // namespace

ScriptedLink::ScriptedLink() : link_{SendThunk, ResetThunk} { g_current = this; }

ScriptedLink::~ScriptedLink() {
  // An older instance that goes away must not unhook a newer one.
  if (g_current == this) g_current = nullptr;
}

void ScriptedLink::Queue(uint8_t cmd, std::vector<Answer> answers) {
  for (auto& a : answers) queued_[cmd].push_back(std::move(a));
}

void ScriptedLink::Handle(uint8_t cmd, Handler handler) { handlers_[cmd] = std::move(handler); }

void ScriptedLink::QueueResets(std::vector<bool> results) {
  for (bool r : results) resets_queued_.push_back(r);
}

void ScriptedLink::Attach(FwModel* fw) {
  // Kept besides the handlers because Reset has to restart the model.
  fw_ = fw;
  Handle(0xA8, [fw](const Bytes&) { return Answer{true, fw->OnVersion()}; });
  Handle(0xA4, [fw](const Bytes& p) { return Answer{true, fw->OnErase(p)}; });
  Handle(0xF0, [fw](const Bytes& p) {
    Answer a;
    a.ok = fw->OnFrame(p, &a.reply);
    return a;
  });
  Handle(0xF4, [fw](const Bytes& p) { return Answer{true, fw->OnCheck(p)}; });
}

void ScriptedLink::Attach(KeyStore* keys) {
  Handle(0xE4, [keys](const Bytes& p) { return Answer{true, keys->OnRead(p)}; });
  Handle(0xE0, [keys](const Bytes& p) { return Answer{true, keys->OnWrite(p)}; });
}

size_t ScriptedLink::Count(uint8_t cmd) const {
  size_t n = 0;
  for (const Sent& s : sent_) n += s.cmd == cmd ? 1 : 0;
  return n;
}

u32 ScriptedLink::SendThunk(McuContext* ctx, u16 cmd, const u8* payload, u32 length, u8* reply, u32* replySize,
                            u32 ackMs, u32 dataMs) {
  return g_current != nullptr ? g_current->Send(ctx, cmd, payload, length, reply, replySize, ackMs, dataMs) : 0;
}

u32 ScriptedLink::ResetThunk(McuContext* ctx) { return g_current != nullptr ? g_current->Reset(ctx) : 0; }

u32 ScriptedLink::Send(McuContext* ctx, u16 cmd, const u8* payload, u32 length, u8* reply, u32* replySize,
                       u32 ackMs, u32 dataMs) {
  const uint8_t code = static_cast<uint8_t>(cmd & 0xFF);
  const Bytes data(payload, payload + length);
  // Recorded before an answer is sought, so commands that fail are counted as well.
  sent_.push_back(Sent{code, data, ackMs, dataMs, ctx != nullptr ? ctx->io.dataInTimeoutMs : 0});
  Answer answer{false, {}};
  auto q = queued_.find(code);
  // A used-up queue falls through to the handler: with two answers queued for 0xA8 and a model
  // attached, the third request reaches the model.
  if (q != queued_.end() && !q->second.empty()) {
    answer = q->second.front();
    q->second.pop_front();
  } else if (auto h = handlers_.find(code); h != handlers_.end()) {
    answer = h->second(data);
  }
  if (!answer.ok) return 0;
  // A reply that is not awaited is not delivered; one that does not fit
  // fails the request, as on the hub.
  if (reply != nullptr && replySize != nullptr && dataMs != 0) {
    // On entry replySize holds the buffer's room; it is changed only when the reply fits.
    if (answer.reply.size() > *replySize) return 0;
    if (!answer.reply.empty()) memcpy(reply, answer.reply.data(), answer.reply.size());
    *replySize = static_cast<u32>(answer.reply.size());
  }
  return 1;
}

u32 ScriptedLink::Reset(McuContext* ctx) {
  ++resets_;
  // Listed as an ordinary command, so Count(0xA2) includes the resets made through the link.
  sent_.push_back(Sent{0xA2, Bytes{0x02, 0x32}, 0, 0, ctx != nullptr ? ctx->io.dataInTimeoutMs : 0});
  bool back = true;
  if (!resets_queued_.empty()) {
    back = resets_queued_.front();
    resets_queued_.pop_front();
  }
  // A reset queued as false leaves the model as it was, and the caller gets 0.
  if (back && fw_ != nullptr) fw_->Restart();
  return back ? 1 : 0;
}

Bytes ProductionReply(uint8_t status, uint32_t type, const Bytes& data) {
  Bytes b{status};
  PutLe32(&b, type);
  PutLe32(&b, static_cast<uint32_t>(data.size()));
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

}  // namespace mcufwsim
