// Plaintexts as the MCU encrypts them, made with the product's message
// checksum (McuMessageChecksum) and, for a real chip's image, a frame
// packed by the simulated chip (chip_model.h): images, replies and notices
// of both drivers, several records in one frame, a record split across two
// frames, a corrupted and a dropped record, and a frame whose record is
// not one (McuBuildTlsFrame).
#include <string>

#include "chip_model.h"
#include "fuzz_chips.h"
#include "fuzz_support.h"
#include "mcu/mcu_frame.h"
#include "mcu_tls_input.h"

namespace {

using fpfuzz::Bytes;
using fpfuzz::PutLe16;
using namespace mcutlsfuzz;

// The STM32 record's plaintext: command, the data length and one, the
// payload and its checksum.
Bytes Message(uint8_t cmd, const Bytes& payload) {
    Bytes plain{cmd};
    PutLe16(plain, payload.size() + 2);
    plain.insert(plain.end(), payload.begin(), payload.end());
    plain.push_back(McuMessageChecksum(cmd, payload.data(), static_cast<u32>(payload.size())));
    return plain;
}

// An image message: the five bytes the dispatcher skips (a boot image has
// 0xAA first), then the sample.
Bytes ImageMessage(uint8_t cmd, const Bytes& sample, uint8_t kind) {
    Bytes plain{cmd};
    PutLe16(plain, 5 + sample.size() + 1);
    plain.insert(plain.end(), {kind, 0, 0, 0, 0});
    plain.insert(plain.end(), sample.begin(), sample.end());
    return plain;
}

Bytes Stm(uint8_t head) {
    Bytes in{head};
    PutWrite(in, ImageMessage(0x20, fpfuzz::Pattern(300, 1), 0xAA));
    PutFrame(in, 1);
    PutWrite(in, Message(0xC0, {0x02, 0x00}));
    PutWrite(in, Message(0xA8, fpfuzz::Pattern(40, 2)));
    PutFrame(in, 2);
    PutWrite(in, ImageMessage(0x22, fpfuzz::Pattern(20000, 3), 0));
    PutFrame(in, 2);
    in.push_back(kDrain);
    return in;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string dir = fpfuzz::SeedDir(argc, argv);
    fpfuzz::WriteSeed(dir, "stm", Stm(0));
    fpfuzz::WriteSeed(dir, "stm-keyboard", Stm(kKeyboardBit));

    // The first driver: the frame's prefix names the command (its byte 1)
    // and its last five bytes lead the message.
    Bytes olbrin{kOlbrinBit};
    const uint8_t prefix[9] = {0x00, 0x20, 0x00, 0x00, 0xAA, 0x01, 0x02, 0x03, 0x04};
    PutWrite(olbrin, fpfuzz::Pattern(300, 4));
    PutFrame(olbrin, 1, prefix);
    PutWrite(olbrin, fpfuzz::Pattern(40, 5));
    PutFrame(olbrin, 1);
    olbrin.push_back(kDrain);
    fpfuzz::WriteSeed(dir, "olbrin", olbrin);

    // A real chip's image, packed as the chip packs it.
    const FingerPrintInfo& info = *g_dunmereHS.Info;
    const chipsim::Model model = chipsim::LayoutModel(info.chipType, info.imageCols, info.imageRows);
    const Bytes sample = chipsim::PackSample(model, chipsim::RampFrame(info.imageCols, info.imageRows, 7));
    Bytes real{kRealChipBit};
    PutWrite(real, ImageMessage(0x20, sample, 0));
    PutFrame(real, 1);
    real.push_back(kDrain);
    fpfuzz::WriteSeed(dir, "stm-real-chip", real);

    // Framing gone wrong: a record across two frames, a corrupted one, a
    // dropped one, and a frame whose record is none.
    Bytes broken{0};
    PutWrite(broken, Message(0xA8, fpfuzz::Pattern(40, 6)));
    broken.push_back(kSplit);
    PutLe16(broken, 20);
    broken.push_back(kDrain);
    fpfuzz::WriteSeed(dir, "split", broken);
    Bytes corrupt{0};
    PutWrite(corrupt, Message(0xA8, fpfuzz::Pattern(40, 7)));
    corrupt.push_back(kCorrupt);
    PutLe16(corrupt, 30);
    corrupt.push_back(0x01);
    PutFrame(corrupt, 1);
    corrupt.push_back(kDrain);
    fpfuzz::WriteSeed(dir, "corrupt", corrupt);
    Bytes dropped{0};
    PutWrite(dropped, Message(0xA8, fpfuzz::Pattern(40, 8)));
    PutWrite(dropped, Message(0xA8, fpfuzz::Pattern(40, 9)));
    dropped.push_back(kDrop);
    PutFrame(dropped, 1);
    dropped.push_back(kDrain);
    fpfuzz::WriteSeed(dir, "dropped", dropped);
    Bytes raw{0};
    const Bytes notRecord = fpfuzz::Pattern(60, 10);
    Bytes frame(notRecord.size() + MCU_TLS_HEADER_SIZE);
    McuBuildTlsFrame(notRecord.data(), static_cast<u32>(notRecord.size()), frame.data(), static_cast<u32>(frame.size()));
    raw.push_back(kRaw);
    PutLe16(raw, frame.size());
    raw.insert(raw.end(), frame.begin(), frame.end());
    raw.push_back(kDrain);
    fpfuzz::WriteSeed(dir, "raw", raw);
    return 0;
}
