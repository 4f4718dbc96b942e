// Reads as the MCU sends them, made with the product's frame writer
// (McuBuildCmdFrame) and cut into 64-byte USB packets: requests answered by
// their acknowledgement and reply (register, image, POV image, data), a
// reply too long for its buffer, a late reply after a time-out, and the
// MCU's own messages (interrupts, finger detect, TLS connection request,
// power loss), for both drivers and both chips.
#include <string>

#include "fuzz_support.h"
#include "mcu/mcu_frame.h"
#include "mcu_link_input.h"

namespace {

using fpfuzz::Bytes;
using namespace mculinkfuzz;

// One read: the frame in whole 64-byte packets.
Bytes Read(uint8_t cmd, const Bytes& payload) {
    Bytes frame(payload.size() + 8);
    if (McuBuildCmdFrame(cmd, payload.data(), static_cast<u32>(payload.size()), 1, frame.data(),
                         static_cast<u32>(frame.size())) == 0)
        fpfuzz::Die("frame not built", std::to_string(cmd));
    frame.resize((frame.size() + MCU_PACKET_SIZE - 1) / MCU_PACKET_SIZE * MCU_PACKET_SIZE, 0);
    return frame;
}

Bytes Image(uint8_t kind) {
    Bytes b{kind, 0, 0, 0, 0};
    const Bytes frame = fpfuzz::Pattern(300, kind);
    b.insert(b.end(), frame.begin(), frame.end());
    return b;
}

void Add(Bytes& in, uint8_t op) { in.push_back(op); }

Bytes Answered(uint8_t head) {
    Bytes in{head};
    PutRequest(in, kAckPhase | kReplyPhase, 0x82, 0x82, 64);
    PutRead(in, Read(0xB0, {0x82, 0x00}));
    PutRead(in, Read(0x82, fpfuzz::Pattern(16, 1)));
    Add(in, kWait);
    PutRequest(in, kReplyPhase, 0x20, 0x20, 4096);
    PutRead(in, Read(0x20, Image(0xAA)));
    Add(in, kWait);
    PutRequest(in, kAckPhase, 0x60, 0, 0);
    PutRead(in, Read(0xB0, {0x60, 0x00}));
    Add(in, kWait);
    PutRequest(in, kAckPhase | kReplyPhase, 0xA8, 0xA8, 128);
    PutRead(in, Read(0xA8, fpfuzz::Pattern(40, 2)));
    PutRead(in, Read(0xB0, {0xA8, 0x00}));
    Add(in, kWait);
    return in;
}

Bytes Unsolicited(uint8_t head) {
    Bytes in{head};
    PutRead(in, Read(0xC0, {0x02, 0x00}));
    PutRead(in, Read(0xC2, {0x00}));
    PutRead(in, Read(0xCA, {0x05}));
    Bytes fdt{0x80, 0x00, 0x03, 0x00};
    const Bytes samples = fpfuzz::Pattern(12, 3);
    fdt.insert(fdt.end(), samples.begin(), samples.end());
    PutRead(in, Read(0x32, fdt));
    PutRead(in, Read(0x34, fdt));
    PutRead(in, Read(0x36, fdt));
    PutRead(in, Read(0x50, Image(0)));
    PutRead(in, Read(0xD0, {0x00}));
    PutRead(in, Read(0xB0, {0x00, 0x02}));
    PutRead(in, Read(0xB0, {0x02}));
    Add(in, kDrain);
    return in;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string dir = fpfuzz::SeedDir(argc, argv);
    for (uint8_t driver : {uint8_t{0}, kOlbrinBit}) {
        const std::string name = driver != 0 ? "olbrin-" : "stm-";
        fpfuzz::WriteSeed(dir, name + "answered", Answered(driver | kKeyboardBit | kRetryBit));
        fpfuzz::WriteSeed(dir, name + "unsolicited", Unsolicited(driver));
        fpfuzz::WriteSeed(dir, name + "unsolicited-real-chip", Unsolicited(driver | kRealChipBit));
    }
    // The keyboard's POV image: command 0xD2 answered by an image.
    Bytes pov{kKeyboardBit};
    PutRequest(pov, kReplyPhase, 0xD2, 0x20, 4096);
    PutRead(pov, Read(0xD2, Image(0)));
    Add(pov, kWait);
    fpfuzz::WriteSeed(dir, "stm-pov", pov);
    // A reply longer than the caller's buffer.
    Bytes tooLong{0};
    PutRequest(tooLong, kReplyPhase, 0x90, 0x90, 4);
    PutRead(tooLong, Read(0x90, fpfuzz::Pattern(30, 4)));
    Add(tooLong, kWait);
    fpfuzz::WriteSeed(dir, "stm-too-long", tooLong);
    // A reply after its request gave up, then the same command again.
    Bytes late{kRetryBit};
    PutRequest(late, kAckPhase | kReplyPhase | kShortTimeouts, 0xA8, 0xA8, 128);
    Add(late, kWait);
    PutRead(late, Read(0xA8, fpfuzz::Pattern(40, 5)));
    PutRead(late, Read(0xB0, {0xA8, 0x00}));
    Add(late, kDrain);
    PutRequest(late, kAckPhase | kReplyPhase, 0xA8, 0xA8, 128);
    PutRead(late, Read(0xB0, {0xA8, 0x00}));
    PutRead(late, Read(0xA8, fpfuzz::Pattern(40, 6)));
    Add(late, kWait);
    fpfuzz::WriteSeed(dir, "stm-late", late);
    return 0;
}
