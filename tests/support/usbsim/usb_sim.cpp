#include "usb_sim.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <umockdev.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <stdexcept>

namespace usbsim {

struct UsbSim::Urb {
  UMockdevIoctlData* data = nullptr;    // the client's usbdevfs_urb
  UMockdevIoctlData* buffer = nullptr;  // its transfer buffer
  uint64_t clientAddr = 0;
  uint8_t endpoint = 0;
  bool done = false;
  ~Urb() {
    if (buffer != nullptr) g_object_unref(buffer);
    if (data != nullptr) g_object_unref(data);
  }
  usbdevfs_urb* view() { return reinterpret_cast<usbdevfs_urb*>(data->data); }
};

namespace {
// As a host controller with scatter-gather (xHCI): libusb then sends each
// bulk transfer as one URB. Transfers split into several URBs (hosts
// without it) are still served, see PumpLocked.
constexpr uint32_t kCapabilities = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                                   USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_BULK_SCATTER_GATHER |
                                   USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
constexpr int kSpeedFull = 2;  // USB_SPEED_FULL
constexpr auto kEmptyReapHold = std::chrono::milliseconds(1);

// The ioctl argument arrives as the raw pointer value; the memory it points
// to is fetched from the client with a resolve.
UMockdevIoctlData* Resolve(UMockdevIoctlData* arg, size_t len) {
  GError* error = nullptr;
  UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, len, &error);
  if (error != nullptr) g_error_free(error);
  return d;
}

uint32_t ReadU32(UMockdevIoctlData* arg) {
  uint32_t v = 0xffffffffu;
  UMockdevIoctlData* d = Resolve(arg, sizeof v);
  if (d != nullptr) {
    std::memcpy(&v, d->data, sizeof v);
    g_object_unref(d);
  }
  return v;
}

uint64_t RawArg(UMockdevIoctlData* arg) {
  uint64_t v = 0;
  if (arg->data_len >= static_cast<int>(sizeof v)) std::memcpy(&v, arg->data, sizeof v);
  return v;
}
}  // namespace

UsbSim::UsbSim(usbtb::UsbTestbed& testbed, std::shared_ptr<DeviceModel> model, bool announce)
    : testbed_(testbed), model_(std::move(model)) {
  device_ = testbed_.AddDevice(0, announce);
  handler_ = umockdev_ioctl_base_new();
  g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(OnIoctlThunk), this);
  Attach();
  heldThread_ = std::thread([this] { HeldLoop(); });
  model_->SetWake([this] { Pump(); });
}

void UsbSim::HeldLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!quit_) {
    if (held_.empty()) {
      heldCv_.wait(lock);
      continue;
    }
    auto deadline = held_.front().deadline;
    if (std::chrono::steady_clock::now() < deadline) {
      heldCv_.wait_until(lock, deadline);
      continue;
    }
    HeldReap h = held_.front();
    held_.pop_front();
    umockdev_ioctl_client_complete(h.reaper.client, -1, EAGAIN);
    g_object_unref(h.reaper.arg);
    g_object_unref(h.reaper.client);
  }
}

UsbSim::~UsbSim() {
  model_->SetWake(nullptr);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    FailAllLocked(-ENODEV);
    for (HeldReap& h : held_) {
      umockdev_ioctl_client_complete(h.reaper.client, -1, EAGAIN);
      g_object_unref(h.reaper.arg);
      g_object_unref(h.reaper.client);
    }
    held_.clear();
    quit_ = true;
  }
  heldCv_.notify_all();
  heldThread_.join();
  Detach();
  g_object_unref(handler_);
  std::lock_guard<std::mutex> lock(mutex_);
  for (Urb* u : done_) delete u;
  done_.clear();
  BuryLocked(true);
}

void UsbSim::Attach() {
  GError* error = nullptr;
  if (!umockdev_testbed_attach_ioctl(testbed_.raw(), device_.devNode.c_str(), handler_, &error)) {
    std::string msg = error ? error->message : "unknown";
    if (error) g_error_free(error);
    throw std::runtime_error("attach_ioctl: " + msg);
  }
}

void UsbSim::Detach() {
  GError* error = nullptr;
  if (!umockdev_testbed_detach_ioctl(testbed_.raw(), device_.devNode.c_str(), &error) && error)
    g_error_free(error);
}

uint32_t UsbSim::ClaimedInterfaces() {
  std::lock_guard<std::mutex> lock(mutex_);
  return claimed_;
}

bool UsbSim::InUrbPending() {
  std::lock_guard<std::mutex> lock(mutex_);
  return !pendingIn_.empty();
}

void UsbSim::Unplug() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!plugged_) return;
    plugged_ = false;
    ++generation_;
    FailAllLocked(-ENODEV);
    claimed_ = 0;
  }
  testbed_.RemoveDevice(device_);
}

void UsbSim::Replug() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (plugged_) return;
    // Served from the moment the node exists: umockdev announces the
    // device while adding it, and the host may open it at once.
    plugged_ = true;
    inHalted_ = false;
    inShortEnd_ = false;
  }
  testbed_.AddDevice(device_.devnum, false);
}

int UsbSim::OnIoctlThunk(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self) {
  return static_cast<UsbSim*>(self)->OnIoctl(client) ? TRUE : FALSE;
}

bool UsbSim::OnIoctl(UMockdevIoctlClient* client) {
  stats_.ioctls++;
  const unsigned long request = umockdev_ioctl_client_get_request(client);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  bool plugged;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    plugged = plugged_;
  }
  // Reaping still works after a departure (the host collects its failed
  // URBs); everything else reports the device gone.
  if (!plugged && request != USBDEVFS_REAPURB && request != USBDEVFS_REAPURBNDELAY &&
      request != USBDEVFS_DISCARDURB) {
    umockdev_ioctl_client_complete(client, -1, ENODEV);
    return true;
  }
  switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
      uint32_t caps = kCapabilities;
      UMockdevIoctlData* d = Resolve(arg, sizeof caps);
      if (d == nullptr) {
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return true;
      }
      std::memcpy(d->data, &caps, sizeof caps);
      umockdev_ioctl_client_complete(client, 0, 0);
      g_object_unref(d);
      return true;
    }
    case USBDEVFS_GET_SPEED:
      umockdev_ioctl_client_complete(client, kSpeedFull, 0);
      return true;
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_RELEASEINTERFACE: {
      uint32_t iface = ReadU32(arg);
      if (iface > 1) {
        umockdev_ioctl_client_complete(client, -1, ENOENT);
        return true;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      if (request == USBDEVFS_CLAIMINTERFACE) {
        claimed_ |= 1u << iface;
        stats_.claims++;
      } else {
        if ((claimed_ & (1u << iface)) == 0) {
          umockdev_ioctl_client_complete(client, -1, EINVAL);
          return true;
        }
        claimed_ &= ~(1u << iface);
        stats_.releases++;
      }
      umockdev_ioctl_client_complete(client, 0, 0);
      return true;
    }
    case USBDEVFS_GETDRIVER:
    case USBDEVFS_IOCTL:  // disconnect / connect of a kernel driver
      umockdev_ioctl_client_complete(client, -1, ENODATA);
      return true;
    case USBDEVFS_DISCONNECT_CLAIM: {
      uint32_t iface = ReadU32(arg);
      std::lock_guard<std::mutex> lock(mutex_);
      claimed_ |= 1u << (iface & 31);
      stats_.claims++;
      umockdev_ioctl_client_complete(client, 0, 0);
      return true;
    }
    case USBDEVFS_RESET:
      stats_.resets++;
      umockdev_ioctl_client_complete(client, 0, 0);
      return true;
    case USBDEVFS_CLEAR_HALT: {
      stats_.clearHalts++;
      std::lock_guard<std::mutex> lock(mutex_);
      if ((ReadU32(arg) & 0x80) != 0) inHalted_ = false;
      umockdev_ioctl_client_complete(client, 0, 0);
      return true;
    }
    case USBDEVFS_SUBMITURB:
      HandleSubmit(client, arg);
      return true;
    case USBDEVFS_REAPURB:
      HandleReap(client, arg, true);
      return true;
    case USBDEVFS_REAPURBNDELAY:
      HandleReap(client, arg, false);
      return true;
    case USBDEVFS_DISCARDURB:
      HandleDiscard(client, arg);
      return true;
    default:
      umockdev_ioctl_client_complete(client, -1, ENOTTY);
      return true;
  }
}

void UsbSim::HandleSubmit(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  stats_.submitted++;
  // The argument points to the URB; its buffer is one more pointer away.
  UMockdevIoctlData* urbData = Resolve(arg, sizeof(usbdevfs_urb));
  if (urbData == nullptr) {
    umockdev_ioctl_client_complete(client, -1, EFAULT);
    return;
  }
  GError* error = nullptr;
  const int length = reinterpret_cast<usbdevfs_urb*>(urbData->data)->buffer_length;
  UMockdevIoctlData* buf =
      length > 0 ? umockdev_ioctl_data_resolve(urbData, offsetof(usbdevfs_urb, buffer), static_cast<size_t>(length),
                                               &error)
                 : nullptr;
  if (error != nullptr) g_error_free(error);
  if (buf == nullptr) {
    g_object_unref(urbData);
    umockdev_ioctl_client_complete(client, -1, length > 0 ? EFAULT : EINVAL);
    return;
  }
  auto* urb = new Urb;
  urb->data = urbData;
  urb->buffer = buf;
  urb->clientAddr = urbData->client_addr;
  urb->endpoint = urb->view()->endpoint;
  if (urb->view()->type != USBDEVFS_URB_TYPE_BULK || (urb->endpoint != 0x81 && urb->endpoint != 0x01)) {
    delete urb;
    umockdev_ioctl_client_complete(client, -1, EINVAL);
    return;
  }
  if ((urb->endpoint & 0x80) != 0) {
    stats_.submittedIn++;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      pendingIn_.push_back(urb);
    }
    umockdev_ioctl_client_complete(client, 0, 0);
    Pump();
    return;
  }
  stats_.submittedOut++;
  Bytes out(buf->data, buf->data + urb->view()->buffer_length);
  // The submit returns first, as the kernel's does; the model then sees
  // the bytes and the URB completes with its verdict.
  umockdev_ioctl_client_complete(client, 0, 0);
  int status = model_->OnBulkOut(out);
  std::lock_guard<std::mutex> lock(mutex_);
  FinishLocked(urb, status, nullptr, status == 0 ? out.size() : 0);
  PumpLocked();
}

void UsbSim::FinishLocked(Urb* urb, int status, const uint8_t* data, size_t len) {
  usbdevfs_urb* u = urb->view();
  if (data != nullptr && len > 0) std::memcpy(urb->buffer->data, data, len);
  u->status = status;
  u->actual_length = static_cast<int>(len);
  urb->done = true;
  done_.push_back(urb);
}

void UsbSim::AnswerReaperLocked(UMockdevIoctlClient* client, UMockdevIoctlData* slot) {
  Urb* urb = done_.front();
  done_.pop_front();
  // slot is the client's URB pointer (resolved when the reap came in): make
  // it name the finished URB, whose status, length and buffer travel back
  // with the completion.
  umockdev_ioctl_data_set_ptr(slot, 0, urb->data);
  stats_.reaped++;
  umockdev_ioctl_client_complete(client, 0, 0);
  // The completion is written back to the client asynchronously: keep the
  // URB's data alive for a while.
  graveyard_.push_back(Grave{urb, std::chrono::steady_clock::now()});
  BuryLocked(false);
}

void UsbSim::BuryLocked(bool all) {
  const auto limit = std::chrono::steady_clock::now() - std::chrono::seconds(2);
  while (!graveyard_.empty() && (all || graveyard_.front().when < limit)) {
    delete graveyard_.front().urb;
    graveyard_.pop_front();
  }
}

void UsbSim::HandleReap(UMockdevIoctlClient* client, UMockdevIoctlData* arg, bool block) {
  // Client memory is read only here, on umockdev's thread: a reap that is
  // answered later (from any thread) only sets the resolved pointer and
  // completes.
  UMockdevIoctlData* slot = Resolve(arg, sizeof(void*));
  if (slot == nullptr) {
    umockdev_ioctl_client_complete(client, -1, EFAULT);
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (!done_.empty()) {
    AnswerReaperLocked(client, slot);
    g_object_unref(slot);
    return;
  }
  if (!plugged_) {
    g_object_unref(slot);
    umockdev_ioctl_client_complete(client, -1, ENODEV);
    return;
  }
  Reaper r{static_cast<UMockdevIoctlClient*>(g_object_ref(client)), slot};
  if (!block) {
    stats_.emptyReaps++;
    held_.push_back(HeldReap{r, std::chrono::steady_clock::now() + kEmptyReapHold});
    heldCv_.notify_all();
    return;
  }
  reapers_.push_back(r);
}

void UsbSim::HandleDiscard(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  // The argument is the URB's address in the client, not data to read.
  const uint64_t addr = RawArg(arg);
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = pendingIn_.begin(); it != pendingIn_.end(); ++it) {
    if ((*it)->clientAddr == addr) {
      Urb* urb = *it;
      pendingIn_.erase(it);
      stats_.discarded++;
      FinishLocked(urb, -ENOENT, nullptr, 0);
      umockdev_ioctl_client_complete(client, 0, 0);
      PumpLocked();
      return;
    }
  }
  umockdev_ioctl_client_complete(client, -1, EINVAL);
}

void UsbSim::Pump() {
  std::lock_guard<std::mutex> lock(mutex_);
  PumpLocked();
}

void UsbSim::PumpLocked() {
  while (plugged_ && !inHalted_) {
    // After a short read the rest of that transfer's URBs (marked as its
    // continuation) take no data: the host discards them. The next transfer
    // starts with a URB without the mark.
    Urb* urb = nullptr;
    for (auto it = pendingIn_.begin(); it != pendingIn_.end(); ++it) {
      const bool continuation = ((*it)->view()->flags & USBDEVFS_URB_BULK_CONTINUATION) != 0;
      if (inShortEnd_ && continuation) continue;
      inShortEnd_ = false;
      urb = *it;
      break;
    }
    if (urb == nullptr) break;
    InItem item;
    if (!model_->PopIn(&item)) break;
    for (auto it = pendingIn_.begin(); it != pendingIn_.end(); ++it) {
      if (*it == urb) {
        pendingIn_.erase(it);
        break;
      }
    }
    if (item.status != 0) {
      if (item.status == -EPIPE) inHalted_ = true;
      inShortEnd_ = true;
      FinishLocked(urb, item.status, nullptr, 0);
      continue;
    }
    const size_t room = static_cast<size_t>(urb->view()->buffer_length);
    const size_t n = item.bytes.size() < room ? item.bytes.size() : room;
    FinishLocked(urb, 0, item.bytes.data(), n);
    if (n < room) inShortEnd_ = true;
    if (n < item.bytes.size()) {
      // A read larger than the URB continues in the next one.
      model_->PushFrontIn(InItem{Bytes(item.bytes.begin() + static_cast<long>(n), item.bytes.end()), 0});
    }
  }
  while (!held_.empty() && !done_.empty()) {
    HeldReap h = held_.front();
    held_.pop_front();
    AnswerReaperLocked(h.reaper.client, h.reaper.arg);
    g_object_unref(h.reaper.arg);
    g_object_unref(h.reaper.client);
  }
  while (!reapers_.empty() && !done_.empty()) {
    Reaper r = reapers_.front();
    reapers_.pop_front();
    AnswerReaperLocked(r.client, r.arg);
    g_object_unref(r.arg);
    g_object_unref(r.client);
  }
  if (!plugged_) {
    while (!reapers_.empty()) {
      Reaper r = reapers_.front();
      reapers_.pop_front();
      umockdev_ioctl_client_complete(r.client, -1, ENODEV);
      g_object_unref(r.arg);
      g_object_unref(r.client);
    }
  }
}

void UsbSim::FailAllLocked(int status) {
  while (!pendingIn_.empty()) {
    Urb* urb = pendingIn_.front();
    pendingIn_.pop_front();
    FinishLocked(urb, status, nullptr, 0);
  }
  PumpLocked();
}

}  // namespace usbsim
