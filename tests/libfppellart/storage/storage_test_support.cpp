/*
 * Builds the data and surroundings that storage tests run on. Byte-level helpers make a template
 * node, seal it under a chosen 6-byte key and put a four-letter magic in front, giving file images
 * that can be written to disk and read back. A Session owns a storage adapter handle with its
 * configuration and context, and exposes the resulting template list as entries, node bytes or
 * paths. The two C functions take the engine's place and note their calls in one process-wide
 * record, which keeps its counts until ResetEngine clears it.
 */
#include "storage_test_support.h"

#include <dirent.h>
#include <mbedtls/sha256.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "engine/engine_adapter.h"
#include "fw_model.h"
#include "security/jvr_blob.h"
#include "security/sec_key_settings.h"
#include "security/sec_keys.h"

// The engine adapter's template hand-over, under its real names: records
// what the storage adapter hands over.
extern "C" s32 EAadapter_load_templates(void* handle, TemplateEntry** list, u32 count) {
    sattest::EngineRecord& e = sattest::Engine();
    ++e.loads;
    e.handle = handle;
    // Copies the entry pointers, not the entries. A null list gives an empty range whatever count
    // says.
    e.list.assign(list, list + (list != nullptr ? count : 0));
    return 0;
}

extern "C" s32 EAadapter_unload_templates(void* handle) {
    sattest::EngineRecord& e = sattest::Engine();
    ++e.unloads;
    e.handle = handle;
    e.list.clear();
    return 0;
}

namespace sattest {

namespace {

void PutLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

// The payload sits at offset 392 and the last 4 bytes stay zero, so a 100-byte payload gives a
// 496-byte node with data in 392..491. The checksum at offset 8 covers the payload alone, so
// header fields can change without recomputing it. Seed 1 fills bytes 32..47 with 7..22, seed 2
// with 14..29; bytes 48..63 stay zero.
Bytes MakeNode(uint8_t uuidSeed, size_t payload, uint8_t fill) {
    Bytes n(396 + payload, 0);
    memcpy(n.data(), "VAVA", 4);
    PutLe32(&n[4], static_cast<uint32_t>(payload + 396));
    for (size_t i = 0; i < payload; ++i) n[392 + i] = static_cast<uint8_t>(fill + i);
    PutLe32(&n[8], mcufwsim::Crc32Mpeg2(&n[392], payload));
    PutLe32(&n[12], static_cast<uint32_t>(payload));
    for (int i = 0; i < 16; ++i) n[32 + i] = static_cast<uint8_t>(uuidSeed * 7 + i);  // time and random
    const char version[] = "alg 3.0.1";
    memcpy(&n[324], version, sizeof(version));
    return n;
}

Bytes UuidOf(const Bytes& node) { return Bytes(node.begin() + 32, node.begin() + 64); }

Bytes WithAccount(Bytes node, const std::string& account) {
    // Clears the whole 260-byte field first so a shorter account leaves no tail of an earlier one.
    // An account of 260 bytes or more fills it with no terminator.
    std::fill(node.begin() + 64, node.begin() + 324, 0);
    std::copy(account.begin(), account.begin() + static_cast<long>(std::min<size_t>(account.size(), 260)),
              node.begin() + 64);
    return node;
}

Bytes ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string& path, const Bytes& data, mode_t mode) {
    // Removing the old name first makes the write create a new file instead of reusing an old
    // one's mode or following a symlink.
    unlink(path.c_str());
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    }
    // Runs after the inner block has closed the stream, so even a read-only mode cannot hinder the
    // write. It also sets the bits regardless of the umask.
    chmod(path.c_str(), mode);
}

// Uses lstat, so a symlink reports its own mode. A missing path gives 0, the same as a file with
// no permission bits.
mode_t ModeOf(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> out;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return out;
    while (const dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") out.push_back(n);
    }
    closedir(d);
    // readdir promises no order, so sorting lets tests compare against a fixed list.
    std::sort(out.begin(), out.end());
    return out;
}

void MakeDir(const std::string& path, mode_t mode) {
    mkdir(path.c_str(), mode);
    // mkdir filters the mode through the umask and leaves an existing directory alone; this sets
    // the exact bits in both cases.
    chmod(path.c_str(), mode);
}

void RemoveTree(const std::string& path) {
    const std::string cmd = "rm -rf '" + path + "'";
    (void)!system(cmd.c_str());
}

// Returns an empty result on failure. JvrEnc takes no key, it relies on the preceding JvrInit, so
// the lock is held across both calls. length goes in as the buffer's capacity and comes back as
// the size to keep.
Bytes Seal(const Bytes& key, const Bytes& plain, uint16_t type) {
    Bytes out(plain.size() + 70);
    uint32_t length = static_cast<uint32_t>(out.size());
    JvrSealLock();
    const bool ok = JvrInit(key.data(), 6) == 0 &&
                    JvrEnc(plain.data(), static_cast<uint32_t>(plain.size()), out.data(), &length, type) == 0;
    JvrSealUnlock();
    if (!ok) return {};
    out.resize(length);
    return out;
}

Bytes Open(const Bytes& key, const Bytes& record) {
    Bytes out(record.size());
    uint32_t length = static_cast<uint32_t>(out.size());
    JvrSealLock();
    const bool ok = JvrInit(key.data(), 6) == 0 &&
                    JvrDec(record.data(), static_cast<uint32_t>(record.size()), out.data(), &length) == 0;
    JvrSealUnlock();
    if (!ok) return {};
    out.resize(length);
    return out;
}

// Needs at least 18 bytes in r. The key is bytes 32..37 of the generated material.
Bytes KeyboardKey(Bytes r) {
    uint8_t material[128];
    uint32_t length = sizeof(material);
    if (GenerateEntropy(material, &length, r.data(), 18) != 0) return {};
    return Bytes(material + 32, material + 38);
}

Bytes InfoKey(const Bytes& info12) {
    Bytes block(info12);
    const uint8_t fixed[20] = {0x6b, 0x31, 0xd2, 0x0e, 0x95, 0x4c, 0xa7, 0x18, 0xf3, 0x52,
                               0x8d, 0x2b, 0xc6, 0x79, 0x04, 0xe1, 0x51, 0x17, 0xa5, 0x3c};
    block.insert(block.end(), fixed, fixed + sizeof(fixed));
    uint8_t digest[32];
    // The final 0 selects SHA-256 rather than SHA-224. Only the first 6 digest bytes become the
    // key.
    mbedtls_sha256_ret(block.data(), block.size(), digest, 0);
    return Bytes(digest, digest + 6);
}

Bytes LegacyKey() {
    uint8_t key[6];
    if (SecGetDefaultDiversifier(key) != 0) return {};
    return Bytes(key, key + 6);
}

Bytes ZeroKey() { return Bytes(6, 0); }

Bytes DlgtFile(const Bytes& r, const Bytes& node) {
    Bytes f{'D', 'L', 'G', 'T'};
    // r is stored unsealed because the key is derived from it; with an 18-byte r the sealed record
    // starts at offset 22.
    f.insert(f.end(), r.begin(), r.end());
    const Bytes sealed = Seal(KeyboardKey(r), node, 0xFF02);
    f.insert(f.end(), sealed.begin(), sealed.end());
    return f;
}

Bytes BlgtFile(const Bytes& key, const Bytes& node) {
    Bytes f{'B', 'L', 'G', 'T'};
    const Bytes sealed = Seal(key, node, 0xFF01);
    f.insert(f.end(), sealed.begin(), sealed.end());
    return f;
}

Bytes LegacyFile(const char* magic, const Bytes& node) {
    Bytes f(magic, magic + 4);
    const Bytes sealed = Seal(LegacyKey(), node, 0xFF01);
    f.insert(f.end(), sealed.begin(), sealed.end());
    return f;
}

// The function-local static is built on first use, so the C hooks and the tests share one record
// without depending on initialization order.
EngineRecord& Engine() {
    static EngineRecord record;
    return record;
}

void ResetEngine() { Engine() = EngineRecord{}; }

Session::Session(uint16_t product, const std::string& root, const McuInterf* mcu, McuContext* mcuContext) {
    config.usbVendorId = 0x27C6;
    config.usbProductId = product;
    snprintf(config.templateRoot, sizeof(config.templateRoot), "%s", root.c_str());
    // ctx points at members of this object, so the Session must stay at the same address while ctx
    // is in use. mcu and mcuContext are borrowed from the caller.
    ctx.config = &config;
    ctx.mcuInterf = mcu;
    ctx.mcuContext = mcuContext;
    ctx.engine = &engine;
    SAadapter_create(&handle);
}

// Templates are unloaded while the handle still exists, and the list array is released last.
Session::~Session() {
    SAadapter_unload_tmpls(handle);
    SAadapter_free(&handle);
    free(ctx.templateList);
}

s32 Session::Store(const Bytes& node, const std::string& path, const std::string& account, u32 autoName) {
    // Passes a zero-padded 260-byte field; snprintf cuts the account at 259 characters to keep the
    // terminator.
    char field[260] = {};
    snprintf(field, sizeof(field), "%s", account.c_str());
    return SAadapter_store_template(handle, node.data(), static_cast<u32>(node.size()), path.c_str(), field,
                                    autoName);
}

std::vector<TemplateEntry*> Session::List() const {
    return std::vector<TemplateEntry*>(ctx.templateList, ctx.templateList + (ctx.templateList ? ctx.templateCount : 0));
}

// Copies the node bytes, so the result stays valid after the entries are unloaded, unlike the
// pointers from List.
std::vector<Bytes> Session::Nodes() const {
    std::vector<Bytes> out;
    for (TemplateEntry* e : List()) out.emplace_back(TemplateEntryNode(e), TemplateEntryNode(e) + e->size);
    return out;
}

std::vector<std::string> Session::Paths() const {
    std::vector<std::string> out;
    for (TemplateEntry* e : List()) out.emplace_back(e->path);
    return out;
}

}  // namespace sattest
