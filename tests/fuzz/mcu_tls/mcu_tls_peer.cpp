/*
 * Runs a pre-shared-key TLS client on a worker thread against the host's TLS start, with the hub
 * write calls turned into calls on that client. Host records enter inbox_ through WriteTls and
 * leave through ClientRecv; client output enters ClientSend, is cut at record boundaries, and goes
 * to the link's reader while handshaking_ is set or to records afterwards. mutex_ guards the
 * queues and flags both threads touch, and cv_ wakes a waiting read. Connect has to come before
 * Write, because the connect command creates the client.
 */
#include "mcu_tls_peer.h"

#include <mbedtls/ssl.h>

#include <chrono>
#include <cstring>

#include "IoStub/io_stub.h"
#include "iohub/io_hub.h"
#include "mcu1/mcu_olbrin.h"
#include "mcutls/mcu_tls.h"

namespace mcutlsfuzz {

namespace {

constexpr size_t kRecordHeader = 5;

}  // namespace

const McuIo Peer::kIo = {IoReadRawStub, IoWriteRawStub, Peer::SendCmd, Peer::WriteTls};

Bytes TlsFrame(const Bytes& records, const uint8_t* prefix) {
    const size_t prefixSize = prefix != nullptr ? OLBRIN_TLS_PREFIX_SIZE : 0;
    const size_t length = records.size() + prefixSize;
    const uint8_t type = static_cast<uint8_t>(0xB0 | (prefix != nullptr ? OLBRIN_TLS_PREFIX_FLAG : 0));
    Bytes frame{type, static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)};
    // The sum covers the three header bytes only, modulo 256. A 45-byte record without prefix
    // gives B0 2D 00 and the sum DD.
    frame.push_back(static_cast<uint8_t>(frame[0] + frame[1] + frame[2]));
    if (prefix != nullptr) frame.insert(frame.end(), prefix, prefix + prefixSize);
    frame.insert(frame.end(), records.begin(), records.end());
    return frame;
}

u32 Peer::SendCmd(void*, void* target, u16 cmd, const u8*, u16, u32) {
    Peer* p = static_cast<Peer*>(target);
    std::unique_lock<std::mutex> lock(p->mutex_);
    // Outside Connect's start, or for another command, the call returns 0 and gives no
    // acknowledgement.
    if (!p->connecting_ || (cmd != MCU_CMD_TLS_CONNECT && cmd != MCU_CMD_TLS_UNLOCK)) return 0;
    if (cmd == MCU_CMD_TLS_CONNECT) {
        // Set before the thread starts, so that the client's first records go to the reader and
        // not into the queue.
        p->handshaking_ = true;
        p->client_ = std::make_unique<mcusimtls::PskClient>(
            mcusimtls::ClientOptions{}, [p](const uint8_t* d, size_t n) { return p->ClientSend(d, n); },
            [p](uint8_t* d, size_t n) { return p->ClientRecv(d, n); });
        p->worker_ = std::thread([p] {
            const int r = p->client_->Handshake(std::chrono::seconds(5));
            std::lock_guard<std::mutex> l(p->mutex_);
            p->result_ = r;
            p->handshaking_ = false;
            p->cv_.notify_all();
        });
    }
    // Released first, so that the hub is not called with mutex_ held.
    lock.unlock();
    IoHubNotifyAck(p->link_->hub());
    return 1;
}

u32 Peer::WriteTls(void*, void* target, const u8* out, u32 outLen) {
    Peer* p = static_cast<Peer*>(target);
    std::lock_guard<std::mutex> lock(p->mutex_);
    p->inbox_.emplace_back(out, out + outLen);
    p->cv_.notify_all();
    return 1;
}

// The client's output cut into whole records: during the handshake each
// goes to the reader in a frame of its own, as the MCU sends them (the
// client's thread plays the USB reader); afterwards they are queued.
int Peer::ClientSend(const uint8_t* data, size_t size) {
    std::vector<Bytes> cut;
    bool deliver;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        out_.insert(out_.end(), data, data + size);
        while (out_.size() >= kRecordHeader) {
            // Bytes 3 and 4 of a TLS record header hold the body length, high byte first: 00 28
            // gives 5 + 40 = 45 bytes. A shorter rest stays in out_ for the next call.
            const size_t n = kRecordHeader + ((out_[3] << 8) | out_[4]);
            if (out_.size() < n) break;
            cut.emplace_back(out_.begin(), out_.begin() + static_cast<long>(n));
            out_.erase(out_.begin(), out_.begin() + static_cast<long>(n));
        }
        deliver = handshaking_;
        if (!deliver) records.insert(records.end(), cut.begin(), cut.end());
    }
    // Done without mutex_: a host reply made during Read arrives in WriteTls, which takes the same
    // mutex and would deadlock.
    if (deliver) {
        for (const Bytes& r : cut) {
            const Bytes frame = TlsFrame(r, nullptr);
            link_->Read(frame.data(), frame.size());
        }
    }
    return static_cast<int>(size);
}

int Peer::ClientRecv(uint8_t* data, size_t size) {
    std::unique_lock<std::mutex> lock(mutex_);
    // A wait that ends with nothing returns WANT_READ, which tells mbedTLS to try again and is not
    // a failure.
    cv_.wait_for(lock, std::chrono::milliseconds(20), [&] { return !partial_.empty() || !inbox_.empty(); });
    if (partial_.empty()) {
        if (inbox_.empty()) return MBEDTLS_ERR_SSL_WANT_READ;
        partial_ = std::move(inbox_.front());
        inbox_.pop_front();
    }
    // A record may be taken in pieces: of 45 bytes, a read of 5 leaves 40 in partial_, and the
    // next record is fetched only when those are gone.
    const size_t n = std::min(size, partial_.size());
    memcpy(data, partial_.data(), n);
    partial_.erase(partial_.begin(), partial_.begin() + static_cast<long>(n));
    return static_cast<int>(n);
}

bool Peer::Connect(fpfuzz::McuLink& link) {
    {
        // Both are set before the start, because SendCmd reads them while McuStartTls runs.
        std::lock_guard<std::mutex> lock(mutex_);
        link_ = &link;
        connecting_ = true;
    }
    // The common start (the STM32 driver's adds the unlock and a pause).
    const u32 started = McuStartTls(link.ctx());
    std::unique_lock<std::mutex> lock(mutex_);
    // No later start (the restart after a failed read) reaches the client.
    connecting_ = false;
    if (worker_.joinable()) {
        // The worker takes mutex_ to store its result, so joining with the lock held would never
        // end.
        lock.unlock();
        worker_.join();
        lock.lock();
    }
    // result_ starts at 1, so a start that never launched the client also counts as failed.
    return started != 0 && result_ == 0;
}

bool Peer::Write(const Bytes& plaintext) { return client_ != nullptr && client_->Write(plaintext) == 0; }

Peer::~Peer() {
    // Destroying a std::thread that is still joinable would terminate the process.
    if (worker_.joinable()) worker_.join();
}

}  // namespace mcutlsfuzz
