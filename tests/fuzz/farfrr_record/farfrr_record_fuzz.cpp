// The FAR/FRR tool's record readers on a sealed file of the fuzzer's bytes
// (input layout: farfrr_record_input.h), each input in a private file of
// the scratch folder. Checks:
//   - a frame reader accepts exactly the records whose plain form (opened
//     with the tool's key, CRC right) has n = width x height in 1..19600,
//     byteCount n and a length of 48 + 3n + 4 (+ 19608 + 28 when the
//     condition record is asked); what it gives are the record's own fields
//     and bytes, read here from the layout; a refusal leaves every output as
//     it was;
//   - the template reader gives the plain bytes without their CRC, and
//     leaves the caller's pointer alone when it refuses;
//   - an accepted frame written again by the tool's writer is the same
//     record (but for the bytes the writer always zeroes) and reads back
//     the same; an accepted template that unpacks, written again, reads back
//     as its packed bytes.
// Leaks show through the sanitizer's leak check.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/wq_mem.h"
#include "farFrrTool/farfrr_files.h"
#include "farfrr_record_input.h"
#include "fuzz_keys.h"
#include "fuzz_log.h"
#include "fuzz_support.h"

namespace {

using fpfuzz::Bytes;
using fpfuzz::Fail;
using namespace farfrrfuzz;

constexpr uint8_t kUntouched = 0xA5;

uint32_t Le16(const uint8_t* p) { return p[0] | (p[1] << 8); }
uint32_t Le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }

// The plain record of a sealed file, as the tool opens it (CRC checked).
bool Open(const char* path, Bytes* plain) {
    u8* bytes = nullptr;
    u32 length = 0;
    if (FarFrrOpenFile(path, &bytes, &length) == 0) return false;
    plain->assign(bytes, bytes + length);
    gfree(bytes);
    return true;
}

// The pixel count of a plain frame record the readers must accept, or 0.
uint32_t AcceptedPixels(const Bytes& plain, bool withCondition) {
    if (plain.size() < 48 + 4) return 0;
    const uint64_t n = static_cast<uint64_t>(Le16(&plain[8])) * Le16(&plain[10]);
    if (n == 0 || n > 19600 || Le32(&plain[20]) != n) return 0;
    const uint64_t length = 48 + 3 * n + 4 + (withCondition ? 19608 + 28 : 0);
    return plain.size() == length ? static_cast<uint32_t>(n) : 0;
}

struct FrameRead {
    AlgImage image;
    u16* raw;
    u8 condition[FARFRR_CONDITION_SIZE];
    u8 side[FARFRR_SIDE_BLOCK_SIZE];
    bool askCondition, askSide;

    FrameRead(bool condition, bool sideBlock) : askCondition(condition), askSide(sideBlock) {
        memset(&image, kUntouched, sizeof(image));
        memset(&raw, kUntouched, sizeof(raw));
        memset(this->condition, kUntouched, sizeof(this->condition));
        memset(side, kUntouched, sizeof(side));
    }
    u32 Read(const char* path) {
        return readOneFrameToFile(path, &image, &raw, askCondition ? condition : nullptr, askSide ? side : nullptr);
    }
    bool Untouched() const {
        FrameRead fresh(askCondition, askSide);
        return memcmp(&image, &fresh.image, sizeof(image)) == 0 && raw == fresh.raw &&
               memcmp(condition, fresh.condition, sizeof(condition)) == 0 && memcmp(side, fresh.side, sizeof(side)) == 0;
    }
    void Free() {
        gfree(image.data);
        gfree(raw);
    }
};

// What the reader gave is the record's own content.
void CheckFrame(const FrameRead& r, const Bytes& plain, uint32_t n) {
    const AlgImage& im = r.image;
    if (im.data == nullptr || r.raw == nullptr) Fail("an accepted frame gave no pixels");
    if (im.byteCount != n || static_cast<uint32_t>(im.width) * im.height != n || n > FARFRR_MAX_PIXELS)
        Fail("an accepted frame's byteCount is not width x height up to 19600");
    if (im.width != Le16(&plain[8]) || im.height != Le16(&plain[10]) || im.reserved != Le16(&plain[12]) ||
        im.format != Le16(&plain[14]) || im.extra != Le32(&plain[16]) || im.frameCount != Le16(&plain[24]) ||
        im.sensorId != Le32(&plain[28]) || im.rawCopy != nullptr || im.quality != plain[40] ||
        im.coverage != plain[41])
        Fail("a descriptor field differs from the record");
    if (memcmp(im.data, &plain[48], n) != 0) Fail("the pixels differ from the record");
    for (uint32_t i = 0; i < n; ++i) {
        if (r.raw[i] != Le16(&plain[48 + n + 2 * i])) Fail("the raw frame differs from the record");
    }
    const uint8_t* tail = &plain[48 + 3 * n];
    if (r.askCondition && memcmp(r.condition, tail, FARFRR_CONDITION_SIZE) != 0)
        Fail("the condition record differs from the record");
    if (r.askSide) {
        static const uint8_t zeros[FARFRR_SIDE_BLOCK_SIZE] = {};
        const uint8_t* side = r.askCondition ? tail + FARFRR_CONDITION_SIZE : zeros;
        if (memcmp(r.side, side, FARFRR_SIDE_BLOCK_SIZE) != 0) Fail("the side block differs from the record");
    }
}

// The record the writer makes of an accepted one: the same, with the bytes it
// always zeroes (the pixel reference, the padding, the raw copy, the tail of
// the header) and its CRC made right.
Bytes Rewritten(const Bytes& plain) {
    Bytes expect = plain;
    for (auto [at, count] : {std::pair{0, 8}, {26, 2}, {32, 8}, {42, 6}}) memset(&expect[at], 0, count);
    FixCrc(expect);
    return expect;
}

void Frame(const char* path, uint8_t kind) {
    const bool withCondition = kind == kTemplateFrame;
    FrameRead first(withCondition, kind != kSample);
    const u32 ok = first.Read(path);
    Bytes plain;
    const uint32_t n = Open(path, &plain) ? AcceptedPixels(plain, withCondition) : 0;
    if (ok == 0) {
        if (n != 0) Fail("a well-formed frame record was refused");
        if (!first.Untouched()) Fail("a refused frame record changed an output");
        return;
    }
    if (n == 0) Fail("a malformed frame record was accepted");
    CheckFrame(first, plain, n);

    AlgImage raw = first.image;
    raw.data = reinterpret_cast<u8*>(first.raw);
    raw.byteCount = 2 * n;
    TempFile again;
    if (writeOneFrameToFile(again.Path(), &first.image, &raw, withCondition ? first.condition : nullptr,
                            withCondition ? first.side : nullptr) != 1)
        Fail("an accepted frame could not be written again");
    Bytes written;
    if (!Open(again.Path(), &written) || written != Rewritten(plain)) Fail("a frame written again is another record");
    FrameRead second(withCondition, kind != kSample);
    if (second.Read(again.Path()) != 1) Fail("a frame written again does not read back");
    CheckFrame(second, written, n);
    first.Free();
    second.Free();
}

void Template(const char* path) {
    u8 sentinel = 0;
    u8* blob = &sentinel;
    u32 size = 0;
    const u32 ok = readWholeTemplateToFile(path, &blob, &size);
    Bytes plain;
    const bool opens = Open(path, &plain);
    if (ok == 0) {
        if (opens) Fail("a template record that opens was refused");
        if (blob != &sentinel) Fail("a refused template record changed the caller's pointer");
        return;
    }
    if (!opens || blob == nullptr || size != plain.size() - 4 || memcmp(blob, plain.data(), size) != 0)
        Fail("an accepted template is not its record without the CRC");
    TemplateHandle handle = nullptr;
    const bool unpacked = templateUnpack(blob, static_cast<i32>(size), nullptr, &handle) == 0;
    gfree(blob);
    if (!unpacked) return;
    Bytes packed(templateGetPackedSize(handle));
    if (packed.empty() || templatePack(handle, packed.data()) != 0) Fail("an unpacked template does not pack");
    TempFile again;
    if (writeWholeTemplateToFile(again.Path(), handle) != 1) Fail("an unpacked template could not be written");
    templateFree(handle);
    u8* back = nullptr;
    u32 backSize = 0;
    if (readWholeTemplateToFile(again.Path(), &back, &backSize) != 1) Fail("a template written again does not read");
    const bool same = backSize == packed.size() && memcmp(back, packed.data(), backSize) == 0;
    gfree(back);
    if (!same) Fail("a template written again reads back as other bytes");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fpfuzz::InstallKeys();
    fpfuzz::FormatLibraryLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size - 1 > 1u << 20) return 0;
    const uint8_t head = data[0];
    Bytes rest(data + 1, data + size);
    TempFile file;
    if ((head & kPlainBit) != 0) {
        if ((head & kFixCrcBit) != 0) FixCrc(rest);
        if (!rest.empty() && FarFrrSealToFile(file.Path(), rest.data(), static_cast<u32>(rest.size())) != 1)
            Fail("the tool's sealer refused a record");
    } else {
        fpfuzz::WriteFile(file.Path(), rest);
    }
    const uint8_t kind = head & kKindMask;
    if (kind == kTemplate) {
        Template(file.Path());
    } else {
        Frame(file.Path(), kind);
    }
    return 0;
}
