// Template files written by the storage adapter itself (SAadapter_store_template):
// "DLGT" on the keyboard and "BLGT" on a built-in sensor, for nodes of
// several sizes. The older "CLGT" and "ALGT" files, which the product reads
// but no longer writes, are sealed here the way the product opens them (the
// sealing module under the default diversifier); a plain node stands for
// the files without a magic.
#include <sys/stat.h>

#include <string>

#include "algorithm/template_node.h"
#include "common/wq_crc.h"
#include "fuzz_keys.h"
#include "fuzz_support.h"
#include "security/jvr_blob.h"
#include "security/sec_key_settings.h"
#include "template_session.h"

namespace {

using fpfuzz::Bytes;
using namespace templatefuzz;

void PutLe32(u8* p, u32 v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}

// A node as the algorithm adapter lays it out.
Bytes Node(uint8_t seed, u32 payload) {
    Bytes n(TEMPLATE_NODE_HEADER_SIZE + payload, 0);
    memcpy(n.data(), TEMPLATE_NODE_MAGIC, TEMPLATE_NODE_MAGIC_SIZE);
    PutLe32(&n[4], static_cast<u32>(n.size()));
    for (u32 i = 0; i < payload; ++i) n[TEMPLATE_NODE_PAYLOAD_OFFSET + i] = static_cast<u8>(seed + i * 3);
    PutLe32(&n[8], Crc32Calc(&n[TEMPLATE_NODE_PAYLOAD_OFFSET], payload));
    PutLe32(&n[12], payload);
    for (int i = 0; i < 32; ++i) n[32 + i] = static_cast<u8>(seed * 11 + i);
    const char version[] = "alg 3.0.1";
    memcpy(&n[324], version, sizeof(version));
    return n;
}

Bytes Legacy(const char* magic, const Bytes& node) {
    u8 diversifier[6];
    if (SecGetDefaultDiversifier(diversifier) != 0) fpfuzz::Die("no default diversifier", "");
    Bytes sealed(JvrGetSealedSize(static_cast<u32>(node.size())));
    u32 length = static_cast<u32>(sealed.size());
    JvrSealLock();
    const bool ok = JvrInit(diversifier, sizeof(diversifier)) == 0 &&
                    JvrEnc(node.data(), static_cast<u32>(node.size()), sealed.data(), &length, JVR_TYPE_CBC) == 0;
    JvrSealUnlock();
    if (!ok) fpfuzz::Die("legacy sealing failed", magic);
    sealed.resize(length);
    return fpfuzz::WithHead({static_cast<uint8_t>(magic[0]), static_cast<uint8_t>(magic[1]), static_cast<uint8_t>(magic[2]),
                             static_cast<uint8_t>(magic[3])},
                            sealed);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string dir = fpfuzz::SeedDir(argc, argv);
    fpfuzz::InstallKeys();
    const u32 payloads[] = {0, 1, 64, 1000};
    for (int keyboard = 0; keyboard < 2; ++keyboard) {
        const std::string root = fpfuzz::Scratch() + (keyboard ? "/keyboard" : "/builtin");
        mkdir(root.c_str(), 0700);
        mkdir((root + "/" + kAccount).c_str(), 0700);
        Session session(keyboard ? kKeyboard : kBuiltIn, root);
        const uint8_t head = keyboard ? kKeyboardBit : 0;
        for (u32 payload : payloads) {
            const Bytes node = Node(static_cast<uint8_t>(payload), payload);
            const std::string name = "stored-" + std::to_string(payload) + ".dat";
            const std::string path = session.AccountDir() + "/" + name;
            if (SAadapter_store_template(session.Handle(), node.data(), static_cast<u32>(node.size()), path.c_str(),
                                         "user", 0) != SA_OK)
                fpfuzz::Die("store failed", path);
            fpfuzz::WriteSeed(dir, (keyboard ? "dlgt-" : "blgt-") + std::to_string(payload), fpfuzz::WithHead({head}, fpfuzz::ReadFile(path)));
        }
        const Bytes node = Node(7, 64);
        fpfuzz::WriteSeed(dir, keyboard ? "clgt" : "algt", fpfuzz::WithHead({head}, Legacy(keyboard ? "CLGT" : "ALGT", node)));
        if (!keyboard) fpfuzz::WriteSeed(dir, "plain", fpfuzz::WithHead({head}, node));
    }
    return 0;
}
