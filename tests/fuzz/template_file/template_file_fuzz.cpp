// The storage adapter's template loading (the reload of a session start:
// account listing, file reading, magic, key selection, opening, entry) on
// one template file of the fuzzer's bytes. The first byte picks the
// product (keyboard or built-in sensor); the rest is the file. Checks:
//   - the keyboard loads only "DLGT" and "CLGT" files, the other products
//     never those two;
//   - a loaded entry holds a whole node (at least its header, at most the
//     largest template), its UUID is the node's, its path is the file's;
//   - a file without a magic is loaded as it is.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "algorithm/template_node.h"
#include "fuzz_keys.h"
#include "fuzz_log.h"
#include "fuzz_support.h"
#include "template_session.h"

namespace {

using namespace templatefuzz;

std::unique_ptr<Session> g_sessions[2];
const char* const kFile = "finger0.dat";

bool HasMagic(const uint8_t* file, size_t size, const char* magic) { return size >= 4 && memcmp(file, magic, 4) == 0; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fpfuzz::InstallKeys();
    for (int keyboard = 0; keyboard < 2; ++keyboard) {
        const std::string root = fpfuzz::Scratch() + (keyboard ? "/keyboard" : "/builtin");
        mkdir(root.c_str(), 0700);
        mkdir((root + "/" + kAccount).c_str(), 0700);
        g_sessions[keyboard] = std::make_unique<Session>(keyboard ? kKeyboard : kBuiltIn, root);
    }
    // Only now: libFuzzer discards standard output from the first input on.
    fpfuzz::FormatLibraryLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    fpfuzz::Input in(data, size);
    const bool keyboard = (in.Byte() & kKeyboardBit) != 0;
    const uint8_t* file = in.Rest();
    const size_t fileSize = in.RestSize();
    Session& session = *g_sessions[keyboard ? 1 : 0];
    const std::string path = session.AccountDir() + "/" + kFile;
    fpfuzz::WriteFile(path, file, fileSize, 0400);

    if (SAadapter_reload_tmpls_from_files(session.Handle()) != SA_OK) fpfuzz::Fail("reload failed");
    u32 count = 0;
    if (SAadapter_get_tmpls_info_list(session.Handle(), nullptr, &count) != SA_OK || count > 1)
        fpfuzz::Fail("more templates than files");
    if (count == 1) {
        const bool keyboardFormat = HasMagic(file, fileSize, "DLGT") || HasMagic(file, fileSize, "CLGT");
        if (keyboard != keyboardFormat) fpfuzz::Fail("a template file of the other product was loaded");
        TemplateEntry* entry = session.Context().templateList[0];
        const u8* node = TemplateEntryNode(entry);
        if (entry->size < TEMPLATE_NODE_HEADER_SIZE || entry->size > FP_TEMPLATE_NODE_MAX)
            fpfuzz::Fail("an entry of impossible size was loaded");
        if (memcmp(entry->uuid, node + 32, sizeof(entry->uuid)) != 0) fpfuzz::Fail("entry UUID differs from the node's");
        if (path != entry->path) fpfuzz::Fail("entry path differs from the file's");
        const bool sealed = HasMagic(file, fileSize, "ALGT") || HasMagic(file, fileSize, "BLGT") || keyboardFormat;
        if (!sealed && (entry->size != fileSize || memcmp(node, file, fileSize) != 0))
            fpfuzz::Fail("a plain template file was not loaded as it is");
        // The header copy the API hands out.
        std::vector<u8> header(SA_ENTRY_HEADER_SIZE);
        u8* headers[1] = {header.data()};
        if (SAadapter_get_tmpls_info_list(session.Handle(), headers, &count) != SA_OK || count != 1)
            fpfuzz::Fail("header copy failed");
    }
    SAadapter_unload_tmpls(session.Handle());
    return 0;
}
