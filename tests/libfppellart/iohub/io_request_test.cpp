// Requests, reply reassembly and the I/O head accessors.
#include <gtest/gtest.h>

#include "common/fp_context.h"
#include "iohub/io_request.h"
#include "log_capture.h"

namespace {

TEST(IoRequest, EventsFollowTheTimeouts) {
  struct Case {
    uint32_t ack, data;
    bool hasAck, hasData;
  } cases[] = {{0, 0, false, false}, {200, 0, true, false}, {0, 1500, false, true}, {200, 1500, true, true}};
  for (const auto& c : cases) {
    IoRequest* r = IoRequestCreate(IO_REQUEST_MCU_SEND_CMD, 0x20, 0, nullptr, 5, nullptr, 7, 0, c.ack, c.data, 0x20);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->ack != nullptr, c.hasAck);
    EXPECT_EQ(r->dataIn != nullptr, c.hasData);
    EXPECT_EQ(r->processed != nullptr, c.hasData);
    EXPECT_EQ(r->outLen, 0u);  // no buffer, no length
    EXPECT_EQ(r->inLen, 0u);
    EXPECT_EQ(r->refCount, 1);
    EXPECT_EQ(r->status, 0);
    IoRequestAddRef(r);
    IoRequestRelease(r);
    IoRequestRelease(r);  // destroys
  }
}

TEST(IoRequest, ExpectedCommandOnlyForCommandsAnsweredOtherwise) {
  struct Case {
    uint16_t cmd;
    uint32_t expect;
  } cases[] = {{0x00, 0}, {0x80, 0}, {0x82, 0}, {0x8F, 0}, {0xC0, 0}, {0xC4, 0}, {0xCF, 0},
               {0xAE, 0}, {0x20, 0x20}, {0xD2, 0x20}, {0xA8, 0xA8}, {0x90, 0x90}, {0x36, 0x36}};
  for (const auto& c : cases) {
    IoRequest* r = IoRequestCreate(IO_REQUEST_MCU_SEND_CMD, c.cmd, 0, nullptr, 0, nullptr, 0, 0, 0, 0,
                                   c.cmd == 0xD2 ? 0x20 : c.cmd);
    EXPECT_EQ(r->expectCmd, c.expect) << std::hex << c.cmd;
    IoRequestRelease(r);
  }
}

TEST(DataIn, Reassembly) {
  LogCapture log;
  DataIn* d = DataInMalloc();
  ASSERT_NE(d, nullptr);
  uint8_t chunk[100];
  for (int i = 0; i < 100; ++i) chunk[i] = static_cast<uint8_t>(i);
  // Not initialised.
  EXPECT_EQ(DataInWrite(d, chunk, 4), 0u);
  EXPECT_TRUE(log.Contains("not inited"));

  ASSERT_EQ(DataInInit(d, 0xA8, 64, nullptr, 0), 1u);
  EXPECT_EQ(DataInWrite(d, chunk, 10), 1u);
  EXPECT_EQ(DataInWrite(d, chunk, 100), 1u);  // 54 fit
  EXPECT_EQ(d->received, 64u);
  EXPECT_TRUE(log.Contains("truncate package"));
  EXPECT_EQ(d->buffer[10], 0);
  EXPECT_EQ(d->buffer[63], 53);
  EXPECT_EQ(DataInWrite(d, chunk, 5), 1u);
  EXPECT_EQ(d->received, 64u);

  // Clearing keeps the buffer; a smaller reply reuses it.
  uint8_t* buffer = d->buffer;
  DataInClear(d);
  EXPECT_EQ(d->cmd, 0);
  EXPECT_EQ(d->total, 0u);
  ASSERT_EQ(DataInInit(d, 0x20, 16, chunk, 8), 1u);
  EXPECT_EQ(d->buffer, buffer);
  EXPECT_EQ(d->capacity, 64u);
  EXPECT_EQ(d->received, 8u);
  // A larger one grows it.
  ASSERT_EQ(DataInInit(d, 0x20, 4096, nullptr, 0), 1u);
  EXPECT_EQ(d->capacity, 4096u);
  EXPECT_EQ(DataInWrite(d, chunk, 100), 1u);
  EXPECT_EQ(d->received, 100u);
  DataInFree(d);

  log.Clear();
  EXPECT_EQ(DataInWrite(nullptr, chunk, 1), 0u);
  EXPECT_TRUE(log.Contains("invalid param"));
}

TEST(DevIoParam, AccessorsCheckTheTag) {
  LogCapture log;
  DevIoParam good{DEV_IO_PARAM_TAG, reinterpret_cast<IoHub*>(0x10), 200, 1500};
  EXPECT_EQ(DynCast(&good), &good);
  EXPECT_EQ(GetIoHub(&good), reinterpret_cast<IoHub*>(0x10));
  EXPECT_EQ(GetAckTimeout(&good), 200u);
  EXPECT_EQ(GetDataInTimeout(&good), 1500u);
  DevIoParam bad = good;
  bad.tag = 0x12345678;
  EXPECT_EQ(GetAckTimeout(&bad), 0u);
  EXPECT_TRUE(log.Contains("bad ptr"));
  EXPECT_TRUE(log.Contains(" -->failed"));
  EXPECT_EQ(GetIoHub(nullptr), nullptr);
  EXPECT_EQ(GetDataInTimeout(nullptr), 0u);
  EXPECT_TRUE(log.Contains("invalid param"));
}

TEST(RawWrite, NeedsAReader) {
  uint8_t b[1] = {0};
  EXPECT_EQ(IoUsbWriteRaw(nullptr, nullptr, b, 1), 0u);
  EXPECT_EQ(IoAlwaysTrue(), 1u);
}

// The raw write of the device configuration: over the USB reader while that
// switch is on, reported as done without sending while the other switch is
// on, else not supported.
TEST(RawWrite, FollowsTheDeviceConfiguration) {
  LogCapture log;
  const DeviceConfig saved = g_deviceConfig;
  uint8_t b[1] = {0};
  g_deviceConfig.usbReader = 1;
  EXPECT_EQ(__WriteRaw(nullptr, nullptr, b, 1), 0u);  // the USB path needs a reader
  g_deviceConfig.usbReader = 0;
  g_deviceConfig.resetOnTlsFail = 1;
  EXPECT_EQ(__WriteRaw(nullptr, nullptr, b, 1), 1u);
  g_deviceConfig.resetOnTlsFail = 0;
  EXPECT_EQ(__WriteRaw(nullptr, nullptr, b, 1), 0u);
  EXPECT_TRUE(log.Contains("not supported"));
  g_deviceConfig = saved;
}

// A reply is never written past the buffer it has, whatever its announced
// length says.
TEST(DataIn, WriteStaysWithinTheBuffer) {
  LogCapture log;
  DataIn* d = DataInMalloc();
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(DataInInit(d, 0x20, 16, nullptr, 0), 1u);
  // The announced length grew without the buffer (as after a failed growth).
  d->total = 64;
  uint8_t chunk[64];
  memset(chunk, 0x5A, sizeof(chunk));
  EXPECT_EQ(DataInWrite(d, chunk, 64), 1u);
  EXPECT_EQ(d->received, 16u);
  EXPECT_TRUE(log.Contains("truncate package"));
  DataInFree(d);
}

}  // namespace
