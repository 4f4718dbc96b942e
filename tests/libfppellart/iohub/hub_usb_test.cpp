// The I/O hub over the real USB reader and the simulated bridge: commands
// go out as 64-byte packets from the issuing thread while the reader thread
// reads, and replies come back through the hub's notify operations.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "usb_link.h"

namespace {

using hublink::Bytes;

class HubUsbTest : public ::testing::Test {
 protected:
  // Declared before link_, which is built on it, so it is constructed first and destroyed last.
  usbtb::UsbTestbed testbed_;
  hublink::UsbLink link_{testbed_};
};

TEST_F(HubUsbTest, CommandsGoOutInPacketsAndRepliesComeBack) {
  link_.model().SetResponder([](uint8_t cmd, const Bytes& payload, Bytes* reply) {
    *reply = payload;  // echo
    reply->push_back(cmd);
    return true;
  });
  // With three bytes added to the payload, 61 fills one 64-byte packet exactly and 62 spills into
  // a second; 200 makes 203 bytes and takes four.
  for (size_t size : {size_t{0}, size_t{1}, size_t{61}, size_t{62}, size_t{200}}) {
    SCOPED_TRACE(size);
    Bytes payload(size);
    // The bytes start at the size, so a reply left over from the previous round would not match.
    for (size_t i = 0; i < size; ++i) payload[i] = static_cast<uint8_t>(i + size);
    Bytes buf(256, 0);
    uint32_t got = static_cast<uint32_t>(buf.size());
    const size_t before = link_.model().Packets();
    ASSERT_EQ(IoHubMcuSendCmd(link_.hub(), 0xA8, payload.data(), static_cast<uint32_t>(size), buf.data(), &got, 200,
                              1500),
              1u);
    ASSERT_EQ(got, size + 1);
    Bytes expect = payload;
    expect.push_back(0xA8);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + got), expect);
    EXPECT_EQ(link_.model().Packets() - before, (size + 3 + 63) / 64);
  }
}

TEST_F(HubUsbTest, SilentBridgeIsRetriedAndUnpluggedBridgeFailsAtOnce) {
  link_.model().SetResponder([](uint8_t, const Bytes&, Bytes*) { return false; });
  IoHubEnableRetry(link_.hub(), 1);
  uint8_t p = 0;
  // Only the acknowledgement is waited for, 30 ms per attempt. Retry gives three attempts, and the
  // one-byte payload fits a single packet each time, hence three packets.
  EXPECT_EQ(IoHubMcuSendCmd(link_.hub(), 0x90, &p, 1, nullptr, nullptr, 30, 0), 0u);
  EXPECT_EQ(link_.model().Packets(), 3u);

  link_.sim().Unplug();
  // Once the reader has seen the departure, writes fail and are not retried.
  for (int i = 0; i < 300 && UsbReader_sendData(link_.reader(), &p, 1) != USB_READER_ERR_PARAM; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The polling sends above may have reached the bridge themselves, so the baseline is read after
  // them.
  const size_t before = link_.model().Packets();
  EXPECT_EQ(IoHubMcuSendCmd(link_.hub(), 0x90, &p, 1, nullptr, nullptr, 30, 0), 0u);
  EXPECT_EQ(link_.model().Packets(), before);
}

TEST_F(HubUsbTest, SeveralIssuersShareTheLink) {
  // Each reply repeats its command, so an issuer can tell when it was handed another thread's
  // answer.
  link_.model().SetResponder([](uint8_t cmd, const Bytes&, Bytes* reply) {
    *reply = Bytes{cmd, cmd};
    return true;
  });
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      const uint8_t cmd = static_cast<uint8_t>(0xA0 + 2 * t);
      for (int i = 0; i < 10; ++i) {
        uint8_t buf[8];
        // Capacity on the way in and reply length on the way out, so it is set again for each
        // call.
        uint32_t got = sizeof buf;
        uint8_t p = 0;
        if (IoHubMcuSendCmd(link_.hub(), cmd, &p, 1, buf, &got, 500, 1500) == 1 && got == 2 && buf[0] == cmd)
          ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 30);
}

}  // namespace
