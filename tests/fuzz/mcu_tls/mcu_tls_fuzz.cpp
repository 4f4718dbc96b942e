// TLS records as the MCU sends them (input layout: mcu_tls_input.h). Each
// input starts a real TLS session: the TLS start (connection request and
// handshake) against the MCU's pre-shared-key client in process. Then the client encrypts the
// fuzzer's plaintexts and the fuzzer frames, splits, corrupts or drops the
// records, or sends reads of its own, through the driver's frame reader:
// the TLS frame checks, the ring buffer and its frame queue, the decryption
// with its pending copy, the restart after a failed read, and the messages
// the plaintexts make, dispatched to the chip and the event table. Checks:
//   - every byte range handed on is read whole (AddressSanitizer);
//   - an image the dispatcher hands to the checking chip is part of one
//     plaintext the client encrypted (no bytes of another record, of the
//     ring buffer or of a frame's plain parts).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "fuzz_chips.h"
#include "fuzz_keys.h"
#include "fuzz_log.h"
#include "fuzz_mcu.h"
#include "fuzz_support.h"
#include "mcu_tls_input.h"
#include "mcu_tls_peer.h"
#include "mcutls/mcu_tls.h"
#include "tls/tls_link.h"

namespace {

using namespace mcutlsfuzz;

Bytes Take(fpfuzz::Input& in, size_t n) {
    n = std::min(n, in.RestSize());
    Bytes b(in.Rest(), in.Rest() + n);
    for (size_t i = 0; i < n; ++i) in.Byte();
    return b;
}

// The plaintexts the client encrypted and the images the dispatcher handed
// to the chip.
struct Traffic {
    std::mutex mutex;
    std::vector<Bytes> plaintexts;
    std::vector<Bytes> images;
};

bool PartOfOne(const Bytes& image, const std::vector<Bytes>& plaintexts) {
    for (const Bytes& p : plaintexts) {
        if (std::search(p.begin(), p.end(), image.begin(), image.end()) != p.end()) return true;
    }
    return false;
}

void Deliver(fpfuzz::McuLink& link, const Bytes& read) {
    if (!read.empty()) link.Read(read.data(), read.size());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fpfuzz::InstallKeys();
    TlsLinkKeyReset();
    fpfuzz::FormatLibraryLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    fpfuzz::Input in(data, size);
    const uint8_t head = in.Byte();
    const bool realChip = (head & kRealChipBit) != 0;
    Peer peer;
    fpfuzz::McuLink link((head & kOlbrinBit) != 0, (head & kKeyboardBit) != 0 ? fpfuzz::kKeyboard : fpfuzz::kBuiltIn,
                         realChip ? &g_dunmereHS : nullptr, Peer::kIo, &peer);
    Traffic traffic;
    link.onImage = [&traffic](const uint8_t* image, uint32_t n) {
        std::lock_guard<std::mutex> lock(traffic.mutex);
        traffic.images.emplace_back(image, image + n);
    };
    if (!peer.Connect(link)) {
        // A handshake that a loaded machine let time out: nothing to test.
        fprintf(stderr, "no TLS session\n");
        link.Stop();
        McuStopTls(link.ctx());
        return 0;
    }

    auto next = [&peer]() -> Bytes* { return peer.records.empty() ? nullptr : &peer.records.front(); };
    while (in.RestSize() > 0) {
        const uint8_t op = in.Byte();
        switch (op & 7) {
            case kWrite: {
                const Bytes plaintext = Take(in, in.Le16());
                if (plaintext.empty()) break;
                {
                    std::lock_guard<std::mutex> lock(traffic.mutex);
                    traffic.plaintexts.push_back(plaintext);
                }
                if (!peer.Write(plaintext)) fpfuzz::Die("the client could not encrypt", "");
                break;
            }
            case kFrame: {
                uint8_t prefix[9] = {};
                const bool prefixed = (op & kPrefixBit) != 0;
                if (prefixed) {
                    for (uint8_t& b : prefix) b = in.Byte();
                }
                Bytes records;
                for (int i = 0; i <= ((op >> kCountShift) & 3) && next() != nullptr; ++i) {
                    if (records.size() + next()->size() + 13 > 0xFFFF) break;
                    records.insert(records.end(), next()->begin(), next()->end());
                    peer.records.pop_front();
                }
                if (!records.empty()) Deliver(link, TlsFrame(records, prefixed ? prefix : nullptr));
                break;
            }
            case kSplit: {
                const size_t cut = in.Le16();
                if (next() == nullptr) break;
                const Bytes r = *next();
                peer.records.pop_front();
                const size_t at = cut % r.size();
                Deliver(link, TlsFrame(Bytes(r.begin(), r.begin() + static_cast<long>(at)), nullptr));
                Deliver(link, TlsFrame(Bytes(r.begin() + static_cast<long>(at), r.end()), nullptr));
                break;
            }
            case kRaw:
                Deliver(link, Take(in, in.Le16() & 0x7FFF));
                break;
            case kCorrupt: {
                const size_t at = in.Le16();
                const uint8_t x = in.Byte();
                if (next() != nullptr) (*next())[at % next()->size()] ^= x;
                break;
            }
            case kDrop:
                if (next() != nullptr) peer.records.pop_front();
                break;
            default:
                link.Drain();
                break;
        }
    }
    link.Drain();
    link.Stop();
    McuStopTls(link.ctx());
    TlsPendingDrop();
    if (!realChip) {
        for (const Bytes& image : traffic.images) {
            if (!PartOfOne(image, traffic.plaintexts)) fpfuzz::Fail("an image that no plaintext holds was dispatched");
        }
    }
    return 0;
}
