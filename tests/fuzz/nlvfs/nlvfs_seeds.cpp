// Store files written by the store itself: empty, one record, several
// records of different sizes, and a name given twice.
#include <string>

#include "common/nlvfs.h"
#include "fuzz_support.h"
#include "nlvfs_names.h"

namespace {

using fpfuzz::Bytes;

struct Record {
    const char* name;
    Bytes data;
};

Bytes Store(const std::string& path, const std::vector<Record>& records) {
    // The seeds share one scratch path, so an earlier store must go first or its records would end
    // up in this seed.
    remove(path.c_str());
    NlvFsHandle* store = NlvFsOpen(path.c_str(), 1);
    if (store == nullptr) abort();
    for (const Record& r : records) {
        if (NlvFsAdd(store, r.name, r.data.data(), static_cast<u32>(r.data.size())) == 0) abort();
    }
    // Closed before the file is read back, so that the bytes are those of a finished store.
    NlvFsClose(store);
    return fpfuzz::ReadFile(path);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string dir = fpfuzz::SeedDir(argc, argv);
    const std::string path = fpfuzz::Scratch() + "/seed.dat";
    using nlvfsfuzz::kNames;
    fpfuzz::WriteSeed(dir, "empty", Store(path, {}));
    using fpfuzz::Pattern;
    fpfuzz::WriteSeed(dir, "one", Store(path, {{kNames[0], Pattern(40, 1)}}));
    fpfuzz::WriteSeed(dir, "several",
                      Store(path, {{kNames[0], Pattern(300, 2)}, {kNames[1], Pattern(1, 3)}, {kNames[3], Pattern(17, 4)}}));
    // The two records share a name but hold 8 and 9 bytes, so the size a lookup reports tells
    // which one it found.
    fpfuzz::WriteSeed(dir, "twice", Store(path, {{kNames[2], Pattern(8, 5)}, {kNames[2], Pattern(9, 6)}}));
    return 0;
}
