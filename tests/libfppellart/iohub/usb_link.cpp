/*
 * Carries hub commands through the USB reader to a simulated device and brings its answers back.
 * SendCmd frames a command, WriteRaw cuts it into packets, OnBulkOut rebuilds the frame and queues
 * the answer, and Listener passes those reads to the hub. A half-built frame lives in need_ and
 * pending_ between packets.
 */
#include "usb_link.h"

#include <cstring>
#include <stdexcept>

namespace hublink {

int ProtocolModel::OnBulkOut(const Bytes& bytes) {
  packets_++;
  Responder responder;
  Bytes frame;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Zero means no frame is open, so this packet must begin with the header.
    if (need_ == 0) {
      if (bytes.size() < 3) return 0;
      need_ = 3 + (static_cast<size_t>(bytes[1]) | static_cast<size_t>(bytes[2]) << 8);
      pending_.clear();
    }
    // Stopping at the frame's end drops the zero fill: a 70-byte payload makes need_ 73, so the
    // first packet gives 64 bytes and the second only 9.
    const size_t take = std::min(bytes.size(), need_ - pending_.size());
    pending_.insert(pending_.end(), bytes.begin(), bytes.begin() + static_cast<long>(take));
    if (pending_.size() < need_) return 0;
    frame.swap(pending_);
    need_ = 0;
    // Copied under the lock but called after its release, so a responder may itself call
    // SetResponder.
    responder = responder_;
  }
  if (!responder) return 0;
  Bytes reply;
  const uint8_t cmd = frame[0];
  if (!responder(cmd, Bytes(frame.begin() + 3, frame.end()), &reply)) return 0;
  PushIn(Bytes{kAck});
  Bytes msg{cmd};
  msg.insert(msg.end(), reply.begin(), reply.end());
  PushIn(std::move(msg));
  return 0;
}

void ProtocolModel::SetResponder(Responder r) {
  std::lock_guard<std::mutex> lock(mutex_);
  responder_ = std::move(r);
}

namespace {
uint32_t ReadRawUnused(void*, void*, uint8_t*, uint32_t, uint64_t) { return 0; }
uint32_t WriteTlsUnused(void*, void*, const uint8_t*, uint32_t) { return 0; }
}  // namespace

const McuIo UsbLink::kIo = {ReadRawUnused, UsbLink::WriteRaw, UsbLink::SendCmd, WriteTlsUnused};

UsbLink::UsbLink(usbtb::UsbTestbed& testbed) {
  model_ = std::make_shared<ProtocolModel>();
  sim_ = std::make_unique<usbsim::UsbSim>(testbed, model_);
  if (UsbReader_malloc(&reader_) != 0 ||
      UsbReader_init(reader_, usbtb::kVendorId, usbtb::kProductId, 0, 0x81, 0x01, &errors_) != 0)
    throw std::runtime_error("reader init failed");
  hub_ = IoHubCreate(reader_);
  IoHubSetIo(hub_, &kIo, sizeof kIo, this);
  // Listener uses hub_, so the hub is set up before the reader starts.
  UsbReader_setListener(reader_, Listener, this);
  UsbReader_start(reader_);
}

UsbLink::~UsbLink() {
  IoHubStop(hub_);
  // Must precede IoHubFree, since Listener calls into hub_.
  UsbReader_stop(reader_);
  IoHubFree(hub_);
  UsbReader_free(reader_);
  sim_.reset();
}

void UsbLink::SetRawSink(std::function<void(const uint8_t*, uint32_t)> sink) {
  std::lock_guard<std::mutex> lock(sinkMutex_);
  rawSink_ = std::move(sink);
}

void UsbLink::Listener(uint8_t type, uint8_t* data, uint32_t length, void* context) {
  auto* self = static_cast<UsbLink*>(context);
  if (type != USB_READER_EVT_DATA || length == 0) return;
  {
    // The sink runs with this mutex held, so it must not call SetRawSink. While one is set,
    // acknowledgements and replies do not reach the hub.
    std::lock_guard<std::mutex> lock(self->sinkMutex_);
    if (self->rawSink_) {
      self->rawSink_(data, length);
      return;
    }
  }
  if (data[0] == kAck) {
    IoHubNotifyAck(self->hub_);
    return;
  }
  IoRequest* request = nullptr;
  IoHubNotifyDataIn(self->hub_, data[0], &request);
  if (request == nullptr) return;
  if (IoRequestGetStatus(request) == IO_STATUS_OK)
    IoHubNotifyDataProcessed(self->hub_, request, data[0], data + 1, length - 1);
  IoRequestRelease(request);
}

// A failed packet returns 0 although earlier ones have already gone out.
uint32_t UsbLink::WriteRaw(void*, void* target, const uint8_t* out, uint32_t outLen) {
  // One 64-byte packet at a time, the last one zero-filled.
  for (uint32_t off = 0; off < outLen; off += 64) {
    uint8_t packet[64] = {0};
    const uint32_t n = std::min<uint32_t>(64, outLen - off);
    std::memcpy(packet, out + off, n);
    if (IoUsbWriteRaw(nullptr, target, packet, 64) == 0) return 0;
  }
  return 1;
}

// Only the low byte of cmd is sent, and a length of 300 goes out as 2C 01.
uint32_t UsbLink::SendCmd(void* ctx, void* target, uint16_t cmd, const uint8_t* out, uint16_t outLen, uint32_t) {
  Bytes frame{static_cast<uint8_t>(cmd), static_cast<uint8_t>(outLen & 0xff), static_cast<uint8_t>(outLen >> 8)};
  if (out != nullptr) frame.insert(frame.end(), out, out + outLen);
  return WriteRaw(ctx, target, frame.data(), static_cast<uint32_t>(frame.size()));
}

}  // namespace hublink
