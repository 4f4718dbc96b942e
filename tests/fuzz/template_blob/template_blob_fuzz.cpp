// The template blob reader on arbitrary bytes (and on mutations of real
// blobs, the seeds). The first byte steers: bit 0 set, the payload length
// and the CRC of the rest are made right before reading, so that mutations
// reach the items behind the checksum. Checks:
//   - a refused blob leaves no template;
//   - an accepted blob packs again to a blob of exactly the announced size
//     that reads back (result 0), and so does that one. (The bytes need not
//     stay: an angle code outside the writer's range, for one, settles only
//     after some rounds.)
// Leaks show through the sanitizer's leak check.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "match/match_api.h"

namespace {

void Fail(const char* what) {
    fprintf(stderr, "%s\n", what);
    abort();
}

std::vector<u8> Pack(const AlgTemplate* t) {
    const u32 size = TemplateBlobSize(t);
    if (size == 0) Fail("an accepted template has no blob size");
    std::vector<u8> out(size);
    u8* end = nullptr;
    u32 payload = 0;
    if (TemplateBlobWrite(&end, out.data(), &payload, t) != 0) Fail("an accepted template does not pack");
    if (end != out.data() + size || payload + 10 != size) Fail("the written blob is not of the announced size");
    return out;
}

AlgTemplate* Read(const std::vector<u8>& blob, u32* result) {
    const u8* cursor = blob.data();
    u32 remaining = static_cast<u32>(blob.size());
    AlgTemplate* t = nullptr;
    *result = TemplateBlobRead(&cursor, &remaining, &t, nullptr);
    return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 1u << 20) return 0;
    std::vector<u8> blob(data + 1, data + size);
    if ((data[0] & 1) != 0 && blob.size() >= 10) {
        const u32 payload = static_cast<u32>(blob.size() - 10);
        for (int i = 0; i < 4; ++i) blob[6 + i] = static_cast<u8>(payload >> (8 * i));
        u32 table[256];
        TemplateBlobCrcTableInit(table);
        const u32 crc = TemplateBlobCrc32(blob.data() + 10, table, payload);
        for (int i = 0; i < 4; ++i) blob[1 + i] = static_cast<u8>(crc >> (8 * i));
    }
    const u8* start = blob.data();
    const u8* cursor = start;
    u32 remaining = static_cast<u32>(blob.size());
    AlgTemplate* t = nullptr;
    const u32 r = TemplateBlobRead(&cursor, &remaining, &t, nullptr);
    if (r != 0 && r != TEMPLATE_BLOB_OLDER) {
        if (t != nullptr) Fail("a refused blob left a template");
        return 0;
    }
    if (t == nullptr) Fail("an accepted blob gave no template");
    if (cursor < start || cursor > start + blob.size()) Fail("the cursor left the input");
    const std::vector<u8> first = Pack(t);
    AlgTemplateDestroy(&t);
    u32 again = 0;
    AlgTemplate* back = Read(first, &again);
    if (again != 0 || back == nullptr) Fail("a repacked blob does not read back");
    const std::vector<u8> second = Pack(back);
    AlgTemplateDestroy(&back);
    u32 third = 0;
    AlgTemplate* last = Read(second, &third);
    if (third != 0 || last == nullptr) Fail("a second repack does not read back");
    AlgTemplateDestroy(&last);
    return 0;
}
