// Run by the usbsim process test: finds the simulated bridge through libusb
// in another process, writes to it and reads the echo back.
#include <libusb.h>

#include <cstdio>
#include <cstring>

int main() {
  libusb_context* ctx = nullptr;
  if (libusb_init(&ctx) != 0) return 10;
  libusb_device_handle* h = libusb_open_device_with_vid_pid(ctx, 0x27c6, 0x5111);
  if (h == nullptr) return 11;
  if (libusb_claim_interface(h, 0) != 0) return 12;
  unsigned char out[64];
  for (int i = 0; i < 64; ++i) out[i] = static_cast<unsigned char>(i);
  int moved = 0;
  if (libusb_bulk_transfer(h, 0x01, out, 64, &moved, 1000) != 0 || moved != 64) return 13;
  unsigned char in[32768];
  int got = 0;
  if (libusb_bulk_transfer(h, 0x81, in, sizeof in, &got, 1000) != 0) return 14;
  if (got != 64 || std::memcmp(in, out, 64) != 0) return 15;
  libusb_release_interface(h, 0);
  libusb_close(h);
  libusb_exit(ctx);
  std::puts("echo ok");
  return 0;
}
