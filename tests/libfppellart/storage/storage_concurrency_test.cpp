// The storage adapter's operations from several threads at once, as the
// identify completion (an update on an MCU pool thread) meets the template
// entry points (reload, store, delete, list query on API threads): every
// operation succeeds, nothing is lost and the lists end as the disk says.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "key_settings_env.h"
#include "storage_test_support.h"

namespace {

using namespace sattest;

constexpr int kRounds = 25;

TEST(StorageConcurrencyTest, OperationsFromSeveralThreads) {
    ASSERT_TRUE(mcufwsim::InstallKeySettings()) << "run inside tests/support/isolate.sh with the key settings";
    const std::string root = "/var/lib/fp-storage-concurrency";
    RemoveTree(root);
    MakeDir(root);
    MakeDir(root + "/olga");
    MakeDir(root + "/paul");
    for (uint8_t i = 0; i < 3; ++i) {
        WriteAll(root + "/olga/t" + std::to_string(i) + ".dat", BlgtFile(ZeroKey(), MakeNode(i)));
    }
    Session s(kBuiltIn, root);
    ASSERT_EQ(s.Init(), 0);

    std::atomic<int> failures{0};
    auto check = [&](s32 r) {
        if (r != 0) ++failures;
    };
    std::thread updater([&] {
        for (int i = 0; i < kRounds; ++i) {
            const Bytes node = MakeNode(1, 100 + static_cast<size_t>(i), static_cast<uint8_t>(i));
            Bytes entry(560 + node.size(), 0);
            const u64 size = node.size();
            memcpy(entry.data(), &size, 8);
            memcpy(entry.data() + 560, node.data(), node.size());
            check(SAadapter_update_template(s.handle, entry.data()));
        }
    });
    std::thread reloader([&] {
        for (int i = 0; i < kRounds; ++i) check(SAadapter_reload_tmpls_from_files(s.handle));
    });
    std::thread storer([&] {
        for (int i = 0; i < kRounds; ++i) {
            const Bytes node = MakeNode(static_cast<uint8_t>(100 + i));
            check(s.Store(node, root + "/paul/p.dat", "paul"));
            const Bytes uuid = UuidOf(node);
            const u8* uuids[] = {uuid.data()};
            u32 count = 1;
            check(SAadapter_delete_templates(s.handle, uuids, &count));
            if (count != 1) ++failures;
        }
    });
    std::thread reader([&] {
        for (int i = 0; i < kRounds * 4; ++i) {
            u32 count = 0;
            check(SAadapter_get_tmpls_info_list(s.handle, nullptr, &count));
            u8 a[560];
            u8 b[560];
            u8* headers[] = {a, b};
            count = 2;
            check(SAadapter_get_tmpls_info_list(s.handle, headers, &count));
        }
    });
    updater.join();
    reloader.join();
    storer.join();
    reader.join();
    EXPECT_EQ(failures.load(), 0);

    // Memory and disk agree: the three templates, the first one learnt to
    // its last version, and no file of paul's left.
    ASSERT_EQ(SAadapter_reload_tmpls_from_files(s.handle), 0);
    const Bytes last = MakeNode(1, 100 + kRounds - 1, static_cast<uint8_t>(kRounds - 1));
    EXPECT_EQ(s.Nodes(), (std::vector<Bytes>{MakeNode(0), last, MakeNode(2)}));
    EXPECT_EQ(Names(root + "/olga"), (std::vector<std::string>{"t0.dat", "t1.dat", "t2.dat"}));
    EXPECT_TRUE(Names(root + "/paul").empty());
    RemoveTree(root);
}

}  // namespace
