// The decrypting reads of the MCU link and their pending copy: what each
// reader keeps for which record, the tie of a copy to its message and the
// hand-over to the message's parser across threads, a release racing a
// running read, and the state query that the frame reader makes while a
// handshake holds the layer.
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>

#include "common/wq_mem.h"
#include "tls/tls_link.h"
#include "tls_pair.h"

namespace tlstest {
namespace {

const Bytes kKey = {0xa7, 0xe9, 0xc0};

Bytes Record(size_t size, uint8_t seed) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(seed + i * 13);
  return b;
}

class PendingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TlsPendingDrop();
    const SecTlsParam p = ServerParam(link, kKey);
    ASSERT_EQ(SecTlsInit(&p, SEC_TLS_SERVER), 0);
    client = MakeClient(link, {});
    ASSERT_EQ(Handshake(*client).server, 0);
  }
  void TearDown() override {
    TlsPendingDrop();
    SecTlsExit();
  }
  ServerLink link;
  std::unique_ptr<mcusimtls::PskClient> client;
};

struct PendingCase {
  const char* name;
  int reader;        // 1: vyx_tls_read, 2: vyx_tls_read2
  size_t size;       // plaintext bytes the client sends (0: nothing)
  bool corrupt;      // the record is damaged on the way
  int pendingBytes;  // length of the copy left pending, -1 none
};

class PendingTable : public PendingTest, public ::testing::WithParamInterface<PendingCase> {};

TEST_P(PendingTable, CopyKeptOnlyForGoodReads) {
  const PendingCase& c = GetParam();
  const Bytes rec = Record(c.size, 0x40);
  if (c.corrupt) {
    link.toServer.tamper = [](Bytes& b) {
      if (b.size() > 10) b[b.size() - 3] ^= 0x5A;
    };
  }
  if (c.size != 0) {
    ASSERT_EQ(client->Write(rec), 0);
  }
  link.waitMs = c.size != 0 ? 500 : 0;

  const uint16_t capacity = static_cast<uint16_t>(c.size * 2 + 16);
  Bytes buf(capacity);
  uint32_t state = 0xEEEE;
  const int r = c.reader == 1 ? vyx_tls_read(buf.data(), capacity, &state)
                              : vyx_tls_read2(buf.data(), capacity, &state);
  if (c.pendingBytes >= 0 || (!c.corrupt && c.size != 0)) {
    EXPECT_EQ(r, static_cast<int>(c.size));
    EXPECT_EQ(state, 16u);
  } else {
    EXPECT_LE(r, 0);
    // The second reader leaves the state alone on a failed read.
    if (c.reader == 2) {
      EXPECT_EQ(state, 0xEEEEu);
    }
  }

  // The copy is tied to the read's buffer as its message.
  uint32_t len = 12345;
  const uint32_t tied = TlsPendingTie(buf.data(), capacity);
  uint8_t* copy = TlsPendingTake(buf.data() + capacity - 1, &len);
  if (c.pendingBytes < 0) {
    EXPECT_EQ(tied, 0u);
    EXPECT_EQ(copy, nullptr);
    EXPECT_EQ(len, 0u);
    return;
  }
  ASSERT_NE(copy, nullptr);
  ASSERT_EQ(len, static_cast<uint32_t>(c.pendingBytes));
  const size_t skip = c.reader == 2 ? TLS_RECORD_HEADER_SIZE : 0;
  EXPECT_EQ(Bytes(copy, copy + len), Bytes(rec.begin() + static_cast<long>(skip), rec.end()));
  // The second reader's copy is as long as the record, zero behind the data.
  for (size_t i = len; i < len + skip; ++i) {
    EXPECT_EQ(copy[i], 0) << i;
  }
  gfree(copy);
  EXPECT_EQ(TlsPendingTake(buf.data(), &len), nullptr);  // taken means cleared
}

INSTANTIATE_TEST_SUITE_P(
    Reads, PendingTable,
    ::testing::Values(PendingCase{"second_100", 2, 100, false, 92},
                      PendingCase{"second_header_only", 2, 8, false, 0},
                      PendingCase{"second_short", 2, 5, false, -1},
                      PendingCase{"second_image_size", 2, 4000, false, 3992},
                      PendingCase{"second_corrupt", 2, 100, true, -1},
                      PendingCase{"second_nothing", 2, 0, false, -1},
                      PendingCase{"first_100", 1, 100, false, 100},
                      PendingCase{"first_short", 1, 3, false, 3},
                      PendingCase{"first_corrupt", 1, 100, true, -1},
                      PendingCase{"first_nothing", 1, 0, false, -1}),
    [](const ::testing::TestParamInfo<PendingCase>& i) { return std::string(i.param.name); });

TEST_F(PendingTest, AbsentBufferAndReplacement) {
  uint32_t state = 0;
  EXPECT_EQ(vyx_tls_read(nullptr, 10, &state), -1);
  EXPECT_EQ(vyx_tls_read2(nullptr, 10, &state), -1);

  // Two reads without a tie in between: only the second copy is left
  // (the first is freed; the leak checker sees it otherwise).
  const Bytes a = Record(50, 1), b = Record(70, 2);
  ASSERT_EQ(client->Write(a), 0);
  ASSERT_EQ(client->Write(b), 0);
  link.waitMs = 500;
  Bytes buf(256);
  ASSERT_EQ(vyx_tls_read2(buf.data(), 256, &state), 50);
  ASSERT_EQ(vyx_tls_read2(buf.data(), 256, &state), 70);
  ASSERT_EQ(TlsPendingTie(buf.data(), 70), 1u);
  uint32_t len = 0;
  uint8_t* copy = TlsPendingTake(buf.data(), &len);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(Bytes(copy, copy + len), Bytes(b.begin() + 8, b.end()));
  gfree(copy);

  // A failed or short read keeps a copy that was not tied yet.
  ASSERT_EQ(client->Write(a), 0);
  ASSERT_EQ(vyx_tls_read2(buf.data(), 256, &state), 50);
  ASSERT_EQ(client->Write(Record(4, 3)), 0);
  ASSERT_EQ(vyx_tls_read2(buf.data(), 256, &state), 4);
  link.waitMs = 0;
  EXPECT_EQ(vyx_tls_read2(buf.data(), 256, &state), 0);
  ASSERT_EQ(TlsPendingTie(buf.data(), 50), 1u);
  copy = TlsPendingTake(buf.data() + 10, &len);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(Bytes(copy, copy + len), Bytes(a.begin() + 8, a.end()));
  gfree(copy);
}

// Copies tied to two live messages go each to its own message's parser,
// whatever the order; the one no parser took is released with its message.
TEST_F(PendingTest, CopiesStayWithTheirMessages) {
  const Bytes a = Record(40, 5), b = Record(60, 6), c = Record(30, 7);
  Bytes msgA(64), msgB(64), msgC(64);
  uint32_t state = 0;
  link.waitMs = 500;
  Bytes buf(256);
  for (auto [rec, msg] : {std::pair<const Bytes*, Bytes*>{&a, &msgA}, {&b, &msgB}, {&c, &msgC}}) {
    ASSERT_EQ(client->Write(*rec), 0);
    ASSERT_EQ(vyx_tls_read(buf.data(), 256, &state), static_cast<int>(rec->size()));
    ASSERT_EQ(TlsPendingTie(msg->data(), static_cast<uint32_t>(msg->size())), 1u);
  }
  uint32_t len = 0;
  uint8_t* copy = TlsPendingTake(msgB.data() + 5, &len);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(Bytes(copy, copy + len), b);
  gfree(copy);
  copy = TlsPendingTake(msgA.data() + 5, &len);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(Bytes(copy, copy + len), a);
  gfree(copy);
  EXPECT_EQ(TlsPendingTake(msgA.data(), &len), nullptr);
  EXPECT_EQ(len, 0u);
  Bytes elsewhere(8);
  EXPECT_EQ(TlsPendingTake(elsewhere.data(), &len), nullptr);
  TlsPendingRelease(msgC.data());
  EXPECT_EQ(TlsPendingTake(msgC.data(), &len), nullptr);
  EXPECT_EQ(TlsPendingTie(nullptr, 4), 0u);
}

// Records carry their size's low byte at byte 8; the reader ties each copy
// to a message of its own and hands the message to a parser thread, which
// takes the copy by a pointer into the message: every copy it takes must be
// whole, match its length and be the one of its message.
TEST_F(PendingTest, HandOverBetweenReaderAndParserThreads) {
  constexpr int kRecords = 300;
  link.waitMs = 1000;
  std::thread writer([&] {
    for (int i = 0; i < kRecords; ++i) {
      const size_t size = 8 + static_cast<size_t>((i * 37) % 600);
      Bytes rec = Record(size, static_cast<uint8_t>(i));
      rec[8 % size] = static_cast<uint8_t>(size & 0xFF);
      if (client->Write(rec) != 0) return;
    }
  });
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::pair<Bytes*, int>> messages;  // message, read length
  bool done = false;
  std::atomic<int> taken{0}, bad{0};
  std::thread parser([&] {
    for (;;) {
      std::unique_lock<std::mutex> l(m);
      cv.wait(l, [&] { return done || !messages.empty(); });
      if (messages.empty()) return;
      auto [msg, read] = messages.front();
      messages.pop_front();
      l.unlock();
      uint32_t len = 0;
      uint8_t* copy = TlsPendingTake(msg->data() + 5, &len);
      if (copy != nullptr) {
        ++taken;
        // The copy is the record from byte 8 on: byte 0 of it holds the
        // record size's low byte, the rest follows the record's pattern.
        if (len + 8 != static_cast<uint32_t>(read) || (len > 0 && copy[0] != static_cast<uint8_t>(read & 0xFF))) ++bad;
        for (uint32_t k = 1; k + 1 < len; ++k)
          if (static_cast<uint8_t>(copy[k + 1] - copy[k]) != 13) ++bad;
        gfree(copy);
      }
      TlsPendingRelease(msg->data());
      delete msg;
    }
  });
  Bytes buf(2048);
  int reads = 0;
  uint32_t state = 0;
  for (int i = 0; i < kRecords; ++i) {
    const int r = vyx_tls_read2(buf.data(), static_cast<uint16_t>(buf.size()), &state);
    if (r <= 0) continue;
    ++reads;
    Bytes* msg = new Bytes(static_cast<size_t>(r));
    TlsPendingTie(msg->data(), static_cast<uint32_t>(msg->size()));
    std::lock_guard<std::mutex> l(m);
    messages.emplace_back(msg, r);
    cv.notify_all();
  }
  writer.join();
  {
    std::lock_guard<std::mutex> l(m);
    done = true;
    cv.notify_all();
  }
  parser.join();
  TlsPendingDrop();
  EXPECT_EQ(reads, kRecords);
  EXPECT_EQ(taken.load(), kRecords);
  EXPECT_EQ(bad.load(), 0);
}

// A restart releases and rebuilds the endpoint while another thread is
// inside a read that waits on the transport: the release waits for it.
TEST_F(PendingTest, ReleaseWaitsForARunningRead) {
  link.waitMs = 20;  // each read sits in the transport for a while
  std::atomic<bool> stop{false};
  std::atomic<int> readsDone{0};
  std::thread reader([&] {
    Bytes buf(256);
    uint32_t state = 0;
    while (!stop) {
      vyx_tls_read2(buf.data(), 256, &state);
      ++readsDone;
    }
  });
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(5ms);
    SecTlsExit();
    const SecTlsParam p = ServerParam(link, kKey);
    ASSERT_EQ(SecTlsInit(&p, SEC_TLS_SERVER), 0);
    auto c = MakeClient(link, {});
    ASSERT_EQ(Handshake(*c).server, 0);
  }
  stop = true;
  reader.join();
  EXPECT_GT(readsDone.load(), 0);
}

// The handshake holds the layer while its receive callback waits for the
// frame reader; the frame reader asks for the state before it hands the
// record over. That question must not wait for the layer.
TEST(TlsStateQuery, AnsweredWhileTheHandshakeWaits) {
  ServerLink link;
  Pipe wire;  // what the client sent, not yet seen by the frame reader
  const SecTlsParam p = ServerParam(link, kKey);
  ASSERT_EQ(SecTlsInit(&p, SEC_TLS_SERVER), 0);
  link.waitMs = 3000;  // the server's callback waits long for each record
  mcusimtls::PskClient client(
      {}, [&wire](const uint8_t* d, size_t n) {
        wire.Put(d, n);
        return static_cast<int>(n);
      },
      [&link](uint8_t* d, size_t n) {
        const size_t k = link.toClient.Take(d, n, 20ms);
        return k == 0 ? MBEDTLS_ERR_SSL_WANT_READ : static_cast<int>(k);
      });
  std::atomic<bool> stop{false};
  std::atomic<int> queries{0};
  std::thread frameReader([&] {
    uint8_t buf[4096];
    while (!stop) {
      const size_t n = wire.Take(buf, sizeof(buf), 10ms);
      if (n == 0) continue;
      if (tlslib_get_state() < 16) ++queries;
      link.toServer.Put(buf, n);
    }
  });
  std::thread clientThread([&] { client.Handshake(5s); });
  auto server = std::async(std::launch::async, [] {
    uint32_t state = 0;
    int r = -1;
    for (int i = 0; i < 10; ++i)
      if ((r = SecTlsHandshake(&state)) == 0) break;
    return r;
  });
  ASSERT_EQ(server.wait_for(10s), std::future_status::ready) << "state query blocked by the handshake";
  EXPECT_EQ(server.get(), 0);
  clientThread.join();
  stop = true;
  frameReader.join();
  EXPECT_GT(queries.load(), 0);
  EXPECT_EQ(tlslib_get_state(), 16);
  SecTlsExit();
}

}  // namespace
}  // namespace tlstest
