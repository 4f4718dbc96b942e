// The USB reader on the simulated bridge: writes, reads handed to the
// listener, error counting and port reset, hot-plug departure and arrival.
#include <cerrno>
#include <chrono>
#include <thread>

#include "log_capture.h"
#include "reader_fixture.h"

namespace {

using readertest::Bytes;
using readertest::ListenerEvent;
using readertest::Recorder;

class UsbReaderTest : public readertest::ReaderFixture {};

// The search moves on by one character, so overlapping matches count too: "aa" occurs twice in
// "aaa".
size_t Occurrences(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

TEST_F(UsbReaderTest, SendsPacketsOfOneTo64BytesOnly) {
  StartReader();
  // The value is a bit mask: bit 0 for interface 0 and bit 1 for interface 1 give 3.
  EXPECT_EQ(sim_->ClaimedInterfaces(), 3u);  // the configured interface and interface 1
  Bytes packet(65);
  // The bytes run from 1 to 65, all different, so a shifted or cut packet shows in the comparison.
  // The 65th byte exists only for the call that is one too long.
  for (size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<uint8_t>(i + 1);
  for (int len : {1, 2, 63, 64}) EXPECT_EQ(UsbReader_sendData(reader_, packet.data(), len), 0) << len;
  for (int len : {0, 65, -1}) EXPECT_EQ(UsbReader_sendData(reader_, packet.data(), len), USB_READER_ERR_PARAM) << len;
  EXPECT_EQ(UsbReader_sendData(reader_, nullptr, 4), USB_READER_ERR_PARAM);
  EXPECT_EQ(UsbReader_sendData(nullptr, packet.data(), 4), USB_READER_ERR_PARAM);
  auto written = model_->Written();
  // Four entries for four accepted lengths: none of the refused calls reached the device. Entries
  // 0 and 3 are the shortest and the longest packet.
  ASSERT_EQ(written.size(), 4u);
  EXPECT_EQ(written[0], Bytes(packet.begin(), packet.begin() + 1));
  EXPECT_EQ(written[3], Bytes(packet.begin(), packet.begin() + 64));
  // A stalled endpoint fails the write.
  model_->SetMode(usbsim::ScriptedModel::Mode::StallOut);
  // Length 8 is valid, so the failure comes from the endpoint and not from the argument check.
  EXPECT_EQ(UsbReader_sendData(reader_, packet.data(), 8), USB_READER_ERR_WRITE);
}

TEST_F(UsbReaderTest, ReadsReachTheListener) {
  StartReader();
  model_->PushIn(Bytes{0xA0, 0x08, 0x00, 0xA8});
  Bytes frame(40 * 1024);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 7);
  model_->PushIn(frame);
  // The wait is on the byte total, 4 + 40960 = 40964, because the number of reads that carry the
  // large frame is not fixed.
  ASSERT_TRUE(recorder_.WaitFor([&](const std::vector<ListenerEvent>& ev) {
    size_t bytes = 0;
    for (const auto& e : ev) bytes += e.data.size();
    return bytes >= 4 + frame.size();
  }));
  auto ev = recorder_.Events();
  EXPECT_EQ(ev[0].type, USB_READER_EVT_DATA);
  EXPECT_EQ(ev[0].data, (Bytes{0xA0, 0x08, 0x00, 0xA8}));
  // A read never exceeds the reader's buffer; together they are the frame.
  Bytes joined;
  // Event 0 is the four-byte read checked above, so joining starts at 1.
  for (size_t i = 1; i < ev.size(); ++i) {
    EXPECT_LE(ev[i].data.size(), USB_READER_BUFFER_SIZE);
    joined.insert(joined.end(), ev[i].data.begin(), ev[i].data.end());
  }
  EXPECT_EQ(joined, frame);
}

TEST_F(UsbReaderTest, TimeoutsAreSilentErrorsAreCountedAndIoErrorsResetThePort) {
  LogCapture log(LOG_LEVEL_ERROR);
  // Overrides the 0 from SetUp, with which a read has no time-out; TearDown puts the 0 back.
  UsbReader_setReadTimeout(10);
  StartReader();
  // Each discarded transfer stands for a read that timed out. The loop gives up after 300 x 10 ms
  // = 3 s, and the check below then fails instead of hanging.
  for (int i = 0; i < 300 && sim_->Stats().discarded.load() < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(sim_->Stats().discarded.load(), 3u);  // several reads timed out
  EXPECT_EQ(ErrorCount(), 0u);
  EXPECT_EQ(Occurrences(log.Text(), "USB transfer error"), 0u);

  // Eleven I/O errors in a row: counted, ten logged, a port reset each.
  for (int i = 0; i < 11; ++i) model_->PushInError(-EPROTO);
  for (int i = 0; i < 200 && sim_->Stats().resets.load() < 11; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(sim_->Stats().resets.load(), 11u);
  EXPECT_EQ(ErrorCount(), 11u);
  // The fixture sets errors_.max to 10, so the eleventh error is still counted but no longer
  // logged.
  EXPECT_EQ(Occurrences(log.Text(), "USB transfer error"), 10u);
  // Another error is counted but does not reset the port.
  model_->PushInError(-EOVERFLOW);
  // The count goes on past errors_.max, from 11 to 12. The reset count is checked only after this
  // error has been counted, so a wrong reset has had its cause handled.
  for (int i = 0; i < 200 && ErrorCount() < 12; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(ErrorCount(), 12u);
  EXPECT_EQ(sim_->Stats().resets.load(), 11u);
  // A good read clears the count.
  model_->PushIn(Bytes{1});
  ASSERT_TRUE(recorder_.WaitCount(USB_READER_EVT_DATA, 1));
  // Read without a further wait, so this holds only if the reader clears the count before it calls
  // the listener with the data. After an arrival it is the other way round, which is why the
  // hot-plug test polls.
  EXPECT_EQ(ErrorCount(), 0u);
}

TEST_F(UsbReaderTest, DepartureAndArrivalReachTheListenerAgainAndAgain) {
  StartReader();
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    sim_->Unplug();
    // Looking at the last event keeps round 2 from being satisfied by the departure of round 1,
    // since an arrival and a data event have followed it.
    ASSERT_TRUE(recorder_.WaitFor([&](const std::vector<ListenerEvent>& ev) {
      return !ev.empty() && ev.back().type == USB_READER_EVT_HOTPLUG && ev.back().data == Bytes{0};
    }));
    // Writes to an unplugged device fail without touching libusb.
    for (int i = 0; i < 100; ++i) {
      uint8_t b = 1;
      // The listener can hear of the departure before the reader has closed the device, so a write
      // may end in another way at first. The loop tries for up to a second until the refusal
      // comes.
      if (UsbReader_sendData(reader_, &b, 1) == USB_READER_ERR_PARAM) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    uint8_t b = 1;
    EXPECT_EQ(UsbReader_sendData(reader_, &b, 1), USB_READER_ERR_PARAM);
    // A count of 5 is planted so that the return to 0 proves the clearing; without it the count
    // could have been 0 all along.
    __atomic_store_n(&errors_.count, 5, __ATOMIC_SEQ_CST);
    sim_->Replug();
    ASSERT_TRUE(recorder_.WaitFor([&](const std::vector<ListenerEvent>& ev) {
      return !ev.empty() && ev.back().type == USB_READER_EVT_HOTPLUG && ev.back().data == Bytes{1};
    }));
    // The count is cleared once the listener has heard of the arrival.
    for (int i = 0; i < 100 && ErrorCount() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(ErrorCount(), 0u);
    EXPECT_EQ(sim_->ClaimedInterfaces(), 3u);
    // The reopened device reads and writes.
    size_t before = Recorder::Count(recorder_.Events(), USB_READER_EVT_DATA);
    model_->PushIn(Bytes{0x42});
    // Data events of earlier rounds stay in the recorder, so only one more than before proves that
    // the reopened device reads.
    ASSERT_TRUE(recorder_.WaitCount(USB_READER_EVT_DATA, before + 1));
    EXPECT_EQ(UsbReader_sendData(reader_, &b, 1), 0);
  }
}

TEST_F(UsbReaderTest, AnotherBridgeArrivingDoesNotEndTheWatch) {
  LogCapture log;
  StartReader();
  auto other = testbed_.AddDevice();
  // The log line shows that the reader has seen the second bridge. Only then is that bridge
  // removed and the one in use unplugged, so the events are handled in a known order.
  for (int i = 0; i < 300 && !log.Contains("different usb device."); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(log.Contains("different usb device."));
  testbed_.RemoveDevice(other);
  // The device in use still comes and goes as before.
  sim_->Unplug();
  ASSERT_TRUE(recorder_.WaitCount(USB_READER_EVT_HOTPLUG, 1));
  sim_->Replug();
  // Two hot-plug events are the departure and the arrival; the last one must carry 1, the arrival.
  ASSERT_TRUE(recorder_.WaitFor([&](const std::vector<ListenerEvent>& ev) {
    return Recorder::Count(ev, USB_READER_EVT_HOTPLUG) >= 2 && ev.back().data == Bytes{1};
  }));
}

TEST_F(UsbReaderTest, InitFailsWithoutADeviceAndNullArgumentsAreRefused) {
  sim_->Unplug();
  UsbReaderHandle* h = nullptr;
  ASSERT_EQ(UsbReader_malloc(&h), 0);
  // The device is already gone here, yet the result is the parameter error: the missing error
  // counter is noticed before the device is looked for.
  EXPECT_EQ(UsbReader_init(h, usbtb::kVendorId, usbtb::kProductId, 0, 0x81, 0x01, nullptr), USB_READER_ERR_PARAM);
  EXPECT_EQ(UsbReader_init(h, usbtb::kVendorId, usbtb::kProductId, 0, 0x81, 0x01, &errors_), LIBUSB_ERROR_NO_DEVICE);
  // A failed init leaves the handle with the caller. This one is local, so TearDown does not know
  // it and the test must free it.
  EXPECT_EQ(UsbReader_free(h), 0);
  EXPECT_EQ(UsbReader_start(nullptr), USB_READER_ERR_PARAM);
  EXPECT_EQ(UsbReader_stop(nullptr), USB_READER_ERR_PARAM);
  EXPECT_EQ(UsbReader_isRunning(nullptr), 0u);
  EXPECT_EQ(UsbReader_suspend(nullptr), USB_READER_ERR_PARAM);
  EXPECT_EQ(UsbReader_malloc(nullptr), USB_READER_ERR_PARAM);
}

}  // namespace
