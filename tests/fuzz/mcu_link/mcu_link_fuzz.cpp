// USB reads from the fuzzer into either MCU driver's reader on a context
// without a device (input layout: mcu_link_input.h): frame checks, message
// assembly and checksums, the dispatch of every message group to the
// acknowledgement, the reply of a request, the chip's parsers and the event
// table, and the I/O hub's matching of what arrives to a request in flight
// (retries, late replies and acknowledgements included). Checks:
//   - every byte range the reader, the dispatcher and the chip parsers pass
//     on is read whole (the chip and the events read it);
//   - a caller's reply buffer is written only within its size and never
//     after its call returned (it is freed at once);
//   - a request succeeds only on a message that may answer it: a reply of
//     its own or expected command whose data is what the caller got, or an
//     acknowledgement that names no other command. The messages are found
//     in the reads by a decoder written here from the frame format.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "IoStub/io_stub.h"
#include "fuzz_chips.h"
#include "fuzz_log.h"
#include "fuzz_mcu.h"
#include "fuzz_support.h"
#include "iohub/io_hub.h"
#include "mcu_link_input.h"

namespace {

using namespace mculinkfuzz;
using fpfuzz::Bytes;
using namespace std::chrono_literals;

// ---- the messages in the reads, decoded from the frame format -----------------
// A command frame: 0xA0-0xAF, u16 frame length, header sum (the three bytes
// before it), command, u16 message length, the message (its last byte the
// checksum). Messages whose checksum fails are kept: the set only needs to
// hold every message the product can take.
struct Message {
    uint8_t cmd;
    Bytes data;
};

void Decode(const uint8_t* b, size_t n, bool stmKeyboard, std::vector<Message>& out) {
    if (n <= 7 || (b[0] >> 4) != 0xA || static_cast<uint8_t>(b[0] + b[1] + b[2]) != b[3]) return;
    const size_t total = b[5] | (b[6] << 8);
    if (total == 0 || n - 7 < total) return;
    uint8_t cmd = b[4] & 0xFE;
    if (stmKeyboard && cmd == 0xD2) cmd = 0x20;
    out.push_back(Message{cmd, Bytes(b + 7, b + 7 + total)});
}

// ---- the link's writes ----------------------------------------------------------

struct Writes {
    std::mutex mutex;
    std::condition_variable cv;
    int count = 0;
};

u32 SendCmd(void*, void* target, u16, const u8*, u16, u32) {
    Writes* w = static_cast<Writes*>(target);
    {
        std::lock_guard<std::mutex> lock(w->mutex);
        ++w->count;
    }
    w->cv.notify_all();
    return 1;
}

const McuIo kIo = {IoReadRawStub, IoWriteRawStub, SendCmd, IoWriteTlsStub};

// ---- one request on a thread of its own ------------------------------------------

struct Request {
    uint8_t cmd = 0;
    uint8_t expect = 0;
    uint8_t phases = 0;
    uint16_t bufferSize = 0;
    std::thread thread;
    std::atomic<bool> done{false};
    u32 result = 0;
    u32 received = 0;
    Bytes got;  // the caller's buffer as its call returned
};

void Run(IoHub* hub, Request* r) {
    const bool quick = (r->phases & kShortTimeouts) != 0;
    const u32 ackMs = (r->phases & kAckPhase) != 0 ? (quick ? 2 : 2000) : 0;
    const u32 dataMs = (r->phases & kReplyPhase) != 0 ? (quick ? 5 : 2000) : 0;
    u8* buffer = r->bufferSize != 0 ? static_cast<u8*>(malloc(r->bufferSize)) : nullptr;
    if (buffer != nullptr) memset(buffer, 0xEE, r->bufferSize);
    u32 size = r->bufferSize;
    const u8 payload[2] = {0, 0};
    r->result = IoHubMcuSendCmd2(hub, r->cmd, payload, sizeof(payload), buffer, buffer != nullptr ? &size : nullptr,
                                 ackMs, dataMs, r->expect);
    r->received = size;
    if (buffer != nullptr) r->got.assign(buffer, buffer + r->bufferSize);
    free(buffer);
    r->done = true;
}

// The command a reply phase waits for besides its own, as the request keeps
// it: register access, notices, the MCU state and the no-op wait for their
// own command only.
uint8_t Expected(const Request& r) {
    const uint8_t group = r.cmd >> 4;
    return r.cmd != 0 && r.cmd != 0xAE && group != 0x8 && group != 0xC ? r.expect : 0;
}

bool Answers(const Request& r, const Message& m) {
    const uint8_t e = Expected(r);
    if ((m.cmd >> 4) == 0xB) return false;
    return (e != 0 && m.cmd == e) || (m.cmd & 0xFE) == (r.cmd & 0xFE) || (r.cmd == 0xD2 && m.cmd == 0x20);
}

// What the dispatcher hands a request of a message: a stretch of its data
// (the data without the checksum, the finger-detect samples behind 4 bytes,
// an image or NAV frame behind 5), or a notice's 16-bit value. A real chip
// hands its own image and NAV frames.
bool Handed(const Message& m, const Bytes& got, u32 n, bool realChip) {
    const uint8_t group = m.cmd >> 4;
    if (realChip && (group == 0x2 || group == 0x5)) return true;
    for (size_t k : {size_t{0}, size_t{4}, size_t{5}}) {
        if (k + n <= m.data.size() && std::equal(got.begin(), got.begin() + n, m.data.begin() + k)) return true;
    }
    return n == 2 && got[1] == 0 && (got[0] == 0 || got[0] == m.data[0]);
}

// An acknowledgement that names no command other than the request's.
bool Acknowledges(const Request& r, const Message& m) {
    if ((m.cmd >> 4) != 0xB) return false;
    const bool names = ((m.cmd >> 1) & 7) == 0 && m.data.size() >= 3;
    return !names || m.data[0] == r.cmd;
}

void Check(const Request& r, const std::vector<Message>& messages, bool realChip) {
    if (r.result == 0) return;
    if ((r.phases & kReplyPhase) != 0) {
        if (r.bufferSize != 0 && r.received > r.bufferSize) fpfuzz::Fail("a reply longer than the caller's buffer succeeded");
        for (const Message& m : messages) {
            if (Answers(r, m) && (r.bufferSize == 0 || Handed(m, r.got, r.received, realChip))) return;
        }
        fpfuzz::Fail("a request got a reply that no message of its command carries");
    }
    if ((r.phases & kAckPhase) != 0) {
        for (const Message& m : messages) {
            if (Acknowledges(r, m)) return;
        }
        fpfuzz::Fail("a request was acknowledged without an acknowledgement for it");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fpfuzz::FormatLibraryLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    fpfuzz::Input in(data, size);
    const uint8_t head = in.Byte();
    const bool olbrin = (head & kOlbrinBit) != 0;
    const bool keyboard = (head & kKeyboardBit) != 0;
    const bool realChip = (head & kRealChipBit) != 0;
    Writes writes;
    fpfuzz::McuLink link(olbrin, keyboard ? fpfuzz::kKeyboard : fpfuzz::kBuiltIn,
                         realChip ? &g_dunmereHS : nullptr, kIo, &writes);
    IoHubEnableRetry(link.hub(), (head & kRetryBit) != 0 ? 1 : 0);

    std::vector<Message> messages;
    std::vector<std::unique_ptr<Request>> requests;
    auto pending = [&] { return !requests.empty() && !requests.back()->done; };
    int waitBudgetMs = 60;
    while (in.RestSize() > 0) {
        const uint8_t op = in.Byte();
        switch (op & 3) {
            case kRead: {
                size_t n = in.Byte();
                n |= static_cast<size_t>(in.Byte() & 0x7F) << 8;
                n = std::min(n, in.RestSize());
                if (n == 0) break;
                Decode(in.Rest(), n, !olbrin && keyboard, messages);
                link.Read(in.Rest(), n);
                for (size_t i = 0; i < n; ++i) in.Byte();
                break;
            }
            case kRequest: {
                auto r = std::make_unique<Request>();
                r->phases = static_cast<uint8_t>(op >> 2);
                r->cmd = in.Byte();
                r->expect = in.Byte();
                r->bufferSize = in.Le16();
                if (pending() || (r->phases & (kAckPhase | kReplyPhase)) == 0) break;
                std::unique_lock<std::mutex> lock(writes.mutex);
                const int before = writes.count;
                Request* raw = r.get();
                r->thread = std::thread(Run, link.hub(), raw);
                requests.push_back(std::move(r));
                // In flight once its command was written.
                writes.cv.wait_for(lock, 200ms, [&] { return writes.count != before || raw->done; });
                break;
            }
            case kWait:
                link.Drain();
                for (int i = 0; i < 20 && waitBudgetMs > 0 && pending(); ++i, --waitBudgetMs)
                    std::this_thread::sleep_for(1ms);
                break;
            case kDrain:
                link.Drain();
                break;
        }
    }
    link.Drain();
    IoHubStop(link.hub());
    for (auto& r : requests) {
        r->thread.join();
        Check(*r, messages, realChip);
    }
    return 0;
}
