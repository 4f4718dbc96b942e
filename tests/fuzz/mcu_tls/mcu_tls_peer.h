// The MCU's end of a TLS session for the TLS target: the MCU context's
// hub writes go here (the connection request and the unlock are
// acknowledged, the host's records go to the client), and the pre-shared-key
// client runs the handshake on a thread of its own, its records delivered
// as TLS frames through the driver's frame reader. Once the session is up
// the client's records are kept for the target instead.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "fuzz_mcu.h"
#include "fuzz_support.h"
#include "psk_client.h"

namespace mcutlsfuzz {

using fpfuzz::Bytes;

class Peer {
public:
    static const McuIo kIo;

    // Runs the TLS start (connection request and handshake) against the
    // client; true when both ends finished their handshake.
    bool Connect(fpfuzz::McuLink& link);
    // Encrypts plaintext as application data; its records are queued.
    bool Write(const Bytes& plaintext);
    // The records written and not yet taken, oldest first.
    std::deque<Bytes> records;

    ~Peer();

private:
    static u32 SendCmd(void* ctx, void* target, u16 cmd, const u8* out, u16 outLen, u32 withChecksum);
    static u32 WriteTls(void* ctx, void* target, const u8* out, u32 outLen);
    int ClientSend(const uint8_t* data, size_t size);
    int ClientRecv(uint8_t* data, size_t size);

    std::mutex mutex_;
    std::condition_variable cv_;
    fpfuzz::McuLink* link_ = nullptr;
    bool connecting_ = false;  // the start may be acknowledged
    bool handshaking_ = false; // the client's records go to the reader
    std::deque<Bytes> inbox_;  // the host's records
    Bytes partial_;            // the rest of a host record the client read in part
    Bytes out_;                // client output not yet cut into records
    std::unique_ptr<mcusimtls::PskClient> client_;
    std::thread worker_;
    int result_ = 1;
};

// A TLS frame of the reader's format: type (0xB0, with 0x02 when a 9-byte
// plain prefix leads the record, first driver), length, header sum.
Bytes TlsFrame(const Bytes& records, const uint8_t* prefix);

}  // namespace mcutlsfuzz
