// Helpers of the template storage tests: template nodes as the algorithm
// adapter builds them, the template files written the way each product
// writes them (built here from the file layout, with the sealing module),
// the keys each product's files are sealed with (derived here, not through
// the adapter), a fake engine adapter that records what it is handed, and a
// session: one library context with its storage adapter.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/fp_context.h"
#include "storage/storage_adapter.h"

namespace sattest {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t kKeyboard = 0x5111;
constexpr uint16_t kInfoProduct = 0x5117;
constexpr uint16_t kBuiltIn = 0x5125;

// ---- nodes ---------------------------------------------------------------------------
// A "VAVA" node: sizes, CRC-32/MPEG-2 of the payload, UUID made from the
// seed, no account, a version text, `payload` bytes of `fill` + index.
Bytes MakeNode(uint8_t uuidSeed, size_t payload = 64, uint8_t fill = 0x10);
Bytes UuidOf(const Bytes& node);
// The node as the storage records it: the account name in its account field.
Bytes WithAccount(Bytes node, const std::string& account);

// ---- files -------------------------------------------------------------------------------
Bytes ReadAll(const std::string& path);
void WriteAll(const std::string& path, const Bytes& data, mode_t mode = 0400);
mode_t ModeOf(const std::string& path);  // permission bits; 0 when missing
bool Exists(const std::string& path);     // without following a link
std::vector<std::string> Names(const std::string& dir);  // every entry but . and .., sorted
void MakeDir(const std::string& path, mode_t mode = 0700);
void RemoveTree(const std::string& path);

// ---- keys and sealing -----------------------------------------------------------------------
Bytes Seal(const Bytes& key, const Bytes& plain, uint16_t type);
// Opens a sealed record; empty when it does not open.
Bytes Open(const Bytes& key, const Bytes& record);
Bytes KeyboardKey(Bytes r);          // bytes 32..37 of the root key material of R
Bytes InfoKey(const Bytes& info12);  // SHA-256 of the info and the fixed 20 bytes, first 6
Bytes LegacyKey();                   // the default diversifier of older files
Bytes ZeroKey();
// A template file as the products write them.
Bytes DlgtFile(const Bytes& r, const Bytes& node);
Bytes BlgtFile(const Bytes& key, const Bytes& node);
Bytes LegacyFile(const char* magic, const Bytes& node);  // "ALGT" or "CLGT"

// ---- the fake engine adapter --------------------------------------------------------------------
struct EngineRecord {
    int loads = 0;
    int unloads = 0;
    void* handle = nullptr;
    std::vector<TemplateEntry*> list;  // as last loaded (empty after an unload)
};
EngineRecord& Engine();
void ResetEngine();

// ---- a session ----------------------------------------------------------------------------------
class Session {
public:
    Session(uint16_t product, const std::string& root, const McuInterf* mcu = nullptr, McuContext* mcuContext = nullptr);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    s32 Init() { return SAadapter_init(handle, &ctx); }
    s32 Store(const Bytes& node, const std::string& path, const std::string& account, u32 autoName = 0);
    StorageAdapter* Record() const { return *static_cast<StorageAdapter**>(handle); }

    // The cached list, as the engine matches against it.
    std::vector<TemplateEntry*> List() const;
    std::vector<Bytes> Nodes() const;  // the nodes of the cached list
    std::vector<std::string> Paths() const;

    FpConfig config{};
    FpContext ctx{};
    void* handle = nullptr;
    char engine = 0;  // stands in for the engine adapter's handle
};

}  // namespace sattest
