// The named-record file store opened on a file of the fuzzer's bytes: the
// magic check, every lookup (by the names the seeds use and by the name the
// file's first record claims), reads into exact and too small buffers, and
// a record added behind whatever the file holds.
#include <cstring>
#include <string>
#include <vector>

#include "common/nlvfs.h"
#include "fuzz_log.h"
#include "fuzz_support.h"
#include "nlvfs_names.h"

namespace {

void Lookup(NlvFsHandle* store, const char* name) {
    u32 size = 0;
    if (NlvFsGetSize(store, name, &size) == 0) return;
    std::vector<u8> buffer(size + 1u);
    u32 got = 0;
    NlvFsRead(store, name, buffer.data(), size, &got);
    if (size > 0) NlvFsRead(store, name, buffer.data(), size - 1, &got);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fpfuzz::FormatLibraryLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = fpfuzz::Scratch() + "/store.dat";
    fpfuzz::WriteFile(path, data, size);
    NlvFsHandle* store = NlvFsOpen(path.c_str(), 0);
    if (store == nullptr) return 0;
    for (const char* name : nlvfsfuzz::kNames) Lookup(store, name);
    if (size >= 4 + NLVFS_NAME_SIZE) {
        char first[NLVFS_NAME_SIZE] = {};
        memcpy(first, data + 4, NLVFS_NAME_SIZE - 1);
        Lookup(store, first);
    }
    const u8 added[] = {1, 2, 3, 4, 5};
    if (NlvFsAdd(store, "fuzz-added", added, sizeof(added)) != 0) Lookup(store, "fuzz-added");
    NlvFsClose(store);
    return 0;
}
